#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The assignment step of one k-means run over fixed data, called once per Lloyd iteration.
namespace trovix::detail {

// Between calls it keeps, per row, its centroid and bounds on the distance to that centroid and
// to every other one; a row whose centroid provably stays the nearest after the centroids moved
// is not searched again. Every call's answer is nearest_centroid's for every row, so results do
// not depend on which rows were searched. The data must outlive the assigner.
class KMeansAssigner {
public:
    KMeansAssigner(const float* data, std::size_t n, std::size_t stride, std::size_t dim);

    // out[i] = nearest_centroid(row i, centroids, k, dim) for every row.
    void assign(const float* centroids, std::size_t k, std::uint32_t* out);

private:
    const float* data_;
    std::size_t n_, stride_, dim_;
    std::vector<float> previous_;  // the centroids of the last call; empty when unknown
    std::vector<std::uint32_t> assigned_;
    std::vector<double> upper_, lower_;
    std::vector<std::uint32_t> todo_;

    // Rows todo_[0 .. count): assigned_, upper_ and lower_ from a search.
    void search(const float* centroids, std::size_t k, std::size_t count);
};

}  // namespace trovix::detail
