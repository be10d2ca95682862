"""Drive file tools of files_bridge (list, search, delete, upload, download),
driven through the host against the local web-API stand-in."""

import hashlib
import json
import os
import shutil
import stat
import tempfile
import time
import unittest

import harness
from standin import (StandIn, bytes_response, closed_port, cut, empty, gzipped, json_response, redirect,
                     stall, stream, text_response)

FIELDS = "files(id, name, mimeType, size, modifiedTime)"
ACCESS, REFRESHED = "tok-initial", "tok-refreshed"
MiB = 1 << 20


class DriveCase(unittest.TestCase):
    """One stand-in and one host per test; the host runs in a scratch folder."""

    def setUp(self):
        self.api = StandIn().start()
        self.addCleanup(self.api.stop)
        self.dir = tempfile.mkdtemp(prefix="files-tools-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cwd = os.path.join(self.dir, "work")
        os.mkdir(self.cwd)
        self.api.add("POST", "/token", json_response(200, {"access_token": REFRESHED, "expires_in": 3600}))
        self.srv = self.start_server()

    def start_server(self, upload_base=None, timeout=None):
        base = self.api.url
        env = {
            "GOOGLE_DRIVE_ACCESS_TOKEN": ACCESS,
            "GOOGLE_DRIVE_REFRESH_TOKEN": "refresh-1",
            "GOOGLE_CLIENT_ID": "client-1",
            "GOOGLE_CLIENT_SECRET": "secret-1",
            "GOOGLE_TOKEN_FILE": os.path.join(self.dir, "no-such-dir", "tokens.json"),
        }
        args = ["module.GOOGLE_DRIVE_API_BASE=%s/drive/v3" % base,
                "module.GOOGLE_UPLOAD_API_BASE=%s" % (upload_base or base + "/upload/drive/v3/files"),
                "module.GOOGLE_OAUTH_TOKEN_URL=%s/token" % base]
        if timeout is not None:
            # Both per-phase time-outs, as numbers.
            args += ["module.%s:json=%r" % (name, float(timeout))
                     for name in ("GOOGLE_HTTP_TIMEOUT", "GOOGLE_REQUEST_TIMEOUT")]
        srv = harness.Server("files_bridge", args=args, env=env, cwd=self.cwd)
        srv.start()
        self.addCleanup(srv.stop)
        return srv

    def call(self, tool, arguments=None, timeout=harness.DEFAULT_TIMEOUT):
        return self.srv.tool_text(tool, arguments, timeout=timeout)

    def drive_requests(self):
        return [r for r in self.api.requests if r.path != "/token"]

    def token_requests(self):
        return [r for r in self.api.requests if r.path == "/token"]

    def path(self, *parts):
        return os.path.join(self.cwd, *parts)

    def write(self, rel, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def tree(self):
        """Every path under the working folder (to show that nothing was left behind)."""
        out = []
        for root, dirs, files in os.walk(self.cwd):
            for n in dirs + files:
                out.append(os.path.relpath(os.path.join(root, n), self.cwd))
        return sorted(out)


# ---------------------------------------------------------------- list/search

class ListSearchTest(DriveCase):
    def test_request_forms_and_reply_text(self):
        reply = {"files": [{"id": "f1", "name": "r\u00e9sum\u00e9 \u2705.txt", "size": "12"}]}
        self.api.add("GET", "/drive/v3/files", json_response(200, reply))
        cases = [
            ("gdrive_list_files", None, [("pageSize", "10"), ("fields", FIELDS)]),
            ("gdrive_list_files", {}, [("pageSize", "10"), ("fields", FIELDS)]),
            ("gdrive_list_files", {"page_size": 5000, "other": 1}, [("pageSize", "5000"), ("fields", FIELDS)]),
            ("gdrive_list_files", {"page_size": "7"}, [("pageSize", "7"), ("fields", FIELDS)]),
            ("gdrive_search_files", {"query": "name contains 'a&b=c'"},
             [("q", "name contains 'a&b=c'"), ("pageSize", "10"), ("fields", FIELDS)]),
            ("gdrive_search_files", {"page_size": 3, "query": "x"},
             [("q", "x"), ("pageSize", "3"), ("fields", FIELDS)]),
            ("gdrive_search_files", {"query": ""}, [("q", ""), ("pageSize", "10"), ("fields", FIELDS)]),
        ]
        for tool, args, query in cases:
            with self.subTest(tool=tool, args=args):
                self.api.clear()
                text = self.call(tool, args)
                self.assertEqual(text, json.dumps(reply, indent=2))
                self.assertIn("\\u00e9", text)
                [req] = self.api.requests
                self.assertEqual((req.method, req.raw_path), ("GET", "/drive/v3/files"))
                self.assertEqual(req.query, query)
                self.assertEqual(req.header("Authorization"), "Bearer " + ACCESS)

    def test_failure_texts(self):
        self.api.add("GET", "/drive/v3/files",
                     json_response(403, {"error": {"message": "secret service detail"}}))
        for tool, args, prefix in [("gdrive_list_files", {}, "Error listing files: "),
                                   ("gdrive_search_files", {"query": "q"}, "Error searching files: ")]:
            with self.subTest(tool=tool):
                text = self.call(tool, args)
                self.assertTrue(text.startswith(prefix + "Client error '403 Forbidden' for url '"), text)
                self.assertNotIn("secret service detail", text)

    def test_search_without_query_sends_nothing(self):
        self.assertEqual(self.call("gdrive_search_files", {"page_size": 2}), "Error searching files: 'query'")
        self.assertEqual(self.api.requests, [])

    def test_reply_that_is_not_json_is_plain_success(self):
        self.api.add("GET", "/drive/v3/files", text_response(200, "<html>ok</html>", "text/html"))
        self.assertEqual(self.call("gdrive_list_files"), '{\n  "ok": true,\n  "status": "success"\n}')

    def test_401_refresh_and_repeat(self):
        self.api.add("GET", "/drive/v3/files", json_response(401, {"error": {"message": "expired"}}),
                     json_response(200, {"files": []}))
        self.assertEqual(self.call("gdrive_list_files"), '{\n  "files": []\n}')
        first, second = self.drive_requests()
        self.assertEqual(first.header("Authorization"), "Bearer " + ACCESS)
        self.assertEqual(second.header("Authorization"), "Bearer " + REFRESHED)
        self.assertEqual(len(self.token_requests()), 1)


# ---------------------------------------------------------------- delete

class DeleteTest(DriveCase):
    def test_success_and_failure_texts(self):
        self.api.add("DELETE", "/drive/v3/files/*", empty(204))
        self.api.add("DELETE", "/drive/v3/files/gone-1", json_response(404, {"error": {"message": "File not found"}}))
        cases = [
            ({"file_id": "1aZ-_9"}, "/drive/v3/files/1aZ-_9", "\U0001F5D1\ufe0f File 1aZ-_9 deleted successfully"),
            ({"file_id": 12345}, "/drive/v3/files/12345", "\U0001F5D1\ufe0f File 12345 deleted successfully"),
        ]
        for args, path, expected in cases:
            with self.subTest(args=args):
                self.api.clear()
                self.assertEqual(self.call("gdrive_delete_file", args), expected)
                [req] = self.api.requests
                self.assertEqual((req.method, req.raw_path, req.raw_query), ("DELETE", path, ""))
                self.assertEqual(req.body, b"")
                self.assertIsNone(req.header("Content-Type"))
        text = self.call("gdrive_delete_file", {"file_id": "gone-1"})
        self.assertTrue(text.startswith("\u274c Failed to delete file gone-1: Client error '404 Not Found' for url '"),
                        text)
        self.assertNotIn("File not found", text)

    def test_ids_that_never_reach_the_service(self):
        # An empty ID or "trash" would address the whole collection or empty the trash.
        self.api.add(None, "*", empty(204))
        cases = {
            "": "Error deleting file: Invalid file ID: the file ID is empty",
            "trash": "Error deleting file: Invalid file ID 'trash': it names an operation on all files, not a file",
            "Trash": None, "generateIds": None, "a/b": None, "a?b": None, "../x": None, "a b": None,
            "%2F": None, "x.y": None, "\u00e9": None, "a\nb": None,
        }
        for file_id, expected in cases.items():
            with self.subTest(file_id=file_id):
                text = self.call("gdrive_delete_file", {"file_id": file_id})
                if expected is not None:
                    self.assertEqual(text, expected)
                else:
                    self.assertTrue(text.startswith("Error deleting file: Invalid file ID '%s'" % file_id), text)
        self.assertEqual(self.call("gdrive_delete_file", {}), "Error deleting file: 'file_id'")
        self.assertEqual(self.api.requests, [])

    def test_refused_connection(self):
        self.api.stop()
        text = self.call("gdrive_delete_file", {"file_id": "abc"})
        self.assertTrue(text.startswith("\u274c Failed to delete file abc: "), text)


# ---------------------------------------------------------------- upload

UPLOAD_PATH = "/upload/drive/v3/files"


class UploadTest(DriveCase):
    def upload_route(self, *responses, keep_body=None):
        return self.api.add("POST", UPLOAD_PATH, *responses, keep_body=keep_body)

    def test_multipart_request_form(self):
        data = b"line one\r\n--not-a-boundary\r\n" + bytes(range(256)) * 40
        self.write("sub/report.pdf", data)
        self.upload_route(json_response(200, {"id": "new-id", "name": "report.pdf", "kind": "drive#file"}))
        cases = [
            ({"file_path": "sub/report.pdf", "mime_type": "application/pdf"},
             b'{"name": "report.pdf"}', "report.pdf", "application/pdf"),
            ({"file_path": "sub/report.pdf", "mime_type": "text/plain", "name": "", "parent_id": ""},
             b'{"name": "report.pdf"}', "report.pdf", "text/plain"),
            ({"file_path": self.path("sub", "report.pdf"), "mime_type": "application/pdf",
              "name": "R\u00e9sum\u00e9 \"q\".pdf", "parent_id": "folder-9"},
             b'{"name": "R\\u00e9sum\\u00e9 \\"q\\".pdf", "parents": ["folder-9"]}', "R\u00e9sum\u00e9 %22q%22.pdf",
             "application/pdf"),
        ]
        for args, metadata, filename, mime in cases:
            with self.subTest(args=args):
                self.api.clear()
                text = self.call("gdrive_upload_file", args)
                self.assertEqual(text, "File uploaded successfully!\nFile ID: new-id\nName: report.pdf\n"
                                       "View at: https://drive.google.com/file/d/new-id/view")
                [req] = self.api.requests
                self.assertEqual((req.method, req.raw_path, req.raw_query), ("POST", UPLOAD_PATH,
                                                                             "uploadType=multipart"))
                self.assertEqual(req.header("Authorization"), "Bearer " + ACCESS)
                self.assertTrue(req.header("Content-Type").startswith("multipart/form-data; boundary="))
                self.assertEqual(req.header("Content-Length"), str(len(req.body)))
                self.assertIsNone(req.header("Transfer-Encoding"))
                meta, filepart = req.multipart()
                self.assertEqual((meta.name, meta.filename, meta.content_type),
                                 ("metadata", "metadata.json", "application/json"))
                self.assertEqual(meta.data, metadata)
                self.assertEqual((filepart.name, filepart.content_type), ("file", mime))
                self.assertIn(('filename="%s"' % filename).encode(), req.body)
                self.assertEqual(filepart.data, data)
                boundary = req.header("Content-Type").split("boundary=", 1)[1]
                self.assertTrue(req.body.startswith(b"--" + boundary.encode() + b"\r\n"))
                self.assertTrue(req.body.endswith(b"\r\n--" + boundary.encode() + b"--\r\n"))

    def test_file_without_a_size(self):
        # Files of /proc report size 0 but have content.
        self.upload_route(json_response(200, {"id": "p", "name": "status"}))
        self.call("gdrive_upload_file", {"file_path": "/proc/self/status", "mime_type": "text/plain"})
        part = self.api.last.multipart()[1]
        self.assertEqual(part.filename, "status")
        self.assertTrue(part.data.startswith(b"Name:"), part.data[:100])
        self.assertIn(("Pid:\t%d\n" % self.srv.proc.pid).encode(), part.data)

    def test_texts_without_a_request(self):
        self.write("a-dir/x.txt", b"x")
        cases = [
            ({}, "Error: Missing required parameter 'file_path'"),
            ({"mime_type": "text/plain"}, "Error: Missing required parameter 'file_path'"),
            ({"file_path": "nope.bin"}, "Error: Missing required parameter 'mime_type'"),
            ({"file_path": "sub/../missing.bin", "mime_type": "x/y"},
             "Error: File not found at path '%s'. Please provide a valid file path." % self.path("missing.bin")),
            ({"file_path": "a-dir", "mime_type": "x/y"},
             "Error: Path '%s' is not a file. Please provide a valid file path." % self.path("a-dir")),
            ({"file_path": "", "mime_type": "x/y"},
             "Error: Path '%s' is not a file. Please provide a valid file path." % self.cwd),
            ({"file_path": 5, "mime_type": "x/y"}, "Error: expected str, bytes or os.PathLike object, not int"),
            # Values that would break the part headers.
            ({"file_path": "a-dir/x.txt", "mime_type": "text/plain\r\nX-Injected: 1"},
             "Error: mime_type must not contain CR, LF or NUL characters"),
            ({"file_path": "a-dir/x.txt", "mime_type": "text/plain", "name": "a\"\r\n\r\nevil"},
             "Error: name must not contain CR, LF or NUL characters"),
            ({"file_path": "a-dir/x.txt", "mime_type": "text/plain", "name": "nul\u0000.txt"},
             "Error: name must not contain CR, LF or NUL characters"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.call("gdrive_upload_file", args), expected)
        self.assertEqual(self.api.requests, [])

    @unittest.skipIf(os.geteuid() == 0, "root reads every file")
    def test_unreadable_file(self):
        p = self.write("secret.bin", b"s")
        os.chmod(p, 0)
        self.assertEqual(self.call("gdrive_upload_file", {"file_path": "secret.bin", "mime_type": "a/b"}),
                         "Error: Permission denied to read file '%s'" % p)
        self.assertEqual(self.api.requests, [])

    def test_failure_texts(self):
        self.write("f.txt", b"content")
        args = {"file_path": "f.txt", "mime_type": "text/plain"}
        cases = [
            (json_response(403, {"error": {"code": 403, "message": "Quota exceeded"}}),
             "Error: HTTP request failed: Quota exceeded"),
            (json_response(400, {"error": {"code": 400}}),
             "Error: HTTP request failed: Client error '400 Bad Request' for url '%s/upload/drive/v3/files"
             "?uploadType=multipart'\nFor more information check: "
             "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/400" % self.api.url),
            (json_response(404, {"error": "plain"}), 'Error: HTTP request failed: {"error": "plain"}'),
            (text_response(500, "backend exploded"), "Error: HTTP request failed: backend exploded"),
            (empty(502), "Error: HTTP request failed: Server error '502 Bad Gateway' for url '%s"
                         "/upload/drive/v3/files?uploadType=multipart'\nFor more information check: "
                         "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/502" % self.api.url),
            (redirect(302, "http://elsewhere.invalid/"), None),
            (text_response(200, "not json"),
             "Error: Invalid response from Google Drive API: Expecting value: line 1 column 1 (char 0)"),
            (json_response(200, ["id"]), "Error: 'list' object has no attribute 'get'"),
            (json_response(200, {}), "File uploaded successfully!\nFile ID: None\nName: None\n"
                                     "View at: https://drive.google.com/file/d/None/view"),
            (json_response(201, {"id": 7, "name": None}), "File uploaded successfully!\nFile ID: 7\nName: None\n"
                                                          "View at: https://drive.google.com/file/d/7/view"),
        ]
        for response, expected in cases:
            with self.subTest(status=response.status, body=response.body):
                self.api.reset()
                self.upload_route(response)
                text = self.call("gdrive_upload_file", args)
                if expected is None:
                    self.assertTrue(text.startswith("Error: HTTP request failed: Redirect response '302 Found'"), text)
                else:
                    self.assertEqual(text, expected)
                self.assertEqual(len(self.api.requests), 1)

    def test_refused_connection(self):
        self.srv.stop()
        self.srv = self.start_server(upload_base="http://127.0.0.1:%d/upload" % closed_port())
        self.write("f.txt", b"content")
        self.assertEqual(self.call("gdrive_upload_file", {"file_path": "f.txt", "mime_type": "text/plain"}),
                         "Error: HTTP request failed: [Errno 111] Connection refused")

    def test_time_out(self):
        self.srv.stop()
        self.srv = self.start_server(timeout=1)
        self.write("f.txt", b"content")
        self.upload_route(stall(3, json_response(200, {"id": "late"})))
        self.assertEqual(self.call("gdrive_upload_file", {"file_path": "f.txt", "mime_type": "text/plain"}),
                         "Error: HTTP request failed: timed out")

    def test_401_refresh_and_retry(self):
        data = os.urandom(300 * 1024)
        self.write("f.bin", data)
        args = {"file_path": "f.bin", "mime_type": "application/octet-stream"}
        expired = json_response(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
        ok = json_response(200, {"id": "id-2", "name": "f.bin"})
        cases = [
            # (upload answers, token endpoint answer, expected text, uploads, refreshes)
            ([expired, ok], None, "File uploaded successfully!\nFile ID: id-2\nName: f.bin\n"
                                  "View at: https://drive.google.com/file/d/id-2/view", 2, 1),
            ([expired, expired], None, "Error: HTTP request failed: Invalid Credentials", 2, 1),
            ([expired, ok], json_response(400, {"error": "invalid_grant"}),
             "Error: HTTP request failed: Invalid Credentials", 1, 1),
        ]
        for answers, token_answer, expected, uploads, refreshes in cases:
            with self.subTest(expected=expected, uploads=uploads):
                self.srv.stop()
                self.api.reset()
                self.api.add("POST", "/token", token_answer or
                             json_response(200, {"access_token": REFRESHED, "expires_in": 3600}))
                self.upload_route(*answers)
                self.srv = self.start_server()
                self.assertEqual(self.call("gdrive_upload_file", args), expected)
                sent = self.drive_requests()
                self.assertEqual(len(sent), uploads)
                self.assertEqual(len(self.token_requests()), refreshes)
                self.assertEqual(sent[0].header("Authorization"), "Bearer " + ACCESS)
                for req in sent:
                    self.assertEqual(req.multipart()[1].data, data)
                if uploads == 2:
                    self.assertEqual(sent[1].header("Authorization"), "Bearer " + REFRESHED)
                self.srv.wait_stderr("Access token expired during upload, refreshing...")
                warnings = [l for l in self.srv.stderr_lines if "Access token expired during upload" in l]
                self.assertEqual(len(warnings), 1)


# ---------------------------------------------------------------- download

class DownloadTest(DriveCase):
    def media(self, file_id, *responses):
        return self.api.add("GET", "/drive/v3/files/" + file_id, *responses)

    def test_writes_file_and_creates_folders(self):
        self.media("abc", bytes_response(200, b"\x00payload\r\n\xff"))
        self.write("exists.bin", b"old content that is longer")
        cases = [
            ("out/deep/er/file.bin", "out/deep/er/file.bin"),
            ("plain.bin", "plain.bin"),
            ("exists.bin", "exists.bin"),
            (self.path("abs", "x.bin"), os.path.join("abs", "x.bin")),
            ("link/../newdir/via-link.bin", None),
        ]
        os.makedirs(self.path("elsewhere", "inner"))
        os.symlink(self.path("elsewhere", "inner"), self.path("link"))
        for dest, rel in cases:
            with self.subTest(dest=dest):
                self.api.clear()
                self.assertEqual(self.call("gdrive_download_file", {"file_id": "abc", "destination": dest}),
                                 "\u2705 File abc saved to " + dest)
                [req] = self.api.requests
                self.assertEqual((req.method, req.raw_path, req.raw_query), ("GET", "/drive/v3/files/abc",
                                                                             "alt=media"))
                self.assertEqual(req.header("Authorization"), "Bearer " + ACCESS)
                if rel:
                    self.assertEqual(self.read(rel), b"\x00payload\r\n\xff")
        # The folder made for link/../newdir/x is the one the kernel resolves
        # through the link, the same one the file is then opened in.
        self.assertEqual(self.read("elsewhere/newdir/via-link.bin"), b"\x00payload\r\n\xff")
        self.assertFalse(os.path.exists(self.path("newdir")))
        self.assertEqual([n for n in self.tree() if ".part" in n], [])

    def test_body_forms(self):
        payload = os.urandom(100000)
        cases = [
            ("e1", empty(200), b""),
            ("g1", gzipped(bytes_response(200, payload)), payload),
            ("c1", stream(200, [payload[:1000], payload[1000:]]), payload),
        ]
        for file_id, response, expected in cases:
            with self.subTest(file_id=file_id):
                self.media(file_id, response)
                self.assertEqual(self.call("gdrive_download_file", {"file_id": file_id, "destination": file_id}),
                                 "\u2705 File %s saved to %s" % (file_id, file_id))
                self.assertEqual(self.read(file_id), expected)

    def test_replacing_keeps_mode_and_symlink(self):
        self.media("abc", bytes_response(200, b"new"))
        target = self.write("real.txt", b"old")
        os.chmod(target, 0o640)
        os.symlink("real.txt", self.path("alias.txt"))
        self.assertEqual(self.call("gdrive_download_file", {"file_id": "abc", "destination": "alias.txt"}),
                         "\u2705 File abc saved to alias.txt")
        self.assertTrue(os.path.islink(self.path("alias.txt")))
        self.assertEqual(self.read("real.txt"), b"new")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)

    def test_failures_leave_disk_untouched(self):
        self.write("keep.bin", b"precious")
        cases = [
            (json_response(404, {"error": {"code": 404, "message": "File not found: abc."}}),
             "Error downloading file: File not found: abc."),
            (text_response(500, "upstream broke"), "Error downloading file: upstream broke"),
            (empty(503), "Error downloading file: Server error '503 Service Unavailable' for url '%s"
                         "/drive/v3/files/abc?alt=media'\nFor more information check: "
                         "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/503" % self.api.url),
            (redirect(302, "http://127.0.0.1:1/elsewhere"), None),
            # The body stops before its announced length: a cut-off download.
            (cut(200, 5000, 1200), "Error downloading file: peer closed connection without sending complete "
                                   "message body"),
            (stream(200, lambda: self.broken_chunks()), None),
        ]
        for response, expected in cases:
            for dest in ("keep.bin", "new/dir/file.bin"):
                with self.subTest(status=response.status, mode=response.mode, dest=dest):
                    self.api.reset()
                    self.media("abc", response)
                    text = self.call("gdrive_download_file", {"file_id": "abc", "destination": dest})
                    if expected is None:
                        self.assertTrue(text.startswith("Error downloading file: "), text)
                    else:
                        self.assertEqual(text, expected)
                    self.assertEqual(self.read("keep.bin"), b"precious")
                    self.assertEqual(self.tree(), ["keep.bin"])

    def test_stalled_body_times_out(self):
        self.srv.stop()
        self.srv = self.start_server(timeout=1)
        self.write("keep.bin", b"precious")

        def slow():
            yield b"a" * 100000
            time.sleep(3)
            yield b"b"
        self.media("abc", stream(200, slow))
        self.assertEqual(self.call("gdrive_download_file", {"file_id": "abc", "destination": "keep.bin"}),
                         "Error downloading file: timed out")
        self.assertEqual(self.read("keep.bin"), b"precious")
        self.assertEqual(self.tree(), ["keep.bin"])

    @staticmethod
    def broken_chunks():
        yield b"a" * 70000
        yield b"b" * 70000
        raise ConnectionError("stand-in stops in the middle of the body")

    def test_texts_without_a_request(self):
        cases = [
            ({}, "Error: 'file_id'"),
            ({"destination": "x"}, "Error: 'file_id'"),
            ({"file_id": "abc"}, "Error: 'destination'"),
            ({"file_id": "", "destination": "x"}, "Error: Invalid file ID: the file ID is empty"),
            ({"file_id": "trash", "destination": "x"},
             "Error: Invalid file ID 'trash': it names an operation on all files, not a file"),
            ({"file_id": "a/../b", "destination": "x"},
             "Error: Invalid file ID 'a/../b': a Drive file ID consists only of letters, digits, '-' and '_'"),
            ({"file_id": "abc", "destination": ""}, "Error: [Errno 2] No such file or directory: ''"),
            ({"file_id": "abc", "destination": 3}, "Error: expected str, bytes or os.PathLike object, not int"),
            ({"file_id": "abc", "destination": "a\u0000b"}, "Error: embedded null byte"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.call("gdrive_download_file", args), expected)
        self.assertEqual(self.api.requests, [])
        self.assertEqual(self.tree(), [])

    def test_destination_that_cannot_be_written(self):
        self.media("abc", bytes_response(200, b"data"))
        self.write("plainfile", b"x")
        os.mkdir(self.path("adir"))
        deep = "d/" * 100000 + "x.bin"  # too long to open; once overflowed the stack
        cases = [
            ("plainfile/sub/x.bin", "Error: [Errno 20] Not a directory: 'plainfile/sub'"),
            ("plainfile/x.bin", "Error: [Errno 17] File exists: 'plainfile'"),
            ("adir", "Error: [Errno 21] Is a directory: 'adir'"),
            ("adir/", "Error: [Errno 21] Is a directory: 'adir/'"),
            # Only regular files are replaced; a device is never swapped for a file.
            ("/dev/null", "Error: Cannot write the download to '/dev/null': not a regular file"),
            (deep, "Error: [Errno 36] File name too long: '%s'" % deep),
        ]
        for dest, expected in cases:
            with self.subTest(dest=dest):
                self.assertEqual(self.call("gdrive_download_file", {"file_id": "abc", "destination": dest}),
                                 expected)
        self.assertEqual(self.tree(), ["adir", "plainfile"])
        self.assertEqual(self.read("plainfile"), b"x")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def test_401_refresh_and_retry(self):
        expired = json_response(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
        ok = bytes_response(200, b"fresh")
        cases = [
            ([expired, ok], None, "\u2705 File abc saved to out.bin", 2, 1),
            ([expired, expired], None, "Error downloading file: Invalid Credentials", 2, 1),
            ([expired, ok], json_response(400, {"error": "invalid_grant"}),
             "Error downloading file: Invalid Credentials", 1, 1),
        ]
        for answers, token_answer, expected, downloads, refreshes in cases:
            with self.subTest(expected=expected, downloads=downloads):
                self.srv.stop()
                self.api.reset()
                self.api.add("POST", "/token", token_answer or
                             json_response(200, {"access_token": REFRESHED, "expires_in": 3600}))
                self.media("abc", *answers)
                if os.path.exists(self.path("out.bin")):
                    os.unlink(self.path("out.bin"))
                self.srv = self.start_server()
                self.assertEqual(self.call("gdrive_download_file", {"file_id": "abc", "destination": "out.bin"}),
                                 expected)
                sent = self.drive_requests()
                self.assertEqual(len(sent), downloads)
                self.assertEqual(len(self.token_requests()), refreshes)
                self.assertEqual(sent[0].header("Authorization"), "Bearer " + ACCESS)
                if downloads == 2:
                    self.assertEqual(sent[1].header("Authorization"), "Bearer " + REFRESHED)
                if expected.startswith("\u2705"):
                    self.assertEqual(self.read("out.bin"), b"fresh")
                else:
                    self.assertFalse(os.path.exists(self.path("out.bin")))
                warnings = [l for l in self.srv.stderr_lines if "Access token expired during download" in l]
                self.assertEqual(len(warnings), 1)


# ---------------------------------------------------------------- large transfers

class LargeTransferTest(DriveCase):
    """200 MiB each way; the host's peak resident size must stay far below that."""

    SIZE = 200 * MiB
    LIMIT = 100 * MiB

    def peak_rss(self):
        with open("/proc/%d/status" % self.srv.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        self.fail("no VmHWM line")

    def test_streamed_download_and_upload(self):
        block = os.urandom(MiB)
        count = self.SIZE // MiB

        def chunks():
            for i in range(count):
                yield block[i:] + block[:i]

        digest = hashlib.sha256()
        for c in chunks():
            digest.update(c)
        expected = digest.hexdigest()

        started = time.monotonic()
        self.media_route = self.api.add("GET", "/drive/v3/files/big-file",
                                        stream(200, chunks, length=self.SIZE))
        self.assertEqual(self.call("gdrive_download_file", {"file_id": "big-file", "destination": "big/copy.bin"},
                                   timeout=60), "\u2705 File big-file saved to big/copy.bin")
        self.assertEqual(os.path.getsize(self.path("big", "copy.bin")), self.SIZE)
        with open(self.path("big", "copy.bin"), "rb") as f:
            self.assertEqual(hashlib.file_digest(f, "sha256").hexdigest(), expected)

        self.api.add("POST", UPLOAD_PATH, json_response(200, {"id": "big-id", "name": "copy.bin"}), keep_body=False)
        self.assertEqual(self.call("gdrive_upload_file", {"file_path": "big/copy.bin", "mime_type": "a/b"}, timeout=60),
                         "File uploaded successfully!\nFile ID: big-id\nName: copy.bin\n"
                         "View at: https://drive.google.com/file/d/big-id/view")
        req = self.api.last
        self.assertTrue(req.complete)
        self.assertEqual(req.header("Content-Length"), str(req.body_size))
        boundary = req.header("Content-Type").split("boundary=", 1)[1].encode()
        body = hashlib.sha256(
            b"--" + boundary + b'\r\nContent-Disposition: form-data; name="metadata"; filename="metadata.json"\r\n'
            b'Content-Type: application/json\r\n\r\n{"name": "copy.bin"}\r\n--' + boundary +
            b'\r\nContent-Disposition: form-data; name="file"; filename="copy.bin"\r\nContent-Type: a/b\r\n\r\n')
        for c in chunks():
            body.update(c)
        body.update(b"\r\n--" + boundary + b"--\r\n")
        self.assertEqual(req.body_sha256, body.hexdigest())

        peak = self.peak_rss()
        self.assertLess(peak, self.LIMIT, "peak RSS %d MiB" % (peak // MiB))
        self.assertLess(time.monotonic() - started, 60)


if __name__ == "__main__":
    unittest.main()
