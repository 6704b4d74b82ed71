#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "flat/flat_index.h"
#include "io/save_index.h"
#include "python/bindings.h"
#include "python/glue.h"
#include "python/interrupt.h"

namespace zorv {

using namespace nb::literals;
using trovix::Index;
using trovix::Neighbor;

namespace {

using QueryResult = std::pair<NumpyArray<std::int64_t>, NumpyArray<float>>;

void add(Index& index, const FloatMatrix& data, std::optional<IdIterable> ids) {
    const std::size_t n = data.shape(0), d = data.shape(1);
    if (d != index.dim())
        throw std::invalid_argument("vector dimension does not match index dimension");
    std::optional<IdArray> id_array;
    if (ids) {
        id_array.emplace(*ids);
        if (id_array->size() != n)
            throw std::invalid_argument("ids must have one entry per row of data");
    }
    interruptible([&] {
        with_exclusive(index, [&] {
            ensure_not_wrapped(index, "add");
            index.add_batch({data.data(), n * d}, n, id_array ? id_array->data() : nullptr);
        });
    });
}

std::size_t remove(Index& index, const IdIterable& ids) {
    const IdArray id_array(ids);
    return with_exclusive(index, [&] {
        ensure_not_wrapped(index, "remove");
        return index.remove({id_array.data(), id_array.size()});
    });
}

QueryResult query(const Index& index, const FloatVector& q, std::size_t k) {
    if (q.shape(0) != index.dim())
        throw std::invalid_argument("query dimension does not match index dimension");
    const std::vector<Neighbor> hits =
        with_shared(index, [&] { return index.query({q.data(), q.shape(0)}, k); });
    std::vector<std::int64_t> ids(hits.size());
    std::vector<float> distances(hits.size());
    for (std::size_t j = 0; j < hits.size(); ++j) {
        ids[j] = hits[j].id;
        distances[j] = hits[j].distance;
    }
    const std::size_t h = hits.size();
    return {array_from_vector(std::move(ids), {h}), array_from_vector(std::move(distances), {h})};
}

QueryResult batch_query(const Index& index, const FloatMatrix& queries, std::size_t k) {
    const std::size_t nq = queries.shape(0), d = queries.shape(1);
    if (d != index.dim())
        throw std::invalid_argument("query dimension does not match index dimension");
    const auto lists = interruptible([&] {
        return with_shared(index, [&] { return index.query_batch({queries.data(), nq * d}, nq, k); });
    });

    // The largest int64 vector holds 2^60 - 1 elements.
    constexpr std::size_t kMaxCells = (std::size_t{1} << 60) - 1;
    if (k != 0 && nq > kMaxCells / k)
        throw std::length_error("cannot create std::vector larger than max_size()");
    const std::size_t cells = nq * k;
    std::vector<std::int64_t> ids(cells, -1);
    std::vector<float> distances(cells, std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < nq; ++i) {
        const std::size_t hits = std::min(lists[i].size(), k);
        for (std::size_t j = 0; j < hits; ++j) {
            ids[i * k + j] = lists[i][j].id;
            distances[i * k + j] = lists[i][j].distance;
        }
    }
    return {array_from_vector(std::move(ids), {nq, k}),
            array_from_vector(std::move(distances), {nq, k})};
}

}  // namespace

void bind_index_classes(nb::module_& m) {
    nb::class_<Index>(m, "Index")
        .def(
            "save",
            [](const Index& index, const std::filesystem::path& path) {
                with_path_errors(
                    [&] { with_shared(index, [&] { trovix::save_index(index, path); }); });
            },
            "path"_a, "Save the index to a file; load it back with zorv.load(path)")
        .def("add", &add, "data"_a, "ids"_a = nb::none(),
             "Add an (n, dim) array of vectors. Pass ids (n int64 values >= 0) if the index was "
             "created with custom_ids=True; otherwise ids continue from the number of vectors "
             "ever added")
        .def("remove", &remove, "ids"_a,
             "Delete the vectors with these ids; unknown ids are skipped. Returns how many were "
             "deleted")
        .def("query", &query, "query"_a, "k"_a,
             "Query k-NN for a (dim,) vector; returns 1D (indices, distances)")
        .def("batch_query", &batch_query, "query"_a, "k"_a,
             "Query k-NN for each row; returns (indices, distances) arrays of shape "
             "(num_queries, k), padded with -1 / inf")
        .def(
            "size", [](const Index& index) { return with_shared(index, [&] { return index.size(); }); },
            "Get number of indexed vectors")
        .def("dim", &Index::dim, "Get vector dimension");

    nb::class_<trovix::FlatIndex, Index>(m, "FlatIndex")
        .def(
            "__init__",
            [](trovix::FlatIndex* self, std::size_t dim, bool custom_ids) {
                new (self) trovix::FlatIndex(dim, 1024, custom_ids);
            },
            "dim"_a, nb::kw_only(), "custom_ids"_a = false,
            "Construct FlatIndex with vector dimension; custom_ids=True makes add() take your own "
            "ids");
}

}  // namespace zorv
