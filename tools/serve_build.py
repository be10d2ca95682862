"""The build of the serve command and of the test command: what a start runs
before the host when the tree needs building, and what the test command
runs before its tests. tools/serve.sh and tools/test.sh hand over to this
with exec, and this hands over to the host or to ctest with exec, so that
the command is one process from its first step to its end, and a signal
sent to it always reaches the part that runs.

    serve_build.py --root=ROOT --build=full|changed [--demo-words=N] -- COMMAND [WORD...]

is a serve start's. It runs, in this order: the demo's check (with N > 0:
the last N words of COMMAND are the demo engine's --dir=DIR --port=PORT
HOST [WORD...], which pg_cluster.py check judges, so that a folder or port
that may not be used is refused before a build, which may take minutes),
the wait for the build's lock (build/.serve-lock: starts made together
build once), then, unless another start built the same inputs meanwhile,
the package step, the configure (both for a full build) and the build of
the modules. Once the build succeeded it writes the stamp that serve.sh
compares (build/.serve-built: the inputs that it read from descriptor 9, as
they stood when the start began) and runs COMMAND in this process, with
SIGINT and SIGTERM blocked until the host sets its handlers.

    serve_build.py --root=ROOT --build=tests [--sanitize] [--sig-ign=MASK] -- COMMAND [WORD...]

is the test command's: with the same lock (in build-asan/ with
--sanitize, which builds with the sanitizers), the package step with what
the tests need, the configure and the build of everything, tests included;
then it lets the lock go and runs COMMAND (ctest) in this process, with
SIGPIPE and SIGXFSZ as the command was started with them (MASK: the
signals it was started with ignored, SigIgn in hexadecimal). A step that
fails ends either command with its status.

Each step runs in a session of its own, so that it can be ended whole:
ninja puts each compiler in a process group of its own, but none of them
leaves the session. SIGINT, SIGTERM or SIGHUP (a closed terminal), to this
process alone or to its process group, ends every process of the step's
session, SIGTERM first and SIGKILL for what is left after half a second,
then ends this process as the signal does. Nothing else is signalled: the
MCP client that ran the command may share its process group. The package
step is waited for instead, for a package manager cut short leaves the
system's packages half-configured.

The build's lock belongs to the start: this process holds it, and so does
a small shell of the start that waits for each step while the step's own
processes get none of it. A server that a step leaves running (a compiler
cache's, started through a compiler launcher; a daemon that a package's
install script starts) would otherwise hold it for as long as it lives. A
start killed with SIGKILL (which nothing can catch) leaves its step and that
shell running, and the next start waits for the step to end before it builds
what is left. A start that finds the lock taken says so in one line, then
waits. The test command's build is held the same way, and its lines name
test.sh.

The steps write to a pipe of this process, which passes what they write on
to stderr as it comes (Relay). A line that cannot be written there (a
client that closed stderr, a pipe whose reader has gone, a full device),
the command's own or a step's, changes nothing else: the step and the start
go on, and a signal does what it would have done. A process that a step
leaves running holds the pipe back from no one: the step's end is what is
waited for, and the pipe is closed then.
"""

import contextlib
import fcntl
import os
import select
import signal
import subprocess
import sys
import time

import std_fds
from pg_cluster import Interrupted, die_of, not_ignored, say

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
GRACE = 0.5  # seconds between SIGTERM and SIGKILL for a step's processes
INPUTS_FD = 9
PACKAGE_STEP_LINE = ("stopping once the package step is done (a package manager cut short leaves "
                     "packages half-configured)")


class Relay:
    """The output of a step (its stdout and stderr, one pipe), passed on to
    stderr as it comes, best effort, like every line the command says: a
    stderr that cannot be written loses the lines, and the step, which
    writes to the pipe, runs on as it would have. Lines go whole, so that a
    line the command says while a step runs (a signal's) never splits one
    of the step's; one longer than CHUNK bytes goes in parts."""

    CHUNK = 65536  # bytes read at a time
    LEFT_READS = 16  # reads at the most of what a step left in the pipe: a full pipe's 1 MiB

    def __init__(self):
        self.read_end, self.write_end = os.pipe()  # neither is inherited: the step gets the write end as 1 and 2
        os.set_blocking(self.read_end, False)
        self.held = b''  # the start of a line that the step has not ended yet

    def handed_over(self):
        """The step has the write end: this process keeps only the read end,
        so that the pipe ends when the step's processes are gone."""
        write_end, self.write_end = self.write_end, None  # closed once, even when a signal comes between
        if write_end is not None:
            os.close(write_end)

    def pass_on(self):
        """Passes on the whole lines of what the pipe holds now, and
        everything once no process holds the pipe. Returns the number of
        bytes read: 0 once no process holds the pipe, None when it holds
        nothing now."""
        try:
            data = os.read(self.read_end, self.CHUNK)
        except BlockingIOError:
            return None
        whole = self.held + data
        cut = whole.rfind(b'\n') + 1
        if not data or len(whole) - cut >= self.CHUNK:
            cut = len(whole)
        self.held = whole[cut:]
        std_fds.write_stderr(whole[:cut])
        return len(data)

    def until_ended(self, pid):
        """Passes the output on until the step ``pid`` has ended, without
        reaping it: its id, its session's, stays its own until the session
        is ended. A process that the step leaves running with the pipe (a
        compiler cache's server) holds nothing back."""
        ended = os.pidfd_open(pid)
        try:
            watched = [ended, self.read_end]
            while True:
                ready = select.select(watched, [], [])[0]
                if self.read_end in ready and self.pass_on() == 0:
                    watched.remove(self.read_end)
                if ended in ready:
                    return
        finally:
            os.close(ended)

    def close(self, pass_left=True):
        """Passes on what the step left in the pipe (unless ``pass_left`` is
        false), without waiting for a process that still holds it, then
        closes it."""
        self.handed_over()
        if pass_left and self.read_end is not None:
            for _ in range(self.LEFT_READS):
                if not self.pass_on():
                    break
            std_fds.write_stderr(self.held)
        read_end, self.read_end = self.read_end, None
        if read_end is not None:
            os.close(read_end)


def session_of(pid):
    """The session id of the process ``pid``, or None when it has ended
    (a zombie has: it waits only for its parent's wait)."""
    try:
        with open('/proc/%d/stat' % pid, 'rb') as f:
            stat = f.read()
    except OSError:
        return None
    # The fields after the command's name, which may hold ") ".
    state, _parent, _group, session = stat[stat.rindex(b') ') + 2:].split()[:4]
    return None if state == b'Z' else int(session)


def session_pids(sid):
    """The process ids of the session ``sid`` that still run."""
    pids = []
    for name in os.listdir('/proc'):
        if name.isdigit() and session_of(int(name)) == sid:
            pids.append(int(name))
    return pids


def signal_in_session(pid, sid, signum):
    """Send ``signum`` to the process ``pid`` if it still runs in the
    session ``sid``. The process is pinned first (a pidfd), then its session
    read again: an id that was freed and given to another program since the
    scan is never signalled."""
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        if session_of(pid) == sid:
            signal.pidfd_send_signal(pidfd, signum)
    except ProcessLookupError:
        pass
    finally:
        os.close(pidfd)


def end_session(sid):
    """End every process of the session ``sid``: SIGTERM to each (those that
    come later too), SIGKILL to what is left after GRACE seconds. Returns
    once none runs."""
    deadline = time.monotonic() + GRACE
    termed = set()
    while pids := session_pids(sid):
        late = time.monotonic() >= deadline
        for pid in pids:
            if late:
                signal_in_session(pid, sid, signal.SIGKILL)
            elif pid not in termed:
                signal_in_session(pid, sid, signal.SIGTERM)
                termed.add(pid)
        time.sleep(0.01)


class Start:
    """The steps of one start (of the serve command or the test command,
    whose name, ``program``, begins every line it says), and what a stop
    signal does to them."""

    def __init__(self, program):
        self.program = program
        self.step = None  # the Popen of the step that runs
        self.relay = None  # the Relay of its output
        self.waited_out = False  # the step runs to its end whatever comes (the package step)
        self.signum = None  # the first stop signal that came
        self.raising = False  # a signal raises Interrupted now

    def on_signal(self, signum, frame):
        if self.signum is None:
            self.signum = signum
            if self.waited_out:
                self.say(PACKAGE_STEP_LINE)
        if self.raising:
            self.raising = False
            raise Interrupted(self.signum)

    def check(self):
        """Raise Interrupted if a signal came while none could raise it."""
        if self.signum is not None:
            raise Interrupted(self.signum)

    def interruptible(self):
        """From here on a signal raises Interrupted; one that came before
        raises it now."""
        self.check()
        self.raising = True

    def run(self, argv, lock=None, waited_out=False, env=None):
        """Run the step ``argv`` (with the environment ``env``, when given)
        to its end and return its status; ``lock``: the lock's descriptor,
        which a shell of the start holds while it waits for the step (in the
        step's session), and the step's own processes never get."""
        self.check()  # a signal while the step starts is acted on once its id is known, below
        self.waited_out = waited_out
        if lock is not None:
            # The shell names itself as the command in what it says: a step
            # that cannot be run is one line, with a shell's status.
            argv = ['bash', '-c', '"$@" %d>&-; exit $?' % lock, self.program] + argv
        # The step's output goes to stderr, through the relay: stdout carries
        # only replies, and stdin is the client's.
        self.relay = Relay()
        try:
            self.step = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.relay.write_end,
                                         stderr=self.relay.write_end, env=env, start_new_session=True,
                                         pass_fds=() if lock is None else (lock,))
        except OSError as exc:  # as a shell says it, and with its status
            self.waited_out = False
            self.close_relay()
            self.say('%s: %s' % (argv[0], exc.strerror))
            return 127
        self.relay.handed_over()
        if not waited_out:
            self.interruptible()
        self.relay.until_ended(self.step.pid)
        self.close_relay()  # a signal ends a start whose last lines wait for a stderr that is not read
        self.raising = self.waited_out = False
        status = self.step.wait()
        self.step = None
        if waited_out and self.signum is not None:
            die_of(self.signum)
        return status

    def say(self, line):
        """Say ``line`` as this command."""
        say('%s: %s' % (self.program, line))

    def close_relay(self, pass_left=True):
        """Close the relay of the step's output, if any; see Relay.close."""
        if self.relay is not None:
            self.relay.close(pass_left)
            self.relay = None

    def end(self):
        """End the step that runs, if any, with every process of its
        session. What it wrote and was not passed on yet is dropped: a
        stderr that is not read holds the end back no more than a step's
        write to it did."""
        self.raising = False
        if self.step is not None:
            end_session(self.step.pid)
            self.step.wait()
            self.step = None
        self.close_relay(pass_left=False)


def built_python(build):
    """The interpreter the build folder ``build`` was configured with; ''
    when there is none."""
    try:
        with open(os.path.join(build, 'CMakeCache.txt'), encoding='utf-8', errors='surrogateescape') as f:
            for line in f:
                name, _, value = line.rstrip('\n').partition('=')
                if name.startswith('Python_EXECUTABLE:'):
                    return value
    except OSError:
        pass
    return ''


def read_stamp(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except OSError:
        return None


def unusable(start, build_dir, exc):
    """Say that the build folder cannot be made or written (read-only,
    another user's, full), with the reason the OSError ``exc`` gives; the
    start's status."""
    start.say('the build folder %s cannot be used: %s' % (build_dir, exc.strerror or exc))
    return 1


def take_lock(start, build_dir):
    """The build's lock, taken: its descriptor. One line says so when
    another build holds it (a start's, the test command's) before this
    waits; a signal during the wait ends the start."""
    with contextlib.suppress(FileExistsError):  # a file in its place: the lock's open says what it is
        os.makedirs(build_dir, exist_ok=True)
    lock = os.open(os.path.join(build_dir, '.serve-lock'), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        start.say('waiting for another build in %s to end' % build_dir)
        start.interruptible()
        fcntl.flock(lock, fcntl.LOCK_EX)
        start.raising = False
    return lock


def build(start, root, kind, inputs, sanitize=False):
    """Build, with the build's lock held: the modules for a serve start
    (``kind`` full or changed), everything for the test command (tests);
    return the status of the step that failed, or 0."""
    tests = kind == 'tests'
    build_dir = os.path.join(root, 'build-asan' if sanitize else 'build')
    stamp = os.path.join(build_dir, '.serve-built')
    try:
        lock = take_lock(start, build_dir)
    except OSError as exc:
        return unusable(start, build_dir, exc)
    if not tests:
        py = built_python(build_dir)
        if py and os.access(py, os.X_OK) and read_stamp(stamp) == inputs:
            return 0  # another start built while this one waited
    if kind != 'changed':
        deps = ['bash', os.path.join(root, '.ci', 'deps.sh')] + (['--tests'] if tests else [])
        status = start.run(deps, lock, waited_out=True)
        if status:
            return status
        # Ninja for a new build folder (one made before keeps its generator):
        # Make's dependency scanning crashes under a path holding an
        # unmatched [. Both commands run this in the interpreter the build
        # is configured with.
        status = start.run(['cmake', '-S', root, '-B', build_dir, '-DPython_EXECUTABLE=' + sys.executable,
                            '-DCMAKE_BUILD_TYPE=RelWithDebInfo'] + (['-DHALVARINE_SANITIZE=ON'] if sanitize else []),
                           lock, env=dict(os.environ, CMAKE_GENERATOR='Ninja'))
        if status:
            return status
    # A changed CMake file makes this configure again by itself.
    status = start.run(['cmake', '--build', build_dir] + ([] if tests else ['--target', 'connectors'])
                       + ['-j%d' % os.process_cpu_count()], lock)
    if status:
        return status
    if not tests:
        # The inputs as they stood before the build: a file saved meanwhile
        # counts as changed next time.
        try:
            with open(stamp, 'wb') as f:
                f.write(inputs)
        except OSError as exc:
            return unusable(start, build_dir, exc)
    os.close(lock)  # the tests, which may start serve commands of their own, run without it
    return 0


def restore_signals(sig_ign):
    """Puts SIGPIPE and SIGXFSZ back as the command was started with them:
    ``sig_ign`` is the mask of the signals it was started with ignored
    (SigIgn, in hexadecimal). The interpreter ignores both at its start, and
    exec keeps that: the command it runs would start with them ignored, which
    no shell does. As subprocess's restore_signals does for a child, but one
    that the command was given ignored (under a shell's trap '' PIPE) stays
    ignored."""
    ignored = int(sig_ign or '0', 16)
    for signum in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(signum, signal.SIG_IGN if ignored >> (signum - 1) & 1 else signal.SIG_DFL)


def parse(argv):
    """(options, command) from the words of the command line; an option
    without a value (a flag) as ''."""
    split = argv.index('--')
    options = dict(word[2:].partition('=')[::2] for word in argv[:split])
    return options, argv[split + 1:]


def main(argv):
    std_fds.use_devnull_for_missing()  # before the build's lock is opened
    options, command = parse(argv)
    kind = options['build']
    inputs = None
    if kind != 'tests':
        with os.fdopen(INPUTS_FD, 'rb') as f:
            inputs = f.read()
    start = Start('test.sh' if kind == 'tests' else 'serve.sh')
    # A signal ignored when the command started (nohup, a background job of
    # a script) stays ignored, here and in the host.
    handled = not_ignored(STOP_SIGNALS)
    for signum in handled:
        signal.signal(signum, start.on_signal)
    # Both commands start this interpreter with SIGINT and SIGTERM blocked, so
    # that one sent while it starts waits for the handler.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    try:
        status = 0
        demo_words = int(options.get('demo-words', 0))
        if demo_words:
            status = start.run([sys.executable, os.path.join(options['root'], 'tools', 'pg_cluster.py'), 'check',
                                *command[-demo_words:]])
        status = status or build(start, options['root'], kind, inputs, 'sanitize' in options)
        start.check()
    except Interrupted as exc:
        start.end()
        die_of(exc.signum)
    if status:
        return status
    # The host sets its own handlers: it starts with SIGINT and SIGTERM
    # blocked (the command's quiet prefix). A hangup from now on ends this
    # process as it would end one that sets no handler, and so does every
    # stop signal for ctest, which sets none of its own.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    if start.signum is not None:
        die_of(start.signum)
    for signum in handled:
        signal.signal(signum, signal.SIG_DFL)
    if 'sig-ign' in options:
        restore_signals(options['sig-ign'])
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS if kind == 'tests' else (signal.SIGHUP,))
    os.execvp(command[0], command)  # nothing is buffered: every line went out through say()


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
