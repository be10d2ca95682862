"""The tree in a folder whose path holds a space, [, ], an unmatched [, *, ?
and $ (as a clone under such a name): the serve command configures, builds
and serves there, a source changed there starts a build, CTest runs a
selected test on the serve command's build (which has no unit tests), and
runs tests built there."""
import os
import queue
import shutil
import subprocess
import time
import unittest

import harness

STARTED = time.monotonic()  # about when CTest started this run, which its limit counts from
ODD_FOLDER = "clone [1] [y *? $x"
MODULE = "guilds_bridge"
# The builds, serve starts and the test run below share CTest's time limit
# for this file (tests/e2e/CMakeLists.txt), less this many seconds for
# stopping the last host and removing the copy: a step that runs too long
# fails with its own output instead of being killed without any.
MARGIN = 60


def copy_tree(dest):
    """The tree's own files: no build folders, git's folder, installed
    packages or bytecode."""
    def skipped(folder, names):
        top = os.path.samefile(folder, harness.SOURCE_DIR)
        return {n for n in names if n in (".git", "node_modules", "__pycache__") or (top and n.startswith("build"))}
    shutil.copytree(harness.SOURCE_DIR, dest, ignore=skipped, symlinks=True)


class OddPathTest(unittest.TestCase):
    def setUp(self):
        if os.environ.get("HALVARINE_PRELOAD"):
            # The serve command builds without the sanitizers whatever the
            # test run: the plain run has built the same thing already.
            self.skipTest("builds the same tree as the plain test run")
        limit = os.environ.get("HALVARINE_CTEST_LIMIT")
        if limit is None:
            self.fail("HALVARINE_CTEST_LIMIT is not set: CTest sets it to the test's time limit; "
                      "run by hand, set it to the seconds the test may take")
        self.deadline = STARTED + float(limit) - MARGIN
        self.root = os.path.join(harness.scratch(self, "build-path-"), ODD_FOLDER)
        copy_tree(self.root)
        self.build = os.path.join(self.root, "build")

    def module_file(self):
        package = os.path.join(self.build, "halvarine_mcp_marketplace")
        [path] = [e.path for e in os.scandir(package) if e.name.startswith(MODULE + ".")]
        return path

    def left(self):
        """Seconds left until the deadline."""
        return max(0.0, self.deadline - time.monotonic())

    def serve(self, first_timeout):
        """One serve start of the clone: its tools/list answer is the
        connector's own."""
        srv = harness.Server(MODULE, env={"DISCORD_BOT_TOKEN": "test-token"})
        srv.cmd = ["bash", os.path.join(self.root, "tools", "serve.sh"), MODULE]
        with srv:
            try:
                srv.request("tools/list", timeout=first_timeout)  # after the build, when there is one
            except queue.Empty:
                self.fail(f"no reply from the serve start within {first_timeout:.0f} s:\n"
                          + "\n".join(srv.stderr_lines[-20:]))
            harness.tools_list_matches_golden(self, srv, f"{MODULE}_tools.json")

    def test_configures_builds_serves_and_tests(self):
        self.serve(self.left())
        built = os.stat(self.module_file()).st_mtime_ns

        source = os.path.join(self.root, "connectors", MODULE, f"{MODULE}.cpp")
        later = time.time() + 5  # past the clock's grain
        os.utime(source, (later, later))
        self.serve(self.left())
        self.assertGreater(os.stat(self.module_file()).st_mtime_ns, built)  # the change started a build

        unchanged = os.stat(self.module_file()).st_mtime_ns
        self.serve(min(harness.DEFAULT_TIMEOUT, self.left()))
        self.assertEqual(os.stat(self.module_file()).st_mtime_ns, unchanged)

        env = {k: v for k, v in os.environ.items() if not k.startswith(("HALVARINE_", "PYTHON"))}

        def ctest(*words):
            return subprocess.run(["ctest", "--test-dir", self.build, *words],
                                  capture_output=True, text=True, env=env, timeout=self.left())

        # The serve command built the connectors alone: a selected test runs.
        p = ctest("--output-on-failure", "-R", "^test_lists$")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"100% tests passed, 0 tests failed out of 1\n")
        # CTest finds every entry's program; an entry whose test program or
        # test module was not built is skipped, with one line naming the
        # command that builds and runs the tests.
        p = ctest("-N")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertNotIn("Could not find executable", p.stdout + p.stderr)
        p = ctest("-V", "-R", "^(unit_tests|e2e_test_host_refusals)$")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        for entry, missing in (("unit_tests", "unit_tests"), ("e2e_test_host_refusals", "fixture_bridge")):
            self.assertRegex(p.stdout, rf"\n\d+: {missing} was not built \(the serve command builds the connectors "
                                       r"alone\): bash tools/test\.sh builds and runs the tests\n")
            self.assertRegex(p.stdout, rf"\n\s*\d+ - {entry} \(Skipped\)\n")

        subprocess.run(["cmake", "--build", self.build, "--target", "unit_tests", "fixture_bridge",
                        f"-j{os.cpu_count()}"], check=True, capture_output=True, env=env, timeout=self.left())
        p = ctest("--output-on-failure", "-R", r"^(e2e_test_package|e2e_test_host_refusals|JsonWriter\..*)$")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"100% tests passed, 0 tests failed out of [3-9]\n")
        self.assertNotIn("Skipped", p.stdout)  # once built, they run


if __name__ == "__main__":
    unittest.main()
