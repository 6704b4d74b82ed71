#include "io/load_index.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

#include "flat/flat_index.h"
#include "io/file_format.h"
#include "ivf/ivf_index.h"
#include "refine/refine_index.h"

namespace trovix {

std::unique_ptr<Index> load_index(std::istream& in) {
    const auto [version, kind] = detail::read_header(in);

    switch (static_cast<detail::IndexKind>(kind)) {
        case detail::IndexKind::Flat:
            return FlatIndex::load_body(in, version);
        case detail::IndexKind::IVF:
            return IVFIndex::load_body(in, version);
        case detail::IndexKind::Refine:
            return RefineIndex::load_body(in, version);
        default:
            throw std::runtime_error("unknown index kind");
    }
}

std::unique_ptr<Index> load_index(const std::filesystem::path& path) {
    // A directory opens as a stream on Linux and only fails on the first read.
    std::error_code ec;
    std::ifstream in;
    if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot open " + path.native() + " for reading");
    std::unique_ptr<Index> index;
    try {
        index = load_index(in);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("corrupt file: ") + e.what());
    }
    if (in.peek() != std::ifstream::traits_type::eof())
        throw std::runtime_error("corrupt file: unexpected data after the index");
    return index;
}

}  // namespace trovix
