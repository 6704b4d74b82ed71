#include "python/interpreter_lock.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace zorv {
namespace {

// Set while the thread finalising the interpreter has released the lock in a call of ours: it
// alone may take the lock back. It is the only thread that can hold the lock once finalisation
// has started, so a release made then marks it.
thread_local bool t_finalizer = false;

// Calls of ours that have released the lock and neither taken it back nor gone to sleep for
// good: in all threads, and in this one.
std::atomic<int> g_released{0};
thread_local int t_released = 0;

// How long the end of finalisation waits for them: a call notices the shutdown at its next
// cancellation point, some milliseconds of work apart.
constexpr std::chrono::seconds kExitWait{2};

void enter_released() {
    ++t_released;
    g_released.fetch_add(1, std::memory_order_relaxed);
}

void leave_released() {
    --t_released;
    g_released.fetch_sub(1, std::memory_order_release);
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace

void sleep_until_exit() {
    // Whatever this thread was inside no longer runs.
    g_released.fetch_sub(std::exchange(t_released, 0), std::memory_order_release);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool may_take_interpreter_lock() { return t_finalizer || !finalizing(); }

void wait_for_released_calls() {
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (g_released.load(std::memory_order_acquire) > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

InterpreterLockReleased::InterpreterLockReleased() : finalizer_(t_finalizer) {
    t_finalizer = finalizing();
    enter_released();
    state_ = PyEval_SaveThread();
}

InterpreterLockReleased::~InterpreterLockReleased() {
    if (!may_take_interpreter_lock()) sleep_until_exit();
    try {
        // Finalisation may start while this thread waits for the lock: CPython then ends the
        // thread with a forced unwind, which is caught here before it reaches a noexcept frame.
        PyEval_RestoreThread(state_);
    } catch (...) {
        if (trovix::caught_forced_unwind()) sleep_until_exit();
        leave_released();
        throw;
    }
    leave_released();
    t_finalizer = finalizer_;
}

namespace detail {

PyGILState_STATE take_interpreter_lock() {
    try {
        return PyGILState_Ensure();
    } catch (...) {
        if (trovix::caught_forced_unwind()) sleep_until_exit();
        throw;
    }
}

}  // namespace detail

}  // namespace zorv
