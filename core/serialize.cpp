#include "core/serialize.h"

#include <algorithm>

namespace trovix::detail {
namespace {

// Elements are read in pieces of this many bytes at most, so a vector never runs more than
// one piece (plus the container's growth slack) ahead of the data really read.
constexpr std::size_t kReadChunkBytes = std::size_t{1} << 22;

}  // namespace

template <typename T>
std::vector<T> read_vec(std::istream& in, std::size_t max) {
    const auto count = read_scalar<std::uint64_t>(in);
    if (count > max) throw std::runtime_error("corrupt file: vector length exceeds expected size");

    std::vector<T> v;
    if (count > v.max_size())
        throw std::length_error("cannot create std::vector larger than max_size()");

    const std::size_t chunk = kReadChunkBytes / sizeof(T);
    while (v.size() < count) {
        const std::size_t done = v.size();
        const std::size_t piece = std::min<std::size_t>(chunk, count - done);
        v.resize(done + piece);
        in.read(reinterpret_cast<char*>(v.data() + done),
                static_cast<std::streamsize>(piece * sizeof(T)));
        if (!in) throw std::runtime_error("truncated file");
    }
    return v;
}

template std::vector<float> read_vec<float>(std::istream&, std::size_t);
template std::vector<std::uint32_t> read_vec<std::uint32_t>(std::istream&, std::size_t);
template std::vector<std::uint8_t> read_vec<std::uint8_t>(std::istream&, std::size_t);
template std::vector<std::int64_t> read_vec<std::int64_t>(std::istream&, std::size_t);

}  // namespace trovix::detail
