#include "io/save_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace trovix {
namespace {

namespace fs = std::filesystem;

// Two saves to one destination share the ".tmp" name; a striped lock keyed by the absolute
// destination keeps them from writing it together. Distinct paths rarely share a stripe, and
// when they do they merely wait for each other.
std::mutex& destination_lock(const fs::path& path) {
    static std::array<std::mutex, 64> stripes;
    std::error_code ec;
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    return stripes[std::hash<std::string>{}(key.lexically_normal().native()) % stripes.size()];
}

// Flushes a file's (or directory's) data to the storage device. Returns false on failure.
bool sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

void save_index(const Index& index, const fs::path& path) {
    fs::path tmp = path;
    tmp += ".tmp";

    std::lock_guard<std::mutex> guard(destination_lock(path));
    std::ofstream out;
    try {
        out.open(tmp, std::ios::binary | std::ios::trunc);
        if (!out.is_open())
            throw std::runtime_error("cannot open " + tmp.native() + " for writing");
        index.save(out);
        out.close();
        if (!out || !sync_path(tmp, O_RDONLY))
            throw std::runtime_error("failed to write " + tmp.native());
        fs::rename(tmp, path);
    } catch (...) {
        if (out.is_open()) out.close();
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw;
    }
    // The rename itself reaches storage with the directory entry; a directory that cannot be
    // synced (some file systems refuse) leaves the save complete but not yet durable.
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    sync_path(dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace trovix
