#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace trovix::detail {

// The nodes one graph search has scored. A tag per node holds the number of the search that
// last saw it, so starting a search costs nothing until the tags wrap around (every 65535
// searches), when they are cleared.
class VisitedSet {
public:
    // Starts a new search over nodes [0, n).
    void start(std::size_t n) {
        if (tags_.size() < n) tags_.resize(n, 0);
        if (++epoch_ == 0) {
            std::fill(tags_.begin(), tags_.end(), std::uint16_t{0});
            epoch_ = 1;
        }
    }
    // Marks the node; false when this search had already marked it.
    bool insert(std::uint32_t node) {
        if (tags_[node] == epoch_) return false;
        tags_[node] = epoch_;
        return true;
    }
    bool contains(std::uint32_t node) const { return tags_[node] == epoch_; }

private:
    std::vector<std::uint16_t> tags_;
    std::uint16_t epoch_ = 0;
};

// Visited sets kept between searches, one per concurrent search, so that a search allocates
// only when the index has grown since a set was last used.
class VisitedPool {
public:
    // A set started for nodes [0, n), handed back to the pool when the lease ends.
    class Lease {
    public:
        Lease(VisitedPool& pool, std::size_t n) : pool_(pool), set_(pool.take()) { set_->start(n); }
        ~Lease() { pool_.give_back(std::move(set_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        VisitedSet& operator*() { return *set_; }
        VisitedSet* operator->() { return set_.get(); }

    private:
        VisitedPool& pool_;
        std::unique_ptr<VisitedSet> set_;
    };

    // Drops the kept sets (their memory grows with the node count).
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.clear();
    }

private:
    std::unique_ptr<VisitedSet> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                auto set = std::move(free_.back());
                free_.pop_back();
                return set;
            }
        }
        return std::make_unique<VisitedSet>();
    }
    void give_back(std::unique_ptr<VisitedSet> set) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            free_.push_back(std::move(set));
        } catch (...) {
            // Out of memory for the pointer: the set is simply freed.
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<VisitedSet>> free_;
};

}  // namespace trovix::detail
