"""What every web connector makes of a service that answers badly: an answer
cut inside its header block, and answers larger than the limit on what is
held in memory (HALVARINE_MAX_ANSWER_BYTES). Each is the request function's
failure, never a success, and the server goes on serving. Also: the Slack
connector's kept-alive session never sends a request twice, and replaces a
connection that the service wrote to or closed while it was idle."""
import gzip
import json
import os
import time
import unittest

import harness
from standin import (StandIn, Response, after_idle, bytes_response, hang_up, json_response, raw, reset,
                     test_authority)

LIMIT = 200_000
TOO_LARGE = ("Answer body larger than %d bytes, the limit on an answer held in memory "
             "(HALVARINE_MAX_ANSWER_BYTES raises it); transfer stopped" % LIMIT)
NO_RESPONSE = "Server disconnected without sending a response."
SECRET = "tok-9c1f-secret"


def pad(n):
    return "p" * n


def indented(obj):
    return json.dumps(obj, indent=2)


def slack_failure(text, network):
    if network:
        text = "('Connection aborted.', '%s')" % text
    return indented({"success": False, "error": "Slack API request failed: " + text, "status_code": None,
                     "endpoint": "conversations.list"})


def drive_env(base, folder):
    return {"GOOGLE_DRIVE_ACCESS_TOKEN": SECRET, "GOOGLE_DRIVE_REFRESH_TOKEN": "r",
            "GOOGLE_CLIENT_ID": "c", "GOOGLE_CLIENT_SECRET": "s",
            "GOOGLE_TOKEN_FILE": os.path.join(folder, "none", "tokens.json")}


# One row per web connector: module, the host's words for a service at
# `base`, its environment, and a tool call whose answer the tool shows.
# `failed(text, network)` is the tool's text for a failure of the exchange
# (`network`: a broken connection rather than a refused answer);
# `good(text)` is a successful answer that carries `text`.
CONNECTORS = [
    dict(module="files_bridge",
         words=lambda base: ["module.GOOGLE_DRIVE_API_BASE=%s/drive/v3" % base,
                             "module.GOOGLE_OAUTH_TOKEN_URL=%s/token" % base],
         env=drive_env, tool="gdrive_list_files", arguments={},
         failed=lambda text, network: "Error listing files: " + text,
         good=lambda text: {"files": [{"id": "1", "name": text}]}),
    dict(module="repos_bridge", words=lambda base: ["module.GITHUB_API_BASE=" + base, "github_token=" + SECRET],
         tool="gh_get_repo", arguments={"owner": "o", "repo": "r"},
         failed=lambda text, network: indented({"ok": False, "error": text}),
         good=lambda text: {"full_name": text}),
    dict(module="tickets_bridge",
         words=lambda base: ["module.JIRA_API_BASE=" + base, "api_token=" + SECRET, "email=e@x", "project_key=P"],
         tool="jira_list_sprint_issues", arguments={"board_id": "1", "sprint_id": "1"},
         failed=lambda text, network: indented({"error": text}),
         good=lambda text: {"issues": [{"key": text}]}),
    dict(module="cycles_bridge", words=lambda base: ["module.LINEAR_API_BASE=%s/graphql" % base,
                                                     "linear_api_key=" + SECRET],
         tool="linear_list_cycle_issues", arguments={"cycle_id": "c"},
         failed=lambda text, network: indented({"error": text}),
         good=lambda text: {"data": {"cycle": {"issues": {"nodes": [{"title": text}]}}}}),
    dict(module="boards_bridge", words=lambda base: ["module.TRELLO_API_BASE=%s/1" % base,
                                                     "trello_key=k", "trello_token=" + SECRET],
         tool="trello_get_board", arguments={"board_id": "b"},
         failed=lambda text, network: indented({"ok": False, "error": text}),
         good=lambda text: {"name": text}),
    dict(module="pages_bridge", words=lambda base: ["module.NOTION_API_BASE=%s/v1" % base,
                                                    "notion_api_key=" + SECRET],
         tool="notion_list_databases", arguments={},
         failed=lambda text, network: indented({"ok": False, "error": text}),
         good=lambda text: {"results": [{"id": text}]}),
    dict(module="channels_bridge", words=lambda base: ["base_url=%s/api" % base, "bot_token=" + SECRET],
         tool="slack_list_channels", arguments={},
         failed=slack_failure,
         good=lambda text: {"ok": True, "channels": [{"name": text}]}),
    dict(module="guilds_bridge", words=lambda base: ["module.DISCORD_API_BASE=%s/api/v10" % base,
                                                     "discord_token=" + SECRET],
         tool="discord_read_messages", arguments={"channel_id": "1"},
         failed=lambda text, network: indented({"error": text}),
         good=lambda text: [{"id": "1", "content": text, "author": {"username": "a"}, "timestamp": "t"}]),
]

GZIP_BOMB = gzip.compress(b"[" + b" " * (LIMIT * 4) + b"]", mtime=0)  # a few hundred bytes on the wire


def bad_answers():
    """(label, answer, failure text, whether it is a broken connection)."""
    big = json.dumps({"pad": pad(LIMIT)}).encode()
    return [
        ("cut inside a header", raw(b"HTTP/1.1 200 OK\r\nContent-Ty"), NO_RESPONSE, True),
        ("status line only", raw(b"HTTP/1.1 200 OK\r\n"), NO_RESPONSE, True),
        ("plain answer past the limit", bytes_response(200, big, "application/json"), TOO_LARGE, False),
        ("error answer past the limit", bytes_response(500, big, "application/json"), TOO_LARGE, False),
        ("gzip answer past the limit once decoded",
         Response(200, GZIP_BOMB, [("Content-Type", "application/json"), ("Content-Encoding", "gzip")]), TOO_LARGE,
         False),
    ]


def outcome(result):
    """The tool-call result as one text: its error, or its content items' texts."""
    if "error" in result:
        return result["error"]
    return "\n".join(item.get("text", json.dumps(item.get("json"))) for item in result["content"])


class BadAnswersTest(unittest.TestCase):
    def test_every_connector(self):
        for row in CONNECTORS:
            with self.subTest(row["module"]):
                self.check_connector(row)

    def check_connector(self, row):
        folder = harness.scratch(self, "http-answers-")
        with StandIn() as api:
            env = dict(row["env"](api.url, folder) if "env" in row else {})
            env["HALVARINE_MAX_ANSWER_BYTES"] = str(LIMIT)
            srv = harness.Server(row["module"], args=row["words"](api.url), env=env, cwd=folder).start()
            self.addCleanup(srv.stop)
            anything = lambda req: True  # noqa: E731

            for label, answer, text, network in bad_answers():
                with self.subTest(row["module"], answer=label):
                    api.reset()
                    api.add("*", anything, answer)
                    self.assertEqual(srv.tool_text(row["tool"], row["arguments"]), row["failed"](text, network))
                    self.assertEqual(len([r for r in api.requests if r.path != "/token"]), 1)

            # Just under the limit: served as usual (the answer's JSON text
            # and the reply line carry it whole).
            api.reset()
            body = json.dumps(row["good"]("MARK" + pad(LIMIT - 2000))).encode()
            self.assertLess(len(body), LIMIT)
            api.add("*", anything, bytes_response(200, body, "application/json"))
            text = srv.tool_text(row["tool"], row["arguments"])
            self.assertTrue("MARK" + pad(LIMIT - 2000) in text, text[:300])
            self.assertNotIn(SECRET, "\n".join(srv.stderr_lines))


IDLE = 0.3  # the service's keep-alive time in the idle cases below


class AnswerLimitSettingTest(unittest.TestCase):
    """The limit counts the body alone, its failure names the limit in bytes
    and the setting that raises it, and a setting that is not a positive
    whole number keeps the default with one warning line per process."""
    DEFAULT = 64 << 20

    def test_setting_and_text(self):
        github = CONNECTORS[1]
        many_headers = [("X-Filler-%d" % i, "f" * 40) for i in range(20)]  # about 1 KB
        small = json.dumps(github["good"]("MARK")).encode()
        bomb = gzip.compress(b" " * (self.DEFAULT + 1), mtime=0)  # about 64 KB on the wire

        def too_large(limit):
            return github["failed"]("Answer body larger than %d bytes, the limit on an answer held in memory "
                                    "(HALVARINE_MAX_ANSWER_BYTES raises it); transfer stopped" % limit, False)

        def warning(value):
            return ("HALVARINE_MAX_ANSWER_BYTES=%r is not a positive whole number of bytes; the default limit of "
                    "%d bytes holds" % (value, self.DEFAULT))

        big = bytes_response(200, json.dumps(github["good"]("MARK" + pad(1000))).encode(), "application/json")
        cases = [  # setting (None: unset), answer, outcome (None: the answer's text shows), warning line
            (None, Response(200, bomb, [("Content-Type", "application/json"), ("Content-Encoding", "gzip")]),
             too_large(self.DEFAULT), None),
            ("500", bytes_response(200, small, "application/json", headers=many_headers), None, None),
            ("500", big, too_large(500), None),
            ("", big, None, None),
            ("0", big, None, warning("0")),
            ("abc", big, None, warning("abc")),
            ("-5", big, None, warning("-5")),
        ]
        for setting, answer, failure, warned in cases:
            with self.subTest(setting=setting, answer=answer):
                with StandIn() as api:
                    api.add("GET", "*", answer)
                    srv = harness.Server(github["module"], args=github["words"](api.url),
                                         env={"HALVARINE_MAX_ANSWER_BYTES": setting}).start()
                    self.addCleanup(srv.stop)
                    for _ in range(2):
                        text = srv.tool_text(github["tool"], github["arguments"])
                        if failure:
                            self.assertEqual(text, failure)
                        else:
                            self.assertIn('"MARK', text)
                    lines = [line for line in srv.stderr_lines if "positive whole number" in line]
                    self.assertEqual(lines, [warned] if warned else [])


class SlackSendsOnceTest(unittest.TestCase):
    """The Slack session keeps its connection open between calls; a request
    that went out is never sent again, even when libcurl would."""
    OK = {"ok": True, "channel": "C1", "ts": "1.2"}
    ARGS = {"channel_id": "C1", "text": "hello"}
    POSTED = {"success": True, "data": OK, "status_code": 200, "endpoint": "chat.postMessage"}

    def setUp(self):
        self.api, self.srv = self.start()

    def start(self, tls=None, trust=None):
        api = StandIn(tls=tls).start()
        self.addCleanup(api.stop)
        folder = harness.scratch(self, "slack-once-")
        srv = harness.Server("channels_bridge", args=["base_url=%s/api" % api.url, "bot_token=" + SECRET],
                             cwd=folder, clear_env=("SLACK_BOT_TOKEN", "SLACK_BASE_URL"), trust=trust).start()
        self.addCleanup(srv.stop)
        return api, srv

    def post(self, srv=None):
        return json.loads((srv or self.srv).tool_text("slack_post_message", self.ARGS))

    def test_connection_the_service_wrote_to_or_closed_while_idle_is_replaced(self):
        # The service ends an idle connection after IDLE seconds: the next
        # call goes out once, on a fresh connection, and succeeds.
        stale_408 = b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        cases = [
            ("408 written while idle, then a close", False, dict(send=stale_408)),
            ("stray bytes written while idle", False, dict(send=b"stray\r\n", close=False)),
            ("a close while idle", False, dict()),
            ("TLS close_notify while idle, then a close", True, dict()),
        ]
        for label, tls, idle in cases:
            with self.subTest(label):
                if tls:
                    unavailable = harness.trust_unavailable()
                    if unavailable:
                        self.skipTest("no TLS stand-in the host trusts: " + unavailable)
                    ca_file, context = test_authority(harness.scratch(self, "slack-tls-"))
                    api, srv = self.start(tls=context, trust=ca_file)
                else:
                    api, srv = self.start()
                api.add("POST", "/api/chat.postMessage", after_idle(json_response(200, self.OK), IDLE, **idle))
                for n in range(1, 4):
                    self.assertEqual(self.post(srv), self.POSTED, "call %d" % n)
                    self.assertEqual([r.json()["text"] for r in api.requests], ["hello"] * n)
                    time.sleep(IDLE + 0.3)  # past the service's keep-alive time

    def test_connection_closed_while_idle_is_replaced(self):
        self.api.add("POST", "/api/chat.postMessage", hang_up(json_response(200, self.OK)))
        for n in range(1, 4):
            self.assertEqual(self.post(), {"success": True, "data": self.OK, "status_code": 200,
                                           "endpoint": "chat.postMessage"})
            self.assertEqual(len(self.api.requests), n)
            time.sleep(0.05)  # the service's close reaches the client

    def test_connection_reset_after_the_request_is_not_sent_again(self):
        self.api.add("POST", "/api/chat.postMessage", json_response(200, self.OK), reset(),
                     json_response(200, self.OK))
        self.assertTrue(self.post()["success"])
        start = len(self.srv.stderr_lines)
        failed = self.post()
        self.assertEqual(failed, {"success": False,
                                  "error": "Slack API request failed: ('Connection aborted.', "
                                           "'[Errno 104] Connection reset by peer')",
                                  "status_code": None, "endpoint": "chat.postMessage"})
        self.assertEqual(len(self.api.requests), 2)
        self.assertIn("ERROR " + failed["error"], "\n".join(self.srv.stderr_since(start)))
        self.assertTrue(self.post()["success"])  # on a fresh connection
        self.assertEqual([r.json()["text"] for r in self.api.requests], ["hello"] * 3)


if __name__ == "__main__":
    unittest.main()
