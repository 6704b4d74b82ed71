# Which CBLAS the core links, as one target: trovix::blas (headers, library, and the symbol
# prefix core/blas.h needs).
#
# By default the OpenBLAS that NumPy and SciPy ship on PyPI (the scipy-openblas32 wheel), found
# through the Python interpreter that builds zorv: building needs a compiler and PyPI, no system
# packages. TROVIX_BLAS_RUNTIME and TROVIX_BLAS_LICENSE then name its shared library and licence
# text, which the Python package carries.
#
# -DZORV_SYSTEM_BLAS=ON links a system CBLAS found by CMake's FindBLAS instead: OpenBLAS unless
# BLA_VENDOR says otherwise (FLAME for BLIS, Intel10_64lp for MKL, ...). Its cblas.h is looked up
# on the usual paths; CBLAS_INCLUDE_DIR points elsewhere.

option(ZORV_SYSTEM_BLAS "Link a system CBLAS (FindBLAS, BLA_VENDOR) instead of PyPI's scipy-openblas32" OFF)

add_library(trovix_blas INTERFACE)
add_library(trovix::blas ALIAS trovix_blas)
set(TROVIX_BLAS_RUNTIME "")
set(TROVIX_BLAS_LICENSE "")

if(ZORV_SYSTEM_BLAS)
  if(NOT BLA_VENDOR)
    set(BLA_VENDOR OpenBLAS)
  endif()
  find_package(BLAS REQUIRED)
  find_path(CBLAS_INCLUDE_DIR cblas.h PATH_SUFFIXES openblas blis REQUIRED)
  target_include_directories(trovix_blas SYSTEM INTERFACE ${CBLAS_INCLUDE_DIR})
  target_link_libraries(trovix_blas INTERFACE BLAS::BLAS)
  message(STATUS "zorv BLAS: system ${BLA_VENDOR} (${BLAS_LIBRARIES})")
  return()
endif()

find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c [[
import scipy_openblas32 as b
from importlib import metadata
print(b.get_include_dir())
print(b.get_lib_dir() + "/" + b.get_library(fullname=True))
print(b.get_pkg_config().split("-DBLAS_SYMBOL_PREFIX=")[1].split()[0])
print(b.__version__)
print(*(f.locate() for f in metadata.files("scipy-openblas32") if f.name.startswith("LICENSE")))]]
  RESULT_VARIABLE _zorv_blas_rc OUTPUT_VARIABLE _zorv_blas_out ERROR_VARIABLE _zorv_blas_err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _zorv_blas_rc EQUAL 0)
  message(FATAL_ERROR
    "zorv links the OpenBLAS from PyPI, which ${Python_EXECUTABLE} cannot import:\n"
    "${_zorv_blas_err}\n"
    "Install it there (pip install scipy-openblas32), or configure with -DZORV_SYSTEM_BLAS=ON "
    "to use a system CBLAS.")
endif()
string(REPLACE "\n" ";" _zorv_blas_out "${_zorv_blas_out}")
list(GET _zorv_blas_out 0 _zorv_blas_include)
list(GET _zorv_blas_out 1 TROVIX_BLAS_RUNTIME)
list(GET _zorv_blas_out 2 _zorv_blas_prefix)
list(GET _zorv_blas_out 3 _zorv_blas_version)
list(GET _zorv_blas_out 4 TROVIX_BLAS_LICENSE)

add_library(trovix_openblas SHARED IMPORTED GLOBAL)
set_target_properties(trovix_openblas PROPERTIES IMPORTED_LOCATION ${TROVIX_BLAS_RUNTIME})
target_include_directories(trovix_blas SYSTEM INTERFACE ${_zorv_blas_include})
# Its thread count is zorv's alone to set (core/blas.h, SingleThreadedBlas).
target_compile_definitions(trovix_blas INTERFACE TROVIX_BLAS_PREFIX=${_zorv_blas_prefix}
                                                 TROVIX_BLAS_OWN_THREADS)
target_link_libraries(trovix_blas INTERFACE trovix_openblas)
message(STATUS "zorv BLAS: scipy-openblas32 ${_zorv_blas_version} (${TROVIX_BLAS_RUNTIME})")
