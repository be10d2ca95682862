"""A connector's keyword arguments as the host gathers them: from the
environment (the variables each module maps, and HALVARINE_ARG_<NAME>) and
from NAME=VALUE words, which win. The serve command asks the same reading
whether a PostgreSQL server of the user's own is named, in any of these
forms, before it would use its demo database.
"""
import functools
import json

import std_fds

ENV_ARGS = {
    "tables_bridge": [
        ("POSTGRES_HOST", "postgres_host", str),
        ("POSTGRES_PORT", "postgres_port", int),
        ("POSTGRES_DB", "postgres_db", str),
        ("POSTGRES_USER", "postgres_user", str),
        ("POSTGRES_PASSWORD", "postgres_password", str),
    ],
    "documents_bridge": [
        ("MONGO_URI", "mongo_uri", str),
        ("MONGO_DATABASE", "database_name", str),
    ],
    "repos_bridge": [
        ("GITHUB_TOKEN", "github_token", str),
    ],
    "tickets_bridge": [
        ("JIRA_API_TOKEN", "api_token", str),
        ("JIRA_EMAIL", "email", str),
        ("JIRA_PROJECT_KEY", "project_key", str),
        ("JIRA_BASE_URL", "base_url", str),
    ],
    "cycles_bridge": [
        ("LINEAR_API_KEY", "linear_api_key", str),
    ],
    "boards_bridge": [
        ("TRELLO_KEY", "trello_key", str),
        ("TRELLO_TOKEN", "trello_token", str),
    ],
    "pages_bridge": [
        ("NOTION_API_KEY", "notion_api_key", str),
        ("NOTION_DATABASE_ID", "database_id", str),
        ("NOTION_BASE_URL", "base_url", str),
    ],
    "channels_bridge": [
        ("SLACK_BOT_TOKEN", "bot_token", str),
        ("SLACK_TEAM_ID", "team_id", str),
        ("SLACK_CHANNELS", "channels", str),
        ("SLACK_BASE_URL", "base_url", str),
    ],
    "guilds_bridge": [
        ("DISCORD_BOT_TOKEN", "discord_token", str),
        ("DISCORD_SERVER", "server", str),
        ("DISCORD_CHANNEL_ID", "channel_id", str),
        ("DISCORD_BASE_URL", "base_url", str),
    ],
}

# The arguments that name the server a connector reaches, and the account
# on it: the serve command's demo database stands in for them only when
# none of them is given.
SERVER_ARGS = {
    "tables_bridge": ("postgres_host", "postgres_port", "postgres_db", "postgres_user", "postgres_password"),
}

ARG_PREFIX = "HALVARINE_ARG_"


def _convert(kind, value):
    try:
        if kind == "int":
            return int(value)
        if kind == "json":
            return json.loads(value)
    except ValueError:
        std_fds.end_with(f"host.py: not {'an integer' if kind == 'int' else 'JSON'}: {value!r}", 1)
    return value


def split_words(words):
    """Separates module.NAME=VALUE words from keyword-argument words."""
    attrs, rest = {}, []
    for word in words:
        if word.startswith("module."):
            name, sep, value = word[len("module."):].partition("=")
            if not sep or not name:
                std_fds.end_with(f"host.py: expected module.NAME=VALUE, got {word!r}", 1)
            name, _, kind = name.partition(":")
            attrs[name] = _convert(kind, value)
        else:
            rest.append(word)
    return attrs, rest


def gather(short_name, words, environ):
    """Every keyword argument that the settings give, in the order they
    apply (a later one wins): (argument, value as given, its conversion,
    where it came from). The conversion is the word's for a NAME:KIND=
    word, else that of the module's variable for the argument (str where it
    has none); where it came from is the variable's name or the word's
    NAME."""
    given = []
    mapped = {}
    for env_name, arg, conv in ENV_ARGS.get(short_name, []):
        mapped[arg] = conv
        if env_name in environ:
            given.append((arg, environ[env_name], conv, env_name))
    for env_name, value in environ.items():
        if env_name.startswith(ARG_PREFIX):
            arg = env_name[len(ARG_PREFIX):].lower()
            given.append((arg, value, mapped.get(arg, str), env_name))
    for word in words:
        name, sep, value = word.partition("=")
        if not sep:
            std_fds.end_with(f"host.py: expected NAME=VALUE, got {word!r}", 1)
        arg, _, kind = name.partition(":")
        given.append((arg, value, functools.partial(_convert, kind) if kind else mapped.get(arg, str), arg))
    return given


def build_kwargs(short_name, words, environ):
    """(the keyword arguments, converted; where the value of each came
    from, as gather() names it). A value whose variable the host converts
    (the port) is converted so from a word or a HALVARINE_ARG_ variable too;
    one that does not convert ends the host with one line naming where it
    came from."""
    kwargs, origins = {}, {}
    for arg, value, conv, origin in gather(short_name, words, environ):
        try:
            kwargs[arg] = conv(value)  # a NAME:KIND= word's says itself what does not convert
        except ValueError:
            std_fds.end_with(f"host.py: {origin} must be a whole number, got {value!r}", 1)
        origins[arg] = origin
    return kwargs, origins


def names_a_server(short_name, words, environ):
    """True when the settings give any of the arguments that name the
    connector's server (SERVER_ARGS), in any form: a variable, a
    HALVARINE_ARG_ variable or a word."""
    wanted = SERVER_ARGS.get(short_name, ())
    _, words = split_words(words)
    return any(arg in wanted for arg, *_ in gather(short_name, words, environ))
