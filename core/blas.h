#pragma once

// The one way into CBLAS. Callers write cblas_sgemm and the CBLAS enums whichever BLAS the build
// links (cmake/blas.cmake). The OpenBLAS from PyPI prefixes all its symbols (scipy_cblas_sgemm)
// so that it cannot clash with another BLAS loaded into the same process, such as NumPy's; the
// build then defines TROVIX_BLAS_PREFIX and the names below map onto the prefixed ones.

#include <cblas.h>

#include <mutex>
#include <semaphore>

#ifdef TROVIX_BLAS_PREFIX
#define TROVIX_BLAS_CONCAT_(prefix, name) prefix##name
#define TROVIX_BLAS_CONCAT(prefix, name) TROVIX_BLAS_CONCAT_(prefix, name)
#define cblas_sgemm TROVIX_BLAS_CONCAT(TROVIX_BLAS_PREFIX, cblas_sgemm)
#define openblas_get_num_threads TROVIX_BLAS_CONCAT(TROVIX_BLAS_PREFIX, openblas_get_num_threads)
#define openblas_set_num_threads TROVIX_BLAS_CONCAT(TROVIX_BLAS_PREFIX, openblas_set_num_threads)
#endif

namespace trovix::detail {

// Holds one of a bounded number of places inside BLAS for its lifetime, waiting for one if need
// be. OpenBLAS keeps a fixed table of work buffers (two per thread it was built for: 64 for the
// one the package carries), and enough threads calling into it at once (a thread count far
// above the cores) run out of them and crash it.
class BlasCall {
public:
    static constexpr std::ptrdiff_t kMaxCallers = 32;
    BlasCall() { places().acquire(); }
    ~BlasCall() { places().release(); }
    BlasCall(const BlasCall&) = delete;
    BlasCall& operator=(const BlasCall&) = delete;

private:
    static std::counting_semaphore<kMaxCallers>& places() {
        static std::counting_semaphore<kMaxCallers> s(kMaxCallers);
        return s;
    }
};

// While at least one of these lives, OpenBLAS runs every call on the calling thread alone; its
// thread count comes back when the last one ends. For work already spread over threads of ours
// (PQ training's subspaces): OpenBLAS's threads on top of those only contend for the same cores,
// and its calls then take many times longer. Defined by the build (TROVIX_BLAS_OWN_THREADS) for
// the OpenBLAS the package carries, whose count nothing but this class sets, so the saved count
// stays true; elsewhere it does nothing.
class SingleThreadedBlas {
public:
    explicit SingleThreadedBlas(bool active) : active_(active) {
#ifdef TROVIX_BLAS_OWN_THREADS
        if (!active_) return;
        std::lock_guard<std::mutex> lock(mutex());
        if (holders()++ == 0) {
            saved() = openblas_get_num_threads();
            openblas_set_num_threads(1);
        }
#endif
    }
    ~SingleThreadedBlas() {
#ifdef TROVIX_BLAS_OWN_THREADS
        if (!active_) return;
        std::lock_guard<std::mutex> lock(mutex());
        if (--holders() == 0) openblas_set_num_threads(saved());
#endif
    }
    // Whether one lives now (always false where the build does not define
    // TROVIX_BLAS_OWN_THREADS, as BLAS's thread count is then not ours to know).
    static bool held() {
#ifdef TROVIX_BLAS_OWN_THREADS
        std::lock_guard<std::mutex> lock(mutex());
        return holders() > 0;
#else
        return false;
#endif
    }
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& holders() {
        static int n = 0;
        return n;
    }
    static int& saved() {
        static int n = 1;
        return n;
    }

    [[maybe_unused]] bool active_;  // read only where the build defines TROVIX_BLAS_OWN_THREADS
};

}  // namespace trovix::detail
