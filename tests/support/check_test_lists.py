"""Fails when a test file of the tree is named in no CMake list, so that a
new test that was never added to its list cannot be skipped unseen.

    check_test_lists.py ROOT LISTED

ROOT is the tree; LISTED is the file that tests/CMakeLists.txt writes into
the build, one listed test file a line, as a path relative to ROOT. Each
file of tests/e2e named test_*.py and of tests/unit named *_test.cpp that
LISTED does not hold gets one line on stderr, and the exit status is 1. The
folders are listed, not globbed: ROOT may hold [, ], * or ?.
"""
import fnmatch
import os
import sys

# Each folder and the names of its test files; its CMakeLists.txt lists them.
TEST_FILES = (("tests/e2e", "test_*.py"), ("tests/unit", "*_test.cpp"))


def unlisted(root, listed):
    """The test files under `root` (paths relative to it) that are not in
    the set `listed`."""
    missing = []
    for folder, pattern in TEST_FILES:
        with os.scandir(os.path.join(root, folder)) as entries:
            names = sorted(e.name for e in entries if e.is_file() and fnmatch.fnmatchcase(e.name, pattern))
        missing += [path for path in (f"{folder}/{name}" for name in names) if path not in listed]
    return missing


def main(root, listed_file):
    with open(listed_file, encoding="utf-8") as f:
        listed = set(f.read().splitlines())
    missing = unlisted(root, listed)
    for path in missing:
        print(f"{path} is named in no list in {os.path.dirname(path)}/CMakeLists.txt, so it never runs",
              file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
