#!/bin/sh
# Prints the interpreter `make` builds and tests with: the project virtual environment (its path
# given as $1) if it exists, if asked for (USE_VENV=1) or if python3 is externally managed
# (PEP 668, as Debian's own is), and python3 itself otherwise. scripts/setup.sh creates the
# environment on first use.
venv=$1
if [ -x "$venv/bin/python" ] || [ "${USE_VENV:-0}" = 1 ] || python3 -c '
import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.exists(marker) else 1)'; then
    echo "$(pwd)/$venv/bin/python"
else
    command -v python3
fi
