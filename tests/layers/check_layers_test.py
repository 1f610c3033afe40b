#!/usr/bin/env python3
"""tools/check_layers.py on small source trees made for each case: the include arrows of a folder
run one way, a header and its sources counting as one file."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                     "check_layers.py")


def run_on(files):
    """Runs the check on a src/ tree of `files` (path -> the files it includes)."""
    with tempfile.TemporaryDirectory() as top:
        src = os.path.join(top, "src")
        for path, includes in files.items():
            full = os.path.join(src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                # A header's includes start on its second line, a source's on its first.
                f.write("#pragma once\n" if path.endswith((".h", ".h.in")) else "")
                f.writelines(f'#include {name}\n' for name in includes)
                f.write("#include <vector>\n")
        done = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class Circles(unittest.TestCase):
    def test_trees_without_a_circle_pass(self):
        cases = {
            "a source includes its own header and one below": {
                "base/io.h": [],
                "platform/shell.h": ['"base/io.h"'],
                "platform/shell.cpp": ['"platform/shell.h"', '"base/io.h"'],
            },
            "a public header implemented around a private one, by files named for their parts": {
                "platform/shell.h": [],
                "platform/shell_core.h": ['"platform/shell.h"'],
                "platform/shell_windows.cpp": ['"platform/shell_core.h"'],
                "platform/shell_pages.cpp": ['"platform/shell_core.h"', '"platform/shell.h"'],
            },
            "two files that include one home below them": {
                "access/wakeup.h": [],
                "access/wakeup.cpp": ['"access/wakeup.h"'],
                "access/gate.cpp": ['"access/wakeup.h"', '"access/unlock.h"'],
                "access/unlock.h": [],
                "access/unlock.cpp": ['"access/wakeup.h"'],
            },
        }
        for name, files in cases.items():
            with self.subTest(name):
                code, out = run_on(files)
                self.assertEqual(code, 0, out)
                self.assertIn("no files include each other", out)

    def test_files_that_include_each_other_fail_and_are_named(self):
        # Each case: the tree, and the lines the report must hold.
        cases = {
            "a source includes the other's header both ways": (
                {
                    "app/set.h": [],
                    "app/set.cpp": ['"app/set.h"', '"app/life.h"'],
                    "app/life.h": [],
                    "app/life.cpp": ['"app/life.h"', '"app/set.h"'],
                },
                ["app/life and app/set include each other",
                 "src/app/life.cpp:2 includes app/set.h",
                 "src/app/set.cpp:2 includes app/life.h"]),
            "a private header includes the public one, whose own source includes it": (
                {
                    "platform/gtk/shell.h": [],
                    "platform/gtk/native.h": ['"platform/gtk/shell.h"'],
                    "platform/gtk/shell.cpp": ['"platform/gtk/shell.h"',
                                               '"platform/gtk/native.h"'],
                },
                ["platform/gtk/native and platform/gtk/shell include each other",
                 "src/platform/gtk/native.h:2 includes platform/gtk/shell.h",
                 "src/platform/gtk/shell.cpp:2 includes platform/gtk/native.h"]),
            "headers that include each other, one beside the other by its bare name": (
                {"base/a.h": ['"b.h"'], "base/b.h": ['<base/a.h>']},
                ["base/a and base/b include each other",
                 "src/base/a.h:2 includes b.h", "src/base/b.h:2 includes base/a.h"]),
            "a header made from a template counts as the template": (
                {"platform/script.h.in": ['"platform/page.h"'],
                 "platform/page.h": [], "platform/page.cpp": ['"platform/script.h"']},
                ["platform/page and platform/script include each other",
                 "src/platform/script.h.in:2 includes platform/page.h"]),
            "three files in a circle": (
                {
                    "access/lock.cpp": ['"access/quick.h"'], "access/lock.h": [],
                    "access/quick.cpp": ['"access/gate.h"'], "access/quick.h": [],
                    "access/gate.cpp": ['"access/lock.h"'], "access/gate.h": [],
                },
                ["files include each other in a circle: "
                 "access/gate -> access/lock -> access/quick -> access/gate",
                 "src/access/gate.cpp:1 includes access/lock.h",
                 "src/access/lock.cpp:1 includes access/quick.h",
                 "src/access/quick.cpp:1 includes access/gate.h"]),
            "a pair inside a longer circle names the rest of it": (
                {
                    "access/gate.cpp": ['"access/quick.h"', '"access/lock.h"'],
                    "access/quick.cpp": ['"access/gate.h"'],
                    "access/lock.cpp": ['"access/quick.h"'],
                    "access/gate.h": [], "access/quick.h": [], "access/lock.h": [],
                },
                ["access/gate and access/quick include each other",
                 "in the same circle of includes: access/lock"]),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                code, out = run_on(files)
                self.assertEqual(code, 1, out)
                for line in expected:
                    self.assertIn(line, out)
                self.assertIn("check_layers: 1 circle(s) of files that include each other", out)

    def test_an_include_up_and_a_circle_are_both_reported(self):
        code, out = run_on({
            "base/a.h": ['"platform/p.h"'],
            "platform/p.h": [],
            "app/x.cpp": ['"app/y.h"'], "app/x.h": [],
            "app/y.cpp": ['"app/x.h"'], "app/y.h": [],
        })
        self.assertEqual(code, 1, out)
        self.assertIn("src/base/a.h:2: base/ includes platform/p.h from a higher layer", out)
        self.assertIn("app/x and app/y include each other", out)


if __name__ == "__main__":
    unittest.main()
