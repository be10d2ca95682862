#!/usr/bin/env bash
# Prints the path of the CPython 3.13 interpreter binary itself (never the
# pyenv shim, which adds a quarter of a second to every start).
if command -v pyenv >/dev/null 2>&1 && p=$(PYENV_VERSION=3.13.0 pyenv which python3.13 2>/dev/null) && [ -x "$p" ]; then
  echo "$p"
  exit 0
fi
for p in "${PYENV_ROOT:-$HOME/.pyenv}/versions/3.13.0/bin/python3.13" /root/.pyenv/versions/3.13.0/bin/python3.13 \
         "$(command -v python3.13 2>/dev/null)"; do
  if [ -n "$p" ] && [ -x "$p" ]; then
    echo "$p"
    exit 0
  fi
done
echo "CPython 3.13 not found (expected under pyenv as version 3.13.0)" >&2
exit 1
