"""What every web connector makes of a service that answers badly: an answer
cut inside its header block, and answers larger than the limit on what is
held in memory (HALVARINE_MAX_ANSWER_BYTES). Each is the request function's
failure, never a success, and the server goes on serving. Also: the Slack
connector's kept-alive session never sends a request twice."""
import gzip
import json
import os
import time
import unittest

import harness
from standin import StandIn, Response, bytes_response, hang_up, json_response, raw, reset

LIMIT = 200_000
TOO_LARGE = "Answer larger than %d bytes (the limit set by HALVARINE_MAX_ANSWER_BYTES); transfer stopped" % LIMIT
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


class SlackSendsOnceTest(unittest.TestCase):
    """The Slack session keeps its connection open between calls; a request
    that went out is never sent again, even when libcurl would."""
    OK = {"ok": True, "channel": "C1", "ts": "1.2"}
    ARGS = {"channel_id": "C1", "text": "hello"}

    def setUp(self):
        self.api = StandIn().start()
        self.addCleanup(self.api.stop)
        folder = harness.scratch(self, "slack-once-")
        self.srv = harness.Server("channels_bridge", args=["base_url=%s/api" % self.api.url, "bot_token=" + SECRET],
                                  cwd=folder, clear_env=("SLACK_BOT_TOKEN", "SLACK_BASE_URL")).start()
        self.addCleanup(self.srv.stop)

    def post(self):
        return json.loads(self.srv.tool_text("slack_post_message", self.ARGS))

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
