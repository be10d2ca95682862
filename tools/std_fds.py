"""The standard descriptors of a command: made usable before it opens
anything, and stderr written best effort.

A command may be started with stdin, stdout or stderr closed (``<&-``, a
client that closes what it does not read), or open the wrong way (bash
leaves the script it runs on descriptor 2, read-only, when stderr was
closed). The first file opened afterwards would take a free number among
0, 1 and 2: the build's lock would then be handed to a step as its stdin
or stdout, or given up when the step is given /dev/null in its place, and
a line meant for stderr would be written into a demo file. Every command
of tools/ calls use_devnull_for_missing() first, as long-lived Unix tools
do at start.

Every line that a command of tools/ writes to stderr goes through say():
a stderr that cannot be written (a full device, a pipe whose reader has
gone) loses the line, and the command goes on and ends as it would have.
"""

import contextlib
import fcntl
import os
import sys

# (descriptor, the stream that uses it, the access it needs)
STANDARD = ((0, 'stdin', os.O_RDONLY), (1, 'stdout', os.O_WRONLY), (2, 'stderr', os.O_WRONLY))


def usable(fd, access):
    """True when ``fd`` is open for ``access`` (O_RDONLY or O_WRONLY), or
    for both."""
    try:
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    except OSError:  # closed
        return False
    mode = flags & os.O_ACCMODE
    return not flags & os.O_PATH and mode in (access, os.O_RDWR)


def use_devnull_for_missing():
    """Opens /dev/null, the way it is used, on each of descriptors 0, 1 and
    2 that is closed or not open that way. The interpreter gives a stream
    of a descriptor that was closed at its start as None: that stream is
    made anew on /dev/null, so that a line printed to it goes nowhere
    rather than to stdout (print's file=None)."""
    for fd, name, access in STANDARD:
        if usable(fd, access):
            continue
        null = os.open(os.devnull, access)  # lands on fd itself when fd is closed: the lower ones are open now
        if null == fd:
            os.set_inheritable(fd, True)
        else:
            os.dup2(null, fd)
            os.close(null)
        if getattr(sys, name) is None:
            stream = open(fd, 'r' if fd == 0 else 'w', buffering=1 if fd == 2 else -1,
                          errors='backslashreplace' if fd == 2 else None, closefd=False)
            setattr(sys, name, stream)
            setattr(sys, '__%s__' % name, stream)


def write_stderr(data):
    """Writes the bytes ``data`` to stderr at once, past sys.stderr's
    buffer, best effort: what cannot be written is dropped, and nothing
    else changes."""
    view = memoryview(data)
    with contextlib.suppress(OSError):
        while view:
            view = view[os.write(2, view):]


def say(line):
    """Writes ``line`` and a line break to stderr, as write_stderr() does."""
    write_stderr((line + '\n').encode('utf-8', 'backslashreplace'))


def end_with(line, status):
    """Says ``line``, then ends the command with ``status``."""
    say(line)
    raise SystemExit(status)
