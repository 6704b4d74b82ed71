#!/usr/bin/env bash
# Installs what building and testing need, and nothing that is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

apt_packages=(g++ make libopenblas-dev libgtest-dev)
# `setup.sh reliability` adds the fuzzer's compiler and its runtimes (for `make fuzz`).
[[ "${1:-}" == reliability ]] && apt_packages+=(clang libclang-rt-dev)
missing=()
for pkg in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mapfile -t needed < <("$PYTHON" scripts/missing_requirements.py requirements-dev.txt)
if ((${#needed[@]})); then
    echo "setup: installing ${needed[*]}"
    "$PYTHON" -m pip install -q --disable-pip-version-check "${needed[@]}"
fi
