#include "python/interpreter_lock.h"

#include <chrono>
#include <thread>

namespace zorv {
namespace {

// Set while the thread finalising the interpreter has released the lock in a call of ours: it
// alone may take the lock back. It is the only thread that can hold the lock once finalisation
// has started, so a release made then marks it.
thread_local bool t_finalizer = false;

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace

void sleep_until_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool may_take_interpreter_lock() { return t_finalizer || !finalizing(); }

InterpreterLockReleased::InterpreterLockReleased() : finalizer_(t_finalizer) {
    t_finalizer = finalizing();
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
        throw;
    }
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
