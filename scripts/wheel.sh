#!/usr/bin/env bash
# Builds the wheel the way a user's pip would (an isolated build environment from PyPI, a
# temporary build folder), then lets auditwheel check it and tag it manylinux, with every
# library it needs inside: the OpenBLAS the package carries, and any other that is not on
# every manylinux system. The result lands in dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

raw=build/wheel-raw
rm -rf "$raw"
"$PYTHON" -m pip wheel --no-deps --disable-pip-version-check -q -w "$raw" .
mkdir -p dist
rm -f dist/zorv-*.whl
"$PYTHON" -m auditwheel repair --wheel-dir dist "$raw"/zorv-*.whl
"$PYTHON" -m auditwheel show dist/zorv-*.whl
