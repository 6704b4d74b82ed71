#pragma once

#include <filesystem>

#include "core/index.h"

namespace trovix {

// Writes the index's file image to path + ".tmp", flushes it to storage and renames it over
// path, so the destination holds either its previous content or the complete new image.
// Saves to the same destination within one process are serialised. On failure the temporary
// file is removed and the exception rethrown: "cannot open <tmp> for writing", "failed to
// write <tmp>", or the std::filesystem::filesystem_error of the rename.
void save_index(const Index& index, const std::filesystem::path& path);

}  // namespace trovix
