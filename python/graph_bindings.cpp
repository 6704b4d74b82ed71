#include <nanobind/stl/string_view.h>

#include <cstdint>
#include <string_view>

#include "graph/hnsw_index.h"
#include "python/bindings.h"
#include "python/glue.h"

namespace zorv {

using namespace nb::literals;
using trovix::HNSWIndex;

void bind_graph(nb::module_& m) {
    nb::class_<HNSWIndex, trovix::Index>(m, "HNSWIndex")
        .def(
            "__init__",
            [](HNSWIndex* self, std::size_t dim, std::size_t M, std::size_t ef_construction,
               std::string_view metric, bool custom_ids, std::uint64_t seed) {
                new (self) HNSWIndex(dim, M, ef_construction, custom_ids,
                                     trovix::parse_metric(metric), seed);
            },
            "dim"_a, "M"_a = 16, "ef_construction"_a = 200, nb::kw_only(), "metric"_a = "l2",
            "custom_ids"_a = false, "seed"_a = 0,
            "Construct a graph index (hierarchical navigable small world): M links per node "
            "(2M on the bottom level), ef_construction the search width while adding; metric is "
            "'l2' (default), 'ip' or 'cosine'. The graph depends only on the data, the ids, the "
            "calls and the seed, never on the thread count")
        .def_prop_ro("M", &HNSWIndex::m, "Links per node on the upper levels (2M on level 0)")
        .def_prop_ro("ef_construction", &HNSWIndex::ef_construction,
                     "Search width while adding vectors")
        .def_prop_ro("seed", &HNSWIndex::seed, "Seed of the level each vector takes")
        .def_prop_rw(
            "ef",
            [](const HNSWIndex& index) { return with_shared(index, [&] { return index.ef(); }); },
            [](HNSWIndex& index, std::size_t ef) {
                with_exclusive(index, [&] { index.set_ef(ef); });
            },
            "Search width (default 64): larger finds more of the true neighbours, slower. A "
            "query for k > ef searches with k. Range queries return the vectors within the "
            "radius among those this search reaches")
        .def_prop_rw(
            "verbose",
            [](const HNSWIndex& index) {
                return with_shared(index, [&] { return index.verbose(); });
            },
            [](HNSWIndex& index, bool on) { with_exclusive(index, [&] { index.set_verbose(on); }); },
            "Report progress on stderr: a progress bar for adds of 50,000 vectors or more (tqdm "
            "when installed). Not saved");
}

}  // namespace zorv
