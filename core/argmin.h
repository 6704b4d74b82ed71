#pragma once

#include <cstddef>

// The lowest-index minimum of k values with the semantics of the plain scan "element 0 first,
// replaced only by a strictly smaller value": ties go to the lowest index, a NaN never wins, and
// a NaN at index 0 keeps index 0. Needs k >= 1 and uses AVX2; the result equals the plain scan's.
namespace trovix::detail {

std::size_t lowest_entry(const float* values, std::size_t k);

}  // namespace trovix::detail
