"""Drives a GoogleDriveConnector object directly, for tests that need its
state (tokens, headers, auth_state) or its operations that no tool exposes.

    python files_driver.py '<plan json>'

The plan is {"kwargs": {...}, "module": {NAME: value}, "steps": [...]}; each
step is {"op": NAME, ...}. Printed: {"ctor_logs": [[level, message], ...],
"steps": [...]} with one entry per step, {"result": ..., "logs": [...],
"state": {...}} or {"raised": [type name, text], ...}; or {"ctor_raised":
[type name, text], "ctor_logs": [...]} when construction fails. Operations:
    state                       nothing but the state
    url args                    get_authorization_url(*args)
    exchange args               get_initial_tokens(*args)
    refresh                     refresh_access_token()
    request args kwargs         gdrive_request(*args, **kwargs)
    tool method args            await connector.<method>(args)
    set name value              setattr(connector, name, value)
    module name value           setattr(module, name, value)
Bytes in results are shown as {"bytes": latin-1 text}.
"""
import asyncio
import json
import logging
import os
import sys

from halvarine_mcp_marketplace import files_bridge


class Capture(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append([record.levelname, record.getMessage()])


def plain(value):
    if isinstance(value, bytes):
        return {"bytes": value.decode("latin-1")}
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def state(c):
    return {name: plain(getattr(c, name)) for name in
            ("client_id", "client_secret", "token_file", "access_token", "refresh_token", "headers", "auth_state")} | {
        "env_access": os.environ.get("GOOGLE_DRIVE_ACCESS_TOKEN"),
        "env_refresh": os.environ.get("GOOGLE_DRIVE_REFRESH_TOKEN")}


async def main(plan):
    for name, value in plan.get("module", {}).items():
        setattr(files_bridge, name, value)
    capture = Capture()
    logging.getLogger().addHandler(capture)
    try:
        c = files_bridge.GoogleDriveConnector(**plan.get("kwargs", {}))
    except Exception as e:
        print(json.dumps({"ctor_raised": [type(e).__name__, str(e)], "ctor_logs": capture.records}))
        return
    out = {"ctor_logs": capture.records, "steps": []}
    for step in plan["steps"]:
        capture.records = []
        entry = {}
        op = step["op"]
        try:
            if op == "state":
                result = None
            elif op == "url":
                result = c.get_authorization_url(*step.get("args", []))
            elif op == "exchange":
                result = await c.get_initial_tokens(*step.get("args", []))
            elif op == "refresh":
                result = await c.refresh_access_token()
            elif op == "request":
                result = await c.gdrive_request(*step.get("args", []), **step.get("kwargs", {}))
            elif op == "tool":
                result = await getattr(c, step["method"])(step.get("args", {}))
            elif op == "set":
                setattr(c, step["name"], step["value"])
                result = None
            elif op == "module":
                setattr(files_bridge, step["name"], step["value"])
                result = None
            else:
                raise ValueError("unknown op " + op)
            entry["result"] = plain(result)
        except Exception as e:  # reported to the test
            entry["raised"] = [type(e).__name__, str(e)]
        entry["logs"] = capture.records
        entry["state"] = state(c)
        out["steps"].append(entry)
    print(json.dumps(out))


if __name__ == "__main__":
    asyncio.run(main(json.loads(sys.argv[1])))
