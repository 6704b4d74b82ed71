#pragma once

#include <cstdint>

namespace trovix {

// One search hit.
struct Neighbor {
    std::int64_t id;  // the slot number, or the caller's id on an index with custom ids
    float distance;   // by the index's metric (squared L2 by default), exact or approximated
};

}  // namespace trovix
