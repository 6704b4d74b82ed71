#include "python/interrupt.h"

namespace zorv {

SignalCheck::~SignalCheck() {
    if (!type_) return;
    nb::gil_scoped_acquire gil;
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

bool SignalCheck::run(void* self) {
    auto& check = *static_cast<SignalCheck*>(self);
    nb::gil_scoped_acquire gil;
    // Handlers run only on the main thread; elsewhere this returns 0 at once.
    if (PyErr_CheckSignals() == 0) return false;
    PyErr_Fetch(&check.type_, &check.value_, &check.traceback_);
    return true;
}

void SignalCheck::raise_if_caught() {
    if (!type_) return;
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    throw nb::python_error();
}

}  // namespace zorv
