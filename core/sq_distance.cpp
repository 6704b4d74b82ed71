// Scalar-code kernels and the bound that certifies them.
//
// Notation: u = 2^-24, g = gamma(n + 8) (core/rounding.h). A sum of n terms formed by the lane
// kernels below or by the float kernels of core/distance.cpp passes each term through at most
// n + 8 roundings (its lane's multiply-adds, the three reduction additions, the tail), so for
// terms of one sign it lies within a factor 1 +- g of the sum of the terms as computed.
//
// l2. The query keeps t_j = fl(q_j - lo_j), with |t_j - (q_j - lo_j)| <= u |q_j - lo_j|, so
// t - s.c differs from a = q - x^ (x^ the decoded vector) by at most u/(1-u) ||t|| in norm. The
// kernel forms e_j = t_j - s_j c_j with at most two roundings (one multiply-add; a tail term
// perhaps two operations), so its value S satisfies
//     S >= (1-u)^4 (1-g) ||t - s.c||^2   and   S <= (1+u)^4 (1+g) ||t - s.c||^2,
// whence ||a|| >= sqrt(S / ((1+u)^4 (1+g))) - u/(1-u) ||t||. With ||x - x^|| <= r,
// ||q - x|| >= ||a|| - r, and the exact kernel (one rounding per difference, then the sum) gives
// K >= (1-u)^2 (1-g) ||q - x||^2. Hence
//     K >= (1-u)^2 (1-g) max(0, sqrt(S / ((1+u)^4 (1+g))) - u/(1-u) ||t|| - r)^2.
//
// Inner product (and cosine, over normalised vectors). The approximation is A = fl(1 - p) with
// p = fl(b + s'), b the computed <q, lo> (|b - <q, lo>| <= g sum|q_j lo_j|) and s' the kernel's
// sum of w_j c_j, w_j = fl(q_j s_j): |s' - sum q_j s_j c_j| <= (u + g (1+u)) sum |q_j| s_j c_j,
// and sum |q_j| s_j c_j <= ||q|| ||x^ - lo|| <= ||q|| (N + r + ||lo||) for N >= ||x||. Undoing
// the two last roundings, p <= 1 - A + 2u (|A| + 1) and |p| <= 1 + (1 + 2u) |A|, so
//     <q, x> <= 1 - A + 2u (|A| + 1) + 2u (1 + (1 + 2u) |A|) + g sum|q_j lo_j|
//               + (u + 2g) ||q|| (N + r + ||lo||) + ||q|| r.
// The exact kernel's product is within g ||q|| N of <q, x>, and its distance K = fl(1 - that)
// is then at least v (1 -+ u) for v = 1 - (the bound above + g ||q|| N).
//
// Every bound is evaluated in double, whose own roundings (about 2^-53 of each magnitude) are
// covered by pushing each step outward by 2^-40 of the magnitudes involved.

#include "core/sq_distance.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/distance.h"
#include "core/rounding.h"

namespace trovix::detail {

namespace {

constexpr double kSlack = 0x1p-40;

inline unsigned code_at(const std::uint8_t* code, std::size_t j, unsigned bits) {
    if (bits == 8) return code[j];
    return (code[j / 2] >> (4 * (j % 2))) & 15u;
}

// Codes j .. j + 7 as eight float lanes.
inline __m256 load_codes(const std::uint8_t* code, std::size_t j, unsigned bits) {
    if (bits == 8)
        return _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(code + j))));
    std::uint32_t packed;
    std::memcpy(&packed, code + j / 2, sizeof(packed));
    // Each byte twice, then the low half of the first copy and the high half of the second.
    const __m128i twice =
        _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(packed)),
                         _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m256i halves =
        _mm256_srlv_epi32(_mm256_cvtepu8_epi32(twice), _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
    return _mm256_cvtepi32_ps(_mm256_and_si256(halves, _mm256_set1_epi32(15)));
}

inline float reduce(__m256 acc) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    const __m128 pairs = _mm_hadd_ps(s, s);
    return _mm_cvtss_f32(_mm_hadd_ps(pairs, pairs));
}

double norm_of(const float* v, std::size_t n) {
    double sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += static_cast<double>(v[j]) * v[j];
    return std::sqrt(sum) * (1 + kSlack);
}

}  // namespace

void encode_scalar(const float* x, const float* lo, const float* step, std::size_t n, unsigned bits,
                   std::uint8_t* code) {
    const unsigned levels = (1u << bits) - 1;
    std::fill(code, code + code_bytes(n, bits), std::uint8_t{0});
    std::size_t j = 0;
    if (bits == 8) {
        // Four components at a time in the same double arithmetic as the loop below, rounding in
        // the current mode as nearbyint does.
        const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(levels);
        for (; j + 4 <= n; j += 4) {
            const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(x + j));
            const __m256d l = _mm256_cvtps_pd(_mm_loadu_ps(lo + j));
            const __m256d s = _mm256_cvtps_pd(_mm_loadu_ps(step + j));
            const __m256d q = _mm256_round_pd(_mm256_div_pd(_mm256_sub_pd(v, l), s),
                                              _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC);
            const __m256d usable =
                _mm256_and_pd(_mm256_cmp_pd(s, zero, _CMP_GT_OQ), _mm256_cmp_pd(v, v, _CMP_ORD_Q));
            const __m256d c = _mm256_and_pd(usable, _mm256_min_pd(_mm256_max_pd(q, zero), top));
            const __m128i bytes = _mm_shuffle_epi8(
                _mm256_cvttpd_epi32(c),
                _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
            const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
            std::memcpy(code + j, &packed, sizeof(packed));
        }
    }
    for (; j < n; ++j) {
        double c = 0;
        if (step[j] > 0 && !std::isnan(x[j]))
            c = std::clamp(std::nearbyint((static_cast<double>(x[j]) - lo[j]) / step[j]), 0.0,
                           static_cast<double>(levels));
        const auto value = static_cast<unsigned>(c);
        if (bits == 8)
            code[j] = static_cast<std::uint8_t>(value);
        else
            code[j / 2] |= static_cast<std::uint8_t>(value << (4 * (j % 2)));
    }
}

float coded_l2(const float* t, const float* step, const std::uint8_t* code, std::size_t n,
               unsigned bits) {
    std::size_t j = 0;
    float total = 0;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; j + 8 <= n; j += 8) {
            const __m256 e = _mm256_fnmadd_ps(_mm256_loadu_ps(step + j), load_codes(code, j, bits),
                                              _mm256_loadu_ps(t + j));
            acc = _mm256_fmadd_ps(e, e, acc);
        }
        total = reduce(acc);
    }
    for (; j < n; ++j) {
        const float e = t[j] - step[j] * static_cast<float>(code_at(code, j, bits));
        total += e * e;
    }
    return total;
}

float coded_inner(const float* w, const std::uint8_t* code, std::size_t n, unsigned bits) {
    std::size_t j = 0;
    float total = 0;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; j + 8 <= n; j += 8)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + j), load_codes(code, j, bits), acc);
        total = reduce(acc);
    }
    for (; j < n; ++j) total += w[j] * static_cast<float>(code_at(code, j, bits));
    return total;
}

void coded_l2_x4(const float* t, const float* step, const std::uint8_t* const code[4],
                 std::size_t n, unsigned bits, float out[4]) {
    std::size_t j = 0;
    float total[4] = {0, 0, 0, 0};
    if (n >= 8) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        for (; j + 8 <= n; j += 8) {
            const __m256 s = _mm256_loadu_ps(step + j), x = _mm256_loadu_ps(t + j);
            const __m256 e0 = _mm256_fnmadd_ps(s, load_codes(code[0], j, bits), x);
            const __m256 e1 = _mm256_fnmadd_ps(s, load_codes(code[1], j, bits), x);
            const __m256 e2 = _mm256_fnmadd_ps(s, load_codes(code[2], j, bits), x);
            const __m256 e3 = _mm256_fnmadd_ps(s, load_codes(code[3], j, bits), x);
            a0 = _mm256_fmadd_ps(e0, e0, a0);
            a1 = _mm256_fmadd_ps(e1, e1, a1);
            a2 = _mm256_fmadd_ps(e2, e2, a2);
            a3 = _mm256_fmadd_ps(e3, e3, a3);
        }
        total[0] = reduce(a0);
        total[1] = reduce(a1);
        total[2] = reduce(a2);
        total[3] = reduce(a3);
    }
    for (int k = 0; k < 4; ++k) {
        for (std::size_t i = j; i < n; ++i) {
            const float e = t[i] - step[i] * static_cast<float>(code_at(code[k], i, bits));
            total[k] += e * e;
        }
        out[k] = total[k];
    }
}

void coded_inner_x4(const float* w, const std::uint8_t* const code[4], std::size_t n, unsigned bits,
                    float out[4]) {
    std::size_t j = 0;
    float total[4] = {0, 0, 0, 0};
    if (n >= 8) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        for (; j + 8 <= n; j += 8) {
            const __m256 x = _mm256_loadu_ps(w + j);
            a0 = _mm256_fmadd_ps(x, load_codes(code[0], j, bits), a0);
            a1 = _mm256_fmadd_ps(x, load_codes(code[1], j, bits), a1);
            a2 = _mm256_fmadd_ps(x, load_codes(code[2], j, bits), a2);
            a3 = _mm256_fmadd_ps(x, load_codes(code[3], j, bits), a3);
        }
        total[0] = reduce(a0);
        total[1] = reduce(a1);
        total[2] = reduce(a2);
        total[3] = reduce(a3);
    }
    for (int k = 0; k < 4; ++k) {
        for (std::size_t i = j; i < n; ++i)
            total[k] += w[i] * static_cast<float>(code_at(code[k], i, bits));
        out[k] = total[k];
    }
}

float coded_l2_scalar(const float* t, const float* step, const std::uint8_t* code, std::size_t n,
                      unsigned bits) {
    float total = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const float e = t[j] - step[j] * static_cast<float>(code_at(code, j, bits));
        total += e * e;
    }
    return total;
}

float coded_inner_scalar(const float* w, const std::uint8_t* code, std::size_t n, unsigned bits) {
    float total = 0;
    for (std::size_t j = 0; j < n; ++j) total += w[j] * static_cast<float>(code_at(code, j, bits));
    return total;
}

CodedQuery::CodedQuery(Metric metric, const float* q, const float* lo, const float* step,
                       std::size_t n, unsigned bits)
    : metric_(metric), n_(n), bits_(bits), prepared_(n), step_(step) {
    if (metric == Metric::L2) {
        for (std::size_t j = 0; j < n; ++j) prepared_[j] = q[j] - lo[j];
        q_norm_ = norm_of(prepared_.data(), n);
        return;
    }
    for (std::size_t j = 0; j < n; ++j) prepared_[j] = q[j] * step[j];
    base_ = inner_product_avx2(q, lo, n);
    q_norm_ = norm_of(q, n);
    lo_norm_ = norm_of(lo, n);
    double abs_sum = 0;
    for (std::size_t j = 0; j < n; ++j) abs_sum += std::fabs(static_cast<double>(q[j]) * lo[j]);
    lo_abs_ = abs_sum * (1 + kSlack);
}

float CodedQuery::approximate(const std::uint8_t* code) const {
    if (metric_ == Metric::L2) return coded_l2(prepared_.data(), step_, code, n_, bits_);
    return 1.0f - (base_ + coded_inner(prepared_.data(), code, n_, bits_));
}

void CodedQuery::approximate_x4(const std::uint8_t* const code[4], float out[4]) const {
    if (metric_ == Metric::L2) {
        coded_l2_x4(prepared_.data(), step_, code, n_, bits_, out);
        return;
    }
    coded_inner_x4(prepared_.data(), code, n_, bits_, out);
    for (int k = 0; k < 4; ++k) out[k] = 1.0f - (base_ + out[k]);
}

float CodedQuery::lower_bound(float approximate, float radius, float norm) const {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double u = kUnit, g = gamma(n_ + 8);
    const double a = approximate, r = radius, big_n = norm;
    if (!std::isfinite(a) || !std::isfinite(r) || !std::isfinite(big_n) || !std::isfinite(q_norm_))
        return -std::numeric_limits<float>::infinity();
    if (metric_ == Metric::L2) {
        const double reach = std::sqrt(a / (std::pow(1 + u, 4) * (1 + g))) * (1 - kSlack);
        const double gap = reach - (u / (1 - u) * q_norm_ + r) * (1 + kSlack);
        if (gap <= 0) return 0.0f;
        return round_down(gap * gap * (1 - u) * (1 - u) * (1 - g) * (1 - kSlack));
    }
    const double p_abs = 1 + (1 + 2 * u) * std::fabs(a);
    const double p = 1 - a + 2 * u * (std::fabs(a) + 1);
    const double spread = q_norm_ * (big_n + r + lo_norm_);
    double product =
        p + 2 * u * p_abs + g * lo_abs_ + (u + 2 * g) * spread + q_norm_ * r + g * q_norm_ * big_n;
    product += kSlack * (p_abs + 1 + lo_abs_ + spread + q_norm_ * (r + big_n));
    if (!(product < kInf)) return -std::numeric_limits<float>::infinity();
    const double v = 1 - product;
    return round_down(v >= 0 ? v * (1 - u) * (1 - kSlack) : v * (1 + u) * (1 + kSlack));
}

float CodedQuery::approximate_limit(float bound, float radius, float norm) const {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (!(bound < kInf)) return kInf;
    // Doubling, then halving, on the monotone bound: a few dozen evaluations per range search.
    float low = -1, high = 1;
    while (!(lower_bound(high, radius, norm) > bound)) {
        if (!(high < 1e30f)) return kInf;
        high *= 2;
    }
    while (lower_bound(low, radius, norm) > bound && low > -1e30f) low *= 2;
    for (int i = 0; i < 64; ++i) {
        const float mid = low + (high - low) / 2;
        if (!(mid > low && mid < high)) break;
        (lower_bound(mid, radius, norm) > bound ? high : low) = mid;
    }
    return high;
}

}  // namespace trovix::detail
