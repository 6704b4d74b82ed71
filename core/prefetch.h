#pragma once

#include <cstddef>

// Hints that memory is about to be read, so that the fetches of several rows overlap instead of
// each read waiting for its own.
namespace trovix::detail {

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// The first cache lines of each of `count` rows of `dim` floats, row r at rows + r * dim: enough
// lines to cover a row up to 1 KiB; the hardware streams the rest once a row is being read.
inline void prefetch_rows(const float* rows, std::size_t count, std::size_t dim) {
    constexpr std::size_t kLineFloats = 16;
    constexpr std::size_t kMaxLines = 16;
    const std::size_t lines = dim / kLineFloats + 1;
    for (std::size_t r = 0; r < count; ++r)
        for (std::size_t l = 0; l < lines && l < kMaxLines; ++l)
            prefetch(rows + r * dim + l * kLineFloats);
}

}  // namespace trovix::detail
