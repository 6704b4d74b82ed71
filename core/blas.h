#pragma once

// The one way into CBLAS. Callers write cblas_sgemm and the CBLAS enums whichever BLAS the build
// links (cmake/blas.cmake). The OpenBLAS from PyPI prefixes all its symbols (scipy_cblas_sgemm)
// so that it cannot clash with another BLAS loaded into the same process, such as NumPy's; the
// build then defines TROVIX_BLAS_PREFIX and the names below map onto the prefixed ones.

#include <cblas.h>

#ifdef TROVIX_BLAS_PREFIX
#define TROVIX_BLAS_CONCAT_(prefix, name) prefix##name
#define TROVIX_BLAS_CONCAT(prefix, name) TROVIX_BLAS_CONCAT_(prefix, name)
#define cblas_sgemm TROVIX_BLAS_CONCAT(TROVIX_BLAS_PREFIX, cblas_sgemm)
#endif
