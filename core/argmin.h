#pragma once

#include <cstddef>

// Lowest-index minimum searches with the semantics of the plain scan "element 0 first, replaced
// only by a strictly smaller value": ties go to the lowest index, a NaN never wins, and a NaN at
// index 0 keeps index 0. Both need k >= 1 and use AVX2; their results equal the plain scan's.
namespace trovix::detail {

// Over the scores s_j = fma(-2, dot[j], norm[j]) of k centroids.
std::size_t lowest_score(const float* dot, const float* norm, std::size_t k);

// Over the k values themselves.
std::size_t lowest_entry(const float* values, std::size_t k);

}  // namespace trovix::detail
