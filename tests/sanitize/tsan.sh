#!/usr/bin/env bash
# Builds the C++ tests with ThreadSanitizer and runs those that exercise worker threads:
# parallel_for and its worker pool (growing, shrinking when the thread count goes down, fork, and
# a process exiting with the pool up or a call still running), cancellation, batch queries, batch
# adds, PQ training, concurrent saves.
set -euo pipefail
cd "$(dirname "$0")/../.."
PYTHON=${PYTHON:-python3}

# The interpreter that finds the OpenBLAS from PyPI (cmake/blas.cmake).
cmake -S . -B build/tsan -G Ninja -DZORV_BUILD_TESTS=ON -DZORV_BUILD_PYTHON=OFF \
    -DPython_EXECUTABLE="$("$PYTHON" -c 'import sys; print(sys.executable)')" \
    -DZORV_EXTRA_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" > /dev/null
cmake --build build/tsan -j2

# OpenBLAS is not instrumented: with one BLAS thread its own threads stay out of the picture.
export OPENBLAS_NUM_THREADS=1
# The pool test forks while workers run and starts threads in the child, which the sanitizer
# refuses by default; the child only runs our own code, so it is checked like the parent.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$PWD/tests/sanitize/tsan.supp"
filter='*Thread*:*Parallel*:*Batch*:*Screen*:*Concurrent*:PQCodebook.*:KMeans.*:IVFConfig.*:IVFAdd.*:IVFSearch.*:RefineIndex.*'
log=build/tsan/last-run.log
for test in build/tsan/tests/cpp/test_*; do
    [[ -x "$test" && -f "$test" ]] || continue
    echo "== tsan: $(basename "$test")"
    if ! "$test" --gtest_filter="$filter" > "$log" 2>&1; then
        cat "$log"
        exit 1
    fi
    grep -E '^\[  PASSED  \]' "$log"
done
