// Coarse assignment: which lists a query probes, and which list a vector is filed in.

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "core/distance.h"
#include "core/metric.h"
#include "core/screen.h"
#include "core/top_k.h"
#include "ivf/ivf_index.h"
#include "quant/kmeans.h"

namespace trovix {

namespace {

// A query always probes nprobe lists: a NaN score (from non-finite input) ranks as the
// farthest possible list instead of dropping out.
float probe_score(float score) {
    return std::isnan(score) ? std::numeric_limits<float>::infinity() : score;
}

// Probes from selected (score, list) entries, in the selector's ascending order.
void to_probes(std::span<const detail::TopK::Entry> best, IVFIndex::Probe* out) {
    for (std::size_t j = 0; j < best.size(); ++j)
        out[j] = {best[j].distance, static_cast<std::uint16_t>(best[j].key)};
}

// The centroid nearest to x in the metric: as nearest_centroid chooses under l2, the first of the
// smallest distances below the largest float, else 0.
std::size_t nearest_of(Metric metric, const float* centroids, std::size_t nlist, std::size_t dim,
                       const float* x) {
    if (metric == Metric::L2) return detail::nearest_centroid(x, centroids, nlist, dim);
    std::size_t best = 0;
    float best_distance = std::numeric_limits<float>::max();
    for (std::size_t l = 0; l < nlist; ++l) {
        const float d = metric_distance(metric, centroids + l * dim, x, dim);
        if (d < best_distance) {
            best_distance = d;
            best = l;
        }
    }
    return best;
}

}  // namespace

std::vector<IVFIndex::Probe> IVFIndex::coarse(std::span<const float> q) const {
    detail::TopK top(nprobe_, nlist_);
    for (std::size_t l = 0; l < nlist_; ++l)
        top.offer(
            probe_score(metric_distance(metric_, centroids_.data() + l * dim_, q.data(), dim_)), l);
    const std::span<const detail::TopK::Entry> best = top.best();
    std::vector<Probe> probes(best.size());
    to_probes(best, probes.data());
    return probes;
}

IVFIndex::CoarseScreen IVFIndex::screen_for(const float* centroids) const {
    CoarseScreen screen;
    screen.norms.resize(nlist_);
    if (metric_ != Metric::L2) {
        for (std::size_t c = 0; c < nlist_; ++c)
            screen.norms[c] = detail::squared_norm(centroids + c * dim_, dim_);
        return screen;
    }
    screen.shift = detail::finite_mean(centroids, nlist_, dim_, dim_);
    for (std::size_t c = 0; c < nlist_; ++c)
        screen.norms[c] = detail::shifted_norm(centroids + c * dim_, screen.shift.data(), dim_);
    return screen;
}

void IVFIndex::coarse_batch(const float* queries, std::size_t n, Probe* out) const {
    const CoarseScreen& screen = coarse_screen_;
    const detail::ScreenRows rows{centroids_.data(),  nlist_, dim_, dim_, screen.shift.data(),
                                  screen.norms.data()};
    const detail::ScreenOut write = [&](std::size_t i, std::span<const detail::TopK::Entry> best) {
        // The screen leaves NaN distances out, which coarse() ranks as infinite: a query short
        // of finite probes takes coarse() itself.
        if (best.size() == nprobe_ && std::isfinite(best.back().distance)) {
            to_probes(best, out + i * nprobe_);
            return;
        }
        const std::vector<Probe> probes = coarse({queries + i * dim_, dim_});
        std::copy(probes.begin(), probes.end(), out + i * nprobe_);
    };
    if (metric_ == Metric::L2)
        detail::screened_nearest<detail::L2Screen>(rows, queries, n, dim_, nprobe_, write);
    else
        detail::screened_nearest<detail::InnerScreen>(rows, queries, n, dim_, nprobe_, write);
}

std::size_t IVFIndex::nearest_list(const float* x) const {
    return nearest_of(metric_, centroids_.data(), nlist_, dim_, x);
}

void IVFIndex::nearest_lists(const float* centroids, const float* rows, std::size_t n,
                             std::uint32_t* out) const {
    if (metric_ == Metric::L2) {
        detail::assign_nearest(rows, n, dim_, centroids, nlist_, dim_, out);
        return;
    }
    const std::vector<float> norms = screen_for(centroids).norms;
    const detail::ScreenRows screen{centroids, nlist_, dim_, dim_, nullptr, norms.data()};
    detail::screened_nearest<detail::InnerScreen>(
        screen, rows, n, dim_, 1,
        [&](std::size_t i, std::span<const detail::TopK::Entry> best) {
            // What nearest_of returns: the nearest below the largest float, else 0.
            out[i] = !best.empty() && best[0].distance < std::numeric_limits<float>::max()
                         ? static_cast<std::uint32_t>(best[0].key)
                         : 0;
        },
        detail::ScreenDistances::bounds);
}

}  // namespace trovix
