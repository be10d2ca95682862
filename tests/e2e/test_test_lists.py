"""The test_lists entry (tests/support/check_test_lists.py with the build's
listed_tests.txt): a test file that no CMake list names fails it with one
line naming the file, anything else in the folders passes, and the tree's
own lists name every test file."""
import os
import shutil
import subprocess
import unittest

import harness

CHECK = os.path.join(harness.SUPPORT_DIR, "check_test_lists.py")
LISTED = os.path.join(harness.BUILD_DIR, "tests", "listed_tests.txt")


def check(root):
    return subprocess.run([harness.PYTHON, CHECK, root, LISTED], capture_output=True, text=True,
                          timeout=harness.DEFAULT_TIMEOUT)


class TestListsTest(unittest.TestCase):
    def test_the_tree_lists_every_test_file(self):
        p = check(harness.SOURCE_DIR)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))

    def test_an_unlisted_test_file_fails_with_a_line_naming_it(self):
        # A copy of the two folders, under a path that a glob could not take.
        root = os.path.join(harness.scratch(self, "test-lists-"), "clone [1] [y *? x")
        for folder in ("tests/e2e", "tests/unit"):
            shutil.copytree(os.path.join(harness.SOURCE_DIR, folder), os.path.join(root, folder),
                            ignore=shutil.ignore_patterns("__pycache__"))

        # Only test_*.py files in tests/e2e and *_test.cpp files in
        # tests/unit are test files.
        for path in ("tests/e2e/new_test.py", "tests/e2e/test_new.py~", "tests/e2e/test_new.txt",
                     "tests/unit/new_test.h", "tests/unit/test_new.cpp"):
            open(os.path.join(root, path), "w").close()
        os.mkdir(os.path.join(root, "tests", "e2e", "test_folder.py"))
        p = check(root)
        self.assertEqual((p.returncode, p.stderr), (0, ""))

        for path in ("tests/e2e/test_new.py", "tests/unit/new_test.cpp"):
            open(os.path.join(root, path), "w").close()
        p = check(root)
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertEqual(p.stderr.splitlines(), [
            "tests/e2e/test_new.py is named in no list in tests/e2e/CMakeLists.txt, so it never runs",
            "tests/unit/new_test.cpp is named in no list in tests/unit/CMakeLists.txt, so it never runs",
        ])


if __name__ == "__main__":
    unittest.main()
