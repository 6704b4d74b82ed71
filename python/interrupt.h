#pragma once

// Long calls that a signal can stop: while the call runs (usually with the interpreter lock
// released), its calling thread briefly takes the lock every few tens of milliseconds to run the
// Python signal handlers. When a handler raises (Ctrl-C raises KeyboardInterrupt), the call's
// workers stop, a mutating call leaves its object as it was, and that exception is raised.

#include <nanobind/nanobind.h>

#include <type_traits>

#include "core/cancel.h"

namespace zorv {

namespace nb = nanobind;

// Holds the exception a signal handler raised during one call.
class SignalCheck {
public:
    SignalCheck() = default;
    SignalCheck(const SignalCheck&) = delete;
    SignalCheck& operator=(const SignalCheck&) = delete;
    ~SignalCheck();

    // The cancellation check: true once a handler has raised, or when the interpreter is
    // shutting down under the call. Takes the interpreter lock.
    static bool run(void* self);

    // Raises the handler's exception, if there was one. Call with the interpreter lock held.
    void raise_if_caught();

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Runs f() (called with the interpreter lock held) under a signal check and returns its result.
template <typename F>
decltype(auto) interruptible(F&& f) {
    SignalCheck check;
    trovix::CancelScope scope(&SignalCheck::run, &check);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            check.raise_if_caught();
        } else {
            auto result = f();
            check.raise_if_caught();  // a signal that came as the work ended is not lost
            return result;
        }
    } catch (const trovix::Cancelled&) {
        check.raise_if_caught();
        throw;
    }
}

}  // namespace zorv
