#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/array_store.h"

// The primitives of index files: little-endian fixed-width scalars written as their in-memory
// bytes, with no padding, and arrays prefixed by their element count as u64.
namespace trovix::detail {

template <typename T>
void write_scalar(std::ostream& out, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Reads one scalar; throws std::runtime_error "truncated file" if the stream runs short.
template <typename T>
T read_scalar(std::istream& in) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    in.read(reinterpret_cast<char*>(&value), sizeof(T));
    if (!in) throw std::runtime_error("truncated file");
    return value;
}

// u64 count, then the elements back to back.
template <typename T, typename Allocator>
void write_vec(std::ostream& out, const std::vector<T, Allocator>& v) {
    write_scalar<std::uint64_t>(out, v.size());
    if (!v.empty())
        out.write(reinterpret_cast<const char*>(v.data()),
                  static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// Reads a length-prefixed array of at most `max` elements. Memory grows with the bytes that
// actually arrive, so a forged count cannot commit far more memory than the stream holds.
// Throws "truncated file", "corrupt file: vector length exceeds expected size", or the
// container's std::length_error for a count no vector can hold.
// Instantiated for float, uint32_t, uint8_t and int64_t.
template <typename T>
std::vector<T> read_vec(std::istream& in, std::size_t max);

// Aligned arrays, which the bodies of newer format versions use for their large arrays: the u64
// count, a pad length p as u8 (0 to 63), p zero bytes, then the elements, placed to start at a
// multiple of kArrayAlignment bytes from the start of the stream (an index file's first byte),
// so that a mapped file can serve them in place. An empty array is written without padding.
inline constexpr std::size_t kArrayAlignment = 64;

// Writes n elements as an aligned array. A stream that cannot tell its position gets no padding
// (its arrays are then read, not mapped).
template <typename T>
void write_aligned(std::ostream& out, const T* data, std::size_t n) {
    write_scalar<std::uint64_t>(out, n);
    if (n == 0) return;
    const std::streamoff at = out.tellp();
    const std::size_t pad =
        at < 0 ? 0
               : (kArrayAlignment - (static_cast<std::size_t>(at) + 1) % kArrayAlignment) %
                     kArrayAlignment;
    write_scalar<std::uint8_t>(out, static_cast<std::uint8_t>(pad));
    static constexpr char kZeros[kArrayAlignment] = {};
    out.write(kZeros, static_cast<std::streamsize>(pad));
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(T)));
}

template <typename T, typename Allocator>
void write_array(std::ostream& out, const std::vector<T, Allocator>& v, bool aligned) {
    if (aligned)
        write_aligned(out, v.data(), v.size());
    else
        write_vec(out, v);
}

template <typename T, typename Allocator>
void write_array(std::ostream& out, const ArrayStore<T, Allocator>& v, bool aligned) {
    if (aligned) {
        write_aligned(out, v.data(), v.size());
        return;
    }
    write_scalar<std::uint64_t>(out, v.size());
    out.write(reinterpret_cast<const char*>(v.data()),
              static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// Reads an array of at most `max` elements, aligned or as written by write_vec. From a mapped
// file (core/file_mapping.h) an array whose elements sit aligned for T becomes a view into the
// mapping once its length is checked against the bytes the file really holds, so that no page
// beyond the file is ever touched; every other array is read into memory as read_vec reads it.
// Throws read_vec's errors, and "corrupt file: invalid array padding" for a pad length above 63.
template <typename T, typename Allocator = std::allocator<T>>
ArrayStore<T, Allocator> read_array(std::istream& in, std::size_t max, bool aligned);

}  // namespace trovix::detail
