#include "quant/short_assign.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/argmin.h"
#include "core/cancel.h"

namespace trovix::detail {

void assign_nearest_short(const float* data, std::size_t n, std::size_t stride,
                          const float* centroids, std::size_t k, std::size_t dim,
                          std::uint32_t* out) {
    if (n == 0) return;
    if (k == 0) {
        std::fill(out, out + n, 0);
        return;
    }
    // Centroids by component (entry (t, j) at t * k + j), so eight centroids load together.
    std::vector<float> cols(dim * k), norms(k), dots(k);
    for (std::size_t j = 0; j < k; ++j) {
        const float* c = centroids + j * dim;
        float norm = 0.0f;
        for (std::size_t t = 0; t < dim; ++t) {
            cols[t * k + j] = c[t];
            norm = std::fma(c[t], c[t], norm);
        }
        norms[j] = norm;
    }

    constexpr std::size_t kLanes = 8;
    constexpr std::size_t kRowsPerCheck = 4096;
    const std::size_t k8 = k - k % kLanes;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kRowsPerCheck == 0) cancellation_point();
        const float* x = data + i * stride;
        for (std::size_t j = 0; j < k8; j += kLanes) {
            float acc[kLanes] = {};
            for (std::size_t t = 0; t < dim; ++t) {
                const float xt = x[t];
                const float* col = cols.data() + t * k + j;
                for (std::size_t l = 0; l < kLanes; ++l) acc[l] = std::fma(xt, col[l], acc[l]);
            }
            for (std::size_t l = 0; l < kLanes; ++l) dots[j + l] = acc[l];
        }
        for (std::size_t j = k8; j < k; ++j) {
            float acc = 0.0f;
            for (std::size_t t = 0; t < dim; ++t) acc = std::fma(x[t], cols[t * k + j], acc);
            dots[j] = acc;
        }
        out[i] = static_cast<std::uint32_t>(lowest_score(dots.data(), norms.data(), k));
    }
}

}  // namespace trovix::detail
