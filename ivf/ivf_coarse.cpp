// Coarse assignment: which lists a query probes.

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <queue>
#include <vector>

#include "core/blas.h"
#include "core/distance.h"
#include "core/parallel.h"
#include "ivf/ivf_index.h"

namespace trovix {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Query rows per matrix product: enough for the product to run at full speed, few enough that a
// batch spreads over the threads.
constexpr std::size_t kRowsPerProduct = 64;

}  // namespace

std::vector<IVFIndex::Probe> IVFIndex::coarse(std::span<const float> q) const {
    // Max-heap under the (distance, list) order: the top is the worst list kept so far. Lists
    // are visited in increasing number, so an equal distance never displaces a kept list.
    std::priority_queue<Probe> heap;
    for (std::size_t l = 0; l < nlist_; ++l) {
        const float d = l2_distance_avx2(q.data(), centroids_.data() + l * dim_, dim_);
        if (heap.size() < nprobe_) {
            heap.push({d, static_cast<std::uint16_t>(l)});
        } else if (d < heap.top().distance) {
            heap.pop();
            heap.push({d, static_cast<std::uint16_t>(l)});
        }
    }
    std::vector<Probe> probes;
    probes.reserve(heap.size());
    while (!heap.empty()) {
        probes.push_back(heap.top());
        heap.pop();
    }
    return probes;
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

    // Query i's probes from its row of dots.
    std::vector<float> dots(n * nlist_);
    auto select = [&](std::size_t i) {
        // |q - c|^2 - |q|^2 = |c|^2 - 2 <q, c>: the query's own norm does not change the choice.
        // A bounded max-heap selects the nprobe smallest (score, list) pairs; lists come in
        // increasing number, so a candidate displaces the top only with a strictly smaller score.
        std::vector<Probe> best;
        best.reserve(nprobe_);
        const float* row = dots.data() + i * nlist_;
        for (std::size_t c = 0; c < nlist_; ++c) {
            float score = std::fma(-2.0f, row[c], norms[c]);
            // A NaN score (from non-finite input) would break the ordering of the heap.
            if (std::isnan(score)) score = kInf;
            if (best.size() < nprobe_) {
                best.push_back({score, static_cast<std::uint16_t>(c)});
                std::push_heap(best.begin(), best.end());
            } else if (score < best.front().distance) {
                std::pop_heap(best.begin(), best.end());
                best.back() = {score, static_cast<std::uint16_t>(c)};
                std::push_heap(best.begin(), best.end());
            }
        }
        // Nearest first, so a scan's threshold tightens early.
        std::sort_heap(best.begin(), best.end());

        const float* q = queries + i * dim_;
        Probe* dst = out + i * nprobe_;
        for (std::size_t j = 0; j < nprobe_; ++j) {
            const std::uint16_t l = best[j].list;
            dst[j] = {l2_distance_avx2(q, centroids_.data() + std::size_t{l} * dim_, dim_), l};
        }
    };

    // dots(i, c) = <query i, c_c>, a block of rows per product. The blocks spread over our
    // threads, each product on its worker's own thread (BLAS threads on top of ours only contend
    // for the same cores).
    const std::size_t blocks = (n + kRowsPerProduct - 1) / kRowsPerProduct;
    const detail::SingleThreadedBlas blas(detail::parallel_width(blocks) > 1);
    detail::parallel_for(blocks, [&](std::size_t block) {
        const std::size_t first = block * kRowsPerProduct;
        const std::size_t rows = std::min(kRowsPerProduct, n - first);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
                    static_cast<int>(nlist_), static_cast<int>(dim_), 1.0f,
                    queries + first * dim_, static_cast<int>(dim_), centroids_.data(),
                    static_cast<int>(dim_), 0.0f, dots.data() + first * nlist_,
                    static_cast<int>(nlist_));
        for (std::size_t i = first; i < first + rows; ++i) select(i);
    });
}

}  // namespace trovix
