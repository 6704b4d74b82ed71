#include "quant/short_assign.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/argmin.h"
#include "core/cancel.h"

namespace trovix::detail {
namespace {

constexpr std::size_t kLanes = 8;
constexpr float kLargest = std::numeric_limits<float>::max();

// The squared distances of x to the eight centroids whose components sit at cols[t * k ...],
// each with the arithmetic of l2_distance_avx2 on a vector of dim <= 16: components 0..7 (and
// 8..15 when dim = 16) in lanes of a fused multiply-add chain, lane j added to lane j + 4, then
// (s0 + s1) + (s2 + s3), then the remaining components in index order. Below eight components
// the plain sum in index order.
void distances_of_eight(const float* x, const float* cols, std::size_t k, std::size_t dim,
                        float* out) {
    float total[kLanes] = {};
    std::size_t t = 0;
    if (dim >= 8) {
        float lane[8][kLanes] = {};
        for (; t + 8 <= dim; t += 8)
            for (std::size_t j = 0; j < 8; ++j) {
                const float* col = cols + (t + j) * k;
                for (std::size_t c = 0; c < kLanes; ++c) {
                    const float d = x[t + j] - col[c];
                    lane[j][c] = std::fma(d, d, lane[j][c]);
                }
            }
        for (std::size_t c = 0; c < kLanes; ++c) {
            const float s0 = lane[0][c] + lane[4][c];
            const float s1 = lane[1][c] + lane[5][c];
            const float s2 = lane[2][c] + lane[6][c];
            const float s3 = lane[3][c] + lane[7][c];
            total[c] = (s0 + s1) + (s2 + s3);
        }
    }
    for (; t < dim; ++t) {
        const float* col = cols + t * k;
        for (std::size_t c = 0; c < kLanes; ++c) {
            const float d = x[t] - col[c];
            total[c] = total[c] + d * d;
        }
    }
    std::copy(total, total + kLanes, out);
}

}  // namespace

void assign_nearest_short(const float* data, std::size_t n, std::size_t stride,
                          const float* centroids, std::size_t k, std::size_t dim,
                          std::uint32_t* out) {
    if (n == 0) return;
    if (k == 0) {
        std::fill(out, out + n, 0);
        return;
    }
    // Centroids by component (entry (t, j) at t * k8 + j), padded to a multiple of eight.
    const std::size_t k8 = (k + kLanes - 1) / kLanes * kLanes;
    std::vector<float> cols(dim * k8, 0.0f), distances(k8);
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t t = 0; t < dim; ++t) cols[t * k8 + j] = centroids[j * dim + t];

    constexpr std::size_t kRowsPerCheck = 4096;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kRowsPerCheck == 0) cancellation_point();
        const float* x = data + i * stride;
        for (std::size_t j = 0; j < k8; j += kLanes)
            distances_of_eight(x, cols.data() + j, k8, dim, distances.data() + j);
        // Clamped to the largest float (NaN too), the lowest-index minimum is nearest_centroid's
        // choice: the first strictly nearest below the largest float, else centroid 0.
        for (std::size_t j = 0; j < k; ++j)
            if (!(distances[j] < kLargest)) distances[j] = kLargest;
        out[i] = static_cast<std::uint32_t>(lowest_entry(distances.data(), k));
    }
}

}  // namespace trovix::detail
