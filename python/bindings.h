#pragma once

#include <nanobind/nanobind.h>

// One function per bound class family; the module body calls them in binding order.
namespace zorv {

void bind_index_classes(nanobind::module_& m);  // Index, FlatIndex
void bind_ivf(nanobind::module_& m);            // PQDistance, IVFIndex
void bind_graph(nanobind::module_& m);          // HNSWIndex
void bind_pq_codebook(nanobind::module_& m);    // PQCodebook
void bind_refine(nanobind::module_& m);         // RefineIndex
void bind_factory_types(nanobind::module_& m);  // IndexType, IndexOptions
void bind_make_index(nanobind::module_& m);     // make_index
void bind_load(nanobind::module_& m);           // load

}  // namespace zorv
