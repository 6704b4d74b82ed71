#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/top_k.h"

// Exact nearest rows for a batch of queries at matrix-product speed. One matrix product gives a
// score for every (query, row) pair; a rigorous bound on its rounding error screens out the rows
// that cannot rank among the k nearest, and the survivors are re-scored with the metric's kernel.
// The answer is the plain kernel scan's, bit for bit, whatever the number of queries, the
// blocking or the thread count.
//
// One driver (core/screen_driver.h) does the tiling, the threads, cancellation, the counters and
// the re-scoring; a policy says how a metric scores and bounds. Two policies live here:
//  - L2Screen: squared L2, l2_distance_avx2. Rows and queries are shifted by a vector s near the
//    rows (finite_mean), which keeps the bound small on data far from the origin; norms[r] must
//    be shifted_norm(row r, s).
//  - InnerScreen: 1 - inner_product_avx2, for the inner product and for cosine over normalised
//    vectors; norms[r] must be squared_norm(row r).
namespace trovix::detail {

// The stored side: `count` rows of `dim` floats, row r at data + r * stride. A row whose norm is
// not finite (it holds NaN or infinity, or overflows) is simply always re-scored. Rows with
// skip[r] set are never returned.
struct ScreenRows {
    const float* data = nullptr;
    std::size_t count = 0;
    std::size_t stride = 0;
    std::size_t dim = 0;
    const float* shift = nullptr;  // dim floats; L2Screen only
    const float* norms = nullptr;  // count floats
    const std::vector<bool>* skip = nullptr;
};

// The queries: query i at data + i * stride, or, with `rows`, at data + rows[i] * stride (some
// rows of a matrix, searched without being copied out first).
struct ScreenQueries {
    const float* data = nullptr;
    std::size_t stride = 0;
    const std::uint32_t* rows = nullptr;

    const float* operator[](std::size_t i) const {
        return data + (rows != nullptr ? std::size_t{rows[i]} : i) * stride;
    }
};

// Receives query i's best entries (ascending, keys are rows), once per query, from whichever
// thread finished it.
using ScreenOut = std::function<void(std::size_t query, std::span<const TopK::Entry> best)>;

// What the distances handed to ScreenOut are.
//  - exact: the kernel distances of the entries.
//  - bounds (k of 1 or 2, for callers that need the nearest row and bounds rather than
//    distances): a query whose products alone decide its nearest row gets, with no row
//    re-scored, entry 0 = (an upper bound of that row's kernel distance, the row) and for k = 2
//    entry 1 = (a lower bound of every other row's kernel distance, the row of the second
//    smallest score), the first strictly below the second. Other queries get exact entries.
enum class ScreenDistances { exact, bounds };

// For each of n queries, out(i, best) with what a TopK(k) fed with (distance(row r, query i), r)
// for every row not skipped holds at the end.
template <typename Policy>
void screened_nearest(const ScreenRows& rows, const ScreenQueries& queries, std::size_t n,
                      std::size_t k, const ScreenOut& out,
                      ScreenDistances distances = ScreenDistances::exact);

// The same for query i at queries + i * query_stride.
template <typename Policy>
void screened_nearest(const ScreenRows& rows, const float* queries, std::size_t n,
                      std::size_t query_stride, std::size_t k, const ScreenOut& out,
                      ScreenDistances distances = ScreenDistances::exact) {
    screened_nearest<Policy>(rows, ScreenQueries{queries, query_stride}, n, k, out, distances);
}

struct L2Screen;
struct InnerScreen;

// The squared norm of fl(x - shift) that L2Screen expects per row.
float shifted_norm(const float* x, const float* shift, std::size_t dim);

// The mean of the rows whose components are all finite, rounded to float (zeros when there is
// none): a shift that keeps the shifted norms, and so the error bound, small on offset data.
std::vector<float> finite_mean(const float* data, std::size_t n, std::size_t stride,
                               std::size_t dim);

// The squared norm, summed in float (in any order: only bounds rest on it), that InnerScreen
// expects per row.
float squared_norm(const float* x, std::size_t dim);

// Process-wide totals of the screens' work, for benchmarks: query-row pairs screened and rows
// re-scored with the kernel.
struct ScreenCounters {
    std::atomic<std::uint64_t> screened{0};
    std::atomic<std::uint64_t> rescored{0};
};
inline ScreenCounters& screen_counters() {
    static ScreenCounters counters;
    return counters;
}

}  // namespace trovix::detail
