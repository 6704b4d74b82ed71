#include "core/thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/cancel.h"

namespace trovix::detail {
namespace {

// How often a caller waiting for its helpers runs its cancellation check.
constexpr std::chrono::milliseconds kPollInterval{10};

// How long a helper that has finished a job, and a caller whose helpers are still busy, watch
// for the next step before they sleep: back-to-back batch calls then skip a sleep and a wake-up
// through the kernel, which cost as much as a small batch itself.
constexpr std::chrono::microseconds kSpin{50};

// Watches until done() holds or kSpin has passed; returns done().
template <typename Done>
bool spin_until(Done&& done) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < until);
    return done();
}

// Set on pool threads for their whole life and on a caller while its job runs: a parallel call
// from such a thread cannot wait for the pool, which is busy with the very job it belongs to.
thread_local bool t_inside_job = false;

class Pool {
public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    bool run(std::size_t helpers, PoolJob job) {
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) return false;
        grow(helpers);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = job;
            helpers_ = helpers;
            open_ = true;
            ++generation_;
            published_.store(generation_, std::memory_order_release);
        }
        wake_.notify_all();

        t_inside_job = true;
        job.body(job.context);  // the job's own loop catches what its items throw
        t_inside_job = false;

        // The caller's loop ends when the items are all handed out. The job then closes: a helper
        // that wakes only now (on a busy machine, long after the signal) skips it, and the caller
        // waits just for the helpers inside it, consulting its cancellation check meanwhile so
        // that a stop request reaches their long items.
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = false;
        lock.unlock();
        spin_until([&] { return running_.load(std::memory_order_acquire) == 0; });
        lock.lock();
        while (!done_.wait_for(lock, kPollInterval, [&] { return running_ == 0; })) {
            lock.unlock();
            poll_cancellation();
            lock.lock();
        }
        return true;
    }

    // Stops and joins the workers, unless a job is running (a thread still inside the library
    // at exit): its workers are then left to the process's end.
    void shut_down() {
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
    }

private:
    void grow(std::size_t helpers) {
        while (workers_.size() < helpers) {
            const std::size_t rank = workers_.size();
            std::uint64_t seen;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen = generation_;
            }
            workers_.emplace_back([this, rank, seen] { work(rank, seen); });
        }
    }

    void work(std::size_t rank, std::uint64_t seen) {
        t_inside_job = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!stop_ && generation_ == seen) {
                lock.unlock();
                spin_until([&] { return published_.load(std::memory_order_acquire) != seen; });
                lock.lock();
            }
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            // A smaller job than the pool, or one already closed: sit it out.
            if (rank >= helpers_ || !open_) continue;
            ++running_;
            const PoolJob job = job_;
            lock.unlock();
            job.body(job.context);
            lock.lock();
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::mutex busy_;   // held by the one caller whose job the pool runs
    std::mutex mutex_;  // guards the fields below
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    PoolJob job_{nullptr, nullptr};
    std::size_t helpers_ = 0;
    std::atomic<std::size_t> running_ = 0;  // helpers inside the current job
    bool open_ = false;                     // whether helpers may still join the current job
    std::uint64_t generation_ = 0;
    std::atomic<std::uint64_t> published_ = 0;  // generation_, for helpers watching unlocked
    bool stop_ = false;
};

// The pool lives in static storage so that a child process can build a fresh one over it: after
// fork the parent's workers do not exist there and its mutexes may be held by threads that are
// gone, so the old object is abandoned without running its destructor.
alignas(Pool) unsigned char g_storage[sizeof(Pool)];
std::once_flag g_once;
Pool* g_pool = nullptr;
std::mutex g_create;

void reset_in_child() {
    new (&g_create) std::mutex;
    g_pool = nullptr;
    t_inside_job = false;
}

struct ExitGuard {
    ~ExitGuard() {
        std::lock_guard<std::mutex> lock(g_create);
        if (g_pool) g_pool->shut_down();
    }
};
ExitGuard g_exit_guard;

Pool& pool() {
    std::call_once(g_once, [] { pthread_atfork(nullptr, nullptr, reset_in_child); });
    std::lock_guard<std::mutex> lock(g_create);
    if (!g_pool) g_pool = new (&g_storage) Pool;
    return *g_pool;
}

}  // namespace

bool run_on_pool(std::size_t helpers, PoolJob job) {
    if (t_inside_job) return false;
    return pool().run(helpers, job);
}

}  // namespace trovix::detail
