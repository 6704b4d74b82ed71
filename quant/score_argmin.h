#pragma once

#include <cstddef>

namespace trovix::detail {

// The centroid with the lowest score s_j = fma(-2, dot[j], norm[j]) among k >= 1, scanning as
// "centroid 0 first, replaced only by a strictly smaller score": ties go to the lowest index and
// a NaN score never wins (a NaN first score keeps index 0). Eight lanes at a time with AVX2;
// the result equals that of the plain scan.
std::size_t lowest_score(const float* dot, const float* norm, std::size_t k);

}  // namespace trovix::detail
