// Coarse assignment: which lists a query probes.

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "core/distance.h"
#include "core/parallel.h"
#include "core/top_k.h"
#include "ivf/ivf_index.h"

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

}  // namespace

std::vector<IVFIndex::Probe> IVFIndex::coarse(std::span<const float> q) const {
    detail::TopK top(nprobe_, nlist_);
    for (std::size_t l = 0; l < nlist_; ++l)
        top.offer(probe_score(l2_distance_avx2(q.data(), centroids_.data() + l * dim_, dim_)), l);
    return to_probes(top.finish());
}

void IVFIndex::coarse_batch(const float* queries, std::size_t n, Probe* out) const {
    if (n == 0) return;
    // CBLAS takes 32-bit sizes; a dimension beyond them goes through the direct path.
    if (dim_ > INT_MAX || n > INT_MAX) {
        detail::parallel_for(n, [&](std::size_t i) {
            const std::vector<Probe> probes = coarse({queries + i * dim_, dim_});
            std::copy(probes.begin(), probes.end(), out + i * nprobe_);
        });
        return;
    }

    std::vector<float> norms(nlist_);
    for (std::size_t c = 0; c < nlist_; ++c) {
        const float* x = centroids_.data() + c * dim_;
        float s = 0.0f;
        for (std::size_t t = 0; t < dim_; ++t) s += x[t] * x[t];
        norms[c] = s;
    }

    // dots(i, c) = <query i, c_c>
    std::vector<float> dots(n * nlist_);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n),
                static_cast<int>(nlist_), static_cast<int>(dim_), 1.0f, queries,
                static_cast<int>(dim_), centroids_.data(), static_cast<int>(dim_), 0.0f, dots.data(),
                static_cast<int>(nlist_));

    detail::parallel_for(n, [&](std::size_t i) {
        // |q - c|^2 - |q|^2 = |c|^2 - 2 <q, c>: the query's own norm does not change the choice.
        // The probes are kept nearest first, so a scan's threshold tightens early.
        detail::TopK top(nprobe_, nlist_);
        const float* row = dots.data() + i * nlist_;
        for (std::size_t c = 0; c < nlist_; ++c)
            top.offer(probe_score(std::fma(-2.0f, row[c], norms[c])), c);
        const std::vector<Probe> best = to_probes(top.finish());

        const float* q = queries + i * dim_;
        Probe* dst = out + i * nprobe_;
        for (std::size_t j = 0; j < nprobe_; ++j) {
            const std::uint16_t l = best[j].list;
            dst[j] = {l2_distance_avx2(q, centroids_.data() + std::size_t{l} * dim_, dim_), l};
        }
    });
}

}  // namespace trovix
