#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/neighbor.h"
#include "core/top_k.h"

namespace trovix {

// Every hit within a radius of each of n queries, as three arrays: row i's hits are
// ids[lims[i] .. lims[i + 1]), with their distances at the same places, ascending.
//
// Contract. A batch search splits its rows into blocks of consecutive rows, fills each block on
// one thread, row after row, through a Block, and then join()s the blocks in row order. A block
// appends to buffers of its own, so a batch allocates per block, never per query; join() lays
// the blocks end to end in the three arrays, which the caller may then take over.
class RangeResults {
public:
    // The hits of consecutive rows, row after row.
    class Block {
    public:
        // The next row: these ascending entries, key -> id_of(key).
        template <typename IdOf>
        void add(std::span<const detail::TopK::Entry> hits, IdOf&& id_of) {
            counts_.push_back(hits.size());
            for (const detail::TopK::Entry& e : hits) {
                ids_.push_back(id_of(e.key));
                distances_.push_back(e.distance);
            }
        }

        // The next row: these ascending hits.
        void add_hits(std::span<const Neighbor> hits) {
            counts_.push_back(hits.size());
            for (const Neighbor& h : hits) {
                ids_.push_back(h.id);
                distances_.push_back(h.distance);
            }
        }

    private:
        friend class RangeResults;
        std::vector<std::size_t> counts_;
        std::vector<std::int64_t> ids_;
        std::vector<float> distances_;
    };

    // Lays these blocks, in row order, end to end: lims gets one more entry than there are rows.
    void join(std::span<const Block> blocks) {
        std::size_t rows = 0, hits = 0;
        for (const Block& b : blocks) {
            rows += b.counts_.size();
            hits += b.ids_.size();
        }
        lims.assign(1, 0);
        lims.reserve(rows + 1);
        ids.clear();
        ids.reserve(hits);
        distances.clear();
        distances.reserve(hits);
        for (const Block& b : blocks) {
            for (const std::size_t count : b.counts_)
                lims.push_back(lims.back() + static_cast<std::int64_t>(count));
            ids.insert(ids.end(), b.ids_.begin(), b.ids_.end());
            distances.insert(distances.end(), b.distances_.begin(), b.distances_.end());
        }
    }

    std::vector<std::int64_t> lims{0};
    std::vector<std::int64_t> ids;
    std::vector<float> distances;
};

}  // namespace trovix
