#include "core/screened_knn.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <limits>

#include "core/blas.h"
#include "core/cancel.h"
#include "core/distance.h"
#include "core/parallel.h"
#include "core/rounding.h"

// The bound. Let s be the shift, a = fl(x - s) and b = fl(q - s) the shifted row and query as
// stored in float, A >= |a| and B >= |b|, u = 2^-24 and g(m) = m u / (1 - m u).
//  - Shifting: each component of a is within u / (1 - u) of itself from x - s (exactly x - s
//    when subnormal), likewise for b, so  | |x - q| - |a - b| | <= r = u / (1 - u) (A + B).
//  - Score: the cached norm na ~ |a|^2 and nb ~ |b|^2 (sums of d squares), the product
//    <a, b> from sgemm (any summation order: error <= g(d) |a| |b|) and the fused
//    sc = fl(na - 2 <a, b>) give S = sc + nb with  |S - |a - b|^2| <= E = g(d + 4) (A + B)^2 + t,
//    where t = (2d + 16) 2^-148 absorbs underflow.
//  - Kernel: K = l2_distance_avx2(x, q) sums d non-negative terms with at most d + 8 roundings
//    each, so  K >= (1 - g(d + 8)) |x - q|^2 - t.
// Hence K >= L(S) = (1 - g(d + 8)) max(0, sqrt(max(0, S - E)) - r)^2 - t. With T the k-th
// smallest kernel distance offered so far (never below the final one), a row can still rank
// among the k nearest only if L(S) <= T, that is when
//     sc <= (sqrt((T + t) / (1 - g(d + 8))) + r)^2 + E - nb.
// Rows above that limit are skipped; the others are re-scored with the kernel and offered, so
// the TopK ends as if every row had been offered. E carries a margin of 1/1000 of itself that
// covers the double arithmetic of the limit. Queries whose norm is not finite, or so large
// that a score could overflow, take the plain scan.
namespace trovix::detail {

namespace {

// A tile is up to 1024 queries by 2048 rows: 8 MiB of scores.
constexpr std::size_t kQueryBlock = 1024;
constexpr std::size_t kRowBlock = 2048;
constexpr std::size_t kRowBlockFloats = std::size_t{1} << 19;
constexpr std::size_t kMinRowBlock = 256;
// Queries per thread below which threads of ours do not share a search out.
constexpr std::size_t kMinShare = 64;
// Multiply-adds of a whole search below which it runs on the calling thread alone.
constexpr double kSmallWork = 1 << 22;
// Beyond this the bound is too loose to screen anything; such dimensions take the plain scan.
constexpr std::size_t kMaxScreenDim = std::size_t{1} << 16;
// (A + B)^2 above this could overflow a score.
constexpr double kMaxScale = 1e37;

void shift_into(const float* x, const float* shift, std::size_t dim, float* out) {
    for (std::size_t t = 0; t < dim; ++t) out[t] = x[t] - shift[t];
}

// out = fl(x - shift) and its squared norm, summed in eight lanes (the bound holds for any
// summation order).
float shift_with_norm(const float* x, const float* shift, std::size_t dim, float* out) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t t = 0;
    for (; t + 8 <= dim; t += 8) {
        const __m256 a = _mm256_sub_ps(_mm256_loadu_ps(x + t), _mm256_loadu_ps(shift + t));
        _mm256_storeu_ps(out + t, a);
        acc = _mm256_fmadd_ps(a, a, acc);
    }
    alignas(32) float lane[8];
    _mm256_store_ps(lane, acc);
    float sum =
        ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
    for (; t < dim; ++t) {
        out[t] = x[t] - shift[t];
        sum = std::fma(out[t], out[t], sum);
    }
    return sum;
}

// The per-call constants of the bound and one query's state.
struct Bound {
    double r = 0, e = 0, t = 0, kernel_low = 1, kernel_high = 1;
};

struct QueryState {
    bool plain = false;
    double nb = 0;
    Bound bound;
    float limit = std::numeric_limits<float>::infinity();
    std::uint64_t rescored = 0;

    // Tightens the screen limit on sc to what a k-th kernel distance of at most T allows.
    void update_limit(double T) {
        if (!(T < std::numeric_limits<double>::infinity())) return;
        const double root = std::sqrt((T + bound.t) / bound.kernel_low) + bound.r;
        limit = std::min(limit, round_up(root * root + bound.e - nb));
    }

    // An upper bound on the kernel distance of a row scored sc: the bound above read the other
    // way, K <= (1 + g(d + 8)) (sqrt(S + E) + r)^2 + t.
    double kernel_above(float sc) const {
        const double root = std::sqrt(std::max(0.0, sc + nb + bound.e)) + bound.r;
        return (root * root * bound.kernel_high + bound.t) * (1 + 1e-6);
    }
};

// The smallest score fma(-2, dot[j], norm[j]) that is not NaN, or +infinity.
float smallest_score(const float* dot, const float* norm, std::size_t n) {
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    __m256 m0 = _mm256_set1_ps(std::numeric_limits<float>::infinity()), m1 = m0;
    std::size_t j = 0;
    // vminps returns its second operand when the first is NaN, so NaN scores drop out.
    for (; j + 16 <= n; j += 16) {
        m0 = _mm256_min_ps(
            _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(dot + j), _mm256_loadu_ps(norm + j)), m0);
        m1 = _mm256_min_ps(
            _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(dot + j + 8), _mm256_loadu_ps(norm + j + 8)),
            m1);
    }
    alignas(32) float lane[8];
    _mm256_store_ps(lane, _mm256_min_ps(m0, m1));
    float best = std::numeric_limits<float>::infinity();
    for (const float v : lane) best = std::min(best, v);
    for (; j < n; ++j) {
        const float v = std::fma(-2.0f, dot[j], norm[j]);
        if (v < best) best = v;
    }
    return best;
}

// The second smallest score fma(-2, dot[j], norm[j]) that is not NaN (of a row other than the
// smallest's), or +infinity. Each lane keeps its two smallest; the two smallest overall are
// among those.
float second_smallest_score(const float* dot, const float* norm, std::size_t n) {
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    __m256 lo = _mm256_set1_ps(std::numeric_limits<float>::infinity()), hi = lo;
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 v =
            _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(dot + j), _mm256_loadu_ps(norm + j));
        // vmaxps and vminps return their second operand when either is NaN: a NaN score makes
        // the max NaN, which the min then drops, and it never enters lo.
        hi = _mm256_min_ps(_mm256_max_ps(lo, v), hi);
        lo = _mm256_min_ps(v, lo);
    }
    alignas(32) float lanes[16];
    _mm256_store_ps(lanes, lo);
    _mm256_store_ps(lanes + 8, hi);
    float first = std::numeric_limits<float>::infinity(), second = first;
    const auto offer = [&](float v) {
        if (v < first) {
            second = first;
            first = v;
        } else if (v < second) {
            second = v;
        }
    };
    for (const float v : lanes) offer(v);
    for (; j < n; ++j) offer(std::fma(-2.0f, dot[j], norm[j]));
    return second;
}

}  // namespace

float shifted_norm(const float* x, const float* shift, std::size_t dim) {
    float sum = 0.0f;
    for (std::size_t t = 0; t < dim; ++t) {
        const float a = x[t] - shift[t];
        sum = std::fma(a, a, sum);
    }
    return sum;
}

std::vector<float> finite_mean(const float* data, std::size_t n, std::size_t stride,
                               std::size_t dim) {
    std::vector<double> sum(dim, 0.0);
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float* x = data + i * stride;
        if (!std::all_of(x, x + dim, [](float v) { return std::isfinite(v); })) continue;
        for (std::size_t t = 0; t < dim; ++t) sum[t] += x[t];
        ++used;
    }
    std::vector<float> mean(dim, 0.0f);
    if (used != 0)
        for (std::size_t t = 0; t < dim; ++t)
            mean[t] = static_cast<float>(sum[t] / static_cast<double>(used));
    return mean;
}

std::vector<TopK::Entry> scanned_nearest(const ScreenRows& rows, const float* query,
                                         std::size_t k) {
    if (k == 0) return {};
    TopK top(k, rows.count);
    const float* x = rows.data;
    for (std::size_t r = 0; r < rows.count; ++r, x += rows.stride) {
        if (rows.skip && (*rows.skip)[r]) continue;
        top.offer(l2_distance_avx2(x, query, rows.dim), r);
    }
    return top.finish();
}

namespace {

// What every part of one screened search shares.
struct Setup {
    const ScreenRows& rows;
    std::size_t k;
    std::vector<std::size_t> special;  // rows re-scored for every query
    double A = 0, t = 0, margin = 1 + 1e-9, g_score = 0, kernel_low = 1, kernel_high = 1;
    double shift_rel = kUnit / (1 - kUnit);
};

// Queries [q0, q0 + qn) (at most kQueryBlock) against rows [r_lo, r_hi): out[q0 + i] as
// screened_nearest describes for those rows, except queries the screen cannot bound, which are
// listed in `plain` for the plain scan.
void screen_part(const Setup& su, const float* queries, std::size_t q0, std::size_t qn,
                 std::size_t query_stride, std::size_t r_lo, std::size_t r_hi,
                 std::vector<TopK::Entry>* out, std::vector<std::size_t>& plain,
                 std::uint64_t& screened, std::uint64_t& rescored) {
    const ScreenRows& rows = su.rows;
    const std::size_t d = rows.dim, k = su.k;
    const auto skipped = [&](std::size_t r) { return rows.skip && (*rows.skip)[r]; };
    // Shifted rows of one block stay within about 2 MiB, so the product reads them from cache.
    const std::size_t row_block =
        std::clamp<std::size_t>(kRowBlockFloats / d / 8 * 8, kMinRowBlock, kRowBlock);
    const std::size_t rb_max = std::min(r_hi - r_lo, row_block);
    std::vector<float> qbuf(qn * d), rbuf(rb_max * d), dots(qn * rb_max);
    std::vector<QueryState> state(qn);
    std::vector<TopK> tops;
    tops.reserve(qn);
    for (std::size_t i = 0; i < qn; ++i) tops.emplace_back(k, r_hi - r_lo);

    // One row seen through the screen: re-scored when its score passes the query's limit.
    const auto visit = [&](QueryState& st, TopK& top, const float* q, std::size_t r) {
        if (skipped(r) || !std::isfinite(rows.norms[r])) return false;
        const float kd = l2_distance_avx2(rows.data + r * rows.stride, q, d);
        ++st.rescored;
        if (!(kd <= top.threshold())) return false;
        st.update_limit(top.push(kd, r));
        return true;
    };

    for (std::size_t i = 0; i < qn; ++i) {
        const float* q = queries + (q0 + i) * query_stride;
        float* b = qbuf.data() + i * d;
        QueryState& st = state[i];
        st.nb = shift_with_norm(q, rows.shift, d, b);
        const double B = std::sqrt((st.nb + su.t) / (1 - gamma(d))) * su.margin;
        st.plain = !std::isfinite(st.nb) || (su.A + B) * (su.A + B) > kMaxScale;
        if (st.plain) {
            std::fill(b, b + d, 0.0f);
            continue;
        }
        st.bound = {su.shift_rel * (su.A + B), su.g_score * (su.A + B) * (su.A + B) + su.t, su.t,
                    su.kernel_low, su.kernel_high};
        for (const std::size_t r : su.special) {
            if (r < r_lo || r >= r_hi) continue;
            ++st.rescored;
            tops[i].offer(l2_distance_avx2(rows.data + r * rows.stride, q, d), r);
        }
        st.update_limit(tops[i].threshold());
    }

    for (std::size_t r0 = r_lo; r0 < r_hi; r0 += row_block) {
        cancellation_point();
        const std::size_t rn = std::min(row_block, r_hi - r0);
        for (std::size_t j = 0; j < rn; ++j)
            shift_into(rows.data + (r0 + j) * rows.stride, rows.shift, d, rbuf.data() + j * d);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(qn),
                    static_cast<int>(rn), static_cast<int>(d), 1.0f, qbuf.data(),
                    static_cast<int>(d), rbuf.data(), static_cast<int>(d), 0.0f, dots.data(),
                    static_cast<int>(rn));

        for (std::size_t i = 0; i < qn; ++i) {
            QueryState& st = state[i];
            if (st.plain) continue;
            TopK& top = tops[i];
            const float* q = queries + (q0 + i) * query_stride;
            const float* dot = dots.data() + i * rn;
            const float* norm = rows.norms + r0;
            // For the one or two nearest among rows that all count, the rows of the lowest
            // scores bound the answer before any is re-scored; without it the limit only
            // tightens with each new nearest found along the way.
            if (k == 1 && !rows.skip)
                st.update_limit(st.kernel_above(smallest_score(dot, norm, rn)));
            else if (k == 2 && !rows.skip)
                st.update_limit(st.kernel_above(second_smallest_score(dot, norm, rn)));
            const __m256 minus_two = _mm256_set1_ps(-2.0f);
            __m256 limit = _mm256_set1_ps(st.limit);
            std::size_t j = 0;
            for (; j + 8 <= rn; j += 8) {
                const __m256 sc =
                    _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(dot + j), _mm256_loadu_ps(norm + j));
                unsigned hits =
                    static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(sc, limit, _CMP_LE_OQ)));
                while (hits != 0) {
                    const std::size_t h = j + static_cast<std::size_t>(std::countr_zero(hits));
                    hits &= hits - 1;
                    // The limit may have tightened since the comparison.
                    if (!(std::fma(-2.0f, dot[h], norm[h]) <= st.limit)) continue;
                    if (visit(st, top, q, r0 + h)) limit = _mm256_set1_ps(st.limit);
                }
            }
            for (; j < rn; ++j)
                if (std::fma(-2.0f, dot[j], norm[j]) <= st.limit) visit(st, top, q, r0 + j);
        }
    }

    for (std::size_t i = 0; i < qn; ++i) {
        if (state[i].plain) {
            plain.push_back(q0 + i);
            continue;
        }
        out[q0 + i] = tops[i].finish();
        screened += r_hi - r_lo;
        rescored += state[i].rescored;
    }
}

}  // namespace

void screened_nearest(const ScreenRows& rows, const float* queries, std::size_t n,
                      std::size_t query_stride, std::size_t k, std::vector<TopK::Entry>* out) {
    for (std::size_t i = 0; i < n; ++i) out[i].clear();
    if (n == 0 || k == 0) return;
    const std::size_t d = rows.dim;
    if (d > kMaxScreenDim || rows.count == 0) {
        parallel_for(n, [&](std::size_t i) {
            out[i] = scanned_nearest(rows, queries + i * query_stride, k);
        });
        return;
    }

    Setup su{rows, k, {}};
    // Rows with a non-finite norm are re-scored for every query; the rest bound A.
    double max_norm = 0;
    for (std::size_t r = 0; r < rows.count; ++r) {
        const float nr = rows.norms[r];
        if (std::isfinite(nr))
            max_norm = std::max(max_norm, static_cast<double>(nr));
        else if (!(rows.skip && (*rows.skip)[r]))
            su.special.push_back(r);
    }
    su.t = static_cast<double>(2 * d + 16) * 0x1p-148;
    su.A = std::sqrt((max_norm + su.t) / (1 - gamma(d))) * su.margin;
    su.g_score = gamma(d + 4) * 1.001;
    su.kernel_low = 1 - gamma(d + 8);
    su.kernel_high = 1 + gamma(d + 8);

    // Batches of more than one query block go out to threads of ours by queries, each thread
    // with products on its own thread (BLAS's threads held back), so the screen between the
    // products runs in parallel too. A batch of one block over many rows goes out by rows
    // instead, each thread reading only its share of the stored rows, and the shares' answers
    // merge exactly (a TopK does not depend on the order of its offers). Few queries stay on
    // one thread, whose products BLAS spreads over its threads unless the work is small.
    const std::size_t width = parallel_width(2);
    std::vector<std::size_t> all_plain;
    std::vector<std::uint64_t> screened, rescored;
    const bool small =
        static_cast<double>(n) * static_cast<double>(rows.count) * static_cast<double>(d) <
        kSmallWork;
    if (width > 1 && !small && n >= kMinShare && n <= kQueryBlock &&
        rows.count >= width * kRowBlock) {
        const std::size_t per_part = (rows.count + width - 1) / width;
        const std::size_t parts = (rows.count + per_part - 1) / per_part;
        std::vector<std::vector<std::vector<TopK::Entry>>> partial(
            parts, std::vector<std::vector<TopK::Entry>>(n));
        std::vector<std::vector<std::size_t>> plain(parts);
        screened.assign(parts, 0);
        rescored.assign(parts, 0);
        {
            const SingleThreadedBlas blas(true);
            parallel_for(parts, [&](std::size_t p) {
                const std::size_t r_lo = p * per_part;
                screen_part(su, queries, 0, n, query_stride, r_lo,
                            std::min(rows.count, r_lo + per_part), partial[p].data(), plain[p],
                            screened[p], rescored[p]);
            });
        }
        all_plain = plain[0];  // every part finds the same queries unbounded
        std::vector<bool> is_plain(n, false);
        for (const std::size_t i : all_plain) is_plain[i] = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (is_plain[i]) continue;
            TopK top(k, parts * k);
            for (std::size_t p = 0; p < parts; ++p)
                for (const TopK::Entry& e : partial[p][i]) top.offer(e.distance, e.key);
            out[i] = top.finish();
        }
    } else {
        const std::size_t threads = n > kQueryBlock ? width : 1;
        const std::size_t share = std::min(kQueryBlock, (n + threads - 1) / threads);
        const std::size_t parts = (n + share - 1) / share;
        std::vector<std::vector<std::size_t>> plain(parts);
        screened.assign(parts, 0);
        rescored.assign(parts, 0);
        const auto run = [&](std::size_t p) {
            const std::size_t q0 = p * share;
            screen_part(su, queries, q0, std::min(share, n - q0), query_stride, 0, rows.count, out,
                        plain[p], screened[p], rescored[p]);
        };
        // A small product finishes on this thread before BLAS's threads would have woken.
        const SingleThreadedBlas blas(threads > 1 || small);
        if (threads > 1)
            parallel_for(parts, run);
        else
            for (std::size_t p = 0; p < parts; ++p) run(p);
        for (const auto& list : plain) all_plain.insert(all_plain.end(), list.begin(), list.end());
    }
    parallel_for(all_plain.size(), [&](std::size_t j) {
        out[all_plain[j]] = scanned_nearest(rows, queries + all_plain[j] * query_stride, k);
    });
    std::uint64_t total_screened = 0, total_rescored = 0;
    for (std::size_t p = 0; p < screened.size(); ++p) {
        total_screened += screened[p];
        total_rescored += rescored[p];
    }
    screen_counters().screened += total_screened;
    screen_counters().rescored += total_rescored;
}

ScreenCounters& screen_counters() {
    static ScreenCounters counters;
    return counters;
}

}  // namespace trovix::detail
