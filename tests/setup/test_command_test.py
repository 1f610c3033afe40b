#!/usr/bin/env python3
"""tools/test.sh's verdict, with stand-in cmake and ctest: the command fails when a suite failed,
also after an earlier run of the same checkout passed, and counts the skipped tests.

Each case copies the script into a throwaway repository whose tools/install-deps.sh does nothing,
and runs it with a PATH on which cmake and ctest are small stand-ins; every other command is the
real one. The stand-in ctest prints one test line and CTest's summary, and fails for the suites
named in FAKE_FAILING.
"""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

CTEST = r"""#!/bin/bash
preset=$2
echo "1/1 Test #1: $preset.only ....   Passed    0.01 sec"
case " $FAKE_FAILING " in
  *" $preset "*)
    printf '\n0%% tests passed, 1 tests failed out of 2\n\nThe following tests FAILED:\n'
    printf '\t  2 - %s.broken (Failed)\n' "$preset"
    exit 8 ;;
esac
printf '\n100%% tests passed, 0 tests failed out of 2\n\nThe following tests did not run:\n'
printf '\t  2 - %s.mounts (Skipped)\n' "$preset"
"""


class TestCommand(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pelmora-test-command-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.repo = os.path.join(self.dir, "repo")
        os.makedirs(os.path.join(self.repo, "tools"))
        shutil.copy(os.path.join(ROOT, "tools", "test.sh"), os.path.join(self.repo, "tools"))
        with open(os.path.join(self.repo, "tools", "install-deps.sh"), "w") as f:
            f.write("exit 0\n")
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        for name, text in (("cmake", "#!/bin/bash\nexit 0\n"), ("ctest", CTEST)):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])

    def run_command(self, failing=""):
        return subprocess.run(["bash", os.path.join(self.repo, "tools", "test.sh")],
                              env=dict(self.env, FAKE_FAILING=failing), capture_output=True,
                              text=True, timeout=60)

    def test_a_failed_suite_fails_the_command_after_a_run_that_passed(self):
        passed = self.run_command()
        self.assertEqual(passed.returncode, 0, passed.stdout + passed.stderr)
        self.assertIn("dev: 1 tests skipped (listed above)", passed.stdout)
        self.assertIn("asan: 1 tests skipped (listed above)", passed.stdout)
        for failing in ("asan", "dev", "dev asan"):
            with self.subTest(failing):
                out = self.run_command(failing)
                self.assertEqual(out.returncode, 8, out.stdout + out.stderr)
                for preset in failing.split():
                    self.assertIn("\t  2 - %s.broken (Failed)" % preset, out.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
