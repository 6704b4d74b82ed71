#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/unique_ptr.h>

#include <string>
#include <string_view>

#include "io/factory.h"
#include "python/bindings.h"

namespace zorv {

namespace nb = nanobind;
using namespace nb::literals;
using trovix::IndexOptions;
using trovix::IndexType;

void bind_factory_types(nb::module_& m) {
    nb::enum_<IndexType>(m, "IndexType")
        .value("Flat", IndexType::Flat)
        .value("IVF", IndexType::IVF)
        .value("HNSW", IndexType::HNSW);

    nb::class_<IndexOptions>(m, "IndexOptions")
        .def(nb::init<>())
        .def_rw("capacity", &IndexOptions::capacity)
        .def_rw("nlist", &IndexOptions::nlist)
        .def_rw("nprobe", &IndexOptions::nprobe)
        .def_rw("pq_subspaces", &IndexOptions::pq_subspaces)
        .def_rw("pq_centroids", &IndexOptions::pq_centroids)
        .def_rw("hnsw_m", &IndexOptions::hnsw_m, "HNSW: links per node (2M on level 0)")
        .def_rw("ef_construction", &IndexOptions::ef_construction,
                "HNSW: search width while adding")
        .def_rw("ef_search", &IndexOptions::ef_search, "HNSW: search width of queries (ef)")
        .def_rw("seed", &IndexOptions::seed, "HNSW: seed of the level each vector takes")
        .def_rw("custom_ids", &IndexOptions::custom_ids)
        .def_prop_rw(
            "metric",
            [](const IndexOptions& o) { return std::string(trovix::metric_name(o.metric)); },
            [](IndexOptions& o, std::string_view name) { o.metric = trovix::parse_metric(name); },
            "'l2' (default), 'ip' or 'cosine'");
}

void bind_make_index(nb::module_& m) {
    // The default opts is one IndexOptions object made here and shared by every call that
    // omits it; make_index only reads it.
    m.def(
        "make_index",
        [](IndexType type, std::size_t dim, const IndexOptions& opts) {
            return trovix::make_index(type, dim, opts);
        },
        "type"_a, "dim"_a, nb::arg("opts").sig("IndexOptions()") = IndexOptions(),
        "Construct a FlatIndex, IVFIndex or HNSWIndex from an IndexType and IndexOptions");
}

}  // namespace zorv
