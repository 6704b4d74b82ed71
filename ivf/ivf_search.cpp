// Search: the lists a query probes are scanned raw, by ADC (with the per-list tables or a table
// built per list) or by SDC, keeping the k best live entries.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/distance.h"
#include "core/parallel.h"
#include "ivf/ivf_index.h"

namespace trovix {

namespace {

using Candidate = std::pair<float, std::uint64_t>;  // (distance, id)

// The best k candidates seen so far. Candidates are appended to a buffer of 2k; when it fills,
// a linear selection keeps the k best and the k-th distance becomes the admission threshold,
// so most later entries are turned away by a single comparison.
class TopK {
public:
    TopK(std::size_t k, std::size_t reserve) : k_(k) {
        items_.reserve(std::min(2 * k, reserve));
    }

    float threshold() const { return threshold_; }

    // Only for d < threshold(); returns the threshold after the push.
    float push(float d, std::uint64_t id) {
        items_.emplace_back(d, id);
        if (items_.size() >= 2 * k_) {
            keep_best(k_);
            threshold_ = items_.back().first;
        }
        return threshold_;
    }

    std::vector<Neighbor> finish() {
        if (items_.size() > k_) keep_best(k_);
        std::sort(items_.begin(), items_.end());
        std::vector<Neighbor> result(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i)
            result[i] = {static_cast<std::int64_t>(items_[i].second), items_[i].first};
        return result;
    }

private:
    // Leaves the k smallest pairs, the largest of them last.
    void keep_best(std::size_t k) {
        std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(k - 1),
                         items_.end());
        items_.resize(k);
    }

    std::size_t k_;
    float threshold_ = std::numeric_limits<float>::infinity();
    std::vector<Candidate> items_;
};

// l2_distance_avx2 of q against four vectors at once: the same arithmetic per vector (eight
// lanes, one fused multiply-add chain, the same lane reduction and tail), so every result is
// bit for bit the kernel's, while the four independent chains hide the multiply-add latency.
void l2_distance_x4(const float* q, const float* const v[4], std::size_t n, float out[4]) {
    if (n < 8) {
        for (int j = 0; j < 4; ++j) out[j] = l2_distance_avx2(q, v[j], n);
        return;
    }
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(q + i);
        const __m256 d0 = _mm256_sub_ps(x, _mm256_loadu_ps(v[0] + i));
        const __m256 d1 = _mm256_sub_ps(x, _mm256_loadu_ps(v[1] + i));
        const __m256 d2 = _mm256_sub_ps(x, _mm256_loadu_ps(v[2] + i));
        const __m256 d3 = _mm256_sub_ps(x, _mm256_loadu_ps(v[3] + i));
        a0 = _mm256_fmadd_ps(d0, d0, a0);
        a1 = _mm256_fmadd_ps(d1, d1, a1);
        a2 = _mm256_fmadd_ps(d2, d2, a2);
        a3 = _mm256_fmadd_ps(d3, d3, a3);
    }
    const __m256 acc[4] = {a0, a1, a2, a3};
    for (int j = 0; j < 4; ++j) {
        alignas(32) float lane[8];
        _mm256_store_ps(lane, acc[j]);
        float total = ((lane[0] + lane[4]) + (lane[1] + lane[5])) +
                      ((lane[2] + lane[6]) + (lane[3] + lane[7]));
        for (std::size_t t = i; t < n; ++t) {
            const float d = q[t] - v[j][t];
            total = total + d * d;
        }
        out[j] = total;
    }
}

// out[e] = sum over m of table(m, code_e[m]), in increasing m from 0. Four entries are summed
// side by side; the code length is a template argument for the common shapes so the inner
// loop unrolls.
template <std::size_t M>
void adc_distances_fixed(const float* table, std::size_t K, const std::uint8_t* codes,
                         std::size_t n, float* out) {
    std::size_t e = 0;
    for (; e + 4 <= n; e += 4) {
        const std::uint8_t* c = codes + e * M;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (std::size_t m = 0; m < M; ++m) {
            const float* t = table + m * K;
            s0 += t[c[m]];
            s1 += t[c[M + m]];
            s2 += t[c[2 * M + m]];
            s3 += t[c[3 * M + m]];
        }
        out[e] = s0;
        out[e + 1] = s1;
        out[e + 2] = s2;
        out[e + 3] = s3;
    }
    for (; e < n; ++e) {
        const std::uint8_t* c = codes + e * M;
        float s = 0.0f;
        for (std::size_t m = 0; m < M; ++m) s += table[m * K + c[m]];
        out[e] = s;
    }
}

void adc_distances(const float* table, std::size_t M, std::size_t K, const std::uint8_t* codes,
                   std::size_t n, float* out) {
    switch (M) {
        case 8: return adc_distances_fixed<8>(table, K, codes, n, out);
        case 16: return adc_distances_fixed<16>(table, K, codes, n, out);
        case 32: return adc_distances_fixed<32>(table, K, codes, n, out);
        case 64: return adc_distances_fixed<64>(table, K, codes, n, out);
        default: break;
    }
    for (std::size_t e = 0; e < n; ++e) {
        const std::uint8_t* c = codes + e * M;
        float s = 0.0f;
        for (std::size_t m = 0; m < M; ++m) s += table[m * K + c[m]];
        out[e] = s;
    }
}

}  // namespace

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

std::vector<Neighbor> IVFIndex::scan(std::span<const float> q, std::span<const Probe> probes,
                                     std::size_t k) const {
    if (k == 0) return {};
    // Room for 2k candidates, as std::vector::reserve would refuse it; never more than the live
    // vectors, which is all the buffer can ever hold.
    if (k > std::vector<Candidate>().max_size() / 2) throw std::length_error("vector::reserve");
    TopK top(k, size());

    enum class Path { Raw, Precomputed, PerList, Sdc };
    Path path = Path::Raw;
    const float* precomputed = nullptr;
    if (pq_) {
        if (pq_distance_ == PQDistance::SDC) {
            path = Path::Sdc;
        } else {
            precomputed = precomputed_data();
            path = precomputed == nullptr ? Path::PerList : Path::Precomputed;
        }
    }
    const std::size_t M = pq_ ? pq_->num_subspaces() : 0;
    const std::size_t K = pq_ ? pq_->centroids_per_subspace() : 0;
    const std::size_t L = M * K;

    std::vector<float> table(L), inner, distances, residual;
    std::vector<std::uint8_t> query_code;
    if (path == Path::Precomputed) {
        inner.resize(L);
        pq_->compute_inner_table(q, inner);
    }
    if (path == Path::PerList || path == Path::Sdc) residual.resize(dim_);
    // A code hides a NaN component: scored through the table it would get a finite distance,
    // where every other path gets NaN and reports nothing.
    if (path == Path::Sdc && std::any_of(q.begin(), q.end(), [](float x) { return std::isnan(x); }))
        return {};

    const std::vector<bool>& deleted = ids_.deleted_;
    float threshold = top.threshold();  // kept in a local so the hot loops test a register
    auto offer = [&](float d, std::uint32_t slot) {
        if (!(d < threshold)) return;
        if (deleted[slot]) return;
        threshold = top.push(d, static_cast<std::uint64_t>(ids_.id_of(slot)));
    };

    for (const Probe& probe : probes) {
        const InvertedList* entries = list(probe.list);
        if (entries == nullptr) continue;
        const std::size_t n_e = entries->slots.size();
        const std::uint32_t* slots = entries->slots.data();
        const float* c_l = centroids_.data() + std::size_t{probe.list} * dim_;

        if (path == Path::Raw) {
            const float* v = entries->vectors.data();
            std::size_t e = 0;
            for (; e + 4 <= n_e; e += 4) {
                const float* four[4] = {v + e * dim_, v + (e + 1) * dim_, v + (e + 2) * dim_,
                                        v + (e + 3) * dim_};
                float d[4];
                l2_distance_x4(q.data(), four, dim_, d);
                for (int j = 0; j < 4; ++j) offer(d[j], slots[e + j]);
            }
            for (; e < n_e; ++e) offer(l2_distance_avx2(q.data(), v + e * dim_, dim_), slots[e]);
            continue;
        }
        if (path == Path::Sdc) {
            for (std::size_t t = 0; t < dim_; ++t) residual[t] = q[t] - c_l[t];
            query_code = pq_->encode(residual);
            const std::uint8_t* code = entries->codes.data();
            for (std::size_t e = 0; e < n_e; ++e, code += M)
                offer(pq_->distance_sdc(query_code, {code, M}), slots[e]);
            continue;
        }

        if (path == Path::Precomputed) {
            // table = list term of c_l + inner table of q, plus |q - c_l|^2 once per code
            // through subspace 0's row.
            const float* pre = precomputed + std::size_t{probe.list} * L;
            for (std::size_t i = 0; i < L; ++i) table[i] = pre[i] + inner[i];
            for (std::size_t j = 0; j < K; ++j) table[j] += probe.distance;
        } else {
            for (std::size_t t = 0; t < dim_; ++t) residual[t] = q[t] - c_l[t];
            pq_->compute_adc_table(residual, table);
        }
        if (distances.size() < n_e) distances.resize(n_e);
        adc_distances(table.data(), M, K, entries->codes.data(), n_e, distances.data());
        for (std::size_t e = 0; e < n_e; ++e) offer(distances[e], slots[e]);
    }
    return top.finish();
}

}  // namespace trovix
