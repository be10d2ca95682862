#!/usr/bin/env python3
"""Serve one connector on stdin/stdout.

usage: host.py MODULE [NAME=VALUE ...]
       host.py --help

Runs under CPython 3.13 with the build folder on PYTHONPATH, for example
  PYTHONPATH=build "$(bash tools/python313.sh)" tools/host.py repos_bridge
(bash tools/serve.sh MODULE builds first and does the same).

MODULE is a module of the halvarine_mcp_marketplace package (files_bridge,
tables_bridge, documents_bridge, ...) or any importable module that defines
exactly one class whose name ends in "Connector". The host constructs that
class with keyword arguments and awaits its run().

Keyword arguments come from the environment, then from NAME=VALUE words on
the command line (which win):
  tables_bridge     POSTGRES_HOST -> postgres_host, POSTGRES_PORT -> postgres_port (int),
                    POSTGRES_DB -> postgres_db, POSTGRES_USER -> postgres_user,
                    POSTGRES_PASSWORD -> postgres_password
  documents_bridge  MONGO_URI -> mongo_uri, MONGO_DATABASE -> database_name
  files_bridge      none: the connector reads GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET,
                    GOOGLE_TOKEN_FILE, GOOGLE_DRIVE_ACCESS_TOKEN and
                    GOOGLE_DRIVE_REFRESH_TOKEN itself
  repos_bridge      GITHUB_TOKEN -> github_token
  tickets_bridge    JIRA_API_TOKEN -> api_token, JIRA_EMAIL -> email,
                    JIRA_PROJECT_KEY -> project_key, JIRA_BASE_URL -> base_url;
                    the module itself reads JIRA_API_BASE (the site) on import
  cycles_bridge     LINEAR_API_KEY -> linear_api_key
  boards_bridge     TRELLO_KEY -> trello_key, TRELLO_TOKEN -> trello_token
  pages_bridge      NOTION_API_KEY -> notion_api_key, NOTION_DATABASE_ID -> database_id,
                    NOTION_BASE_URL -> base_url
  channels_bridge   SLACK_BOT_TOKEN -> bot_token, SLACK_TEAM_ID -> team_id,
                    SLACK_CHANNELS -> channels (comma-separated), SLACK_BASE_URL -> base_url;
                    the module loads a .env file (working folder or above) on import
  guilds_bridge     DISCORD_BOT_TOKEN -> discord_token, DISCORD_SERVER -> server,
                    DISCORD_CHANNEL_ID -> channel_id, DISCORD_BASE_URL -> base_url
  any module        HALVARINE_ARG_<NAME>=VALUE -> <name> (lower-cased)
A value given as NAME:int=VALUE (command line) is passed as an integer, and
NAME:json=VALUE as the decoded JSON value; a plain NAME=VALUE word or a
HALVARINE_ARG_<NAME> variable for an argument whose variable is converted
(postgres_port) is converted as that variable is. A word module.NAME=VALUE
sets the module attribute NAME before the connector is constructed (for
example a service's base address:
module.GOOGLE_DRIVE_API_BASE=http://127.0.0.1:8080/drive/v3);
module.NAME:int=VALUE and module.NAME:json=VALUE convert the value likewise.
A module.NAME word for a name that the module does not have, an argument
that the connector class does not take, or one of a type that it does not
take, stops the host with status 2, naming it.

The connector serves until the process is stopped (end of input does not end
it): Ctrl-C (SIGINT) or SIGTERM ends it quietly with status 130 or 143, within
a second even in the middle of a tool call.
"""
import signal

if __name__ == "__main__":
    # A closed stdin, stdout or stderr gets /dev/null before anything is
    # opened (see std_fds).
    import std_fds
    std_fds.use_devnull_for_missing()
    # Until the connector serves, Ctrl-C ends the host at once, without a
    # traceback: set before the imports below, which take most of a start.
    # The serve command starts the interpreter with SIGINT and SIGTERM
    # blocked, so that one sent before this line waits for it. A signal
    # ignored when the host started (nohup, a client that keeps Ctrl-C for
    # itself) stays ignored, here and in watch_stop_signals.
    if signal.getsignal(signal.SIGINT) != signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, (signal.SIGINT, signal.SIGTERM))

import asyncio
import contextlib
import importlib
import inspect
import os
import re
import select
import shlex
import subprocess
import sys
import threading

import std_fds
from connector_args import ARG_PREFIX, ENV_ARGS, build_kwargs, split_words


def find_connector_class(module):
    found = [v for k, v in vars(module).items() if k.endswith("Connector") and isinstance(v, type)]
    if len(found) != 1:
        std_fds.end_with(f"host.py: {module.__name__} defines {len(found)} connector classes", 1)
    return found[0]


def refuse(text):
    """Stops the host before the connector is constructed: one line, status 2."""
    std_fds.end_with(f"host.py: {text}", 2)


def constructor_arguments(cls):
    """The names of the keyword arguments that `cls` takes, in order, from its
    signature; None when it has none that can be read or it takes any name."""
    try:
        params = inspect.signature(cls).parameters.values()
    except (TypeError, ValueError):
        return None
    if any(p.kind is p.VAR_KEYWORD for p in params):
        return None
    return [p.name for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]


def check_module_words(module, cls, attrs):
    """Refuses module.NAME words for names that the module does not have: a
    mistyped constant would be set unread, and the connector would go on
    sending its credentials to the address it had."""
    unknown = [name for name in attrs if not hasattr(module, name)]
    if not unknown:
        return
    short_name = module.__name__.rsplit(".", 1)[-1]
    constants = [k for k in vars(module) if k.isupper() and not k.startswith("_")]
    text = (f"{short_name} has no constant {', '.join(unknown)}; "
            + (f"its constants: {', '.join(constants)}" if constants else "it has no constants"))
    if "base_url" in (constructor_arguments(cls) or []) and not any(k.endswith(("_BASE", "_URL")) for k in constants):
        text += "; pass the service address as base_url=URL"
    refuse(text)


def shown_argument(name, origins):
    """The argument `name` as the line that refuses it shows it: with the
    HALVARINE_ARG_ variable its value came from (`origins`, as
    build_kwargs gives them), if it came from one."""
    came_from = origins.get(name, name)
    return f"{name} (from {came_from})" if came_from != name and came_from.startswith(ARG_PREFIX) else name


def check_arguments(cls, short_name, kwargs, origins):
    """Refuses keyword arguments (NAME=VALUE words, HALVARINE_ARG_<NAME>
    variables) that the connector class does not take, naming the ones it
    does and the variable that the host maps onto each."""
    names = constructor_arguments(cls)
    if names is None:
        return
    unknown = [name for name in kwargs if name not in names]
    if not unknown:
        return
    variable = {arg: env_name for env_name, arg, _ in ENV_ARGS.get(short_name, [])}
    listed = ", ".join(f"{name} ({variable[name]})" if name in variable else name for name in names)
    refuse(f"{cls.__name__} takes no argument {', '.join(shown_argument(name, origins) for name in unknown)}; "
           f"its arguments: {listed}")


# A connector's words for an argument of a type it does not take.
WRONG_TYPE = re.compile(r"Argument '([^']*)' has incorrect type \(expected (.+), got (.+)\)\Z")


def construct(cls, kwargs, origins):
    """The connector, constructed with `kwargs`. An argument of a type it
    does not take (a number where it wants a text, say) stops the host with
    one line that names the argument and the word that gives that type."""
    try:
        return cls(**kwargs)
    except TypeError as exc:
        found = WRONG_TYPE.match(str(exc))
        if not found or found.group(1) not in kwargs:
            raise
        name, expected, got = found.groups()
    form = ("NAME:int=VALUE" if expected == "int" else "NAME=VALUE" if "str" in expected.split()
            else "NAME:json=VALUE").replace("NAME", name)
    refuse(f"{cls.__name__} takes {shown_argument(name, origins)} as {expected}, not {got}; give it as {form}")


# The package's connector modules.
CONNECTOR_MODULES = ("files_bridge", "tables_bridge", "documents_bridge", "repos_bridge", "tickets_bridge",
                     "cycles_bridge", "boards_bridge", "pages_bridge", "channels_bridge", "guilds_bridge")


def import_connector_module(name):
    """The package's module NAME, else the importable module NAME. When
    neither imports, says what the host needs: the name of one of the
    connector modules, CPython 3.13 and the build folder on PYTHONPATH."""
    full = name if "." in name else f"halvarine_mcp_marketplace.{name}"
    try:
        return importlib.import_module(full)
    except ModuleNotFoundError:
        pass
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name not in (name, full) and not name.startswith(f"{exc.name}.") \
                and not full.startswith(f"{exc.name}."):
            raise  # the module is there; something it imports is not
    if name.removeprefix("halvarine_mcp_marketplace.") not in CONNECTOR_MODULES:
        refuse(f"no module {name}; the connector modules are {', '.join(CONNECTOR_MODULES)}")
    tools = os.path.dirname(os.path.abspath(__file__))
    # The commands below are quoted as a shell reads them: the clone's path
    # may hold spaces or [, ], * and ?.
    build = shlex.quote(os.path.join(os.path.dirname(tools), "build"))
    if sys.version_info[:2] != (3, 13):
        found = subprocess.run(["bash", os.path.join(tools, "python313.sh")], capture_output=True, text=True)
        python = shlex.quote(found.stdout.strip()) if found.returncode == 0 else "python3.13"
        need = (f"the connectors need CPython 3.13, this is {sys.version.split()[0]} ({sys.executable}); "
                f"run PYTHONPATH={build} {python} {shlex.quote(os.path.join(tools, 'host.py'))} {name}")
    else:
        need = (f"no module {full} on the path; build it with bash {shlex.quote(os.path.join(tools, 'serve.sh'))} "
                f"{name} and run with PYTHONPATH={build}")
    std_fds.end_with(f"host.py: {need}", 1)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)
STOP_GRACE = 0.3  # seconds the quiet stop has before the process is ended as it stands


def watch_stop_signals(loop, stop_quietly):
    """Acts on SIGINT and SIGTERM, unless ignored, from a thread of its own.

    The interpreter runs a signal handler on the main thread between two
    bytecodes, so a call that holds that thread in C (a service call, a
    query, a write to a stdout that nobody reads) would hold the handler up
    until the call ends. The interpreter's C-level handler, though, writes the
    signal's number to the wakeup descriptor at once, whatever the main thread
    does. The thread reading it asks the loop for stop_quietly(signum) and
    ends the process itself when that has not happened within STOP_GRACE, or
    at once at a second signal. It does not flush: the main thread may be
    inside a write to stdout, holding the stream's lock."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)

    def watch():
        signum = os.read(read_end, 1)[0]
        with contextlib.suppress(RuntimeError):  # the loop is closed
            loop.call_soon_threadsafe(stop_quietly, signum)
        if select.select([read_end], [], [], STOP_GRACE)[0]:
            signum = os.read(read_end, 1)[0]
        os._exit(128 + signum)

    threading.Thread(target=watch, name="stop-signals", daemon=True).start()
    signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
    # A Python handler that does nothing (the thread acts): installing one is
    # what puts the interpreter's C-level handler, which writes the wakeup
    # descriptor, in place of the default action. Nothing else in the process
    # sets the wakeup descriptor (the loop would, for add_signal_handler).
    for s in STOP_SIGNALS:
        if signal.getsignal(s) != signal.SIG_IGN:
            signal.signal(s, lambda signum, frame: None)


def serve(connector):
    """Awaits the connector's run() until the process is told to stop.

    SIGINT (Ctrl-C) or SIGTERM ends the host with the status a shell gives
    that signal (130, 143) within STOP_GRACE. When the event loop is free,
    the run is cancelled and the output flushed; when a call holds the loop
    (a service call, a query, a full stdout), the process ends without
    waiting for it: a reply written before the signal has been flushed, and
    one being written may be cut. Executor workers still busy with a service
    call are not waited for. A second signal ends the process at once."""

    async def run():
        task = asyncio.current_task()
        received = []

        def stop_quietly(signum):
            received.append(signum)
            task.cancel()

        watch_stop_signals(asyncio.get_running_loop(), stop_quietly)
        try:
            await connector.run()
        finally:
            if received:
                for stream in (sys.stdout, sys.stderr):
                    with contextlib.suppress(OSError, ValueError):
                        stream.flush()
                os._exit(128 + received[0])

    asyncio.run(run())


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0
    if len(argv) < 2:
        std_fds.say(__doc__)
        return 2
    name = argv[1]
    module = import_connector_module(name)
    attrs, words = split_words(argv[2:])
    cls = find_connector_class(module)
    check_module_words(module, cls, attrs)
    for attr, value in attrs.items():
        setattr(module, attr, value)
    short_name = name.rsplit(".", 1)[-1]
    kwargs, origins = build_kwargs(short_name, words, os.environ)
    check_arguments(cls, short_name, kwargs, origins)
    connector = construct(cls, kwargs, origins)
    serve(connector)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
