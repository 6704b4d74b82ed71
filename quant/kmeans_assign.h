#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The assignment step of one k-means run over fixed data, called once per Lloyd iteration.
namespace trovix::detail {

// Between calls it keeps, per row, its centroid and bounds on the distance to that centroid and
// to every other one; a row whose centroid provably stays the nearest after the centroids moved
// is not searched again. Every call's answer is nearest_centroid's for every row, so results do
// not depend on which rows were searched, nor on the thread count. The data must outlive the
// assigner.
//
// The bounds are used where they pay. Testing a row's stored bounds against the moves costs a
// few operations and is done for every row. Measuring a row that fails that test (its distance
// to its own centroid and to the centroids that moved most) costs a few kernel calls, and is
// worth it only when it spares the row's search often enough: at high dimension the bounds
// rarely hold, so a sample of the failing rows is measured first and the rest only when the
// sample says it pays. Rows are tested, measured and searched on up to num_threads() threads.
class KMeansAssigner {
public:
    KMeansAssigner(const float* data, std::size_t n, std::size_t stride, std::size_t dim);

    // out[i] = nearest_centroid(row i, centroids, k, dim) for every row.
    void assign(const float* centroids, std::size_t k, std::uint32_t* out);

    // What the last call did with its rows, for benchmarks and tests: kept on their stored
    // bounds, measured, kept after measuring, and searched among all centroids.
    struct Work {
        std::size_t kept = 0, measured = 0, kept_measured = 0, searched = 0;
    };
    Work last_work() const { return work_; }

private:
    struct Moves;

    const float* data_;
    std::size_t n_, stride_, dim_;
    std::vector<float> previous_;  // the centroids of the last call; empty when unknown
    std::vector<std::uint32_t> assigned_;
    std::vector<double> upper_, lower_;
    std::vector<std::uint32_t> todo_;
    Work work_;

    struct Tally {
        std::size_t kept = 0, measured = 0, kept_measured = 0;
    };
    // Tests the listed rows (all when `rows` is null) against the moves: a row whose moved bounds
    // hold keeps its centroid; with `measuring`, a row whose bounds fail is measured and kept
    // when they then hold. The others are appended to `failing`, in the order listed.
    Tally test(const Moves& moves, const float* centroids, const std::uint32_t* rows,
               std::size_t n_rows, bool measuring, std::vector<std::uint32_t>& failing);
    // Rows todo_[0 .. count) (all rows when count = n_): assigned_, upper_ and lower_ from a
    // search.
    void search(const float* centroids, std::size_t k, std::size_t count);
};

}  // namespace trovix::detail
