#pragma once

#include <exception>

namespace trovix {

// pthread_exit and pthread_cancel end a thread by a forced unwind: a catch (...) handler sees it
// and must rethrow it. It carries no C++ exception object, so inside the handler
// std::current_exception() is empty (as it is for another language's exception, which must pass
// on too). Testing this, rather than catching abi::__forced_unwind by reference, binds no
// reference to an object that does not exist.
inline bool caught_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace trovix
