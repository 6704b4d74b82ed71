#pragma once

#include <cstddef>
#include <vector>

#include "core/top_k.h"

// Exact nearest rows by the inner-product distance 1 - <x, q> for a batch of queries at
// matrix-product speed: one matrix product gives every (query, row) inner product, a rigorous
// bound on its rounding error screens out the rows that cannot rank among the k nearest, and the
// survivors are re-scored with 1 - inner_product_avx2. The answer is the plain scan's, bit for
// bit.
namespace trovix::detail {

// The stored side: `count` rows of `dim` floats, row r at data + r * stride. norms[r] is the
// squared norm of row r summed in float (any order); a row whose norm is not finite is simply
// always re-scored. Rows with skip[r] set are never returned.
struct InnerRows {
    const float* data = nullptr;
    std::size_t count = 0;
    std::size_t stride = 0;
    std::size_t dim = 0;
    const float* norms = nullptr;  // count floats
    const std::vector<bool>* skip = nullptr;
};

// The squared norm the screen expects per row.
float squared_norm(const float* x, std::size_t dim);

// For each of n queries (query i at queries + i * query_stride), out[i] receives what a TopK(k)
// fed with (1 - inner_product_avx2(row r, query), r) for every row not skipped returns from
// finish(). The result does not depend on n, on the blocking or on the thread count. out has n
// entries.
void screened_inner_nearest(const InnerRows& rows, const float* queries, std::size_t n,
                            std::size_t query_stride, std::size_t k, std::vector<TopK::Entry>* out);

// The same answer for one query by the plain scan.
std::vector<TopK::Entry> scanned_inner_nearest(const InnerRows& rows, const float* query,
                                               std::size_t k);

}  // namespace trovix::detail
