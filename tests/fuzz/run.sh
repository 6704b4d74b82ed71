#!/usr/bin/env bash
# Builds the loader fuzzer (clang) and runs it over the seed corpus. FUZZ_SECONDS=N runs for N
# seconds from a random seed; otherwise a fixed FUZZ_RUNS executions (default 300000, about a
# minute on two cores) from FUZZ_SEED (default 1). New inputs go to build/fuzz/work; a failing
# input is written to build/fuzz/artifacts: fix the fault, then keep the input as
# tests/fuzz/corpus/regress-<what>.bin.
set -euo pipefail
cd "$(dirname "$0")/../.."
PYTHON=${PYTHON:-python3}

# The interpreter that finds the OpenBLAS from PyPI (cmake/blas.cmake).
CXX=${FUZZ_CXX:-clang++} cmake -S tests/fuzz -B build/fuzz -G Ninja \
    -DPython_EXECUTABLE="$("$PYTHON" -c 'import sys; print(sys.executable)')" > /dev/null
cmake --build build/fuzz -j2
mkdir -p build/fuzz/work build/fuzz/artifacts

if [[ -n "${FUZZ_SECONDS:-}" ]]; then
    limit=(-max_total_time="$FUZZ_SECONDS" -seed="${FUZZ_SEED:-0}")
else
    limit=(-runs="${FUZZ_RUNS:-300000}" -seed="${FUZZ_SEED:-1}")
fi
# One BLAS thread: OpenBLAS's own threads only slow each input down. A small ASan quarantine
# keeps the RSS limit about the loader rather than about freed memory ASan holds back.
export OPENBLAS_NUM_THREADS=1 ASAN_OPTIONS=quarantine_size_mb=32 UBSAN_OPTIONS=print_stacktrace=1
# Failures: any crash or sanitizer report, an input running over a second, a single allocation
# over 64 MiB or a resident size over 256 MiB (inputs are at most 8 KiB).
build/fuzz/fuzz_load_index -timeout=1 -malloc_limit_mb=64 -rss_limit_mb=256 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "${limit[@]}" \
    build/fuzz/work tests/fuzz/corpus
