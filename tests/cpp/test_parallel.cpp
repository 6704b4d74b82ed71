// The worker pool behind parallel_for: threads kept between calls, resized by the thread count,
// nested and concurrent calls that complete, and a child process after fork that gets workers of
// its own. `make tsan` runs these under ThreadSanitizer.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "core/parallel.h"

using namespace trovix;

namespace {

class ParallelPool : public ::testing::Test {
protected:
    void TearDown() override { set_num_threads(0); }
};

// The threads (kernel ids, which are not reused soon) that ran n slow items; every item must
// run exactly once.
std::set<pid_t> threads_of_call(std::size_t n) {
    std::vector<std::atomic<int>> runs(n);
    std::mutex m;
    std::set<pid_t> seen;
    detail::parallel_for(n, [&](std::size_t i) {
        runs[i]++;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::lock_guard<std::mutex> lock(m);
        seen.insert(gettid());
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
    return seen;
}

}  // namespace

TEST_F(ParallelPool, WorkersAreKeptBetweenCallsAndFollowTheThreadCount) {
    std::set<pid_t> all;
    for (const std::size_t threads : {4u, 2u, 4u, 3u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        set_num_threads(threads);
        const auto seen = threads_of_call(200);
        EXPECT_LE(seen.size(), threads);
        EXPECT_TRUE(seen.count(gettid()));  // the caller always works
        all.insert(seen.begin(), seen.end());
    }
    // Six calls of up to four threads were served by the caller and at most three workers.
    EXPECT_LE(all.size(), 4u);
}

TEST_F(ParallelPool, NestedCallsRunEveryItemWithoutDeadlock) {
    set_num_threads(3);
    constexpr std::size_t kOuter = 40, kInner = 30;
    std::vector<std::atomic<int>> runs(kOuter * kInner);
    detail::parallel_for(kOuter, [&](std::size_t i) {
        detail::parallel_for(kInner, [&](std::size_t j) { runs[i * kInner + j]++; });
    });
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST_F(ParallelPool, ConcurrentCallersEachGetTheirOwnResults) {
    set_num_threads(2);
    constexpr std::size_t kCallers = 4, kRounds = 50, kItems = 64;
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (std::size_t c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (std::size_t r = 0; r < kRounds; ++r) {
                std::vector<std::size_t> out(kItems, 0);
                detail::parallel_for(kItems, [&](std::size_t i) { out[i] = i * kCallers + c; });
                for (std::size_t i = 0; i < kItems; ++i)
                    if (out[i] != i * kCallers + c) wrong++;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ParallelPool, ExceptionsLeaveThePoolReadyForTheNextCall) {
    set_num_threads(3);
    for (int round = 0; round < 20; ++round) {
        EXPECT_THROW(detail::parallel_for(100,
                                          [&](std::size_t i) {
                                              if (i % 7 == 3) throw std::out_of_range("item");
                                          }),
                     std::out_of_range);
        std::atomic<std::size_t> sum{0};
        detail::parallel_for(100, [&](std::size_t i) { sum += i; });
        EXPECT_EQ(sum.load(), 4950u);
    }
}

// The parent's workers do not exist in a child; the child must still finish its batch work
// with several threads, and the parent's pool must keep working afterwards.
TEST_F(ParallelPool, ChildProcessAfterForkGetsWorkersOfItsOwn) {
    set_num_threads(3);
    threads_of_call(50);  // the parent's pool is running
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::atomic<std::size_t> sum{0};
        std::mutex m;
        std::set<pid_t> seen;
        detail::parallel_for(300, [&](std::size_t i) {
            sum += i;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard<std::mutex> lock(m);
            seen.insert(gettid());
        });
        _exit(sum.load() == 300 * 299 / 2 && seen.size() > 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(threads_of_call(50).size(), 1u);
}
