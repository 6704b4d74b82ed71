#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace trovix::detail {

// The `width` best of the items offered to it (by their operator<), kept as a max-heap in
// storage the caller lends, so that the worst is at hand: a graph search's beam. An item whose
// distance is NaN never enters.
template <typename T>
class Beam {
public:
    // The storage is not reserved for the width, which may be far more than there are items.
    Beam(std::size_t width, std::vector<T>& storage) : width_(width), heap_(storage) {
        heap_.clear();
    }

    bool full() const { return heap_.size() >= width_; }
    // The distance an item must not exceed to enter: the worst held once full, +infinity before.
    float bound() const {
        return full() ? heap_.front().distance : std::numeric_limits<float>::infinity();
    }
    // Whether push(item) would keep it.
    bool admits(const T& item) const {
        return !std::isnan(item.distance) && (!full() || item < heap_.front());
    }
    void push(const T& item) {
        if (std::isnan(item.distance)) return;
        if (!full()) {
            heap_.push_back(item);
            std::push_heap(heap_.begin(), heap_.end());
        } else if (item < heap_.front()) {
            std::pop_heap(heap_.begin(), heap_.end());
            heap_.back() = item;
            std::push_heap(heap_.begin(), heap_.end());
        }
    }
    // The items held, ascending (the storage is left holding them).
    const std::vector<T>& sorted() {
        std::sort_heap(heap_.begin(), heap_.end());
        return heap_;
    }

private:
    std::size_t width_;
    std::vector<T>& heap_;
};

}  // namespace trovix::detail
