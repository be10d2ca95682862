"""A throwaway server speaking the MongoDB wire protocol, for tests.

No MongoDB server is packaged for Debian, so tests use the in-memory Node
server in mongo_server/ (see mongo_server/setup.sh for what it installs).
It listens on 127.0.0.1 only and keeps everything in memory: a stopped or
restarted server has lost all its data.

Library use (unittest)::

    from mongo_server import MongoServer

    with MongoServer() as mongo:
        client_uri = mongo.uri          # "mongodb://127.0.0.1:PORT"
        ...

Script use: ``python3 mongo_server.py [--port PORT]`` runs a server in the
foreground, prints ``MONGO_URI=mongodb://127.0.0.1:PORT`` and serves until
interrupted.

Known differences from a real MongoDB server that matter to clients: see
the comment block at the end of this file.
"""

import argparse
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.join(HERE, 'mongo_server')
HOST = '127.0.0.1'


class MongoServerError(RuntimeError):
    """The server could not be installed or started."""


def ensure_installed(timeout=600):
    """Install the server's packages unless already present (idempotent,
    safe to call from several test processes at once)."""
    proc = subprocess.run(['bash', os.path.join(SERVER_DIR, 'setup.sh')],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=timeout)
    if proc.returncode != 0:
        raise MongoServerError('mongo_server/setup.sh failed (%d):\n%s'
                               % (proc.returncode, proc.stdout))


class MongoServer:
    """In-memory wire-protocol server on 127.0.0.1.

    ``port``: 0 picks a free port.  ``setup``: run the installer first if
    needed.  ``startup_timeout``: seconds to wait for the port line.
    """

    def __init__(self, port=0, setup=True, startup_timeout=30):
        if not isinstance(port, int) or not 0 <= port <= 65535:
            raise ValueError('port must be an integer in 0..65535')
        self._requested_port = port
        self._setup = setup
        self._timeout = startup_timeout
        self._proc = None
        self._port = None
        self._stderr = None

    @property
    def host(self):
        return HOST

    @property
    def port(self):
        return self._port

    @property
    def uri(self):
        if self._port is None:
            raise MongoServerError('server is not running')
        return 'mongodb://%s:%d' % (HOST, self._port)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def is_running(self):
        return self._proc is not None and self._proc.poll() is None

    def _stderr_text(self):
        if self._stderr is None:
            return ''
        self._stderr.seek(0)
        return self._stderr.read().decode('utf-8', 'replace')

    def start(self):
        """Start the server and wait until it listens.  Does nothing if it is
        already running."""
        if self.is_running():
            return
        node = shutil.which('node')
        if node is None:
            raise MongoServerError("'node' not found on PATH")
        if self._setup:
            ensure_installed()
            self._setup = False
        self._stderr = tempfile.TemporaryFile()
        # Standard input stays open as a pipe: the server stops when it
        # closes, so it cannot outlive this process even after a crash.
        self._proc = subprocess.Popen(
            [node, os.path.join(SERVER_DIR, 'server.mjs'),
             str(self._requested_port), '--stop-on-stdin-eof'],
            cwd=SERVER_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self._stderr)
        line = b''
        deadline = time.monotonic() + self._timeout
        with selectors.DefaultSelector() as sel:
            sel.register(self._proc.stdout, selectors.EVENT_READ)
            while not line.endswith(b'\n'):
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    self._abort('no port line within %ss' % self._timeout)
                chunk = os.read(self._proc.stdout.fileno(), 64)
                if not chunk:
                    self._abort('server exited with status %s'
                                % self._proc.wait())
                line += chunk
        try:
            self._port = int(line.decode('ascii').strip())
        except ValueError:
            self._abort('unexpected port line %r' % line)

    def _abort(self, why):
        self._kill()
        err = self._stderr_text()
        self._close_files()
        raise MongoServerError('wire-protocol server did not start: %s\n%s'
                               % (why, err))

    def _kill(self):
        if self._proc is None:
            return
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.wait()

    def _close_files(self):
        if self._proc is not None:
            for f in (self._proc.stdin, self._proc.stdout):
                if f is not None:
                    try:
                        f.close()
                    except OSError:
                        pass
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None
        self._proc = None

    def stop(self, timeout=10):
        """Stop the server (all data is gone afterwards).  The port number
        stays readable, so a test can check that clients see it down."""
        if self._proc is None:
            return
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        try:
            self._proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self._kill()
        self._close_files()

    def restart(self):
        """Stop and start again on the same port, with no data."""
        port = self._port
        self.stop()
        if port is not None:
            self._requested_port = port
        self.start()


def main(argv=None):
    parser = argparse.ArgumentParser(
        description='Run the in-memory wire-protocol server in the '
        'foreground.')
    parser.add_argument('--port', type=int, default=0,
                        help='TCP port on 127.0.0.1 (default: any free one)')
    args = parser.parse_args(argv)
    try:
        server = MongoServer(port=args.port)
        server.start()
    except (MongoServerError, ValueError, OSError) as exc:
        print('mongo_server: %s' % exc, file=sys.stderr)
        return 1
    print('MONGO_URI=%s' % server.uri, flush=True)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    try:
        server._proc.wait()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main())

# Differences from a real MongoDB server, seen with libmongoc 1.23
# (everything not listed worked: ping/hello, listCollections with nameOnly and
# authorizedCollections, listDatabases, insert one/many, duplicate ObjectId
# _id refused with code 11000, find with filters/projection/sort/skip/limit,
# getMore and killCursors, count and aggregate, update/updateMany with $set,
# $inc, $unset and upsert, replace, findAndModify, delete one/many, explicit
# sessions, dropping collections and databases, 5 MB documents):
#
# - _id values are forced into ObjectIds: a string _id is refused (error
#   code 11000, text "input must be a 24 character hex string, ..."), a
#   24-hex-digit string is stored as an ObjectId, an integer becomes an
#   ObjectId built from it (so {_id: 42} inserted twice is accepted twice and
#   {_id: 42} finds nothing), int64 and document _ids are refused.
# - Numbers are stored as JavaScript numbers: a double with an integral
#   value (2.0) comes back as int32, an int64 within int32 range as int32, an
#   int64 between 2^31 and 2^53 as a double; larger int64 values and
#   Decimal128 keep their types.
# - Updates are not checked as a server would: {$set: {"$inc": ...}} stores a
#   field named "$inc", and {$set: {_id: ...}} changes the _id; after such a
#   change, updates and deletes that reach that document fail with
#   "id.toHexString is not a function".
# - Secondary unique indexes are listed but not enforced.
# - The $type query operator matches every document; $where is refused.
# - A field order with _id not first is kept as sent.
# - Collection and database names are not checked ("a$b", "system.x",
#   "bad.db" are all accepted).
# - Authentication always fails (a URI with a user name gets the libmongoc
#   error "Incorrect step for 'done'"); connect without credentials.
