// Search: the lists a query probes are scanned raw, by ADC (with the per-list tables or a table
// built per list) or by SDC, keeping the k best live entries (or, for a range search, every
// live entry below the radius), optionally only those a filter allows.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/adc.h"
#include "core/blas.h"
#include "core/cancel.h"
#include "core/distance.h"
#include "core/fast_scan.h"
#include "core/metric.h"
#include "core/parallel.h"
#include "core/prefetch.h"
#include "core/sq_distance.h"
#include "core/top_k.h"
#include "ivf/ivf_index.h"

namespace trovix {
namespace {

// Rows scored per kernel call in a list scan: their distances stay in the first-level cache.
constexpr std::size_t kScanBlockRows = 256;

// Bytes of the next list's codes fetched while a list of scalar codes is scanned.
constexpr std::size_t kSqLead = 2048;

}  // namespace

// Buffers the list scans reuse from query to query (one set per work item of a batch), so that
// a query's tables and code distances cost no allocation of their own.
struct IVFIndex::ScanScratch {
    std::vector<float> table, inner, residual, distances, rows0;
    std::vector<std::uint8_t> code;
    detail::FastScanTable quantised;
    bool screen = true;  // screen 4-bit codes by their byte sums
    // quantised holds the query's table already, each list's offset set on it (inner product)
    bool shared_quantised = false;
};

// The k best live entries offered so far, ranked by (distance, id), or for a range search every
// live entry below the radius. A candidate is first held against the admission threshold (kept
// here rather than read from the selector, as it is tested for every entry), and only then
// looked up in the id map and, when there is one, the filter: a filter is asked only about
// entries close enough to be kept.
class IVFIndex::ScanResults {
public:
    ScanResults(std::size_t k, std::size_t reserve, const detail::IdMap& ids,
                const detail::SlotFilter* filter)
        : top_(k, reserve), k_(k), threshold_(top_.threshold()), ids_(ids), filter_(filter) {}

    // Every entry at a distance below radius: the largest float below it is the threshold.
    static ScanResults within(float radius, const detail::IdMap& ids) {
        ScanResults r(0, 0, ids, nullptr);
        r.range_ = true;
        r.threshold_ = std::nextafter(radius, -std::numeric_limits<float>::infinity());
        return r;
    }

    void offer(float d, std::uint32_t slot) {
        if (!(d <= threshold_)) return;
        if (ids_.is_deleted(slot)) return;
        if (filter_ != nullptr && !filter_->allows(slot)) return;
        const auto id = static_cast<std::uint64_t>(ids_.id_of(slot));
        if (range_)
            hits_.push_back({d, id});
        else
            threshold_ = top_.push(d, id);
    }

    // offer(d[e * stride], slots[e]) for e in [0, m), the threshold held in a register.
    void offer_all(const float* d, std::size_t stride, const std::uint32_t* slots, std::size_t m) {
        float threshold = threshold_;
        for (std::size_t e = 0; e < m; ++e) {
            if (d[e * stride] <= threshold) {
                offer(d[e * stride], slots[e]);
                threshold = threshold_;
            }
        }
    }

    // With a sparse id set as filter, entries are tested before they are scored.
    bool prefilter() const { return filter_ != nullptr && filter_->sparse(); }
    bool rules_out(std::uint32_t slot) const { return filter_->rules_out(slot); }

    // Scores a list's codes under an ADC table and offers them; with a sparse filter only the
    // codes it leaves in (each summed alone, to the same value as in bulk).
    void offer_codes(const float* table, std::size_t M, std::size_t K, const InvertedList& entries,
                     ScanScratch& scratch) {
        if (K == 16) {
            offer_blocks(table, M, entries, scratch.quantised,
                         scratch.screen && !scratch.shared_quantised, scratch.screen);
            return;
        }
        std::vector<float>& distances = scratch.distances;
        const std::size_t n_e = entries.slots.size();
        if (prefilter()) {
            for (std::size_t e = 0; e < n_e; ++e) {
                if (rules_out(entries.slots[e])) continue;
                float d;
                detail::adc_distances(table, M, K, entries.codes.data() + e * M, 1, &d);
                offer(d, entries.slots[e]);
            }
            return;
        }
        if (distances.size() < n_e) distances.resize(n_e);
        detail::adc_distances(table, M, K, entries.codes.data(), n_e, distances.data());
        offer_all(distances.data(), 1, entries.slots.data(), n_e);
    }

    // offer_codes for 4-bit codes in blocks of 32: a block's byte sums rule out the codes whose
    // float ADC distance is certainly above the threshold, and the others are scored in float
    // and offered in entry order, as a scan of every code would offer them.
    void offer_blocks(const float* table, std::size_t M, const InvertedList& entries,
                      detail::FastScanTable& quantised, bool quantise, bool screen) {
        const std::size_t n_e = entries.slots.size();
        const std::size_t block_bytes = detail::fast_scan_block_bytes(M);
        const std::uint8_t* blocks = entries.codes.data();
        const std::uint32_t* slots = entries.slots.data();
        auto score = [&](std::size_t e) {
            const std::uint8_t* block = blocks + (e / detail::kFastScanBlock) * block_bytes;
            return detail::fast_scan_distance(table, M, block, e % detail::kFastScanBlock);
        };
        if (prefilter()) {
            for (std::size_t e = 0; e < n_e; ++e)
                if (!rules_out(slots[e])) offer(score(e), slots[e]);
            return;
        }
        if (quantise) quantised.set(table, M);
        if (!screen || !quantised.usable()) {
            for (std::size_t e = 0; e < n_e; ++e) offer(score(e), slots[e]);
            return;
        }
        // While no threshold is set, every code would be scored: first the k codes with the
        // smallest byte sums among the list's first blocks are offered, which sets one close to
        // the list's best, and the scan below skips those.
        const std::size_t early = threshold_ == std::numeric_limits<float>::infinity() && !range_
                                      ? offer_smallest_sums(table, M, entries, quantised)
                                      : 0;
        for (std::size_t first = 0; first < n_e; first += detail::kFastScanBlock) {
            // The threshold only falls: once no code can pass it, none of the list's can.
            const int limit = quantised.limit(threshold_);
            if (limit < 0) return;
            const std::uint8_t* block = blocks + (first / detail::kFastScanBlock) * block_bytes;
            std::uint32_t mask = detail::fast_scan_select(block, quantised.lut(), M,
                                                          static_cast<std::uint16_t>(limit));
            const std::size_t held = std::min(detail::kFastScanBlock, n_e - first);
            if (held < detail::kFastScanBlock) mask &= (std::uint32_t{1} << held) - 1;
            if (first < early) mask &= ~early_offered_[first / detail::kFastScanBlock];
            if (mask == 0) continue;
            float d[detail::kFastScanBlock];
            detail::fast_scan_distances(table, M, block, mask, d);
            for (; mask != 0; mask &= mask - 1) {
                const std::size_t i = static_cast<std::size_t>(__builtin_ctz(mask));
                offer(d[i], slots[first + i]);
            }
        }
    }

    // Offers the codes of smallest byte sums among the list's first blocks, as many as the
    // selector needs to set a threshold (all of them when that is nearly all; as few blocks as
    // hold them), and marks them in early_offered_. Returns the number of codes considered: the
    // scan skips the marked ones among them. The order of offers does not change what is kept.
    std::size_t offer_smallest_sums(const float* table, std::size_t M, const InvertedList& entries,
                                    const detail::FastScanTable& quantised) {
        const std::size_t n_e = entries.slots.size();
        // More blocks would set a closer threshold, but choosing among them costs more than the
        // scores it saves.
        const std::size_t want = detail::TopK::offers_to_threshold(k_);
        const std::size_t count =
            std::min(n_e, detail::fast_scan_blocks(want) * detail::kFastScanBlock);
        const std::size_t block_bytes = detail::fast_scan_block_bytes(M);
        early_offered_.assign(detail::fast_scan_blocks(count), 0);
        if (count <= want + want / 4) {
            // (Nearly) every code considered would be chosen (a short list, or a large k): all
            // are offered, which costs less than the sums and the choice.
            for (std::size_t e = 0; e < count; ++e)
                early_offered_[e / detail::kFastScanBlock] |= std::uint32_t{1}
                                                              << (e % detail::kFastScanBlock);
        } else {
            // (byte sum, entry) in one word, so that the smallest sort first.
            std::vector<std::uint64_t>& order = early_order_;
            order.resize(count);
            std::uint16_t sums[detail::kFastScanBlock];
            for (std::size_t first = 0; first < count; first += detail::kFastScanBlock) {
                detail::fast_scan_sums(entries.codes.data() +
                                           first / detail::kFastScanBlock * block_bytes,
                                       quantised.lut(), M, sums);
                const std::size_t held = std::min(detail::kFastScanBlock, count - first);
                for (std::size_t i = 0; i < held; ++i)
                    order[first + i] = (std::uint64_t{sums[i]} << 32) | (first + i);
            }
            std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(want),
                             order.end());
            for (std::size_t j = 0; j < want; ++j) {
                const auto e = static_cast<std::size_t>(order[j] & 0xffffffffu);
                early_offered_[e / detail::kFastScanBlock] |= std::uint32_t{1}
                                                              << (e % detail::kFastScanBlock);
            }
        }
        for (std::size_t b = 0; b < early_offered_.size(); ++b) {
            float d[detail::kFastScanBlock];
            detail::fast_scan_distances(table, M, entries.codes.data() + b * block_bytes,
                                        early_offered_[b], d);
            for (std::uint32_t mask = early_offered_[b]; mask != 0; mask &= mask - 1) {
                const auto i = static_cast<std::size_t>(__builtin_ctz(mask));
                offer(d[i], entries.slots[b * detail::kFastScanBlock + i]);
            }
        }
        return count;
    }

    // The entries kept, ascending; their keys are ids (as_id turns one back).
    std::span<const detail::TopK::Entry> best() {
        if (!range_) return top_.best();
        std::sort(hits_.begin(), hits_.end());
        return hits_;
    }
    // The k best in no particular order.
    std::span<const detail::TopK::Entry> kept() { return top_.kept(); }

    static std::int64_t as_id(detail::TopK::Key key) { return static_cast<std::int64_t>(key); }

    std::vector<Neighbor> finish() {
        const std::span<const detail::TopK::Entry> kept = best();
        std::vector<Neighbor> result(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i)
            result[i] = {as_id(kept[i].key), kept[i].distance};
        return result;
    }

private:
    detail::TopK top_;
    std::size_t k_;
    float threshold_;
    const detail::IdMap& ids_;
    const detail::SlotFilter* filter_;
    bool range_ = false;
    std::vector<detail::TopK::Entry> hits_;   // range searches only
    std::vector<std::uint64_t> early_order_;  // offer_smallest_sums' buffers
    std::vector<std::uint32_t> early_offered_;
};

std::vector<Neighbor> IVFIndex::query(std::span<const float> q, std::size_t k) const {
    require_trained();
    const MetricQueries query(metric_, q.data(), 1, dim_);
    const std::span<const float> x(query.data(), dim_);
    return scan(x, coarse(x), k);
}

std::size_t IVFIndex::batch_item_queries(std::size_t n) const {
    // Each work item chooses the lists of its queries by one product and scans them.
    const std::size_t threads =
        std::clamp<std::size_t>(num_threads(), 1, std::max<std::size_t>(n, 1));
    if (!pq_) {
        // Raw and scalar-coded lists are scanned list by list within an item, each list read
        // from memory once for all the item's queries that probe it; with a thousand lists and
        // more, an item needs hundreds of queries before a list has several. So items hold up to
        // 2,048 queries, the items a multiple of the threads in number.
        constexpr std::size_t kMaxItem = 2048;
        const std::size_t rounds =
            std::max<std::size_t>(1, (n + kMaxItem * threads - 1) / (kMaxItem * threads));
        return std::max<std::size_t>(1, (n + rounds * threads - 1) / (rounds * threads));
    }
    // Codes (scanned a query at a time, or list by list for 8-bit PQ): at least four items per
    // thread where the batch allows, so that the threads finish together, and up to 256 queries
    // an item, so that its product with the centroids amortises the packing of the centroids
    // (64 at most cost 0.3-0.8 us a query at 384-d and 1,024 lists).
    const std::size_t quarter_share = (n + 4 * threads - 1) / (4 * threads);
    return std::clamp<std::size_t>(quarter_share, 8, 256);
}

template <typename Start, typename Done>
void IVFIndex::search_batch(std::span<const float> queries, std::size_t n, Start&& start,
                            Done&& done) const {
    require_trained();
    // BLAS runs on the calling thread meanwhile: its own threads, left spinning after each
    // product, would take the cores the scans need.
    const std::size_t per_item = batch_item_queries(n);
    const std::size_t items = (n + per_item - 1) / per_item;
    const detail::SingleThreadedBlas blas(items > 1);
    detail::parallel_for(items, [&](std::size_t item) {
        const std::size_t first = item * per_item;
        const std::size_t f = std::min(per_item, n - first);
        const MetricQueries block(metric_, queries.data() + first * dim_, f, dim_);
        std::vector<Probe> probes(f * nprobe_);
        coarse_batch(block.data(), f, probes.data());
        std::vector<ScanResults> results;
        results.reserve(f);
        for (std::size_t j = 0; j < f; ++j) results.push_back(start(first + j));
        ScanScratch scratch;
        if (!pq_ && !sq_) {
            scan_raw_by_list(block.data(), f, probes.data(), results.data());
        } else if (sq_) {
            scan_sq_by_list(block.data(), f, probes.data(), results.data(), scratch);
        } else if (pq_ && pq_distance_ == PQDistance::ADC && pq_->centroids_per_subspace() != 16) {
            scan_adc_by_list(block.data(), f, probes.data(), results.data(), scratch);
        } else {
            for (std::size_t j = 0; j < f; ++j)
                score(std::span<const float>(block.data() + j * dim_, dim_),
                      std::span<const Probe>(probes.data() + j * nprobe_, nprobe_), results[j],
                      scratch);
        }
        for (std::size_t j = 0; j < f; ++j) done(first + j, results[j]);
    });
}

void IVFIndex::query_batch(std::span<const float> queries, KnnResults& out) const {
    knn_batch(queries, nullptr, out);
}

std::vector<Neighbor> IVFIndex::query_filtered(std::span<const float> q, std::size_t k,
                                               const detail::SlotFilter& filter) const {
    require_trained();
    const MetricQueries query(metric_, q.data(), 1, dim_);
    const std::span<const float> x(query.data(), dim_);
    return scan(x, coarse(x), k, &filter);
}

void IVFIndex::query_batch_filtered(std::span<const float> queries,
                                    const detail::SlotFilter& filter, KnnResults& out) const {
    knn_batch(queries, &filter, out);
}

void IVFIndex::knn_batch(std::span<const float> queries, const detail::SlotFilter* filter,
                         KnnResults& out) const {
    require_trained();
    const std::size_t n = out.rows(), k = out.k();
    if (k == 0) return;
    if (k > detail::TopK::max_k()) throw std::length_error("vector::reserve");
    search_batch(
        queries, n, [&](std::size_t) { return ScanResults(k, size(), ids_, filter); },
        [&](std::size_t i, ScanResults& r) {
            out.set(i, out.any_order() ? r.kept() : r.best(), ScanResults::as_id);
        });
}

std::vector<Neighbor> IVFIndex::range_query(std::span<const float> q, float radius) const {
    require_trained();
    const MetricQueries query(metric_, q.data(), 1, dim_);
    const std::span<const float> x(query.data(), dim_);
    return range_scan(x, coarse(x), radius);
}

void IVFIndex::range_query_batch(std::span<const float> queries, std::size_t n, float radius,
                                 RangeResults& out) const {
    // One block of results per work item, filled in row order by the thread running it.
    const std::size_t per_item = batch_item_queries(n);
    std::vector<RangeResults::Block> blocks((n + per_item - 1) / per_item);
    search_batch(
        queries, n, [&](std::size_t) { return ScanResults::within(radius, ids_); },
        [&](std::size_t i, ScanResults& r) {
            blocks[i / per_item].add(r.best(), ScanResults::as_id);
        });
    out.join(blocks);
}

std::vector<Neighbor> IVFIndex::scan(std::span<const float> q, std::span<const Probe> probes,
                                     std::size_t k, const detail::SlotFilter* filter,
                                     bool screen) const {
    if (k == 0) return {};
    // Room for 2k candidates, as std::vector::reserve would refuse it; never more than the live
    // vectors, which is all the buffer can ever hold.
    if (k > detail::TopK::max_k()) throw std::length_error("vector::reserve");
    ScanResults results(k, size(), ids_, filter);
    ScanScratch scratch;
    scratch.screen = screen;
    score(q, probes, results, scratch);
    return results.finish();
}

std::vector<Neighbor> IVFIndex::range_scan(std::span<const float> q, std::span<const Probe> probes,
                                           float radius, bool screen) const {
    ScanResults results = ScanResults::within(radius, ids_);
    ScanScratch scratch;
    scratch.screen = screen;
    score(q, probes, results, scratch);
    return results.finish();
}

void IVFIndex::score(std::span<const float> q, std::span<const Probe> probes, ScanResults& results,
                     ScanScratch& scratch) const {
    if (sq_)
        scan_sq(q, probes, results, scratch);
    else if (!pq_)
        scan_raw(q, probes, results);
    else if (pq_distance_ == PQDistance::SDC)
        scan_sdc(q, probes, results, scratch);
    else if (metric_ != Metric::L2)
        scan_adc_inner(q, probes, results, scratch);
    else if (const float* tables = precomputed_data(); tables == nullptr)
        scan_adc_per_list(q, probes, results, scratch);
    else
        scan_adc_precomputed(q, tables, probes, results, scratch);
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
        if (results.prefilter()) {
            for (std::size_t e = 0; e < n_e; ++e)
                if (!results.rules_out(slots[e]))
                    results.offer(metric_distance(metric_, v + e * dim_, q.data(), dim_), slots[e]);
            continue;
        }
        float d[kScanBlockRows];
        const float* query = q.data();
        for (std::size_t e0 = 0; e0 < n_e; e0 += kScanBlockRows) {
            const std::size_t m = std::min(kScanBlockRows, n_e - e0);
            metric_distance_rows(metric_, &query, 1, v + e0 * dim_, m, dim_, d);
            results.offer_all(d, 1, slots + e0, m);
        }
    }
}

std::vector<std::uint64_t> IVFIndex::pairs_by_list(const Probe* probes, std::size_t n,
                                                   std::size_t& nearest) const {
    // Every query's nearest list comes in a first round, which sets tight admission thresholds
    // before the other lists.
    std::vector<std::uint64_t> pairs;
    pairs.reserve(n * nprobe_);
    auto add_pair = [&](std::size_t i, std::size_t p) {
        pairs.push_back((std::uint64_t{probes[i * nprobe_ + p].list} << 32) | (i * nprobe_ + p));
    };
    for (std::size_t i = 0; i < n; ++i) add_pair(i, 0);
    std::sort(pairs.begin(), pairs.end());
    nearest = pairs.size();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = 1; p < nprobe_; ++p) add_pair(i, p);
    std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(nearest), pairs.end());
    return pairs;
}

void IVFIndex::scan_raw_by_list(const float* queries, std::size_t n, const Probe* probes,
                                ScanResults* results) const {
    // Each list is read once for all the queries here that probe it, up to four at a time
    // against each block of its rows.
    std::size_t nearest = 0;
    const std::vector<std::uint64_t> pairs = pairs_by_list(probes, n, nearest);

    std::vector<float> distances(4 * kScanBlockRows);
    std::vector<std::uint32_t> group;
    auto query = [&](std::size_t i) { return std::span<const float>(queries + i * dim_, dim_); };
    for (std::size_t g = 0; g < pairs.size();) {
        const auto l = static_cast<std::uint16_t>(pairs[g] >> 32);
        const std::size_t round_end = g < nearest ? nearest : pairs.size();
        group.clear();
        for (; g < round_end && (pairs[g] >> 32) == l; ++g)
            group.push_back(static_cast<std::uint32_t>((pairs[g] & 0xffffffffu) / nprobe_));
        const InvertedList* entries = list(l);
        if (entries == nullptr) continue;
        detail::cancellation_point();  // an item of many queries can take seconds
        if (results[0].prefilter()) {
            const Probe probe{0.0f, l};
            for (std::uint32_t i : group)
                scan_raw(query(i), std::span<const Probe>(&probe, 1), results[i]);
            continue;
        }
        // Four queries at a time, then two, then one.
        const std::size_t n_e = entries->slots.size();
        std::size_t j = 0;
        for (std::size_t nq : {4, 2, 1}) {
            for (; j + nq <= group.size(); j += nq) {
                const float* q[4];
                ScanResults* r[4];
                for (std::size_t t = 0; t < nq; ++t) {
                    q[t] = query(group[j + t]).data();
                    r[t] = &results[group[j + t]];
                }
                for (std::size_t e0 = 0; e0 < n_e; e0 += kScanBlockRows) {
                    const std::size_t m = std::min(kScanBlockRows, n_e - e0);
                    metric_distance_rows(metric_, q, nq, entries->vectors.data() + e0 * dim_, m,
                                         dim_, distances.data());
                    for (std::size_t t = 0; t < nq; ++t)
                        r[t]->offer_all(distances.data() + t, nq, entries->slots.data() + e0, m);
                }
            }
        }
    }
}

void IVFIndex::scan_adc_by_list(const float* queries, std::size_t n, const Probe* probes,
                                ScanResults* results, ScanScratch& scratch) const {
    // Each pair builds the table scan_adc_precomputed, scan_adc_per_list or scan_adc_inner would
    // build for it, so every query is offered the same distances; the order of offers does not
    // change what a query keeps.
    const std::size_t M = pq_->num_subspaces(), K = pq_->centroids_per_subspace(), L = M * K;
    const bool l2 = metric_ == Metric::L2;
    const float* tables = l2 ? precomputed_data() : nullptr;
    const bool per_list = l2 && tables == nullptr;
    // The query's part of each table, once per query: the inner table (halved for the inner
    // product, see scan_adc_inner); per-list tables come from each residual instead.
    // Under the inner product a query's table is its own part with row 0 rewritten in place for
    // each list, from the row kept in rows0.
    std::vector<float>&inner = scratch.inner, &rows0 = scratch.rows0;
    inner.resize(per_list ? 0 : n * L);
    for (std::size_t i = 0; i < n && !per_list; ++i) {
        const std::span<float> part(inner.data() + i * L, L);
        pq_->compute_inner_table(std::span<const float>(queries + i * dim_, dim_), part);
        if (!l2)
            for (float& entry : part) entry *= 0.5f;
    }
    if (!l2) {
        rows0.resize(n * K);
        for (std::size_t i = 0; i < n; ++i)
            std::copy_n(inner.data() + i * L, K, rows0.data() + i * K);
    }
    std::vector<float>&table = scratch.table, &r = scratch.residual;
    table.resize(L);
    r.resize(dim_);
    std::size_t nearest = 0;
    for (const std::uint64_t pair : pairs_by_list(probes, n, nearest)) {
        const auto at = static_cast<std::size_t>(pair & 0xffffffffu);
        const std::size_t i = at / nprobe_;
        const Probe& probe = probes[at];
        const InvertedList* entries = list(probe.list);
        if (entries == nullptr) continue;
        float* part = inner.data() + i * L;
        if (!l2) {
            for (std::size_t j = 0; j < K; ++j) part[j] = rows0[i * K + j] + probe.distance;
            results[i].offer_codes(part, M, K, *entries, scratch);
            continue;
        }
        if (per_list) {
            residual(std::span<const float>(queries + i * dim_, dim_), probe.list, r);
            pq_->compute_adc_table(r, table);
        } else {
            const float* pre = tables + std::size_t{probe.list} * L;
            for (std::size_t t = 0; t < L; ++t) table[t] = pre[t] + part[t];
            for (std::size_t j = 0; j < K; ++j) table[j] += probe.distance;
        }
        results[i].offer_codes(table.data(), M, K, *entries, scratch);
    }
}

void IVFIndex::scan_adc_precomputed(std::span<const float> q, const float* tables,
                                    std::span<const Probe> probes, ScanResults& results,
                                    ScanScratch& scratch) const {
    const std::size_t M = pq_->num_subspaces(), K = pq_->centroids_per_subspace(), L = M * K;
    std::vector<float>&inner = scratch.inner, &table = scratch.table;
    inner.resize(L);
    table.resize(L);
    pq_->compute_inner_table(q, inner);
    for (const Probe& probe : probes) {
        const InvertedList* entries = list(probe.list);
        if (entries == nullptr) continue;
        // table = list term of c_l + inner table of q, plus |q - c_l|^2 once per code through
        // subspace 0's row.
        const float* pre = tables + std::size_t{probe.list} * L;
        for (std::size_t i = 0; i < L; ++i) table[i] = pre[i] + inner[i];
        for (std::size_t j = 0; j < K; ++j) table[j] += probe.distance;
        results.offer_codes(table.data(), M, K, *entries, scratch);
    }
}

void IVFIndex::scan_adc_per_list(std::span<const float> q, std::span<const Probe> probes,
                                 ScanResults& results, ScanScratch& scratch) const {
    const std::size_t M = pq_->num_subspaces(), K = pq_->centroids_per_subspace();
    std::vector<float>&r = scratch.residual, &table = scratch.table;
    r.resize(dim_);
    table.resize(M * K);
    for (const Probe& probe : probes) {
        const InvertedList* entries = list(probe.list);
        if (entries == nullptr) continue;
        residual(q, probe.list, r);
        pq_->compute_adc_table(r, table);
        results.offer_codes(table.data(), M, K, *entries, scratch);
    }
}

void IVFIndex::scan_adc_inner(std::span<const float> q, std::span<const Probe> probes,
                              ScanResults& results, ScanScratch& scratch) const {
    // 1 - <q, c_l + r> = (1 - <q, c_l>) - sum over m of <q_m, r_m>: the coarse score of the list
    // plus a table of the query alone, -<q_m, c(m, j)>, which is half the inner table exactly.
    const std::size_t M = pq_->num_subspaces(), K = pq_->centroids_per_subspace(), L = M * K;
    std::vector<float>&table = scratch.table, &row0 = scratch.inner;
    table.resize(L);
    pq_->compute_inner_table(q, table);
    for (float& entry : table) entry *= 0.5f;
    // Only subspace 0's row changes from list to list: it carries the coarse score. 4-bit codes
    // share one byte table, quantised before any offset, the offset going into its bound.
    row0.assign(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(K));
    const bool share = K == 16 && scratch.screen;
    if (share) scratch.quantised.set(table.data(), M);
    scratch.shared_quantised = share;
    for (const Probe& probe : probes) {
        const InvertedList* entries = list(probe.list);
        if (entries == nullptr) continue;
        for (std::size_t j = 0; j < K; ++j) table[j] = row0[j] + probe.distance;
        if (share) scratch.quantised.set_offset(probe.distance);
        results.offer_codes(table.data(), M, K, *entries, scratch);
    }
    scratch.shared_quantised = false;
}

void IVFIndex::scan_sdc(std::span<const float> q, std::span<const Probe> probes,
                        ScanResults& results, ScanScratch& scratch) const {
    // A code hides a NaN component: scored through the table it would get a finite distance,
    // where every other path gets NaN and reports nothing.
    if (std::any_of(q.begin(), q.end(), [](float x) { return std::isnan(x); })) return;
    const ListCodes layout = list_codes();
    std::vector<float>& r = scratch.residual;
    std::vector<std::uint8_t>& code = scratch.code;
    r.resize(dim_);
    code.resize(layout.bytes);
    for (const Probe& probe : probes) {
        const InvertedList* entries = list(probe.list);
        if (entries == nullptr) continue;
        residual(q, probe.list, r);
        const std::vector<std::uint8_t> query_code = pq_->encode(r);
        const bool prefilter = results.prefilter();
        for (std::size_t e = 0; e < entries->slots.size(); ++e) {
            if (prefilter && results.rules_out(entries->slots[e])) continue;
            layout.read(entries->codes.data(), e, code.data());
            results.offer(pq_->distance_sdc(query_code, code), entries->slots[e]);
        }
    }
}

void IVFIndex::scan_sq(std::span<const float> q, std::span<const Probe> probes,
                       ScanResults& results, ScanScratch& scratch) const {
    std::vector<float>& w = scratch.inner;
    const float base = prepare_sq_query(q, w);
    for (const Probe& probe : probes) {
        const SqScan scan{q.data(), w.data(), base, probe.distance, &results};
        scan_sq_list(probe.list, {&scan, 1}, scratch);
    }
}

void IVFIndex::scan_sq_by_list(const float* queries, std::size_t n, const Probe* probes,
                               ScanResults* results, ScanScratch& scratch) const {
    // Each list is read once for all the queries here that probe it, up to four at a time. Each
    // pair is offered the distances scan_sq would offer it; the order of offers does not change
    // what a query keeps.
    std::vector<float>& w = scratch.inner;
    const std::size_t stride = metric_ == Metric::L2 ? 0 : dim_;
    std::vector<float> prepared(n * stride), bases(n);
    for (std::size_t i = 0; i < n; ++i) {
        bases[i] = prepare_sq_query(std::span<const float>(queries + i * dim_, dim_), w);
        std::copy_n(w.data(), stride, prepared.data() + i * stride);
    }
    std::size_t nearest = 0;
    const std::vector<std::uint64_t> pairs = pairs_by_list(probes, n, nearest);
    std::vector<SqScan> group;
    for (std::size_t g = 0; g < pairs.size();) {
        const auto l = static_cast<std::uint16_t>(pairs[g] >> 32);
        const std::size_t round_end = g < nearest ? nearest : pairs.size();
        group.clear();
        for (; g < round_end && (pairs[g] >> 32) == l; ++g) {
            const auto at = static_cast<std::size_t>(pairs[g] & 0xffffffffu);
            const std::size_t i = at / nprobe_;
            group.push_back({queries + i * dim_, prepared.data() + i * stride, bases[i],
                             probes[at].distance, &results[i]});
        }
        detail::cancellation_point();  // an item of many queries can take seconds
        // The next list's first codes are asked for now, so that reading it starts at once.
        if (g < pairs.size())
            if (const InvertedList* next = list(static_cast<std::uint16_t>(pairs[g] >> 32)))
                detail::prefetch_bytes(next->codes.data(),
                                       std::min<std::size_t>(next->codes.size(), kSqLead));
        for (std::size_t j = 0; j < group.size(); j += kSqGroup)
            scan_sq_list(
                l, std::span<const SqScan>(group).subspan(j, std::min(kSqGroup, group.size() - j)),
                scratch);
    }
}

float IVFIndex::prepare_sq_query(std::span<const float> q, std::vector<float>& w) const {
    // l2: |q - c_l - (lo + step c)|^2 = the coded l2 kernel of t = q - c_l - lo, per list.
    // Inner product and cosine: 1 - <q, c_l + lo + step c> = (the coarse score 1 - <q, c_l>)
    // - <q, lo> - sum_j (q_j step_j) c_j, with one prepared query w for every list.
    if (metric_ == Metric::L2) {
        w.clear();
        return 0;
    }
    const float *lo = sq_->lo(), *step = sq_->step();
    w.resize(dim_);
    for (std::size_t j = 0; j < dim_; ++j) w[j] = q[j] * step[j];
    return inner_product_avx2(q.data(), lo, dim_);
}

void IVFIndex::scan_sq_list(std::uint32_t l, std::span<const SqScan> scans,
                            ScanScratch& scratch) const {
    const InvertedList* entries = list(l);
    if (entries == nullptr) return;
    const std::size_t B = sq_->code_bytes(), nq = scans.size();
    const unsigned bits = sq_->bits();
    const float *lo = sq_->lo(), *step = sq_->step();
    const bool l2 = metric_ == Metric::L2;
    // Each scan's prepared query: under l2 its residual to this list less lo, under the inner
    // product w, offset by the coarse score less <q, lo>.
    const float* p[kSqGroup];
    float offset[kSqGroup];
    std::vector<float>& r = scratch.residual;
    r.resize(nq * dim_);
    const float* c = centroids_.data() + std::size_t{l} * dim_;
    for (std::size_t i = 0; i < nq; ++i) {
        p[i] = scans[i].w;
        offset[i] = l2 ? 0.0f : scans[i].coarse - scans[i].base;
        if (!l2) continue;
        float* t = r.data() + i * dim_;
        for (std::size_t j = 0; j < dim_; ++j) t[j] = (scans[i].q[j] - c[j]) - lo[j];
        p[i] = t;
    }
    const std::uint8_t* codes = entries->codes.data();
    // The kernel's value for scan i and entry e; under the inner product the distance is the
    // scan's offset less it.
    auto kernel = [&](std::size_t i, std::size_t e) {
        return l2 ? detail::coded_l2(p[i], step, codes + e * B, dim_, bits)
                  : detail::coded_inner(p[i], codes + e * B, dim_, bits);
    };
    const std::size_t n_e = entries->slots.size();
    const std::uint32_t* slots = entries->slots.data();
    if (scans[0].results->prefilter()) {
        for (std::size_t i = 0; i < nq; ++i)
            for (std::size_t e = 0; e < n_e; ++e)
                if (!scans[i].results->rules_out(slots[e]))
                    scans[i].results->offer(l2 ? kernel(i, e) : offset[i] - kernel(i, e), slots[e]);
        return;
    }
    std::vector<float>& distances = scratch.distances;
    distances.resize(nq * kScanBlockRows);
    for (std::size_t e0 = 0; e0 < n_e; e0 += kScanBlockRows) {
        const std::size_t m = std::min(kScanBlockRows, n_e - e0);
        std::size_t e = 0;
        // Eight 8-bit codes at once for every scan, then four for one scan at a time; each
        // distance the single kernel's value.
        float* out[kSqGroup];
        for (std::size_t i = 0; i < nq; ++i) out[i] = distances.data() + i * kScanBlockRows;
        for (; bits == 8 && e + 8 <= m; e += 8) {
            const std::uint8_t* eight[8];
            for (std::size_t k = 0; k < 8; ++k) eight[k] = codes + (e0 + e + k) * B;
            float* at[kSqGroup];
            for (std::size_t i = 0; i < nq; ++i) at[i] = out[i] + e;
            if (l2)
                detail::coded_l2_x8(p, nq, step, eight, dim_, at);
            else
                detail::coded_inner_x8(p, nq, eight, dim_, at);
        }
        for (; e + 4 <= m; e += 4) {
            const std::uint8_t* four[4];
            for (std::size_t k = 0; k < 4; ++k) four[k] = codes + (e0 + e + k) * B;
            for (std::size_t i = 0; i < nq; ++i) {
                if (l2)
                    detail::coded_l2_x4(p[i], step, four, dim_, bits, out[i] + e);
                else
                    detail::coded_inner_x4(p[i], four, dim_, bits, out[i] + e);
            }
        }
        for (; e < m; ++e)
            for (std::size_t i = 0; i < nq; ++i) out[i][e] = kernel(i, e0 + e);
        for (std::size_t i = 0; i < nq; ++i) {
            if (!l2)
                for (std::size_t k = 0; k < m; ++k) out[i][k] = offset[i] - out[i][k];
            scans[i].results->offer_all(out[i], 1, slots + e0, m);
        }
    }
}

}  // namespace trovix
