#include "quant/kmeans_assign.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/cancel.h"
#include "core/column_scores.h"
#include "core/distance.h"
#include "core/parallel.h"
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
constexpr std::size_t kMovers = 8;
// Rows per work item when testing and measuring rows on several threads.
constexpr std::size_t kTestRows = 8192;
constexpr std::size_t kMeasureRows = 1024;
// One failing row in this many is measured first, to find out whether measuring pays.
constexpr std::size_t kSampleEvery = 16;
// A kernel distance over d components costs about this many times the matrix product's d
// multiply-adds for one centroid (bench_train's measurements at 128 to 784 components); a row's
// search costs k of those and its measuring movers + 1 kernel distances.
constexpr double kKernelCost = 4.0;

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

// The kernel's K = l2_distance_avx2(x, c) lies within a factor 1 -+ g(D + 8) (plus
// t = (2D + 16) 2^-148) of |x - c|^2, so sqrt((K + t) / (1 - g)) >= |x - c| >=
// sqrt((K - t) / (1 + g)). A K that is not finite says nothing.
struct KernelBounds {
    double low, high, t;

    explicit KernelBounds(std::size_t dim)
        : low(1 - gamma(dim + 8)), high(1 + gamma(dim + 8)),
          t(static_cast<double>(2 * dim + 16) * 0x1p-148) {}

    double up(double K) const {
        return K <= kLargest ? std::sqrt((K + t) / low) * (1 + 1e-12) : kInfinity;
    }
    double down(double K) const {
        return K <= kLargest ? std::sqrt(std::max(0.0, (K - t) / high)) * (1 - 1e-12) : 0.0;
    }
};

}  // namespace

// How the centroids moved since the last call, and the test that keeps a row's centroid: with
// u >= |x - c_a| and l <= |x - c_j| for every other j, (1 + g(D + 8)) u^2 + t <
// (1 - g(D + 8)) l^2 - t makes every other kernel distance strictly larger. After the centroids
// move by delta_j, u + delta_a and l - (the largest delta_j, j != a) are such bounds again. One
// far move (a reseeded centroid) would lower every l, so the few centroids that moved most are
// measured directly for the rows that need it and l then only pays for the largest move among
// the rest.
struct KMeansAssigner::Moves {
    std::vector<double> delta;
    std::vector<std::uint32_t> movers;  // largest move first (ties by index)
    double first = 0, second = 0, rest = 0;
    double ratio = 0, slack = 0;

    Moves(const float* centroids, const float* previous, std::size_t k, std::size_t dim)
        : delta(k) {
        for (std::size_t j = 0; j < k; ++j) {
            const double d = distance_up(centroids + j * dim, previous + j * dim, dim);
            delta[j] = std::isnan(d) ? kInfinity : d;
        }
        std::vector<std::uint32_t> order(k);
        std::iota(order.begin(), order.end(), 0u);
        const std::size_t count = std::min(kMovers, k);
        std::partial_sort(order.begin(), order.begin() + std::min(count + 1, k), order.end(),
                          [&](std::uint32_t x, std::uint32_t y) {
                              return delta[x] > delta[y] || (delta[x] == delta[y] && x < y);
                          });
        movers.assign(order.begin(), order.begin() + count);
        first = delta[order[0]];
        second = k > 1 ? delta[order[1]] : 0.0;
        rest = k > count ? delta[order[count]] : 0.0;
        const double g = gamma(dim + 8);
        ratio = (1 + g) / (1 - g) * (1 + 1e-9);
        slack = 2 * static_cast<double>(2 * dim + 16) * 0x1p-148 / (1 - g) + 1e-300;
    }

    bool keeps(double u, double l) const {
        return u * u <= kMaxScale && l > 0 && u * u * ratio + slack < l * l;
    }
    // The bounds of a row assigned to a whose stored bounds are u and l, after the moves.
    double moved_upper(double u, std::uint32_t a) const { return u + delta[a]; }
    double moved_lower(double l, std::uint32_t a) const {
        return l - (a == movers[0] ? second : first);
    }
};

KMeansAssigner::KMeansAssigner(const float* data, std::size_t n, std::size_t stride,
                               std::size_t dim)
    : data_(data), n_(n), stride_(stride), dim_(dim), assigned_(n, 0), upper_(n), lower_(n),
      todo_(n) {}

KMeansAssigner::Tally KMeansAssigner::test(const Moves& moves, const float* centroids,
                                           const std::uint32_t* rows, std::size_t n_rows,
                                           bool measuring, std::vector<std::uint32_t>& failing) {
    const std::size_t D = dim_;
    const KernelBounds kernel(D);
    const std::size_t movers = moves.movers.size();
    const float* mover_rows[kMovers];
    for (std::size_t m = 0; m < movers; ++m)
        mover_rows[m] = centroids + std::size_t{moves.movers[m]} * D;
    // Short rows measure in double: the movers by component, entry (t, m) at t * kMovers + m, so
    // one pass over a row's components measures all of them side by side. Long rows use the
    // kernel, four centroids at a time, and its bound.
    const bool short_rows = D <= kShortDim;
    std::vector<double> mover_cols(short_rows && measuring ? D * kMovers : 0, 0.0);
    if (short_rows && measuring)
        for (std::size_t m = 0; m < movers; ++m)
            for (std::size_t t = 0; t < D; ++t) mover_cols[t * kMovers + m] = mover_rows[m][t];
    // A lower bound on the distance from x to the nearest mover other than a. A NaN distance is
    // left out: the kernel never chooses that centroid, and a centroid that was NaN last time
    // moves by infinity and is measured again. An overflowing kernel distance means at least
    // the largest float.
    const auto nearest_mover = [&](const float* x, std::uint32_t a) {
        if (short_rows) {
            double squares[kMovers];
            squared_distances_8(x, mover_cols.data(), D, squares);
            double nearest = kInfinity;
            for (std::size_t m = 0; m < movers; ++m)
                if (moves.movers[m] != a && squares[m] < nearest) nearest = squares[m];
            return std::sqrt(nearest) * (1 - 1e-12);
        }
        float d[kMovers];
        std::size_t m = 0;
        for (; m + 4 <= movers; m += 4) l2_distance_avx2_x4(x, mover_rows + m, D, d + m);
        for (; m < movers; ++m) d[m] = l2_distance_avx2(x, mover_rows[m], D);
        float nearest = std::numeric_limits<float>::infinity();
        for (m = 0; m < movers; ++m) {
            const float dm = std::min(d[m], kLargest);  // NaN stays NaN and is left out
            if (moves.movers[m] != a && dm < nearest) nearest = dm;
        }
        return nearest <= kLargest ? kernel.down(nearest) : kInfinity;
    };
    const auto own_upper = [&](const float* x, std::uint32_t a) {
        const float* c = centroids + std::size_t{a} * D;
        return short_rows ? distance_up(x, c, D) : kernel.up(l2_distance_avx2(x, c, D));
    };
    const bool measure_movers = moves.first > moves.rest;

    const std::size_t per_item = measuring ? kMeasureRows : kTestRows;
    const std::size_t items = (n_rows + per_item - 1) / per_item;
    std::vector<std::vector<std::uint32_t>> failed(items);
    std::vector<Tally> tallies(items);
    parallel_for(items, [&](std::size_t item) {
        Tally tally;
        std::vector<std::uint32_t>& out = failed[item];
        const std::size_t end = std::min(n_rows, (item + 1) * per_item);
        for (std::size_t r = item * per_item; r < end; ++r) {
            const std::uint32_t i = rows != nullptr ? rows[r] : static_cast<std::uint32_t>(r);
            const std::uint32_t a = assigned_[i];
            double u = moves.moved_upper(upper_[i], a);
            double l = moves.moved_lower(lower_[i], a);
            bool keeps = moves.keeps(u, l);
            if (keeps) {
                ++tally.kept;
            } else if (measuring) {
                ++tally.measured;
                const float* x = data_ + std::size_t{i} * stride_;
                if (measure_movers)
                    l = std::max(l, std::min(lower_[i] - moves.rest, nearest_mover(x, a)));
                if (!moves.keeps(u, l)) u = own_upper(x, a);
                keeps = moves.keeps(u, l);
                tally.kept_measured += keeps ? 1 : 0;
            }
            if (keeps) {
                upper_[i] = u;
                lower_[i] = l;
            } else {
                out.push_back(i);
            }
        }
        tallies[item] = tally;
    });
    Tally total;
    for (std::size_t item = 0; item < items; ++item) {
        failing.insert(failing.end(), failed[item].begin(), failed[item].end());
        total.kept += tallies[item].kept;
        total.measured += tallies[item].measured;
        total.kept_measured += tallies[item].kept_measured;
    }
    return total;
}

// Exact answers with the two nearest kernel distances K1 <= K2, whose bounds give
// |x - c_1| <= up(K1) and |x - c_j| >= down(K2) for j != 1.
void KMeansAssigner::search(const float* centroids, std::size_t k, std::size_t count) {
    const std::size_t D = dim_;
    const bool all = count == n_;
    if (D <= kShortDim) {
        if (all) std::iota(todo_.begin(), todo_.end(), 0u);
        const std::size_t chunks = (count + kTestRows - 1) / kTestRows;
        parallel_for(chunks, [&](std::size_t c) {
            const std::size_t first = c * kTestRows, rows = std::min(kTestRows, count - first);
            assign_short_listed(data_, stride_, todo_.data() + first, rows, centroids, k, D,
                                assigned_.data(), upper_.data(), lower_.data());
        });
        return;
    }
    const std::vector<float> shift = finite_mean(centroids, k, D, D);
    std::vector<float> norms(k);
    for (std::size_t j = 0; j < k; ++j) norms[j] = shifted_norm(centroids + j * D, shift.data(), D);
    const ScreenRows rows{centroids, k, D, D, shift.data(), norms.data()};
    const KernelBounds kernel(D);

    for (std::size_t i = 0; i < count; i += kBlockRows) {
        const std::size_t b = std::min(kBlockRows, count - i);
        cancellation_point();
        const ScreenQueries queries = all ? ScreenQueries{data_ + i * stride_, stride_}
                                          : ScreenQueries{data_, stride_, todo_.data() + i};
        // Bounds serve as well as exact distances here: a row needs its nearest centroid and
        // bounds on its distances, and rows whose products decide them are not re-scored.
        screened_nearest<L2Screen>(
            rows, queries, b, 2,
            [&](std::size_t r, std::span<const TopK::Entry> top) {
                const std::size_t row = all ? i + r : todo_[i + r];
                // What nearest_centroid returns: the nearest below the largest float, else 0.
                const bool found = !top.empty() && top[0].distance < kLargest;
                assigned_[row] = found ? static_cast<std::uint32_t>(top[0].key) : 0;
                upper_[row] = found ? kernel.up(top[0].distance) : kInfinity;
                lower_[row] = !found           ? 0.0
                              : top.size() < 2 ? kInfinity
                                               : kernel.down(top[1].distance);
            },
            ScreenDistances::bounds);
    }
}

void KMeansAssigner::assign(const float* centroids, std::size_t k, std::uint32_t* out) {
    work_ = Work{};
    if (n_ == 0) return;
    const std::size_t D = dim_;
    if (k == 0 || D == 0) {
        std::fill(out, out + n_, 0);
        previous_.clear();
        return;
    }
    std::size_t count = n_;
    if (previous_.size() == k * D) {
        const Moves moves(centroids, previous_.data(), k, D);
        std::vector<std::uint32_t> searched;
        searched.reserve(n_);
        if (D <= kShortDim) {
            // Short rows cost so little to measure that every failing row is.
            const Tally tally = test(moves, centroids, nullptr, n_, true, searched);
            work_ = {tally.kept, tally.measured, tally.kept_measured, 0};
        } else {
            std::vector<std::uint32_t> failing;
            work_.kept = test(moves, centroids, nullptr, n_, false, failing).kept;
            // A sample first: measuring pays when it spares the search of more than `worth` of
            // the rows measured.
            const double worth =
                kKernelCost * static_cast<double>(moves.movers.size() + 1) / static_cast<double>(k);
            std::vector<std::uint32_t> sample, others;
            for (std::size_t j = 0; j < failing.size(); ++j)
                (j % kSampleEvery == 0 ? sample : others).push_back(failing[j]);
            Tally tally = test(moves, centroids, sample.data(), sample.size(), true, searched);
            if (static_cast<double>(tally.kept_measured) >
                worth * static_cast<double>(sample.size())) {
                const Tally rest =
                    test(moves, centroids, others.data(), others.size(), true, searched);
                tally.measured += rest.measured;
                tally.kept_measured += rest.kept_measured;
            } else {
                searched.insert(searched.end(), others.begin(), others.end());
            }
            work_.measured = tally.measured;
            work_.kept_measured = tally.kept_measured;
        }
        count = searched.size();
        std::copy(searched.begin(), searched.end(), todo_.begin());
    }
    work_.searched = count;
    search(centroids, k, count);
    std::copy(assigned_.begin(), assigned_.end(), out);
    previous_.assign(centroids, centroids + k * D);
}

}  // namespace trovix::detail
