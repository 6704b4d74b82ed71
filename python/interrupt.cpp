#include "python/interrupt.h"

#include "python/interpreter_lock.h"

namespace zorv {

SignalCheck::~SignalCheck() {
    if (!type_) return;
    with_interpreter_lock([&] {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    });
}

bool SignalCheck::run(void* self) {
    auto& check = *static_cast<SignalCheck*>(self);
    bool raised = false;
    const bool ran = with_interpreter_lock([&] {
        // Handlers run only on the main thread; elsewhere this returns 0 at once.
        if (PyErr_CheckSignals() == 0) return;
        PyErr_Fetch(&check.type_, &check.value_, &check.traceback_);
        raised = true;
    });
    // An interpreter shutting down ends the call: its thread will not return to Python.
    return raised || !ran;
}

void SignalCheck::raise_if_caught() {
    if (!type_) return;
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    throw nb::python_error();
}

}  // namespace zorv
