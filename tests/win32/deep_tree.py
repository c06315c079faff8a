#!/usr/bin/env python3
"""Runs a Windows test program under wine beside a tree 5,000 folders deep.

  deep_tree.py --dir DIR -- COMMAND...

Makes DIR/d/d/.../d (5,000 levels of one letter) with "n.xml" holding
"<NFe>depth</NFe>" every 250 levels, runs COMMAND with VX_DEEP_TREE set to
DIR's Windows name (Z: and the Unix path), removes the tree and exits with
COMMAND's status. The tree is made and removed here, relative to open
folders, in a moment: through Windows calls under wine every call walks
the whole path again, and thousands of levels would take many minutes."""

import argparse
import os
import shutil
import subprocess
import sys

LEVELS = 5000
EVERY = 250


def remove(root):
    """Removes the tree under root (and root), folder by folder through
    chdir: no path grows long, and no recursion grows deep."""
    if not os.path.isdir(root):
        return
    saved = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.chdir(root)
        depth = 0
        while os.path.isdir("d") and not os.path.islink("d"):
            os.chdir("d")
            depth += 1
        for _ in range(depth + 1):
            for name in os.listdir("."):
                if os.path.isdir(name) and not os.path.islink(name):
                    shutil.rmtree(name)
                else:
                    os.unlink(name)
            os.chdir("..")
            if depth > 0:
                os.rmdir("d")
            depth -= 1
    finally:
        os.fchdir(saved)
        os.close(saved)
    os.rmdir(root)


def make(root):
    remove(root)
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for depth in range(1, LEVELS + 1):
            os.mkdir("d", dir_fd=fd)
            nxt = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
            if depth % EVERY == 0:
                f = os.open("n.xml", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
                os.write(f, b"<NFe>%d</NFe>" % depth)
                os.close(f)
    finally:
        os.close(fd)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    root = os.path.abspath(args.dir)
    make(root)
    env = dict(os.environ, VX_DEEP_TREE="Z:" + root.replace("/", "\\"))
    try:
        return subprocess.run(command, env=env).returncode
    finally:
        remove(root)


if __name__ == "__main__":
    sys.exit(main())
