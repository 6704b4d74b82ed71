#include "core/screened_inner.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/blas.h"
#include "core/cancel.h"
#include "core/distance.h"
#include "core/parallel.h"
#include "core/rounding.h"

// The bound. Let u = 2^-24, g(m) = m u / (1 - m u), A >= |x| for every row whose norm is finite
// and B >= |q|, both derived from norms summed in float (|x|^2 <= (norm + t) / (1 - g(d))).
//  - Product: P' from sgemm (any summation order) is within g(d) |x| |q| + t of <x, q>, where
//    t = (2d + 16) 2^-148 absorbs underflow.
//  - Kernel: P = inner_product_avx2(x, q) is within g(d + 8) |x| |q| + t of <x, q>, and the
//    distance D = fl(1 - P) within u (1 + |P|) of 1 - P.
// Hence |D - (1 - P')| <= E = (g(d) + g(d + 8)) A B + u (1 + 2 A B) + 3 t. With T the k-th
// smallest distance offered so far (never below the final one), a row can still rank among the
// k nearest only if 1 - P' - E <= T, that is when P' >= 1 - T - E. Rows below that limit are
// skipped; the others are re-scored with the kernel and offered, so the TopK ends as if every
// row had been offered. E carries a margin of 1/1000 of itself that covers the double arithmetic
// of the limit. Queries whose norm is not finite, or so large that a product could overflow,
// take the plain scan.
namespace trovix::detail {

namespace {

// A tile is up to 1024 queries by 2048 rows: 8 MiB of products.
constexpr std::size_t kQueryBlock = 1024;
constexpr std::size_t kRowBlock = 2048;
// Beyond this the bound is too loose to screen anything; such dimensions take the plain scan.
constexpr std::size_t kMaxScreenDim = std::size_t{1} << 16;
// A B above this could overflow a product.
constexpr double kMaxScale = 1e37;

float inner_distance(const float* x, const float* q, std::size_t dim) {
    return 1.0f - inner_product_avx2(x, q, dim);
}

struct QueryState {
    bool plain = false;
    double e = 0;
    float limit = -std::numeric_limits<float>::infinity();
    std::uint64_t rescored = 0;

    // Raises the screen limit on P' to what a k-th distance of at most T allows.
    void update_limit(double T) {
        if (!(T < std::numeric_limits<double>::infinity())) return;
        limit = std::max(limit, round_down(1.0 - T - e));
    }
};

// The largest of n products (all finite).
float largest(const float* dot, std::size_t n) {
    __m256 m0 = _mm256_set1_ps(-std::numeric_limits<float>::infinity()), m1 = m0;
    std::size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        m0 = _mm256_max_ps(_mm256_loadu_ps(dot + j), m0);
        m1 = _mm256_max_ps(_mm256_loadu_ps(dot + j + 8), m1);
    }
    alignas(32) float lane[8];
    _mm256_store_ps(lane, _mm256_max_ps(m0, m1));
    float best = -std::numeric_limits<float>::infinity();
    for (const float v : lane) best = std::max(best, v);
    for (; j < n; ++j) best = std::max(best, dot[j]);
    return best;
}

// A value that at least k of n >= k products (all finite) reach: the smallest of the largest
// products of k disjoint runs. Cheaper than the k-th largest, and nearly as tight where the
// large products are spread over the rows.
float reached_by_k(const float* dot, std::size_t n, std::size_t k) {
    const std::size_t run = n / k;
    float reached = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t length = i + 1 == k ? n - i * run : run;
        reached = std::min(reached, largest(dot + i * run, length));
    }
    return reached;
}

}  // namespace

float squared_norm(const float* x, std::size_t dim) {
    float sum = 0.0f;
    for (std::size_t t = 0; t < dim; ++t) sum = std::fma(x[t], x[t], sum);
    return sum;
}

std::vector<TopK::Entry> scanned_inner_nearest(const InnerRows& rows, const float* query,
                                               std::size_t k) {
    if (k == 0) return {};
    TopK top(k, rows.count);
    const float* x = rows.data;
    for (std::size_t r = 0; r < rows.count; ++r, x += rows.stride) {
        if (rows.skip && (*rows.skip)[r]) continue;
        top.offer(inner_distance(x, query, rows.dim), r);
    }
    return top.finish();
}

void screened_inner_nearest(const InnerRows& rows, const float* queries, std::size_t n,
                            std::size_t query_stride, std::size_t k,
                            std::vector<TopK::Entry>* out) {
    for (std::size_t i = 0; i < n; ++i) out[i].clear();
    if (n == 0 || k == 0) return;
    const std::size_t d = rows.dim;
    if (d > kMaxScreenDim || rows.count == 0) {
        parallel_for(n, [&](std::size_t i) {
            out[i] = scanned_inner_nearest(rows, queries + i * query_stride, k);
        });
        return;
    }

    const auto skipped = [&](std::size_t r) { return rows.skip && (*rows.skip)[r]; };
    // Rows with a non-finite norm are re-scored for every query; the rest bound A.
    double max_norm = 0;
    std::vector<std::size_t> special;
    for (std::size_t r = 0; r < rows.count; ++r) {
        const float nr = rows.norms[r];
        if (std::isfinite(nr))
            max_norm = std::max(max_norm, static_cast<double>(nr));
        else if (!skipped(r))
            special.push_back(r);
    }
    const double t = static_cast<double>(2 * d + 16) * 0x1p-148;
    const double margin = 1 + 1e-9;
    const double A = std::sqrt((max_norm + t) / (1 - gamma(d))) * margin;
    const double g_product = gamma(d) + gamma(d + 8);
    // Products that k rows of a block reach bound the k-th smallest distance from above only when
    // every row of the block counts and is finite.
    const bool bound_from_products = !rows.skip && special.empty();

    const std::size_t qb_max = std::min(n, kQueryBlock);
    const std::size_t rb_max = std::min(rows.count, kRowBlock);
    std::vector<float> dots(qb_max * rb_max);
    std::vector<QueryState> state(qb_max);
    std::vector<TopK> tops;

    // One row seen through the screen: re-scored when its product passes the query's limit.
    const auto visit = [&](QueryState& st, TopK& top, const float* q, std::size_t r) {
        if (skipped(r) || !std::isfinite(rows.norms[r])) return false;
        const float kd = inner_distance(rows.data + r * rows.stride, q, d);
        ++st.rescored;
        if (!(kd <= top.threshold())) return false;
        st.update_limit(top.push(kd, r));
        return true;
    };

    for (std::size_t q0 = 0; q0 < n; q0 += kQueryBlock) {
        const std::size_t qn = std::min(kQueryBlock, n - q0);
        tops.clear();
        for (std::size_t i = 0; i < qn; ++i) tops.emplace_back(k, rows.count);

        for (std::size_t i = 0; i < qn; ++i) {
            const float* q = queries + (q0 + i) * query_stride;
            QueryState& st = state[i];
            st = QueryState{};
            const double nb = squared_norm(q, d);
            const double B = std::sqrt((nb + t) / (1 - gamma(d))) * margin;
            st.plain = !std::isfinite(nb) || A * B > kMaxScale;
            if (st.plain) continue;
            st.e = (g_product * A * B + kUnit * (1 + 2 * A * B) + 3 * t) * 1.001;
            for (const std::size_t r : special) {
                ++st.rescored;
                tops[i].offer(inner_distance(rows.data + r * rows.stride, q, d), r);
            }
            st.update_limit(tops[i].threshold());
        }

        for (std::size_t r0 = 0; r0 < rows.count; r0 += kRowBlock) {
            cancellation_point();
            const std::size_t rn = std::min(kRowBlock, rows.count - r0);
            // Plain queries are multiplied too (their products are never read): the product
            // reads the queries in place.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(qn),
                        static_cast<int>(rn), static_cast<int>(d), 1.0f,
                        queries + q0 * query_stride, static_cast<int>(query_stride),
                        rows.data + r0 * rows.stride, static_cast<int>(rows.stride), 0.0f,
                        dots.data(), static_cast<int>(rn));

            // The screen runs on this thread, as the squared-L2 screen's does: BLAS's own
            // threads keep the cores for a while after the product.
            for (std::size_t i = 0; i < qn; ++i) {
                QueryState& st = state[i];
                if (st.plain) continue;
                TopK& top = tops[i];
                const float* q = queries + (q0 + i) * query_stride;
                const float* dot = dots.data() + i * rn;
                if (bound_from_products && rn >= k)
                    st.update_limit(1.0 - reached_by_k(dot, rn, k) + st.e);
                __m256 limit = _mm256_set1_ps(st.limit);
                std::size_t j = 0;
                for (; j + 8 <= rn; j += 8) {
                    unsigned hits = static_cast<unsigned>(_mm256_movemask_ps(
                        _mm256_cmp_ps(_mm256_loadu_ps(dot + j), limit, _CMP_GE_OQ)));
                    while (hits != 0) {
                        const std::size_t h = j + static_cast<std::size_t>(std::countr_zero(hits));
                        hits &= hits - 1;
                        // The limit may have risen since the comparison.
                        if (!(dot[h] >= st.limit)) continue;
                        if (visit(st, top, q, r0 + h)) limit = _mm256_set1_ps(st.limit);
                    }
                }
                for (; j < rn; ++j)
                    if (dot[j] >= st.limit) visit(st, top, q, r0 + j);
            }
        }

        std::vector<std::size_t> plain;
        for (std::size_t i = 0; i < qn; ++i) {
            if (state[i].plain)
                plain.push_back(q0 + i);
            else
                out[q0 + i] = tops[i].finish();
        }
        parallel_for(plain.size(), [&](std::size_t j) {
            out[plain[j]] = scanned_inner_nearest(rows, queries + plain[j] * query_stride, k);
        });
    }
}

}  // namespace trovix::detail
