#pragma once

#include <string>

#include "core/index.h"

namespace zorv {

// The Python repr of an index, e.g. "IVFIndex(dim=128, nlist=1024, nprobe=16, pq=16x256,
// size=1000000, metric='l2')". Call with the index's chain locked.
std::string describe(const trovix::Index& index);

}  // namespace zorv
