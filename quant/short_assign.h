#pragma once

#include <cstddef>
#include <cstdint>

// Nearest-centroid search for short vectors (PQ sub-vectors) without a matrix product: the
// distances of one row to eight centroids at a time are built side by side, one centroid per
// lane, so worker threads never meet inside the BLAS library.
namespace trovix::detail {

// Vectors up to this length take this path in k-means.
constexpr std::size_t kShortDim = 16;

// out[i] = what nearest_centroid returns for row i (same data and centroid layout as
// assign_nearest): each distance is l2_distance_avx2's to the bit, ties go to the lowest index,
// and a row with no distance below the largest float goes to centroid 0. dim <= kShortDim.
void assign_nearest_short(const float* data, std::size_t n, std::size_t stride,
                          const float* centroids, std::size_t k, std::size_t dim,
                          std::uint32_t* out);

}  // namespace trovix::detail
