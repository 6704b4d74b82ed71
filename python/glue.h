#pragma once

// What every binding shares: the array kinds, results handed to NumPy without a copy, id
// conversion, the lock chains that stand in for the interpreter lock, and the wrapped-base
// refusal.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/index.h"

namespace zorv {

namespace nb = nanobind;

using FloatMatrix = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using FloatVector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeVector = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using IdIterable = nb::typed<nb::iterable, int>;

template <typename T>
using NumpyArray = nb::ndarray<nb::numpy, T>;

// Hands the vector's buffer to a new NumPy array of the given shape (1 or 2 extents); the array
// frees it. Must be called with the interpreter lock held.
template <typename T>
NumpyArray<T> array_from_vector(std::vector<T> v, std::initializer_list<std::size_t> shape) {
    auto owned = std::make_unique<std::vector<T>>(std::move(v));
    nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    std::vector<T>* buffer = owned.release();
    return NumpyArray<T>(buffer->data(), shape.size(), shape.begin(), owner);
}

// Caller ids (an array, a sequence or any other iterable of integers) converted through NumPy
// and copied into memory of its own while the interpreter lock is held, so that what is
// validated is what gets stored even if another thread writes the caller's array meanwhile.
// Raises TypeError "ids must be integers" / "ids must be one-dimensional".
class IdArray {
public:
    explicit IdArray(nb::handle ids);
    // Never null, also for no ids: the core reads a null pointer as "no ids given".
    const std::int64_t* data() const { return ids_.empty() ? &none_ : ids_.data(); }
    std::size_t size() const { return ids_.size(); }

private:
    std::vector<std::int64_t> ids_;
    std::int64_t none_ = 0;
};

// The index a RefineIndex wraps, or null for any other index.
const trovix::Index* base_of(const trovix::Index& index);

// Locks the index and, for a re-ranking index, its base after it (outer to inner). Call with
// the interpreter lock released; the locks are released in the order they were taken.
std::vector<std::shared_lock<std::shared_mutex>> lock_chain_shared(const trovix::Index& index);
std::vector<std::unique_lock<std::shared_mutex>> lock_chain_exclusive(const trovix::Index& index);

// Raises RuntimeError with this message, decoded with surrogate escapes.
[[noreturn]] void raise_path_error(const char* message);

// Refuses to change an index directly while a RefineIndex uses it as its base.
void ensure_not_wrapped(const trovix::Index& index, const char* op);

// Runs f with the interpreter lock released and the index's chain locked shared (readers) or
// exclusive (writers). The locks go before the interpreter lock comes back.
template <typename F>
decltype(auto) with_shared(const trovix::Index& index, F&& f) {
    nb::gil_scoped_release release;
    auto locks = lock_chain_shared(index);
    return f();
}

// Runs f (with the interpreter lock held) and raises its std::runtime_error as RuntimeError
// whose text is decoded as file names are: a path that is not valid UTF-8 keeps its bytes as
// surrogate escapes instead of failing to decode.
template <typename F>
decltype(auto) with_path_errors(F&& f) {
    try {
        return f();
    } catch (const std::runtime_error& e) {
        raise_path_error(e.what());
    }
}

template <typename F>
decltype(auto) with_exclusive(const trovix::Index& index, F&& f) {
    nb::gil_scoped_release release;
    auto locks = lock_chain_exclusive(index);
    return f();
}

}  // namespace zorv
