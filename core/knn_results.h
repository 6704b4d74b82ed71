#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/neighbor.h"
#include "core/top_k.h"

namespace trovix {

// The k nearest hits of each of n queries, written where the caller wants them.
//
// Contract. The caller owns two row-major (n, k) arrays, ids and distances, and keeps them alive
// for the search. A batch search writes every row exactly once, from whichever thread searched
// that query (rows are independent: no lock is needed): the row's hits in ascending distance,
// then id -1 and distance +infinity up to k. A search fills a row from its selector's best()
// through set(), turning each key into the id the caller sees, or from a list of hits through
// set_hits(); both pad the row. Nothing is allocated per query. A caller that reads each row
// as a set (a re-ranking's candidates) may allow_any_order(): a search may then write a row's
// hits in any order, padding still last.
class KnnResults {
public:
    KnnResults(std::size_t n, std::size_t k, std::int64_t* ids, float* distances)
        : n_(n), k_(k), ids_(ids), distances_(distances) {}

    std::size_t rows() const { return n_; }
    std::size_t k() const { return k_; }

    void allow_any_order() { any_order_ = true; }
    bool any_order() const { return any_order_; }

    // Row i: the first k of these ascending entries (at most k, in any order, when any_order()),
    // key -> id_of(key), then padding.
    template <typename IdOf>
    void set(std::size_t i, std::span<const detail::TopK::Entry> best, IdOf&& id_of) {
        std::int64_t* ids = ids_ + i * k_;
        float* distances = distances_ + i * k_;
        const std::size_t m = std::min(best.size(), k_);
        for (std::size_t j = 0; j < m; ++j) {
            ids[j] = id_of(best[j].key);
            distances[j] = best[j].distance;
        }
        pad(ids, distances, m);
    }

    // Row i: the first k of these hits (ascending), then padding.
    void set_hits(std::size_t i, std::span<const Neighbor> hits) {
        std::int64_t* ids = ids_ + i * k_;
        float* distances = distances_ + i * k_;
        const std::size_t m = std::min(hits.size(), k_);
        for (std::size_t j = 0; j < m; ++j) {
            ids[j] = hits[j].id;
            distances[j] = hits[j].distance;
        }
        pad(ids, distances, m);
    }

    // Every row without hits.
    void clear() {
        for (std::size_t i = 0; i < n_; ++i) pad(ids_ + i * k_, distances_ + i * k_, 0);
    }

    // Row i as written: its ids (-1 past the hits) and distances.
    std::span<const std::int64_t> ids(std::size_t i) const { return {ids_ + i * k_, k_}; }
    std::span<const float> distances(std::size_t i) const { return {distances_ + i * k_, k_}; }

private:
    void pad(std::int64_t* ids, float* distances, std::size_t from) const {
        std::fill(ids + from, ids + k_, std::int64_t{-1});
        std::fill(distances + from, distances + k_, std::numeric_limits<float>::infinity());
    }

    std::size_t n_, k_;
    std::int64_t* ids_;
    float* distances_;
    bool any_order_ = false;
};

// An (n, k) block with arrays of its own, for results kept in C++ (a RefineIndex's candidates)
// or handed on whole (the Python module gives the arrays to NumPy). More cells than a vector can
// hold are refused with std::length_error, as the vector itself would refuse them.
struct KnnArrays {
    KnnArrays(std::size_t n, std::size_t k)
        : ids(cells(n, k)), distances(ids.size()), results(n, k, ids.data(), distances.data()) {}
    // results points into the arrays: a copy would write into the original's.
    KnnArrays(const KnnArrays&) = delete;
    KnnArrays& operator=(const KnnArrays&) = delete;

    std::vector<std::int64_t> ids;
    std::vector<float> distances;
    KnnResults results;

private:
    static std::size_t cells(std::size_t n, std::size_t k) {
        if (k != 0 && n > std::vector<std::int64_t>().max_size() / k)
            throw std::length_error("cannot create std::vector larger than max_size()");
        return n * k;
    }
};

}  // namespace trovix
