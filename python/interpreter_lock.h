#pragma once

// Giving up and taking back the interpreter lock from C++ while the interpreter may be shutting
// down. Once the main thread finalises the interpreter, CPython ends any other thread that asks
// for the lock, or that runs Python code and has to take the lock again, with a forced unwind,
// which C++ turns into std::terminate where it meets a noexcept frame (nanobind's call dispatch
// is one). So a thread that would need the lock during finalisation does not ask for it: a
// callback skips its Python work, and a call's own thread, its work done, sleeps until the
// process ends instead of returning to Python. A forced unwind that starts anyway (the
// finalisation began while the thread waited for the lock, or inside the Python code of a
// callback) is caught where the lock was taken and ends the same way.

#include <nanobind/nanobind.h>

#include "core/forced_unwind.h"

namespace zorv {

// Whether this thread may take the interpreter lock: always, until finalisation starts; then
// only on the thread finalising the interpreter (which may itself call in, from __del__ or an
// atexit function). Safe to ask without the lock.
bool may_take_interpreter_lock();

// Where a thread goes that may not return to Python: it sleeps until the process ends. It never
// returns, but is not declared [[noreturn]]: AddressSanitizer would then unpoison the stack
// before each call, and after a forced unwind (which skips that step) it reports the frames the
// unwind left behind as an overflow.
void sleep_until_exit();

// Called at the end of finalisation (registered with Py_AtExit): waits, two seconds at most,
// until every other thread inside a call has noticed the shutdown and gone to sleep, so that
// the process's exit does not tear down what their work uses (OpenBLAS frees its buffers) while
// they still compute.
void wait_for_released_calls();

// Releases the interpreter lock for its lifetime (held on entry) and takes it back when
// destroyed; during finalisation, on any thread but the finalising one, the destructor does not
// return.
class InterpreterLockReleased {
public:
    InterpreterLockReleased();
    ~InterpreterLockReleased();
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

private:
    PyThreadState* state_;
    bool finalizer_;  // the outer value of this thread's "finalising thread" mark
};

// Runs f() with the interpreter lock released (held on entry and again on return).
template <typename F>
decltype(auto) without_interpreter_lock(F&& f) {
    const InterpreterLockReleased released;
    return f();
}

namespace detail {
PyGILState_STATE take_interpreter_lock();
}  // namespace detail

// Runs f() with the interpreter lock taken, on a thread that may not hold it (a pool helper, or
// a call's own thread while it has released it), and returns true; returns false without
// running f when this thread may not take the lock. f keeps Python exceptions to itself.
template <typename F>
bool with_interpreter_lock(F&& f) {
    if (!may_take_interpreter_lock()) return false;
    const PyGILState_STATE state = detail::take_interpreter_lock();
    try {
        f();
    } catch (...) {
        // A forced unwind means finalisation inside f ended this thread: the lock is not held.
        if (trovix::caught_forced_unwind()) sleep_until_exit();
        PyGILState_Release(state);
        throw;
    }
    PyGILState_Release(state);
    return true;
}

}  // namespace zorv
