// Stopping long calls through a cancellation check: the check runs only on the thread that
// installed it, the workers stop, and a stopped mutating call leaves its object's saved image
// as it was. A check that never fires changes no result.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "core/parallel.h"
#include "ivf/ivf_index.h"
#include "quant/pq_codebook.h"

using namespace trovix;

namespace {

constexpr std::size_t kDim = 32;

std::vector<float> random_rows(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(n * kDim);
    for (float& x : v) x = normal(gen);
    return v;
}

// A check that says stop once `after` checks have been made, and records who called it.
struct CountingCheck {
    int after;
    std::thread::id owner = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<bool> foreign_thread{false};

    static bool run(void* self) {
        auto& c = *static_cast<CountingCheck*>(self);
        if (std::this_thread::get_id() != c.owner) c.foreign_thread = true;
        return ++c.calls > c.after;
    }
};

class ParallelCancel : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override { set_num_threads(GetParam()); }
    void TearDown() override { set_num_threads(0); }
};

}  // namespace

TEST_P(ParallelCancel, StopsTheItemsAndRunsTheCheckOnlyOnTheCaller) {
    CountingCheck check{2};
    std::atomic<int> done{0};
    {
        CancelScope scope(&CountingCheck::run, &check);
        EXPECT_THROW(detail::parallel_for(100'000,
                                          [&](std::size_t) {
                                              std::this_thread::sleep_for(
                                                  std::chrono::microseconds(100));
                                              done++;
                                          }),
                     Cancelled);
        EXPECT_TRUE(scope.fired());
    }
    EXPECT_LT(done.load(), 100'000);
    EXPECT_FALSE(check.foreign_thread.load());
    // Without a scope the next call runs to the end.
    std::atomic<int> after{0};
    detail::parallel_for(1000, [&](std::size_t) { after++; });
    EXPECT_EQ(after.load(), 1000);
}

// Each case builds an object and a long mutating call on it; the image is its saved bytes.
struct MutatingCase {
    std::string name;
    std::function<void(std::unique_ptr<IVFIndex>&, std::unique_ptr<PQCodebook>&)> make;
    std::function<void(IVFIndex*, PQCodebook*)> call;
};

std::string image_of(const IVFIndex* ivf, const PQCodebook* pq) {
    std::ostringstream out;
    if (ivf) ivf->save(out);
    if (pq) pq->save(out);
    return out.str();
}

TEST_P(ParallelCancel, StoppedMutatingCallsLeaveTheImageAsItWas) {
    const std::vector<float> data = random_rows(40'000, 1);
    constexpr std::size_t kMany = 1'000'000;
    std::vector<float> many(kMany * kDim);
    for (std::size_t i = 0; i < many.size(); i += data.size())
        std::copy_n(data.begin(), std::min(data.size(), many.size() - i), many.begin() + i);
    auto make_ivf = [&](std::size_t M, bool train) {
        auto ivf = std::make_unique<IVFIndex>(kDim, 256, 8, false);
        if (M) ivf->enable_pq(M, 256);
        if (train) ivf->train({data.data(), 4000 * kDim}, 4000, 2, 3);
        return ivf;
    };
    const std::vector<MutatingCase> cases = {
        {"ivf train", [&](auto& ivf, auto&) { ivf = make_ivf(0, false); },
         [&](IVFIndex* ivf, PQCodebook*) { ivf->train(data, 40'000, 200, 5); }},
        {"ivf-pq train", [&](auto& ivf, auto&) { ivf = make_ivf(8, false); },
         [&](IVFIndex* ivf, PQCodebook*) { ivf->train(data, 40'000, 200, 5); }},
        // One add of a million rows: its work comes before its commit point, and a scope that
        // has passed a commit point checks no more, so the add must outlast a check interval
        // on one call (a loop of short adds would commit on the first).
        {"ivf-pq add", [&](auto& ivf, auto&) { ivf = make_ivf(8, true); },
         [&](IVFIndex* ivf, PQCodebook*) { ivf->add_batch(many, kMany, nullptr); }},
        {"pq train", [&](auto&, auto& pq) { pq = std::make_unique<PQCodebook>(kDim, 8, 256); },
         [&](IVFIndex*, PQCodebook* pq) { pq->train(data, 40'000, 500, 5); }},
    };
    for (const MutatingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<IVFIndex> ivf;
        std::unique_ptr<PQCodebook> pq;
        c.make(ivf, pq);
        const std::string before = image_of(ivf.get(), pq.get());
        CountingCheck check{0};  // stops at the first check, one interval into the call
        CancelScope scope(&CountingCheck::run, &check);
        EXPECT_THROW(c.call(ivf.get(), pq.get()), Cancelled);
        EXPECT_EQ(image_of(ivf.get(), pq.get()), before);
        EXPECT_FALSE(check.foreign_thread.load());
    }
}

TEST_P(ParallelCancel, ACheckThatNeverFiresChangesNoResult) {
    const std::vector<float> data = random_rows(3000, 2);
    auto build = [&] {
        IVFIndex ivf(kDim, 100, 8, false);
        ivf.enable_pq(8, 256);
        ivf.train(data, 3000, 5, 4);
        ivf.add_batch(data, 3000, nullptr);
        return image_of(&ivf, nullptr);
    };
    const std::string plain = build();
    CountingCheck check{1 << 30};
    CancelScope scope(&CountingCheck::run, &check);
    EXPECT_EQ(build(), plain);
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelCancel, ::testing::Values(1, 2, 4));
