"""The built package: every connector module is a CPython 3.13 extension that
exports its initialisation function and nothing else, and imports cleanly."""
import json
import os
import subprocess
import unittest

from harness import BUILD_DIR, PYTHON, child_env

PACKAGE = os.path.join(BUILD_DIR, "halvarine_mcp_marketplace")
CLASSES = {
    "files_bridge": "GoogleDriveConnector",
    "tables_bridge": "PostgresSqlConnector",
    "documents_bridge": "MongoDBAtlasConnector",
    "repos_bridge": "GitHubConnector",
    "tickets_bridge": "JiraConnector",
    "cycles_bridge": "LinearConnector",
    "boards_bridge": "TrelloConnector",
    "pages_bridge": "NotionConnector",
    "channels_bridge": "SlackConnector",
    "guilds_bridge": "DiscordConnector",
}
# Loggers with a fixed name; the others are named after their module.
LOGGER_NAMES = {"channels_bridge": "halvarine_channels_bridge", "guilds_bridge": "discord-mcp"}


class PackageTest(unittest.TestCase):
    def modules(self):
        found = {}
        for entry in os.scandir(PACKAGE):
            if entry.name.endswith(".so"):
                found[entry.name.split(".")[0]] = entry.path
        return found

    def test_every_connector_is_built(self):
        self.assertTrue(os.path.exists(os.path.join(PACKAGE, "__init__.py")))
        self.assertEqual(set(self.modules()), set(CLASSES))
        for path in self.modules().values():
            self.assertIn(".cpython-313-", os.path.basename(path))

    def test_only_the_entry_point_is_exported(self):
        for name, path in self.modules().items():
            with self.subTest(name):
                out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                                     check=True).stdout
                symbols = {line.split()[-1] for line in out.splitlines() if line.strip()}
                self.assertEqual(symbols - {"_init", "_fini"}, {f"PyInit_{name}"})

    def test_import_gives_class_and_logger(self):
        script = (
            "import importlib, json, sys\n"
            "out = {}\n"
            f"for name, cls in {sorted(CLASSES.items())!r}:\n"
            "    m = importlib.import_module('halvarine_mcp_marketplace.' + name)\n"
            "    out[name] = [getattr(m, cls).__module__, m.logger.name]\n"
            "print(json.dumps(out))\n")
        p = subprocess.run([PYTHON, "-c", script], capture_output=True, text=True, env=child_env(), timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout),
                         {n: [f"halvarine_mcp_marketplace.{n}", LOGGER_NAMES.get(n, f"halvarine_mcp_marketplace.{n}")]
                          for n in CLASSES})
        self.assertEqual(p.stderr, "")

    def test_signature_names_what_the_constructor_takes(self):
        # Each parameter that inspect.signature() shows is bound by the
        # constructor at its place: given at it (with an unknown name after
        # it) only the unknown name is refused; given one place further on it
        # is bound twice. And no parameter is missing from the end.
        script = (
            "import importlib, inspect, json\n"
            "out = {}\n"
            f"for name, cls in {sorted(CLASSES.items())!r}:\n"
            "    cls = getattr(importlib.import_module('halvarine_mcp_marketplace.' + name), cls)\n"
            "    params = list(inspect.signature(cls).parameters)\n"
            "    x, refused = object(), []\n"
            "    calls = [([x] * i + [x] * extra, {p: x, 'zz_unknown': x})\n"
            "             for i, p in enumerate(params) for extra in (0, 1)] + [([x] * (len(params) + 1), {})]\n"
            "    for args, kwargs in calls:\n"
            "        try:\n"
            "            cls(*args, **kwargs)\n"
            "        except TypeError as e:\n"
            "            refused.append(str(e))\n"
            "    out[name] = [params, refused]\n"
            "print(json.dumps(out))\n")
        p = subprocess.run([PYTHON, "-c", script], capture_output=True, text=True, env=child_env(), timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        for name, (params, refused) in json.loads(p.stdout).items():
            with self.subTest(name):
                cls = CLASSES[name]
                self.assertTrue(params)
                expected = []
                for param in params:
                    expected += [f"{cls}() got an unexpected keyword argument 'zz_unknown'",
                                 f"{cls}() got multiple values for argument '{param}'"]
                expected.append(f"{cls}() takes at most {len(params)} arguments ({len(params) + 1} given)")
                self.assertEqual(refused, expected)


if __name__ == "__main__":
    unittest.main()
