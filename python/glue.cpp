#include "python/glue.h"

#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

#include "refine/refine_index.h"

namespace zorv {

using namespace nb::literals;

IdArray::IdArray(nb::handle ids) {
    nb::module_ numpy = nb::module_::import_("numpy");
    nb::object arr = numpy.attr("asarray")(ids);
    if (nb::cast<std::size_t>(arr.attr("size")) != 0) {
        const std::string kind = nb::cast<std::string>(nb::str(arr.attr("dtype").attr("kind")));
        if (kind != "i" && kind != "u") throw nb::type_error("ids must be integers");
    }
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 1)
        throw nb::type_error("ids must be one-dimensional");
    array_ = numpy.attr("ascontiguousarray")(arr, "dtype"_a = "int64");
    view_ = nb::cast<decltype(view_)>(array_);
}

const trovix::Index* base_of(const trovix::Index& index) {
    const auto* refine = dynamic_cast<const trovix::RefineIndex*>(&index);
    return refine != nullptr ? &refine->base() : nullptr;
}

namespace {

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
    return lock_chain<std::unique_lock<std::shared_mutex>>(index);
}

void ensure_not_wrapped(const trovix::Index& index, const char* op) {
    if (index.wrapped_.load())
        throw std::invalid_argument(std::string("cannot ") + op +
                                    " on the base of a RefineIndex; " + op +
                                    " through the RefineIndex instead");
}

}  // namespace zorv
