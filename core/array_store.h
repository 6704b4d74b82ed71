#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/file_mapping.h"

// A large array of an index (vectors, codes, list entries): either held in the index's own
// memory, or a read-only view into a file mapping that the store keeps alive. Readers see one
// contiguous array either way; only code that changes the array asks for the owned vector, and
// an index refuses every change while it reads from a mapping.
namespace trovix::detail {

template <typename T, typename Allocator = std::allocator<T>>
class ArrayStore {
public:
    using Vector = std::vector<T, Allocator>;

    ArrayStore() = default;
    ArrayStore(Vector owned) : owned_(std::move(owned)) {}  // NOLINT: implicit by design
    ArrayStore(std::shared_ptr<const FileMapping> mapping, const T* data, std::size_t size)
        : mapping_(std::move(mapping)), view_(data), view_size_(size) {}

    bool mapped() const { return mapping_ != nullptr; }
    const T* data() const { return mapped() ? view_ : owned_.data(); }
    std::size_t size() const { return mapped() ? view_size_ : owned_.size(); }
    bool empty() const { return size() == 0; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }

    // The array held in memory, for the operations that change it; never called on a view.
    Vector& owned() {
        if (mapped()) throw std::logic_error("a mapped array cannot change");
        return owned_;
    }
    const Vector& owned() const {
        if (mapped()) throw std::logic_error("a mapped array cannot change");
        return owned_;
    }

    friend bool operator==(const ArrayStore& a, const Vector& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

    // Bytes of the index's own memory (reserved capacity included); a view holds none.
    std::size_t memory_bytes() const { return owned_.capacity() * sizeof(T); }

private:
    Vector owned_;
    std::shared_ptr<const FileMapping> mapping_;
    const T* view_ = nullptr;
    std::size_t view_size_ = 0;
};

}  // namespace trovix::detail
