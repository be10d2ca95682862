"""The host and the serve command as a user meets them: --help, a wrong
interpreter or a setting that does not convert, the demo database's stop
command, a taken demo port, the folders the demo uses and the server it
trusts, and what a serve start builds (in a scratch tree with stand-in tools). Stopping a served
connector is test_host_stop.py's.
"""
import contextlib
import hashlib
import json
import os
import pwd
import queue
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import struct
import textwrap
import threading
import time
import unittest
import warnings

import harness
from harness import run_to_exit, with_redirect
import pg_cluster
from pg_cluster import find_bin_dir, free_port
from serve_build import session_of

host = harness.load_host()
SERVE = os.path.join(harness.SOURCE_DIR, "tools", "serve.sh")
PG_CLUSTER = os.path.join(harness.TOOLS_DIR, "pg_cluster.py")
BUILD_BESIDE_HOST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(harness.HOST))), "build")


def scratch(test):
    return harness.scratch(test, "host-cli-")


def demo_check(folder, port, env=None, cwd=None, timeout=180):
    """The demo engine's demo command (create or start the demo in `folder`)."""
    return subprocess.run([harness.PYTHON, PG_CLUSTER, "demo", f"--dir={folder}", f"--port={port}"],
                          capture_output=True, text=True, errors="surrogateescape", env=env, cwd=cwd,
                          timeout=timeout)


def stop_lines(folder):
    """The lines that --stop-demo may end with for the demo in `folder`."""
    return {f"pg_cluster: {what} in {folder}\n" for what in ("stopped the server", "no server running")}


def stop_demo(folder, check=False, cwd=None):
    """Stops the demo server in `folder`, if one runs."""
    subprocess.run([harness.PYTHON, PG_CLUSTER, "stop", f"--dir={folder}"], capture_output=True, check=check,
                   cwd=cwd)


# The user the demo's server runs as (None: the test's own): postgres when
# root starts it.
SERVER_USER = "postgres" if os.geteuid() == 0 else None


def process_as(test, user, data, pass_fds=(), cwd="/"):
    """A process of `user` (None: the test's own) with the command line of a
    server of the data folder `data`, working in `cwd`; it ends with the
    test."""
    p = subprocess.Popen(["sh", "-c", "sleep 120; :", "-D", data], user=user, cwd=cwd, pass_fds=pass_fds,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
    test.addCleanup(p.wait)
    test.addCleanup(os.killpg, p.pid, signal.SIGKILL)  # its sleep too
    return p.pid


def running_demo_files(pid, data, port, password):
    """The files of a demo whose server is process `pid`, with its data
    folder `data`, ready on `port`, for which the demo judged the whole folder
    (demo-ready names it): names under the demo folder and texts."""
    return {
        "demo-ready": f"POSTGRES_HOST=127.0.0.1\nPOSTGRES_DB=demo\nPOSTGRES_USER=postgres\nSERVER={pid} 1700000000\n",
        "superuser-password": password + "\n",
        "data/postmaster.pid": f"{pid}\n{data}\n1700000000\n{port}\n{data}\n127.0.0.1\n  1234     5678\nready   \n",
    }


def words_of(path):
    """The words of the file `path`; none while it is not there."""
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def running(pid):
    """True while the process `pid` runs (a zombie has ended)."""
    return session_of(pid) is not None


def wait_until(test, check, what, timeout=30, step=0.01):
    """Waits until check() is true; fails `test` when it is not within
    `timeout` seconds, saying that `what` did not happen."""
    deadline = time.monotonic() + timeout
    while not check():
        test.assertLess(time.monotonic(), deadline, what)
        time.sleep(step)


def kill(pid):
    """Kills the process `pid`, if it still runs."""
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)


def signal_as_a_user(test, p, sig):
    """Sends `sig` to the serve command `p`, which leads a process group of
    its own, as a user does: SIGINT (Ctrl-C) and SIGHUP (a closed terminal)
    to the terminal's whole process group, SIGTERM (a client's) to the
    command alone. It must end within a second."""
    sent = time.monotonic()
    if sig in (signal.SIGINT, signal.SIGHUP):
        os.killpg(p.pid, sig)
    else:
        p.send_signal(sig)
    p.wait(timeout=10)
    test.assertLess(time.monotonic() - sent, 1.0)


def write_files(folder, files):
    """Writes each text of `files` (name under `folder` -> text)."""
    for name, text in files.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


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
            # A word or a HALVARINE_ARG_ variable is converted as the variable is.
            ({}, ["postgres_port=abc"], "host.py: postgres_port must be a whole number, got 'abc'\n"),
            ({"HALVARINE_ARG_POSTGRES_PORT": "5432x"}, [],
             "host.py: HALVARINE_ARG_POSTGRES_PORT must be a whole number, got '5432x'\n"),
            ({}, ["postgres_port:int=5432x"], "host.py: not an integer: '5432x'\n"),
            ({}, ["postgres_port:json={"], "host.py: not JSON: '{'\n"),
        ]
        for env, args, expected in cases:
            with self.subTest(env=env, args=args):
                rc, out, err = run_to_exit("tables_bridge", args, env=dict(env, POSTGRES_PASSWORD="pw"))
                self.assertEqual((rc, out, err), (1, b"", expected))

    def test_port_is_converted_in_every_form(self):
        # The connector connects as it starts: to a listener that asks for
        # the password, on the port as each form gives it.
        recorder = PasswordRecorder(0)
        self.addCleanup(recorder.close)
        port = str(recorder.listener.getsockname()[1])
        forms = [({"POSTGRES_PORT": port}, []), ({"HALVARINE_ARG_POSTGRES_PORT": port}, []),
                 ({}, [f"postgres_port={port}"]), ({}, [f"postgres_port:int={port}"])]
        for env, args in forms:
            with self.subTest(env=env, args=args):
                rc, out, err = run_to_exit("tables_bridge", ["postgres_host=127.0.0.1", *args],
                                           env=dict(env, POSTGRES_PASSWORD="pw"))
                self.assertEqual((rc, out), (1, b""))
                self.assertIn("password authentication failed", err)
                self.assertNotIn("Traceback", err)
        self.assertEqual(recorder.passwords, ["pw"] * len(forms))

    def test_argument_of_a_type_the_connector_does_not_take_is_one_line(self):
        cases = [
            ("repos_bridge", {}, ["github_token:int=5"],
             "GitHubConnector takes github_token as str, not int; give it as github_token=VALUE"),
            ("tables_bridge", {"POSTGRES_PASSWORD": "pw"}, ["postgres_host:json=[]"],
             "PostgresSqlConnector takes postgres_host as str, not list; give it as postgres_host=VALUE"),
            ("tables_bridge", {"POSTGRES_PASSWORD": "pw", "HALVARINE_ARG_LLM_CONFIG": "{}"}, [],
             "PostgresSqlConnector takes llm_config (from HALVARINE_ARG_LLM_CONFIG) as dict, not str; "
             "give it as llm_config:json=VALUE"),
            ("tables_bridge", {"POSTGRES_PASSWORD": "pw"}, ["postgres_port:json=true"],
             "PostgresSqlConnector takes postgres_port as int, not bool; give it as postgres_port:int=VALUE"),
            ("channels_bridge", {}, ["channels:json=5"],
             "SlackConnector takes channels as list or str, not int; give it as channels=VALUE"),
        ]
        for module, env, args, line in cases:
            with self.subTest(module, env=env, args=args):
                self.assertEqual(run_to_exit(module, args, env=env, cwd=scratch(self)),
                                 (2, b"", f"host.py: {line}\n"))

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
        # The command as a shell reads it, whatever the clone's path holds.
        words = shlex.split(lines[0].partition("; run ")[2])
        self.assertEqual(words[0], f"PYTHONPATH={BUILD_BESIDE_HOST}")
        self.assertEqual(words[2:], [os.path.abspath(harness.HOST), "tables_bridge"])

    def test_unknown_module_names_the_connector_modules(self):
        package = os.path.join(harness.BUILD_DIR, "halvarine_mcp_marketplace")
        built = sorted(name.split(".")[0] for name in os.listdir(package) if name.endswith(".so"))
        prefix = "host.py: no module repo_bridge; the connector modules are "
        rc, out, err = run_to_exit("repo_bridge")
        self.assertEqual((rc, out), (2, b""))
        self.assertTrue(err.startswith(prefix) and err.endswith("\n") and err.count("\n") == 1, err)
        self.assertEqual(sorted(err[len(prefix):-1].split(", ")), built)

    def test_missing_build_folder_is_named(self):
        p = subprocess.run([harness.PYTHON, harness.HOST, "tables_bridge"], capture_output=True, text=True,
                           env=harness.child_env(extra={"PYTHONPATH": None}), cwd=scratch(self),
                           timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual(p.returncode, 1)
        prefix = "host.py: no module halvarine_mcp_marketplace.tables_bridge on the path; build it with "
        self.assertTrue(p.stderr.startswith(prefix) and p.stderr.count("\n") == 1, p.stderr)
        # The commands as a shell reads them, whatever the clone's path holds.
        build, _, run = p.stderr[len(prefix):].partition(" and run with ")
        self.assertEqual(shlex.split(build), ["bash", os.path.abspath(SERVE), "tables_bridge"])
        self.assertEqual(shlex.split(run), [f"PYTHONPATH={BUILD_BESIDE_HOST}"])

    def test_standard_descriptors_not_open_as_used_get_dev_null(self):
        # Each command first puts /dev/null on a standard descriptor that is
        # closed or not open the way it is used (bash leaves the script it
        # runs on descriptor 2, read-only, when stderr was closed): the next
        # file it opens (a lock, a stamp) never takes one of those numbers,
        # and a stream that was closed is there to write to.
        probe = textwrap.dedent("""\
            import fcntl, os, sys
            sys.path.insert(0, sys.argv[1])
            import std_fds
            std_fds.use_devnull_for_missing()
            opened = os.open(sys.argv[2], os.O_WRONLY)
            print("written", file=sys.stderr)
            modes = [os.readlink(f"/proc/self/fd/{fd}") + " " + "rwx"[fcntl.fcntl(fd, fcntl.F_GETFL) & 3]
                     for fd in range(3)]
            os.write(opened, repr((opened, modes)).encode())
            """)
        records = scratch(self)
        given = os.path.join(records, "given")
        quoted = shlex.quote(given)
        cases = [
            ("<&-", ["/dev/null r", given + " w", given + " w"]),
            (">&-", [given + " r", "/dev/null w", given + " w"]),
            ("2>&-", [given + " r", given + " w", "/dev/null w"]),
            ("<&- >&- 2>&-", ["/dev/null r", "/dev/null w", "/dev/null w"]),
            ("2<" + quoted, [given + " r", given + " w", "/dev/null w"]),  # as bash leaves it
            (">" + quoted + " 0>&1", ["/dev/null r", given + " w", given + " w"]),  # stdin write-only
        ]
        for redirect, modes in cases:
            with self.subTest(redirect):
                result = os.path.join(records, "result")
                write_files(records, {"result": "", "given": ""})
                argv = [harness.PYTHON, "-c", probe, harness.TOOLS_DIR, result]
                # Each descriptor on the file `given` first, then as the case has it.
                p = subprocess.run(with_redirect(argv, f"<{quoted} >>{quoted} 2>>{quoted} {redirect}"),
                                   timeout=harness.DEFAULT_TIMEOUT)
                self.assertEqual(p.returncode, 0)
                with open(result) as f:
                    self.assertEqual(f.read(), repr((3, modes)))
                with open(given) as f:
                    self.assertEqual(f.read(), "written\n" if modes[2] == given + " w" else "")
        with self.subTest("the host's refusal with stderr closed"):
            # print(..., file=sys.stderr) with no stderr would print to stdout.
            p = subprocess.run(with_redirect([harness.PYTHON, harness.HOST, "no_such_bridge"], "2>&-"),
                               stdout=subprocess.PIPE, env=harness.child_env(), timeout=harness.DEFAULT_TIMEOUT)
            self.assertEqual((p.returncode, p.stdout), (2, b""))


def readme():
    with open(os.path.join(harness.SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        return f.read()


def needed_to_start():
    """{module: [[NAME, ...], ...]} from the README's settings table: what
    each connector needs in order to start, one list of alternatives per
    setting (`A` or `B`)."""
    text = readme()
    table = text[text.index("| module | needed to start | other settings |"):].splitlines()[2:]
    rows = {}
    for line in table:
        if not line.startswith("|"):
            break
        module, needed = (cell.strip() for cell in line.split("|")[1:3])
        needed = re.sub(r"\([^)]*\)", "", needed)  # what a parenthesis says is no setting
        rows[module.strip("`")] = [re.findall(r"`([A-Z][A-Z0-9_]*)`", item)
                                   for item in needed.split(",") if item.strip()]
    return rows


class ReadmeSettingsTest(unittest.TestCase):
    """The README's settings table says what each connector needs in order
    to start, and its examples give it."""

    @staticmethod
    def value(name):
        if name.endswith("_URI"):
            return "mongodb://127.0.0.1:9"  # nothing listens there; a start does not connect
        return "http://127.0.0.1:9" if name.endswith(("_URL", "_BASE")) else "test-value"

    def test_needed_settings_are_what_a_start_needs(self):
        rows = needed_to_start()
        self.assertEqual(sorted(rows), sorted(host.CONNECTOR_MODULES))
        for module, groups in rows.items():
            given = {group[0]: self.value(group[0]) for group in groups}
            if module != "tables_bridge":  # which also needs its server to answer as it starts
                with self.subTest(module, given=sorted(given)):
                    with harness.Server(module, env=given, cwd=scratch(self)) as srv:
                        self.assertIn("tools", srv.request("tools/list")["result"])
            for group in groups:
                with self.subTest(module, missing=group):
                    env = {k: v for k, v in given.items() if k not in group}
                    rc, out, err = run_to_exit(module, env=env, cwd=scratch(self))
                    self.assertEqual((rc, out), (1, b""), err)
                    self.assertIn(group[0], err)

    def test_serve_examples_give_what_their_connector_needs(self):
        rows = needed_to_start()
        examples = re.findall(r"^    ((?:[A-Z_]+=\S+ )*)bash tools/serve\.sh( [a-z_]+)?$", readme(), re.M)
        self.assertIn(("", ""), examples)
        for settings, module in examples:
            module = module.strip() or "tables_bridge"
            if module == "tables_bridge" and not settings:
                continue  # the demo database gives them
            with self.subTest(module):
                names = {word.partition("=")[0] for word in settings.split()}
                for group in rows[module]:
                    self.assertTrue(names & set(group), (module, group))


class DemoDatabaseTest(unittest.TestCase):
    """The serve command's demo database, in a folder and on a port of the
    test's own (a user's demo is never touched)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="demo-pg-")
        cls.port = free_port()

    @classmethod
    def tearDownClass(cls):
        stop_demo(cls.dir)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("HALVARINE_DEMO_", "PG"))}
        env.update(HALVARINE_DEMO_PG_DIR=self.dir, HALVARINE_DEMO_PG_PORT=str(self.port))
        return env

    def demo(self, port):
        return demo_check(self.dir, port, self.env())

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

    def test_hand_typed_errors_show_the_value_as_given(self):
        cases = [
            (["demo", f"--dir={self.dir}", "--port=5" + os.fsdecode(b"\xff") + "\n6"],
             r"argument --port: not a whole number: '5\xff\n6'"),
            # As HALVARINE_DEMO_PG_PORT is judged: ASCII digits alone, for a port from 1 to 65535.
            *[(["demo", f"--dir={self.dir}", f"--port={port}"], f"argument --port: not a whole number: '{port}'")
              for port in ("+56152", "5_6152", " 56152", "\u0669\u0669\u0669\u0669\u0669", "-1")],
            *[(["demo", f"--dir={self.dir}", f"--port={port}"], f"argument --port: not a port from 1 to 65535: '{port}'")
              for port in ("0", "99999", "00065536", "9" * 5000)],
            ([os.fsdecode(b"de\xffmo")], r"argument command: invalid choice: 'de\xffmo' (choose from demo, stop, check, serve)"),
            (["stop", f"--dir={self.dir}", "a\nb"], r"unrecognized arguments: a\nb"),
        ]
        for argv, line in cases:
            with self.subTest(argv=argv):
                p = subprocess.run([harness.PYTHON, PG_CLUSTER, *argv], capture_output=True, text=True, timeout=30)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (2, "", f"pg_cluster: {line}\n"))

    def test_readme_psql_command_runs_as_written(self):
        # The README's command that connects by hand through the socket,
        # pointed at this test's demo folder and port.
        text = readme()
        first = text.index('    PGPASSWORD="$(cat /var/tmp/halvarine-demo-pg/superuser-password)"')
        command = textwrap.dedent(text[first:text.index("\n\n", first)])
        self.assertIn(" -p 55432 ", command)
        command = command.replace("/var/tmp/halvarine-demo-pg", shlex.quote(self.dir)).replace(" -p 55432 ",
                                                                                              f" -p {self.port} ")
        self.assertEqual(self.demo(self.port).returncode, 0)
        p = subprocess.run(["bash", "-c", command + " -At -c 'SELECT count(*) FROM users'"], capture_output=True,
                           text=True, env=dict(self.env(), PATH=find_bin_dir() + os.pathsep + os.environ["PATH"]),
                           timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "3\n", ""))

    def test_stop_demo(self):
        # A stderr that cannot be written loses the line, and nothing else:
        # the server stops, and the status is the same.
        def stop(stderr=None):
            p = subprocess.run(["bash", SERVE, "--stop-demo"], stdout=subprocess.PIPE,
                               stderr=stderr or subprocess.PIPE, text=True, env=self.env(), timeout=120)
            return p.returncode, p.stdout, p.stderr

        stopped, none_running = (f"pg_cluster: {what} in {self.dir}\n" for what in ("stopped the server",
                                                                                    "no server running"))
        for stderr in ("open", "full", "reader gone"):
            with self.subTest(stderr=stderr):
                self.assertEqual(self.demo(self.port).returncode, 0)
                if stderr == "open":
                    self.assertEqual(stop(), (0, "", stopped))
                else:
                    with harness.unwritable_stderr(stderr) as err:
                        self.assertEqual(stop(err), (0, "", None))
                self.assertEqual(stop(), (0, "", none_running))
                with socket.socket() as s:
                    self.assertNotEqual(s.connect_ex(("127.0.0.1", self.port)), 0)


STUB_CMAKE = r"""#!/usr/bin/env bash
# Records its call; a configure writes the cache the serve command reads.
echo "cmake $*" >> "$SERVE_LOG"
[ "$1" != --build ] || [ -z "${SERVE_SPANS:-}" ] || echo start >> "$SERVE_SPANS"
if [ "$1" = -S ]; then
  mkdir -p "$4"
  printf 'Python_EXECUTABLE:FILEPATH=%s\n' "$SERVE_PYTHON" > "$4/CMakeCache.txt"
fi
if [ -n "${SERVE_SIGNAL_AT:-}" ] && [ "$1" = "${SERVE_SIGNAL_AT%% *}" ]; then
  # SERVE_SIGNAL_AT="STEP SIGNAL pid|group": the step, as it starts, sends
  # SIGNAL to the serve command (whose id the test writes to the file
  # $SERVE_COMMAND as soon as it has started it) or to the command's process
  # group, noting the moment in $SERVE_SIGNALLED; it outlives SIGTERM, as
  # cmake --build does, and so do the processes it starts after it.
  read -r _ sig whom <<< "$SERVE_SIGNAL_AT"
  until [ -s "$SERVE_COMMAND" ]; do sleep 0.01; done
  command=$(< "$SERVE_COMMAND")
  trap '' TERM INT HUP
  date +%s.%N > "$SERVE_SIGNALLED"
  if [ "$whom" = group ]; then kill -s "$sig" -- "-$command"; else kill -s "$sig" "$command"; fi
  endless=1
fi
[ -z "${SERVE_BUILD_SECONDS:-}" ] || sleep "$SERVE_BUILD_SECONDS"
if { [ "$1" = --build ] && [ -n "${SERVE_BUILD_PIDS:-}" ]; } || [ -n "${endless:-}" ]; then
  # A build that runs until it is ended: "compilers" in process groups of
  # their own, as ninja starts them. The ids go to $SERVE_BUILD_PIDS, this
  # process's last.
  set -m
  for i in 1 2 3; do sleep 60 & echo $! >> "$SERVE_BUILD_PIDS"; done
  echo $$ >> "$SERVE_BUILD_PIDS"
  wait
fi
[ "$1" != --build ] || [ -z "${SERVE_DURING_BUILD:-}" ] || bash -c "$SERVE_DURING_BUILD"
[ "$1" != --build ] || [ -z "${SERVE_SPANS:-}" ] || echo end >> "$SERVE_SPANS"
echo "build output"
[ ! -e "$SERVE_FAIL" ]
"""

STUB_CTEST = r"""#!/usr/bin/env bash
# Records its call, whether the test command, which runs it in its own
# process, still holds the build's lock open (ctest --test-dir BUILD ...),
# and which of SIGHUP, SIGPIPE and SIGXFSZ it started with ignored.
lock=free
for fd in /proc/$$/fd/*; do
  [ "$(readlink "$fd")" != "$2/.serve-lock" ] || lock=held
done
while read -r name mask; do
  [ "$name" != SigIgn: ] || break
done < /proc/$$/status
ignored=
for sig in 1:HUP 13:PIPE 25:XFSZ; do
  (( 16#$mask >> (${sig%:*} - 1) & 1 )) && ignored+=" ${sig#*:}"
done
echo "ctest $lock$ignored" >> "$SERVE_LOG"
"""

# A host that prints the PostgreSQL settings it was given, as JSON, with the
# folder that a host of the form /proc/self/fd/N reaches in its place.
SETTINGS_HOST = """import json, os, sys
settings = {k: v for k, v in os.environ.items() if k.startswith("POSTGRES_")}
if settings.get("POSTGRES_HOST", "").startswith("/proc/self/fd/"):
    settings["POSTGRES_HOST"] = os.readlink(settings["POSTGRES_HOST"])
print(json.dumps(settings, sort_keys=True))
"""


class ScratchTree:
    """A scratch copy of the tree for the serve command, whose cmake, set-up
    and host only record that they ran. `files` adds or replaces files."""

    def __init__(self, test, host='import sys\nprint(" ".join(["host"] + sys.argv[1:]))\n', files=None):
        self.root = scratch(test)
        for folder in ("tools", ".ci", "core", "stub"):
            os.makedirs(os.path.join(self.root, folder))
        for tool in ("serve.sh", "serve_build.py", "pg_cluster.py", "connector_args.py", "std_fds.py", "test.sh"):
            shutil.copy(os.path.join(harness.TOOLS_DIR, tool), os.path.join(self.root, "tools", tool))
        self.write({
            "tools/host.py": host,
            "tools/python313.sh": 'echo "$SERVE_PYTHON"\n',
            ".ci/deps.sh": 'sleep "${SERVE_DEPS_SECONDS:-0}"\necho "deps $*" >> "$SERVE_LOG"\n',
            "CMakeLists.txt": "project(x)\n",
            "core/a.cpp": "int a;\n",
            "stub/cmake": STUB_CMAKE,
            "stub/ctest": STUB_CTEST,
        } | (files or {}))
        for stub in ("cmake", "ctest"):
            os.chmod(os.path.join(self.root, "stub", stub), stat.S_IRWXU)
        records = scratch(test)  # outside the tree: a file written there would count as a change
        self.log = os.path.join(records, "calls.log")
        self.fail_flag = os.path.join(records, "fail")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("POSTGRES_", "HALVARINE_DEMO_"))}
        self.env.update(PATH=os.path.join(self.root, "stub") + os.pathsep + os.environ["PATH"],
                        SERVE_LOG=self.log, SERVE_PYTHON=harness.PYTHON, SERVE_FAIL=self.fail_flag)
        self.env.pop("LD_PRELOAD", None)
        self.env.pop("HALVARINE_SANITIZE", None)  # the tree's test command builds in build/, as a serve start does

    def write(self, files):
        write_files(self.root, files)

    def command(self, *args):
        return ["bash", os.path.join(self.root, "tools", "serve.sh"), *args]

    def test_command(self):
        return ["bash", os.path.join(self.root, "tools", "test.sh")]

    def calls(self):
        """The calls recorded since the last clear_calls(), each as its words."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line.split() for line in f.read().splitlines()]

    def clear_calls(self):
        if os.path.exists(self.log):
            os.unlink(self.log)

    def start(self, *args, env=None, timeout=60, cwd=None):
        """One serve start: (exit status, stdout, stderr)."""
        p = subprocess.run(self.command(*args), capture_output=True, text=True, env=dict(self.env, **(env or {})),
                           timeout=timeout, cwd=cwd)
        return p.returncode, p.stdout, p.stderr


class ServeBuildTest(unittest.TestCase):
    """What a serve start runs before the host."""

    def setUp(self):
        self.tree = ScratchTree(self)
        self.root = self.tree.root

    def start(self, **kwargs):
        """One serve start: (exit status, stdout, the calls it made)."""
        self.tree.clear_calls()
        rc, out, _ = self.tree.start("repos_bridge", "a=b", **kwargs)
        return rc, out, [c[:2] for c in self.tree.calls()]

    def touch(self, name):
        """Saves `name` (a new file when there is none)."""
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a"):
            pass
        later = time.time() + 5  # past the clock's grain
        os.utime(path, (later, later))

    def test_builds_only_what_changed(self):
        served = "host repos_bridge a=b\n"
        full = [["deps"], ["cmake", "-S"], ["cmake", "--build"]]
        build = [["cmake", "--build"]]
        steps = [
            ("fresh tree", None, (0, served, full)),
            ("unchanged", None, (0, served, [])),
            ("changed source", "core/a.cpp", (0, served, build)),
            ("unchanged again", None, (0, served, [])),
            ("changed CMake file", "CMakeLists.txt", (0, served, build)),
            ("example script saved in the clone", "example.py", (0, served, [])),
            ("editor's backup of a source", "core/a.cpp~", (0, served, [])),
            ("editor's swap file", "core/.a.cpp.swp", (0, served, [])),
            ("note beside the sources", "core/NOTES.txt", (0, served, [])),
            ("test's source", "tests/unit/x_test.cpp", (0, served, [])),
            ("new header", "core/b.h", (0, served, build)),
            ("new connector source", "connectors/x_bridge/x.cpp", (0, served, build)),
            ("CMake file of the tests", "tests/CMakeLists.txt", (0, served, build)),
            ("removed source", "-core/b.h", (0, served, build)),
            ("unchanged at last", None, (0, served, [])),
        ]
        for label, changed, expected in steps:
            with self.subTest(label):
                if changed and changed.startswith("-"):
                    os.unlink(os.path.join(self.root, changed[1:]))
                elif changed:
                    self.touch(changed)
                self.assertEqual(self.start(), expected)

    def test_builds_the_modules_only(self):
        self.start()
        builds = [c for c in self.tree.calls() if c[:2] == ["cmake", "--build"]]
        self.assertEqual(len(builds), 1)
        self.assertEqual(builds[0][2:5], [os.path.join(self.root, "build"), "--target", "connectors"])

    def test_failed_build_is_tried_again(self):
        self.assertEqual(self.start()[0], 0)
        self.touch("core/a.cpp")
        open(self.tree.fail_flag, "w").close()
        self.assertEqual(self.start(), (1, "", [["cmake", "--build"]]))
        os.unlink(self.tree.fail_flag)
        self.assertEqual(self.start(), (0, "host repos_bridge a=b\n", [["cmake", "--build"]]))
        self.assertEqual(self.start()[2], [])

    def test_starts_made_together_build_once(self):
        for label, change in (("fresh tree", None), ("changed source", "core/a.cpp")):
            with self.subTest(label):
                if change:
                    self.touch(change)
                self.tree.clear_calls()
                env = dict(self.tree.env, SERVE_BUILD_SECONDS="1")
                starts = [subprocess.Popen(self.tree.command("repos_bridge"), stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, text=True, env=env) for _ in range(2)]
                outs = [p.communicate(timeout=60)[0] for p in starts]
                self.assertEqual([p.returncode for p in starts], [0, 0])
                self.assertEqual(outs, ["host repos_bridge\n"] * 2)
                self.assertEqual(len([c for c in self.tree.calls() if c[:2] == ["cmake", "--build"]]), 1)

    def test_signal_during_the_build_ends_it_whole(self):
        # An MCP client that gives up on a slow start sends SIGTERM to the
        # command alone; Ctrl-C and a closed terminal reach its process
        # group. Each ends every process of the build within a second, and
        # the next start builds and serves. The test command's build, which
        # a CI runner's time-out ends with SIGTERM, is held the same way.
        self.assertEqual(self.start()[0], 0)
        cases = [(command, sig) for command in ("serve.sh", "test.sh")
                 for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)]
        for command, sig in cases:
            with self.subTest(command, signal=sig.name):
                self.touch("core/a.cpp")
                pids = os.path.join(scratch(self), "pids")
                argv = self.tree.command("repos_bridge") if command == "serve.sh" else self.tree.test_command()
                p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(self.tree.env, SERVE_BUILD_PIDS=pids), start_new_session=True)
                wait_until(self, lambda: len(words_of(pids)) >= 4, "the build did not start")
                signal_as_a_user(self, p, sig)
                self.assertEqual([pid for pid in words_of(pids) if running(int(pid))], [])
                out, err = p.communicate(timeout=10)  # no process left holds its pipes
                self.assertIn(p.returncode, (-sig, 128 + sig), err)
                configured = b"build output\n" if command == "test.sh" else b""  # the test command configures first
                self.assertEqual((out, err), (b"", configured))  # no shell's job line either
                self.assertEqual(self.start(), (0, "host repos_bridge a=b\n", [["cmake", "--build"]]))

    def test_signal_as_a_step_starts_ends_it_whole(self):
        # The signal comes at the first instant of a step, which outlives
        # SIGTERM (as cmake --build does) and starts more processes after
        # it: every process of the step has ended within a second of the
        # signal, no shell's job line is printed, and the next start builds
        # and serves.
        cases = [("--build", signal.SIGTERM, "pid"), ("--build", signal.SIGINT, "group"),
                 ("-S", signal.SIGHUP, "group")]
        self.assertEqual(self.start()[0], 0)
        for step, sig, whom in cases:
            with self.subTest(step=step, signal=sig.name, to=whom):
                records = scratch(self)
                pids, signalled = os.path.join(records, "pids"), os.path.join(records, "signalled")
                command = os.path.join(records, "command")
                if step == "-S":
                    os.unlink(os.path.join(self.root, "build", ".serve-built"))  # a full build
                else:
                    self.touch("core/a.cpp")
                p = subprocess.Popen(self.tree.command("repos_bridge"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(self.tree.env, SERVE_SIGNAL_AT=f"{step} {sig.name[3:]} {whom}",
                                              SERVE_BUILD_PIDS=pids, SERVE_SIGNALLED=signalled, SERVE_COMMAND=command),
                                     start_new_session=True)
                write_files(records, {"command.new": str(p.pid)})
                os.replace(command + ".new", command)
                out, err = p.communicate(timeout=30)  # once no process of the step holds its pipes
                with open(signalled) as f:
                    self.assertLess(time.time() - float(f.read()), 1.0)
                self.assertIn(p.returncode, (-sig, 128 + sig), err)
                self.assertEqual((out, err), (b"", b""))
                self.assertEqual(len(words_of(pids)), 4)
                self.assertEqual([pid for pid in words_of(pids) if running(int(pid))], [])
                steps = [["deps"], ["cmake", "-S"], ["cmake", "--build"]] if step == "-S" else [["cmake", "--build"]]
                self.assertEqual(self.start(), (0, "host repos_bridge a=b\n", steps))

    def test_signal_ends_a_start_whose_lines_wait_for_stderr(self):
        # A client that stopped reading stderr without closing it: the
        # build's last line waits in the command for room in a full pipe,
        # and a signal still ends the start within a second.
        self.assertEqual(self.start()[0], 0)
        self.touch("core/a.cpp")
        built = os.path.join(scratch(self), "built")
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        os.set_blocking(write_end, False)
        with contextlib.suppress(BlockingIOError):
            while True:
                os.write(write_end, b"x" * 512)
        os.set_blocking(write_end, True)  # as the client gave it
        p = subprocess.Popen(self.tree.command("repos_bridge"), stdout=subprocess.PIPE, stderr=write_end,
                             env=dict(self.tree.env, SERVE_DURING_BUILD=f"touch {shlex.quote(built)}"))
        os.close(write_end)
        wait_until(self, lambda: os.path.exists(built), "the build did not run")
        time.sleep(0.2)  # its line goes out
        signal_as_a_user(self, p, signal.SIGTERM)
        self.assertIn(p.returncode, (-signal.SIGTERM, 128 + signal.SIGTERM))
        self.assertEqual(p.stdout.read(), b"")
        p.stdout.close()

    def test_build_of_a_killed_start_is_waited_for(self):
        # SIGKILL, which nothing catches, leaves the build of the start (or
        # of the test command) it ends running: that build keeps the build's
        # lock, and the next start waits for it, then builds what is left
        # and serves.
        # A command started with stdin or stdout closed holds it the same
        # way: its lock takes neither number, which a step is given
        # /dev/null on.
        self.assertEqual(self.start()[0], 0)
        cases = [("serve.sh", self.tree.command("repos_bridge"), ""), ("test.sh", self.tree.test_command(), ""),
                 ("test.sh, stdin closed", self.tree.test_command(), "<&-"),
                 ("test.sh, stdout closed", self.tree.test_command(), ">&-")]
        for label, argv, redirect in cases:
            with self.subTest(label):
                self.touch("core/a.cpp")
                spans = os.path.join(scratch(self), "spans")
                killed = subprocess.Popen(with_redirect(argv, redirect), stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL,
                                          env=dict(self.tree.env, SERVE_SPANS=spans, SERVE_BUILD_SECONDS="1.5"))
                wait_until(self, lambda: words_of(spans), "the build did not start")
                killed.kill()
                killed.wait()
                self.tree.clear_calls()
                self.assertEqual(self.tree.start("repos_bridge", env={"SERVE_SPANS": spans}, timeout=30)[:2],
                                 (0, "host repos_bridge\n"))
                self.assertEqual(words_of(spans), ["start", "end", "start", "end"])  # one build after the other

    def test_signal_during_the_package_step_ends_the_start_once_it_is_done(self):
        # A package manager cut short leaves the system's packages
        # half-configured: the start waits for the step, says so, and ends
        # without building. A client that closed stderr changes nothing but
        # the line.
        # The step's lines and the command's own keep their order.
        line = ("serve.sh: stopping once the package step is done (a package manager cut short leaves packages "
                "half-configured)\n")
        self.tree.write({".ci/deps.sh": 'echo unpacking; sleep "$SERVE_DEPS_SECONDS"; echo set up\n'
                                        'echo "deps $*" >> "$SERVE_LOG"\n'})
        for stderr in ("open", "closed"):
            with self.subTest(stderr=stderr):
                shutil.rmtree(os.path.join(self.root, "build"), ignore_errors=True)  # a first start
                self.tree.clear_calls()
                read_end, write_end = os.pipe()
                p = subprocess.Popen(self.tree.command("repos_bridge"), stdout=subprocess.PIPE, stderr=write_end,
                                     text=True, env=dict(self.tree.env, SERVE_DEPS_SECONDS="1.5"),
                                     start_new_session=True)
                os.close(write_end)
                if stderr == "closed":
                    os.close(read_end)
                time.sleep(0.5)
                p.send_signal(signal.SIGTERM)
                time.sleep(0.1)
                os.killpg(p.pid, signal.SIGINT)  # a second signal says nothing more
                out, _ = p.communicate(timeout=30)
                self.assertIn(p.returncode, (-signal.SIGTERM, 128 + signal.SIGTERM))
                self.assertEqual(out, "")
                self.assertEqual(self.tree.calls(), [["deps"]])  # the step ran to its end, and nothing after it
                if stderr == "open":
                    with open(read_end) as f:
                        self.assertEqual(f.read(), "unpacking\n" + line + "set up\n")
                self.assertEqual(self.start(), (0, "host repos_bridge a=b\n",
                                                [["deps"], ["cmake", "-S"], ["cmake", "--build"]]))

    def test_process_a_step_leaves_running_does_not_hold_later_starts(self):
        # A daemon that a package's install script starts, a compiler
        # cache's server that a compiler launcher starts during the build:
        # it keeps whatever descriptors the step passed it, and outlives
        # the step. The next start that builds neither waits nor says so.
        # One that keeps the step's output holds back neither this start
        # nor the next.
        daemon_pid = os.path.join(scratch(self), "daemon.pid")
        cases = [(step, output) for step in ("the set-up", "the build")
                 for output in (">/dev/null 2>&1", "")]
        for step, output in cases:
            with self.subTest(step, output=output or "kept"):
                daemon = f"sleep 60 </dev/null {output} & echo $! > {shlex.quote(daemon_pid)}"
                files, env = {}, {"SERVE_DURING_BUILD": daemon}
                if step == "the set-up":
                    files, env = {".ci/deps.sh": daemon}, {}
                tree = ScratchTree(self, files=files)
                self.assertEqual(tree.start("repos_bridge", env=env, timeout=15)[0], 0)
                pid = int(words_of(daemon_pid)[0])
                self.addCleanup(kill, pid)
                self.assertTrue(running(pid))
                tree.clear_calls()
                os.utime(os.path.join(tree.root, "core", "a.cpp"), (time.time() + 5,) * 2)
                self.assertEqual(tree.start("repos_bridge", timeout=15), (0, "host repos_bridge\n", "build output\n"))
                self.assertEqual([c[:2] for c in tree.calls()], [["cmake", "--build"]])

    def test_build_output_is_best_effort(self):
        # The build's lines are diagnostics: a stderr that is read gets each
        # of them in order as it comes; one whose reader has gone before the
        # start, or goes after the build's first line, loses them, and the
        # build runs to its end in every step, the start serves, and the
        # next start builds nothing. The test command then runs its tests.
        # The "build" writes a line, and one more once the test has read
        # the first line and closed its end (when it reads at all).
        self.tree.write({".ci/deps.sh": 'echo installing\necho "deps $*" >> "$SERVE_LOG"\n'})
        records = scratch(self)
        read = os.path.join(records, "read")
        during = f"echo compiling; until [ -e {shlex.quote(read)} ]; do sleep 0.01; done; echo linking"
        full = "installing\nbuild output\ncompiling\nlinking\nbuild output\n"
        cases = [
            ("serve.sh", "full", "read", full),
            ("serve.sh", "full", "gone", None),
            ("serve.sh", "changed", "leaves", "compiling\n"),
            ("test.sh", "full", "read", full),
            ("test.sh", "full", "gone", None),
            ("test.sh", "full", "leaves", "installing\n"),
        ]
        for command, kind, reader, said in cases:
            with self.subTest(command, build=kind, reader=reader):
                if kind == "full":
                    shutil.rmtree(os.path.join(self.root, "build"), ignore_errors=True)
                else:
                    self.touch("core/a.cpp")
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(read)
                if reader != "leaves":
                    write_files(records, {"read": ""})
                self.tree.clear_calls()
                read_end, write_end = os.pipe()
                argv = self.tree.command("repos_bridge") if command == "serve.sh" else self.tree.test_command()
                p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=write_end, text=True,
                                     env=dict(self.tree.env, SERVE_DURING_BUILD=during))
                os.close(write_end)
                with open(read_end) as err:
                    if reader == "read":
                        self.assertEqual(err.read(), said)
                    elif reader == "leaves":
                        self.assertEqual(err.readline(), said)
                if reader == "leaves":
                    write_files(records, {"read": ""})
                out, _ = p.communicate(timeout=60)
                steps = [["cmake", "--build"]]
                if kind == "full":
                    steps = [["deps"] if command == "serve.sh" else ["deps", "--tests"], ["cmake", "-S"]] + steps
                if command == "serve.sh":
                    self.assertEqual((p.returncode, out, [c[:2] for c in self.tree.calls()]),
                                     (0, "host repos_bridge\n", steps))
                    self.assertEqual(self.start(), (0, "host repos_bridge a=b\n", []))
                else:
                    self.assertEqual((p.returncode, [c[:2] for c in self.tree.calls()]),
                                     (0, steps + [["ctest", "free"]]))

    def test_test_command_and_a_serve_build_take_turns(self):
        # The test command builds in the same folder: its configure and build
        # take the build's lock, and its tests run once the lock is free. A
        # command that finds the lock taken says so at once, waits for the
        # other's build to end, and then builds.
        waits = "{} waiting for another build in %s to end\n" % os.path.join(self.root, "build")
        commands = {"test.sh": self.tree.test_command(), "serve.sh": self.tree.command("repos_bridge")}
        for first, second in (("serve.sh", "test.sh"), ("test.sh", "serve.sh")):
            with self.subTest(first=first, second=second):
                self.touch("core/a.cpp")
                self.tree.clear_calls()
                spans = os.path.join(scratch(self), "spans")
                env = dict(self.tree.env, SERVE_SPANS=spans, SERVE_BUILD_SECONDS="1.5")
                started = [subprocess.Popen(commands[first], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                            env=env)]
                wait_until(self, lambda: words_of(spans), "the first build did not start")
                started.append(subprocess.Popen(commands[second], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                text=True, env=env))
                self.assertEqual(started[1].stderr.readline(), waits.format(second + ":"))
                self.assertEqual(words_of(spans), ["start"])  # said while the other's build ran
                for p in started:
                    out, err = p.communicate(timeout=60)
                    self.assertEqual(p.returncode, 0, err)
                self.assertEqual(words_of(spans), ["start", "end", "start", "end"])  # one build after the other
                self.assertIn(["ctest", "free"], self.tree.calls())

    def test_tests_start_with_the_signals_the_command_was_given(self):
        # ctest runs in the command's own process, after an interpreter that
        # ignores SIGPIPE and SIGXFSZ: it starts with them as the command
        # was given them, as it would from a shell, and one ignored then (a
        # SIGHUP under nohup) stays ignored.
        self.assertEqual(self.start()[0], 0)
        for ignored in ((), ("HUP", "PIPE"), ("XFSZ",)):
            with self.subTest(ignored=ignored):
                self.tree.clear_calls()
                argv = ["sh", "-c", "".join(f"trap '' {sig}; " for sig in ignored) + 'exec "$@"', "sh",
                        *self.tree.test_command()]
                p = subprocess.run(argv, capture_output=True, text=True, env=self.tree.env, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(self.tree.calls()[-1], ["ctest", "free", *ignored])

    def test_build_folder_that_cannot_be_made_or_written_is_one_line(self):
        # A read-only build folder, or a tree where none can be made: one
        # line that names the folder, and nothing is built.
        if os.geteuid() != 0:
            self.skipTest("needs root, to mount a folder read-only")
        build = os.path.join(self.root, "build")
        self.assertEqual(self.start()[0], 0)
        for label, read_only in (("a read-only build folder", build), ("no build folder in a read-only tree", self.root)):
            with self.subTest(label):
                if read_only == self.root:
                    shutil.rmtree(build)
                else:
                    self.touch("core/a.cpp")
                self.tree.clear_calls()
                p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                    'mount --bind -o ro "$0" "$0" && exec "$@"', read_only,
                                    *self.tree.command("repos_bridge")], capture_output=True, text=True,
                                   env=self.tree.env, timeout=60)
                self.assertEqual((p.returncode, p.stdout, p.stderr),
                                 (1, "", f"serve.sh: the build folder {build} cannot be used: Read-only file system\n"))
                self.assertEqual(self.tree.calls(), [])


# The real host and connectors of the build, for a scratch tree whose
# serve command should reach them.
REAL_HOST = f"""import os, sys
env = dict(os.environ, PYTHONPATH={harness.BUILD_DIR!r})
if {os.environ.get("HALVARINE_PRELOAD", "")!r}:
    env["LD_PRELOAD"] = {os.environ.get("HALVARINE_PRELOAD", "")!r}
os.execve(sys.executable, [sys.executable, {harness.HOST!r}] + sys.argv[1:], env)
"""


class PasswordRecorder:
    """A listener on a port of 127.0.0.1 that speaks as a PostgreSQL server
    far enough to ask each client for its password in clear text, and keeps
    what they send (`passwords`)."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.1)
        self.passwords = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join()
        self.listener.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except TimeoutError:
                continue
            with conn:
                conn.settimeout(5)
                with contextlib.suppress(OSError, ValueError):
                    self._ask(conn)

    def _ask(self, conn):
        def read(n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise ValueError("closed")
                data += chunk
            return data
        while True:
            length, code = struct.unpack("!ii", read(8))
            body = read(length - 8)
            if code in (80877103, 80877104):  # TLS or GSS encryption asked for: refused
                conn.sendall(b"N")
                continue
            break
        conn.sendall(b"R" + struct.pack("!ii", 8, 3))  # a clear-text password, please
        kind, length = struct.unpack("!ci", read(5))
        if kind == b"p":
            self.passwords.append(read(length - 4).rstrip(b"\0").decode())
        error = b"SFATAL\0C28P01\0Mpassword authentication failed\0\0"
        conn.sendall(b"E" + struct.pack("!i", len(error) + 4) + error)


class AnotherUsersListener:
    """A listener on `port` of 127.0.0.1 run as another user (nobody) when
    the tests run as root, as the test's own user otherwise, that notes each
    connection made to it."""

    def __init__(self, port):
        nobody, _ = another_user()
        ids = nobody and (nobody, pwd.getpwuid(nobody).pw_gid)
        self._notes, write = os.pipe()
        with warnings.catch_warnings():
            # The child runs only what _listen does, which no other thread
            # of the test holds a lock of.
            warnings.simplefilter("ignore", DeprecationWarning)
            self.pid = os.fork()
        if self.pid == 0:
            os._exit(self._listen(port, ids, write))
        os.close(write)
        if os.read(self._notes, 6) != b"ready\n":
            self.close()
            raise AssertionError(f"could not listen on port {port}")
        os.set_blocking(self._notes, False)

    @staticmethod
    def _listen(port, ids, notes):
        try:
            os.closerange(3, notes)
            os.closerange(notes + 1, 65536)
            if ids:
                os.setgroups([])
                os.setgid(ids[1])
                os.setuid(ids[0])
            with socket.create_server(("127.0.0.1", port)) as listener:
                os.write(notes, b"ready\n")
                while True:
                    conn, _ = listener.accept()
                    os.write(notes, b"connection\n")
                    conn.close()
        except BaseException:
            return 1

    def connections(self):
        """How many connections were made to it so far."""
        try:
            return os.read(self._notes, 65536).count(b"connection\n")
        except BlockingIOError:
            return 0

    def close(self):
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self._notes)


class ServeDemoTest(unittest.TestCase):
    """The serve command's demo database: when it is used, how a start finds
    it running, and starts made together, in a scratch tree whose host
    prints the settings it was given. The demo runs in a folder and on a port
    of the test's own."""

    def setUp(self):
        self.tree = ScratchTree(self, host=SETTINGS_HOST)
        self.dir = os.path.join(scratch(self), "demo")
        self.port = free_port()
        self.tree.env.update(HALVARINE_DEMO_PG_DIR=self.dir, HALVARINE_DEMO_PG_PORT=str(self.port))
        self.addCleanup(stop_demo, self.dir)

    def settings(self, *args, env=None):
        rc, out, err = self.tree.start(*args, env=env, timeout=180)
        self.assertEqual(rc, 0, err)
        return json.loads(out)

    def socket_folder(self):
        """The folder of the demo server's socket, which the connector reaches."""
        return os.path.join(os.path.realpath(self.dir), "data")

    def demo_settings(self):
        with open(os.path.join(self.dir, "superuser-password")) as f:
            password = f.read().strip()
        return {"POSTGRES_HOST": self.socket_folder(), "POSTGRES_PORT": str(self.port), "POSTGRES_DB": "demo",
                "POSTGRES_USER": "postgres", "POSTGRES_PASSWORD": password}

    def test_any_server_setting_means_the_users_server(self):
        # Any one of the settings that name the connector's server, in any
        # form the host reads (a word, a HALVARINE_ARG_ variable, a
        # variable), means the user's own: the demo is not judged (its port
        # setting here is one it refuses), made or started, and none of its
        # settings reach the host. The first start builds, and its check
        # before the build judges nothing either.
        names = ("host", "port", "db", "user", "password")
        forms = [([f"postgres_{name}=mine"], {}) for name in names] + [(["postgres_port:int=5432"], {})]
        forms += [([], {f"HALVARINE_ARG_POSTGRES_{name.upper()}": "mine"}) for name in names]
        forms += [([], {f"POSTGRES_{name.upper()}": "mine"}) for name in names]
        for words, env in forms:
            with self.subTest(words=words, env=env):
                given = {k: v for k, v in env.items() if k.startswith("POSTGRES_")}
                self.assertEqual(self.settings("tables_bridge", *words, env=dict(env, HALVARINE_DEMO_PG_PORT="0")),
                                 given)
        self.assertFalse(os.path.exists(self.dir))
        self.assertEqual(self.settings(), self.demo_settings())
        with self.subTest("another connector"):
            self.assertEqual(self.settings("repos_bridge"), {})

    def test_server_named_by_a_word_gets_none_of_the_demos_settings(self):
        # The demo runs, and a start names another server (a listener that
        # asks for the password) by words or by HALVARINE_ARG_ variables:
        # the connector connects there with the settings the user gave, and
        # the demo's password goes nowhere.
        self.assertEqual(self.settings(), self.demo_settings())
        recorder = PasswordRecorder(0)
        self.addCleanup(recorder.close)
        port = str(recorder.listener.getsockname()[1])
        tree = ScratchTree(self, host=REAL_HOST)
        tree.env.update(HALVARINE_DEMO_PG_DIR=self.dir, HALVARINE_DEMO_PG_PORT=str(self.port))
        forms = [(["postgres_host=127.0.0.1", f"postgres_port:int={port}", "postgres_password=mine"], {}),
                 ([], {"HALVARINE_ARG_POSTGRES_HOST": "127.0.0.1", "HALVARINE_ARG_POSTGRES_PORT": port,
                       "HALVARINE_ARG_POSTGRES_PASSWORD": "mine"})]
        for words, env in forms:
            with self.subTest(words=words, env=env):
                rc, out, err = tree.start("tables_bridge", *words, env=env, timeout=120)
                self.assertEqual((rc, out), (1, ""), err)
                self.assertIn("password authentication failed", err)
        self.assertEqual(recorder.passwords, ["mine", "mine"])

    def test_port_outside_the_range_is_one_line(self):
        cases = [(port, port) for port in ("0", "99999", "65536", "123456789012345678901234", "9" * 5000, "-1", "abc", "5432 ")]
        cases += [("55\n432", "55\\n432"), ("55432" + os.fsdecode(b"\xff"), "55432\\xff")]
        for fresh in (True, False):  # checked before a build, and by a start that builds nothing
            for port, shown in cases:
                with self.subTest(port=port, fresh=fresh):
                    self.assertEqual(self.tree.start(env={"HALVARINE_DEMO_PG_PORT": port}),
                                     (2, "", "serve.sh: HALVARINE_DEMO_PG_PORT must be a port number from 1 to 65535, "
                                             f"got '{shown}'\n"))
            self.assertEqual(self.tree.calls(), [])
            self.assertEqual(self.tree.start("repos_bridge")[0], 0)  # the build
            self.tree.clear_calls()
        self.assertFalse(os.path.exists(self.dir))

    def test_start_with_stderr_closed_serves(self):
        # A client that gives the command no stderr: bash leaves the script
        # it runs on descriptor 2, read-only. The start builds, and no
        # process of its build holds the build's lock or that descriptor
        # (its output goes to the command's pipe, which passes it on);
        # the connector answers (on the demo, for tables_bridge, through a
        # tool call); nothing is written into the build's lock or the
        # demo's files.
        tree = ScratchTree(self, host=REAL_HOST)
        tree.env.update(HALVARINE_DEMO_PG_DIR=self.dir, HALVARINE_DEMO_PG_PORT=str(self.port))
        fds = os.path.join(scratch(self), "fds")
        # A process of the build (the stub cmake, whose child this is) lists its descriptors.
        hook = 'for fd in /proc/$PPID/fd/*; do echo "${fd##*/} $(readlink "$fd")"; done > ' + shlex.quote(fds)
        calls = {"repos_bridge": ({"GITHUB_TOKEN": "ghp_test"}, "nope", {}, False),
                 "tables_bridge": ({}, "postgres_nl_query", {"question": "count orders"}, True)}
        for module, (env, tool, arguments, succeeds) in calls.items():
            with self.subTest(module):
                os.utime(os.path.join(tree.root, "core", "a.cpp"), (time.time() + 5,) * 2)
                p = subprocess.Popen(with_redirect(tree.command(module), "2>&-"), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=dict(tree.env, SERVE_DURING_BUILD=hook, **env))
                lines, _ = harness.first_replies(
                    p, b'{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}\n'
                    + json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                  "params": {"name": tool, "arguments": arguments}}).encode() + b"\n", 2, timeout=120)
                replies = [json.loads(line) for line in lines]
                self.assertEqual([reply["id"] for reply in replies], [1, 2])
                self.assertIn("serverInfo", replies[0]["result"])
                self.assertIs(replies[1]["result"]["success"], succeeds)
                with open(fds) as f:
                    held = dict(line.split(" ", 1) for line in f.read().splitlines())
                lock = os.path.join(tree.root, "build", ".serve-lock")
                self.assertNotIn(lock, held.values())
                self.assertNotIn(os.path.join(tree.root, "tools", "serve.sh"), held.values())
                self.assertEqual(held["0"], "/dev/null")
                self.assertTrue(held["1"] == held["2"] and held["1"].startswith("pipe:"), held)
                self.assertEqual(os.path.getsize(lock), 0)
        self.assertEqual(os.path.getsize(os.path.join(self.dir, pg_cluster.DEMO_LOCK)), 0)
        with open(os.path.join(self.dir, pg_cluster.PASSWORD_FILE)) as f:
            self.assertRegex(f.read(), r"\A\S+\n\Z")

    def test_starts_made_together_both_serve(self):
        for state in ("new", "stopped"):
            with self.subTest(state):
                if state == "stopped":
                    stop_demo(self.dir, check=True)
                starts = [subprocess.Popen(self.tree.command(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True, env=self.tree.env) for _ in range(2)]
                results = [p.communicate(timeout=180) for p in starts]
                for p, (out, err) in zip(starts, results):
                    self.assertEqual(p.returncode, 0, err)
                    self.assertEqual(json.loads(out), self.demo_settings())
                with socket.create_connection(("127.0.0.1", self.port), timeout=5):
                    pass

    def test_running_demo_is_found_from_its_files(self):
        # The running demo as a start sees it (pg_cluster.running_demo): its
        # files, and a process that runs as the server's user and was
        # started as the server of its data folder. Any mismatch leaves the
        # question to the full check (None).
        data = os.path.join(self.dir, "data")
        os.mkdir(self.dir, 0o711)  # a demo folder as the demo makes it
        os.mkdir(data)
        in_data, elsewhere = process_as(self, SERVER_USER, data), process_as(self, SERVER_USER, "/")
        relative = process_as(self, SERVER_USER, ".", cwd=data)  # as pg_ctl starts it, in the data folder
        relative_elsewhere = process_as(self, SERVER_USER, ".", cwd="/")
        gone = subprocess.Popen(["true"])
        gone.wait()
        # Root's demo server runs as postgres, so a program of root's is
        # another user's; anyone else's needs root to be made.
        by_another_user = process_as(self, "nobody", data) if os.geteuid() == 0 else gone.pid
        files = running_demo_files(in_data, data, self.port, "pw")
        found = {"POSTGRES_HOST": data, "POSTGRES_PORT": str(self.port), "POSTGRES_DB": "demo",
                 "POSTGRES_USER": "postgres", "POSTGRES_PASSWORD": "pw"}
        pid_file, ready = files["data/postmaster.pid"], files["demo-ready"]

        def named(pid):
            return {"data/postmaster.pid": pid_file.replace(str(in_data), str(pid), 1),
                    "demo-ready": ready.replace(f"SERVER={in_data} ", f"SERVER={pid} ")}
        cases = [
            ("running and ready", {}, found),
            # A server that the demo did not judge the folder for (started
            # by an earlier version, or by hand): demo() judges it whole.
            ("demo-ready of an earlier version, which names no server",
             {"demo-ready": ready.replace(f"SERVER={in_data} 1700000000\n", "")}, None),
            ("demo-ready naming an earlier run of the server",
             {"demo-ready": ready.replace(" 1700000000\n", " 1600000000\n")}, None),
            ("started in its data folder, which it names as .", named(relative), found),
            ("database not made yet", {"demo-ready": None}, None),
            ("still starting", {"data/postmaster.pid": pid_file.replace("ready   ", "starting")}, None),
            ("on another port", {"data/postmaster.pid": pid_file.replace(f"\n{self.port}\n", "\n1\n")}, None),
            ("server gone", named(gone.pid), None),
            ("its id taken by another program", named(elsewhere), None),
            ("its id taken by a program that names another folder as .", named(relative_elsewhere), None),
            ("its id taken by another user's program started as the server", named(by_another_user), None),
            ("no server", {"data/postmaster.pid": None}, None),
            ("no password", {"superuser-password": None}, None),
        ]
        for label, changes, expected in cases:
            with self.subTest(label):
                for name, text in (files | changes).items():
                    path = os.path.join(self.dir, name)
                    if text is None:
                        os.unlink(path)
                    else:
                        with open(path, "w") as f:
                            f.write(text)
                self.assertEqual(pg_cluster.running_demo(self.dir, self.port), expected)

    def test_stale_server_file_gives_the_password_to_no_other_program(self):
        # A demo whose server was killed left its postmaster.pid, and
        # another user's program now has that process id: it was started
        # with the server's command line and holds the demo port, where it
        # asks for the password in clear text. Neither the fast check nor
        # the full one may take it for the server; the real connector is the
        # host, so a password would reach it.
        nobody, why_not = another_user()
        if why_not:
            self.skipTest(why_not)
        data = os.path.join(self.dir, "data")
        os.mkdir(self.dir, 0o711)
        os.mkdir(data, 0o700)
        shutil.chown(data, SERVER_USER)
        recorder = PasswordRecorder(self.port)
        self.addCleanup(recorder.close)
        pid = process_as(self, "nobody", data, pass_fds=(recorder.listener.fileno(),))
        write_files(self.dir, running_demo_files(pid, data, self.port, "demo-secret") | {
            "data/PG_VERSION": os.path.basename(os.path.dirname(os.path.dirname(find_bin_dir()))) + "\n"})
        tree = ScratchTree(self, host=REAL_HOST)
        rc, out, err = tree.start(env={"HALVARINE_DEMO_PG_DIR": self.dir, "HALVARINE_DEMO_PG_PORT": str(self.port)},
                                  timeout=120)
        self.assertEqual((rc, out, err.splitlines(True)[-1:]),
                         (1, "", [f"serve.sh: port {self.port} on 127.0.0.1 is taken by another program; "
                                  "set HALVARINE_DEMO_PG_PORT to a free port\n"]))
        self.assertEqual(recorder.passwords, [])

    def test_open_session_reaches_no_one_else_after_a_stop_or_a_crash(self):
        # An MCP client keeps its session open while the demo stops, or while
        # its server dies: the session's next call fails in the connector's
        # failure form, and whoever listens on the demo's port by then
        # (another user, where the tests run as root) gets nothing. The
        # folder's name holds a comma and a byte that is not UTF-8, neither
        # of which libpq can take in a host. The user's shell holds libpq
        # variables that would take a session onto TCP (PGHOSTADDR, or a
        # PGSERVICE whose service names a hostaddr): the demo's session goes
        # through the socket all the same.
        self.dir = os.path.join(os.path.dirname(self.dir), os.fsdecode(b"de,mo\xff"))
        self.addCleanup(stop_demo, self.dir)
        tree = ScratchTree(self, host=REAL_HOST)
        tree.env.update(HALVARINE_DEMO_PG_DIR=self.dir, HALVARINE_DEMO_PG_PORT=str(self.port))
        tree.start("repos_bridge")  # the build (the connector then wants a token)
        data = os.path.join(self.dir, "data")

        def stop():
            shown = os.fsencode(self.dir).decode("utf-8", "backslashreplace")
            self.assertEqual(tree.start("--stop-demo"), (0, "", f"pg_cluster: stopped the server in {shown}\n"))

        def crash():
            with open(os.path.join(data, "postmaster.pid"), "rb") as f:
                os.kill(int(f.readline()), signal.SIGKILL)
            # Until every process of the server has seen it (they work in
            # its data folder).
            wait_until(self, lambda: not any(os.path.samefile(f"/proc/{pid}/cwd", data) for pid in os.listdir("/proc")
                                             if pid.isdigit() and running(int(pid))
                                             and os.path.exists(f"/proc/{pid}/cwd")),
                       "the server's processes did not end", step=0.05)
        services = os.path.join(scratch(self), "pg_service.conf")
        write_files(os.path.dirname(services), {"pg_service.conf": f"[mine]\nhostaddr=127.0.0.1\nport={self.port}\n"})
        socket_name = r'"/proc/self/fd/\d+/\.s\.PGSQL\.%d"' % self.port
        cases = [(stop, "No such file or directory", {"PGHOSTADDR": "127.0.0.1"}),
                 (crash, "Connection refused", {"PGSERVICE": "mine", "PGSERVICEFILE": services})]
        for end, reason, libpq in cases:
            with self.subTest(end.__name__, **libpq):
                srv = harness.Server("tables_bridge", env=dict(tree.env, LD_PRELOAD=None, **libpq))
                srv.cmd = tree.command()
                with srv:
                    question = {"question": "list users"}
                    self.assertIn("Alice Martin", srv.call_tool("postgres_nl_query", question, timeout=120)
                                  ["content"][0]["text"])
                    where = srv.call_tool("postgres_execute_query", {"query": "SELECT inet_server_addr() AS a"})
                    self.assertEqual(where["content"][0]["text"], "\u2705 [{'a': None}]")  # no TCP address
                    end()
                    listener = AnotherUsersListener(self.port)
                    try:
                        result = srv.call_tool("postgres_nl_query", question)
                        self.assertEqual(listener.connections(), 0)
                        self.assertRegex(result["content"][0]["text"],
                                         f"^error: connection to server on socket {socket_name} failed: {reason}\\Z")
                    finally:
                        listener.close()

    def test_stop_signal_ignored_at_the_start_stays_ignored(self):
        # A serve command started with SIGINT ignored (nohup, a client that
        # keeps Ctrl-C for itself) keeps it ignored from its first step to
        # the host: Ctrl-C to its process group every 20 ms, through a
        # build, the demo's first start and a tool call, ends nothing.
        # SIGTERM still ends it.
        tree = ScratchTree(self, host=REAL_HOST)
        tree.env.update(HALVARINE_DEMO_PG_DIR=self.dir, HALVARINE_DEMO_PG_PORT=str(self.port), GITHUB_TOKEN="t")
        sleep = {"name": "postgres_execute_query", "arguments": {"query": "SELECT 1 AS n FROM pg_sleep(0.3)"}}
        for module, call in (("tables_bridge", sleep), ("repos_bridge", None)):
            with self.subTest(module):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(tree.root, "build", ".serve-built"))  # a start that builds
                ignored = signal.signal(signal.SIGINT, signal.SIG_IGN)  # the command inherits it
                try:
                    p = subprocess.Popen(tree.command(module), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, env=tree.env, start_new_session=True)
                finally:
                    signal.signal(signal.SIGINT, ignored)
                for end in (p.stdout.close, p.stdin.close, p.wait):
                    self.addCleanup(end)
                self.addCleanup(kill, p.pid)
                replies = queue.Queue()
                threading.Thread(target=lambda: [replies.put(line) for line in p.stdout], daemon=True).start()
                done = threading.Event()

                def ctrl_c():
                    while not done.wait(0.02):
                        with contextlib.suppress(ProcessLookupError):
                            os.killpg(p.pid, signal.SIGINT)
                pressing = threading.Thread(target=ctrl_c)
                pressing.start()
                try:
                    requests = [{"method": "tools/list"}] + ([{"method": "tools/call", "params": call}] if call else [])
                    for number, request in enumerate(requests, 1):
                        p.stdin.write(json.dumps(dict(request, jsonrpc="2.0", id=number)).encode() + b"\n")
                        p.stdin.flush()
                        deadline = time.monotonic() + 180
                        while True:
                            self.assertIsNone(p.poll(), "the command ended")
                            self.assertLess(time.monotonic(), deadline, "no reply")
                            with contextlib.suppress(queue.Empty):
                                reply = json.loads(replies.get(timeout=0.1))
                                break
                        self.assertEqual(reply["id"], number)
                        self.assertIn("result", reply)
                    if call:
                        self.assertEqual(reply["result"]["content"][0]["text"], "\u2705 [{'n': 1}]")
                finally:
                    done.set()
                    pressing.join()
                p.send_signal(signal.SIGTERM)
                self.assertIn(p.wait(timeout=10), (-signal.SIGTERM, 128 + signal.SIGTERM))

    def test_signal_during_the_demo_check(self):
        # A first start: the check creates the cluster, which takes seconds.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                stop_demo(self.dir)
                shutil.rmtree(self.dir, ignore_errors=True)
                self.tree.start("repos_bridge")  # the build, outside the timing
                p = subprocess.Popen(self.tree.command(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.tree.env, start_new_session=True)
                deadline = time.monotonic() + 30
                while not os.path.exists(os.path.join(self.dir, "data.new")) and time.monotonic() < deadline:
                    time.sleep(0.01)  # initdb runs
                time.sleep(0.2)
                signal_as_a_user(self, p, sig)
                out, err = p.communicate(timeout=120)
                self.assertIn(p.returncode, (-sig, 128 + sig))
                self.assertEqual(out, b"")
                self.assertNotIn(b"Traceback", err)
                self.assertEqual(self.settings(), self.demo_settings())

    def test_signal_early_in_a_start(self):
        # From the shell's first line through the start of the engine's
        # interpreter and its imports to the host (which waits here), and
        # through --stop-demo: a signal at any moment ends the command
        # quietly within a second.
        waiting = ScratchTree(self, host='import sys, time\nif sys.argv[1] == "tables_bridge":\n    time.sleep(60)\n')
        waiting.env.update(HALVARINE_DEMO_PG_DIR=self.dir, HALVARINE_DEMO_PG_PORT=str(self.port))
        self.assertEqual(waiting.start("repos_bridge")[0], 0)  # the build, outside the timing
        self.assertEqual(self.settings(), self.demo_settings())  # the demo runs: a start goes straight on
        stopped = {line.encode() for line in stop_lines(self.dir)}
        for args in ((), ("--stop-demo",)):
            for sig in (signal.SIGINT, signal.SIGTERM):
                for delay in (0, 0.01, 0.02, 0.04, 0.06, 0.08, 0.1, 0.12, 0.14, 0.17, 0.2, 0.25, 0.3, 0.4):
                    with self.subTest(" ".join(args) or "start", signal=sig.name, delay=delay):
                        p = subprocess.Popen(waiting.command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             env=waiting.env, start_new_session=True)
                        time.sleep(delay)
                        signal_as_a_user(self, p, sig)
                        out, err = p.communicate(timeout=30)
                        self.assertEqual(out, b"")
                        if args and p.returncode == 0:
                            self.assertIn(err, stopped)  # done before the signal came
                        else:
                            self.assertIn(p.returncode, (-sig, 128 + sig), err)
                            self.assertNotIn(b"Traceback", err)

    def test_starts_while_the_demo_stops_serve(self):
        # --stop-demo holds the demo's lock while it stops: a start that
        # comes meanwhile waits for it and starts the server again; one
        # that came before finds the server ready. None fails.
        self.assertEqual(self.settings(), self.demo_settings())
        for delay in (0, 0.03, 0.06, 0.1, 0.15, 0.25):
            with self.subTest(delay=delay):
                stop = subprocess.Popen(self.tree.command("--stop-demo"), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=self.tree.env)
                time.sleep(delay)
                starts = [subprocess.Popen(self.tree.command(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True, env=self.tree.env) for _ in range(4)]
                for p in starts:
                    out, err = p.communicate(timeout=180)
                    self.assertEqual(p.returncode, 0, err)
                    self.assertEqual(json.loads(out), self.demo_settings())
                out, err = stop.communicate(timeout=120)
                self.assertEqual((stop.returncode, out), (0, ""), err)
                self.assertIn(err, stop_lines(self.dir))
        self.assertEqual(self.settings(), self.demo_settings())
        with socket.create_connection(("127.0.0.1", self.port), timeout=5):
            pass

    def test_stop_during_a_first_start_stops_the_server_it_made(self):
        # --stop-demo while the first start's initdb runs waits for the
        # start, then stops the server that it made; the next start serves.
        self.assertEqual(self.tree.start("repos_bridge")[0], 0)  # the build
        start = subprocess.Popen(self.tree.command(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=self.tree.env)
        wait_until(self, lambda: os.path.exists(os.path.join(self.dir, "data.new")), "initdb did not run", timeout=60,
                   step=0.005)
        stop = subprocess.run(self.tree.command("--stop-demo"), capture_output=True, text=True, env=self.tree.env,
                              timeout=180)
        out, err = start.communicate(timeout=180)
        self.assertEqual(start.returncode, 0, err)
        self.assertEqual(json.loads(out), self.demo_settings())
        self.assertEqual((stop.returncode, stop.stdout, stop.stderr),
                         (0, "", f"pg_cluster: stopped the server in {self.dir}\n"))
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", self.port)), 0)
        self.assertEqual(self.settings(), self.demo_settings())

    def test_server_that_will_not_start_is_one_line(self):
        # One line with the server's own words and where its log is, never
        # a port clash that no bind showed.
        self.assertEqual(self.settings(), self.demo_settings())
        data = os.path.join(self.dir, "data")

        def readable_data():
            stop_demo(self.dir, check=True)
            os.chmod(data, 0o755)  # passes the folder rule; the server refuses it

        def killed_while_busy():
            # A backend that computes keeps the server's shared memory
            # when the server is killed; the log then says "in use".
            with open(os.path.join(self.dir, "superuser-password")) as f:
                env = dict(os.environ, PGPASSWORD=f.read().strip())
            psql = [os.path.join(find_bin_dir(), "psql"), "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres",
                    "-d", "demo", "-At", "-c"]
            query = "SELECT count(*) FROM generate_series(1, 10000000000)"
            busy = subprocess.Popen(psql + [query], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(busy.wait)
            self.addCleanup(busy.kill)
            deadline = time.monotonic() + 30
            while not (backend := subprocess.run(psql + [f"SELECT pid FROM pg_stat_activity WHERE query = '{query}'"],
                                                 env=env, capture_output=True, text=True).stdout.strip()):
                self.assertLess(time.monotonic(), deadline, "the query did not start")
                time.sleep(0.05)
            self.addCleanup(kill, int(backend))
            with open(os.path.join(data, "postmaster.pid")) as f:
                os.kill(int(f.readline()), signal.SIGKILL)
        words = {
            "readable_data": r'FATAL: data directory "{data}" has invalid permissions DETAIL: Permissions should be '
                             r'u=rwx \(0700\) or u=rwx,g=rx \(0750\)\.',
            # The killed server's lock file until the system reaps it, then its shared memory.
            "killed_while_busy": r'FATAL: (lock file "postmaster\.pid" already exists HINT: Is another postmaster '
                                 r'\(PID \d+\) running in data directory "{data}"\?|pre-existing shared memory '
                                 r'block \(key \d+, ID \d+\) is still in use HINT: Terminate any old server processes '
                                 r'associated with data directory "{data}"\.)',
        }
        for make in (readable_data, killed_while_busy):
            with self.subTest(make.__name__):
                make()
                rc, out, err = self.tree.start(timeout=180)
                self.assertEqual((rc, out), (1, ""), err)
                self.assertRegex(err, "^" + re.escape(f"serve.sh: the server in {self.dir} did not start (its log: "
                                                      f"{data}/server.log): ")
                                 + words[make.__name__].format(data=re.escape(data)) + "\n\\Z")
                if make == readable_data:
                    os.chmod(data, 0o700)
                    self.assertEqual(self.settings(), self.demo_settings())
        with self.subTest("initdb cannot write its files"):
            # Its reason is the bootstrap server's words, without their time
            # and process id, and without initdb's progress.
            stop_demo(self.dir, check=True)
            shutil.rmtree(self.dir)
            p = subprocess.run(["prlimit", f"--fsize={2 ** 20}", *self.tree.command()], capture_output=True, text=True,
                               env=self.tree.env, timeout=180)
            self.assertEqual((p.returncode, p.stdout), (1, ""), p.stderr)
            self.assertRegex(p.stderr, "^" + re.escape(f"serve.sh: initdb could not make the cluster in {self.dir} "
                                                       "(HALVARINE_DEMO_PG_DIR): ")
                             + r'FATAL: could not (write to|extend) file "[^"]+": File too large\n\Z')
            self.assertEqual(self.settings(), self.demo_settings())

    def test_server_of_an_earlier_version_is_judged_whole_once(self):
        # A start that finds its server running judges the folder's own
        # entries; the rest was judged whole for that server, as demo-ready
        # says. A server that an earlier version started, whose demo-ready
        # names none, is judged whole once.
        self.assertEqual(self.settings(), self.demo_settings())
        ready = os.path.join(self.dir, "demo-ready")
        with open(ready) as f:
            judged = f.read()
        self.assertRegex(judged, r"\nSERVER=\d+ \d+\n\Z")
        write_files(self.dir, {"demo-ready": re.sub(r"SERVER=.*\n", "", judged)})
        base = os.path.join(self.dir, "data", "base")
        os.chmod(base, 0o770)
        self.assertEqual(self.tree.start(timeout=120),
                         (1, "", f"serve.sh: the demo folder {self.dir} holds data/base, which group or others can "
                                 f"write; {FOLDER_RULE}\n"))
        os.chmod(base, 0o700)
        self.assertEqual(self.settings(), self.demo_settings())
        with open(ready) as f:
            self.assertEqual(f.read(), judged)  # the same server, judged whole again

    def test_start_from_a_removed_working_folder_serves(self):
        gone = os.path.join(scratch(self), "gone")
        for state in ("new", "running"):
            with self.subTest(state):
                os.mkdir(gone)
                p = subprocess.run(["sh", "-c", 'cd "$1" && rmdir "$1" && shift && exec "$@"', "sh", gone,
                                    *self.tree.command()], capture_output=True, text=True, env=self.tree.env,
                                   timeout=180)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(json.loads(p.stdout), self.demo_settings())

    def test_machine_without_the_servers_user(self):
        # A new machine: the folder is checked before the build installs
        # the server, which makes its user. With no such user nothing in
        # the folder is the server's: the check passes and the build runs.
        if os.geteuid() != 0:
            self.skipTest("only root's demo runs the server as a user of its own")
        with open(PG_CLUSTER, encoding="utf-8") as f:
            engine = f.read()
        self.assertIn("\nSERVER_USER = 'postgres'\n", engine)
        engine = engine.replace("\nSERVER_USER = 'postgres'\n", "\nSERVER_USER = 'halvarine-no-such-user'\n")
        tree = ScratchTree(self, host=SETTINGS_HOST, files={"tools/pg_cluster.py": engine})
        tree.env.update(HALVARINE_DEMO_PG_DIR=self.dir, HALVARINE_DEMO_PG_PORT=str(self.port))
        os.mkdir(self.dir, 0o700)  # made by the user first
        rc, out, err = tree.start(timeout=120)
        self.assertEqual([c[:1] for c in tree.calls()], [["deps"], ["cmake"], ["cmake"]])
        # Here the build installs nothing, so the server has no user to run as.
        self.assertEqual((rc, out, err.splitlines(True)[-1:]),
                         (1, "", ['serve.sh: no user halvarine-no-such-user to run the server as (install the '
                                  'Debian package "postgresql")\n']))
        self.assertEqual(tree.start("--stop-demo"), (0, "", f"pg_cluster: no server running in {self.dir}\n"))


FOLDER_RULE = "HALVARINE_DEMO_PG_DIR must name a folder of your own that others cannot write"
DEMO_FILES = ("superuser-password", "initdb-pw", "demo-ready", "demo.lock")


def another_user():
    """The uid of `nobody`, or a reason to skip when these tests cannot make
    files of another user's."""
    if os.geteuid() != 0:
        return None, "needs root, to give files to another user"
    try:
        return pwd.getpwnam("nobody").pw_uid, None
    except KeyError:
        return None, "no user nobody"


def tree_state(*paths):
    """What is at each path and below it, without following a symlink: type,
    mode and owner of each entry, with a file's digest and a link's target."""
    state = {}

    def note(path):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            what = os.readlink(path)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                what = hashlib.sha256(f.read()).hexdigest()
        else:
            what = None
        state[path] = (stat.filemode(st.st_mode), st.st_uid, what)
        if stat.S_ISDIR(st.st_mode):
            for name in os.listdir(path):
                note(os.path.join(path, name))
    for path in paths:
        note(path)
    return state


class DemoFolderTest(unittest.TestCase):
    """The demo uses its folder only when no other user can change it or the
    way to it, and when the server can run there; anything else ends the
    start with one line, having written nothing there. Each refused folder is
    tried through the serve command, the demo check it runs (pg_cluster.py
    demo) and --stop-demo."""

    def setUp(self):
        self.base = scratch(self)
        self.dir = os.path.join(self.base, "demo")
        self.port = free_port()
        self.addCleanup(stop_demo, self.dir)
        self.tree = ScratchTree(self, host=SETTINGS_HOST)
        self.tree.env.update(HALVARINE_DEMO_PG_DIR=self.dir, HALVARINE_DEMO_PG_PORT=str(self.port))

    def victim(self, name):
        """A file of the user's that a planted symlink points at."""
        path = os.path.join(self.base, "victim-" + name)
        with open(path, "w") as f:
            f.write("the user's own " + name + "\n")
        return path

    def folder(self, mode, owner=None):
        os.mkdir(self.dir)
        os.chmod(self.dir, mode)
        if owner is not None:
            os.lchown(self.dir, owner, -1)

    def link_to_folder(self, link_owner, folder_owner=None, link=None):
        target = os.path.join(self.base, "real")
        os.mkdir(target, 0o711)
        if folder_owner is not None:
            os.lchown(target, folder_owner, -1)
        link = link or self.dir
        os.symlink(target, link)
        os.lchown(link, link_owner, -1)

    def in_shared_folder(self, mode, owner=None):
        """A demo folder of one's own inside a folder `shared` above it:
        the path to give."""
        shared = os.path.join(self.base, "shared")
        os.mkdir(shared)
        os.chmod(shared, mode)
        if owner is not None:
            os.lchown(shared, owner, -1)
        os.mkdir(os.path.join(shared, "demo"), 0o711)
        return os.path.join(shared, "demo")

    def starts(self, folder=None, timeout=120):
        """The three ways a start meets the folder (`folder` as given, the
        test's own by default): (label, status, stdout, stderr)."""
        folder = folder or self.dir
        env = {"HALVARINE_DEMO_PG_DIR": folder}
        yield ("serve.sh", *self.tree.start(env=env, timeout=timeout))
        p = demo_check(folder, self.port, dict(self.tree.env, **env), timeout=timeout)
        yield "pg_cluster.py demo", p.returncode, p.stdout, p.stderr
        yield ("serve.sh --stop-demo", *self.tree.start("--stop-demo", env=env, timeout=timeout))

    def password(self):
        with open(os.path.join(self.dir, "superuser-password")) as f:
            return f.read().strip()

    def test_folder_that_is_not_the_users_own_is_refused(self):
        nobody, why_not = another_user()
        me = os.geteuid()

        def planted():
            # Another user made the folder first, open to all, with links
            # from the names the demo writes to files of the user's.
            self.folder(0o777, owner=nobody)
            for name in DEMO_FILES:
                os.symlink(self.victim(name), os.path.join(self.dir, name))
                os.lchown(os.path.join(self.dir, name), nobody, -1)
        shared = os.path.join(self.base, "shared")
        link = os.path.join(self.base, "link")
        odd = os.path.join(self.base, os.fsdecode(b"open\n\xff"))
        odd_shown = os.path.join(self.base, "open\\n\\xff")

        def behind_odd_name():
            os.mkdir(odd)
            os.chmod(odd, 0o777)
            os.mkdir(os.path.join(odd, "demo"), 0o711)
            os.symlink(os.path.join(odd, "demo"), self.dir)
        cases = [
            ("another user's folder with planted symlinks", True, planted, "is owned by another user"),
            ("a folder of one's own that anyone can write", False, lambda: self.folder(0o777),
             "is writable by group or others"),
            ("a folder of one's own that its group can write", False, lambda: self.folder(0o770),
             "is writable by group or others"),
            ("another user's symlink to a folder of one's own", True, lambda: self.link_to_folder(nobody),
             "is a symlink owned by another user"),
            ("one's own symlink to another user's folder", True, lambda: self.link_to_folder(me, nobody),
             "is owned by another user"),
            ("a file", False, lambda: open(self.dir, "w").close(), "is not a folder"),
            # The way to the folder: whoever may rename what lies in a
            # folder above can swap the demo folder for one of theirs.
            ("in a folder above owned by another user", True, lambda: self.in_shared_folder(0o755, nobody),
             f"lies in {shared}, which is owned by another user"),
            ("in a folder above that anyone can write, without the sticky bit", False,
             lambda: self.in_shared_folder(0o777), f"lies in {shared}, which group or others can write without "
                                                   "the sticky bit"),
            ("behind another user's symlink to a folder of one's own", True,
             lambda: self.link_to_folder(nobody, link=link) or os.path.join(link, "demo"),
             f"lies behind {link}, a symlink owned by another user"),
            # A path names the same folder with a trailing slash or dot.
            ("another user's symlink, given with a trailing slash", True,
             lambda: self.link_to_folder(nobody) or self.dir + "/", "is a symlink owned by another user"),
            ("another user's symlink, given with /.", True,
             lambda: self.link_to_folder(nobody) or self.dir + "/.", "is a symlink owned by another user"),
            ("one's own symlink to a folder in a folder that anyone can write, whose name holds a line break "
             "and a byte that is not UTF-8", False, behind_odd_name,
             f"lies in {odd_shown}, which group or others can write without the sticky bit"),
            ("another user's folder, reached by ..", True,
             lambda: self.folder(0o711, owner=nobody) or os.mkdir(os.path.join(self.dir, "sub"))
             or os.path.join(self.dir, "sub", ".."), f"lies in {self.dir}, which is owned by another user"),
        ]
        for label, needs_another_user, make, reason in cases:
            with self.subTest(label):
                if needs_another_user and why_not:
                    self.skipTest(why_not)
                shutil.rmtree(self.base)
                os.mkdir(self.base, 0o700)
                given = make() or self.dir
                before = tree_state(self.base)
                for how, rc, out, err in self.starts(given):
                    with self.subTest(how):
                        program = "serve.sh" if how == "serve.sh" else "pg_cluster"
                        self.assertEqual((rc, out, err),
                                         (1, "", f"{program}: the demo folder {given} {reason}; {FOLDER_RULE}\n"))
                self.assertEqual(tree_state(self.base), before)
                self.assertEqual(self.tree.calls(), [])  # refused before anything is built
                with socket.socket() as s:
                    self.assertNotEqual(s.connect_ex(("127.0.0.1", self.port)), 0)

    def test_folders_of_the_users_own_serve(self):
        def start():
            rc, out, err = self.tree.start(timeout=180)
            self.assertEqual(rc, 0, err)
            settings = json.loads(out)
            self.assertEqual(settings.pop("POSTGRES_PASSWORD"), self.password())
            self.assertEqual(settings, {"POSTGRES_HOST": os.path.join(os.path.realpath(self.dir), "data"),
                                        "POSTGRES_PORT": str(self.port), "POSTGRES_DB": "demo",
                                        "POSTGRES_USER": "postgres"})
        with self.subTest("a new folder"):
            start()
            st = os.lstat(self.dir)
            self.assertEqual((stat.S_ISDIR(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid),
                             (True, 0o711, os.geteuid()))
        data = os.stat(os.path.join(self.dir, "data"))
        password = self.password()
        with self.subTest("a stopped demo's folder as the serve command has always made it"):
            stop_demo(self.dir, check=True)
            os.chmod(self.dir, 0o711)
            start()
            self.assertEqual(os.stat(os.path.join(self.dir, "data")).st_ino, data.st_ino)  # no new initdb
            self.assertEqual(self.password(), password)
        with self.subTest("one's own symlink to that folder"):
            link = os.path.join(self.base, "link")
            os.symlink(self.dir, link)
            for given in (link, link + "/", link + "/."):
                self.tree.env["HALVARINE_DEMO_PG_DIR"] = given
                start()
                self.assertEqual(os.stat(os.path.join(self.dir, "data")).st_ino, data.st_ino)
        stop_demo(self.dir, check=True)
        with self.subTest("a new folder, and the folders above it, in a sticky folder that anyone can write"):
            shared = os.path.join(self.base, "shared")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            self.dir = os.path.join(shared, "a", "b", "demo")
            self.addCleanup(stop_demo, self.dir)
            self.tree.env["HALVARINE_DEMO_PG_DIR"] = self.dir
            start()
            for folder in ("a", "a/b", "a/b/demo"):
                st = os.lstat(os.path.join(shared, folder))
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o711, os.geteuid()), folder)

    def test_folder_that_cannot_be_made_or_used_is_one_line(self):
        # Refused before a cluster is made, so that nothing half-made is
        # left for the next start to fail on.
        a_file = os.path.join(self.base, "a-file")
        open(a_file, "w").close()
        longest = os.path.join(self.base, "x" * (87 - len(self.base) - 1))  # with a port of five digits
        cases = [
            ("a folder above that is a file", os.path.join(a_file, "demo"), f"cannot be made: {a_file} is not a folder"),
            ("a line break", os.path.join(self.base, "de\nmo"),
             "holds a line break, which the server's settings cannot hold"),
            ("too long for the server's socket", longest + "x",
             f"is too long for the server's socket: {longest}x has 88 bytes, and at most 87 fit"),
            ("a name too long for the system, holding a byte that is not UTF-8",
             os.path.join(self.base, os.fsdecode(b"\xff" + b"a" * 300)), "cannot be made: File name too long"),
        ]
        before = tree_state(self.base)
        for label, folder, reason in cases:
            with self.subTest(label):
                shown = os.fsencode(folder).decode("utf-8", "backslashreplace").replace("\n", "\\n")
                line = f"the demo folder {shown} {reason}; set HALVARINE_DEMO_PG_DIR to another folder\n"
                self.assertEqual(self.tree.start(env={"HALVARINE_DEMO_PG_DIR": folder}, timeout=120),
                                 (1, "", f"serve.sh: {line}"))
                self.assertEqual(self.tree.calls(), [])  # refused before anything is built
                p = demo_check(folder, self.port)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", f"pg_cluster: {line}"))
                self.assertEqual(tree_state(self.base), before)
        with self.subTest("the longest path that serves"):
            self.addCleanup(stop_demo, longest)
            self.assertEqual(len(str(self.port)), 5)
            p = demo_check(longest, self.port)
            self.assertEqual(p.returncode, 0, p.stderr)

    def test_full_file_system_is_one_line(self):
        # A demo folder on a file system with no room left: one line that
        # names the folder and what could not be written there, before
        # initdb, through the serve command and the demo command; and when
        # the file system of a stopped demo fills up, the server's words at
        # the next start, in a line that names the setting.
        if os.geteuid() != 0:
            self.skipTest("needs root, to mount a small file system")
        disk = os.path.join(self.base, "disk")
        os.mkdir(disk)
        self.dir = os.path.join(disk, "demo")
        full = 'mount -t tmpfs -o size=64k,mode=755 tmpfs "$0" && { cat /dev/zero > "$0/fill" 2>/dev/null; :; } && exec "$@"'
        line = (f"the demo folder {self.dir} cannot be used: superuser-password: No space left on device; "
                "set HALVARINE_DEMO_PG_DIR to another folder\n")
        demo = [harness.PYTHON, PG_CLUSTER, "demo", f"--dir={self.dir}", f"--port={self.port}"]
        for program, command in (("serve.sh", self.tree.command()), ("pg_cluster", demo)):
            with self.subTest(program):
                p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", full, disk, *command],
                                   capture_output=True, text=True, env=dict(self.tree.env, HALVARINE_DEMO_PG_DIR=self.dir),
                                   timeout=120)
                self.assertEqual((p.returncode, p.stdout, p.stderr.splitlines(True)[-1:]), (1, "", [f"{program}: {line}"]))
        with self.subTest("a restart"):
            restart = ('mount -t tmpfs -o size=128m,mode=755 tmpfs "$0" && "$@" >/dev/null && "$@" --stop-demo '
                       '&& { cat /dev/zero > "$0/fill" 2>/dev/null; :; } && exec "$@"')
            p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", restart, disk,
                                *self.tree.command()], capture_output=True, text=True,
                               env=dict(self.tree.env, HALVARINE_DEMO_PG_DIR=self.dir), timeout=180)
            self.assertEqual((p.returncode, p.stdout, p.stderr.splitlines(True)[-1:]), (1, "", [
                f"serve.sh: the demo folder {self.dir} cannot be used: the server did not start (its log: "
                f"{self.dir}/data/server.log): FATAL: could not write lock file \"postmaster.pid\": No space left on "
                "device; set HALVARINE_DEMO_PG_DIR to another folder\n"]), p.stderr)
        self.assertEqual(os.listdir(disk), [])  # the file system was the command's alone

    def test_any_name_is_served_and_never_run(self):
        # The server is started through a shell and reads its socket folder
        # as a list with commas: no part of the path may reach either. Each
        # path serves, through the serve command, the demo command and
        # --stop-demo, and no command written in it runs. The demo command
        # prints no settings that libpq would read as other places: for a
        # folder whose real path holds a comma it prints none, and says so.
        markers = [os.path.join(self.base, m) for m in ("m1", "m2")]
        cases = [
            ("a command in backquotes", f"d`touch {markers[0]}`x"),
            ("a command in $()", f"d$(touch {markers[1]})x"),
            ("a variable", "d$HOMEx"),
            ("a double quote", 'd"x'),
            ("two backslashes", "d\\\\x"),
            ("a comma", "d,x"),
            ("a leading -, relative to the working folder", "-lead"),
            ("UTF-8", "dëmo-ü"),
            ("bytes that are not UTF-8", os.fsdecode(b"d\xe9x")),
        ]
        for label, name in cases:
            with self.subTest(label):
                given = name if name.startswith("-") else os.path.join(self.base, name)
                real = os.path.join(self.base, name)
                self.addCleanup(stop_demo, real)
                env = {"HALVARINE_DEMO_PG_DIR": given}
                rc, out, err = self.tree.start(env=env, timeout=180, cwd=self.base)
                self.assertEqual(rc, 0, err)
                settings = json.loads(out)
                with open(os.path.join(real, "superuser-password")) as f:
                    self.assertEqual(settings["POSTGRES_PASSWORD"], f.read().strip())
                p = demo_check(given, self.port, dict(self.tree.env, **env), cwd=self.base)
                if "," not in name:
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(dict(line.split("=", 1) for line in p.stdout.splitlines()), settings)
                else:
                    link = os.path.join(self.base, "link")
                    os.symlink(real, link)
                    for named, p in ((given, p), (link, demo_check(link, self.port, cwd=self.base))):
                        self.assertEqual((p.returncode, p.stdout, p.stderr), (
                            1, "", f"pg_cluster: the demo folder {named} serves only through the serve command (bash "
                                   f"tools/serve.sh): libpq would read its POSTGRES_HOST, {real}/data, as a list of "
                                   "hosts split at each comma\n"))
                rc, out, err = self.tree.start("--stop-demo", env=env, timeout=120, cwd=self.base)
                shown = os.fsencode(given).decode("utf-8", "backslashreplace")  # a byte that is not UTF-8 as \xe9
                self.assertEqual((rc, out, err), (0, "", f"pg_cluster: stopped the server in {shown}\n"))
                self.assertEqual([m for m in markers if os.path.lexists(m)], [])

    def test_what_another_user_left_in_the_folder_is_refused(self):
        # A folder of the user's own that was once open to others: what
        # another user left there, the demo neither reads nor writes.
        nobody, why_not = another_user()
        if why_not:
            self.skipTest(why_not)

        def left(name, folder=False):
            def make():
                path = os.path.join(self.dir, name)
                if folder:
                    os.mkdir(path, 0o700)
                else:
                    with open(path, "w") as f:
                        f.write("theirs\n")
                    os.chmod(path, 0o644)
                os.lchown(path, nobody, -1)
            return make

        def left_in_data(name):
            def make():
                # A data folder of the server's, open to others for a while.
                os.makedirs(os.path.join(self.dir, "data", "base", "1"), 0o700)
                for folder in ("data", "data/base", "data/base/1"):
                    shutil.chown(os.path.join(self.dir, folder), SERVER_USER)
                left(name)()
            return make

        def linked(name):
            def make():
                # The folder open to all: another user links the name that
                # the demo writes its password to a file of the user's that
                # all may read and write (as the kernel lets them).
                victim = os.path.join(self.base, "victim")
                with open(victim, "w") as f:
                    f.write("the user's own\n")
                os.chmod(victim, 0o666)
                os.chmod(self.dir, 0o777)
                subprocess.run(["ln", victim, os.path.join(self.dir, name)], user="nobody", check=True)
                os.chmod(self.dir, 0o700)
            return make
        theirs, linked_too = "which is owned by another user", "which is linked from elsewhere too (2 hard links)"
        cases = [
            ("a password file", left("superuser-password"), "superuser-password", theirs),
            ("a data folder", left("data", folder=True), "data", theirs),
            ("initdb's password file", left("initdb-pw"), "initdb-pw", theirs),
            ("the server's file in a data folder of the server's", left_in_data("data/postmaster.pid"),
             "data/postmaster.pid", theirs),
            ("the server's access rules in a data folder of the server's", left_in_data("data/pg_hba.conf"),
             "data/pg_hba.conf", theirs),
            ("a file deep in a data folder of the server's", left_in_data("data/base/1/1259"), "data/base/1/1259",
             theirs),
            ("a hard link under the password file's name", linked("superuser-password"), "superuser-password",
             linked_too),
            ("a hard link under the ready file's name", linked("demo-ready"), "demo-ready", linked_too),
        ]
        for label, make, name, reason in cases:
            with self.subTest(label):
                shutil.rmtree(self.base)
                os.mkdir(self.base, 0o711)
                os.mkdir(self.dir, 0o700)
                make()
                before = tree_state(self.base)
                for how, rc, out, err in self.starts():
                    with self.subTest(how):
                        program = "serve.sh" if how == "serve.sh" else "pg_cluster"
                        self.assertEqual((rc, out, err), (1, "", f"{program}: the demo folder {self.dir} holds {name}, "
                                                                 f"{reason}; {FOLDER_RULE}\n"))
                self.assertEqual(tree_state(self.base), before)  # the folder's mode too
                self.assertEqual(self.tree.calls(), [])

    def test_folder_made_during_the_build_is_judged_again(self):
        # A first start finds no folder and builds; meanwhile somebody makes
        # the folder with the files of a running demo, which name a process
        # started as its server. The start judges the folder again after the
        # build.
        nobody, why_not = another_user()
        cases = [
            ("another user's", True, 0o711, "is owned by another user"),
            ("one that anyone can write", False, 0o777, "is writable by group or others"),
        ]
        for label, needs_another_user, mode, reason in cases:
            with self.subTest(label):
                if needs_another_user and why_not:
                    self.skipTest(why_not)
                staged = os.path.join(scratch(self), "demo")
                data = os.path.join(self.dir, "data")
                os.makedirs(os.path.join(staged, "data"))
                pid = process_as(self, "nobody" if needs_another_user else SERVER_USER, data)
                write_files(staged, running_demo_files(pid, data, self.port, "theirs"))
                os.chmod(staged, mode)
                if needs_another_user:
                    for folder, names, files in os.walk(staged):
                        for name in [folder] + [os.path.join(folder, n) for n in names + files]:
                            os.lchown(name, nobody, -1)
                shutil.rmtree(os.path.join(self.tree.root, "build"), ignore_errors=True)  # a first start
                rc, out, err = self.tree.start(env={"SERVE_DURING_BUILD": f"mv {shlex.quote(staged)} "
                                                                          f"{shlex.quote(self.dir)}"}, timeout=120)
                self.assertEqual((rc, out, err.splitlines(True)[-1:]),
                                 (1, "", [f"serve.sh: the demo folder {self.dir} {reason}; {FOLDER_RULE}\n"]))
                self.assertTrue(os.path.isdir(self.dir))  # it was made during the build
                shutil.rmtree(self.dir)

    def test_entries_the_demo_cannot_use_are_one_line(self):
        # The user's own entries that are not what the demo may use: each is
        # named with the true reason, before anything is read, written or
        # started (a FIFO is never opened, a symlink never followed, a file
        # with another name elsewhere never written).
        elsewhere = os.path.join(self.base, "elsewhere")
        data = os.path.join(self.dir, "data")

        def entry(name, make):
            def made():
                os.mkdir(data, 0o700)
                os.makedirs(os.path.join(data, "base", "1"), 0o700)
                make(os.path.join(self.dir, name))
            return made

        def symlink(path):
            os.symlink(self.victim(os.path.basename(path)), path)

        def hard_link(path):
            os.link(self.victim(os.path.basename(path)), path)

        def unix_socket(path):
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(path)

        def writable(mode):
            def make(path):
                if not os.path.exists(path):
                    open(path, "w").close()
                os.chmod(path, mode)
            return make
        unusable, not_own = "set HALVARINE_DEMO_PG_DIR to another folder", FOLDER_RULE
        cases = [
            ("data a symlink to a folder of one's own", "data", lambda p: os.mkdir(elsewhere, 0o700) or
             shutil.rmtree(p) or os.symlink(elsewhere, p), "which is a symlink, not a folder", unusable),
            ("data a file", "data", lambda p: shutil.rmtree(p) or open(p, "w").close(),
             "which is a file, not a folder", unusable),
            ("demo-ready a folder", "demo-ready", lambda p: os.mkdir(p, 0o700), "which is a folder, not a file",
             unusable),
            ("superuser-password a FIFO", "superuser-password", os.mkfifo, "which is a FIFO, not a file", unusable),
            ("superuser-password a symlink", "superuser-password", symlink, "which is a symlink, not a file",
             unusable),
            ("demo.lock a symlink", "demo.lock", symlink, "which is a symlink, not a file", unusable),
            ("initdb-pw a symlink", "initdb-pw", symlink, "which is a symlink, not a file", unusable),
            ("the server's settings file a symlink", "data/cluster.conf", symlink,
             "which is a symlink, not a file or a folder", unusable),
            ("superuser-password a hard link to a file elsewhere", "superuser-password", hard_link,
             "which is linked from elsewhere too (2 hard links)", not_own),
            ("demo-ready a hard link to a file elsewhere", "demo-ready", hard_link,
             "which is linked from elsewhere too (2 hard links)", not_own),
            ("a file deep in the data folder that others can write", "data/base/1/1259", writable(0o666),
             "which group or others can write", not_own),
            ("a folder deep in the data folder that its group can write", "data/base", writable(0o770),
             "which group or others can write", not_own),
            ("a socket beside the demo's files", "notes.sock", unix_socket,
             "which is a socket, not a file or a folder", unusable),
        ]
        for label, name, make, reason, rule in cases:
            with self.subTest(label):
                shutil.rmtree(self.base)
                os.mkdir(self.base, 0o700)
                os.mkdir(self.dir, 0o711)
                entry(name, make)()
                before = tree_state(self.base)
                for how, rc, out, err in self.starts(timeout=30):
                    with self.subTest(how):
                        program = "serve.sh" if how == "serve.sh" else "pg_cluster"
                        self.assertEqual((rc, out, err),
                                         (1, "", f"{program}: the demo folder {self.dir} holds {name}, {reason}; "
                                                 f"{rule}\n"))
                self.assertEqual(tree_state(self.base), before)
                self.assertEqual(self.tree.calls(), [])


if __name__ == "__main__":
    unittest.main()
