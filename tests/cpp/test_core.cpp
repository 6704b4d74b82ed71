#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/distance.h"
#include "core/id_map.h"
#include "core/parallel.h"
#include "core/serialize.h"

using namespace trovix;
using detail::IdMap;

namespace {

std::vector<float> ramp(std::size_t n, float start, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
    return v;
}

// The AVX2 kernel's order written out with scalar arithmetic: 8 lane sums, lanes j and j+4,
// then (s0 + s1) + (s2 + s3), then the tail in index order.
float l2_reference_order(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = a.size();
    float lane[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) {
            const float d = a[i + j] - b[i + j];
            lane[j] = std::fma(d, d, lane[j]);
        }
    float total = 0.0f;
    if (n >= 8) {
        const float s0 = lane[0] + lane[4], s1 = lane[1] + lane[5];
        const float s2 = lane[2] + lane[6], s3 = lane[3] + lane[7];
        total = (s0 + s1) + (s2 + s3);
    }
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        total = total + d * d;
    }
    return total;
}

// Thread-count setting restored after each test that changes it.
class ThreadCount : public ::testing::Test {
protected:
    void TearDown() override { set_num_threads(0); }
};

}  // namespace

TEST(Distance, SummationOrderAndTails) {
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 128, 131}) {
        SCOPED_TRACE(n);
        // Values of very different magnitude make the summation order visible in the bits.
        std::vector<float> a = ramp(n, 0.1f, 1.37f), b = ramp(n, -3.0f, 0.011f);
        for (std::size_t i = 0; i < n; i += 3) a[i] *= 1000.0f;
        EXPECT_EQ(l2_distance_avx2(a.data(), b.data(), n), l2_reference_order(a, b));
        float sequential = 0.0f;
        for (std::size_t i = 0; i < n; ++i) sequential += (a[i] - b[i]) * (a[i] - b[i]);
        EXPECT_EQ(l2_distance_scalar(a.data(), b.data(), n), sequential);
        EXPECT_EQ(l2_distance_neon(a.data(), b.data(), n), sequential);
        EXPECT_NEAR(l2_distance_avx2(a.data(), b.data(), n), sequential, 1e-5f * sequential);

        const float cos_avx = cosine_distance_avx2(a.data(), b.data(), n);
        const float cos_scalar = cosine_distance_scalar(a.data(), b.data(), n);
        EXPECT_NEAR(cos_avx, cos_scalar, 1e-5f);
        EXPECT_EQ(cosine_distance_neon(a.data(), b.data(), n), cos_scalar);
    }
}

TEST(Distance, SpecialValues) {
    EXPECT_EQ(l2_distance_avx2(nullptr, nullptr, 0), 0.0f);
    EXPECT_EQ(cosine_distance_avx2(nullptr, nullptr, 0), 1.0f);
    EXPECT_EQ(cosine_distance_scalar(nullptr, nullptr, 0), 1.0f);

    for (std::size_t n : {3, 8, 19}) {
        SCOPED_TRACE(n);
        const std::vector<float> zeros(n, 0.0f), x = ramp(n, 1.0f, 0.5f);
        std::vector<float> minus_x(n);
        for (std::size_t i = 0; i < n; ++i) minus_x[i] = -x[i];
        EXPECT_EQ(cosine_distance_avx2(zeros.data(), x.data(), n), 1.0f);
        EXPECT_EQ(cosine_distance_scalar(x.data(), zeros.data(), n), 1.0f);
        EXPECT_EQ(l2_distance_avx2(x.data(), x.data(), n), 0.0f);
        EXPECT_NEAR(cosine_distance_avx2(x.data(), x.data(), n), 0.0f, 1e-6f);
        EXPECT_NEAR(cosine_distance_avx2(x.data(), minus_x.data(), n), 2.0f, 1e-6f);

        std::vector<float> with_nan = x;
        with_nan[n - 1] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_TRUE(std::isnan(l2_distance_avx2(with_nan.data(), x.data(), n)));
        EXPECT_TRUE(std::isnan(cosine_distance_avx2(with_nan.data(), x.data(), n)));
        EXPECT_TRUE(std::isnan(cosine_distance_scalar(with_nan.data(), x.data(), n)));
    }
}

TEST_F(ThreadCount, Setting) {
    set_num_threads(5);
    EXPECT_EQ(num_threads(), 5u);
    set_num_threads(0);
    const unsigned cores = std::thread::hardware_concurrency();
    EXPECT_EQ(num_threads(), cores == 0 ? 1u : cores);
}

TEST_F(ThreadCount, ParallelForRunsEveryItemOnceOnCappedThreads) {
    struct Case {
        std::size_t threads, n, expected_threads;
    };
    for (const Case c : {Case{8, 0, 0}, Case{8, 1, 1}, Case{1, 50, 1}, Case{8, 3, 3}, Case{4, 1000, 4}}) {
        SCOPED_TRACE(c.n);
        set_num_threads(c.threads);
        std::vector<std::atomic<int>> runs(c.n);
        std::mutex m;
        std::set<std::thread::id> seen;
        std::vector<std::size_t> order;
        detail::parallel_for(c.n, [&](std::size_t i) {
            runs[i]++;
            std::lock_guard<std::mutex> lock(m);
            seen.insert(std::this_thread::get_id());
            order.push_back(i);
            if (c.expected_threads > 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        for (auto& r : runs) EXPECT_EQ(r.load(), 1);
        EXPECT_LE(seen.size(), c.expected_threads);
        if (c.expected_threads <= 1) {
            // Sequential on the caller, in order.
            for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
            if (c.n > 0) {
                EXPECT_EQ(*seen.begin(), std::this_thread::get_id());
            }
        }
    }
}

TEST_F(ThreadCount, ParallelForRethrowsAfterJoiningEveryThread) {
    set_num_threads(4);
    std::atomic<int> running{0}, finished{0};
    try {
        detail::parallel_for(1000, [&](std::size_t i) {
            running++;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (i == 10) {
                running--;
                throw std::runtime_error("item 10 failed");
            }
            finished++;
            running--;
        });
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 10 failed");
    }
    EXPECT_EQ(running.load(), 0);  // nothing still running once the error arrives
    EXPECT_LT(finished.load(), 999);  // the remaining items were skipped
}

TEST(IdMap, AutomaticIds) {
    IdMap map(false);
    map.add(3, nullptr);
    map.add(3, nullptr);
    EXPECT_EQ(map.slots_, 6u);
    EXPECT_EQ(map.id_of(5), 5);
    const std::vector<std::int64_t> ids = {1, 1, 7, -2};
    EXPECT_EQ(map.live_slots(ids), std::vector<std::uint32_t>{1});
    EXPECT_EQ(map.remove(ids), 1u);
    EXPECT_EQ(map.deleted_count_, 1u);
    EXPECT_TRUE(map.deleted_[1]);
    EXPECT_TRUE(map.slot_ids_.empty());
}

TEST(IdMap, CheckMessagesAndNoChangeOnRefusal) {
    IdMap custom(true);
    const std::int64_t first[] = {5, 9};
    custom.add(2, first);

    struct Case {
        IdMap* map;
        std::vector<std::int64_t> ids;
        bool null_ids;
        std::string message;
    };
    IdMap automatic(false);
    const std::vector<Case> cases = {
        {&custom, {5}, false, "id 5 is already in the index"},
        {&custom, {4, 8, 4}, false, "duplicate id 4 in this batch"},
        {&custom, {3, -1}, false, "ids must be >= 0, got -1"},
        {&custom, {-3, 3, 3}, false, "ids must be >= 0, got -3"},  // first offender decides
        {&custom, {}, true, "ids are required: this index was created with custom ids"},
        {&automatic, {}, false, "ids are not accepted: this index was created without custom ids"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::size_t slots = c.map->slots_;
        const std::int64_t none = 0;  // a non-null pointer even for an empty batch
        const std::int64_t* ids = c.null_ids ? nullptr : (c.ids.empty() ? &none : c.ids.data());
        try {
            c.map->add(c.ids.size(), ids);
            FAIL() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(c.map->slots_, slots);
        EXPECT_EQ(c.map->deleted_.size(), slots);
    }
    EXPECT_EQ(custom.id_to_slot_.size(), 2u);
}

TEST(IdMap, SlotLimitComesFirst) {
    IdMap map(true);
    map.slots_ = IdMap::kMaxSlots - 1;
    const std::int64_t ids[] = {-1, -1};
    EXPECT_THROW(map.check(1, ids), std::invalid_argument);  // passes the limit, fails on -1
    try {
        map.check(2, ids);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "an index holds at most 2^32 - 1 vectors");
    }
}

TEST(IdMap, ReaddedIdRoundTrips) {
    IdMap map(true);
    const std::int64_t ids[] = {9, 4, 7};
    map.add(3, ids);
    const std::int64_t nine[] = {9};
    EXPECT_EQ(map.remove(nine), 1u);
    EXPECT_EQ(map.remove(nine), 0u);
    map.add(1, nine);
    EXPECT_EQ(map.slot_ids_, (std::vector<std::int64_t>{9, 4, 7, 9}));

    std::stringstream s;
    map.save(s);
    const IdMap back = IdMap::load(s, 4);
    EXPECT_TRUE(back.custom_);
    EXPECT_EQ(back.slots_, 4u);
    EXPECT_EQ(back.deleted_count_, 1u);
    EXPECT_EQ(back.slot_ids_, map.slot_ids_);
    EXPECT_EQ(back.deleted_, map.deleted_);
    EXPECT_EQ(back.id_to_slot_, map.id_to_slot_);
    EXPECT_EQ(s.peek(), EOF);
}

namespace {

// An id-map body written field by field.
std::string id_map_body(std::uint8_t flag, std::uint64_t slots, const std::vector<std::int64_t>& ids,
                        const std::vector<std::uint8_t>& deleted) {
    std::ostringstream out;
    detail::write_scalar(out, flag);
    detail::write_scalar(out, slots);
    detail::write_vec(out, ids);
    detail::write_vec(out, deleted);
    return out.str();
}

}  // namespace

TEST(IdMap, LoadErrors) {
    struct Case {
        std::string body;
        std::size_t expected_slots;
        std::string message;
    };
    const std::string good = id_map_body(1, 2, {3, 4}, {0, 0});
    const std::vector<Case> cases = {
        {id_map_body(0, 5, {}, {0, 0, 0, 0, 0}), 4, "corrupt file: id map slot count mismatch"},
        {id_map_body(2, 2, {}, {0, 0}), 2, "corrupt file: invalid id map shape"},
        {id_map_body(1, 2, {3}, {0, 0}), 2, "corrupt file: invalid id map shape"},
        {id_map_body(0, 2, {3, 4}, {0, 0}), 2, "corrupt file: invalid id map shape"},
        {id_map_body(0, 2, {}, {0}), 2, "corrupt file: invalid deleted flags length"},
        {id_map_body(0, 2, {}, {0, 7}), 2, "corrupt file: invalid deleted flag value"},
        {id_map_body(1, 2, {6, 6}, {0, 0}), 2, "corrupt file: duplicate live id"},
        {id_map_body(0, 2, {}, {0, 0, 0}), 2, "corrupt file: vector length exceeds expected size"},
        {good.substr(0, 5), 2, "truncated file"},
        {good.substr(0, good.size() - 1), 2, "truncated file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::istringstream in(c.body);
        try {
            IdMap::load(in, c.expected_slots);
            FAIL() << "expected std::runtime_error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Two deleted slots may share an id; only live ids must be unique.
    std::istringstream in(id_map_body(1, 3, {6, 6, 6}, {1, 1, 0}));
    EXPECT_EQ(IdMap::load(in, 3).id_to_slot_.at(6), 2u);
}

TEST(Serialize, ReadVecBoundsAndTruncation) {
    auto encoded = [](std::uint64_t count, std::size_t payload_bytes) {
        std::ostringstream out;
        detail::write_scalar(out, count);
        return out.str() + std::string(payload_bytes, '\x01');
    };
    {
        std::istringstream in(encoded(0, 0));
        EXPECT_TRUE(detail::read_vec<float>(in, 0).empty());
        EXPECT_EQ(in.tellg(), 8);
    }
    {
        std::istringstream in(encoded(3, 12));
        EXPECT_EQ(detail::read_vec<float>(in, 3).size(), 3u);
    }
    {
        std::istringstream in(std::string("\x01\0\0\0\0\0\0\0", 8) + std::string(8, '\xff'));
        EXPECT_EQ(detail::read_vec<std::int64_t>(in, 1), std::vector<std::int64_t>{-1});
    }
    struct Case {
        std::string bytes;
        std::size_t max;
        std::string message;
    };
    const std::vector<Case> cases = {
        {encoded(4, 16), 3, "corrupt file: vector length exceeds expected size"},
        {encoded(3, 11), 3, "truncated file"},
        {encoded(3, 0).substr(0, 5), 3, "truncated file"},
        // A forged count far beyond the data fails on the data, not on memory.
        {encoded(std::uint64_t{1} << 40, 64), std::size_t{1} << 40, "truncated file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::istringstream in(c.bytes);
        try {
            detail::read_vec<float>(in, c.max);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    std::istringstream huge(encoded(~std::uint64_t{0}, 0));
    EXPECT_THROW(detail::read_vec<std::int64_t>(huge, ~std::size_t{0}), std::length_error);
}
