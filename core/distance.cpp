#include "core/distance.h"

#include <immintrin.h>

#include <cmath>

namespace trovix {
namespace {

constexpr float kDegenerateDenominator = 1e-10f;

// Lanes j and j + 4 first, then (s0 + s1) + (s2 + s3): a fixed order, so results are
// reproducible across compilers.
inline float reduce_lanes(__m256 acc) {
    alignas(32) float lane[8];
    _mm256_store_ps(lane, acc);
    const float s0 = lane[0] + lane[4];
    const float s1 = lane[1] + lane[5];
    const float s2 = lane[2] + lane[6];
    const float s3 = lane[3] + lane[7];
    return (s0 + s1) + (s2 + s3);
}

// Adds the squared differences of components i..n-1 to total, in index order.
inline float add_tail_squares(const float* a, const float* b, std::size_t i, std::size_t n,
                              float total) {
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        total = total + d * d;
    }
    return total;
}

// Adds the products of components i..n-1 to total, in index order.
inline float add_tail_products(const float* a, const float* b, std::size_t i, std::size_t n,
                               float total) {
    for (; i < n; ++i) total = total + a[i] * b[i];
    return total;
}

inline float cosine_from_sums(float dot, float na, float nb) {
    const float denominator = std::sqrt(na) * std::sqrt(nb);
    if (denominator < kDegenerateDenominator) return 1.0f;
    return 1.0f - dot / denominator;
}

}  // namespace

float l2_distance_scalar(const float* a, const float* b, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

float l2_distance_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float total = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            acc = _mm256_fmadd_ps(d, d, acc);
        }
        total = reduce_lanes(acc);
    }
    return add_tail_squares(a, b, i, n, total);
}

// Per vector the arithmetic of l2_distance_avx2 (one multiply-add chain per lane, the same
// reduction and tail), so each result is that kernel's; the four independent chains hide the
// multiply-add latency.
void l2_distance_avx2_x4(const float* q, const float* const v[4], std::size_t n, float out[4]) {
    if (n < 8) {
        for (int j = 0; j < 4; ++j) out[j] = l2_distance_avx2(q, v[j], n);
        return;
    }
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(q + i);
        const __m256 d0 = _mm256_sub_ps(x, _mm256_loadu_ps(v[0] + i));
        const __m256 d1 = _mm256_sub_ps(x, _mm256_loadu_ps(v[1] + i));
        const __m256 d2 = _mm256_sub_ps(x, _mm256_loadu_ps(v[2] + i));
        const __m256 d3 = _mm256_sub_ps(x, _mm256_loadu_ps(v[3] + i));
        a0 = _mm256_fmadd_ps(d0, d0, a0);
        a1 = _mm256_fmadd_ps(d1, d1, a1);
        a2 = _mm256_fmadd_ps(d2, d2, a2);
        a3 = _mm256_fmadd_ps(d3, d3, a3);
    }
    out[0] = add_tail_squares(q, v[0], i, n, reduce_lanes(a0));
    out[1] = add_tail_squares(q, v[1], i, n, reduce_lanes(a1));
    out[2] = add_tail_squares(q, v[2], i, n, reduce_lanes(a2));
    out[3] = add_tail_squares(q, v[3], i, n, reduce_lanes(a3));
}

float inner_product_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float total = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
        total = reduce_lanes(acc);
    }
    return add_tail_products(a, b, i, n, total);
}

void inner_product_avx2_x4(const float* q, const float* const v[4], std::size_t n, float out[4]) {
    if (n < 8) {
        for (int j = 0; j < 4; ++j) out[j] = inner_product_avx2(q, v[j], n);
        return;
    }
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(q + i);
        a0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(v[0] + i), a0);
        a1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(v[1] + i), a1);
        a2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(v[2] + i), a2);
        a3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(v[3] + i), a3);
    }
    out[0] = add_tail_products(q, v[0], i, n, reduce_lanes(a0));
    out[1] = add_tail_products(q, v[1], i, n, reduce_lanes(a1));
    out[2] = add_tail_products(q, v[2], i, n, reduce_lanes(a2));
    out[3] = add_tail_products(q, v[3], i, n, reduce_lanes(a3));
}

float l2_distance_neon(const float* a, const float* b, std::size_t n) {
    return l2_distance_scalar(a, b, n);
}

float cosine_distance_scalar(const float* a, const float* b, std::size_t n) {
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return cosine_from_sums(dot, na, nb);
}

float cosine_distance_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    if (n >= 8) {
        __m256 acc_dot = _mm256_setzero_ps();
        __m256 acc_na = _mm256_setzero_ps();
        __m256 acc_nb = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 va = _mm256_loadu_ps(a + i);
            const __m256 vb = _mm256_loadu_ps(b + i);
            acc_dot = _mm256_fmadd_ps(va, vb, acc_dot);
            acc_na = _mm256_fmadd_ps(va, va, acc_na);
            acc_nb = _mm256_fmadd_ps(vb, vb, acc_nb);
        }
        dot = reduce_lanes(acc_dot);
        na = reduce_lanes(acc_na);
        nb = reduce_lanes(acc_nb);
    }
    for (; i < n; ++i) {
        dot = dot + a[i] * b[i];
        na = na + a[i] * a[i];
        nb = nb + b[i] * b[i];
    }
    return cosine_from_sums(dot, na, nb);
}

float cosine_distance_neon(const float* a, const float* b, std::size_t n) {
    return cosine_distance_scalar(a, b, n);
}

}  // namespace trovix
