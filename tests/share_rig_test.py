#!/usr/bin/env python3
"""Smoke test of the slow-share rig (bench/share_rig.c, mounted by
bench/share_rig.py): over a small tree, every file read through the mount
gives the original bytes, every call the rig serves sleeps at least its
delay (the rig counts the ones that did not), the calls of a known walk
reach the rig, the mount refuses writes, and a block that fails still leaves
no mount behind. Skips, with the reason, where the rig was not built or the
machine has no /dev/fuse or fusermount3."""

import argparse
import errno
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from share_rig import ShareRig, missing_reason  # noqa: E402

RIG = None
DELAY_US = 2000


def make_tree(top):
    """Three folders of files of several sizes (empty, one byte, a page,
    past one read of the kernel's); returns {relative path: bytes}."""
    files = {}
    for d in range(3):
        folder = os.path.join(top, f"pasta{d}")
        os.makedirs(folder)
        for i, size in enumerate((0, 1, 4096, 10_240, 300_001)):
            data = bytes((d * 31 + i * 7 + k * 13) % 251 for k in range(size))
            rel = os.path.join(f"pasta{d}", f"NFe{d}{i}.xml")
            with open(os.path.join(top, rel), "wb") as f:
                f.write(data)
            files[rel] = data
    return files


class ShareRigTest(unittest.TestCase):
    def setUp(self):
        reason = missing_reason(RIG)
        if reason:
            self.skipTest(reason)
        self.tmp = tempfile.TemporaryDirectory(prefix="vx-share-test-")
        self.src = os.path.join(self.tmp.name, "src")
        self.files = make_tree(self.src)

    def tearDown(self):
        self.tmp.cleanup()

    def test_reads_the_same_bytes_and_every_call_is_delayed(self):
        with ShareRig(RIG, self.src, delay_us=DELAY_US, threads=8, attr_timeout=0) as rig:
            listed = sorted(os.path.relpath(os.path.join(root, n), rig.mountpoint)
                            for root, _, names in os.walk(rig.mountpoint) for n in names)
            self.assertEqual(listed, sorted(self.files))
            for rel, data in self.files.items():
                with open(os.path.join(rig.mountpoint, rel), "rb") as f:
                    self.assertEqual(f.read(), data, rel)
            os.statvfs(rig.mountpoint)
        s = rig.stats
        self.assertIsNotNone(s, "the rig wrote no stats")
        n = len(self.files)
        self.assertEqual(s["short"], 0, s)
        self.assertEqual(s["calls"], sum(v for k, v in s.items() if k not in ("calls", "short")))
        self.assertGreaterEqual(s["open"], n, s)
        self.assertGreaterEqual(s["release"], n, s)
        self.assertGreaterEqual(s["flush"], n, s)
        # Per folder: one read for each of the three small non-empty files,
        # at least three (of at most 128 KiB) for the 300,001-byte one.
        self.assertGreaterEqual(s["read"], 3 * (3 + 3), s)
        self.assertGreaterEqual(s["opendir"], 4, s)  # the root and three folders
        self.assertGreaterEqual(s["readdir"], 4, s)
        self.assertGreaterEqual(s["releasedir"], 4, s)
        self.assertGreaterEqual(s["statfs"], 1, s)
        self.assertGreater(s["getattr"], 0, s)

    def test_is_read_only(self):
        with ShareRig(RIG, self.src, delay_us=0) as rig:
            target = os.path.join(rig.mountpoint, "pasta0", "NFe01.xml")
            for flags in (os.O_WRONLY, os.O_RDWR, os.O_WRONLY | os.O_CREAT):
                with self.assertRaises(OSError) as e:
                    os.close(os.open(target if not flags & os.O_CREAT
                                     else target + ".novo", flags, 0o644))
                self.assertEqual(e.exception.errno, errno.EROFS, flags)
        with open(os.path.join(self.src, "pasta0", "NFe01.xml"), "rb") as f:
            self.assertEqual(f.read(), self.files[os.path.join("pasta0", "NFe01.xml")])

    def test_unmounts_when_the_block_fails(self):
        rig = ShareRig(RIG, self.src, delay_us=0)
        with self.assertRaises(ZeroDivisionError):
            with rig:
                mnt = rig.mountpoint
                self.assertTrue(os.path.ismount(mnt))
                os.listdir(mnt)
                1 / 0
        self.assertFalse(os.path.exists(mnt) and os.path.ismount(mnt))
        self.assertIsNotNone(rig.stats)
        self.assertGreaterEqual(rig.stats["readdir"], 1, rig.stats)

    def test_a_missing_source_fails_to_mount(self):
        with self.assertRaises(RuntimeError):
            with ShareRig(RIG, os.path.join(self.tmp.name, "nao-existe"), delay_us=0):
                pass


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--rig", default="")
    args, rest = p.parse_known_args()
    RIG = args.rig
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
