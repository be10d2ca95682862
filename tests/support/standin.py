"""Local stand-in for the web APIs that the connectors call.

A small threaded HTTP/1.1 server on 127.0.0.1 (a free port) that records
every request and answers from a script. Standard library only.

    import os, sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
    from standin import StandIn, json_response, empty, stall

    with StandIn() as api:
        api.add("GET", "/drive/v3/files",
                json_response(401, {"error": {"message": "expired"}}),
                json_response(200, {"files": []}))        # 1st call 401, then 200 forever
        api.add("DELETE", "/drive/v3/files/*", empty())   # prefix route
        api.add("POST", "/graphql", lambda req: json_response(200, {"q": req.json()["query"]}))
        ...point the connector at api.url ("http://127.0.0.1:PORT") and call it...
        req = api.requests[0]
        assert req.method == "GET" and req.query == [("pageSize", "10")]
        assert req.headers.get("authorization") == "Bearer t"

Routes
    ``add(method, path, *responses, keep_body=None)`` adds a route and returns it.
    ``method`` is matched case-insensitively; ``None`` or ``"*"`` matches any
    method. ``path`` is either a text, matched exactly against the raw path (as
    sent, percent-encoding intact) or the decoded path; a text ending in ``*``,
    matched as a prefix of either; or a callable ``pred(request) -> bool`` that
    sees method, paths, query and headers (the body is not read yet). Exact
    routes win over prefix and predicate routes; among equals, the route added
    last wins. Each route answers from a queue: every entry is a ``Response`` or
    a callable ``handler(request) -> Response`` (which sees the whole request,
    body included; returning a dict or list means ``json_response(200, it)``).
    An entry is used once and the last one repeats. A request that matches no
    route gets 404 with ``{"error": {"code": 404, "message": "No route for
    METHOD PATH"}}``. A handler that raises gets 500 with the error's text, and
    the error is kept in ``errors``.

Responses (module functions)
    json_response(status, obj, headers=None)
    text_response(status, text, content_type="text/plain; charset=utf-8", headers=None)
    bytes_response(status, data, content_type="application/octet-stream", headers=None)
    empty(status=204, headers=None)                 # no body
    redirect(status, location, headers=None)
    stall(seconds, then=None)  # read the request, wait, then answer ``then`` (None: close unanswered)
    drop()                     # read the request, close without answering
    reset()                    # read the request, reset the connection without answering
    hang_up(response)          # answer as usual, then close the kept-alive connection
                               # (a server's idle time-out), without saying so
    after_idle(response, seconds, send=b"", close=True)
                               # answer as usual; when the client then sends nothing for
                               # ``seconds``, write ``send`` on the idle connection and close it
                               # (over TLS with a close_notify first), or keep serving on it when
                               # ``close`` is False
    cut(status, declared_len, sent, content_type="application/octet-stream")
                               # announce declared_len bytes, send ``sent`` (bytes, or a count), close
    stream(status, chunks, content_type="application/octet-stream", length=None, headers=None)
                               # chunks: iterable of bytes, or a callable returning one (fresh per
                               # request); chunked transfer unless ``length`` is given
    raw(data)                  # send exactly these bytes, then close
    gzipped(response)          # the response with its body gzip-compressed (Content-Encoding: gzip)
    Response(status, body=b"", headers=None, reason=None) is the plain form.

Recorded requests (``StandIn.requests``, in arrival order; also unmatched ones)
    method, target (request target as sent), raw_path, path (percent-decoded),
    raw_query, query (list of (name, value) pairs, decoded, in order), params
    (dict: first value of each name), headers (``Headers``: ordered pairs, with
    case-insensitive ``get``/``get_all``/``in``), body (bytes; None when the
    route does not keep bodies), body_size, body_sha256 (hex), complete (False
    when the client went away before sending the whole body), matched (a route
    answered).
    Helpers: header(name, default=None), text(), json(), form() (pairs),
    form_dict(), multipart() (list of ``Part``: name, filename, content_type,
    headers, data; text(), json()).

Large uploads: ``keep_body=False`` on a route (or on ``StandIn``) records only
body_size and body_sha256, never holding the body in memory.

TLS: ``StandIn(tls=context)`` serves HTTPS with a server ``ssl.SSLContext``;
``test_authority(folder)`` makes a throwaway certificate authority and a
certificate for 127.0.0.1 signed by it (with the ``openssl`` command) and
returns (the authority's PEM file, a server context with that certificate).

Other: ``StandIn.url``, ``.port``, ``.last`` (latest request), ``.find(method,
path)``, ``.wait_for(count, timeout)``, ``.clear()`` (forget requests),
``.reset()`` (forget requests and routes), ``.errors``; ``closed_port()`` gives a
port on 127.0.0.1 where nothing listens (for refused connections).

A client that disconnects never takes the server down, and leaving the
``with`` block (or ``stop()``) ends quickly even with stalled or idle
connections open. Connections are kept alive between requests unless the
client asks otherwise.
"""

import gzip as _gzip
import hashlib
import http
import os
import json as _json
import re
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse

__all__ = [
    "StandIn", "Response", "Request", "Headers", "Part", "Route",
    "json_response", "text_response", "bytes_response", "empty", "redirect",
    "stall", "drop", "cut", "stream", "raw", "gzipped", "closed_port", "after_idle", "test_authority",
]

_MAX_LINE = 65536
_MAX_HEADERS = 200


# ---------------------------------------------------------------------------
# headers, requests, parts

class Headers:
    """Ordered header pairs with case-insensitive lookup."""

    def __init__(self, pairs=()):
        if isinstance(pairs, dict):
            pairs = pairs.items()
        self._pairs = [(str(k), str(v)) for k, v in pairs]

    def get(self, name, default=None):
        low = name.lower()
        for k, v in self._pairs:
            if k.lower() == low:
                return v
        return default

    def get_all(self, name):
        low = name.lower()
        return [v for k, v in self._pairs if k.lower() == low]

    def __getitem__(self, name):
        value = self.get(name)
        if value is None:
            raise KeyError(name)
        return value

    def __contains__(self, name):
        return self.get(name) is not None

    def items(self):
        return list(self._pairs)

    def __iter__(self):
        return iter(list(self._pairs))

    def __len__(self):
        return len(self._pairs)

    def __repr__(self):
        return "Headers(%r)" % (self._pairs,)


_PARAM_RE = re.compile(r';\s*([^=;\s]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^;]*)')


def _header_params(value):
    """Parameters of a header value like 'form-data; name="a"; filename*=utf-8''x'."""
    params = {}
    for name, val in _PARAM_RE.findall(";" + value.split(";", 1)[1] if ";" in value else ""):
        val = val.strip()
        if val.startswith('"') and val.endswith('"') and len(val) >= 2:
            val = re.sub(r"\\(.)", r"\1", val[1:-1])
        name = name.lower()
        if name.endswith("*"):
            charset, _, rest = val.partition("'")
            _, _, encoded = rest.partition("'")
            val = urllib.parse.unquote(encoded, encoding=charset or "utf-8", errors="replace")
            name = name[:-1]
        params[name] = val
    return params


class Part:
    """One part of a multipart body."""

    def __init__(self, headers, data):
        self.headers = headers
        self.data = data
        disposition = _header_params(headers.get("Content-Disposition", ""))
        self.name = disposition.get("name")
        self.filename = disposition.get("filename")
        self.content_type = headers.get("Content-Type")

    def text(self, encoding="utf-8"):
        return self.data.decode(encoding)

    def json(self):
        return _json.loads(self.data)

    def __repr__(self):
        return "Part(name=%r, filename=%r, content_type=%r, %d bytes)" % (
            self.name, self.filename, self.content_type, len(self.data))


class Request:
    """One request as the stand-in received it."""

    def __init__(self, method, target, version, headers):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        path_part = target
        if path_part.startswith(("http://", "https://")):  # absolute form
            rest = path_part.split("://", 1)[1]
            path_part = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        self.raw_path, _, self.raw_query = path_part.partition("?")
        self.raw_path, _, _ = self.raw_path.partition("#")
        self.path = urllib.parse.unquote(self.raw_path, errors="replace")
        self.query = urllib.parse.parse_qsl(self.raw_query, keep_blank_values=True, errors="replace")
        self.params = {}
        for k, v in self.query:
            self.params.setdefault(k, v)
        self.body = None
        self.body_size = 0
        self.body_sha256 = hashlib.sha256(b"").hexdigest()
        self.complete = True
        self.matched = False

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def _need_body(self):
        if self.body is None:
            raise ValueError("the body of this request was not kept (keep_body=False)")
        return self.body

    def text(self, encoding="utf-8"):
        return self._need_body().decode(encoding)

    def json(self):
        return _json.loads(self._need_body())

    def form(self):
        return urllib.parse.parse_qsl(self._need_body().decode("utf-8"), keep_blank_values=True)

    def form_dict(self):
        return dict(self.form())

    def multipart(self):
        body = self._need_body()
        params = _header_params(self.headers.get("Content-Type", ""))
        boundary = params.get("boundary")
        if not boundary:
            raise ValueError("not a multipart body: %r" % self.headers.get("Content-Type"))
        delimiter = b"\r\n--" + boundary.encode("latin-1")
        segments = (b"\r\n" + body).split(delimiter)
        parts = []
        for segment in segments[1:]:
            if segment.startswith(b"--"):
                break
            if segment.startswith(b"\r\n"):
                segment = segment[2:]
            head, sep, data = segment.partition(b"\r\n\r\n")
            if not sep:
                head, data = b"", segment
            pairs = []
            for line in head.split(b"\r\n"):
                if b":" in line:
                    k, _, v = line.decode("utf-8", "replace").partition(":")
                    pairs.append((k.strip(), v.strip()))
            parts.append(Part(Headers(pairs), data))
        return parts

    def __repr__(self):
        return "Request(%s %s, %d body bytes)" % (self.method, self.target, self.body_size)


# ---------------------------------------------------------------------------
# responses

def _reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


class Response:
    """A scripted answer. Use the helper functions for the usual forms."""

    def __init__(self, status=200, body=b"", headers=None, reason=None):
        self.status = int(status)
        self.reason = _reason(self.status) if reason is None else reason
        self.headers = Headers(headers or ()).items()
        self.body = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        self.mode = "reply"       # reply | stream | cut | drop | reset | raw | stall
        self.hang_up = False      # reply: close the connection after answering
        self.idle = None          # reply: (seconds, bytes, close) for after_idle
        self.chunks = None        # stream: iterable or factory
        self.length = None        # stream: Content-Length when known
        self.declared = None      # cut: announced length
        self.seconds = 0.0        # stall
        self.then = None          # stall: answer afterwards

    def _with_header(self, name, value):
        if not any(k.lower() == name.lower() for k, _ in self.headers):
            self.headers.append((name, value))
        return self

    def __repr__(self):
        return "Response(%s %d)" % (self.mode, self.status)


def json_response(status, obj, headers=None):
    r = Response(status, _json.dumps(obj).encode("utf-8"), headers)
    return r._with_header("Content-Type", "application/json")


def text_response(status, text, content_type="text/plain; charset=utf-8", headers=None):
    return Response(status, text.encode("utf-8"), headers)._with_header("Content-Type", content_type)


def bytes_response(status, data, content_type="application/octet-stream", headers=None):
    return Response(status, data, headers)._with_header("Content-Type", content_type)


def empty(status=204, headers=None):
    return Response(status, b"", headers)


def redirect(status, location, headers=None):
    return Response(status, b"", headers)._with_header("Location", location)


def stall(seconds, then=None):
    r = Response(200)
    r.mode, r.seconds, r.then = "stall", float(seconds), then
    return r


def drop():
    r = Response(0)
    r.mode = "drop"
    return r


def reset():
    r = Response(0)
    r.mode = "reset"
    return r


def hang_up(response):
    response.hang_up = True
    return response


def after_idle(response, seconds, send=b"", close=True):
    response.idle = (float(seconds), bytes(send), bool(close))
    return response


def cut(status, declared_len, sent, content_type="application/octet-stream"):
    if isinstance(sent, int):
        sent = b"x" * sent
    r = Response(status, sent)._with_header("Content-Type", content_type)
    r.mode, r.declared = "cut", int(declared_len)
    return r


def stream(status, chunks, content_type="application/octet-stream", length=None, headers=None):
    r = Response(status, b"", headers)._with_header("Content-Type", content_type)
    r.mode, r.chunks, r.length = "stream", chunks, length
    return r


def raw(data):
    r = Response(0, data)
    r.mode = "raw"
    return r


def gzipped(response):
    response.body = _gzip.compress(response.body, mtime=0)
    response.headers = [(k, v) for k, v in response.headers if k.lower() != "content-encoding"]
    response.headers.append(("Content-Encoding", "gzip"))
    return response


def test_authority(folder):
    """A throwaway certificate authority and a certificate for 127.0.0.1 that
    it signed, made in `folder`: (the authority's PEM file, a server
    SSLContext that presents the certificate)."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=stand-in test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    return os.path.join(folder, "ca.pem"), context


def closed_port():
    """A port on 127.0.0.1 with nothing listening on it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# routes and server

class Route:
    def __init__(self, method, path, entries, keep_body):
        if not entries:
            raise ValueError("a route needs at least one response")
        self.method = None if method in (None, "*") else method.upper()
        self.path = path
        self.entries = list(entries)
        self.keep_body = keep_body
        self.calls = 0
        self._lock = threading.Lock()

    def rank(self, request):
        """0: no match; 2: exact path; 1: prefix or predicate."""
        if self.method is not None and self.method != request.method.upper():
            return 0
        if callable(self.path):
            return 1 if self.path(request) else 0
        if self.path.endswith("*"):
            prefix = self.path[:-1]
            return 1 if request.raw_path.startswith(prefix) or request.path.startswith(prefix) else 0
        return 2 if self.path in (request.raw_path, request.path) else 0

    def next_entry(self):
        with self._lock:
            self.calls += 1
            return self.entries.pop(0) if len(self.entries) > 1 else self.entries[0]


class _Gone(Exception):
    """The client went away or the stand-in is stopping."""


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        standin = self.server.standin
        sock = self.request
        if standin.tls is not None:
            try:
                sock = standin.tls.wrap_socket(sock, server_side=True)
            except (OSError, ValueError):
                return
        standin._track(sock, True)
        rfile = sock.makefile("rb")
        try:
            while not standin._stopping.is_set():
                answered = standin._serve_one(sock, rfile)
                if not answered:
                    break
                if answered.idle and not standin._idle(sock, *answered.idle):
                    break
        except (_Gone, OSError, ValueError):
            pass
        except Exception:  # never let one connection end the server
            standin._note_error(traceback.format_exc())
        finally:
            standin._track(sock, False)
            try:
                rfile.close()
            except OSError:
                pass
            if standin._take_reset(sock):
                # SO_LINGER is 0: closing the descriptor itself sends a reset
                # (a shutdown first would send an orderly end instead).
                os.close(sock.detach())
                return
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            if sock is not self.request:  # the TLS layer over it
                sock.close()


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def handle_error(self, request, client_address):  # keep test output quiet
        pass


class StandIn:
    """The scripted HTTP server; see the module documentation."""

    def __init__(self, keep_body=True, host="127.0.0.1", tls=None):
        self.keep_body = keep_body
        self.host = host
        self.tls = tls
        self.errors = []
        self._routes = []
        self._requests = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._conns = set()
        self._resets = set()  # connections to end with a reset
        self._server = None
        self._thread = None

    # lifecycle -------------------------------------------------------------
    def start(self):
        self._server = _Server((self.host, 0), _Handler)
        self._server.standin = self
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="standin", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._stopping.set()
        self._server.shutdown()
        with self._lock:
            conns = list(self._conns)
        for sock in conns:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()
        self._thread.join(5)
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return "%s://%s:%d" % ("https" if self.tls else "http", self.host, self.port)

    # scripting -------------------------------------------------------------
    def add(self, method, path, *responses, keep_body=None):
        route = Route(method, path, responses, keep_body)
        with self._lock:
            self._routes.append(route)
        return route

    def clear(self):
        with self._lock:
            self._requests.clear()
            self.errors.clear()

    def reset(self):
        with self._lock:
            self._requests.clear()
            self._routes.clear()
            self.errors.clear()

    # inspection ------------------------------------------------------------
    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def last(self):
        with self._lock:
            return self._requests[-1] if self._requests else None

    def find(self, method=None, path=None):
        return [r for r in self.requests
                if (method is None or r.method.upper() == method.upper())
                and (path is None or path in (r.raw_path, r.path))]

    def wait_for(self, count, timeout=5.0):
        """Waits until at least ``count`` requests were recorded; returns whether they were."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    # internals -------------------------------------------------------------
    def _take_reset(self, sock):
        with self._lock:
            if sock in self._resets:
                self._resets.discard(sock)
                return True
        return False

    def _track(self, sock, add):
        with self._lock:
            (self._conns.add if add else self._conns.discard)(sock)

    def _note_error(self, text):
        with self._lock:
            self.errors.append(text)
        sys.stderr.write("standin: " + text + "\n")

    def _record(self, request):
        with self._cond:
            self._requests.append(request)
            self._cond.notify_all()

    def _route_for(self, request):
        with self._lock:
            routes = list(self._routes)
        best, best_rank = None, 0
        for route in routes:
            rank = route.rank(request)
            if rank and rank >= best_rank:
                best, best_rank = route, rank
        return best

    def _idle(self, sock, seconds, data, close):
        """The after_idle step; returns whether the connection stays open."""
        deadline = time.monotonic() + seconds
        while not self._stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                break
            if getattr(sock, "pending", lambda: 0)() or select.select([sock], [], [], min(left, 0.05))[0]:
                return True  # the client's next request (or its close) came first
        if self._stopping.is_set():
            return False
        if data:
            self._send(sock, data)
        if not close:
            return True
        if isinstance(sock, ssl.SSLSocket):
            sock.settimeout(0)  # send the close_notify; do not wait for the client's
            try:
                sock.unwrap()
            except (OSError, ValueError):
                pass
        return False

    def _serve_one(self, sock, rfile):
        """Serves one request; returns the answer when the connection stays
        open, else None."""
        line = rfile.readline(_MAX_LINE)
        while line in (b"\r\n", b"\n"):  # stray blank lines between requests
            line = rfile.readline(_MAX_LINE)
        if not line:
            return None
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            self._send(sock, b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return None
        method, target, version = parts
        pairs = []
        while True:
            hline = rfile.readline(_MAX_LINE)
            if not hline:
                raise _Gone()
            if hline in (b"\r\n", b"\n"):
                break
            if len(pairs) >= _MAX_HEADERS:
                raise _Gone()
            text = hline.decode("latin-1").rstrip("\r\n")
            if text[:1] in (" ", "\t") and pairs:
                pairs[-1] = (pairs[-1][0], pairs[-1][1] + " " + text.strip())
                continue
            name, _, value = text.partition(":")
            pairs.append((name.strip(), value.strip()))
        request = Request(method, target, version, Headers(pairs))

        try:
            route = self._route_for(request)
        except Exception:
            self._note_error(traceback.format_exc())
            route = None
        keep = self.keep_body if route is None or route.keep_body is None else route.keep_body

        if request.headers.get("Expect", "").lower() == "100-continue":
            self._send(sock, b"HTTP/1.1 100 Continue\r\n\r\n")
        try:
            self._read_body(rfile, request, keep)
        except _Gone:
            request.complete = False
            self._record(request)
            raise
        self._record(request)

        if route is None:
            response = json_response(404, {"error": {"code": 404, "message": "No route for %s %s" % (
                method, request.raw_path)}})
        else:
            request.matched = True
            response = self._resolve(route.next_entry(), request)

        wants_close = (request.headers.get("Connection", "").lower() == "close"
                       or (version == "HTTP/1.0" and request.headers.get("Connection", "").lower() != "keep-alive"))
        if self._answer(sock, request, response) and not wants_close:
            return response
        return None

    def _resolve(self, entry, request):
        if isinstance(entry, Response):
            return entry
        try:
            result = entry(request)
        except Exception as exc:  # a broken handler shows up in the test, not as a hang
            self._note_error(traceback.format_exc())
            return text_response(500, "stand-in handler failed: %r" % (exc,))
        if isinstance(result, Response):
            return result
        return json_response(200, result)

    def _read_body(self, rfile, request, keep):
        digest = hashlib.sha256()
        kept = [] if keep else None
        size = 0

        def take(data):
            nonlocal size
            size += len(data)
            digest.update(data)
            if kept is not None:
                kept.append(data)

        def read_exact(n):
            while n > 0:
                data = rfile.read(min(n, 1 << 20))
                if not data:
                    raise _Gone()
                take(data)
                n -= len(data)

        try:
            if request.headers.get("Transfer-Encoding", "").lower().endswith("chunked"):
                while True:
                    line = rfile.readline(_MAX_LINE)
                    if not line:
                        raise _Gone()
                    chunk_size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                    if chunk_size == 0:
                        while True:  # trailers up to the blank line
                            trailer = rfile.readline(_MAX_LINE)
                            if not trailer or trailer in (b"\r\n", b"\n"):
                                break
                        break
                    read_exact(chunk_size)
                    rfile.readline(_MAX_LINE)
            else:
                length = request.headers.get("Content-Length")
                if length:
                    read_exact(int(length))
        finally:
            request.body_size = size
            request.body_sha256 = digest.hexdigest()
            if kept is not None:
                request.body = b"".join(kept)

    def _send(self, sock, data):
        try:
            sock.sendall(data)
        except OSError:
            raise _Gone()

    def _head(self, status, reason, headers):
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        lines += ["%s: %s" % (k, v) for k, v in headers]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _answer(self, sock, request, r):
        """Sends the answer; returns whether the connection may stay open."""
        if r.mode == "stall":
            if self._stopping.wait(r.seconds):
                return False
            if r.then is None:
                return False
            return self._answer(sock, request, r.then)
        if r.mode == "drop":
            return False
        if r.mode == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            with self._lock:
                self._resets.add(sock)
            return False
        if r.mode == "raw":
            self._send(sock, r.body)
            return False
        head_only = request.method.upper() == "HEAD"
        headers = list(r.headers)
        names = {k.lower() for k, _ in headers}
        if r.mode == "cut":
            headers = [(k, v) for k, v in headers if k.lower() != "content-length"]
            headers.append(("Content-Length", str(r.declared)))
            self._send(sock, self._head(r.status, r.reason, headers) + r.body)
            return False
        if r.mode == "stream":
            if r.length is not None:
                headers.append(("Content-Length", str(r.length)))
            elif "transfer-encoding" not in names:
                headers.append(("Transfer-Encoding", "chunked"))
            self._send(sock, self._head(r.status, r.reason, headers))
            if head_only:
                return True
            chunks = r.chunks() if callable(r.chunks) else r.chunks
            chunked = r.length is None
            for chunk in chunks:
                if self._stopping.is_set():
                    return False
                if not chunk:
                    continue
                self._send(sock, (b"%x\r\n" % len(chunk)) + chunk + b"\r\n" if chunked else chunk)
            if chunked:
                self._send(sock, b"0\r\n\r\n")
            return True
        bodiless = r.status < 200 or r.status in (204, 304)
        if not bodiless and "content-length" not in names and "transfer-encoding" not in names:
            headers.append(("Content-Length", str(len(r.body))))
        data = self._head(r.status, r.reason, headers)
        if not head_only and not bodiless:
            data += r.body
        self._send(sock, data)
        return not r.hang_up
