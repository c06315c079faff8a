#!/usr/bin/env python3
"""scripts/check-includes on small trees: a sound one passes, and each kind of
fault fails, naming the offending file."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                      "check-includes")

# A sound tree: one file per layer, each including the one below it.
SOUND = {
    "base/error.h": "",
    "base/error.cc": '#include "base/error.h"\n',
    "base/CMakeLists.txt": "target_sources(vx_core PRIVATE error.cc)\n",
    "platform/os/file.h": '#include "base/error.h"\n',
    "platform/os/file_posix.cc": '#include "platform/os/file.h"\n',
    "platform/os/CMakeLists.txt": "if(WIN32)\nelse()\n  target_sources(vx_core PRIVATE file_posix.cc)\nendif()\n",
    "platform/http/http_client.h": '#include "platform/os/file.h"\n',
    "platform/shell/webview.h": '#include "platform/http/http_client.h"\n',
    "state/ledger.h": '#include "platform/os/file.h"\n',
    "auth/auth_client.h": '#include "platform/http/http_client.h"\n',
    "pipeline/pipeline.h": '#include "auth/auth_client.h"\n#include "state/ledger.h"\n',
    "cmd/uploader/app.h": '#include "pipeline/pipeline.h"\n',
    "tests/app_test.cc": '#include "cmd/uploader/app.h"\n#include "tests/testlib/wait.h"\n',
    "tests/testlib/wait.h": "",
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


class CheckIncludesTest(unittest.TestCase):
    def test_sound_tree_passes(self):
        code, out = run(SOUND)
        self.assertEqual(code, 0, out)
        self.assertIn("check-includes: ", out)

    def test_each_fault_fails(self):
        cases = [
            ("upward", {"base/strings.h": '#include "platform/os/file.h"\n'},
             'base/strings.h:1: "platform/os/file.h": base includes from platform/os, a layer above it'),
            ("os above http", {"platform/os/env.h": '#include "platform/http/http_client.h"\n'},
             "platform/os includes from platform/http, a layer above it"),
            ("http above shell", {"platform/http/x.h": '#include "platform/shell/webview.h"\n'},
             "platform/http includes from platform/shell, a layer above it"),
            ("product includes a test", {"pipeline/x.h": '#include "tests/testlib/wait.h"\n'},
             "pipeline includes from tests, a layer above it"),
            ("peers", {"state/x.h": '#include "auth/auth_client.h"\n'},
             "state includes from auth, of the same layer"),
            ("programs", {"tools/gentree/gentree.h": '#include "cmd/uploader/app.h"\n'},
             "tools/gentree includes from cmd/uploader, of the same layer"),
            ("loop of two", {"pipeline/a.h": '#include "pipeline/b.h"\n',
                             "pipeline/b.h": '#include "pipeline/a.h"\n'},
             "include loop: pipeline/a.h -> pipeline/b.h"),
            ("loop of three", {"state/a.h": '#include "state/b.h"\n',
                               "state/b.h": '#include "state/c.h"\n',
                               "state/c.h": '#include "state/a.h"\n'},
             "include loop: state/a.h -> state/b.h -> state/c.h"),
            ("missing", {"state/x.cc": '#include "platform/file.h"\n',
                         "state/CMakeLists.txt": "target_sources(vx_core PRIVATE x.cc)\n"},
             'state/x.cc:1: "platform/file.h": no such file in the tree'),
            ("no layer", {"platform/file.h": ""},
             "platform/file.h: in no layer"),
            ("unbuilt", {"base/utf8.cc": ""},
             "base/utf8.cc: named in no build file of base/"),
            ("named only inside another name", {"platform/os/posix.cc": ""},
             "platform/os/posix.cc: named in no build file of platform/os/"),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                code, out = run({**SOUND, **extra})
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)


if __name__ == "__main__":
    unittest.main()
