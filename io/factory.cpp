#include "io/factory.h"

#include <stdexcept>

#include "flat/flat_index.h"
#include "graph/hnsw_index.h"
#include "ivf/ivf_index.h"

namespace trovix {

std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& options) {
    switch (type) {
        case IndexType::Flat:
            return std::make_unique<FlatIndex>(dim, options.capacity, options.custom_ids,
                                               options.metric);
        case IndexType::IVF: {
            auto index = std::make_unique<IVFIndex>(dim, options.nlist, options.nprobe,
                                                    options.custom_ids, options.metric);
            if (options.pq_subspaces != 0)
                index->enable_pq(options.pq_subspaces, options.pq_centroids);
            return index;
        }
        case IndexType::HNSW: {
            auto index =
                std::make_unique<HNSWIndex>(dim, options.hnsw_m, options.ef_construction,
                                            options.custom_ids, options.metric, options.seed);
            index->set_ef(options.ef_search);
            return index;
        }
    }
    throw std::invalid_argument("unknown IndexType");
}

}  // namespace trovix
