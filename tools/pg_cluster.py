"""PostgreSQL clusters: the serve command's demo database, and the tests'
throwaway clusters.

A cluster is made with the Debian server binaries under
/usr/lib/postgresql/<version>/bin (the newest installed version is used).
When we run as root, every server command runs as the ``postgres`` user
through ``runuser``, because the server refuses to run as root.

The cluster listens on 127.0.0.1 only, keeps its unix socket inside its own
data folder (so no other cluster's socket folder is touched), asks for a
password (scram-sha-256) on both and runs with fsync off unless asked
otherwise. The engine's own connections (psql) and the serve command's
connector reach the server through that socket, never over TCP: after a stop
any local user may take the port and ask a client for its password, while the
data folder only the server's user can write.

Library use (unittest)::

    from pg_cluster import PgCluster

    with PgCluster() as pg:
        pg.create_database('testdb')
        pg.psql('CREATE TABLE t (id int)', db='testdb')
        print(pg.psql('SELECT count(*) FROM t', db='testdb'))  # '0\\n'
        settings = pg.env('testdb')  # POSTGRES_HOST, POSTGRES_PORT, ...

Script use (the serve command's demo database)::

    python3 pg_cluster.py demo --dir=DIR [--port=PORT]

creates a persistent cluster in DIR on first use (with a ``demo`` database
holding ``users`` and ``orders``), starts it if it is not running, and prints
POSTGRES_HOST=..., POSTGRES_PORT=..., POSTGRES_DB=..., POSTGRES_USER=...,
POSTGRES_PASSWORD=... lines (the host is the folder of the server's socket,
DIR/data). A folder whose real path holds a comma, which libpq would read
in that host as a list of hosts, serves through the serve command alone:
the command then ends with one line that says so, having printed, made and
started nothing. A port that another program holds ends it with
one line that names HALVARINE_DEMO_PG_PORT, the serve command's setting; a
server that will not start, with one line that gives the server's own words
and where its log is. DIR
is used only when no other user can change it, the way to it or anything
in it (see check_folder; a missing DIR is created so), and only when the
server can run in it; otherwise one line names HALVARINE_DEMO_PG_DIR, and
nothing is written there. No part of DIR is ever read by a shell or taken
as a separator of a server setting.

    python3 pg_cluster.py stop --dir=DIR

stops such a cluster (``bash tools/serve.sh --stop-demo`` runs this), with
the lock that starts take, so that a start waits for the stop to end, and a
stop for the start in progress.

    python3 pg_cluster.py check --dir=DIR --port=PORT HOST [WORD...]
    python3 pg_cluster.py serve --dir=DIR --port=PORT HOST [WORD...]

are the serve command's steps, and their lines name serve.sh. HOST is the
host script and WORDs its words (the module, then NAME=VALUE words): when
they or the environment name a server of the user's own, in any form the
host reads (connector_args.names_a_server), the demo is not used, and
neither step judges, reads or starts it: ``check`` does nothing and
``serve`` runs the host as it was given. Otherwise PORT is
HALVARINE_DEMO_PG_PORT as the user gave it, and is judged here; ``check``
judges DIR as ``demo`` would and makes nothing (a start runs it before a
build); ``serve`` takes the settings of the running demo from its files (or
starts it as ``demo`` does when anything is missing), puts them in the
environment in place of libpq's own variables (every PG... name, which the
user's shell may hold) and runs the Python script HOST with the WORDs in
this same interpreter, so that a start runs one interpreter. The host it
is given names the socket's folder through a descriptor that this process
holds open (/proc/self/fd/N): the connector reaches that very folder for as
long as it runs, whatever its path holds (a comma, which libpq reads as a
list of hosts; bytes that are not UTF-8) and whatever later becomes of the
path.

Give DIR as --dir=DIR: a folder whose name starts with "-" is no option then.
"""

import signal

if __name__ == '__main__' and signal.getsignal(signal.SIGINT) != signal.SIG_IGN:
    # Ctrl-C while the modules load ends the command at once, without a
    # traceback; main() then sets what a signal does during its work. (The
    # serve command starts the interpreter with the signals blocked, which
    # main() lifts: this covers a run by hand.) One ignored when the command
    # started stays ignored, here and in the host (see main).
    signal.signal(signal.SIGINT, signal.SIG_DFL)

import collections
import contextlib
import errno
import fcntl
import functools
import os
import pwd
import re
import socket
import stat
import subprocess
import sys
import time
# Every serve start of the demo imports this module, and most of them only
# read the running demo's files: secrets, shutil and tempfile are imported
# where a cluster is made or removed.

import std_fds

PG_ROOT = '/usr/lib/postgresql'
SERVER_USER = 'postgres'
HOST = '127.0.0.1'

# Files inside a cluster folder (base_dir).
DATA_SUBDIR = 'data'
PASSWORD_FILE = 'superuser-password'
INIT_PW_FILE = 'initdb-pw'  # the password for initdb, while it runs
DEMO_LOCK = 'demo.lock'  # held while a start checks or starts the demo
# Written once the demo database holds its tables; the settings other than
# the port and the password, as KEY=VALUE lines. The serve command takes a
# running server with this file as ready without asking it.
DEMO_READY = 'demo-ready'
CONF_FILE = 'cluster.conf'  # included from postgresql.conf, rewritten at start
LOG_FILE = 'server.log'  # inside the data folder, written by the server user


class PgClusterError(RuntimeError):
    """A cluster command failed; the message carries the command's output."""

    def __init__(self, message, output=''):
        super().__init__(message)
        self.output = output  # what the command said, on one line


class FolderNotOwnError(PgClusterError):
    """A cluster folder that is not the running user's own: another user, or
    anyone at all, could change what is in it."""

    def __init__(self, path, reason):
        super().__init__('the folder %s %s' % (path, reason))
        self.reason = reason


class UnusableFolderError(PgClusterError):
    """A cluster folder that cannot be made, or that the server could not
    run in."""

    def __init__(self, path, reason):
        super().__init__('the folder %s %s' % (path, reason))
        self.reason = reason


class InitdbError(PgClusterError):
    """initdb could not make a cluster in a folder."""

    def __init__(self, path, reason):
        super().__init__('initdb could not make the cluster in %s: %s' % (path, reason))
        self.reason = reason


class PortTakenError(PgClusterError):
    """The fixed port of a cluster is held by another program."""

    def __init__(self, port):
        super().__init__('port %d on %s is taken by another program' % (port, HOST))


def find_bin_dir():
    """Return the bin folder of the newest installed PostgreSQL version."""
    candidates = []
    try:
        versions = [entry.name for entry in os.scandir(PG_ROOT)]
    except OSError:
        versions = []
    for version in versions:
        path = os.path.join(PG_ROOT, version, 'bin')
        if not (os.path.isfile(os.path.join(path, 'initdb'))
                and os.path.isfile(os.path.join(path, 'pg_ctl'))):
            continue
        key = tuple(int(p) for p in re.findall(r'\d+', version))
        candidates.append((key, path))
    if not candidates:
        raise PgClusterError(
            'no PostgreSQL server found under %s/*/bin (install the Debian '
            'package "postgresql")' % PG_ROOT)
    candidates.sort()
    return candidates[-1][1]


def free_port():
    """Ask the kernel for a currently unused TCP port on 127.0.0.1."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def port_taken(port):
    """True when another socket listens on ``port`` of 127.0.0.1 (the bind
    the server makes, address reuse included, fails as in use)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((HOST, port))
        except OSError as exc:
            return exc.errno == errno.EADDRINUSE
    return False


def _is_root():
    return os.geteuid() == 0


@functools.cache
def _server_ids():
    """(uid, gid) of the server's user; None while there is no such user (a
    new machine, before the first start installs the server, which makes
    it)."""
    try:
        entry = pwd.getpwnam(SERVER_USER)
    except KeyError:
        return None
    return entry.pw_uid, entry.pw_gid


def _server_owner():
    """(uid, gid) to give what the server's user must own: None when the
    server runs as the running user (only root hands things over)."""
    if not _is_root():
        return None
    ids = _server_ids()
    if ids is None:
        raise PgClusterError('no user %s to run the server as (install the Debian package "postgresql")'
                             % SERVER_USER)
    return ids


def _server_uid():
    """The user id the server runs as: the server user's when root starts
    it (the server refuses to run as root), the running user's otherwise;
    None when root has no server user yet, so that nothing is the server's."""
    if not _is_root():
        return os.geteuid()
    ids = _server_ids()
    return ids and ids[0]


def _absolute(path):
    """``path`` made absolute as the kernel reads it (no lexical clean-up,
    which would read "link/.." otherwise); the working folder is asked for
    only when ``path`` is relative, since it may have been removed."""
    return path if path.startswith('/') else os.path.join(os.getcwd(), path)


def _make_traversable(path):
    """Let the server user reach ``path``: add search (x) permission for
    others on every ancestor that lacks it.  Only search permission is added,
    never read, so folder listings stay private."""
    path = os.path.abspath(path)
    parts = []
    while True:
        parent = os.path.dirname(path)
        if parent == path:
            break
        parts.append(parent)
        path = parent
    for folder in parts:
        mode = os.stat(folder).st_mode
        if not mode & stat.S_IXOTH:
            os.chmod(folder, stat.S_IMODE(mode) | stat.S_IXOTH)


# The longest real path of a cluster folder: the server's socket,
# <folder>/data/.s.PGSQL.<port>, must fit the 107 bytes of a Unix socket
# name with a port of up to five digits.
MAX_FOLDER_BYTES = 107 - len('/data/.s.PGSQL.') - 5
MAX_SYMLINKS = 40  # as the kernel follows at most


def _others_can_write(st):
    """True when group or others may write the entry ``st``."""
    return bool(st.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


def _way_reason(st, uid):
    """Why another user could change what lies in the folder ``st`` on the
    way to a cluster folder, or None: it must be root's or the user's, and
    one that group or others can write must have the sticky bit, which keeps
    them from renaming or removing what is not theirs."""
    if st.st_uid not in (0, uid):
        return 'which is owned by another user'
    if _others_can_write(st) and not st.st_mode & stat.S_ISVTX:
        return 'which group or others can write without the sticky bit'
    return None


def _folder_reason(st, uid):
    """Why the cluster folder ``st`` itself is not the user's own, or None."""
    if st.st_uid != uid:
        return 'is owned by another user'
    if _others_can_write(st):
        return 'is writable by group or others'
    return None


def _walk(path):
    """Follow ``path`` as the kernel does (symlinks, trailing slashes, . and
    .. included), checking every folder and symlink on the way: return
    (folder, rest), the real path of the last folder that exists and the
    names still to create below it (none when ``path`` is there). Raises
    FolderNotOwnError when another user could change the folder or the way to
    it, UnusableFolderError when it cannot be made."""
    uid = os.geteuid()
    try:
        parts = _absolute(path).split('/')[::-1]  # a stack: the next name last
    except FileNotFoundError:
        raise UnusableFolderError(path, 'is relative to a working folder that was removed') from None
    folder, links, trailing = '/', 0, {'', '.'}
    while parts:
        name = parts.pop()
        if name in trailing:
            continue
        if name == '..':
            folder = os.path.dirname(folder)
            continue
        last = trailing.issuperset(parts)
        entry = os.path.join(folder, name)
        try:
            st = os.lstat(entry)
        except FileNotFoundError:
            rest = []
            missing = name
            for name in [missing] + parts[::-1]:
                if name == '..':
                    if rest:
                        rest.pop()
                    else:
                        folder = os.path.dirname(folder)
                elif name not in trailing:
                    rest.append(name)
            if rest[:1] == [missing]:
                return folder, rest  # all below a missing folder
            parts = rest[::-1]  # a later .. took the missing name back
            continue
        except OSError as exc:
            raise UnusableFolderError(path, 'cannot be made: %s' % exc.strerror) from None
        if stat.S_ISLNK(st.st_mode):
            if st.st_uid not in (0, uid):
                raise FolderNotOwnError(path, 'is a symlink owned by another user' if last else
                                        'lies behind %s, a symlink owned by another user' % entry)
            links += 1
            if links > MAX_SYMLINKS:
                raise UnusableFolderError(path, 'cannot be made: too many symlinks on the way')
            target = os.readlink(entry)
            if target.startswith('/'):
                folder = '/'
            parts.extend(target.split('/')[::-1])
        elif not stat.S_ISDIR(st.st_mode):
            if last:
                raise FolderNotOwnError(path, 'is not a folder')
            raise UnusableFolderError(path, 'cannot be made: %s is not a folder' % entry)
        else:
            reason = None if last else _way_reason(st, uid)
            if reason:
                raise FolderNotOwnError(path, 'lies in %s, %s' % (entry, reason))
            folder = entry
    reason = _folder_reason(os.stat(folder), uid)
    if reason:
        raise FolderNotOwnError(path, reason)
    return folder, []


# The part of a cluster folder that the engine hands to the server's user:
# the data folder (data.new while initdb makes it) with everything in it,
# and initdb's password file. The rest is the running user's alone.
SERVER_PART = (DATA_SUBDIR, DATA_SUBDIR + '.new', INIT_PW_FILE)
# What the engine itself opens in the cluster folder, and as what.
FOLDER_NAMES = (DATA_SUBDIR, DATA_SUBDIR + '.new')
FILE_NAMES = (PASSWORD_FILE, DEMO_READY, DEMO_LOCK, INIT_PW_FILE)
KINDS = {stat.S_IFDIR: 'a folder', stat.S_IFREG: 'a file', stat.S_IFLNK: 'a symlink', stat.S_IFIFO: 'a FIFO',
         stat.S_IFSOCK: 'a socket', stat.S_IFCHR: 'a device', stat.S_IFBLK: 'a device'}


def _entry_reason(name, st, owners, top):
    """Why the entry ``name`` (relative to the cluster folder, with its
    lstat ``st``) breaks the rule of check_contents, or None; ``owners``:
    the user ids that may own it; ``top``: it lies in the cluster folder
    itself. Returns (error class, reason)."""
    kind = stat.S_IFMT(st.st_mode)
    if kind == stat.S_IFSOCK and os.path.dirname(name) == DATA_SUBDIR and st.st_uid == _server_uid():
        return None  # the server's own socket
    if st.st_uid not in owners:
        return FolderNotOwnError, 'which is owned by another user'
    wanted = (stat.S_IFDIR if top and name in FOLDER_NAMES else
              stat.S_IFREG if top and name in FILE_NAMES else None)
    if wanted is not None and kind != wanted:
        return UnusableFolderError, 'which is %s, not %s' % (KINDS.get(kind, 'a special file'), KINDS[wanted])
    if kind not in (stat.S_IFDIR, stat.S_IFREG):
        return UnusableFolderError, 'which is %s, not a file or a folder' % KINDS.get(kind, 'a special file')
    if kind == stat.S_IFREG and st.st_nlink != 1:
        return FolderNotOwnError, 'which is linked from elsewhere too (%d hard links)' % st.st_nlink
    if _others_can_write(st):
        return FolderNotOwnError, 'which group or others can write'
    return None


def check_contents(path, folder, whole=True):
    """Raise FolderNotOwnError or UnusableFolderError unless everything
    below the cluster folder ``folder`` (the real path of ``path``) is
    what no other user could have made or could change: every entry the
    user's (or, in SERVER_PART, the server user's), a file a plain file
    with one link, a folder and a file writable by their owner alone, and
    nothing else but the server's socket in the data folder. What another
    user left there while the folder was open to others (a hard link to a
    file of the user's, a pg_hba.conf that trusts everyone) would take the
    password, or pass for a cluster. Entries are judged before any is
    opened: a FIFO never blocks the check.

    ``whole`` false judges the folder's own entries and the server's
    postmaster.pid alone: what a start that finds its server running reads
    (see demo_settings for why the rest cannot have changed)."""
    uid = os.geteuid()
    owners = {False: {uid}, True: {uid, _server_uid()}}  # by whether the entry lies in SERVER_PART
    folders = [('', False)]  # (name relative to folder, in SERVER_PART): a queue, so that the top comes first
    while folders:
        rel, server_part = folders.pop(0)
        try:
            with os.scandir(os.path.join(folder, rel)) as it:
                entries = sorted(it, key=lambda e: e.name)
        except (FileNotFoundError, NotADirectoryError):
            continue  # the running server's own files come and go
        except OSError as exc:
            what = 'holds %s, which' % rel if rel else 'itself'
            raise UnusableFolderError(path, '%s cannot be read: %s' % (what, exc.strerror)) from None
        for entry in entries:
            try:
                st = entry.stat(follow_symlinks=False)
            except FileNotFoundError:
                continue
            name = rel + '/' + entry.name if rel else entry.name
            in_server_part = server_part or (not rel and entry.name in SERVER_PART)
            _judge_entry(path, name, st, owners[in_server_part], not rel)
            if whole and stat.S_ISDIR(st.st_mode):
                folders.append((name, in_server_part))
    if not whole:
        name = DATA_SUBDIR + '/postmaster.pid'
        try:
            st = os.lstat(os.path.join(folder, name))
        except (FileNotFoundError, NotADirectoryError):
            return
        _judge_entry(path, name, st, owners[True], False)


def _judge_entry(path, name, st, owners, top):
    """Raise the error of _entry_reason for the entry ``name`` of the
    cluster folder ``path``, if it has one."""
    found = _entry_reason(name, st, owners, top)
    if found:
        error, reason = found
        raise error(path, 'holds %s, %s' % (name, reason))


def check_folder(path, whole=True):
    """Judge the cluster folder ``path`` as make_own_folder does, making
    nothing: return (folder, rest) as _walk does, the real path of the
    last folder there and the names still to create below it. ``whole``:
    as check_contents takes it."""
    if '\n' in path:
        raise UnusableFolderError(path, 'holds a line break, which the server\'s settings cannot hold')
    folder, rest = _walk(path)
    real = os.path.join(folder, *rest)
    if '\n' in real:
        raise UnusableFolderError(path, 'leads to %s, which holds a line break' % shown(real))
    size = len(os.fsencode(real))
    if size > MAX_FOLDER_BYTES:
        raise UnusableFolderError(
            path, 'is too long for the server\'s socket: %s has %d bytes, and at most %d fit'
            % (real, size, MAX_FOLDER_BYTES))
    if not rest:
        check_contents(path, folder, whole)
    return folder, rest


def own_folder(path, whole=True):
    """The real path of the existing cluster folder ``path`` when it passes
    check_folder; None when it is not there."""
    folder, rest = check_folder(path, whole)
    return None if rest else folder


def make_own_folder(path):
    """Create the folder ``path`` (and its missing parents) private to the
    running user, apart from the search permission that the server user
    needs, and return its real path. A folder already there is used only when
    it is the user's own and not writable by group or others; every folder
    above it must be root's or the user's, and sticky when group or others
    can write it; every symlink on the way root's or the user's. Otherwise
    another user could swap the folder or plant files in it. What the
    cluster finds in it must pass check_contents. A path that holds a line
    break, or too long for the server's socket, is refused before anything
    is made."""
    while True:
        folder, rest = check_folder(path)
        if not rest:
            return folder
        try:
            os.mkdir(os.path.join(folder, rest[0]), 0o711)
        except FileExistsError:
            pass  # made meanwhile: the next walk judges it
        except OSError as exc:
            raise UnusableFolderError(path, 'cannot be made: %s' % exc.strerror) from None


# The level of a line of the server's log ("... [pid] FATAL:  ...").
_LOG_LEVEL = re.compile(r'\b(DEBUG[1-5]|INFO|NOTICE|WARNING|ERROR|LOG|FATAL|PANIC|DETAIL|HINT|QUERY|CONTEXT|LOCATION'
                        r'|STATEMENT):  ')


def _fatal_words(text):
    """The first FATAL or PANIC line of the server's log text ``text``, with
    the DETAIL and HINT lines that follow it, each from its level on (no
    time, no process id); none when there is none."""
    words = []
    for line in text.splitlines():
        m = _LOG_LEVEL.search(line)
        if m is None:
            continue  # the rest of a statement that spans lines
        if not words:
            if m.group(1) in ('FATAL', 'PANIC'):
                words.append(line[m.start(1):])
        elif m.group(1) in ('DETAIL', 'HINT'):
            words.append(line[m.start(1):])
        else:
            break
    return words


# The server's words (C locale: initdb makes the cluster so) for a file
# system that takes nothing more in the cluster's folder.
_NO_ROOM = re.compile(r': (No space left on device|Disk quota exceeded|Read-only file system)\b')


def _initdb_words(proc):
    """Why the initdb run ``proc`` failed, on one line: the words of the
    server that it ran, where it gave some (_fatal_words), else initdb's
    own error, detail and hint lines; never its progress nor its notes on
    what it removes."""
    words = _fatal_words(proc.stderr) or [
        line[len('initdb: '):] for line in proc.stderr.splitlines()
        if line.startswith(('initdb: error: ', 'initdb: detail: ', 'initdb: hint: '))]
    return _said(*words) or _said(proc.stderr) or _said(proc.stdout)


def _said(*texts):
    """What a command or the server said, ``texts``, on one line: every
    run of white space, line breaks included, as one space."""
    return ' '.join(' '.join(texts).split())


def shown(text):
    """``text`` (a message that may hold any name) on one printable line: a
    byte that is not UTF-8 as \\xff, a line break as \\n, any other
    character that is not printed as itself escaped likewise."""
    text = os.fsencode(text).decode('utf-8', 'backslashreplace')
    return ''.join(c if c.isprintable() else c.encode('unicode_escape').decode('ascii') for c in text)


def say(line):
    """Write ``line`` to stderr as one printable line (shown), best effort."""
    std_fds.say(shown(line))


def _open_new(path, flags, mode=0o600):
    """Open ``path`` for writing, creating it, never through a symlink."""
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | flags, mode)


@contextlib.contextmanager
def _naming(path):
    """An OSError raised inside names ``path`` when it names no file: a
    write to a full file system says which error, not where."""
    try:
        yield
    except OSError as exc:
        if exc.filename is None:
            exc.filename = path
        raise


def _write_private(path, text, owner=None, flags=os.O_TRUNC):
    """Write ``text`` to a file readable by its owner only (``owner``, a
    (uid, gid) pair, when given); os.O_EXCL for ``flags`` when the file
    must be new."""
    fd = _open_new(path, flags)
    # A path in the text keeps the bytes of a name that is not UTF-8.
    with _naming(path), os.fdopen(fd, 'w', encoding='utf-8', errors='surrogateescape') as f:
        if owner:
            os.fchown(fd, *owner)
        f.write(text)


def _process_uids(pid):
    """The real and effective user ids of process ``pid``."""
    with open('/proc/%d/status' % pid, encoding='utf-8') as f:
        for line in f:
            if line.startswith('Uid:'):
                real, effective = line.split()[1:3]
                return int(real), int(effective)
    raise ValueError('no Uid line for process %d' % pid)


# What the postmaster.pid of a running server says: its process id, port,
# status ("ready", "starting", "stopping", ...) and start time (seconds
# since the epoch, as the server wrote it).
RunningServer = collections.namedtuple('RunningServer', 'pid port status started')


def _running_server(data_dir):
    """The RunningServer that the postmaster.pid of the data folder
    ``data_dir`` when the process it names runs as the server user and was
    started as the server of that folder; None when it does not, or when
    the file is not there or not whole.

    A file left by a server that died names a process id that any program,
    another user's too, may have now, and that program may hold the port to
    read the password that a client sends it. A server names its data
    folder with -D, relative to the folder it works in (which is that data
    folder once it runs) when pg_ctl started it there."""
    try:
        with open(os.path.join(data_dir, 'postmaster.pid'), 'rb') as f:
            lines = f.read().split(b'\n')
        pid, port = int(lines[0]), int(lines[3])
        started = lines[2].strip().decode('ascii')
        status = lines[7].strip().decode('ascii') if len(lines) > 7 else ''
        if _process_uids(pid) != (_server_uid(),) * 2:
            return None
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            argv = f.read().split(b'\0')
        cwd = b'/proc/%d/cwd' % pid
        if not any(flag == b'-D' and os.path.samefile(os.path.join(cwd, folder), data_dir)
                   for flag, folder in zip(argv, argv[1:])):
            return None
    except (OSError, ValueError, IndexError):
        return None
    return RunningServer(pid, port, status, started)


def open_socket_folder(data_dir):
    """(descriptor, host): the data folder ``data_dir``, where the server
    keeps its socket, held open, and the host under which libpq finds the
    socket through it, /proc/self/fd/N, in this process or in a child that
    keeps N. That host reaches the folder that was opened, whatever its path
    holds (a comma, which libpq reads as a list of hosts; bytes that are not
    UTF-8; more than a socket's name can take) and whatever becomes of the
    path afterwards: once the server has stopped, a connection finds no
    socket there and fails, and nothing is sent anywhere else."""
    fd = os.open(data_dir, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    return fd, '/proc/self/fd/%d' % fd


def _libpq_names(environ):
    """The names of libpq's own variables in ``environ`` (every PG...
    name), which the demo's connections go without: their route and
    credentials come from the demo alone. A PGHOSTADDR or a PGSERVICE of the
    user's would otherwise take a connection off the server's socket and
    onto TCP, where after a stop whoever holds the port receives the
    password."""
    return [name for name in environ if name.startswith('PG')]


def _quote_ident(name):
    return '"' + name.replace('"', '""') + '"'


def _quote_literal(text):
    return "'" + text.replace("'", "''") + "'"


def _conf_literal(text):
    """``text`` as a string of the server's settings file, where a
    backslash starts an escape."""
    return _quote_literal(text.replace('\\', '\\\\'))


class PgCluster:
    """A private PostgreSQL cluster.

    ``base_dir``: folder holding the cluster.  None makes a temporary folder
    that is removed when the context ends.  A given folder is kept, and an
    existing cluster in it is reused (its stored password is used then).
    ``port``: TCP port on 127.0.0.1; None picks a free one.
    ``password``: superuser password; None makes a random one.
    ``fsync``: keep fsync on (for clusters whose data should survive a crash).
    """

    def __init__(self, base_dir=None, port=None, password=None, fsync=False,
                 user=SERVER_USER):
        self._bin = find_bin_dir()
        self._own_dir = base_dir is None
        # Kept as given until init() follows it to its real path: a lexical
        # clean-up would read "link/.." otherwise than the kernel does.
        self._base_dir = _absolute(base_dir) if base_dir else None
        self._port = port
        self._port_fixed = port is not None
        self._password = password
        self._fsync = fsync
        self._user = user

    # ----------------------------------------------------------- properties
    @property
    def host(self):
        return HOST

    @property
    def port(self):
        return self._port

    @property
    def user(self):
        return self._user

    @property
    def password(self):
        return self._password

    @property
    def data_dir(self):
        return os.path.join(self._base_dir, DATA_SUBDIR)

    @property
    def log_path(self):
        return os.path.join(self.data_dir, LOG_FILE)

    def env(self, db='postgres'):
        """The settings under the names the connector host reads, over TCP."""
        return {'POSTGRES_HOST': self.host, 'POSTGRES_PORT': str(self.port),
                'POSTGRES_DB': db, 'POSTGRES_USER': self.user,
                'POSTGRES_PASSWORD': self.password}

    def socket_env(self, db='postgres'):
        """The same settings through the server's socket in its data
        folder, which no other user can write (libpq takes a host that
        starts with / for the folder of a Unix socket)."""
        return dict(self.env(db), POSTGRES_HOST=self.data_dir)

    # ------------------------------------------------------ context manager
    def __enter__(self):
        try:
            self.init()
            self.start()
        except BaseException:
            self.cleanup()
            raise
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    # ------------------------------------------------------------- commands
    def _as_server(self, argv):
        if _is_root():
            return ['runuser', '-u', SERVER_USER, '--'] + argv
        return argv

    def _run(self, argv, timeout=60, input=None, env=None, cwd='/', pass_fds=()):
        """Run a command to its end and return it (its output as text).

        It runs in a process group of its own, which is killed when this
        one is interrupted (a signal, a time-out): runuser passes on no
        SIGKILL, and an initdb left running would write on in a folder that
        the next start removes. The server that pg_ctl starts has a session
        of its own and keeps running."""
        try:
            with subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, errors='replace',
                                  start_new_session=True, pass_fds=pass_fds) as proc:
                try:
                    out, err = proc.communicate(input, timeout=timeout)
                except BaseException:
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(proc.pid, signal.SIGKILL)
                    raise
        except subprocess.TimeoutExpired:
            program = argv[argv.index('--') + 1] if argv[0] == 'runuser' else argv[0]
            raise PgClusterError('%s did not finish within %d s' % (os.path.basename(program), timeout)) from None
        return subprocess.CompletedProcess(argv, proc.returncode, out, err)

    def _pg_ctl(self, *args, timeout=60):
        # pg_ctl starts the server through a shell, with the data folder and
        # the log file in double quotes: it works in the data folder and
        # names both relative to it, so that no part of the folder's path
        # reaches the shell.
        argv = self._as_server([os.path.join(self._bin, 'pg_ctl'), '-D', '.'] + list(args))
        return self._run(argv, timeout=timeout, cwd=self.data_dir)

    def _log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except OSError:
            return 0

    def _server_words(self, since, proc):
        """Why the server failed, in its own words, on one line: the first
        FATAL or PANIC line that its log got from byte ``since`` on, with
        the DETAIL and HINT lines that follow it; pg_ctl's words (``proc``
        is its run) when the log got none."""
        try:
            with open(self.log_path, 'rb') as f:
                f.seek(since)
                text = f.read().decode('utf-8', 'replace')
        except OSError:
            text = ''
        words = _fatal_words(text)
        if not words:
            # pg_ctl's pointer to the log adds nothing to the line, which names it.
            words = [line for line in proc.stderr.splitlines() if line.strip() != 'Examine the log output.']
        return _said(*words) or _said(proc.stdout)

    def initialised(self):
        return (self._base_dir is not None
                and os.path.isfile(os.path.join(self.data_dir, 'PG_VERSION')))

    def init(self):
        """Create the cluster folder and run initdb, unless a cluster is
        already there."""
        if self._base_dir is None:
            import tempfile
            self._base_dir = tempfile.mkdtemp(prefix='pgcluster-')
        else:
            self._base_dir = make_own_folder(self._base_dir)
        # The folder itself stays private to its owner apart from search
        # permission, which the server user needs to reach the data folder.
        os.chmod(self._base_dir, 0o711)
        if _is_root():
            _make_traversable(self._base_dir)
        pw_path = os.path.join(self._base_dir, PASSWORD_FILE)

        if self.initialised():
            # A kept cluster must run with the server version that made it.
            with open(os.path.join(self.data_dir, 'PG_VERSION'),
                      encoding='utf-8') as f:
                made_by = os.path.join(PG_ROOT, f.read().strip(), 'bin')
            if os.path.isfile(os.path.join(made_by, 'pg_ctl')):
                self._bin = made_by
            if self._password is None:
                with open(pw_path, encoding='utf-8') as f:
                    self._password = f.read().rstrip('\n')
            if self._port is None:
                self._port = self._last_port()
            return

        if self._password is None:
            import secrets
            self._password = secrets.token_urlsafe(18)
        if '\n' in self._password or not self._password:
            raise ValueError('password must be non-empty and one line')
        # Kept for later reuse of a persistent cluster.
        _write_private(pw_path, self._password + '\n')

        # initdb works in a folder of its own, which becomes the data folder
        # once the cluster is complete: an interrupted run leaves no half
        # cluster that a later start would take for a whole one.
        data = self.data_dir + '.new'
        for leftover in (data, self.data_dir):
            if os.path.exists(leftover):
                import shutil
                shutil.rmtree(leftover)  # of an interrupted initdb
        os.mkdir(data, 0o700)
        # initdb reads the password from a file the server user can read;
        # it is removed as soon as initdb has run (one left by a run that was
        # killed is replaced).
        init_pw = os.path.join(self._base_dir, INIT_PW_FILE)
        server = _server_owner()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(init_pw)
        _write_private(init_pw, self._password + '\n', owner=server, flags=os.O_EXCL)
        if server:
            os.chown(data, *server, follow_symlinks=False)
        try:
            argv = self._as_server([
                os.path.join(self._bin, 'initdb'), '-D', data,
                '-U', self._user, '--pwfile=' + init_pw,
                '-E', 'UTF8', '--locale=C',
                '--auth-local=scram-sha-256', '--auth-host=scram-sha-256',
                '--no-instructions'] + ([] if self._fsync else ['--no-sync']))
            proc = self._run(argv, timeout=120)
        finally:
            os.unlink(init_pw)
        if proc.returncode != 0:
            raise InitdbError(self._base_dir, _initdb_words(proc))
        # Settings that change between starts (the port) live in an included
        # file that start() rewrites.
        conf = os.path.join(data, 'postgresql.conf')
        fd = _open_new(conf, os.O_APPEND)
        with _naming(conf), os.fdopen(fd, 'a', encoding='utf-8') as f:
            f.write("\ninclude_if_exists = '%s'\n" % CONF_FILE)
        os.rename(data, self.data_dir)

    def _last_port(self):
        """Port of the previous start of a reused cluster, or None."""
        try:
            with open(os.path.join(self.data_dir, CONF_FILE),
                      encoding='utf-8') as f:
                m = re.search(r'^port = (\d+)$', f.read(), re.M)
        except OSError:
            return None
        return int(m.group(1)) if m else None

    def _write_conf(self):
        lines = [
            "listen_addresses = '%s'" % HOST,
            'port = %d' % self._port,
            # A list of folders, separated by commas: the name in double
            # quotes is one folder whatever it holds.
            "unix_socket_directories = %s" % _conf_literal('"%s"' % self.data_dir.replace('"', '""')),
            "password_encryption = 'scram-sha-256'",
            'fsync = %s' % ('on' if self._fsync else 'off'),
        ]
        if not self._fsync:
            lines += ['synchronous_commit = off', 'full_page_writes = off']
        # The data folder belongs to the server user: its files are opened
        # without following a symlink that user may have put there.
        _write_private(os.path.join(self.data_dir, CONF_FILE), '\n'.join(lines) + '\n',
                       owner=_server_owner())

    def running_port(self, timeout=90):
        """Port of the running server of this cluster, or None (see
        _running_server for which process counts as that server). A server
        on its way down is waited for, and is None once it has stopped."""
        if not self.initialised():
            return None
        deadline = time.monotonic() + timeout
        while (server := _running_server(self.data_dir)) and server.status.startswith('stopping'):
            if time.monotonic() > deadline:
                raise PgClusterError('the server in %s is still stopping after %d s' % (self._base_dir, timeout))
            time.sleep(0.05)
        return server and server.port

    def is_running(self):
        return self.running_port() is not None

    def start(self, timeout=60, keep_port=False):
        """Start the server and wait until it accepts connections.

        Without a port given to the constructor, a port found taken at start
        is replaced by another free one, unless ``keep_port`` is set."""
        if not self.initialised():
            self.init()
        running = self.running_port()
        if running is not None:
            if self._port is None or running == self._port:
                self._port = running
                return
            if port_taken(self._port):  # keep the running server then
                raise PortTakenError(self._port)
            self.stop()
        fixed = self._port_fixed or keep_port
        attempts = 1 if fixed else 5
        for attempt in range(attempts):
            if self._port is None or attempt:
                self._port = free_port()
            if fixed and port_taken(self._port):
                raise PortTakenError(self._port)
            self._write_conf()
            since = self._log_size()
            proc = self._pg_ctl('-l', LOG_FILE, '-w', '-t', str(timeout),
                                'start', timeout=timeout + 30)
            if proc.returncode == 0:
                return
            # Another program may have taken the port after it was
            # checked. Only a bind that fails says so: the log's words may
            # say "in use" of other things (shared memory, a lock file).
            if not port_taken(self._port):
                break
            if fixed:
                raise PortTakenError(self._port)
        words = self._server_words(since, proc)
        if _NO_ROOM.search(words):  # the folder's file system: the folder's setting is the way out
            raise UnusableFolderError(self._base_dir, 'cannot be used: the server did not start (its log: %s): %s'
                                      % (self.log_path, words))
        raise PgClusterError('the server in %s did not start (its log: %s): %s'
                             % (self._base_dir, self.log_path, words))

    def stop(self):
        """Fast shutdown (open sessions are rolled back); no-op if stopped."""
        if not self.initialised() or not self.is_running():
            return
        since = self._log_size()
        proc = self._pg_ctl('-m', 'fast', '-w', '-t', '60', 'stop', timeout=90)
        if proc.returncode != 0 and self.is_running():
            raise PgClusterError('the server in %s did not stop (its log: %s): %s'
                                 % (self._base_dir, self.log_path, self._server_words(since, proc)))

    def restart(self):
        """Stop and start again on the same port."""
        self.stop()
        self.start(keep_port=True)

    def cleanup(self):
        """Stop the server; remove the folder if this object made it."""
        try:
            if self._base_dir is not None:
                self.stop()
        finally:
            if self._own_dir and self._base_dir is not None:
                import shutil
                shutil.rmtree(self._base_dir, ignore_errors=True)
                self._base_dir = None

    # ------------------------------------------------------------------ SQL
    def psql(self, sql, db='postgres', check=True):
        """Run SQL through psql as the superuser, through the server's
        socket, and return stdout.

        Output is unaligned with tuples only (``-At``): one row per line,
        columns joined by ``|``.  The first failing statement stops the run
        and raises PgClusterError carrying psql's error text."""
        env = dict(os.environ)
        for name in _libpq_names(env):
            del env[name]
        env['PGPASSWORD'] = self._password
        env['PGCONNECT_TIMEOUT'] = '10'
        folder, host = open_socket_folder(self.data_dir)
        try:
            argv = [os.path.join(self._bin, 'psql'), '-X', '-q', '-A', '-t',
                    '-v', 'ON_ERROR_STOP=1', '-h', host, '-p', str(self._port),
                    '-U', self._user, '-d', db, '-f', '-']
            proc = self._run(argv, input=sql, env=env, timeout=120, pass_fds=(folder,))
        finally:
            os.close(folder)
        if check and proc.returncode != 0:
            raise PgClusterError('psql failed (%d): %s' % (proc.returncode, proc.stderr.strip()),
                                 ' '.join(proc.stderr.split()))
        return proc.stdout

    def create_database(self, name):
        self.psql('CREATE DATABASE %s' % _quote_ident(name))


# ------------------------------------------------------------------- demo
DEMO_DB = 'demo'

DEMO_SQL = """
BEGIN;
CREATE TABLE IF NOT EXISTS users (
    id         serial PRIMARY KEY,
    username   text NOT NULL,
    email      text NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS orders (
    id         serial PRIMARY KEY,
    user_id    integer NOT NULL REFERENCES users (id),
    amount     numeric(10, 2) NOT NULL,
    status     text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);
INSERT INTO users (username, email, created_at)
SELECT * FROM (VALUES
    ('Alice Martin', 'alice@example.com', timestamptz '2024-01-15 09:30:00+00'),
    ('Bob Chen',     'bob@example.com',   timestamptz '2024-02-03 14:05:00+00'),
    ('Carla Diaz',   'carla@example.com', timestamptz '2024-03-21 18:45:00+00')
) AS v
WHERE NOT EXISTS (SELECT 1 FROM users);
INSERT INTO orders (user_id, amount, status, created_at)
SELECT u.id, v.amount, v.status, v.created_at
FROM (VALUES
    ('alice@example.com', 19.99::numeric,  'shipped',   timestamptz '2024-04-01 10:00:00+00'),
    ('alice@example.com', 5.50::numeric,   'pending',   timestamptz '2024-04-12 11:20:00+00'),
    ('bob@example.com',   120.00::numeric, 'delivered', timestamptz '2024-04-18 16:00:00+00'),
    ('carla@example.com', 42.10::numeric,  'cancelled', timestamptz '2024-05-02 08:15:00+00')
) AS v (email, amount, status, created_at)
JOIN users u ON u.email = v.email
WHERE NOT EXISTS (SELECT 1 FROM orders)
ORDER BY v.created_at;
COMMIT;
"""


def demo(base_dir, port=None):
    """Create or reuse the persistent demo cluster; return it running.

    Starts made together (two client sessions opened at once) take turns,
    with each other and with stop_demo: the second finds the server the
    first one started, and one that waited for a stop starts the server
    again. The folder is used only when it passes check_folder, before
    anything is written there, and again under the lock (PgCluster.init)
    before the server is looked at or started."""
    base_dir = make_own_folder(base_dir)
    with _demo_lock(base_dir):
        return _demo_locked(base_dir, port)


@contextlib.contextmanager
def _demo_lock(folder):
    """Held while a command looks at, starts, sets up or stops the demo's
    server in ``folder`` (a real path that passed check_folder), from its
    first look at the server to its last."""
    lock = _open_new(os.path.join(folder, DEMO_LOCK), 0)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
    finally:
        os.close(lock)


# One psql run: the database when it is missing, then its tables and rows
# when they are missing (the serve command runs this on every start).
DEMO_SETUP = ("SELECT 'CREATE DATABASE %s' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = %s)\\gexec\n"
              "\\connect %s\n%s" % (_quote_ident(DEMO_DB), _quote_literal(DEMO_DB), _quote_ident(DEMO_DB), DEMO_SQL))


def _demo_locked(base_dir, port):
    cluster = PgCluster(base_dir=base_dir, port=port, fsync=True)
    ready = os.path.join(base_dir, DEMO_READY)
    if not cluster.initialised() and os.path.exists(ready):
        os.unlink(ready)  # from a cluster that is no longer there
    cluster.init()
    for attempt in range(3):
        cluster.start()  # waits for a server on its way down to stop
        try:
            cluster.psql(DEMO_SETUP)
            break
        except PgClusterError as exc:
            # A server stopped by another hand than stop_demo's (pg_ctl
            # itself, a shutdown of the machine) may go down before psql
            # is through: started again, it is set up again.
            if cluster.is_running() or attempt == 2:
                raise PgClusterError('the demo database in %s could not be set up (its log: %s): %s'
                                     % (base_dir, cluster.log_path, exc.output or exc)) from None
    settings = cluster.socket_env(DEMO_DB)
    lines = ['%s=%s' % (key, settings[key]) for key in ('POSTGRES_HOST', 'POSTGRES_DB', 'POSTGRES_USER')]
    server = _running_server(cluster.data_dir)
    if server:
        lines.append(_judged_mark(server))  # init() judged the whole folder
    _write_private(ready, ''.join(line + '\n' for line in lines))
    return cluster


def _judged_mark(server):
    """The line of demo-ready that names the RunningServer ``server`` as
    the one that ran when the whole cluster folder was last judged."""
    return 'SERVER=%d %s' % (server.pid, server.started)


def running_demo(folder, port):
    """The demo's settings, as ``demo`` prints them, when its server runs
    ready on ``port``: read from the files that the server and the demo keep
    in ``folder`` (the real path that own_folder gives), without starting a
    program, for every session's start passes here. None when anything is
    missing or does not match, and when the whole folder was not judged
    while this server ran (demo-ready names the server then); demo()
    decides then."""
    server = _running_server(os.path.join(folder, DATA_SUBDIR))
    if not server or server.port != port or not server.status.startswith('ready'):
        return None
    try:
        # Its host line holds the folder's path, in the bytes of its name.
        with open(os.path.join(folder, DEMO_READY), encoding='utf-8', errors='surrogateescape') as f:
            lines = f.read().splitlines()
        with open(os.path.join(folder, PASSWORD_FILE), encoding='utf-8') as f:
            password = f.readline().rstrip('\n')
    except (OSError, ValueError):
        return None
    if not password or _judged_mark(server) not in lines:
        return None
    settings = dict(line.split('=', 1) for line in lines if line.startswith('POSTGRES_') and '=' in line)
    # The host is the socket's folder, whatever the file says: an earlier
    # version wrote 127.0.0.1 there.
    settings.update(POSTGRES_HOST=os.path.join(folder, DATA_SUBDIR), POSTGRES_PORT=str(port),
                    POSTGRES_PASSWORD=password)
    return settings


def stop_demo(folder):
    """Stop the demo server in ``folder`` (the real path that own_folder
    gives), with the demo's lock held from the first look at the server: a
    stop made while a start holds it (initdb, the server's start, the set-up)
    waits, then stops the server that the start made; a start that comes
    meanwhile waits, then starts it again. False when no server runs
    there."""
    with _demo_lock(folder):
        if not _running_server(os.path.join(folder, DATA_SUBDIR)):
            return False
        cluster = PgCluster(base_dir=folder)
        if not cluster.is_running():
            return False
        cluster.stop()
        return True


def demo_settings(path, port):
    """The settings of the demo in the folder ``path`` on ``port``: those of
    the running server when it is ready (running_demo), else those of
    demo(), which creates or starts it."""
    # Every session's start passes here, so a start that finds its server
    # running judges what it reads, whatever the size of the database: the
    # way to the folder, the folder and its own entries, and postmaster.pid.
    # The rest was judged whole while this server ran (running_demo takes
    # the server only when demo-ready names it, which demo() writes after
    # PgCluster.init judged the whole folder under the lock; a server that
    # another hand started, an earlier version of this engine say, is
    # judged whole once, by demo()). Since that walk, no other user can
    # have changed what lies below the folder's own entries: that walk found
    # every folder there the user's or the server user's and writable by its
    # owner alone, so no one else may add, remove or rename an entry in
    # one, and every file writable by its owner alone, so no one else may
    # change one; an entry's mode can be changed by its owner alone. The
    # folder itself and the way to it are judged again here: whoever may
    # write the folder could swap a whole entry, data included.
    folder = own_folder(path, whole=False)
    settings = folder and running_demo(folder, port)
    return settings or demo(path, port).socket_env(DEMO_DB)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Interrupted(BaseException):
    """A signal that stops a command arrived while it worked."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# While a command works, a signal raises Interrupted, once, so that the work
# unwinds and kills the commands it runs (see PgCluster._run). At any other
# moment (before, after, while it unwinds) it ends the process at once: an
# exception raised there, on the way out or in the interpreter's shutdown,
# would end in a traceback.
_raise_on_signal = False


def _interrupt(signum, frame):
    global _raise_on_signal
    if not _raise_on_signal:
        die_of(signum)
    _raise_on_signal = False
    raise Interrupted(signum)


def not_ignored(signals):
    """Those of ``signals`` that are not ignored. A stop signal ignored when
    the command started (nohup, a background job of a script, a client that
    keeps Ctrl-C for itself) stays ignored from the first step to the host:
    nothing sets a handler for it, and an interpreter started since keeps it
    ignored too."""
    return [signum for signum in signals if signal.getsignal(signum) != signal.SIG_IGN]


def die_of(signum):
    """End the process as ``signum`` ends one that sets no handler: at once,
    with no traceback, and a status that a shell shows as 128 + signum."""
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, (signum,))
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # not reached


def _run_host(host):
    """Runs the Python script host[0] with the words host[1:] in this
    interpreter, as if it had been started itself (as runpy.run_path does,
    without the modules it loads)."""
    import types
    for signum in not_ignored(STOP_SIGNALS):
        signal.signal(signum, signal.SIG_DFL)  # as a new interpreter has them; the host sets its own
    path = os.path.abspath(host[0])
    with open(path, 'rb') as f:
        code = compile(f.read(), path, 'exec')
    main_module = types.ModuleType('__main__')
    main_module.__file__ = path
    sys.modules['__main__'] = main_module
    sys.argv = host
    sys.path[0] = os.path.dirname(path)
    exec(code, main_module.__dict__)
    return 0


def _serve_words(argv):
    """The words of the serve command's steps as serve.sh gives them (serve
    or check, then --dir=DIR --port=PORT HOST [WORD...]), read without
    argparse, whose import would cost every start as much again as the
    folder check; None for any other form, which argparse reads."""
    if (len(argv) < 4 or argv[0] not in ('serve', 'check') or not argv[1].startswith('--dir=')
            or not argv[2].startswith('--port=')):
        return None
    import types
    return types.SimpleNamespace(command=argv[0], dir=argv[1][6:], port=argv[2][7:], host=argv[3:])


def _names_a_server(host):
    """True when the words of the host command ``host`` (HOST MODULE
    [WORD...]) or the environment name a server of the user's own, in any
    form the host reads them (connector_args): a variable, a HALVARINE_ARG_
    variable or a word. The demo is not used then. Words that the host
    cannot read end the command here with the host's own line."""
    import connector_args
    module = host[1] if len(host) > 1 else ''
    return connector_args.names_a_server(module.rsplit('.', 1)[-1], host[2:], os.environ)


def _port_setting(text):
    """The port that the serve command's HALVARINE_DEMO_PG_PORT ``text``
    gives (ASCII decimal digits, leading zeros allowed), or None when it
    names no port from 1 to 65535. The length is judged before the value:
    int() refuses a string of thousands of digits."""
    digits = text.lstrip('0')
    if not (text.isascii() and text.isdigit()) or len(digits) > 5 or not 1 <= int(digits or '0') <= 65535:
        return None
    return int(digits)


def _parse_args(argv):
    import argparse

    # argparse shows a value that it refuses by its repr; the line shows it
    # as given, a line break as \n and a byte that is not UTF-8 as \xff
    # (shown), as every other line does.
    class Parser(argparse.ArgumentParser):
        def error(self, message):  # one line, not the usage and the error
            self.exit(2, shown('pg_cluster: %s' % message) + '\n')

        def _check_value(self, action, value):
            if action.choices is not None and value not in action.choices:
                raise argparse.ArgumentError(action, "invalid choice: '%s' (choose from %s)"
                                             % (value, ', '.join(action.choices)))

    def port_number(text):  # judged as the serve command's setting is
        if not (text.isascii() and text.isdigit()):
            raise argparse.ArgumentTypeError("not a whole number: '%s'" % text)
        port = _port_setting(text)
        if port is None:
            raise argparse.ArgumentTypeError("not a port from 1 to 65535: '%s'" % text)
        return port
    parser = Parser(description='Persistent local PostgreSQL for the demo command.')
    sub = parser.add_subparsers(dest='command', required=True)
    p_demo = sub.add_parser('demo', help='create/start the demo cluster and '
                            'print its settings as KEY=VALUE lines')
    p_demo.add_argument('--dir', required=True, help='cluster folder (give it as --dir=DIR)')
    p_demo.add_argument('--port', type=port_number, default=None,
                        help='TCP port on 127.0.0.1 (default: keep the '
                        'running one, else a free one)')
    p_stop = sub.add_parser('stop', help='stop the cluster in --dir')
    p_stop.add_argument('--dir', required=True, help='cluster folder')
    p_check = sub.add_parser('check', help="the serve command's check of --dir and --port before a build; "
                             "makes nothing")
    p_check.add_argument('--dir', required=True, help='cluster folder')
    p_check.add_argument('--port', required=True, help='TCP port on 127.0.0.1, as HALVARINE_DEMO_PG_PORT gives it')
    p_check.add_argument('host', nargs=argparse.REMAINDER, help='HOST [WORD...], as serve takes them')
    p_serve = sub.add_parser('serve', help='the demo\'s settings in the environment, then the script HOST')
    p_serve.add_argument('--dir', required=True, help='cluster folder')
    p_serve.add_argument('--port', required=True, help='TCP port on 127.0.0.1, as HALVARINE_DEMO_PG_PORT gives it')
    p_serve.add_argument('host', nargs=argparse.REMAINDER, help='HOST [WORD...]')
    args = parser.parse_args(argv)
    if args.command == 'serve' and not args.host:
        parser.error('serve needs the host script')
    return args


def _command(args):
    """Run the command ``args`` names: (0, the demo's settings or None), or
    (1, None) when it failed, having said why in one line."""
    program = 'serve.sh' if args.command in ('check', 'serve') else 'pg_cluster'
    try:
        if args.command == 'serve':
            settings = demo_settings(args.dir, args.port)
            folder, settings['POSTGRES_HOST'] = open_socket_folder(settings['POSTGRES_HOST'])
            os.set_inheritable(folder, True)  # kept by a host that runs the connector in a program of its own
            return 0, settings
        if args.command == 'check':
            check_folder(args.dir)  # the port was judged by main()
        elif args.command == 'stop':
            folder = own_folder(args.dir)  # its postmaster.pid names whom to stop
            done = 'stopped the server' if folder and stop_demo(folder) else 'no server running'
            say('pg_cluster: %s in %s' % (done, args.dir))
        else:
            _check_printable(args.dir)
            return 0, demo(args.dir, args.port).socket_env(DEMO_DB)
        return 0, None
    except PortTakenError as exc:
        line = '%s; set HALVARINE_DEMO_PG_PORT to a free port' % exc
    except FolderNotOwnError as exc:
        line = ('the demo folder %s %s; HALVARINE_DEMO_PG_DIR must name a folder of your own that others cannot '
                'write' % (args.dir, exc.reason))
    except UnusableFolderError as exc:
        line = _unusable_line(args.dir, exc.reason)
    except InitdbError as exc:
        line = 'initdb could not make the cluster in %s (HALVARINE_DEMO_PG_DIR): %s' % (args.dir, exc.reason)
    except OSError as exc:
        line = _os_error_line(args.dir, exc)
    except (PgClusterError, subprocess.SubprocessError, ValueError) as exc:
        line = str(exc)
    say('%s: %s' % (program, line))
    return 1, None


def _check_printable(given):
    """Raise PgClusterError unless the settings of the demo in the folder
    ``given`` can be printed for use by hand: libpq reads a comma in a host
    as a separator of hosts, with no escape, so a POSTGRES_HOST that holds
    one would send a connection, and the password, to the folder named by
    the part before it, which another user may have made. The serve command
    reaches such a folder through a descriptor (open_socket_folder)."""
    folder, rest = check_folder(given)
    host = os.path.join(folder, *rest, DATA_SUBDIR)
    if ',' in host:
        raise PgClusterError('the demo folder %s serves only through the serve command (bash tools/serve.sh): '
                             'libpq would read its POSTGRES_HOST, %s, as a list of hosts split at each comma'
                             % (given, host))


def _unusable_line(given, reason):
    return 'the demo folder %s %s; set HALVARINE_DEMO_PG_DIR to another folder' % (given, reason)


def _os_error_line(given, exc):
    """The OSError ``exc`` as a line: its reason and the path it names, as
    the user gave it (``given``, the demo folder) when the path lies there."""
    if exc.filename is None:
        return exc.strerror or str(exc)
    name = os.fsdecode(exc.filename)
    with contextlib.suppress(OSError, ValueError):
        real = os.path.realpath(given)
        if name == real or name.startswith(real.rstrip('/') + '/'):
            inside = name[len(real):].lstrip('/')
            return _unusable_line(given, 'cannot be used: %s%s' % (inside + ': ' if inside else '', exc.strerror))
    return '%s: %s' % (name, exc.strerror)


def main(argv=None):
    std_fds.use_devnull_for_missing()  # before the demo's lock or any of its files is opened
    argv = sys.argv[1:] if argv is None else argv
    args = _serve_words(argv) or _parse_args(argv)
    if args.command in ('check', 'serve'):
        if args.host and _names_a_server(args.host):
            # The user's own server: no demo is judged, made, started or
            # read, and the host gets the environment as the user gave it.
            return _run_host(args.host) if args.command == 'serve' else 0
        given, args.port = args.port, _port_setting(args.port)
        if args.port is None:
            say("serve.sh: HALVARINE_DEMO_PG_PORT must be a port number from 1 to 65535, got '%s'" % given)
            return 2
    # A signal ends the command quietly, and a command it runs with it. The
    # serve command starts this interpreter with both signals blocked, so
    # that one sent while it starts waits for this handler (until then it
    # would end it with a traceback): it comes as soon as they are unblocked.
    global _raise_on_signal
    for signum in not_ignored(STOP_SIGNALS):
        signal.signal(signum, _interrupt)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    try:
        _raise_on_signal = True
        status, settings = _command(args)
        _raise_on_signal = False
    except Interrupted as exc:
        die_of(exc.signum)
    if status:
        return status
    if args.command == 'serve':
        for name in _libpq_names(os.environ):
            del os.environ[name]  # the host's connector reads none of them
        os.environ.update(settings)
        return _run_host(args.host)
    # The settings go to a pipe that a start reads; one that nobody reads
    # any more ends this quietly.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    for key, value in (settings or {}).items():
        sys.stdout.buffer.write(os.fsencode('%s=%s\n' % (key, value)))  # a path in the bytes of its name
    return 0


if __name__ == '__main__':
    sys.exit(main())
