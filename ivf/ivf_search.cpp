// Search: the lists a query probes are scanned raw, by ADC (with the per-list tables or a table
// built per list) or by SDC, keeping the k best live entries.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/adc.h"
#include "core/distance.h"
#include "core/parallel.h"
#include "core/top_k.h"
#include "ivf/ivf_index.h"

namespace trovix {

std::vector<Neighbor> IVFIndex::query(std::span<const float> q, std::size_t k) const {
    require_trained();
    const std::vector<Probe> probes = coarse(q);
    return scan(q, probes, k);
}

std::vector<std::vector<Neighbor>> IVFIndex::query_batch(std::span<const float> queries,
                                                         std::size_t n, std::size_t k) const {
    require_trained();
    // One block's query-by-centroid products take at most 32 MiB.
    const std::size_t block =
        std::min<std::size_t>(1024, (std::size_t{1} << 25) / (sizeof(float) * nlist_));
    std::vector<std::vector<Neighbor>> result(n);
    std::vector<Probe> probes(std::min(block, n) * nprobe_);

    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t f = std::min(block, n - start);
        const float* rows = queries.data() + start * dim_;
        coarse_batch(rows, f, probes.data());
        detail::parallel_for(f, [&](std::size_t j) {
            result[start + j] = scan({rows + j * dim_, dim_}, {probes.data() + j * nprobe_, nprobe_}, k);
        });
    }
    return result;
}

// The k best live entries offered so far, ranked by (distance, id). A candidate is first held
// against the admission threshold (kept here rather than read from the selector, as it is
// tested for every entry), and only then looked up in the id map.
class IVFIndex::ScanResults {
public:
    ScanResults(std::size_t k, std::size_t reserve, const detail::IdMap& ids)
        : top_(k, reserve), threshold_(top_.threshold()), ids_(ids) {}

    void offer(float d, std::uint32_t slot) {
        if (!(d <= threshold_)) return;
        if (ids_.deleted_[slot]) return;
        threshold_ = top_.push(d, static_cast<std::uint64_t>(ids_.id_of(slot)));
    }

    std::vector<Neighbor> finish() {
        const std::vector<detail::TopK::Entry> best = top_.finish();
        std::vector<Neighbor> result(best.size());
        for (std::size_t i = 0; i < best.size(); ++i)
            result[i] = {static_cast<std::int64_t>(best[i].key), best[i].distance};
        return result;
    }

private:
    detail::TopK top_;
    float threshold_;
    const detail::IdMap& ids_;
};

std::vector<Neighbor> IVFIndex::scan(std::span<const float> q, std::span<const Probe> probes,
                                     std::size_t k) const {
    if (k == 0) return {};
    // Room for 2k candidates, as std::vector::reserve would refuse it; never more than the live
    // vectors, which is all the buffer can ever hold.
    if (k > detail::TopK::max_k()) throw std::length_error("vector::reserve");
    ScanResults results(k, size(), ids_);
    if (!pq_)
        scan_raw(q, probes, results);
    else if (pq_distance_ == PQDistance::SDC)
        scan_sdc(q, probes, results);
    else if (const float* tables = precomputed_data(); tables == nullptr)
        scan_adc_per_list(q, probes, results);
    else
        scan_adc_precomputed(q, tables, probes, results);
    return results.finish();
}

void IVFIndex::residual(std::span<const float> q, std::size_t l, std::span<float> out) const {
    const float* c_l = centroids_.data() + l * dim_;
    for (std::size_t t = 0; t < dim_; ++t) out[t] = q[t] - c_l[t];
}

void IVFIndex::scan_raw(std::span<const float> q, std::span<const Probe> probes,
                        ScanResults& results) const {
    for (const Probe& probe : probes) {
        const InvertedList* entries = list(probe.list);
        if (entries == nullptr) continue;
        const std::size_t n_e = entries->slots.size();
        const std::uint32_t* slots = entries->slots.data();
        const float* v = entries->vectors.data();
        std::size_t e = 0;
        for (; e + 4 <= n_e; e += 4) {
            const float* four[4] = {v + e * dim_, v + (e + 1) * dim_, v + (e + 2) * dim_,
                                    v + (e + 3) * dim_};
            float d[4];
            l2_distance_avx2_x4(q.data(), four, dim_, d);
            for (int j = 0; j < 4; ++j) results.offer(d[j], slots[e + j]);
        }
        for (; e < n_e; ++e) results.offer(l2_distance_avx2(q.data(), v + e * dim_, dim_), slots[e]);
    }
}

void IVFIndex::scan_adc_precomputed(std::span<const float> q, const float* tables,
                                    std::span<const Probe> probes, ScanResults& results) const {
    const std::size_t M = pq_->num_subspaces(), K = pq_->centroids_per_subspace(), L = M * K;
    std::vector<float> inner(L), table(L), distances;
    pq_->compute_inner_table(q, inner);
    for (const Probe& probe : probes) {
        const InvertedList* entries = list(probe.list);
        if (entries == nullptr) continue;
        // table = list term of c_l + inner table of q, plus |q - c_l|^2 once per code through
        // subspace 0's row.
        const float* pre = tables + std::size_t{probe.list} * L;
        for (std::size_t i = 0; i < L; ++i) table[i] = pre[i] + inner[i];
        for (std::size_t j = 0; j < K; ++j) table[j] += probe.distance;

        const std::size_t n_e = entries->slots.size();
        if (distances.size() < n_e) distances.resize(n_e);
        detail::adc_distances(table.data(), M, K, entries->codes.data(), n_e, distances.data());
        for (std::size_t e = 0; e < n_e; ++e) results.offer(distances[e], entries->slots[e]);
    }
}

void IVFIndex::scan_adc_per_list(std::span<const float> q, std::span<const Probe> probes,
                                 ScanResults& results) const {
    const std::size_t M = pq_->num_subspaces(), K = pq_->centroids_per_subspace();
    std::vector<float> r(dim_), table(M * K), distances;
    for (const Probe& probe : probes) {
        const InvertedList* entries = list(probe.list);
        if (entries == nullptr) continue;
        residual(q, probe.list, r);
        pq_->compute_adc_table(r, table);

        const std::size_t n_e = entries->slots.size();
        if (distances.size() < n_e) distances.resize(n_e);
        detail::adc_distances(table.data(), M, K, entries->codes.data(), n_e, distances.data());
        for (std::size_t e = 0; e < n_e; ++e) results.offer(distances[e], entries->slots[e]);
    }
}

void IVFIndex::scan_sdc(std::span<const float> q, std::span<const Probe> probes,
                        ScanResults& results) const {
    // A code hides a NaN component: scored through the table it would get a finite distance,
    // where every other path gets NaN and reports nothing.
    if (std::any_of(q.begin(), q.end(), [](float x) { return std::isnan(x); })) return;
    const std::size_t M = pq_->num_subspaces();
    std::vector<float> r(dim_);
    for (const Probe& probe : probes) {
        const InvertedList* entries = list(probe.list);
        if (entries == nullptr) continue;
        residual(q, probe.list, r);
        const std::vector<std::uint8_t> query_code = pq_->encode(r);
        const std::uint8_t* code = entries->codes.data();
        for (std::size_t e = 0; e < entries->slots.size(); ++e, code += M)
            results.offer(pq_->distance_sdc(query_code, {code, M}), entries->slots[e]);
    }
}

}  // namespace trovix
