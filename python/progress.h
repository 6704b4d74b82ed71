#pragma once

// Progress shown on sys.stderr for an index whose verbose flag is set: one line per coarse
// k-means iteration, and a bar for long adds (tqdm when it is installed, plain lines when not).

#include <nanobind/nanobind.h>

#include <cstddef>

#include "quant/kmeans.h"

namespace zorv {

namespace nb = nanobind;

// Writes "k-means iteration i/max_iters: objective x, t s" lines; may be called with the
// interpreter lock released (it takes the lock to write).
trovix::detail::KMeansProgress kmeans_log(std::size_t max_iters);

// The bar of one add call; made and destroyed with the interpreter lock held, called without.
class AddProgressBar {
public:
    // Adds of fewer rows finish too soon to need a bar.
    static constexpr std::size_t kMinRows = 50000;

    AddProgressBar() = default;
    AddProgressBar(const AddProgressBar&) = delete;
    AddProgressBar& operator=(const AddProgressBar&) = delete;
    ~AddProgressBar();

    void operator()(std::size_t done, std::size_t total);

private:
    void show(std::size_t done, std::size_t total);  // with the interpreter lock held

    nb::object bar_;  // the tqdm bar, or none for plain lines
    bool started_ = false;
    std::size_t shown_ = 0;
};

}  // namespace zorv
