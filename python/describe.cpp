#include "python/describe.h"

#include <string>

#include "flat/flat_index.h"
#include "graph/hnsw_index.h"
#include "ivf/ivf_index.h"
#include "refine/refine_index.h"

namespace zorv {

namespace {

std::string field(const char* name, std::size_t value) {
    return std::string(name) + "=" + std::to_string(value) + ", ";
}

// The fields every kind ends with.
std::string tail(const trovix::Index& index) {
    std::string s = "size=" + std::to_string(index.size());
    if (index.custom_ids()) s += ", custom_ids=True";
    return s + ", metric='" + trovix::metric_name(index.metric()) + "')";
}

}  // namespace

std::string describe(const trovix::Index& index) {
    if (const auto* ivf = dynamic_cast<const trovix::IVFIndex*>(&index)) {
        std::string pq = "None";
        if (const trovix::PQCodebook* c = ivf->codebook())
            pq = std::to_string(c->num_subspaces()) + "x" +
                 std::to_string(c->centroids_per_subspace());
        std::string s = "IVFIndex(" + field("dim", ivf->dim()) + field("nlist", ivf->nlist()) +
                        field("nprobe", ivf->nprobe()) + "pq=" + pq + ", ";
        if (!ivf->trained()) s += "trained=False, ";
        return s + tail(index);
    }
    if (const auto* graph = dynamic_cast<const trovix::HNSWIndex*>(&index))
        return "HNSWIndex(" + field("dim", graph->dim()) + field("M", graph->m()) +
               field("ef_construction", graph->ef_construction()) + field("ef", graph->ef()) +
               (graph->code_bits() == 0
                    ? ""
                    : "codes='sq" + std::to_string(graph->code_bits()) + "', ") +
               tail(index);
    if (const auto* refine = dynamic_cast<const trovix::RefineIndex*>(&index))
        return "RefineIndex(base=" + describe(refine->base()) + ", " +
               field("k_factor", refine->k_factor()) + tail(index);
    return "FlatIndex(" + field("dim", index.dim()) + tail(index);
}

}  // namespace zorv
