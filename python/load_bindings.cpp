#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/unique_ptr.h>

#include "io/load_index.h"
#include "python/bindings.h"
#include "python/glue.h"

namespace zorv {

namespace nb = nanobind;
using namespace nb::literals;

void bind_load(nb::module_& m) {
    m.def(
        "load",
        [](const std::filesystem::path& path) {
            return with_path_errors([&] {
                nb::gil_scoped_release release;
                return trovix::load_index(path);
            });
        },
        "path"_a,
        "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex or RefineIndex");
}

}  // namespace zorv
