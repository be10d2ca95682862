"""Checks of the shared web-API stand-in itself."""

import gzip
import hashlib
import http.client
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from standin import (StandIn, closed_port, cut, drop, empty, gzipped, json_response,  # noqa: E402
                     redirect, stall, stream, text_response)


def call(api, method, target, body=None, headers=None, timeout=5):
    conn = http.client.HTTPConnection("127.0.0.1", api.port, timeout=timeout)
    try:
        headers = headers or {}
        conn.request(method, target, body=body, headers=headers,
                     encode_chunked="Transfer-Encoding" in headers)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


class StandInTest(unittest.TestCase):
    def setUp(self):
        self.api = StandIn().start()
        self.addCleanup(self.api.stop)

    def test_records_request_forms(self):
        self.api.add("POST", "/files/a%2Fb", json_response(201, {"id": "x"}))
        status, _, body = call(self.api, "POST", "/files/a%2Fb?q=a+b&z=%C3%A9&q=2", body=b'{"k": 1}',
                               headers={"Content-Type": "application/json", "X-Token": "t"})
        self.assertEqual((status, body), (201, b'{"id": "x"}'))
        req = self.api.last
        self.assertEqual((req.method, req.raw_path, req.path), ("POST", "/files/a%2Fb", "/files/a/b"))
        self.assertEqual(req.query, [("q", "a b"), ("z", "\u00e9"), ("q", "2")])
        self.assertEqual(req.raw_query, "q=a+b&z=%C3%A9&q=2")
        self.assertEqual(req.params["q"], "a b")
        self.assertEqual(req.headers.get("x-token"), "t")
        self.assertEqual(req.json(), {"k": 1})
        self.assertTrue(req.matched)

    def test_chunked_form_and_multipart_bodies(self):
        self.api.add(None, "/up*", empty(200))

        def chunks():
            yield b"code=4%2F0&grant"
            yield b"_type=authorization_code"
        call(self.api, "POST", "/up/form", body=chunks(), headers={"Transfer-Encoding": "chunked"})
        self.assertEqual(self.api.last.form(), [("code", "4/0"), ("grant_type", "authorization_code")])

        data = bytes(range(256)) * 3 + b"\r\n--notb\r\n"
        body = (b"--B0\r\nContent-Disposition: form-data; name=\"metadata\"; filename=\"metadata.json\"\r\n"
                b"Content-Type: application/json\r\n\r\n{\"name\": \"r.pdf\"}\r\n"
                b"--B0\r\nContent-Disposition: form-data; name=\"file\"; filename*=utf-8''%C3%A9.bin\r\n"
                b"Content-Type: application/pdf\r\n\r\n" + data + b"\r\n--B0--\r\n")
        call(self.api, "PUT", "/upload", body=body, headers={"Content-Type": 'multipart/form-data; boundary="B0"'})
        meta, part = self.api.last.multipart()
        self.assertEqual((meta.name, meta.filename, meta.json()), ("metadata", "metadata.json", {"name": "r.pdf"}))
        self.assertEqual((part.name, part.filename, part.content_type), ("file", "\u00e9.bin", "application/pdf"))
        self.assertEqual(part.data, data)

    def test_route_queue_repeats_last_and_unmatched_is_404(self):
        self.api.add("GET", "/t", json_response(401, {}), json_response(200, {"n": 1}))
        self.api.add("GET", "/t", lambda req: {"via": req.params.get("v")})  # added last: wins
        self.assertEqual(call(self.api, "GET", "/t?v=9")[2], b'{"via": "9"}')
        self.api.reset()
        route = self.api.add("get", "/t", json_response(401, {}), json_response(200, {"n": 1}))
        self.assertEqual([call(self.api, "GET", "/t")[0] for _ in range(3)], [401, 200, 200])
        self.assertEqual(route.calls, 3)
        status, _, body = call(self.api, "DELETE", "/t")
        self.assertEqual(status, 404)
        self.assertIn(b"No route for DELETE /t", body)
        self.assertFalse(self.api.last.matched)

    def test_response_helpers(self):
        self.api.add("GET", "/r", redirect(302, "https://elsewhere/x"))
        self.api.add("GET", "/g", gzipped(text_response(200, "hello " * 50)))
        self.api.add("GET", "/s", stream(200, lambda: (b"%05d" % i for i in range(1000))))
        status, headers, _ = call(self.api, "GET", "/r")
        self.assertEqual((status, headers["Location"]), (302, "https://elsewhere/x"))
        _, headers, body = call(self.api, "GET", "/g")
        self.assertEqual((headers["Content-Encoding"], gzip.decompress(body)), ("gzip", b"hello " * 50))
        for _ in range(2):  # a factory gives every request the whole stream
            self.assertEqual(call(self.api, "GET", "/s")[2], b"".join(b"%05d" % i for i in range(1000)))

    def test_broken_answers(self):
        self.api.add("GET", "/cut", cut(200, 100, b"abc"))
        self.api.add("GET", "/drop", drop())
        self.api.add("GET", "/stall", stall(30))
        with self.assertRaises(http.client.IncompleteRead):
            call(self.api, "GET", "/cut")
        with self.assertRaises(http.client.RemoteDisconnected):
            call(self.api, "GET", "/drop")
        start = time.monotonic()
        with self.assertRaises(socket.timeout):
            call(self.api, "GET", "/stall", timeout=0.3)
        self.assertLess(time.monotonic() - start, 2)
        self.assertEqual(len(self.api.find("GET", "/stall")), 1)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", closed_port()), timeout=2).close()

    def test_large_upload_without_keeping_body_and_disconnecting_client(self):
        self.api.add("PUT", "/big", empty(200), keep_body=False)
        data = os.urandom(1 << 20) * 8
        self.assertEqual(call(self.api, "PUT", "/big", body=data)[0], 200)
        req = self.api.last
        self.assertIsNone(req.body)
        self.assertEqual((req.body_size, req.body_sha256), (len(data), hashlib.sha256(data).hexdigest()))
        # A client that leaves in the middle of its body is recorded as incomplete.
        with socket.create_connection(("127.0.0.1", self.api.port)) as s:
            s.sendall(b"PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\npartial")
        self.assertTrue(self.api.wait_for(2))
        self.assertFalse(self.api.last.complete)
        self.assertEqual(call(self.api, "PUT", "/big", body=b"still serving")[0], 200)
        self.assertEqual(self.api.errors, [])

    def test_stop_is_quick_with_stalled_and_idle_connections(self):
        self.api.add("GET", "/stall", stall(60, then=empty()))
        idle = socket.create_connection(("127.0.0.1", self.api.port))
        stalled = socket.create_connection(("127.0.0.1", self.api.port))
        stalled.sendall(b"GET /stall HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(self.api.wait_for(1))
        start = time.monotonic()
        self.api.stop()
        self.assertLess(time.monotonic() - start, 2)
        idle.close()
        stalled.close()


if __name__ == "__main__":
    unittest.main()
