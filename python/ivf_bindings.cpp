#include <nanobind/stl/optional.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "ivf/ivf_index.h"
#include "python/bindings.h"
#include "python/glue.h"
#include "python/interrupt.h"

namespace zorv {

using namespace nb::literals;
using trovix::IVFIndex;
using trovix::PQDistance;

namespace {

void train(IVFIndex& index, const FloatMatrix& data, std::size_t max_iters,
           std::optional<unsigned int> seed) {
    const std::size_t n = data.shape(0), d = data.shape(1);
    if (d != index.dim())
        throw std::invalid_argument("training vector dimension does not match index dimension");
    std::optional<std::uint32_t> core_seed;
    if (seed) core_seed = *seed;
    interruptible([&] {
        with_exclusive(index, [&] { index.train({data.data(), n * d}, n, max_iters, core_seed); });
    });
}

}  // namespace

void bind_ivf(nb::module_& m) {
    nb::enum_<PQDistance>(m, "PQDistance")
        .value("ADC", PQDistance::ADC)
        .value("SDC", PQDistance::SDC);

    nb::class_<IVFIndex, trovix::Index>(m, "IVFIndex")
        .def(
            "__init__",
            [](IVFIndex* self, std::size_t dim, std::size_t nlist, std::size_t nprobe,
               bool custom_ids) { new (self) IVFIndex(dim, nlist, nprobe, custom_ids); },
            "dim"_a, "nlist"_a, "nprobe"_a = 10, nb::kw_only(), "custom_ids"_a = false,
            "Construct IVFIndex with vector dimension, number of coarse clusters, and search "
            "breadth")
        .def("train", &train, "data"_a, "max_iters"_a = 25, "seed"_a = nb::none(),
             "Run k-means over sample vectors to compute coarse centroids")
        .def(
            "enable_pq",
            [](IVFIndex& index, std::size_t num_subspaces, std::size_t centroids_per_subspace) {
                with_exclusive(index,
                               [&] { index.enable_pq(num_subspaces, centroids_per_subspace); });
            },
            "num_subspaces"_a, "centroids_per_subspace"_a = 256,
            "Enable PQ compression of residuals. Call before train()/add().")
        .def_prop_rw(
            "nprobe",
            [](const IVFIndex& index) { return with_shared(index, [&] { return index.nprobe(); }); },
            [](IVFIndex& index, std::size_t n) {
                with_exclusive(index, [&] { index.set_nprobe(n); });
            },
            "Number of clusters scanned per query; can be changed after training")
        .def_prop_rw(
            "pq_distance",
            [](const IVFIndex& index) {
                return with_shared(index, [&] { return index.pq_distance(); });
            },
            [](IVFIndex& index, PQDistance d) {
                with_exclusive(index, [&] { index.set_pq_distance(d); });
            },
            "How queries score PQ codes: PQDistance.ADC (default, more accurate) or "
            "PQDistance.SDC")
        .def_prop_rw(
            "precomputed_tables",
            [](const IVFIndex& index) {
                return with_shared(index, [&] { return index.precomputed_tables(); });
            },
            [](IVFIndex& index, bool on) {
                with_exclusive(index, [&] { index.set_precomputed_tables(on); });
            },
            "Whether ADC queries use per-list tables, built by the first query that needs them (on "
            "by default). True only when they can be used: PQ enabled, trained, within the 256 MB "
            "cap, and not refused for want of memory");
}

}  // namespace zorv
