#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/unique_ptr.h>

#include "io/load_index.h"
#include "python/bindings.h"

namespace zorv {

namespace nb = nanobind;
using namespace nb::literals;

void bind_load(nb::module_& m) {
    m.def(
        "load",
        [](const std::filesystem::path& path) {
            nb::gil_scoped_release release;
            return trovix::load_index(path);
        },
        "path"_a,
        // Typed as the union of the classes a file can hold: calls every index offers check as
        // they are, and isinstance() narrows to one class for its own attributes (nprobe, ...).
        nb::sig("def load(path: str | os.PathLike) -> FlatIndex | IVFIndex | RefineIndex"),
        "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex or RefineIndex");
}

}  // namespace zorv
