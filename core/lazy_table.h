#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace trovix::detail {

// A table derived from its owner's other data, built when first asked for. Const search paths
// running at once may all ask: one builds, the others wait for it and then share the result.
// A build that throws leaves the table unbuilt (the next request tries again). Copies and moves
// start unbuilt: the table belongs to the data it was derived from, not to the object.
template <typename T>
class LazyVector {
public:
    LazyVector() = default;
    LazyVector(const LazyVector&) {}
    LazyVector& operator=(const LazyVector&) {
        reset();
        return *this;
    }

    // The table, built by build() (returning std::vector<T>) if it is not there yet.
    template <typename Build>
    const std::vector<T>& get(Build&& build) const {
        if (!ready_.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!ready_.load(std::memory_order_relaxed)) {
                table_ = build();
                ready_.store(true, std::memory_order_release);
            }
        }
        return table_;
    }

    bool built() const { return ready_.load(std::memory_order_acquire); }

    // Frees the table; needs exclusive access to the owner.
    void reset() noexcept {
        ready_.store(false, std::memory_order_relaxed);
        std::vector<T>().swap(table_);
    }

private:
    mutable std::mutex mutex_;
    mutable std::atomic<bool> ready_{false};
    mutable std::vector<T> table_;
};

using LazyTable = LazyVector<float>;

}  // namespace trovix::detail
