"""Slack module import: the .env file loaded into the process environment
before logging is configured, in fresh interpreters."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from standin import StandIn, json_response

TOKEN = "xoxb-from-dotenv-f1le"      # must never reach stderr
SECRET = "s3cret-value-never-logged"

# (lines of the file, name, value after import; None: not set)
CASES = [
    (["PLAIN=value"], "PLAIN", "value"),
    (["SPACED =  padded value   "], "SPACED", "padded value"),
    (["export EXPORTED=yes"], "EXPORTED", "yes"),
    (["HASH=a#b"], "HASH", "a#b"),
    (["COMMENTED=val # a note"], "COMMENTED", "val"),
    (["EMPTY="], "EMPTY", ""),
    (["EMPTY_NOTE= # nothing"], "EMPTY_NOTE", ""),
    (["SINGLE='as ${PLAIN} \\n written'"], "SINGLE", "as ${PLAIN} \\n written"),
    (["SINGLE_ESC='it\\'s \\\\ ok'"], "SINGLE_ESC", "it's \\ ok"),
    (['DOUBLE="a\\tb\\nc \\"q\\" \\\\ \\x"'], "DOUBLE", 'a\tb\nc "q" \\ \\x'),
    (['DOUBLE_HASH="a # kept" # dropped'], "DOUBLE_HASH", "a # kept"),
    (['MULTI="line one', 'line two"'], "MULTI", "line one\nline two"),
    (["REF=${PLAIN}-${EXISTING}"], "REF", "value-from-env"),
    (['REF_DOUBLE="<${PLAIN}>"'], "REF_DOUBLE", "<value>"),
    (["DEFAULTED=${UNSET_NAME:-fallback}"], "DEFAULTED", "fallback"),
    (["EMPTY_DEFAULTED=${EMPTY:-fallback}"], "EMPTY_DEFAULTED", "fallback"),
    (["SET_DEFAULTED=${PLAIN:-fallback}"], "SET_DEFAULTED", "value"),
    (["MISSING_REF=[${UNSET_NAME}]"], "MISSING_REF", "[]"),
    (["NOT_A_REF=$PLAIN ${PLAIN"], "NOT_A_REF", "$PLAIN ${PLAIN"),
    (["EXISTING=from-file"], "EXISTING", "from-env"),  # never overridden
    # A name set twice takes its later value; ${...} in between sees the earlier one.
    (["DUP=first", "DUP_BETWEEN=${DUP}", "DUP=second"], "DUP", "second"),
    ([], "DUP_BETWEEN", "first"),
    (["DUP_AFTER=${DUP}"], "DUP_AFTER", "second"),
    (["NO_EQUALS"], "NO_EQUALS", None),
    (["'QUOTED_NAME'=qn"], "QUOTED_NAME", "qn"),
    (["CRLF=windows\r"], "CRLF", "windows"),
    (["SECRET_VALUE=" + SECRET], "SECRET_VALUE", SECRET),
    (["NOT_UTF8=caf\udce9"], "NOT_UTF8", "caf\udce9"),  # the byte 0xE9 kept as it is
    (["NUL_BYTE=a\0" + SECRET], "NUL_BYTE", None),  # refused by the environment, with a warning
    # Statements that do not parse: skipped with a warning, the rest loads.
    (['BROKEN="closed" trailing ' + SECRET], "BROKEN", None),
    (["BAD NAME=" + SECRET], "BAD", None),
    (["=" + SECRET], "", None),
    # A quoted value that spans lines and then fails is skipped whole.
    (['BROKEN_MULTI="first', 'LEAKED=inside" trailing ' + SECRET], "BROKEN_MULTI", None),
    ([], "LEAKED", None),
    (["'UNCLOSED_NAME=" + SECRET], "UNCLOSED_NAME", None),
    (["AFTER_BAD=still loaded"], "AFTER_BAD", "still loaded"),
]
NAMES = sorted({name for _, name, _ in CASES if name})

SCRIPT = """
import json, logging, os, sys
from halvarine_mcp_marketplace import channels_bridge
root = logging.getLogger()
print(json.dumps({"env": {n: os.environ.get(n) for n in sys.argv[1:]},
                  "format": root.handlers[0].formatter._fmt, "level": root.level,
                  "logger": channels_bridge.logger.name}))
"""


def scratch(test):
    d = tempfile.mkdtemp(prefix="channels-env-")
    test.addCleanup(shutil.rmtree, d, True)
    return d


class DotenvTest(unittest.TestCase):
    def import_in(self, cwd, env=None):
        p = subprocess.run([harness.PYTHON, "-c", SCRIPT, *NAMES], capture_output=True, cwd=cwd,
                           timeout=harness.DEFAULT_TIMEOUT, env=harness.child_env(env, clear=NAMES))
        err = p.stderr.decode("utf-8", "backslashreplace")
        self.assertEqual(p.returncode, 0, err)
        return json.loads(p.stdout), err

    def write_env(self, folder):
        lines = [line for block, _, _ in CASES for line in block]
        text = "# settings for the Slack connector\n\n" + "\n".join(lines) + "\n"
        with open(os.path.join(folder, ".env"), "wb") as f:
            f.write(text.encode("utf-8", "surrogateescape"))
        # First line of each block (the file starts with a comment and a blank line).
        first, line = {}, 3
        for block, name, _ in CASES:
            first[name] = line
            line += sum(1 + part.count("\n") for part in block)
        return first

    def test_values_from_a_file_in_a_parent_folder(self):
        top = scratch(self)
        first_line = self.write_env(top)
        cwd = os.path.join(top, "a", "b")
        os.makedirs(cwd)
        out, err = self.import_in(cwd, {"EXISTING": "from-env"})
        expected = {name: value for _, name, value in CASES if name} | {"EXISTING": "from-env"}
        for name in NAMES:
            with self.subTest(name=name):
                self.assertEqual(out["env"][name], expected[name])
        path = os.path.join(top, ".env")
        self.assertEqual(err.splitlines(), [
            "Could not parse the statement starting at line %d of %s" % (first_line[name], path)
            for name in ("BROKEN", "BAD", "", "BROKEN_MULTI", "UNCLOSED_NAME")] + [
            "Could not set NUL_BYTE from %s: embedded null byte" % path])
        self.assertNotIn(SECRET, err)
        # Logging is configured after the file was loaded, with the module's own format.
        self.assertEqual(out["format"], "%(asctime)s %(levelname)s %(message)s")
        self.assertEqual(out["level"], 20)
        self.assertEqual(out["logger"], "halvarine_channels_bridge")

    def test_nearest_file_wins_and_no_file_is_no_error(self):
        top = scratch(self)
        with open(os.path.join(top, ".env"), "w") as f:
            f.write("PLAIN=outer\nHASH=outer\n")
        inner = os.path.join(top, "inner")
        os.mkdir(inner)
        with open(os.path.join(inner, ".env"), "w") as f:
            f.write("PLAIN=inner\n")
        out, err = self.import_in(inner)
        self.assertEqual((out["env"]["PLAIN"], out["env"]["HASH"]), ("inner", None))
        self.assertEqual(err, "")
        os.mkdir(os.path.join(inner, "deeper"))
        os.mkdir(os.path.join(inner, "deeper", ".env"))  # a folder named .env is not the file
        out, err = self.import_in(os.path.join(inner, "deeper"))
        self.assertEqual(out["env"]["PLAIN"], "inner")

    def test_host_takes_the_token_from_the_file(self):
        with StandIn() as api:
            api.add("POST", "/api/auth.test", json_response(200, {"ok": True, "team": "Acme", "user": "bot"}))
            cwd = scratch(self)
            with open(os.path.join(cwd, ".env"), "w") as f:
                f.write("SLACK_BOT_TOKEN='%s'\nSLACK_BASE_URL=%s/api\n" % (TOKEN, api.url))
            with harness.Server("channels_bridge", cwd=cwd,
                                clear_env=("SLACK_BOT_TOKEN", "SLACK_BASE_URL", "SLACK_TEAM_ID",
                                           "SLACK_CHANNELS")) as srv:
                result = srv.call_tool("slack_test_connection", {})
                self.assertEqual(result["content"][0]["text"],
                                 "✅ Slack connection successful!\n\nWorkspace: Acme\nUser: bot")
                self.assertEqual(api.last.header("Authorization"), "Bearer " + TOKEN)
                self.assertNotIn(TOKEN, "\n".join(srv.stderr_lines))


if __name__ == "__main__":
    unittest.main()
