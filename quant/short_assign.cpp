#include "quant/short_assign.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/distance.h"
#include "core/screened_knn.h"
#include "quant/kmeans.h"

// The screen. Let s be the mean of the centroids, b_j = fl(c_j - s) stored by component with
// its squared norm nb_j, a = fl(x - s) with its squared norm na, A >= |b_j| for every j,
// B >= |a|, S = A + B, u = 2^-24, g(m) = m u / (1 - m u) and t = (2D + 16) 2^-148 (underflow).
//  - Score: sc_j = nb_j - 2 <a, b_j> is one multiply-add chain from nb_j, so with the errors of
//    nb_j and na, P_j = sc_j + na is within 2 g(D + 4) S^2 + t of |a - b_j|^2.
//  - Shift: each component of a is within u of x - s relative to itself (likewise b), so
//    | |x - c_j| - |a - b_j| | <= u / (1 - u) S and the squares differ by at most 3 u S^2.
//  - Kernel: K_j = l2_distance_avx2(x, c_j) is within a factor 1 -+ g(D + 8) (plus t) of
//    X_j = |x - c_j|^2.
// So |X_j - P_j| <= E = k S^2 + t with k = 2 g(D + 4) + 3u, and S^2 <= 2 A^2 + 2 B^2 with
// B^2 = (na + t) / (1 - g(D)). With m the smallest score, its centroid has
// K <= (1 + g(D + 8)) (m + na + E) + t, and centroid j can equal or beat that only when
// (1 - g(D + 8)) (sc_j + na - E) - t is not above it, that is (r = (1 + g(D + 8)) / (1 - g(D + 8)))
//     sc_j <= r m + (r - 1) na + (r + 1) E + 2 t / (1 - g(D + 8)),
// which is linear in m and na once E is. A single centroid within that limit is the kernel's
// choice (its distance is far below the largest float: scales above 1e37 take the direct
// search); several are re-scored with the kernel in index order. The answer is the direct
// search's, whatever arithmetic the compiler gave the kernel. Non-finite inputs take the direct
// search too.
namespace trovix::detail {
namespace {

constexpr std::size_t kLanes = 8;
constexpr float kLargest = std::numeric_limits<float>::max();
constexpr double kUnit = 0x1p-24;
// S^2 above this could overflow a score.
constexpr double kMaxScale = 1e37;

double gamma(std::size_t m) {
    const double mu = static_cast<double>(m) * kUnit;
    return mu / (1.0 - mu);
}

// The centroids as the screen reads them, and the limit on a row's scores as
// scale * m + per_norm * na + base (each constant rounded outwards).
struct ShortScreen {
    const float* centroids;  // k x D, row-major: what the kernel re-scores
    std::size_t k;
    std::size_t k8;          // k rounded up to whole groups of eight
    const float* shift;      // D floats
    const float* cols;       // b_j by component: entry (t, j) at t * k8 + j; NaN past k
    const float* norms;      // nb_j, k8 floats; NaN past k
    double scale, per_norm, base;
    double max_na;           // rows of a larger shifted norm take the direct search
    double error_per_norm, error_base;  // E <= error_per_norm * na + error_base
};

ShortScreen make_screen(std::size_t D, double max_nb) {
    const double t = static_cast<double>(2 * D + 16) * 0x1p-148;
    const double low = 1 - gamma(D + 8), high = 1 + gamma(D + 8), r = high / low;
    const double k = (2 * gamma(D + 4) + 3 * kUnit) * 1.001;
    const double A2 = (max_nb + t) / (1 - gamma(D)) * 1.001;
    const double b2 = 1.001 / (1 - gamma(D));  // B^2 <= b2 (na + t)
    ShortScreen s{};
    s.scale = r * (1 + 1e-12);
    // E <= k (2 A^2 + 2 b2 (na + t)) + t
    s.per_norm = ((r - 1) + (r + 1) * 2 * k * b2) * 1.001;
    s.base = ((r + 1) * (k * (2 * A2 + 2 * b2 * t) + t) + 2 * t / low) * 1.001;
    s.max_na = A2 > kMaxScale / 4 ? -1.0 : (kMaxScale / 2 - A2) / b2 - t;
    s.error_per_norm = 2 * k * b2 * 1.001;
    s.error_base = (k * (2 * A2 + 2 * b2 * t) + t) * 1.001;
    return s;
}

// A float at or above v: the float nearest v + |v| 2^-20 + 2^-140 (rounding to nearest moves it
// by less than that).
inline float round_up(double v) {
    return static_cast<float>(v + std::fabs(v) * 0x1p-20 + 0x1p-140);
}

// The smallest of eight lanes (a NaN lane drops out unless all are NaN).
inline float smallest_lane(__m256 v) {
    v = _mm256_min_ps(v, _mm256_permute2f128_ps(v, v, 1));
    v = _mm256_min_ps(v, _mm256_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm256_min_ps(v, _mm256_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm256_cvtss_f32(v);
}

inline int lane_sum(__m256i v) {
    __m128i w = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    w = _mm_add_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 3, 2)));
    w = _mm_add_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(w);
}

inline int lane_max(__m256i v) {
    __m128i w = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    w = _mm_max_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 3, 2)));
    w = _mm_max_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(w);
}

// The candidates of one row re-scored with the kernel in index order: the nearest below the
// largest float, the lowest index among equals, else 0.
std::uint32_t rescore(const ShortScreen& s, const float* x, std::size_t D, const float* scores,
                      float limit) {
    float best = kLargest;
    std::uint32_t chosen = 0;
    for (std::size_t j = 0; j < s.k; ++j) {
        if (!(scores[j] <= limit)) continue;
        const float d = l2_distance_avx2(x, s.centroids + j * D, D);
        if (d < best) {
            best = d;
            chosen = static_cast<std::uint32_t>(j);
        }
    }
    return chosen;
}

// Where a row's bounds come from: |X_j - (sc_j + na)| <= E for every centroid j.
struct RowBounds {
    double* upper;  // >= |x - c_chosen|
    double* lower;  // <= |x - c_j| for every other j
};

inline double root_up(double v) { return std::sqrt(std::max(0.0, v)) * (1 + 1e-12); }
inline double root_down(double v) { return std::sqrt(std::max(0.0, v)) * (1 - 1e-12); }

// Rows go through in blocks, each step over the whole block before the next, so that the
// bound of one row need not wait for the scores of the next.
constexpr std::size_t kBlock = 16;

// The rows listed in `rows` (n <= kBlock of them): out[r] = the centroid nearest to row r by
// the kernel, and its bounds.
template <std::size_t D>
void assign_block(const ShortScreen& s, const float* data, std::size_t stride,
                  const std::uint32_t* rows, std::size_t n, float* scores, std::uint32_t* out,
                  RowBounds bounds) {
    const std::size_t k8 = s.k8;
    float limit[kBlock], norm[kBlock], smallest[kBlock];
    bool direct[kBlock];
    for (std::size_t i = 0; i < n; ++i) {
        const float* x = data + std::size_t{rows[i]} * stride;
        float a[D];
        float na = 0.0f;
        for (std::size_t t = 0; t < D; ++t) {
            a[t] = x[t] - s.shift[t];
            na = std::fma(a[t], a[t], na);
        }
        norm[i] = na;
        direct[i] = !(na <= s.max_na);  // NaN and infinity too
        if (direct[i]) continue;

        __m256 minus_two_a[D];
        for (std::size_t t = 0; t < D; ++t) minus_two_a[t] = _mm256_set1_ps(-2.0f * a[t]);
        float* row_scores = scores + i * k8;
        __m256 low = _mm256_set1_ps(std::numeric_limits<float>::infinity());
        for (std::size_t j = 0; j < k8; j += kLanes) {
            __m256 sc = _mm256_loadu_ps(s.norms + j);
            for (std::size_t t = 0; t < D; ++t)
                sc = _mm256_fmadd_ps(minus_two_a[t], _mm256_loadu_ps(s.cols + t * k8 + j), sc);
            _mm256_storeu_ps(row_scores + j, sc);
            low = _mm256_min_ps(sc, low);  // a NaN score (padding) drops out
        }
        smallest[i] = smallest_lane(low);
        const double m = smallest[i];
        const double v = s.scale * m + s.per_norm * na + s.base;
        // Slack for the double arithmetic of v itself.
        limit[i] = round_up(v + 1e-12 * (std::fabs(m) + na));
    }

    // Each row's candidates counted without a branch; the common single one is found by the
    // same pass (the lanes that never matched keep -1), beside the smallest score of the rest.
    const __m256i step = _mm256_set1_epi32(kLanes);
    const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t row = rows[i];
        const float* x = data + std::size_t{row} * stride;
        if (direct[i] || !std::isfinite(smallest[i])) {
            out[row] = static_cast<std::uint32_t>(nearest_centroid(x, s.centroids, s.k, D));
            bounds.upper[row] = std::numeric_limits<double>::infinity();
            bounds.lower[row] = 0;
            continue;
        }
        const float* row_scores = scores + i * k8;
        const __m256 bar = _mm256_set1_ps(limit[i]);
        __m256i count = _mm256_setzero_si256();
        __m256i found = _mm256_set1_epi32(-1);
        __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        __m256 rest = infinity;
        for (std::size_t j = 0; j < k8; j += kLanes) {
            const __m256 sc = _mm256_loadu_ps(row_scores + j);
            const __m256 hit = _mm256_cmp_ps(sc, bar, _CMP_LE_OQ);
            count = _mm256_sub_epi32(count, _mm256_castps_si256(hit));
            found = _mm256_blendv_epi8(found, index, _mm256_castps_si256(hit));
            rest = _mm256_min_ps(_mm256_blendv_ps(sc, infinity, hit), rest);
            index = _mm256_add_epi32(index, step);
        }
        const double na = norm[i];
        const double E = s.error_per_norm * na + s.error_base;
        // With one candidate every other centroid scores above the limit; with several, only
        // the smallest score bounds them all.
        const bool single = lane_sum(count) == 1;
        const std::uint32_t chosen = single ? static_cast<std::uint32_t>(lane_max(found))
                                            : rescore(s, x, D, row_scores, limit[i]);
        out[row] = chosen;
        bounds.upper[row] = root_up(row_scores[chosen] + na + E);
        bounds.lower[row] = root_down((single ? smallest_lane(rest) : smallest[i]) + na - E);
    }
}

template <std::size_t D>
void assign_listed(const ShortScreen& s, const float* data, std::size_t stride,
                   const std::uint32_t* rows, std::size_t n, std::uint32_t* out,
                   RowBounds bounds) {
    constexpr std::size_t kBlocksPerCheck = 256;
    std::vector<float> scores(kBlock * s.k8);
    for (std::size_t i = 0, b = 0; i < n; i += kBlock, ++b) {
        if (b % kBlocksPerCheck == 0) cancellation_point();
        assign_block<D>(s, data, stride, rows + i, std::min(kBlock, n - i), scores.data(), out,
                        bounds);
    }
}

using AssignListed = void (*)(const ShortScreen&, const float*, std::size_t,
                              const std::uint32_t*, std::size_t, std::uint32_t*, RowBounds);

template <std::size_t... D>
constexpr std::array<AssignListed, sizeof...(D)> by_dim(std::index_sequence<D...>) {
    return {assign_listed<D + 1>...};
}

// |x - c|^2 in double, within a few units of 2^-53 of itself (NaN when either holds NaN; a
// NaN never lowers a minimum taken with std::min from +infinity, but such rows and centroids
// never reach the bounds).
inline double squared_distance(const float* x, const float* c, std::size_t dim) {
    double sum = 0;
    for (std::size_t t = 0; t < dim; ++t) {
        const double d = static_cast<double>(x[t]) - static_cast<double>(c[t]);
        sum += d * d;
    }
    return sum;
}

// The exact distance |x - c|, rounded up.
inline double distance_up(const float* x, const float* c, std::size_t dim) {
    return std::sqrt(squared_distance(x, c, dim)) * (1 + 1e-12);
}

}  // namespace

ShortAssigner::ShortAssigner(const float* data, std::size_t n, std::size_t stride,
                             std::size_t dim)
    : data_(data), n_(n), stride_(stride), dim_(dim), assigned_(n, 0), upper_(n), lower_(n),
      todo_(n) {}

void ShortAssigner::assign(const float* centroids, std::size_t k, std::uint32_t* out) {
    if (n_ == 0) return;
    if (k == 0 || dim_ == 0) {
        std::fill(out, out + n_, 0);
        previous_.clear();
        return;
    }
    const std::size_t D = dim_;
    const std::size_t k8 = (k + kLanes - 1) / kLanes * kLanes;
    const std::vector<float> shift = finite_mean(centroids, k, D, D);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> cols(D * k8, nan), norms(k8, nan);
    double max_norm = 0;
    bool direct = false;
    for (std::size_t j = 0; j < k; ++j) {
        float norm = 0.0f;
        for (std::size_t t = 0; t < D; ++t) {
            const float b = centroids[j * D + t] - shift[t];
            cols[t * k8 + j] = b;
            norm = std::fma(b, b, norm);
        }
        norms[j] = norm;
        if (std::isfinite(norm))
            max_norm = std::max(max_norm, static_cast<double>(norm));
        else
            direct = true;  // a centroid the bound cannot cover
    }
    ShortScreen screen = make_screen(D, max_norm);
    if (direct || screen.max_na < 0) {
        for (std::size_t i = 0; i < n_; ++i) {
            if (i % 1024 == 0) cancellation_point();
            out[i] = static_cast<std::uint32_t>(
                nearest_centroid(data_ + i * stride_, centroids, k, D));
        }
        previous_.clear();
        return;
    }
    screen.centroids = centroids;
    screen.k = k;
    screen.k8 = k8;
    screen.shift = shift.data();
    screen.cols = cols.data();
    screen.norms = norms.data();

    // Rows whose centroid provably stays the nearest keep it: with u >= |x - c_a| and
    // l <= |x - c_j| for every other j, (1 + g(D + 8)) u^2 + t < (1 - g(D + 8)) l^2 - t makes
    // every other kernel distance strictly larger. After the centroids move by delta_j,
    // u + delta_a and l - (the largest delta_j, j != a) are such bounds again. One far move (a
    // reseeded centroid) would lower every l, so the few centroids that moved most are then
    // measured directly and l only pays for the largest move among the rest.
    std::size_t todo = 0;
    if (previous_.size() == k * D) {
        std::vector<double> delta(k);
        for (std::size_t j = 0; j < k; ++j) {
            const double d = distance_up(centroids + j * D, previous_.data() + j * D, D);
            delta[j] = std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
        }
        // movers: the centroids of the largest moves, largest first; rest: the largest move of
        // the others (0 when there are none).
        constexpr std::size_t kMovers = 8;
        std::vector<std::uint32_t> order(k);
        std::iota(order.begin(), order.end(), 0u);
        const std::size_t movers = std::min(kMovers, k);
        std::partial_sort(order.begin(), order.begin() + std::min(movers + 1, k), order.end(),
                          [&](std::uint32_t x, std::uint32_t y) {
                              return delta[x] > delta[y] || (delta[x] == delta[y] && x < y);
                          });
        const double first = delta[order[0]], second = k > 1 ? delta[order[1]] : 0.0;
        const double rest = k > movers ? delta[order[movers]] : 0.0;

        // The movers by component in double (entry (t, m) at t * kMovers + m), for one pass
        // over a row's components that measures all of them side by side.
        std::vector<double> mover_cols(D * kMovers, 0.0);
        for (std::size_t m = 0; m < movers; ++m)
            for (std::size_t t = 0; t < D; ++t)
                mover_cols[t * kMovers + m] = centroids[std::size_t{order[m]} * D + t];

        const double g = gamma(D + 8);
        const double ratio = (1 + g) / (1 - g) * (1 + 1e-9);
        const double slack = 2 * static_cast<double>(2 * D + 16) * 0x1p-148 / (1 - g) + 1e-300;
        const auto keeps = [&](double u, double l) {
            return u * u <= kMaxScale && l > 0 && u * u * ratio + slack < l * l;
        };
        for (std::size_t i = 0; i < n_; ++i) {
            const float* x = data_ + i * stride_;
            const std::uint32_t a = assigned_[i];
            double u = upper_[i] + delta[a];
            double l = lower_[i] - (a == order[0] ? second : first);
            if (!keeps(u, l) && first > rest) {
                __m256d low4 = _mm256_setzero_pd(), high4 = _mm256_setzero_pd();
                for (std::size_t t = 0; t < D; ++t) {
                    const __m256d xt = _mm256_set1_pd(x[t]);
                    const double* col = mover_cols.data() + t * kMovers;
                    const __m256d d0 = _mm256_sub_pd(xt, _mm256_loadu_pd(col));
                    const __m256d d1 = _mm256_sub_pd(xt, _mm256_loadu_pd(col + 4));
                    low4 = _mm256_fmadd_pd(d0, d0, low4);
                    high4 = _mm256_fmadd_pd(d1, d1, high4);
                }
                alignas(32) double squares[kMovers];
                _mm256_store_pd(squares, low4);
                _mm256_store_pd(squares + 4, high4);
                double nearest_mover = std::numeric_limits<double>::infinity();
                for (std::size_t m = 0; m < movers; ++m)
                    if (order[m] != a && squares[m] < nearest_mover) nearest_mover = squares[m];
                l = std::max(l, std::min(lower_[i] - rest, std::sqrt(nearest_mover) * (1 - 1e-12)));
            }
            if (!keeps(u, l)) {
                u = distance_up(x, centroids + std::size_t{a} * D, D);
                if (!keeps(u, l)) todo_[todo++] = static_cast<std::uint32_t>(i);
            }
            upper_[i] = u;
            lower_[i] = l;
        }
    } else {
        for (std::size_t i = 0; i < n_; ++i) todo_[i] = static_cast<std::uint32_t>(i);
        todo = n_;
    }
    static constexpr auto kByDim = by_dim(std::make_index_sequence<kShortDim>{});
    kByDim[D - 1](screen, data_, stride_, todo_.data(), todo, assigned_.data(),
                  RowBounds{upper_.data(), lower_.data()});
    std::copy(assigned_.begin(), assigned_.end(), out);
    previous_.assign(centroids, centroids + k * D);
}

void assign_nearest_short(const float* data, std::size_t n, std::size_t stride,
                          const float* centroids, std::size_t k, std::size_t dim,
                          std::uint32_t* out) {
    ShortAssigner(data, n, stride, dim).assign(centroids, k, out);
}

}  // namespace trovix::detail
