#pragma once

#include <algorithm>
#include <array>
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
        std::sort(items_.begin(), items_.end());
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

    // Leaves the k smallest entries, the largest of them last.
    void keep_best() {
        std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(k_ - 1),
                         items_.end());
        items_.resize(k_);
    }

    std::size_t k_;
    bool sorted_;
    float threshold_;
    std::size_t held_count_ = 0;
    std::array<Entry, kSortedK> held_;  // k <= kSortedK: the best, sorted (held_count_ of them)
    std::vector<Entry> items_;          // larger k: the buffer of up to 2k
};

}  // namespace trovix::detail
