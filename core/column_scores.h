#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>

// Register kernels over centroids stored by component ("columns": component t of centroid j at
// cols[t * stride + j]), eight centroids per step. Each result equals the plain loop written
// beside it in the comments, bit for bit; the screens in quant/ build on them.
namespace trovix::detail {

// scores[j] = fma chain over t = 0 .. D-1 of minus_two_a[t] * cols[t * k8 + j], starting from
// norms[j], for j < k8 (a multiple of 8). Returns the smallest score, a NaN score dropping out
// (+infinity when every score is NaN).
template <std::size_t D>
inline float column_scores(const float (&minus_two_a)[D], const float* cols, const float* norms,
                           std::size_t k8, float* scores) {
    __m256 factor[D];
    for (std::size_t t = 0; t < D; ++t) factor[t] = _mm256_set1_ps(minus_two_a[t]);
    __m256 low = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    for (std::size_t j = 0; j < k8; j += 8) {
        __m256 sc = _mm256_loadu_ps(norms + j);
        for (std::size_t t = 0; t < D; ++t)
            sc = _mm256_fmadd_ps(factor[t], _mm256_loadu_ps(cols + t * k8 + j), sc);
        _mm256_storeu_ps(scores + j, sc);
        low = _mm256_min_ps(sc, low);  // min returns its second operand for a NaN first
    }
    alignas(32) float lane[8];
    _mm256_store_ps(lane, low);
    float smallest = std::numeric_limits<float>::infinity();
    for (const float v : lane) smallest = v < smallest ? v : smallest;
    return smallest;
}

// Of the k8 scores (a multiple of 8), those at or below limit: how many, the index of the last,
// and the smallest of the others (+infinity when none; NaN scores are neither).
struct ScoreHits {
    int count;
    std::uint32_t last;
    float smallest_other;
};

inline ScoreHits hits_below(const float* scores, std::size_t k8, float limit) {
    const __m256 bar = _mm256_set1_ps(limit);
    const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m256i step = _mm256_set1_epi32(8);
    __m256i count = _mm256_setzero_si256();
    __m256i found = _mm256_set1_epi32(-1);
    __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256 rest = infinity;
    for (std::size_t j = 0; j < k8; j += 8) {
        const __m256 sc = _mm256_loadu_ps(scores + j);
        const __m256 hit = _mm256_cmp_ps(sc, bar, _CMP_LE_OQ);
        count = _mm256_sub_epi32(count, _mm256_castps_si256(hit));
        found = _mm256_blendv_epi8(found, index, _mm256_castps_si256(hit));
        rest = _mm256_min_ps(_mm256_blendv_ps(sc, infinity, hit), rest);
        index = _mm256_add_epi32(index, step);
    }
    alignas(32) int counts[8], last[8];
    alignas(32) float others[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), count);
    _mm256_store_si256(reinterpret_cast<__m256i*>(last), found);
    _mm256_store_ps(others, rest);
    ScoreHits h{0, 0, std::numeric_limits<float>::infinity()};
    int latest = -1;
    for (int l = 0; l < 8; ++l) {
        h.count += counts[l];
        latest = last[l] > latest ? last[l] : latest;
        h.smallest_other = others[l] < h.smallest_other ? others[l] : h.smallest_other;
    }
    h.last = latest < 0 ? 0 : static_cast<std::uint32_t>(latest);
    return h;
}

// out[m] = sum over t of (x[t] - cols[t * 8 + m])^2 in double, one fma chain per m, for the
// eight columns m = 0 .. 7.
inline void squared_distances_8(const float* x, const double* cols, std::size_t D, double out[8]) {
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    for (std::size_t t = 0; t < D; ++t) {
        const __m256d xt = _mm256_set1_pd(x[t]);
        const __m256d d0 = _mm256_sub_pd(xt, _mm256_loadu_pd(cols + t * 8));
        const __m256d d1 = _mm256_sub_pd(xt, _mm256_loadu_pd(cols + t * 8 + 4));
        low = _mm256_fmadd_pd(d0, d0, low);
        high = _mm256_fmadd_pd(d1, d1, high);
    }
    _mm256_storeu_pd(out, low);
    _mm256_storeu_pd(out + 4, high);
}

}  // namespace trovix::detail
