#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/top_k.h"

// Exact nearest rows for a batch of queries at matrix-product speed. One matrix product gives
// every (query, row) score |x - s|^2 - 2 <x - s, q - s> for a fixed shift s; a rigorous bound
// on its rounding error screens out the rows that cannot rank among the k nearest, and the
// survivors are re-scored with l2_distance_avx2. The answer is the plain scan's, bit for bit.
namespace trovix::detail {

// The stored side: `count` rows of `dim` floats, row r at data + r * stride. norms[r] must be
// shifted_norm(row r, shift, dim); a row whose norm is not finite (it holds NaN or infinity, or
// overflows) is simply always re-scored. Rows with skip[r] set are never returned.
struct ScreenRows {
    const float* data = nullptr;
    std::size_t count = 0;
    std::size_t stride = 0;
    std::size_t dim = 0;
    const float* shift = nullptr;  // dim floats
    const float* norms = nullptr;  // count floats
    const std::vector<bool>* skip = nullptr;
};

// The squared norm of fl(x - shift) that the screen caches per stored row.
float shifted_norm(const float* x, const float* shift, std::size_t dim);

// The mean of the rows whose components are all finite, rounded to float (zeros when there is
// none): a shift that keeps the shifted norms, and so the error bound, small on offset data.
std::vector<float> finite_mean(const float* data, std::size_t n, std::size_t stride,
                               std::size_t dim);

// For each of n queries (query i at queries + i * query_stride), out[i] receives what a TopK(k)
// fed with (l2_distance_avx2(row r, query), r) for every row not skipped returns from finish().
// The result does not depend on n, on the blocking or on the thread count. out has n entries.
void screened_nearest(const ScreenRows& rows, const float* queries, std::size_t n,
                      std::size_t query_stride, std::size_t k, std::vector<TopK::Entry>* out);

// The same answer for one query by the plain scan.
std::vector<TopK::Entry> scanned_nearest(const ScreenRows& rows, const float* query, std::size_t k);

// Process-wide totals of the screen's work, for benchmarks: query-row pairs screened and rows
// re-scored with the kernel.
struct ScreenCounters {
    std::atomic<std::uint64_t> screened{0};
    std::atomic<std::uint64_t> rescored{0};
};
ScreenCounters& screen_counters();

}  // namespace trovix::detail
