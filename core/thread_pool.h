#pragma once

// The process's worker threads for batch work: started on first use, kept between calls up to
// the thread count, and replaced by a fresh set in a child process after fork.

#include <cstddef>

namespace trovix::detail {

// One unit of work handed to the pool: body(context) is run by each helper that takes part.
struct PoolJob {
    void (*body)(void* context);
    void* context;
};

// Runs job.body on `helpers` pool threads and on the calling thread, and returns once all of
// them have left it. Only those helpers are woken; when the job is over, helpers beyond what
// num_threads() asks for are ended. Returns false, running nothing, when the pool cannot serve
// this call: it is busy with another caller's work, or the caller is itself inside pool work (a
// nested call). Throws std::system_error when the system refuses a new worker thread; nothing
// has run then.
bool run_on_pool(std::size_t helpers, PoolJob job);

// Ends the helpers beyond what num_threads() asks for now, or, while a job runs, leaves that to
// its caller when it ends.
void trim_pool();

}  // namespace trovix::detail
