"""tools/host.py refuses, before it constructs the connector, a module.NAME
word for a name the module does not have and an argument the connector class
does not take: one line on stderr, exit status 2. A line that cannot be
written changes no status, that one's or another's."""
import subprocess
import unittest

import harness
from harness import TEST_MODULES, run_to_exit

harness.need_test_modules()

SLACK_ARGS = ("base_url (SLACK_BASE_URL), bot_token (SLACK_BOT_TOKEN), team_id (SLACK_TEAM_ID), "
              "channels (SLACK_CHANNELS)")

# (module, words, environment, the line)
CASES = [
    # A mistyped constant would leave the real address in place.
    ("repos_bridge", ["module.GITHUB_API_BASEX=http://127.0.0.1:9"], {"GITHUB_TOKEN": "t"},
     "repos_bridge has no constant GITHUB_API_BASEX; its constants: GITHUB_API_BASE, GITHUB_REQUEST_TIMEOUT"),
    # Slack's address is an argument, not a constant.
    ("channels_bridge", ["module.SLACK_API_BASE=http://127.0.0.1:9/api"], {"SLACK_BOT_TOKEN": "t"},
     "channels_bridge has no constant SLACK_API_BASE; its constants: SLACK_REQUEST_TIMEOUT; "
     "pass the service address as base_url=URL"),
    ("tables_bridge", ["module.POSTGRES_HOST=db", "module.X:int=1"], {},
     "tables_bridge has no constant POSTGRES_HOST, X; it has no constants"),
    # Arguments: from the command line and from HALVARINE_ARG_<NAME>.
    ("channels_bridge", ["bot_tokn=t"], {}, "SlackConnector takes no argument bot_tokn; its arguments: " + SLACK_ARGS),
    ("channels_bridge", [], {"HALVARINE_ARG_BASE_ULR": "http://127.0.0.1:9/api"},
     "SlackConnector takes no argument base_ulr (from HALVARINE_ARG_BASE_ULR); its arguments: " + SLACK_ARGS),
    ("tables_bridge", ["postgres_port:int=5432", "port:int=5432"], {},
     "PostgresSqlConnector takes no argument port; its arguments: postgres_host (POSTGRES_HOST), "
     "postgres_port (POSTGRES_PORT), postgres_db (POSTGRES_DB), postgres_user (POSTGRES_USER), "
     "postgres_password (POSTGRES_PASSWORD), llm_config"),
    ("fixture_bridge", ["mode=plain", "bogus=1"], {},
     "FixtureConnector takes no argument bogus; its arguments: mode, init_db"),
]

# The host's other one-line ends: (words, environment, status).
OTHER_ENDS = [
    (["repo_bridge"], {}, 2),  # no such module
    ([], {}, 2),  # no module named: the usage
    (["repos_bridge", "github_token:int=5"], {}, 2),  # a type the connector does not take
    (["tables_bridge"], {"HALVARINE_ARG_POSTGRES_PORT": "abc"}, 1),  # a port that is no number
    (["repos_bridge", "github_token"], {}, 1),  # a word without =
]


class RefusalTest(unittest.TestCase):
    def test_unknown_names_stop_the_host(self):
        for module, words, env, line in CASES:
            with self.subTest(module=module, words=words, env=env):
                rc, out, err = run_to_exit(module, args=words, env=env, modules_dir=TEST_MODULES,
                                           stdin=b'{"jsonrpc": "2.0", "id": 1, "method": "tools/list"}\n')
                # Nothing else on stderr: the connector was never constructed
                # (Slack's constructor writes a line first thing).
                self.assertEqual((rc, out, err), (2, b"", "host.py: " + line + "\n"))

    def test_line_that_cannot_be_written_changes_no_status(self):
        # A client that closed its end of stderr, a full device: the host
        # ends as it would have, with the same status.
        ends = [([module, *words], env, 2) for module, words, env, _ in CASES] + OTHER_ENDS
        for words, env, status in ends:
            for stderr in ("full", "reader gone"):
                with self.subTest(words=words, env=env, stderr=stderr), harness.unwritable_stderr(stderr) as err:
                    p = subprocess.run([harness.PYTHON, harness.HOST, *words], stdout=subprocess.PIPE, stderr=err,
                                       env=harness.child_env(env, TEST_MODULES), timeout=harness.DEFAULT_TIMEOUT)
                    self.assertEqual((p.returncode, p.stdout), (status, b""))


if __name__ == "__main__":
    unittest.main()
