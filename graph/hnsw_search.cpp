// Searching the graph: a greedy descent through the upper levels, then a beam search on level 0.
// One beam loop serves every search; what a search keeps is its sink's business.

#include <algorithm>
#include <limits>

#include "core/metric.h"
#include "core/prefetch.h"
#include "core/top_k.h"
#include "graph/beam.h"
#include "graph/hnsw_index.h"

namespace trovix {

using Scored = HNSWIndex::Scored;

namespace {

// A sink offers bound(): a node farther than it is neither kept nor explored further; offer()
// hears of every node scored within the bound.

// The ef nearest live nodes that a filter (when given) allows. Other nodes are explored but not
// kept, so a filter that rules out many widens the search until ef allowed ones are held. The
// filter is asked only about nodes that would be kept.
class NearestSink {
public:
    NearestSink(std::size_t ef, std::vector<Scored>& storage, const detail::IdMap& ids,
                const detail::SlotFilter* filter)
        : beam_(ef, storage), ids_(ids), filter_(filter), any_deleted_(ids.deleted_count() != 0) {}
    float bound() const { return beam_.bound(); }
    void offer(Scored s) {
        if (!beam_.admits(s) || (any_deleted_ && ids_.is_deleted(s.node))) return;
        if (filter_ != nullptr && (filter_->rules_out(s.node) || !filter_->allows(s.node))) return;
        beam_.push(s);
    }
    const std::vector<Scored>& sorted() { return beam_.sorted(); }

private:
    detail::Beam<Scored> beam_;
    const detail::IdMap& ids_;
    const detail::SlotFilter* filter_;
    bool any_deleted_;
};

// NearestSink's beam, plus every live node within the radius, which is explored past the beam.
class RadiusSink {
public:
    RadiusSink(std::size_t ef, std::vector<Scored>& storage, const detail::IdMap& ids, float radius)
        : nearest_(ef, storage, ids, nullptr), ids_(ids), radius_(radius) {}
    float bound() const { return std::max(nearest_.bound(), radius_); }
    void offer(Scored s) {
        nearest_.offer(s);
        if (s.distance < radius_ && !ids_.is_deleted(s.node)) hits_.push_back(s);
    }
    std::vector<Scored>& hits() { return hits_; }

private:
    NearestSink nearest_;
    const detail::IdMap& ids_;
    float radius_;
    std::vector<Scored> hits_;
};

// Every node, removed ones included: the build's searches, where removed nodes still lead on.
class KeepAllSink {
public:
    KeepAllSink(std::size_t ef, std::vector<Scored>& storage) : beam_(ef, storage) {}
    float bound() const { return beam_.bound(); }
    void offer(Scored s) { beam_.push(s); }
    const std::vector<Scored>& sorted() { return beam_.sorted(); }

private:
    detail::Beam<Scored> beam_;
};

std::vector<Neighbor> to_neighbors(const std::vector<Scored>& found, std::size_t k,
                                   const detail::IdMap& ids) {
    std::vector<Neighbor> result(std::min(k, found.size()));
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = {ids.id_of(found[i].node), found[i].distance};
    return result;
}

}  // namespace

template <typename Sink>
void HNSWIndex::beam(const float* q, std::span<const Scored> from, std::size_t level,
                     detail::SearchScratch& scratch, Sink& sink) const {
    std::vector<Scored>& candidates = scratch.candidates;
    const auto nearer_first = [](const Scored& a, const Scored& b) { return b < a; };
    candidates.assign(from.begin(), from.end());
    std::make_heap(candidates.begin(), candidates.end(), nearer_first);
    for (const Scored& s : from) sink.offer(s);

    const std::size_t max_links = links_.max_links(level);
    const std::size_t links_bytes = (1 + max_links) * sizeof(std::uint32_t);
    scratch.fresh.resize(max_links);
    scratch.rows.resize(max_links);
    scratch.distances.resize(max_links);
    std::uint32_t* fresh = scratch.fresh.data();
    const float** rows = scratch.rows.data();
    float* d = scratch.distances.data();
    while (!candidates.empty()) {
        std::pop_heap(candidates.begin(), candidates.end(), nearer_first);
        const Scored c = candidates.back();
        candidates.pop_back();
        if (c.distance > sink.bound()) break;

        // The unvisited neighbours are fetched together, then scored four at a time.
        std::size_t n = 0;
        for (const std::uint32_t v : links_.links(c.node, level)) {
            if (!scratch.visited.insert(v)) continue;
            fresh[n] = v;
            rows[n] = vector(v);
            detail::prefetch_bytes(rows[n], dim_ * sizeof(float));
            ++n;
        }
        metric_distance_gather(metric_, q, rows, n, dim_, d);
        for (std::size_t i = 0; i < n; ++i) {
            if (!(d[i] <= sink.bound())) continue;
            const Scored s{d[i], fresh[i]};
            // A node kept as a candidate is likely to be expanded soon: fetch its links now.
            detail::prefetch_bytes(links_.block(s.node, level), links_bytes);
            candidates.push_back(s);
            std::push_heap(candidates.begin(), candidates.end(), nearer_first);
            sink.offer(s);
        }
    }
}

Scored HNSWIndex::descend(const float* q, Scored from, std::size_t level) const {
    for (bool moved = true; moved;) {
        moved = false;
        for (const std::uint32_t v : links_.links(from.node, level)) {
            const Scored s{distance(q, v), v};
            if (s < from) {
                from = s;
                moved = true;
            }
        }
    }
    return from;
}

Scored HNSWIndex::entry_for(const float* q) const {
    Scored at{distance(q, entry_), entry_};
    for (std::size_t level = links_.level(entry_); level > 0; --level) at = descend(q, at, level);
    return at;
}

std::vector<Neighbor> HNSWIndex::query(std::span<const float> q, std::size_t k) const {
    const MetricQueries query(metric_, q.data(), 1, dim_);
    return search(query.data(), k, nullptr);
}

std::vector<Neighbor> HNSWIndex::query_filtered(std::span<const float> q, std::size_t k,
                                                const detail::SlotFilter& filter) const {
    const MetricQueries query(metric_, q.data(), 1, dim_);
    if (!filter.has_predicate() &&
        static_cast<double>(filter.allowed_slots().size()) <=
            kExactFilterFraction * static_cast<double>(size()))
        return scan_allowed(query.data(), k, filter);
    return search(query.data(), k, &filter);
}

std::vector<Neighbor> HNSWIndex::search(const float* q, std::size_t k,
                                        const detail::SlotFilter* filter) const {
    if (k == 0 || entry_ == kNoNode) return {};
    detail::ScratchPool::Lease scratch(scratch_, links_.nodes());
    const Scored start = entry_for(q);
    scratch->visited.insert(start.node);
    NearestSink sink(std::max(ef_, k), scratch->beam, ids_, filter);
    beam(q, {&start, 1}, 0, *scratch, sink);
    return to_neighbors(sink.sorted(), k, ids_);
}

std::vector<Neighbor> HNSWIndex::scan_allowed(const float* q, std::size_t k,
                                              const detail::SlotFilter& filter) const {
    if (k == 0) return {};
    detail::TopK top(k, filter.allowed_slots().size());
    for (const std::uint32_t s : filter.allowed_slots())
        if (!ids_.is_deleted(s)) top.offer(distance(q, s), s);
    std::vector<Neighbor> result;
    for (const detail::TopK::Entry& e : top.finish())
        result.push_back({ids_.id_of(e.key), e.distance});
    return result;
}

std::vector<Neighbor> HNSWIndex::range_query(std::span<const float> q, float radius) const {
    if (entry_ == kNoNode) return {};
    const MetricQueries query(metric_, q.data(), 1, dim_);
    detail::ScratchPool::Lease scratch(scratch_, links_.nodes());
    const Scored start = entry_for(query.data());
    scratch->visited.insert(start.node);
    RadiusSink sink(ef_, scratch->beam, ids_, radius);
    beam(query.data(), {&start, 1}, 0, *scratch, sink);
    std::vector<Scored>& hits = sink.hits();
    std::sort(hits.begin(), hits.end());
    return to_neighbors(hits, hits.size(), ids_);
}

std::vector<Scored> HNSWIndex::search_level(const float* q, std::span<const Scored> from,
                                            std::size_t level, std::size_t ef,
                                            detail::SearchScratch& scratch) const {
    KeepAllSink sink(ef, scratch.beam);
    beam(q, from, level, scratch, sink);
    return sink.sorted();
}

}  // namespace trovix
