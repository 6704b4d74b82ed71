#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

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

}  // namespace trovix::detail
