#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace trovix::detail {

// The k smallest (distance, key) pairs of a stream of offers, ordered by distance and then by
// key, for every search path. The key is whatever the caller ranks ties by (a slot, an id, a
// list number). The result does not depend on the order of the offers, and a NaN distance
// never enters it.
//
// For k up to kSortedK the k best are kept sorted and each admitted offer is inserted in place,
// so the threshold is always the k-th distance. For larger k, offers go into a buffer of 2k;
// when it fills, a linear selection keeps the k best and the k-th distance becomes the
// threshold. Either way most offers are turned away by one comparison.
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

    // reserve caps the buffer reserved up front (e.g. by the number of candidates there are).
    explicit TopK(std::size_t k, std::size_t reserve = std::numeric_limits<std::size_t>::max())
        : k_(k), sorted_(k <= kSortedK) {
        items_.reserve(std::min(sorted_ ? k : k > max_k() ? max_k() : 2 * k, reserve));
        // Nothing compares <= NaN: with k = 0 every offer is turned away.
        if (k == 0) threshold_ = std::numeric_limits<float>::quiet_NaN();
    }

    // The largest k the buffer of 2k can be sized for.
    static constexpr std::size_t max_k() { return std::vector<Entry>().max_size() / 2; }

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

    // The kept entries, ascending; the selector is left empty.
    std::vector<Entry> finish() {
        if (!sorted_) {
            if (items_.size() > k_) keep_best();
            std::sort(items_.begin(), items_.end());
        }
        return std::move(items_);
    }

private:
    // Up to this k a sorted insertion costs less than the buffer's selections.
    static constexpr std::size_t kSortedK = 32;

    float insert(const Entry& entry) {
        if (items_.size() == k_) {
            if (!(entry < items_.back())) return threshold_;
            items_.pop_back();
        }
        items_.push_back(entry);
        std::size_t i = items_.size() - 1;
        for (; i > 0 && entry < items_[i - 1]; --i) items_[i] = items_[i - 1];
        items_[i] = entry;
        if (items_.size() == k_) threshold_ = items_.back().distance;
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
    float threshold_ = std::numeric_limits<float>::infinity();
    std::vector<Entry> items_;
};

}  // namespace trovix::detail
