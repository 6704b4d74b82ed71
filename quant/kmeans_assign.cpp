#include "quant/kmeans_assign.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/cancel.h"
#include "core/column_scores.h"
#include "core/rounding.h"
#include "core/screen.h"
#include "quant/kmeans.h"
#include "quant/short_assign.h"

namespace trovix::detail {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr float kLargest = std::numeric_limits<float>::max();
// Bounds whose square exceeds this say nothing (a kernel distance could overflow).
constexpr double kMaxScale = 1e37;
// Rows per screened search, which bounds its buffers whatever n is.
constexpr std::size_t kBlockRows = 16384;
// The centroids that moved most, measured directly for every row that needs it.
// squared_distances_8 measures eight at once.
constexpr std::size_t kMovers = 8;

// |x - c|^2 in double: within a few units of 2^-53 of itself, NaN when either holds NaN.
inline double squared_distance(const float* x, const float* c, std::size_t dim) {
    double sum = 0;
    for (std::size_t t = 0; t < dim; ++t) {
        const double d = static_cast<double>(x[t]) - static_cast<double>(c[t]);
        sum += d * d;
    }
    return sum;
}

inline double distance_up(const float* x, const float* c, std::size_t dim) {
    return std::sqrt(squared_distance(x, c, dim)) * (1 + 1e-12);
}

}  // namespace

KMeansAssigner::KMeansAssigner(const float* data, std::size_t n, std::size_t stride,
                               std::size_t dim)
    : data_(data), n_(n), stride_(stride), dim_(dim), assigned_(n, 0), upper_(n), lower_(n),
      todo_(n) {}

// The kernel's K = l2_distance_avx2(x, c) lies within a factor 1 -+ g(D + 8) (plus
// t = (2D + 16) 2^-148) of |x - c|^2, so the two nearest by the kernel, K1 <= K2, give
// |x - c_1| <= sqrt((K1 + t) / (1 - g)) and |x - c_j| >= sqrt((K2 - t) / (1 + g)) for j != 1.
void KMeansAssigner::search(const float* centroids, std::size_t k, std::size_t count) {
    const std::size_t D = dim_;
    if (D <= kShortDim) {
        assign_short_listed(data_, stride_, todo_.data(), count, centroids, k, D, assigned_.data(),
                            upper_.data(), lower_.data());
        return;
    }
    const std::vector<float> shift = finite_mean(centroids, k, D, D);
    std::vector<float> norms(k);
    for (std::size_t j = 0; j < k; ++j) norms[j] = shifted_norm(centroids + j * D, shift.data(), D);
    const ScreenRows rows{centroids, k, D, D, shift.data(), norms.data()};
    const double g = gamma(D + 8), t = static_cast<double>(2 * D + 16) * 0x1p-148;

    std::vector<float> block(std::min(count, kBlockRows) * D);
    for (std::size_t i = 0; i < count; i += kBlockRows) {
        const std::size_t b = std::min(kBlockRows, count - i);
        cancellation_point();
        for (std::size_t r = 0; r < b; ++r)
            std::copy_n(data_ + std::size_t{todo_[i + r]} * stride_, D, block.data() + r * D);
        screened_nearest<L2Screen>(
            rows, block.data(), b, D, 2, [&](std::size_t r, std::span<const TopK::Entry> top) {
                const std::uint32_t row = todo_[i + r];
                // What nearest_centroid returns: the nearest below the largest float, else 0.
                const bool found = !top.empty() && top[0].distance < kLargest;
                assigned_[row] = found ? static_cast<std::uint32_t>(top[0].key) : 0;
                upper_[row] =
                    found ? std::sqrt((top[0].distance + t) / (1 - g)) * (1 + 1e-12) : kInfinity;
                lower_[row] =
                    !found ? 0.0
                    : top.size() < 2
                        ? kInfinity
                        : std::sqrt(std::max(0.0, (top[1].distance - t) / (1 + g))) * (1 - 1e-12);
            });
    }
}

// Rows whose centroid provably stays the nearest keep it: with u >= |x - c_a| and
// l <= |x - c_j| for every other j, (1 + g(D + 8)) u^2 + t < (1 - g(D + 8)) l^2 - t makes every
// other kernel distance strictly larger. After the centroids move by delta_j, u + delta_a and
// l - (the largest delta_j, j != a) are such bounds again. One far move (a reseeded centroid)
// would lower every l, so the few centroids that moved most are then measured directly and l
// only pays for the largest move among the rest.
void KMeansAssigner::assign(const float* centroids, std::size_t k, std::uint32_t* out) {
    if (n_ == 0) return;
    const std::size_t D = dim_;
    if (k == 0 || D == 0) {
        std::fill(out, out + n_, 0);
        previous_.clear();
        return;
    }
    std::size_t todo = 0;
    if (previous_.size() == k * D) {
        std::vector<double> delta(k);
        for (std::size_t j = 0; j < k; ++j) {
            const double d = distance_up(centroids + j * D, previous_.data() + j * D, D);
            delta[j] = std::isnan(d) ? kInfinity : d;
        }
        // The movers, largest move first (ties by index); rest: the largest move of the others.
        std::vector<std::uint32_t> order(k);
        std::iota(order.begin(), order.end(), 0u);
        const std::size_t movers = std::min(kMovers, k);
        std::partial_sort(order.begin(), order.begin() + std::min(movers + 1, k), order.end(),
                          [&](std::uint32_t x, std::uint32_t y) {
                              return delta[x] > delta[y] || (delta[x] == delta[y] && x < y);
                          });
        const double first = delta[order[0]], second = k > 1 ? delta[order[1]] : 0.0;
        const double rest = k > movers ? delta[order[movers]] : 0.0;
        // The movers by component in double, entry (t, m) at t * kMovers + m, so one pass over
        // a row's components measures all of them side by side.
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
            if (i % 65536 == 0) cancellation_point();
            const float* x = data_ + i * stride_;
            const std::uint32_t a = assigned_[i];
            double u = upper_[i] + delta[a];
            double l = lower_[i] - (a == order[0] ? second : first);
            if (!keeps(u, l) && first > rest) {
                double squares[kMovers];
                squared_distances_8(x, mover_cols.data(), D, squares);
                double nearest_mover = kInfinity;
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
        std::iota(todo_.begin(), todo_.end(), 0u);
        todo = n_;
    }
    search(centroids, k, todo);
    std::copy(assigned_.begin(), assigned_.end(), out);
    previous_.assign(centroids, centroids + k * D);
}

}  // namespace trovix::detail
