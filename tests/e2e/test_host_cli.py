"""The host and the serve command as a user meets them: --help, a wrong
interpreter or a setting that does not convert, the demo database's stop
command and a taken demo port, and what a serve start builds (in a scratch
tree with stand-in tools). Stopping a served connector is test_host_stop.py's.
"""
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import harness
from harness import run_to_exit
from pg_cluster import free_port

SERVE = os.path.join(harness.SOURCE_DIR, "tools", "serve.sh")
PG_CLUSTER = os.path.join(harness.SUPPORT_DIR, "pg_cluster.py")


def scratch(test):
    return harness.scratch(test, "host-cli-")


class CommandLineTest(unittest.TestCase):
    def test_help_goes_to_stdout(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                rc, out, err = run_to_exit(flag)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith(b"Serve one connector on stdin/stdout.\n\nusage: host.py MODULE"), out)
                self.assertIn(b"POSTGRES_PORT -> postgres_port (int)", out)

    def test_setting_that_does_not_convert_is_one_line(self):
        cases = [
            ({"POSTGRES_PORT": "abc"}, [], "host.py: POSTGRES_PORT must be a whole number, got 'abc'\n"),
            ({"POSTGRES_PORT": ""}, [], "host.py: POSTGRES_PORT must be a whole number, got ''\n"),
            ({}, ["postgres_port:int=5432x"], "host.py: not an integer: '5432x'\n"),
            ({}, ["postgres_port:json={"], "host.py: not JSON: '{'\n"),
        ]
        for env, args, expected in cases:
            with self.subTest(env=env, args=args):
                rc, out, err = run_to_exit("tables_bridge", args, env=dict(env, POSTGRES_PASSWORD="pw"))
                self.assertEqual((rc, out, err), (1, b"", expected))

    def test_other_interpreter_is_told_what_to_run(self):
        other = shutil.which("python3")
        if other is None:
            self.skipTest("no python3 on PATH")
        version = subprocess.run([other, "-c", "import sys; print(sys.version.split()[0])"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        if version.startswith("3.13."):
            self.skipTest("python3 on PATH is 3.13")
        p = subprocess.run([other, harness.HOST, "tables_bridge"], capture_output=True, text=True,
                           env=harness.child_env(), timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "")
        lines = p.stderr.splitlines()
        self.assertEqual(len(lines), 1, p.stderr)
        self.assertTrue(lines[0].startswith(f"host.py: the connectors need CPython 3.13, this is {version} ("),
                        lines[0])
        build = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(harness.HOST))), "build")
        self.assertIn(f"; run PYTHONPATH={build} ", lines[0])
        self.assertTrue(lines[0].endswith("/tools/host.py tables_bridge"), lines[0])

    def test_missing_build_folder_is_named(self):
        p = subprocess.run([harness.PYTHON, harness.HOST, "tables_bridge"], capture_output=True, text=True,
                           env=harness.child_env(extra={"PYTHONPATH": None}), cwd=scratch(self),
                           timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr, r"^host\.py: no module halvarine_mcp_marketplace\.tables_bridge on the path; "
                                   r"build it with bash \S+/tools/serve\.sh tables_bridge and run with "
                                   r"PYTHONPATH=\S+/build\n$")


class DemoDatabaseTest(unittest.TestCase):
    """The serve command's demo database, in a folder and on a port of the
    test's own (a user's demo is never touched)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="demo-pg-")
        cls.port = free_port()

    @classmethod
    def tearDownClass(cls):
        subprocess.run([sys.executable, PG_CLUSTER, "stop", "--dir", cls.dir], capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("HALVARINE_DEMO_", "PG"))}
        env.update(HALVARINE_DEMO_PG_DIR=self.dir, HALVARINE_DEMO_PG_PORT=str(self.port))
        return env

    def demo(self, port):
        return subprocess.run([harness.PYTHON, PG_CLUSTER, "demo", "--dir", self.dir, "--port", str(port)],
                              capture_output=True, text=True, env=self.env(), timeout=180)

    def test_taken_port_is_one_line_and_leaves_the_running_demo(self):
        self.assertEqual(self.demo(self.port).returncode, 0)
        holder = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(holder.close)
        taken = holder.getsockname()[1]
        p = self.demo(taken)
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertEqual(p.stderr, f"pg_cluster: port {taken} on 127.0.0.1 is taken by another program; "
                                   f"set HALVARINE_DEMO_PG_PORT to a free port\n")
        p = self.demo(self.port)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(f"POSTGRES_PORT={self.port}\n", p.stdout)

    def test_readme_python_example_runs_as_written(self):
        # The example as the README shows it, pointed at this test's demo
        # folder and port, run from a folder of its own.
        with open(os.path.join(harness.SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        section = readme[readme.index("## Using a connector from Python"):]
        first = section.index("    import asyncio\n")
        last = section.index("    asyncio.run(main())\n") + len("    asyncio.run(main())\n")
        example = textwrap.dedent(section[first:last])
        self.assertIn('"/var/tmp/halvarine-demo-pg"', example)
        self.assertIn("postgres_port=55432,", example)
        example = example.replace('"/var/tmp/halvarine-demo-pg"', repr(self.dir)).replace(
            "postgres_port=55432,", f"postgres_port={self.port},")
        self.assertEqual(self.demo(self.port).returncode, 0)
        folder = scratch(self)
        with open(os.path.join(folder, "example.py"), "w", encoding="utf-8") as f:
            f.write(example)
        p = subprocess.run([harness.PYTHON, "example.py"], capture_output=True, text=True, cwd=folder,
                           env=harness.child_env(), timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "✅ [{'id': 1, 'username': 'Alice Martin', 'email': 'alice@example.com'}, "
                                   "{'id': 2, 'username': 'Bob Chen', 'email': 'bob@example.com'}, "
                                   "{'id': 3, 'username': 'Carla Diaz', 'email': 'carla@example.com'}]\n")

    def test_stop_demo(self):
        self.assertEqual(self.demo(self.port).returncode, 0)
        for expected in (f"pg_cluster: stopped the server in {self.dir}\n",
                         f"pg_cluster: no server running in {self.dir}\n"):
            p = subprocess.run(["bash", SERVE, "--stop-demo"], capture_output=True, text=True, env=self.env(),
                               timeout=120)
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", expected))
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", self.port)), 0)


STUB_CMAKE = r"""#!/usr/bin/env bash
# Records its call; a configure writes the cache the serve command reads.
echo "cmake $*" >> "$SERVE_LOG"
if [ "$1" = -S ]; then
  mkdir -p "$4"
  printf 'Python_EXECUTABLE:FILEPATH=%s\n' "$SERVE_PYTHON" > "$4/CMakeCache.txt"
fi
echo "build output"
[ ! -e "$SERVE_FAIL" ]
"""


class ServeBuildTest(unittest.TestCase):
    """What a serve start runs before the host, in a scratch copy of the
    tree whose cmake, set-up and host only record that they ran."""

    def setUp(self):
        self.root = scratch(self)
        for folder in ("tools", ".ci", "core", "stub"):
            os.makedirs(os.path.join(self.root, folder))
        shutil.copy(SERVE, os.path.join(self.root, "tools", "serve.sh"))
        files = {
            "tools/host.py": 'import sys\nprint(" ".join(["host"] + sys.argv[1:]))\n',
            "tools/python313.sh": 'echo "$SERVE_PYTHON"\n',
            ".ci/deps.sh": 'echo "deps $*" >> "$SERVE_LOG"\n',
            "CMakeLists.txt": "project(x)\n",
            "core/a.cpp": "int a;\n",
            "stub/cmake": STUB_CMAKE,
        }
        for name, text in files.items():
            path = os.path.join(self.root, name)
            with open(path, "w") as f:
                f.write(text)
        os.chmod(os.path.join(self.root, "stub", "cmake"), stat.S_IRWXU)
        records = scratch(self)  # outside the tree: a file written there would count as a change
        self.log = os.path.join(records, "calls.log")
        self.fail_flag = os.path.join(records, "fail")
        self.env = dict(os.environ, PATH=os.path.join(self.root, "stub") + os.pathsep + os.environ["PATH"],
                        SERVE_LOG=self.log, SERVE_PYTHON=harness.PYTHON, SERVE_FAIL=self.fail_flag)
        self.env.pop("LD_PRELOAD", None)

    def start(self):
        """One serve start: (exit status, stdout, the calls it made)."""
        if os.path.exists(self.log):
            os.unlink(self.log)
        p = subprocess.run(["bash", os.path.join(self.root, "tools", "serve.sh"), "repos_bridge", "a=b"],
                           capture_output=True, text=True, env=self.env, timeout=60)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = f.read().splitlines()
        return p.returncode, p.stdout, [c.split()[:2] for c in calls]

    def touch(self, name):
        """Saves `name` after the last build (which is moved back in time, so
        that the clock's grain cannot hide the change)."""
        earlier = time.time() - 10
        os.utime(os.path.join(self.root, "build", ".serve-built"), (earlier, earlier))
        os.utime(os.path.join(self.root, name))

    def test_builds_only_what_changed(self):
        served = "host repos_bridge a=b\n"
        full = [["deps"], ["cmake", "-S"], ["cmake", "--build"]]
        steps = [
            ("fresh tree", None, (0, served, full)),
            ("unchanged", None, (0, served, [])),
            ("changed source", "core/a.cpp", (0, served, [["cmake", "--build"]])),
            ("unchanged again", None, (0, served, [])),
            ("changed CMake file", "CMakeLists.txt", (0, served, [["cmake", "--build"]])),
        ]
        for label, changed, expected in steps:
            with self.subTest(label):
                if changed:
                    self.touch(changed)
                self.assertEqual(self.start(), expected)

    def test_failed_build_is_tried_again(self):
        self.assertEqual(self.start()[0], 0)
        self.touch("core/a.cpp")
        open(self.fail_flag, "w").close()
        self.assertEqual(self.start(), (1, "", [["cmake", "--build"]]))
        os.unlink(self.fail_flag)
        self.assertEqual(self.start(), (0, "host repos_bridge a=b\n", [["cmake", "--build"]]))
        self.assertEqual(self.start()[2], [])


if __name__ == "__main__":
    unittest.main()
