#include "python/progress.h"

#include <nanobind/stl/string.h>

#include <cstdio>
#include <string>

#include "python/interpreter_lock.h"

namespace zorv {

namespace {

// Progress must never break the work it reports on: a failing write is dropped.
void write_stderr(const std::string& text) {
    try {
        nb::module_::import_("sys").attr("stderr").attr("write")(text);
    } catch (const nb::python_error&) {
    }
}

}  // namespace

trovix::detail::KMeansProgress kmeans_log(std::size_t max_iters) {
    return [max_iters](std::size_t iteration, double objective, double seconds) {
        char line[160];
        std::snprintf(line, sizeof(line), "k-means iteration %zu/%zu: objective %.6g, %.2f s\n",
                      iteration, max_iters, objective, seconds);
        with_interpreter_lock([&] { write_stderr(line); });
    };
}

AddProgressBar::~AddProgressBar() {
    if (!bar_.is_valid() || bar_.is_none()) return;
    try {
        bar_.attr("close")();
    } catch (const nb::python_error&) {
    }
}

void AddProgressBar::operator()(std::size_t done, std::size_t total) {
    with_interpreter_lock([&] { show(done, total); });
}

void AddProgressBar::show(std::size_t done, std::size_t total) {
    try {
        if (!started_) {
            started_ = true;
            bar_ = nb::none();
            try {
                const nb::object tqdm = nb::module_::import_("tqdm").attr("tqdm");
                bar_ = tqdm(nb::arg("total") = total, nb::arg("unit") = " vectors",
                            nb::arg("desc") = "add",
                            nb::arg("file") = nb::module_::import_("sys").attr("stderr"));
            } catch (const nb::python_error&) {
            }
        }
        if (!bar_.is_none()) {
            bar_.attr("update")(done - shown_);
        } else {
            write_stderr("add: " + std::to_string(done) + "/" + std::to_string(total) +
                         " vectors\n");
        }
        shown_ = done;
    } catch (const nb::python_error&) {
    }
}

}  // namespace zorv
