"""Google Drive connector: configuration, token file, OAuth, the
authentication tools, the request function and the tool descriptors.

Everything talks to the local stand-in: the module's base addresses and OAuth
endpoints are pointed at it. Host-level tests run tools/host.py; tests that
need the connector's state run files_driver.py (see its docstring).
"""
import json
import os
import pathlib
import re
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
from standin import StandIn, bytes_response, closed_port, empty, json_response, raw, stall, text_response

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files_driver.py")
GOOGLE_VARS = ("GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET", "GOOGLE_TOKEN_FILE", "GOOGLE_DRIVE_ACCESS_TOKEN",
               "GOOGLE_DRIVE_REFRESH_TOKEN")
LOGGER = "halvarine_mcp_marketplace.files_bridge"
SECRET = "csecret-7Hq"      # client secret used throughout; must never reach stderr
CODE = "4/code-Zx9"         # authorisation code; must never reach stderr
HELP_URL = "https://developers.google.com/identity/protocols/oauth2"

WARNING_LINES = [
    "⚠️  Google OAuth credentials not configured!",
    "Please set environment variables:",
    "export GOOGLE_CLIENT_ID='your-client-id'",
    "export GOOGLE_CLIENT_SECRET='your-client-secret'",
    "",
    "Or provide them when initializing the connector.",
]
INSTRUCTION_LINES = ["", "=" * 60, "GOOGLE DRIVE AUTHENTICATION REQUIRED", "=" * 60,
                     "1. Visit: " + HELP_URL,
                     "2. Follow the instructions to get an authorization code",
                     "3. Use the 'gdrive_authenticate' tool with your authorization code",
                     "4. Or set environment variables:",
                     "   - GOOGLE_DRIVE_ACCESS_TOKEN",
                     "   - GOOGLE_DRIVE_REFRESH_TOKEN",
                     "   - GOOGLE_CLIENT_ID",
                     "   - GOOGLE_CLIENT_SECRET",
                     "=" * 60, ""]
FAILURE_TEXT = "\n".join([
    "❌ Authentication failed!", "", "Possible reasons:", "• Invalid or expired authorization code",
    "• Redirect URI mismatch", "• Code was already used", "",
    "Call this tool again without arguments to restart the authentication process."])
CREDENTIALS_TEXT = "\n".join([
    "❌ OAuth credentials not configured!", "", "Please set environment variables:",
    "export GOOGLE_CLIENT_ID='your-client-id'", "export GOOGLE_CLIENT_SECRET='your-client-secret'", "",
    "Or provide them when initializing the connector."])


def status_text(status, reason, url):
    kind = "Client error" if status < 500 else "Server error"
    return (f"{kind} '{status} {reason}' for url '{url}'\n"
            f"For more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/{status}")


def non_utf8_redirect():
    """A 302 whose Location (http://x/ and the byte 0xff) is not UTF-8."""
    return raw(b"HTTP/1.1 302 Found\r\nLocation: http://x/\xff\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def redirect_text(url):
    """Failure text of non_utf8_redirect() for a request to `url`."""
    return (f"Redirect response '302 Found' for url '{url}'\nRedirect location: 'http://x/\ufffd'\n"
            "For more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/302")


class DriveTestCase(unittest.TestCase):
    # Constructor arguments of a fully configured connector.
    KW = {"access_token": "a0", "refresh_token": "r0", "client_id": "cid", "client_secret": SECRET,
          "token_file": "tokens.json"}

    @classmethod
    def setUpClass(cls):
        cls.api = StandIn().start()

    @classmethod
    def tearDownClass(cls):
        cls.api.stop()

    def setUp(self):
        self.api.reset()
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def module_attrs(self, **extra):
        attrs = {"GOOGLE_DRIVE_API_BASE": self.api.url + "/drive/v3",
                 "GOOGLE_UPLOAD_API_BASE": self.api.url + "/upload/drive/v3/files",
                 "GOOGLE_OAUTH_AUTH_URL": self.api.url + "/o/oauth2/v2/auth",
                 "GOOGLE_OAUTH_TOKEN_URL": self.api.url + "/token"}
        attrs.update(extra)
        return attrs

    def drive(self, steps, kwargs=None, env=None, module=None, file=None):
        """Runs files_driver.py in self.tmp; returns (output, stderr text).
        `file` is written to tokens.json first (dict as JSON, str as is)."""
        if file is not None:
            with open(os.path.join(self.tmp, "tokens.json"), "w") as f:
                f.write(file if isinstance(file, str) else json.dumps(file))
        plan = {"kwargs": kwargs or {}, "module": self.module_attrs(**(module or {})), "steps": steps}
        p = subprocess.run([harness.PYTHON, DRIVER, json.dumps(plan)], capture_output=True, timeout=120,
                           cwd=self.tmp, env=harness.child_env(env, clear=GOOGLE_VARS))
        err = p.stderr.decode("utf-8", "backslashreplace")
        self.assertEqual(p.returncode, 0, err)
        return json.loads(p.stdout), err

    def server(self, env=None, args=()):
        words = [f"module.{k}={v}" for k, v in self.module_attrs().items()]
        srv = harness.Server("files_bridge", args=[*words, *args], env=env, cwd=self.tmp, clear_env=GOOGLE_VARS)
        srv.start()
        self.addCleanup(srv.stop)
        return srv

    def token_path(self):
        return os.path.join(self.tmp, "tokens.json")

    def read_token_file(self):
        with open(self.token_path(), "rb") as f:
            raw = f.read()
        return raw, json.loads(raw)

    def file_mode(self):
        return stat.S_IMODE(os.stat(self.token_path()).st_mode)

    def assertNoSecrets(self, text, *extra):
        for secret in (SECRET, CODE, *extra):
            self.assertNotIn(secret, text)


# ------------------------------------------------------------------ constructor

class ConstructorTest(DriveTestCase):
    CREDS = {"client_id": "cid", "client_secret": SECRET, "token_file": "tokens.json"}
    LOADED = [["INFO", "Tokens loaded from file"]]

    # name, kwargs, token file, environment, (access, refresh), constructor log
    CASES = [
        ("both arguments: file not read", {"access_token": "a-arg", "refresh_token": "r-arg"},
         {"access_token": "a-file", "refresh_token": "r-file"}, {}, ("a-arg", "r-arg"), []),
        ("file replaces the access argument", {"access_token": "a-arg"},
         {"access_token": "a-file", "refresh_token": "r-file"}, {}, ("a-file", "r-file"), LOADED),
        ("file without access keeps the argument", {"access_token": "a-arg"},
         {"refresh_token": "r-file"}, {"GOOGLE_DRIVE_ACCESS_TOKEN": "a-env"}, ("a-arg", "r-file"), LOADED),
        ("null or empty file members never erase", {"access_token": "a-arg"},
         {"access_token": None, "refresh_token": ""}, {"GOOGLE_DRIVE_REFRESH_TOKEN": "r-env"},
         ("a-arg", "r-env"), LOADED),
        ("non-string file member ignored", {"access_token": "a-arg"}, {"access_token": 5, "refresh_token": "r-file"},
         {}, ("a-arg", "r-file"), LOADED),
        ("no file: refresh from environment", {"access_token": "a-arg"}, None,
         {"GOOGLE_DRIVE_REFRESH_TOKEN": "r-env"}, ("a-arg", "r-env"), []),
        ("no file, no refresh anywhere", {"access_token": "a-arg"}, None, {}, ("a-arg", None), []),
        ("file with access only: refresh from environment", {}, {"access_token": "a-file"},
         {"GOOGLE_DRIVE_ACCESS_TOKEN": "a-env", "GOOGLE_DRIVE_REFRESH_TOKEN": "r-env"}, ("a-file", "r-env"),
         LOADED),
        ("empty arguments count as missing", {"access_token": "", "refresh_token": ""}, None,
         {"GOOGLE_DRIVE_ACCESS_TOKEN": "a-env", "GOOGLE_DRIVE_REFRESH_TOKEN": "r-env"}, ("a-env", "r-env"), []),
        ("file not JSON: tokens kept", {"access_token": "a-arg"}, "not json",
         {"GOOGLE_DRIVE_REFRESH_TOKEN": "r-env"}, ("a-arg", "r-env"),
         [["ERROR", "Failed to load tokens from file: Expecting value: line 1 column 1 (char 0)"]]),
        ("empty file", {"access_token": "a-arg"}, "", {}, ("a-arg", None),
         [["ERROR", "Failed to load tokens from file: Expecting value: line 1 column 1 (char 0)"]]),
        ("file holds an array", {}, '["a-file"]', {"GOOGLE_DRIVE_ACCESS_TOKEN": "a-env"}, ("a-env", None),
         [["ERROR", "Failed to load tokens from file: token file does not hold a JSON object (found list)"]]),
    ]

    def test_token_sources_in_order(self):
        for name, kwargs, file, env, (access, refresh), logs in self.CASES:
            with self.subTest(name):
                if os.path.exists(self.token_path()):
                    os.remove(self.token_path())
                out, err = self.drive([{"op": "state"}], kwargs={**self.CREDS, **kwargs}, env=env, file=file)
                state = out["steps"][0]["state"]
                self.assertEqual((state["access_token"], state["refresh_token"]), (access, refresh))
                self.assertEqual(state["headers"], {"Authorization": "Bearer " + access})
                self.assertEqual(out["ctor_logs"], logs)
                self.assertEqual(state["auth_state"], {"pending": False, "auth_url": None,
                                                       "expected_redirect_uri": None, "state_token": None})
                self.assertNoSecrets(err)

    def test_client_and_token_file_sources(self):
        # name, kwargs, environment, (client_id, client_secret, token_file), warned
        cases = [
            ("arguments win", {"client_id": "c-arg", "client_secret": "s-arg", "token_file": "a.json"},
             {"GOOGLE_CLIENT_ID": "c-env", "GOOGLE_CLIENT_SECRET": "s-env", "GOOGLE_TOKEN_FILE": "b.json"},
             ("c-arg", "s-arg", "a.json"), False),
            ("environment fills gaps", {"client_id": ""},
             {"GOOGLE_CLIENT_ID": "c-env", "GOOGLE_CLIENT_SECRET": "s-env", "GOOGLE_TOKEN_FILE": "b.json"},
             ("c-env", "s-env", "b.json"), False),
            ("empty GOOGLE_TOKEN_FILE is kept", {"client_id": "c", "client_secret": "s"},
             {"GOOGLE_TOKEN_FILE": ""}, ("c", "s", ""), False),
            ("default token file; secret missing warns", {"client_id": "c"}, {},
             ("c", None, "google_tokens.json"), True),
        ]
        for name, kwargs, env, expected, warned in cases:
            with self.subTest(name):
                out, err = self.drive([{"op": "state"}], kwargs={"access_token": "a", **kwargs}, env=env)
                state = out["steps"][0]["state"]
                self.assertEqual((state["client_id"], state["client_secret"], state["token_file"]), expected)
                lines = err.splitlines()
                if warned:
                    start = lines.index(WARNING_LINES[0])
                    self.assertEqual(lines[start:start + 6], WARNING_LINES)
                else:
                    self.assertNotIn(WARNING_LINES[0], lines)

    def test_wrong_argument_type(self):
        out, _ = self.drive([], kwargs={"client_id": "c", "access_token": 5})
        self.assertEqual(out["ctor_raised"],
                         ["TypeError", "Argument 'access_token' has incorrect type (expected str, got int)"])

    def test_no_access_token_ends_the_process(self):
        error_line = "ERROR:" + LOGGER + ":Missing GOOGLE_DRIVE_ACCESS_TOKEN environment variable"
        cases = [
            ("nothing configured", [], {}, None, WARNING_LINES + [error_line] + INSTRUCTION_LINES),
            ("file with empty access token", ["refresh_token=r"],
             {"GOOGLE_CLIENT_ID": "c", "GOOGLE_CLIENT_SECRET": SECRET, "GOOGLE_TOKEN_FILE": "tokens.json"},
             {"access_token": ""},
             ["INFO:" + LOGGER + ":Tokens loaded from file", error_line] + INSTRUCTION_LINES),
        ]
        for name, args, env, file, expected in cases:
            with self.subTest(name):
                if file is not None:
                    with open(self.token_path(), "w") as f:
                        json.dump(file, f)
                rc, out, err = harness.run_to_exit("files_bridge", args=args, env=env, cwd=self.tmp,
                                                   clear_env=GOOGLE_VARS)
                self.assertEqual(rc, 1)
                self.assertEqual(out, b"")
                self.assertEqual(err.split("\n"), expected + [""])


# ------------------------------------------------------------------ consent address

class ConsentTest(DriveTestCase):
    KW = {"access_token": "a0", "client_id": "cid.apps", "client_secret": SECRET, "token_file": "tokens.json"}

    def scopes(self):
        return " ".join(self.api.url + p for p in ("/auth/drive", "/auth/drive.file", "/auth/drive.metadata"))

    def test_consent_address(self):
        out, _ = self.drive([{"op": "url", "args": []},
                             {"op": "url", "args": ["http://localhost/cb?x=1&prompt=none #frag"]},
                             {"op": "url", "args": [None]},
                             {"op": "set", "name": "client_id", "value": ""},
                             {"op": "url", "args": []}], kwargs=self.KW)
        base = self.api.url + "/o/oauth2/v2/auth?"
        default = out["steps"][0]["result"]
        self.assertTrue(default.startswith(base))
        self.assertEqual(default[len(base):],
                         "client_id=cid.apps&redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob&response_type=code"
                         "&scope=" + urllib.parse.quote_plus(self.scopes()) + "&access_type=offline&prompt=consent")
        # A redirect URI with its own query cannot add or override parameters.
        hostile = urllib.parse.parse_qsl(urllib.parse.urlsplit(out["steps"][1]["result"]).query)
        self.assertEqual([k for k, _ in hostile],
                         ["client_id", "redirect_uri", "response_type", "scope", "access_type", "prompt"])
        self.assertEqual(dict(hostile)["redirect_uri"], "http://localhost/cb?x=1&prompt=none #frag")
        self.assertEqual(dict(hostile)["prompt"], "consent")
        self.assertEqual(out["steps"][2]["raised"],
                         ["TypeError", "Argument 'redirect_uri' has incorrect type (expected str, got NoneType)"])
        self.assertEqual(out["steps"][4]["result"], "Error: Client ID not configured")

    def test_start_phase_state(self):
        out, _ = self.drive([{"op": "tool", "method": "_authenticate", "args": {}},
                             {"op": "tool", "method": "_authenticate",
                              "args": {"authorization_code": "", "redirect_uri": "http://localhost:9/cb"}},
                             {"op": "tool", "method": "_authenticate", "args": {"redirect_uri": 5}}],
                            kwargs=self.KW)
        first, second, bad = out["steps"]
        urls = []
        for step, redirect in ((first, "urn:ietf:wg:oauth:2.0:oob"), (second, "http://localhost:9/cb")):
            st = step["state"]["auth_state"]
            self.assertRegex(st["state_token"], r"^[A-Za-z0-9_-]{22}$")
            self.assertTrue(st["pending"])
            self.assertEqual(st["expected_redirect_uri"], redirect)
            self.assertTrue(st["auth_url"].endswith("&state=" + st["state_token"]))
            self.assertEqual(step["result"][0]["text"].split("\n")[3], st["auth_url"])
            urls.append(st["auth_url"])
        self.assertNotEqual(first["state"]["auth_state"]["state_token"], second["state"]["auth_state"]["state_token"])
        # A bad redirect_uri fails before auth_state changes.
        self.assertEqual(bad["raised"],
                         ["TypeError", "Argument 'redirect_uri' has incorrect type (expected str, got int)"])
        self.assertEqual(bad["state"]["auth_state"], second["state"]["auth_state"])
        self.assertEqual(self.api.requests, [])


# ------------------------------------------------------------------ code exchange

class ExchangeTest(DriveTestCase):
    def test_failures_change_nothing(self):
        url = self.api.url + "/token"
        j = json_response
        # token endpoint answer, error text, log lines
        cases = [
            (j(400, {"error": "invalid_grant", "error_description": "Malformed auth code."}),
             "Invalid authorization code format. Please get a new code.",
             [["ERROR", "OAuth error: invalid_grant - Malformed auth code."]]),
            (j(400, {"error": "invalid_grant", "error_description": "Code has EXPIRED"}),
             "Authorization code has expired. Please get a new code.",
             [["ERROR", "OAuth error: invalid_grant - Code has EXPIRED"]]),
            (j(400, {"error": "invalid_grant", "error_description": "expired and malformed"}),
             "Invalid authorization code format. Please get a new code.",
             [["ERROR", "OAuth error: invalid_grant - expired and malformed"]]),
            (j(400, {"error": "invalid_grant", "error_description": "Bad Request"}),
             "Invalid authorization code. Please restart the authentication process.",
             [["ERROR", "OAuth error: invalid_grant - Bad Request"]]),
            (j(400, {"error": "INVALID_GRANT", "error_description": "malformed"}), "Authentication failed: malformed",
             [["ERROR", "OAuth error: INVALID_GRANT - malformed"]]),
            (j(400, {"error": "invalid_client"}),
             "Invalid client credentials. Check GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET.",
             [["ERROR", "OAuth error: invalid_client - No details provided"]]),
            (j(400, {"error": "redirect_uri_mismatch", "error_description": "x"}),
             "Redirect URI mismatch. The code was generated for a different redirect URI.",
             [["ERROR", "OAuth error: redirect_uri_mismatch - x"]]),
            (j(400, {}), "Authentication failed: No details provided",
             [["ERROR", "OAuth error: unknown_error - No details provided"]]),
            (j(400, {"error": "invalid_grant", "error_description": None}),
             "Unexpected error: 'NoneType' object has no attribute 'lower'",
             [["ERROR", "OAuth error: invalid_grant - None"],
              ["ERROR", "Unexpected error during token exchange: 'NoneType' object has no attribute 'lower'"]]),
            (text_response(400, "<html>bad</html>"), "Unexpected error: Expecting value: line 1 column 1 (char 0)",
             [["ERROR", "Unexpected error during token exchange: Expecting value: line 1 column 1 (char 0)"]]),
            (j(401, {"error": "unauthorized"}), "Unexpected error: " + status_text(401, "Unauthorized", url),
             [["ERROR", "Unexpected error during token exchange: " + status_text(401, "Unauthorized", url)]]),
            (text_response(200, "ok"), "Unexpected error: Expecting value: line 1 column 1 (char 0)",
             [["ERROR", "Unexpected error during token exchange: Expecting value: line 1 column 1 (char 0)"]]),
            (non_utf8_redirect(), "Unexpected error: " + redirect_text(url),
             [["ERROR", "Unexpected error during token exchange: " + redirect_text(url)]]),
        ] + [
            (j(200, answer), "No access token received from Google", [["ERROR", "No access token in response"]])
            for answer in ({"token_type": "Bearer"}, {"access_token": None}, {"access_token": ""},
                           {"access_token": 5}, ["a1"])
        ] + [
            (stall(3), "Request timed out. Please try again.", [["ERROR", "Token exchange timed out"]]),
        ]
        self.api.add("POST", "/token", *[c[0] for c in cases])
        steps = [{"op": "exchange", "args": [CODE]} for _ in cases]
        steps.append({"op": "module", "name": "GOOGLE_OAUTH_TOKEN_URL",
                      "value": f"http://127.0.0.1:{closed_port()}/token"})
        steps.append({"op": "exchange", "args": [CODE]})
        out, err = self.drive(steps, kwargs=self.KW, module={"GOOGLE_HTTP_TIMEOUT": 1.0})
        expected = [(c[1], c[2]) for c in cases] + [None, (
            "Network error. Please check your connection and try again.",
            [["ERROR", "Network error during token exchange"]])]
        for i, (step, exp) in enumerate(zip(out["steps"], expected)):
            if exp is None:
                continue
            with self.subTest(i):
                self.assertEqual(step["result"], {"error": exp[0]})
                self.assertEqual(step["logs"], exp[1])
                st = step["state"]
                self.assertEqual((st["access_token"], st["refresh_token"], st["env_access"]), ("a0", "r0", None))
                self.assertEqual(st["headers"], {"Authorization": "Bearer a0"})
        self.assertFalse(os.path.exists(self.token_path()))
        self.assertEqual(len(self.api.requests), len(cases))
        self.assertNoSecrets(err)

    def test_missing_client_credentials_and_argument_checks(self):
        out, _ = self.drive([{"op": "exchange", "args": [CODE]},
                             {"op": "set", "name": "client_secret", "value": SECRET},
                             {"op": "exchange", "args": [5]},
                             {"op": "exchange", "args": [CODE, None]},
                             {"op": "exchange", "args": ["4/\ud800"]}],
                            kwargs={**self.KW, "client_secret": None})
        missing, _, bad_code, bad_uri, unsendable = out["steps"]
        self.assertIsNone(missing["result"])
        self.assertEqual(missing["logs"], [["ERROR", "Client ID and Client Secret are required for authentication"]])
        self.assertEqual(bad_code["raised"],
                         ["TypeError", "Argument 'authorization_code' has incorrect type (expected str, got int)"])
        self.assertEqual(bad_uri["raised"],
                         ["TypeError", "Argument 'redirect_uri' has incorrect type (expected str, got NoneType)"])
        # A code that has no UTF-8 form is an unexpected error of the exchange.
        why = "'utf-8' codec can't encode character '\\ud800' in position 2: surrogates not allowed"
        self.assertEqual(unsendable["result"], {"error": "Unexpected error: " + why})
        self.assertEqual(unsendable["logs"], [["ERROR", "Unexpected error during token exchange: " + why]])
        self.assertEqual(self.api.requests, [])

    def test_success_installs_and_saves_tokens(self):
        answers = [
            {"access_token": "a1", "refresh_token": "r1", "expires_in": 1800, "scope": "drive"},
            {"access_token": "a2", "refresh_token": None, "expires_in": "soon"},  # keeps r1; 3600 s
        ]
        self.api.add("POST", "/token", *[json_response(200, a) for a in answers])
        # An existing, too-open token file ends up private.
        with open(self.token_path(), "w") as f:
            f.write("{}")
        os.chmod(self.token_path(), 0o644)
        before = time.time()
        out, err = self.drive([{"op": "exchange", "args": [CODE, "http://localhost/cb"]}], kwargs=self.KW)
        step = out["steps"][0]
        self.assertEqual(step["result"], answers[0])
        st = step["state"]
        self.assertEqual((st["access_token"], st["refresh_token"]), ("a1", "r1"))
        self.assertEqual(st["headers"], {"Authorization": "Bearer a1"})
        self.assertEqual((st["env_access"], st["env_refresh"]), ("a1", "r1"))
        self.assertEqual(step["logs"], [["INFO", "Tokens saved to file"], ["INFO", "Authentication successful"]])
        raw, data = self.read_token_file()
        self.assertEqual(list(data), ["access_token", "refresh_token", "client_id", "client_secret", "expires_at"])
        self.assertEqual(raw, ('{"access_token": "a1", "refresh_token": "r1", "client_id": "cid", '
                               f'"client_secret": "{SECRET}", "expires_at": {data["expires_at"]!r}}}').encode())
        self.assertIsInstance(data["expires_at"], float)
        self.assertAlmostEqual(data["expires_at"], before + 1800, delta=30)
        self.assertEqual(self.file_mode(), 0o600)
        self.assertEqual(os.listdir(self.tmp), ["tokens.json"])  # no temporary file left
        req = self.api.requests[0]
        self.assertEqual((req.method, req.path), ("POST", "/token"))
        self.assertEqual(req.form(), [("code", CODE), ("client_id", "cid"), ("client_secret", SECRET),
                                      ("redirect_uri", "http://localhost/cb"), ("grant_type", "authorization_code")])
        self.assertEqual(req.header("Content-Type"), "application/x-www-form-urlencoded")
        self.assertIsNone(req.header("Authorization"))
        self.assertNoSecrets(err, "a1", "r1")

        # Second exchange: a null refresh token keeps the held one; a
        # non-numeric expires_in counts as 3600.
        out, _ = self.drive([{"op": "exchange", "args": [CODE]}], kwargs={**self.KW, "refresh_token": "r1"})
        self.assertEqual(out["steps"][0]["state"]["refresh_token"], "r1")
        _, data = self.read_token_file()
        self.assertEqual((data["access_token"], data["refresh_token"]), ("a2", "r1"))
        self.assertAlmostEqual(data["expires_at"], time.time() + 3600, delta=30)

    def test_no_refresh_token_held_or_received(self):
        self.api.add("POST", "/token", json_response(200, {"access_token": "a1"}))
        out, _ = self.drive([{"op": "exchange", "args": [CODE]}], kwargs={**self.KW, "refresh_token": None})
        st = out["steps"][0]["state"]
        self.assertIsNone(st["refresh_token"])
        self.assertIsNone(st["env_refresh"])
        _, data = self.read_token_file()
        self.assertIsNone(data["refresh_token"])

    def test_token_file_behind_a_link(self):
        # The file the link points to gets the tokens; the link stays a link.
        self.api.add("POST", "/token", json_response(200, {"access_token": "a1", "refresh_token": "r1"}))
        os.mkdir(os.path.join(self.tmp, "real"))
        target = os.path.join(self.tmp, "real", "tokens.json")
        with open(target, "w") as f:
            f.write("{}")
        os.symlink(os.path.join("real", "tokens.json"), self.token_path())
        out, _ = self.drive([{"op": "exchange", "args": [CODE]}], kwargs=self.KW)
        self.assertEqual(out["steps"][0]["logs"], [["INFO", "Tokens saved to file"],
                                                   ["INFO", "Authentication successful"]])
        self.assertTrue(os.path.islink(self.token_path()))
        _, data = self.read_token_file()
        self.assertEqual((data["access_token"], data["refresh_token"]), ("a1", "r1"))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
        self.assertEqual(os.listdir(os.path.join(self.tmp, "real")), ["tokens.json"])

    def test_failed_save_keeps_old_file_and_tokens_in_memory(self):
        self.api.add("POST", "/token", json_response(200, {"access_token": "a1", "refresh_token": "r1"}))
        cases = [
            ("missing folder", "nope/tokens.json",
             "[Errno 2] No such file or directory: 'nope/tokens.json'"),
            ("path is a folder", "adir", "[Errno 21] Is a directory: 'adir'"),
        ]
        os.mkdir(os.path.join(self.tmp, "adir"))
        for name, path, why in cases:
            with self.subTest(name):
                out, _ = self.drive([{"op": "exchange", "args": [CODE]}], kwargs={**self.KW, "token_file": path})
                step = out["steps"][0]
                self.assertEqual(step["result"]["access_token"], "a1")
                self.assertEqual(step["state"]["access_token"], "a1")
                self.assertEqual(step["logs"], [["ERROR", "Failed to save tokens to file: " + why],
                                                ["INFO", "Authentication successful"]])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["adir"])
        self.assertEqual(os.listdir(os.path.join(self.tmp, "adir")), [])


# ------------------------------------------------------------------ refresh

class RefreshTest(DriveTestCase):
    def test_refresh_outcomes(self):
        url = self.api.url + "/token"
        j = json_response
        fail = "Failed to refresh access token: "
        # answer, result, access token afterwards, log lines
        cases = [
            (j(400, {"error": "invalid_grant"}), False, "a0",
             [["ERROR", fail + status_text(400, "Bad Request", url)],
              ["ERROR", "Refresh token may be invalid or expired. Please re-authenticate."]]),
            (text_response(500, "<html>down</html>"), False, "a0",
             [["ERROR", fail + status_text(500, "Internal Server Error", url)]]),
            (j(200, {"expires_in": 5}), False, "a0",
             [["ERROR", "Unexpected error during token refresh: No access token received from Google"]]),
            (j(200, {"access_token": None}), False, "a0",
             [["ERROR", "Unexpected error during token refresh: No access token received from Google"]]),
            (text_response(200, "nope"), False, "a0",
             [["ERROR", "Unexpected error during token refresh: Expecting value: line 1 column 1 (char 0)"]]),
            (j(200, {"access_token": "b1", "refresh_token": "ignored", "expires_in": 100}), True, "b1",
             [["INFO", "Access token refreshed successfully"]]),
        ]
        self.api.add("POST", "/token", *[c[0] for c in cases])
        steps = [{"op": "refresh"} for _ in cases] + [
            {"op": "module", "name": "GOOGLE_OAUTH_TOKEN_URL", "value": f"http://127.0.0.1:{closed_port()}/token"},
            {"op": "refresh"}]
        out, err = self.drive(steps, kwargs=self.KW)
        for i, (case, step) in enumerate(zip(cases, out["steps"])):
            with self.subTest(i):
                self.assertEqual(step["result"], case[1])
                self.assertEqual(step["state"]["access_token"], case[2])
                self.assertEqual(step["state"]["headers"], {"Authorization": "Bearer " + case[2]})
                self.assertEqual(step["state"]["refresh_token"], "r0")
                self.assertEqual(step["logs"], case[3])
        self.assertEqual(out["steps"][len(cases) - 1]["state"]["env_access"], "b1")
        refused = out["steps"][-1]
        self.assertIs(refused["result"], False)
        self.assertEqual(refused["logs"], [["ERROR", fail + "[Errno 111] Connection refused"]])
        self.assertFalse(os.path.exists(self.token_path()))  # no file is created by a refresh
        for req in self.api.requests:
            self.assertEqual(req.form(), [("client_id", "cid"), ("client_secret", SECRET), ("refresh_token", "r0"),
                                          ("grant_type", "refresh_token")])
            self.assertIsNone(req.header("Authorization"))
        self.assertNoSecrets(err, "r0", "b1")

    def test_missing_refresh_token_sends_nothing(self):
        out, _ = self.drive([{"op": "refresh"}], kwargs={**self.KW, "refresh_token": None})
        self.assertIs(out["steps"][0]["result"], False)
        self.assertEqual(out["steps"][0]["logs"],
                         [["ERROR", "Missing refresh token, client ID, or client secret for token refresh"]])
        self.assertEqual(self.api.requests, [])

    def test_existing_file_is_updated_in_place(self):
        self.api.add("POST", "/token", json_response(200, {"access_token": "b1"}))
        original = {"access_token": "old", "refresh_token": "r0", "client_id": "cid", "client_secret": SECRET,
                    "extra": [1, "x"], "expires_at": 1.0}
        with open(self.token_path(), "w") as f:
            json.dump(original, f)
        os.chmod(self.token_path(), 0o644)
        out, _ = self.drive([{"op": "refresh"}], kwargs=self.KW)
        self.assertIs(out["steps"][0]["result"], True)
        _, data = self.read_token_file()
        self.assertEqual(list(data), list(original))
        self.assertEqual({**data, "expires_at": None}, {**original, "access_token": "b1", "expires_at": None})
        self.assertAlmostEqual(data["expires_at"], time.time() + 3600, delta=30)
        self.assertEqual(self.file_mode(), 0o600)

    def test_unreadable_file_does_not_undo_the_refresh(self):
        # name, makes the token path, the reader's failure text
        cases = [
            ("not JSON", lambda p: pathlib.Path(p).write_text("garbage"), "Expecting value: line 1 column 1 (char 0)"),
            ("an array", lambda p: pathlib.Path(p).write_text("[1]"),
             "token file does not hold a JSON object (found list)"),
            ("a folder", os.mkdir, "[Errno 21] Is a directory: 'tokens.json'"),
        ]
        self.api.add("POST", "/token", json_response(200, {"access_token": "b1"}))
        for name, make, why in cases:
            with self.subTest(name):
                if os.path.isdir(self.token_path()):
                    os.rmdir(self.token_path())
                elif os.path.exists(self.token_path()):
                    os.remove(self.token_path())
                make(self.token_path())
                before = sorted(os.listdir(self.tmp))
                out, _ = self.drive([{"op": "refresh"}], kwargs=self.KW)
                step = out["steps"][0]
                self.assertIs(step["result"], True)
                self.assertEqual(step["state"]["access_token"], "b1")
                self.assertEqual(step["state"]["env_access"], "b1")
                self.assertEqual(step["logs"], [["ERROR", "Unexpected error during token refresh: " + why],
                                                ["INFO", "Access token refreshed successfully"]])
                self.assertEqual(sorted(os.listdir(self.tmp)), before)
                if os.path.isfile(self.token_path()):
                    with open(self.token_path()) as f:
                        self.assertIn(f.read(), ("garbage", "[1]"))  # left as it was


# ------------------------------------------------------------------ request function

class RequestTest(DriveTestCase):
    def test_results(self):
        base = self.api.url + "/drive/v3/"
        self.api.add("GET", "/drive/v3/list", json_response(200, [1, "two"]))
        self.api.add("GET", "/drive/v3/null", json_response(200, None))
        self.api.add("DELETE", "/drive/v3/files/x1", empty(204))
        self.api.add("GET", "/drive/v3/missing", json_response(404, {"error": {"message": "File not found"}}))
        self.api.add("GET", "/drive/v3/html", text_response(500, "<html>boom</html>", "text/html"))
        self.api.add("GET", "/drive/v3/empty403", empty(403))
        self.api.add("GET", "/drive/v3/text", text_response(200, "hello"))
        self.api.add("GET", "/drive/v3/bytes", bytes_response(200, b"\x00\xffdata"))
        self.api.add("GET", "/drive/v3/slow", stall(3))
        self.api.add("GET", "/drive/v3/moved", non_utf8_redirect())
        moved = redirect_text(base + "moved")
        cases = [
            # args, kwargs, result (None: checked below), log lines
            (["list"], {}, [1, "two"], []),
            (["null"], {}, None, []),
            (["files/x1", "DELETE"], {}, {"ok": True, "status": "success"}, []),
            (["missing"], {}, {"ok": False, "error": status_text(404, "Not Found", base + "missing"),
                               "details": {"error": {"message": "File not found"}}},
             [["ERROR", "Google Drive API error: " + status_text(404, "Not Found", base + "missing")]]),
            (["html"], {}, {"ok": False, "error": status_text(500, "Internal Server Error", base + "html"),
                            "details": "<html>boom</html>"},
             [["ERROR", "Google Drive API error: " + status_text(500, "Internal Server Error", base + "html")]]),
            (["empty403"], {}, {"ok": False, "error": status_text(403, "Forbidden", base + "empty403"),
                                "details": ""},
             [["ERROR", "Google Drive API error: " + status_text(403, "Forbidden", base + "empty403")]]),
            (["text"], {}, {"ok": True, "status": "success"}, []),
            (["bytes"], {"stream": True}, "stream", []),
            (["html"], {"stream": True}, {"ok": False, "error": status_text(500, "Internal Server Error",
                                                                            base + "html"),
                                          "details": "<html>boom</html>"},
             [["ERROR", "Google Drive API error: " + status_text(500, "Internal Server Error", base + "html")]]),
            (["slow"], {}, {"ok": False, "error": "timed out"}, [["ERROR", "Google Drive API error: timed out"]]),
            # A Location that is not UTF-8 still gives a failure object.
            (["moved"], {}, {"ok": False, "error": moved, "details": ""},
             [["ERROR", "Google Drive API error: " + moved]]),
            ([5], {}, ("TypeError", "Argument 'endpoint' has incorrect type (expected str, got int)"), []),
            (["list", "GET", []], {}, ("TypeError", "Argument 'params' has incorrect type (expected dict, got list)"),
             []),
        ]
        steps = [{"op": "request", "args": a, "kwargs": k} for a, k, _, _ in cases]
        steps.append({"op": "module", "name": "GOOGLE_DRIVE_API_BASE",
                      "value": f"http://127.0.0.1:{closed_port()}/drive/v3"})
        steps.append({"op": "request", "args": ["files"]})
        out, err = self.drive(steps, kwargs=self.KW, module={"GOOGLE_REQUEST_TIMEOUT": 1.0})
        for (args, kwargs, expected, logs), step in zip(cases, out["steps"]):
            with self.subTest(args=args, kwargs=kwargs):
                if isinstance(expected, tuple):
                    self.assertEqual(tuple(step["raised"]), expected)
                elif expected == "stream":
                    r = step["result"]
                    self.assertEqual((r["status_code"], r["content"]), (200, {"bytes": "\x00\xffdata"}))
                    self.assertEqual(r["headers"]["Content-Type"], "application/octet-stream")
                else:
                    self.assertEqual(step["result"], expected)
                self.assertEqual(step["logs"], logs)
        refused = out["steps"][-1]
        self.assertEqual(refused["result"], {"ok": False, "error": "[Errno 111] Connection refused"})
        # Calls that failed their argument checks sent nothing.
        self.assertEqual(len(self.api.requests), len(cases) - 2)
        self.assertNoSecrets(err, "a0")

    def test_request_forms(self):
        self.api.add(None, "/drive/v3/*", json_response(200, {}))
        out, _ = self.drive([
            {"op": "request", "args": ["files", "GET", {"q": "name = 'a b'", "pageSize": 5, "flag": True,
                                                         "none": None, "ratio": 0.5}]},
            {"op": "request", "args": ["files/id1", "delete", None, {"ignored": 1}]},
            {"op": "request", "args": ["files", "POST"]},
            {"op": "request", "args": ["files/id2", "patch", None, {"name": "é"}]},
            {"op": "request", "args": ["files/a b\u00e9?x=1"]},
        ], kwargs=self.KW)
        self.assertTrue(all("result" in s for s in out["steps"]), out)
        get, delete, post, patch, spaced = self.api.requests
        # The endpoint is appended as given; only what cannot stand in an
        # address is escaped.
        self.assertEqual(spaced.target, "/drive/v3/files/a%20b%C3%A9?x=1")
        self.assertEqual(get.query, [("q", "name = 'a b'"), ("pageSize", "5"), ("flag", "true"), ("none", ""),
                                     ("ratio", "0.5")])
        self.assertEqual(get.header("Authorization"), "Bearer a0")
        self.assertEqual((delete.method, delete.path, delete.body, delete.header("Content-Type")),
                         ("DELETE", "/drive/v3/files/id1", b"", None))
        self.assertEqual((post.method, post.body, post.header("Content-Type"), post.header("Content-Length")),
                         ("POST", b"", "application/json", "0"))
        self.assertEqual((patch.method, patch.header("Content-Type"), patch.json()), ("PATCH", "application/json",
                                                                                       {"name": "é"}))
        # The connector's own headers are not changed by a body request.
        self.assertEqual(out["steps"][-1]["state"]["headers"], {"Authorization": "Bearer a0"})

    def test_401_refresh_and_one_retry(self):
        warn = ["WARNING", "Access token may have expired, attempting refresh..."]
        refreshed = ["INFO", "Access token refreshed successfully"]
        unauthorized = json_response(401, {"error": {"message": "Invalid Credentials"}})
        # name, replies of the Drive route, replies of the token endpoint, kwargs,
        # (Drive requests, token requests), result check, log lines
        cases = [
            ("refresh then success", [unauthorized, json_response(200, {"files": []})],
             [json_response(200, {"access_token": "n1"})], {}, (2, 1), {"files": []}, [warn, refreshed]),
            ("refresh then 401 again", [unauthorized, unauthorized],
             [json_response(200, {"access_token": "n1"})], {}, (2, 1), "401", [warn, refreshed, "api-error"]),
            ("refresh fails", [unauthorized], [json_response(400, {"error": "invalid_grant"})], {}, (1, 1), "401",
             [warn, "refresh-failed", ["ERROR", "Refresh token may be invalid or expired. Please re-authenticate."],
              "api-error"]),
            ("no retry asked", [unauthorized], [], {"retry": False}, (1, 0), "401", ["api-error"]),
            ("stream is retried too", [unauthorized, bytes_response(200, b"xyz")],
             [json_response(200, {"access_token": "n1"})], {"stream": True}, (2, 1), "stream", [warn, refreshed]),
        ]
        for name, drive_replies, token_replies, kwargs, counts, expected, logs in cases:
            with self.subTest(name):
                self.api.reset()
                self.api.add("GET", "/drive/v3/files", *drive_replies)
                if token_replies:
                    self.api.add("POST", "/token", *token_replies)
                out, err = self.drive([{"op": "request", "args": ["files"], "kwargs": kwargs}], kwargs=self.KW)
                step = out["steps"][0]
                drive_reqs = self.api.find("GET", "/drive/v3/files")
                token_reqs = self.api.find("POST", "/token")
                self.assertEqual((len(drive_reqs), len(token_reqs)), counts)
                self.assertEqual(drive_reqs[0].header("Authorization"), "Bearer a0")
                if counts[0] == 2:
                    self.assertEqual(drive_reqs[1].header("Authorization"), "Bearer n1")
                url = self.api.url + "/drive/v3/files"
                if expected == "401":
                    self.assertEqual(step["result"], {"ok": False, "error": status_text(401, "Unauthorized", url),
                                                      "details": {"error": {"message": "Invalid Credentials"}}})
                elif expected == "stream":
                    self.assertEqual(step["result"]["content"], {"bytes": "xyz"})
                else:
                    self.assertEqual(step["result"], expected)
                got = []
                for line in step["logs"]:
                    if line[1].startswith("Google Drive API error: "):
                        got.append("api-error")
                    elif line[1].startswith("Failed to refresh access token: "):
                        got.append("refresh-failed")
                    elif line == ["INFO", "Tokens saved to file"]:
                        continue
                    else:
                        got.append(line)
                self.assertEqual(got, logs)
                self.assertNoSecrets(err, "n1", "r0")


# ------------------------------------------------------------------ tools through the host

class AuthToolsTest(DriveTestCase):
    ENV = {"GOOGLE_CLIENT_ID": "cid", "GOOGLE_CLIENT_SECRET": SECRET, "GOOGLE_DRIVE_ACCESS_TOKEN": "a0",
           "GOOGLE_TOKEN_FILE": "tokens.json"}

    def text_of(self, result):
        self.assertTrue(result["success"], result)
        self.assertEqual(len(result["content"]), 1)
        self.assertEqual(result["content"][0]["type"], "text")
        return result["content"][0]["text"]

    def test_start_and_complete(self):
        self.api.add("POST", "/token", json_response(400, {"error": "invalid_grant", "error_description": "bad"}),
                     json_response(200, {"access_token": "a1-secret", "refresh_token": "r1-secret"}))
        srv = self.server(env=self.ENV)
        for args in ({}, {"authorization_code": ""}, None):
            text = self.text_of(srv.call_tool("gdrive_authenticate", args))
            lines = text.split("\n")
            self.assertEqual(lines[:3] + lines[4:], [
                "🔐 Google Drive Authentication Required", "", "1. Visit this URL to authorize:", "",
                "2. Grant permissions to your Google Account",
                "3. You'll be redirected and get an authorization code",
                '4. Call this tool again with: {"authorization_code": "YOUR_CODE_HERE"}', "",
                "Note: Make sure GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET are set."])
            self.assertRegex(lines[3], "^" + re.escape(self.api.url + "/o/oauth2/v2/auth?client_id=cid&")
                             + r".*&prompt=consent&state=[A-Za-z0-9_-]{22}$")
        self.assertEqual(self.text_of(srv.call_tool("gdrive_authenticate", {"authorization_code": CODE})),
                         FAILURE_TEXT)
        self.assertEqual(self.text_of(srv.call_tool("gdrive_authenticate", {"authorization_code": CODE})),
                         "\n".join(["✅ Authentication successful!", "• Access Token: ...", "• Refresh Token: ...",
                                    "• Tokens saved to tokens.json", "• You can now use Google Drive tools!"]))
        self.assertEqual(self.file_mode(), 0o600)
        status = self.text_of(srv.call_tool("gdrive_auth_status"))
        self.assertIn("• Access token: present", status)
        self.assertIn("• Refresh token: present", status)
        self.assertIn("• Token file: tokens.json (found)", status)
        self.assertRegex(status, r"\n• Access token expires: \d{4}-\d\d-\d\dT[0-9:.]+\+00:00(\n|$)")
        result = srv.call_tool("gdrive_authenticate", {"authorization_code": 5})
        self.assertEqual(result, {"success": False, "type": "tools_call", "tool": "gdrive_authenticate",
                                  "error": "Tool execution failed: Argument 'authorization_code' has incorrect type "
                                           "(expected str, got int)"})
        srv.close_stdin()
        srv.wait_stderr("stdin EOF detected")
        stderr = "\n".join(srv.stderr_lines)
        self.assertIn("'authorization_code': '***'", stderr)  # the trace line masks the code
        self.assertNoSecrets(stderr, "a1-secret", "r1-secret")
        self.assertNoSecrets(b"".join(srv.stdout_lines).decode(), "a1-secret", "r1-secret")

    def test_unsaved_tokens_are_reported(self):
        self.api.add("POST", "/token", json_response(200, {"access_token": "a1", "refresh_token": "r1"}))
        cases = [
            ("missing/tokens.json", "• Tokens were NOT saved to missing/tokens.json ([Errno 2] No such "
                                    "file or directory: 'missing/tokens.json')"),
            # a name with bytes that are not UTF-8 still reports the failure
            ("missing\udcff/tokens.json", "• Tokens were NOT saved to missing\udcff/tokens.json ([Errno 2] No such "
                                          "file or directory: 'missing\\udcff/tokens.json')"),
        ]
        for path, line in cases:
            with self.subTest(path=path):
                srv = self.server(env={**self.ENV, "GOOGLE_TOKEN_FILE": path})
                text = self.text_of(srv.call_tool("gdrive_authenticate", {"authorization_code": CODE}))
                self.assertEqual(text.split("\n")[3], line)

    def test_missing_client_credentials(self):
        srv = self.server(env={"GOOGLE_DRIVE_ACCESS_TOKEN": "a0", "GOOGLE_CLIENT_ID": "cid"})
        for args in ({}, {"authorization_code": CODE}):
            self.assertEqual(self.text_of(srv.call_tool("gdrive_authenticate", args)), CREDENTIALS_TEXT)
        status = self.text_of(srv.call_tool("gdrive_auth_status"))
        self.assertIn("• Client secret: not configured", status)
        self.assertIn("• Authorization pending: no", status)
        self.assertEqual(self.api.requests, [])

    def test_tools_list_golden(self):
        srv = self.server(env=self.ENV)
        reply = harness.tools_list_matches_golden(self, srv, "files_bridge_tools.json")
        names = [t["name"] for t in reply["result"]["tools"]]
        result = srv.call_tool("no_such_tool")
        self.assertEqual(result["available_tools"], names)


if __name__ == "__main__":
    unittest.main()
