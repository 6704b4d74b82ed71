#pragma once

// Small helpers shared by the C++ tests.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/index.h"

namespace trovix::test {

// n rows of dim floats, uniform in [-1, 1), from a seeded generator.
inline std::vector<float> random_rows(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n * dim);
    for (float& x : v) x = u(gen);
    return v;
}

// n rows of dim floats, standard normal, from a seeded generator.
inline std::vector<float> gaussian_rows(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(n * dim);
    for (float& x : v) x = g(gen);
    return v;
}

// Row i of batch results as a list of hits: the hits before the padding, which must run to the
// end of the row (id -1, distance +infinity).
inline std::vector<Neighbor> row_of(const KnnResults& results, std::size_t i) {
    std::vector<Neighbor> hits;
    const auto ids = results.ids(i);
    const auto distances = results.distances(i);
    std::size_t j = 0;
    for (; j < ids.size() && ids[j] != -1; ++j) hits.push_back({ids[j], distances[j]});
    for (; j < ids.size(); ++j) {
        EXPECT_EQ(ids[j], -1) << "row " << i << " column " << j;
        EXPECT_EQ(distances[j], std::numeric_limits<float>::infinity())
            << "row " << i << " column " << j;
    }
    return hits;
}

// The rows of a batch search as lists of hits, through the batch form that writes in place.
template <typename Search>
std::vector<std::vector<Neighbor>> lists_of(std::size_t n, std::size_t k, Search&& search) {
    KnnArrays results(n, k);
    search(results.results);
    std::vector<std::vector<Neighbor>> lists(n);
    for (std::size_t i = 0; i < n; ++i) lists[i] = row_of(results.results, i);
    return lists;
}

inline std::vector<std::vector<Neighbor>>
batch_lists(const Index& index, std::span<const float> queries, std::size_t n, std::size_t k) {
    return lists_of(n, k, [&](KnnResults& out) { index.query_batch(queries, out); });
}

inline std::vector<std::vector<Neighbor>> filtered_lists(const Index& index,
                                                         std::span<const float> queries,
                                                         std::size_t n, std::size_t k,
                                                         const detail::SlotFilter& filter) {
    return lists_of(n, k,
                    [&](KnnResults& out) { index.query_batch_filtered(queries, filter, out); });
}

// range_query_batch as lists of hits, row i the hits between lims[i] and lims[i + 1].
inline std::vector<std::vector<Neighbor>>
range_lists(const Index& index, std::span<const float> queries, std::size_t n, float radius) {
    RangeResults results;
    index.range_query_batch(queries, n, radius, results);
    EXPECT_EQ(results.lims.size(), n + 1);
    EXPECT_EQ(results.ids.size(), results.distances.size());
    std::vector<std::vector<Neighbor>> lists(n);
    for (std::size_t i = 0; i < n && i + 1 < results.lims.size(); ++i)
        for (auto j = results.lims[i]; j < results.lims[i + 1]; ++j)
            lists[i].push_back({results.ids[j], results.distances[j]});
    return lists;
}

inline std::vector<std::int64_t> ids_of(const std::vector<Neighbor>& hits) {
    std::vector<std::int64_t> ids;
    for (const Neighbor& h : hits) ids.push_back(h.id);
    return ids;
}

// The complete file image the index writes.
inline std::string image_of(const Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

// The message of the exception f throws, or "no exception".
template <typename F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// Expects f to throw E with exactly this message.
template <typename E, typename F>
void expect_throw_message(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected an exception with \"" << message << "\"";
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// The names in a directory.
inline std::set<std::string> entries_of(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().native());
    return names;
}

// A fixture with a fresh directory of its own (per process and test), removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zorv-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

}  // namespace trovix::test
