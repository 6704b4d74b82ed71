#pragma once

#include <exception>

namespace trovix {

// Inside a catch (...) handler: whether what was caught is a forced unwind (the thread is being
// ended by pthread_exit or cancellation). It carries no C++ exception object, so there is no
// current exception to be had, whereas every exception a throw made has one.
inline bool caught_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace trovix
