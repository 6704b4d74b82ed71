// libFuzzer target: arbitrary bytes through the stream form of load_index.
//
// A load must either return an index or throw one of the loader's own exceptions. An index
// that loads must then be usable: queries stay inside its storage and return sorted hits of
// live slots, additions, removals and compaction work or are refused cleanly, and its saved
// image loads back and saves to the same bytes. Anything else aborts, which libFuzzer reports as a
// crash.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/index.h"
#include "core/parallel.h"
#include "io/load_index.h"

namespace {

// Wider indexes are loaded but not used: a query vector of this size already dwarfs any input.
constexpr std::size_t kMaxUsedDim = std::size_t{1} << 16;
constexpr std::size_t kK = 5;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_load_index: %s %s\n", what, detail.c_str());
    std::abort();
}

bool known_load_message(std::string_view m) {
    return m == "truncated file" || m == "not a zorv index file" ||
           m == "unsupported format version" || m == "unknown index kind" ||
           m.starts_with("corrupt file: ");
}

// Null when the bytes are refused the way the loader refuses bad files.
std::unique_ptr<trovix::Index> load(const std::string& bytes) {
    std::istringstream in(bytes);
    try {
        return trovix::load_index(in);
    } catch (const std::runtime_error& e) {
        if (!known_load_message(e.what())) fail("unexpected load message:", e.what());
    } catch (const std::invalid_argument&) {
        // A parameter the constructor refuses comes through the stream form unchanged.
    } catch (const std::length_error&) {
        // A count beyond what any vector can hold.
    }
    return nullptr;
}

std::string image_of(const trovix::Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

// Row i of batch results as a list of hits; the padding after them must be whole.
std::vector<trovix::Neighbor> row_of(const trovix::KnnResults& results, std::size_t i) {
    const auto ids = results.ids(i);
    const auto distances = results.distances(i);
    std::vector<trovix::Neighbor> hits;
    std::size_t j = 0;
    for (; j < ids.size() && ids[j] != -1; ++j) hits.push_back({ids[j], distances[j]});
    for (; j < ids.size(); ++j)
        if (ids[j] != -1 || !std::isinf(distances[j])) fail("batch row padded wrongly");
    return hits;
}

void check_hits(const trovix::Index& index, const std::vector<trovix::Neighbor>& hits,
                std::size_t k) {
    if (hits.size() > k || hits.size() > index.size()) fail("too many hits");
    // Ascending distances; a NaN distance (a stored vector holding NaN) may only come last.
    for (std::size_t j = 1; j < hits.size(); ++j) {
        const float before = hits[j - 1].distance, d = hits[j].distance;
        if (std::isnan(before) ? !std::isnan(d) : d < before) fail("hits out of order");
    }
    for (const auto& hit : hits)
        if (index.id_map().slot_of(hit.id) == trovix::detail::IdMap::kNoSlot)
            fail("hit names no live vector");
}

void use(trovix::Index& index) {
    const std::size_t dim = index.dim();
    if (index.size() > index.slots()) fail("more live vectors than slots");
    if (dim > kMaxUsedDim) return;

    // The image must load back and save to the same bytes.
    const std::string image = image_of(index);
    std::unique_ptr<trovix::Index> again = load(image);
    if (!again) fail("saved image does not load");
    if (image_of(*again) != image) fail("image changes across save and load");

    std::vector<float> queries(3 * dim, 0.0f);
    for (std::size_t t = 0; t < dim; ++t) {
        queries[dim + t] = 1.0f;
        queries[2 * dim + t] = -0.5f;
    }
    // std::logic_error is a clean refusal: an untrained IVF index refuses queries and
    // additions, a full id range or a present id refuses additions.
    try {
        check_hits(index, index.query({queries.data(), dim}, kK), kK);
        trovix::KnnArrays batch(3, kK);
        index.query_batch(queries, batch.results);
        for (std::size_t i = 0; i < 3; ++i) check_hits(index, row_of(batch.results, i), kK);
    } catch (const std::logic_error&) {
    }

    const std::int64_t gone[] = {0, 1, 2, 3};
    index.remove(gone);
    try {
        const std::int64_t ids[] = {std::int64_t{1} << 40};
        index.add_batch({queries.data(), dim}, 1, index.custom_ids() ? ids : nullptr);
        check_hits(index, index.query({queries.data() + dim, dim}, kK), kK);
    } catch (const std::logic_error&) {
    }

    // Compaction keeps every live vector and id, and its image loads back as well.
    const std::size_t live = index.size();
    index.compact(true);
    if (index.size() != live || index.slots() != live) fail("compaction lost or kept vectors");
    const std::string compacted = image_of(index);
    std::unique_ptr<trovix::Index> reloaded = load(compacted);
    if (!reloaded || image_of(*reloaded) != compacted) fail("compacted image does not round-trip");
    try {
        check_hits(index, index.query({queries.data() + dim, dim}, kK), kK);
    } catch (const std::logic_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One worker per call: the loader does not depend on the count, and starting threads for
    // every input would dominate the run.
    trovix::set_num_threads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<trovix::Index> index =
        load(std::string(reinterpret_cast<const char*>(data), size));
    if (index) use(*index);
    return 0;
}
