#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/top_k.h"

using trovix::detail::TopK;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The reference: every non-NaN offer, sorted by (distance, key), cut at k.
std::vector<TopK::Entry> reference(std::vector<TopK::Entry> offers, std::size_t k) {
    std::erase_if(offers, [](const TopK::Entry& e) { return std::isnan(e.distance); });
    std::sort(offers.begin(), offers.end());
    offers.resize(std::min(k, offers.size()));
    return offers;
}

std::vector<TopK::Entry> select(const std::vector<TopK::Entry>& offers, std::size_t k) {
    TopK top(k);
    for (const TopK::Entry& e : offers) top.offer(e.distance, e.key);
    return top.finish();
}

void expect_same(const std::vector<TopK::Entry>& got, const std::vector<TopK::Entry>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].distance, want[i].distance) << "rank " << i;
        EXPECT_EQ(got[i].key, want[i].key) << "rank " << i;
    }
}

}  // namespace

// Many exact ties, NaN and infinities, offered in several orders: the result is always the k
// smallest (distance, key) pairs, whatever the order of the offers.
TEST(TopK, SmallestPairsWhateverTheOfferOrder) {
    std::mt19937 gen(5);
    const float values[] = {0.0f, -0.0f, 1.0f, 1.0f, 2.5f, kInf, -kInf, kNaN, 1e-30f, -3.0f};
    std::vector<TopK::Entry> offers;
    for (std::uint64_t key = 0; key < 300; ++key)
        offers.push_back({values[gen() % std::size(values)], key});

    for (const std::size_t k : {1u, 2u, 7u, 32u, 33u, 64u, 299u, 300u, 1000u}) {
        const std::vector<TopK::Entry> want = reference(offers, k);
        std::vector<TopK::Entry> shuffled = offers;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(testing::Message() << "k " << k << " round " << round);
            expect_same(select(shuffled, k), want);
            // kept() holds the same pairs, in any order.
            TopK top(k);
            for (const TopK::Entry& e : shuffled) top.offer(e.distance, e.key);
            const std::span<const TopK::Entry> kept = top.kept();
            std::vector<TopK::Entry> as_set(kept.begin(), kept.end());
            std::sort(as_set.begin(), as_set.end());
            expect_same(as_set, want);
            std::shuffle(shuffled.begin(), shuffled.end(), gen);
        }
        std::reverse(shuffled.begin(), shuffled.end());
        expect_same(select(shuffled, k), want);
    }
}

// Long streams in the orders that make a selection's pivots poor (sorted, reversed, one
// distance for all, rising then falling), with keys that disagree with the offer order.
TEST(TopK, LongStreamsInAdversarialOrders) {
    const std::size_t n = 5000;
    std::vector<std::vector<TopK::Entry>> streams(4);
    for (std::size_t i = 0; i < n; ++i) {
        const auto key = static_cast<std::uint64_t>((i * 7919) % n);
        streams[0].push_back({static_cast<float>(i), key});
        streams[1].push_back({static_cast<float>(n - i), key});
        streams[2].push_back({1.5f, key});
        streams[3].push_back({static_cast<float>(std::min(i, n - i)), key});
    }
    for (std::size_t s = 0; s < streams.size(); ++s)
        for (const std::size_t k : {33u, 100u, 1000u, 4999u}) {
            SCOPED_TRACE(testing::Message() << "stream " << s << " k " << k);
            expect_same(select(streams[s], k), reference(streams[s], k));
        }
}

TEST(TopK, EdgeCases) {
    // k = 0 keeps nothing; NaN never enters; infinity does.
    expect_same(select({{1.0f, 0}, {kNaN, 1}}, 0), {});
    expect_same(select({{kNaN, 0}, {kNaN, 1}}, 3), {});
    expect_same(select({{kInf, 4}, {kNaN, 1}, {kInf, 2}}, 3), {{kInf, 2}, {kInf, 4}});

    // The threshold is +infinity until k entries were held, then the k-th best distance.
    TopK top(2);
    EXPECT_EQ(top.threshold(), kInf);
    for (std::uint64_t key = 0; key < 4; ++key) top.offer(static_cast<float>(10 - key), key);
    EXPECT_EQ(top.threshold(), 8.0f);
    top.offer(8.0f, 0);  // a tie at the threshold with a smaller key still enters
    expect_same(top.finish(), {{7.0f, 3}, {8.0f, 0}});
}
