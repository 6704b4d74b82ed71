#include "quant/short_assign.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/distance.h"
#include "core/screened_knn.h"
#include "quant/kmeans.h"

// The screen is the one of screened_nearest for a single nearest centroid, with the products
// done in registers instead of by sgemm. With s the mean of the centroids, b_j = fl(c_j - s)
// stored by component, nb_j its squared norm and a = fl(x - s) of norm na, the score
//     sc_j = nb_j - 2 <a, b_j>   (one multiply-add chain per centroid, from nb_j)
// satisfies |sc_j + na - |a - b_j|^2| <= E = g(D + 4) (A + B)^2 + t with A >= |b_j|, B >= |a|,
// g(m) = m u / (1 - m u), u = 2^-24 and t = (2D + 16) 2^-148 for underflow; shifting moves each
// distance by at most r = u / (1 - u) (A + B); and the kernel's K_j = l2_distance_avx2(x, c_j)
// is within a factor 1 +- g(D + 8) (plus t) of |x - c_j|^2. So with m the smallest score, the
// nearest centroid by the kernel has K <= T = (1 + g(D + 8)) (sqrt(m + na + E) + r)^2 + t, and a
// centroid can equal or beat it only when
//     sc_j <= (sqrt((T + t) / (1 - g(D + 8))) + r)^2 + E - na.
// Those candidates are re-scored with the kernel in index order, so the answer is the direct
// search's, whatever arithmetic the compiler gave the kernel. Non-finite or huge inputs, where
// the bound says nothing, take the direct search.
namespace trovix::detail {
namespace {

constexpr std::size_t kLanes = 8;
constexpr float kLargest = std::numeric_limits<float>::max();
constexpr double kUnit = 0x1p-24;
// (A + B)^2 above this could overflow a score.
constexpr double kMaxScale = 1e37;

double gamma(std::size_t m) {
    const double mu = static_cast<double>(m) * kUnit;
    return mu / (1.0 - mu);
}

// The smallest float >= v (infinity when v is beyond the floats).
float round_up(double v) {
    if (!(v < static_cast<double>(kLargest))) return std::numeric_limits<float>::infinity();
    const float f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity())
                                      : f;
}

// The centroids as the screen reads them, and the constants of the bound for one call.
struct ShortScreen {
    const float* centroids;  // k x D, row-major: what the kernel re-scores
    std::size_t k;
    std::size_t k8;          // k rounded up to whole groups of eight
    const float* shift;      // D floats
    const float* cols;       // b_j by component: entry (t, j) at t * k8 + j; NaN past k
    const float* norms;      // nb_j, k8 floats; NaN past k
    double A;
};

template <std::size_t D>
struct Bound {
    static constexpr double kT = static_cast<double>(2 * D + 16) * 0x1p-148;
    static constexpr double kMargin = 1 + 1e-9;
    static double low() { return 1 - gamma(D + 8); }
    static double high() { return 1 + gamma(D + 8); }
};

// The centroid nearest to x by the kernel: candidates from the screen, re-scored in index order.
template <std::size_t D>
std::uint32_t nearest_of_row(const ShortScreen& s, const float* x, float* scores) {
    using B = Bound<D>;
    float a[D];
    float na = 0.0f;
    for (std::size_t t = 0; t < D; ++t) {
        a[t] = x[t] - s.shift[t];
        na = std::fma(a[t], a[t], na);
    }
    const double Bq = std::sqrt((na + B::kT) / (1 - gamma(D))) * B::kMargin;
    const double scale = (s.A + Bq) * (s.A + Bq);
    if (!std::isfinite(na) || !(scale <= kMaxScale))
        return static_cast<std::uint32_t>(nearest_centroid(x, s.centroids, s.k, D));

    __m256 minus_two_a[D];
    for (std::size_t t = 0; t < D; ++t) minus_two_a[t] = _mm256_set1_ps(-2.0f * a[t]);
    __m256 smallest = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    for (std::size_t j = 0; j < s.k8; j += kLanes) {
        __m256 sc = _mm256_loadu_ps(s.norms + j);
        for (std::size_t t = 0; t < D; ++t)
            sc = _mm256_fmadd_ps(minus_two_a[t], _mm256_loadu_ps(s.cols + t * s.k8 + j), sc);
        _mm256_storeu_ps(scores + j, sc);
        smallest = _mm256_min_ps(sc, smallest);  // a NaN score (padding) drops out
    }
    alignas(32) float lane[kLanes];
    _mm256_store_ps(lane, smallest);
    const double m = *std::min_element(lane, lane + kLanes);
    if (!std::isfinite(m)) return static_cast<std::uint32_t>(nearest_centroid(x, s.centroids, s.k, D));

    const double E = gamma(D + 4) * 1.001 * scale + B::kT;
    const double r = kUnit / (1 - kUnit) * (s.A + Bq);
    const double above = std::sqrt(std::max(0.0, m + na + E)) + r;
    const double T = (above * above * B::high() + B::kT) * (1 + 1e-6);
    const double root = std::sqrt((T + B::kT) / B::low()) + r;
    const __m256 limit = _mm256_set1_ps(round_up(root * root + E - na));

    float best = kLargest;
    std::uint32_t chosen = 0;
    for (std::size_t j = 0; j < s.k8; j += kLanes) {
        unsigned hits = static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_cmp_ps(_mm256_loadu_ps(scores + j), limit, _CMP_LE_OQ)));
        while (hits != 0) {
            const std::size_t c = j + static_cast<std::size_t>(std::countr_zero(hits));
            hits &= hits - 1;
            const float d = l2_distance_avx2(x, s.centroids + c * D, D);
            if (d < best) {
                best = d;
                chosen = static_cast<std::uint32_t>(c);
            }
        }
    }
    return chosen;
}

template <std::size_t D>
void assign_rows(const ShortScreen& s, const float* data, std::size_t n, std::size_t stride,
                 std::uint32_t* out) {
    constexpr std::size_t kRowsPerCheck = 4096;
    std::vector<float> scores(s.k8);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kRowsPerCheck == 0) cancellation_point();
        out[i] = nearest_of_row<D>(s, data + i * stride, scores.data());
    }
}

using AssignRows = void (*)(const ShortScreen&, const float*, std::size_t, std::size_t,
                            std::uint32_t*);

template <std::size_t... D>
constexpr std::array<AssignRows, sizeof...(D)> by_dim(std::index_sequence<D...>) {
    return {assign_rows<D + 1>...};
}

}  // namespace

void assign_nearest_short(const float* data, std::size_t n, std::size_t stride,
                          const float* centroids, std::size_t k, std::size_t dim,
                          std::uint32_t* out) {
    if (n == 0) return;
    if (k == 0 || dim == 0) {
        std::fill(out, out + n, 0);
        return;
    }
    const std::vector<float> shift = finite_mean(centroids, k, dim, dim);
    const std::size_t k8 = (k + kLanes - 1) / kLanes * kLanes;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> cols(dim * k8, nan), norms(k8, nan);
    double max_norm = 0;
    bool direct = false;
    for (std::size_t j = 0; j < k; ++j) {
        float norm = 0.0f;
        for (std::size_t t = 0; t < dim; ++t) {
            const float b = centroids[j * dim + t] - shift[t];
            cols[t * k8 + j] = b;
            norm = std::fma(b, b, norm);
        }
        norms[j] = norm;
        if (std::isfinite(norm))
            max_norm = std::max(max_norm, static_cast<double>(norm));
        else
            direct = true;  // a centroid the bound cannot cover
    }
    const double t = static_cast<double>(2 * dim + 16) * 0x1p-148;
    const double A = std::sqrt((max_norm + t) / (1 - gamma(dim))) * (1 + 1e-9);
    if (direct || !(A * A <= kMaxScale)) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 1024 == 0) cancellation_point();
            out[i] = static_cast<std::uint32_t>(nearest_centroid(data + i * stride, centroids, k, dim));
        }
        return;
    }
    const ShortScreen screen{centroids, k, k8, shift.data(), cols.data(), norms.data(), A};
    static constexpr auto kByDim = by_dim(std::make_index_sequence<kShortDim>{});
    kByDim[dim - 1](screen, data, n, stride, out);
}

}  // namespace trovix::detail
