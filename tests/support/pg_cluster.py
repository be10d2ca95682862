"""Throwaway PostgreSQL clusters for tests, CI and the local demo.

A cluster is made with the Debian server binaries under
/usr/lib/postgresql/<version>/bin (the newest installed version is used).
When we run as root, every server command runs as the ``postgres`` user
through ``runuser``, because the server refuses to run as root.

The cluster listens on 127.0.0.1 only, keeps its unix socket inside its own
data folder (so no other cluster's socket folder is touched), asks for a
password over TCP (scram-sha-256) and runs with fsync off unless asked
otherwise.

Library use (unittest)::

    from pg_cluster import PgCluster

    with PgCluster() as pg:
        pg.create_database('testdb')
        pg.psql('CREATE TABLE t (id int)', db='testdb')
        print(pg.psql('SELECT count(*) FROM t', db='testdb'))  # '0\\n'
        settings = pg.dsn_kwargs('testdb')  # host/port/user/password/database

Script use (the README's demo command)::

    python3 pg_cluster.py demo --dir DIR [--port PORT]

creates a persistent cluster in DIR on first use (with a ``demo`` database
holding ``users`` and ``orders``), starts it if it is not running, and prints
POSTGRES_HOST=..., POSTGRES_PORT=..., POSTGRES_DB=..., POSTGRES_USER=...,
POSTGRES_PASSWORD=... lines. A port that another program holds ends it with
one line that names HALVARINE_DEMO_PG_PORT, the serve command's setting. DIR
is used only when no other user can change it or the way to it (see
make_own_folder; a missing DIR is created so), and only when the server can
run in it; otherwise one line names HALVARINE_DEMO_PG_DIR, and nothing is
written there.

    python3 pg_cluster.py stop --dir DIR

stops such a cluster (``bash tools/serve.sh --stop-demo`` runs this).
"""

import signal

if __name__ == '__main__':
    # Ctrl-C during a serve start ends the demo check at once, without a
    # traceback (an initdb it interrupts is redone by the next start). A
    # serve command ended by SIGTERM leaves this to finish the start; its
    # settings then go to a pipe that nobody reads, which ends it quietly.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)

import argparse
import contextlib
import errno
import fcntl
import glob
import os
import pwd
import re
import secrets
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

PG_ROOT = '/usr/lib/postgresql'
SERVER_USER = 'postgres'
HOST = '127.0.0.1'

# Files inside a cluster folder (base_dir).
DATA_SUBDIR = 'data'
PASSWORD_FILE = 'superuser-password'
CONF_FILE = 'cluster.conf'  # included from postgresql.conf, rewritten at start
LOG_FILE = 'server.log'  # inside the data folder, written by the server user


class PgClusterError(RuntimeError):
    """A cluster command failed; the message carries the command's output."""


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


class PortTakenError(PgClusterError):
    """The fixed port of a cluster is held by another program."""

    def __init__(self, port):
        super().__init__('port %d on %s is taken by another program' % (port, HOST))
        self.port = port


def find_bin_dir():
    """Return the bin folder of the newest installed PostgreSQL version."""
    candidates = []
    for path in glob.glob(os.path.join(PG_ROOT, '*', 'bin')):
        version = os.path.basename(os.path.dirname(path))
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


def _server_ids():
    entry = pwd.getpwnam(SERVER_USER)
    return entry.pw_uid, entry.pw_gid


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


def _way_reason(st, uid):
    """Why another user could change what lies in the folder ``st`` on the
    way to a cluster folder, or None: it must be root's or the user's, and
    one that group or others can write must have the sticky bit, which keeps
    them from renaming or removing what is not theirs."""
    if st.st_uid not in (0, uid):
        return 'which is owned by another user'
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not st.st_mode & stat.S_ISVTX:
        return 'which group or others can write without the sticky bit'
    return None


def _folder_reason(st, uid):
    """Why the cluster folder ``st`` itself is not the user's own, or None."""
    if st.st_uid != uid:
        return 'is owned by another user'
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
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
    parts = os.path.join(os.getcwd(), path).split('/')[::-1]  # a stack: the next name last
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
            raise UnusableFolderError(path, 'cannot be made: %s' % exc) from None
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


def own_folder(path):
    """The real path of the existing folder ``path`` when it is the running
    user's own and no other user can change it or the way to it (see
    make_own_folder); None when it is not there."""
    folder, rest = _walk(path)
    return None if rest else folder


def make_own_folder(path):
    """Create the folder ``path`` (and its missing parents) private to the
    running user, apart from the search permission that the server user
    needs, and return its real path. A folder already there is used only when
    it is the user's own and not writable by group or others; every folder
    above it must be root's or the user's, and sticky when group or others
    can write it; every symlink on the way root's or the user's. Otherwise
    another user could swap the folder or plant files in it. A path that
    holds a line break, or too long for the server's socket, is refused
    before anything is made."""
    if '\n' in path:
        raise UnusableFolderError(path, 'holds a line break, which the server\'s settings cannot hold')
    while True:
        folder, rest = _walk(path)
        real = os.path.join(folder, *rest)
        if '\n' in real:
            raise UnusableFolderError(path, 'leads to %s, which holds a line break' % _shown(real))
        if len(os.fsencode(real)) > MAX_FOLDER_BYTES:
            raise UnusableFolderError(
                path, 'is too long for the server\'s socket: %s has %d bytes, and at most %d fit'
                % (real, len(os.fsencode(real)), MAX_FOLDER_BYTES))
        if not rest:
            return folder
        try:
            os.mkdir(os.path.join(folder, rest[0]), 0o711)
        except FileExistsError:
            pass  # made meanwhile: the next walk judges it
        except OSError as exc:
            raise UnusableFolderError(path, 'cannot be made: %s' % exc) from None


def _shown(path):
    """``path`` on one line."""
    return path.replace('\n', '\\n')


def _open_new(path, flags, mode=0o600):
    """Open ``path`` for writing, creating it, never through a symlink."""
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | flags, mode)


def _write_private(path, text, owner=None, flags=os.O_TRUNC):
    """Write ``text`` to a file readable by its owner only (``owner``, a
    (uid, gid) pair, when given); os.O_EXCL for ``flags`` when the file
    must be new."""
    fd = _open_new(path, flags)
    with os.fdopen(fd, 'w', encoding='utf-8') as f:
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
        self._base_dir = os.path.join(os.getcwd(), base_dir) if base_dir else None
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
    def base_dir(self):
        return self._base_dir

    @property
    def data_dir(self):
        return os.path.join(self._base_dir, DATA_SUBDIR)

    @property
    def log_path(self):
        return os.path.join(self.data_dir, LOG_FILE)

    def dsn_kwargs(self, db='postgres'):
        """Connection settings as keyword values (never one joined string)."""
        return {'host': self.host, 'port': self.port, 'user': self.user,
                'password': self.password, 'database': db}

    def env(self, db='postgres'):
        """The settings under the names the connector host reads."""
        return {'POSTGRES_HOST': self.host, 'POSTGRES_PORT': str(self.port),
                'POSTGRES_DB': db, 'POSTGRES_USER': self.user,
                'POSTGRES_PASSWORD': self.password}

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

    def _run(self, argv, timeout=60, input=None, env=None):
        return subprocess.run(argv, cwd='/', input=input, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=timeout)

    def _pg_ctl(self, *args, timeout=60):
        argv = self._as_server([os.path.join(self._bin, 'pg_ctl'),
                                '-D', self.data_dir] + list(args))
        return self._run(argv, timeout=timeout)

    def _log_tail(self, lines=20):
        try:
            with open(self.log_path, encoding='utf-8', errors='replace') as f:
                return ''.join(f.readlines()[-lines:])
        except OSError:
            return ''

    def initialised(self):
        return (self._base_dir is not None
                and os.path.isfile(os.path.join(self.data_dir, 'PG_VERSION')))

    def init(self):
        """Create the cluster folder and run initdb, unless a cluster is
        already there."""
        if self._base_dir is None:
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
                shutil.rmtree(leftover)  # of an interrupted initdb
        os.mkdir(data, 0o700)
        # initdb reads the password from a file the server user can read;
        # it is removed as soon as initdb has run (one left by a run that was
        # killed is replaced).
        init_pw = os.path.join(self._base_dir, 'initdb-pw')
        server = _server_ids() if _is_root() else None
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
            raise PgClusterError('initdb failed (%d):\n%s%s' % (
                proc.returncode, proc.stdout, proc.stderr))
        # Settings that change between starts (the port) live in an included
        # file that start() rewrites.
        fd = _open_new(os.path.join(data, 'postgresql.conf'), os.O_APPEND)
        with os.fdopen(fd, 'a', encoding='utf-8') as f:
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
            "unix_socket_directories = %s" % _conf_literal(self.data_dir),
            "password_encryption = 'scram-sha-256'",
            'fsync = %s' % ('on' if self._fsync else 'off'),
        ]
        if not self._fsync:
            lines += ['synchronous_commit = off', 'full_page_writes = off']
        # The data folder belongs to the server user: its files are opened
        # without following a symlink that user may have put there.
        _write_private(os.path.join(self.data_dir, CONF_FILE), '\n'.join(lines) + '\n',
                       owner=_server_ids() if _is_root() else None)

    def running_port(self):
        """Port of the running server of this cluster, or None.

        The process that postmaster.pid names counts only when it runs as
        the server user and was started as the server of this data folder: a
        file left by a server that died names a process id that any program,
        another user's too, may have now, and that program may hold the port
        to read the password that a client sends it."""
        if not self.initialised():
            return None
        try:
            with open(os.path.join(self.data_dir, 'postmaster.pid'),
                      encoding='utf-8') as f:
                lines = f.read().split('\n')
            pid, port = int(lines[0]), int(lines[3])
            server_uid = _server_ids()[0] if _is_root() else os.geteuid()
            if _process_uids(pid) != (server_uid, server_uid):
                return None
            with open('/proc/%d/cmdline' % pid, 'rb') as f:
                argv = f.read().split(b'\0')
            if not any(flag == b'-D' and os.path.samefile(folder, self.data_dir)
                       for flag, folder in zip(argv, argv[1:])):
                return None
        except (OSError, ValueError, IndexError):
            return None
        return port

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
            proc = self._pg_ctl('-l', self.log_path, '-w', '-t', str(timeout),
                                'start', timeout=timeout + 30)
            if proc.returncode == 0:
                return
            log = self._log_tail()
            # Another process may have taken the port after we picked it.
            if 'could not bind' not in log and 'in use' not in log:
                break
            if fixed:
                raise PortTakenError(self._port)
        raise PgClusterError('PostgreSQL did not start (%d):\n%s%s\nlog:\n%s'
                             % (proc.returncode, proc.stdout, proc.stderr,
                                self._log_tail()))

    def stop(self):
        """Fast shutdown (open sessions are rolled back); no-op if stopped."""
        if not self.initialised() or not self.is_running():
            return
        proc = self._pg_ctl('-m', 'fast', '-w', '-t', '60', 'stop', timeout=90)
        if proc.returncode != 0 and self.is_running():
            raise PgClusterError('pg_ctl stop failed:\n%s%s' % (
                proc.stdout, proc.stderr))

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
                shutil.rmtree(self._base_dir, ignore_errors=True)
                self._base_dir = None

    # ------------------------------------------------------------------ SQL
    def psql(self, sql, db='postgres', check=True):
        """Run SQL through psql as the superuser over TCP and return stdout.

        Output is unaligned with tuples only (``-At``): one row per line,
        columns joined by ``|``.  The first failing statement stops the run
        and raises PgClusterError carrying psql's error text."""
        env = dict(os.environ)
        for key in list(env):
            if key.startswith('PG'):
                del env[key]  # no outside PGSERVICE, PGOPTIONS, ... leaking in
        env['PGPASSWORD'] = self._password
        env['PGCONNECT_TIMEOUT'] = '10'
        argv = [os.path.join(self._bin, 'psql'), '-X', '-q', '-A', '-t',
                '-v', 'ON_ERROR_STOP=1', '-h', HOST, '-p', str(self._port),
                '-U', self._user, '-d', db, '-f', '-']
        proc = self._run(argv, input=sql, env=env, timeout=120)
        if check and proc.returncode != 0:
            raise PgClusterError('psql failed (%d): %s' % (
                proc.returncode, proc.stderr.strip()))
        return proc.stdout

    def database_exists(self, name):
        out = self.psql('SELECT 1 FROM pg_database WHERE datname = %s'
                        % _quote_literal(name))
        return out.strip() == '1'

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


DEMO_LOCK = 'demo.lock'
# Written once the demo database holds its tables; the settings other than
# the port and the password, as KEY=VALUE lines. The serve command takes a
# running server with this file as ready without asking it.
DEMO_READY = 'demo-ready'


def demo(base_dir, port=None):
    """Create or reuse the persistent demo cluster; return it running.

    Starts made together (two client sessions opened at once) take turns:
    the second finds the server the first one started. The folder is used
    only when it is the running user's own (FolderNotOwnError), before
    anything is written there."""
    base_dir = make_own_folder(base_dir)
    lock = _open_new(os.path.join(base_dir, DEMO_LOCK), 0)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _demo_locked(base_dir, port)
    finally:
        os.close(lock)


def _demo_locked(base_dir, port):
    cluster = PgCluster(base_dir=base_dir, port=port, fsync=True)
    ready = os.path.join(base_dir, DEMO_READY)
    if not cluster.initialised() and os.path.exists(ready):
        os.unlink(ready)  # from a cluster that is no longer there
    cluster.init()
    cluster.start()
    # One psql run: the database when it is missing, then its tables and rows
    # when they are missing (the serve command runs this on every start).
    cluster.psql("SELECT 'CREATE DATABASE %s' WHERE NOT EXISTS "
                 "(SELECT 1 FROM pg_database WHERE datname = %s)\\gexec\n"
                 "\\connect %s\n%s" % (_quote_ident(DEMO_DB), _quote_literal(DEMO_DB),
                                         _quote_ident(DEMO_DB), DEMO_SQL))
    settings = cluster.env(DEMO_DB)
    _write_private(ready, ''.join('%s=%s\n' % (key, settings[key])
                                  for key in ('POSTGRES_HOST', 'POSTGRES_DB', 'POSTGRES_USER')))
    return cluster


def main(argv=None):
    parser = argparse.ArgumentParser(
        description='Persistent local PostgreSQL for the demo command.')
    sub = parser.add_subparsers(dest='command', required=True)
    p_demo = sub.add_parser('demo', help='create/start the demo cluster and '
                            'print its settings as KEY=VALUE lines')
    p_demo.add_argument('--dir', required=True, help='cluster folder')
    p_demo.add_argument('--port', type=int, default=None,
                        help='TCP port on 127.0.0.1 (default: keep the '
                        'running one, else a free one)')
    p_stop = sub.add_parser('stop', help='stop the cluster in --dir')
    p_stop.add_argument('--dir', required=True, help='cluster folder')
    args = parser.parse_args(argv)
    if args.command == 'demo' and args.port is not None and not 1 <= args.port <= 65535:
        print('pg_cluster: --port must be from 1 to 65535, got %d' % args.port, file=sys.stderr)
        return 2
    try:
        if args.command == 'stop':
            folder = own_folder(args.dir)  # its postmaster.pid names whom to stop
            cluster = PgCluster(base_dir=folder) if folder else None
            if not cluster or not cluster.is_running():
                print('pg_cluster: no server running in %s' % _shown(args.dir), file=sys.stderr)
                return 0
            cluster.stop()
            print('pg_cluster: stopped the server in %s' % _shown(args.dir), file=sys.stderr)
            return 0
        cluster = demo(args.dir, args.port)
    except PortTakenError as exc:
        print('pg_cluster: %s; set HALVARINE_DEMO_PG_PORT to a free port' % exc,
              file=sys.stderr)
        return 1
    except FolderNotOwnError as exc:
        print('pg_cluster: the demo folder %s %s; HALVARINE_DEMO_PG_DIR must name a '
              'folder of your own that others cannot write' % (_shown(args.dir), exc.reason),
              file=sys.stderr)
        return 1
    except UnusableFolderError as exc:
        print('pg_cluster: the demo folder %s %s; set HALVARINE_DEMO_PG_DIR to another folder'
              % (_shown(args.dir), exc.reason), file=sys.stderr)
        return 1
    except (PgClusterError, OSError, subprocess.SubprocessError) as exc:
        print('pg_cluster: %s' % exc, file=sys.stderr)
        return 1
    for key, value in cluster.env(DEMO_DB).items():
        print('%s=%s' % (key, value))
    return 0


if __name__ == '__main__':
    sys.exit(main())
