#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace trovix::detail {

// The k smallest (distance, key) pairs of a stream of offers, ordered by distance and then by
// key, for every search path. The key is whatever the caller ranks ties by (a slot, an id, a
// list number). The result does not depend on the order of the offers, and a NaN distance
// never enters it.
//
// For k up to kSortedK the k best are kept sorted in the selector itself (no allocation) and
// each admitted offer is inserted in place, so the threshold is always the k-th distance. For
// larger k, offers go into a buffer of 2k; when it fills, a linear selection keeps the k best
// and the k-th distance becomes the threshold. Either way most offers are turned away by one
// comparison. A batch keeps one selector per query in flight and reset()s it for the next, so
// that queries cost no allocation.
class TopK {
public:
    using Key = std::uint64_t;
    struct Entry {
        float distance;
        Key key;

        friend bool operator<(const Entry& a, const Entry& b) {
            return a.distance < b.distance || (a.distance == b.distance && a.key < b.key);
        }
    };

    // reserve caps the buffer reserved up front for k > kSortedK (e.g. by the number of
    // candidates there are).
    explicit TopK(std::size_t k, std::size_t reserve = std::numeric_limits<std::size_t>::max())
        : k_(k), sorted_(k <= kSortedK) {
        if (!sorted_) items_.reserve(std::min(k > max_k() ? max_k() : 2 * k, reserve));
        reset();
    }

    // Copies carry only the entries held: making a selector per query from a prototype costs a
    // few words, not the whole inline array.
    TopK(const TopK& other)
        : k_(other.k_), sorted_(other.sorted_), threshold_(other.threshold_),
          held_count_(other.held_count_), items_(other.items_) {
        items_.reserve(other.items_.capacity());  // the room reserved up front, for k > kSortedK
        std::copy_n(other.held_.begin(), held_count_, held_.begin());
    }
    TopK(TopK&& other) noexcept
        : k_(other.k_), sorted_(other.sorted_), threshold_(other.threshold_),
          held_count_(other.held_count_), items_(std::move(other.items_)) {
        std::copy_n(other.held_.begin(), held_count_, held_.begin());
    }
    TopK& operator=(TopK other) noexcept {
        k_ = other.k_;
        sorted_ = other.sorted_;
        threshold_ = other.threshold_;
        held_count_ = other.held_count_;
        std::copy_n(other.held_.begin(), held_count_, held_.begin());
        items_ = std::move(other.items_);
        return *this;
    }

    // The largest k the buffer of 2k can be sized for.
    static constexpr std::size_t max_k() { return std::vector<Entry>().max_size() / 2; }

    // The offers after which an empty selector of k has a finite threshold (when none is NaN):
    // k when kept sorted, 2k when buffered.
    static constexpr std::size_t offers_to_threshold(std::size_t k) {
        return k <= kSortedK ? k : 2 * k;
    }

    // An offer can enter only with a distance <= threshold(); the k-th best distance once k
    // entries are held, +infinity before.
    float threshold() const { return threshold_; }

    void offer(float distance, Key key) {
        if (distance <= threshold_) push(distance, key);
    }

    // offer() for hot loops that keep the threshold in a register: only for
    // distance <= threshold(). Returns the threshold after the push.
    float push(float distance, Key key) {
        if (sorted_) return insert({distance, key});
        items_.push_back({distance, key});
        if (items_.size() >= 2 * k_) {
            keep_best();
            threshold_ = items_.back().distance;
        }
        return threshold_;
    }

    // The kept entries, ascending; valid until the next offer or reset().
    std::span<const Entry> best() {
        if (sorted_) return {held_.data(), held_count_};
        if (items_.size() > k_) keep_best();
        sort_items();
        return items_;
    }

    // The kept entries in no particular order, for a caller that reads them as a set; valid
    // until the next offer or reset().
    std::span<const Entry> kept() {
        if (sorted_) return {held_.data(), held_count_};
        if (items_.size() > k_) keep_best();
        return items_;
    }

    // The kept entries, ascending, as a vector of their own; the selector is left empty.
    std::vector<Entry> finish() {
        const std::span<const Entry> kept = best();
        std::vector<Entry> out(kept.begin(), kept.end());
        reset();
        return out;
    }

    // Empty again, for another stream of offers with the same k.
    void reset() {
        held_count_ = 0;
        items_.clear();
        // Nothing compares <= NaN: with k = 0 every offer is turned away.
        threshold_ = k_ == 0 ? std::numeric_limits<float>::quiet_NaN()
                             : std::numeric_limits<float>::infinity();
    }

private:
    // Up to this k a sorted insertion costs less than the buffer's selections.
    static constexpr std::size_t kSortedK = 32;

    float insert(const Entry& entry) {
        if (held_count_ == k_) {
            if (!(entry < held_[k_ - 1])) return threshold_;
            --held_count_;
        }
        std::size_t i = held_count_++;
        for (; i > 0 && entry < held_[i - 1]; --i) held_[i] = held_[i - 1];
        held_[i] = entry;
        if (held_count_ == k_) threshold_ = held_[k_ - 1].distance;
        return threshold_;
    }

    // Selection and sorting work on one 64-bit word per entry, the rank of its distance above its
    // place in items_: comparing words costs far less than comparing (distance, key) pairs. The
    // word orders equal distances by place, not key, so those are settled by key afterwards.
    static std::uint32_t rank(float distance) {
        // Never NaN here; adding +0 makes -0 into +0, which compares equal to it.
        const auto bits = std::bit_cast<std::uint32_t>(distance + 0.0f);
        return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    }
    void make_words() {
        words_.resize(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i)
            words_[i] = std::uint64_t{rank(items_[i].distance)} << 32 | i;
    }
    static constexpr std::size_t kMostWords = 0xffffffffu;  // places that fit a word's low half
    static std::uint32_t rank_of(std::uint64_t word) {
        return static_cast<std::uint32_t>(word >> 32);
    }
    const Entry& entry_of(std::uint64_t word) const { return items_[word & 0xffffffffu]; }

    // Puts the nth smallest of n distinct words at a[nth], the smaller before it and the larger
    // after. Quickselect whose partition swaps every word and advances by the comparison's
    // outcome, so that it has no branch to mispredict (std::nth_element's did, on each word);
    // after more rounds than a fair pivot needs, std::nth_element takes over.
    static void select_nth(std::uint64_t* a, std::size_t n, std::size_t nth) {
        std::size_t lo = 0, hi = n, rounds = 0;
        while (hi - lo > 16) {
            if (++rounds > 64) {
                std::nth_element(a + lo, a + nth, a + hi);
                return;
            }
            const std::uint64_t x = a[lo], y = a[lo + (hi - lo) / 2], z = a[hi - 1];
            const std::uint64_t pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
            std::size_t store = lo;
            for (std::size_t i = lo; i < hi; ++i) {
                const std::uint64_t w = a[i];
                a[i] = a[store];
                a[store] = w;
                store += w < pivot ? 1 : 0;
            }
            // [lo, store) holds the words below the pivot; the pivot goes to store.
            std::size_t at = store;
            while (a[at] != pivot) ++at;
            std::swap(a[at], a[store]);
            if (nth == store) return;
            if (nth < store)
                hi = store;
            else
                lo = store + 1;
        }
        std::sort(a + lo, a + hi);
    }

    // Leaves the k smallest entries, the largest of them last.
    void keep_best() {
        if (items_.size() > kMostWords) {
            std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(k_ - 1),
                             items_.end());
            items_.resize(k_);
            return;
        }
        make_words();
        select_nth(words_.data(), words_.size(), k_ - 1);
        // Every entry below the k-th distance is among the first k words; of those at it, the
        // lowest keys fill the places left, the largest of them last.
        const std::uint32_t last = rank_of(words_[k_ - 1]);
        spare_.clear();
        for (std::size_t j = 0; j < k_; ++j)
            if (rank_of(words_[j]) < last) spare_.push_back(entry_of(words_[j]));
        const std::size_t below = spare_.size();
        for (const std::uint64_t word : words_)
            if (rank_of(word) == last) spare_.push_back(entry_of(word));
        const auto ties = spare_.begin() + static_cast<std::ptrdiff_t>(below);
        std::sort(ties, spare_.end());
        items_.assign(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(k_));
    }

    // items_ in ascending (distance, key) order.
    void sort_items() {
        if (items_.size() > kMostWords) {
            std::sort(items_.begin(), items_.end());
            return;
        }
        make_words();
        std::sort(words_.begin(), words_.end());
        spare_.clear();
        for (const std::uint64_t word : words_) spare_.push_back(entry_of(word));
        // Runs of equal distance are in place order: put each in key order.
        for (std::size_t j = 0; j < spare_.size();) {
            std::size_t end = j + 1;
            while (end < spare_.size() && rank_of(words_[end]) == rank_of(words_[j])) ++end;
            if (end - j > 1)
                std::sort(spare_.begin() + static_cast<std::ptrdiff_t>(j),
                          spare_.begin() + static_cast<std::ptrdiff_t>(end));
            j = end;
        }
        items_.assign(spare_.begin(), spare_.end());
    }

    std::size_t k_;
    bool sorted_;
    float threshold_;
    std::size_t held_count_ = 0;
    std::array<Entry, kSortedK> held_;  // k <= kSortedK: the best, sorted (held_count_ of them)
    std::vector<Entry> items_;          // larger k: the buffer of up to 2k
    std::vector<std::uint64_t> words_;  // keep_best's and sort_items' scratch
    std::vector<Entry> spare_;
};

}  // namespace trovix::detail
