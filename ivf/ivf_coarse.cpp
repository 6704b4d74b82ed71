// Coarse assignment: which lists a query probes, and which list a vector is filed in.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/blas.h"
#include "core/distance.h"
#include "core/metric.h"
#include "core/parallel.h"
#include "core/screened_inner.h"
#include "core/screened_knn.h"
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
std::vector<IVFIndex::Probe> to_probes(const std::vector<detail::TopK::Entry>& best) {
    std::vector<IVFIndex::Probe> probes(best.size());
    for (std::size_t j = 0; j < best.size(); ++j)
        probes[j] = {best[j].distance, static_cast<std::uint16_t>(best[j].key)};
    return probes;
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
    return to_probes(top.finish());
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
    if (n == 0) return;
    const CoarseScreen& screen = coarse_screen_;
    std::vector<std::vector<detail::TopK::Entry>> best(n);
    if (metric_ == Metric::L2) {
        const detail::ScreenRows rows{centroids_.data(),  nlist_, dim_, dim_, screen.shift.data(),
                                      screen.norms.data()};
        detail::screened_nearest(rows, queries, n, dim_, nprobe_, best.data());
    } else {
        const detail::InnerRows rows{centroids_.data(), nlist_, dim_, dim_, screen.norms.data()};
        detail::screened_inner_nearest(rows, queries, n, dim_, nprobe_, best.data());
    }

    detail::parallel_for(n, [&](std::size_t i) {
        // The screen leaves NaN distances out, which coarse() ranks as infinite: a query short
        // of finite probes takes coarse() itself.
        const std::vector<Probe> probes =
            best[i].size() == nprobe_ && std::isfinite(best[i].back().distance)
                ? to_probes(best[i])
                : coarse({queries + i * dim_, dim_});
        std::copy(probes.begin(), probes.end(), out + i * nprobe_);
    });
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
    if (n == 0) return;
    const std::vector<float> norms = screen_for(centroids).norms;
    const detail::InnerRows screen{centroids, nlist_, dim_, dim_, norms.data()};
    std::vector<std::vector<detail::TopK::Entry>> best(n);
    detail::screened_inner_nearest(screen, rows, n, dim_, 1, best.data());
    // What nearest_of returns: the nearest below the largest float, else 0.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = !best[i].empty() && best[i][0].distance < std::numeric_limits<float>::max()
                     ? static_cast<std::uint32_t>(best[i][0].key)
                     : 0;
}

}  // namespace trovix
