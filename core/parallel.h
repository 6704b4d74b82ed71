#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace trovix {

// Process-wide worker count for batch work; 0 (the default) means one per core.
void set_num_threads(std::size_t n);

// The stored count when non-zero, else the core count, else 1.
std::size_t num_threads();

namespace detail {

// True on the threads of a parallel_for that runs on several (the caller's included): one
// started from there runs its items on the calling thread, so nested work cannot multiply the
// threads beyond num_threads().
inline thread_local bool t_inside_parallel_for = false;

// How many threads parallel_for(n, ...) started here would use.
inline std::size_t parallel_width(std::size_t n) {
    return t_inside_parallel_for ? 1 : std::min(num_threads(), n);
}

// Calls f(i) once for every i in [0, n) on up to num_threads() threads, the caller included,
// and returns when every started call has finished. Items are handed out one at a time, so
// items of very different cost balance. The first exception thrown by f is rethrown on the
// caller after all threads have joined; once it is recorded, no thread starts further items.
template <typename F>
void parallel_for(std::size_t n, F&& f) {
    const std::size_t t = parallel_width(n);
    if (t <= 1) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }

    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;

    auto worker = [&] {
        struct Inside {
            bool outer = t_inside_parallel_for;
            Inside() { t_inside_parallel_for = true; }
            ~Inside() { t_inside_parallel_for = outer; }
        } inside;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (error) return;
            }
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                f(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                return;
            }
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(t - 1);
    try {
        for (std::size_t w = 0; w + 1 < t; ++w) threads.emplace_back(worker);
    } catch (...) {
        // The system refused a thread: stop the ones already running, then report it.
        {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
        }
        for (auto& thread : threads) thread.join();
        std::rethrow_exception(error);
    }
    worker();
    for (auto& thread : threads) thread.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace detail
}  // namespace trovix
