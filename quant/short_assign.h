#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Nearest-centroid search for short vectors (PQ sub-vectors) without a matrix product: scores of
// one row against eight centroids at a time are built in registers, screened by a rigorous
// bound on their rounding error, and the few survivors re-scored with the kernel, so worker
// threads never meet inside the BLAS library.
namespace trovix::detail {

// Vectors up to this length take this path in k-means.
constexpr std::size_t kShortDim = 16;

// out[i] = what nearest_centroid returns for row i (same data and centroid layout as
// assign_nearest): the nearest by l2_distance_avx2, ties to the lowest index, and centroid 0
// for a row with no distance below the largest float. dim <= kShortDim.
void assign_nearest_short(const float* data, std::size_t n, std::size_t stride,
                          const float* centroids, std::size_t k, std::size_t dim,
                          std::uint32_t* out);

// The same assignment for the iterations of one k-means run over fixed data: between calls it
// keeps, per row, its centroid and bounds on its distance to that centroid and to all others,
// and a row whose centroid provably stays the nearest after the centroids moved is not
// searched again. Every call's answer is assign_nearest_short's. The data must outlive it.
class ShortAssigner {
public:
    ShortAssigner(const float* data, std::size_t n, std::size_t stride, std::size_t dim);
    void assign(const float* centroids, std::size_t k, std::uint32_t* out);

private:
    const float* data_;
    std::size_t n_, stride_, dim_;
    std::vector<float> previous_;  // the centroids of the last call; empty when unknown
    std::vector<std::uint32_t> assigned_;
    std::vector<double> upper_, lower_;
    std::vector<std::uint32_t> todo_;
};

}  // namespace trovix::detail
