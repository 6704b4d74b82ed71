#include "python/glue.h"

#include <nanobind/stl/string.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "refine/refine_index.h"

namespace zorv {

using namespace nb::literals;

IdArray::IdArray(nb::handle ids) {
    nb::module_ numpy = nb::module_::import_("numpy");
    // NumPy makes a 0-d object array of a set, a generator or a dict view: those go through a
    // list first.
    nb::object source = nb::borrow(ids);
    if (!nb::isinstance(ids, numpy.attr("ndarray")) && !nb::isinstance<nb::list>(ids) &&
        !nb::isinstance<nb::tuple>(ids))
        source = nb::list(ids);
    nb::object arr = numpy.attr("asarray")(source);
    if (nb::cast<std::size_t>(arr.attr("size")) != 0) {
        const std::string kind = nb::cast<std::string>(nb::str(arr.attr("dtype").attr("kind")));
        if (kind != "i" && kind != "u") throw nb::type_error("ids must be integers");
    }
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 1)
        throw nb::type_error("ids must be one-dimensional");
    nb::object converted = numpy.attr("ascontiguousarray")(arr, "dtype"_a = "int64");
    const auto view =
        nb::cast<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(
            converted);
    ids_.assign(view.data(), view.data() + view.shape(0));
}

const trovix::Index* base_of(const trovix::Index& index) {
    const auto* refine = dynamic_cast<const trovix::RefineIndex*>(&index);
    return refine != nullptr ? &refine->base() : nullptr;
}

namespace {

// The filters this thread is running, innermost first (a filter may search with a filter).
thread_local const FilterRunning* t_filters = nullptr;

bool chains_meet(const trovix::Index& a, const trovix::Index& b) {
    for (const trovix::Index* x = &a; x != nullptr; x = base_of(*x))
        for (const trovix::Index* y = &b; y != nullptr; y = base_of(*y))
            if (x == y) return true;
    return false;
}

template <typename Lock>
std::vector<Lock> lock_chain(const trovix::Index& index) {
    std::vector<Lock> locks;
    for (const trovix::Index* cur = &index; cur != nullptr; cur = base_of(*cur))
        locks.emplace_back(cur->mutex_);
    return locks;
}

}  // namespace

std::vector<std::shared_lock<std::shared_mutex>> lock_chain_shared(const trovix::Index& index) {
    return lock_chain<std::shared_lock<std::shared_mutex>>(index);
}

std::vector<std::unique_lock<std::shared_mutex>> lock_chain_exclusive(const trovix::Index& index) {
    for (const FilterRunning* f = t_filters; f != nullptr; f = f->outer())
        if (chains_meet(f->index(), index))
            throw std::runtime_error("the filter must not change the index it filters");
    return lock_chain<std::unique_lock<std::shared_mutex>>(index);
}

FilterRunning::FilterRunning(const trovix::Index& index) : index_(index), outer_(t_filters) {
    t_filters = this;
}

FilterRunning::~FilterRunning() { t_filters = outer_; }

void raise_path_error(const char* message) {
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                          "surrogateescape");
    if (text != nullptr) {
        PyErr_SetObject(PyExc_RuntimeError, text);
        Py_DECREF(text);
    }
    throw nb::python_error();
}

void ensure_not_wrapped(const trovix::Index& index, const char* op) {
    if (index.wrapped_.load())
        throw std::invalid_argument(std::string("cannot ") + op +
                                    " on the base of a RefineIndex; " + op +
                                    " through the RefineIndex instead");
}

}  // namespace zorv
