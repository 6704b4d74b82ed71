#pragma once

#include <cstddef>
#include <cstdint>

// Nearest-centroid search for short vectors (PQ sub-vectors), without a matrix product: the
// dot products of one row with all k centroids are built in registers and ranked from a buffer
// that stays in the first-level cache, so worker threads never meet inside the BLAS library.
namespace trovix::detail {

// Vectors up to this length take the fused path in k-means.
constexpr std::size_t kShortDim = 16;

// out[i] = index of the centroid nearest to row i (same data and centroid layout as
// assign_nearest): ranked by |c|^2 - 2 <x, c>, ties to the lowest index, a NaN score never wins.
void assign_nearest_short(const float* data, std::size_t n, std::size_t stride,
                          const float* centroids, std::size_t k, std::size_t dim,
                          std::uint32_t* out);

}  // namespace trovix::detail
