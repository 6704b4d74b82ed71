#!/usr/bin/env bash
# Builds the core and its C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# them, then runs the Python tests against a module built the same way. The sanitized module is
# installed into build/asan-site, so the normally installed module stays as it is.
set -euo pipefail
cd "$(dirname "$0")/../.."
PYTHON=${PYTHON:-python3}
SAN="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# malloc returns null for a request it cannot meet, as it does without ASan. ASan's operator new
# aborts instead of throwing std::bad_alloc, so tests that exhaust memory on purpose skip here.
san_options=allocator_may_return_null=1

echo "== sanitize: C++ tests (ASan + UBSan, leak checking on)"
cmake -S . -B build/asan -G Ninja -DZORV_BUILD_TESTS=ON -DZORV_BUILD_PYTHON=OFF \
    -DPython_EXECUTABLE="$("$PYTHON" -c 'import sys; print(sys.executable)')" \
    -DZORV_EXTRA_FLAGS="$SAN" > /dev/null
cmake --build build/asan -j2
ASAN_OPTIONS=$san_options:detect_leaks=1:check_initialization_order=1 \
    ctest --test-dir build/asan --output-on-failure -j2

echo "== sanitize: Python tests against the sanitized module"
"$PYTHON" -m pip install --no-build-isolation --no-deps --disable-pip-version-check -q --upgrade \
    --target build/asan-site -Cbuild-dir=build/asan-py "-Ccmake.define.ZORV_EXTRA_FLAGS=$SAN" .
# The interpreter is not built with ASan, so the runtime must be preloaded; libstdc++ comes with
# it because the interpreter does not link it and ASan must see its exception entry points.
# Leak checking stays off here: every allocation happens under interpreter frames, so the
# suppressions needed for the interpreter's and NumPy's deliberate exit-time leaks would hide
# the module's too. The C++ tests above check the core for leaks. PYTHONMALLOC=malloc lets ASan
# see Python objects' memory as well.
py=$("$PYTHON" -c 'import sys; print(sys.executable)')
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=$san_options:detect_leaks=0:suppressions=$PWD/tests/sanitize/asan.supp \
    PYTHONMALLOC=malloc PYTHONPATH="$PWD/build/asan-site"
"$py" -c 'import sys, zorv; sys.exit(0 if "/build/asan-site/" in zorv.__file__ else "sanitized module not picked up: " + zorv.__file__)'
# --capture=sys leaves fd 2 free for ASan's reports. The exit-during-a-call cases are left out:
# there CPython ends a daemon thread with pthread_exit, whose forced unwind leaves the unwound
# frames' redzones poisoned, and GCC's ASan runtime then reports its own sigaltstack call in
# __asan_handle_no_return (at the thread's next call of a noreturn function) as a
# stack-buffer-overflow (1 case in 36 in one run). The normal suite and the wheel's run them.
"$py" -m pytest -q -p no:cacheprovider --capture=sys tests/python \
    --deselect tests/python/test_threads.py::test_exit_while_a_daemon_thread_is_inside_a_call
