#include "python/search_filter.h"

#include <span>
#include <utility>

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
    return {index.id_map(), [this](std::int64_t id) { return call(id); }};
}

bool SearchFilter::call(std::int64_t id) {
    nb::gil_scoped_acquire acquire;
    if (error_) return false;
    try {
        const nb::object answer = callable_(id);
        const int truth = PyObject_IsTrue(answer.ptr());
        if (truth < 0) throw nb::python_error();
        return truth == 1;
    } catch (nb::python_error& e) {
        error_.emplace(std::move(e));
        return false;
    }
}

void SearchFilter::raise_if_failed() {
    if (!error_) return;
    error_->restore();
    error_.reset();
    throw nb::python_error();
}

}  // namespace zorv
