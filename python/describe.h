#pragma once

#include <string>

#include "core/index.h"

namespace zorv {

// The Python repr of an index, e.g. "IVFIndex(dim=128, nlist=1024, nprobe=16, pq=16x256,
// size=1000000, metric='l2', memory='80.2 MiB')". Call with the index's chain locked.
std::string describe(const trovix::Index& index);

// A byte count as people read it: "512 B", "1.5 KiB", "80.2 MiB", ...
std::string readable_size(std::size_t bytes);

}  // namespace zorv
