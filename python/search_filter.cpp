#include "python/search_filter.h"

#include <span>
#include <stdexcept>
#include <utility>

#include "python/interpreter_lock.h"

namespace zorv {

SearchFilter::SearchFilter(nb::handle filter) {
    if (PyCallable_Check(filter.ptr()))
        callable_ = filter;
    else if (PyAnySet_Check(filter.ptr()))  // NumPy does not read a set as an array of ids
        ids_.emplace(nb::list(filter));
    else
        ids_.emplace(filter);
}

trovix::detail::SlotFilter SearchFilter::for_index(const trovix::Index& index) {
    if (ids_) return {index.id_map(), std::span<const std::int64_t>(ids_->data(), ids_->size())};
    index_ = &index;
    return {index.id_map(), [this](std::int64_t id) { return call(id); }};
}

bool SearchFilter::call(std::int64_t id) {
    bool allowed = false;
    const bool ran = with_interpreter_lock([&] {
        if (error_) return;
        const FilterRunning running(*index_);
        try {
            const nb::object answer = callable_(id);
            const int truth = PyObject_IsTrue(answer.ptr());
            if (truth < 0) throw nb::python_error();
            allowed = truth == 1;
        } catch (nb::python_error& e) {
            error_.emplace(std::move(e));
        }
    });
    // The interpreter is shutting down: no candidate is allowed, and the call says so.
    if (!ran) shut_out_.store(true, std::memory_order_relaxed);
    return allowed;
}

void SearchFilter::raise_if_failed() {
    if (shut_out_.load(std::memory_order_relaxed) && !error_)
        throw std::runtime_error(
            "the filter could not be called: the interpreter is shutting down");
    if (!error_) return;
    error_->restore();
    error_.reset();
    throw nb::python_error();
}

}  // namespace zorv
