#include "core/cancel.h"

namespace trovix {
namespace {

thread_local CancelScope* t_scope = nullptr;  // governs this thread's work
thread_local CancelScope* t_owned = nullptr;  // installed by this thread (its check runs here)

}  // namespace

struct CancelAccess {
    // Runs the check when due on the owning thread; true once the scope is stopping.
    static bool poll(CancelScope& s) {
        if (s.stop_.load(std::memory_order_relaxed)) return true;
        if (&s != t_owned || s.committed_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - s.last_check_ < CancelScope::kCheckInterval) return false;
        s.last_check_ = now;
        if (!s.check_(s.context_)) return false;
        s.stop_.store(true, std::memory_order_relaxed);
        return true;
    }
    static void commit(CancelScope& s) { s.committed_ = true; }
};

CancelScope::CancelScope(Check check, void* context)
    : check_(check), context_(context), outer_(t_scope),
      last_check_(std::chrono::steady_clock::now()) {
    t_scope = t_owned = this;
}

CancelScope::~CancelScope() { t_scope = t_owned = outer_; }

namespace detail {

CancelScope* current_cancel_scope() { return t_scope; }

CancelScope* adopt_cancel_scope(CancelScope* scope) {
    CancelScope* previous = t_scope;
    t_scope = scope;
    return previous;
}

bool poll_cancellation() { return t_scope && CancelAccess::poll(*t_scope); }

void cancellation_point() {
    if (t_scope && CancelAccess::poll(*t_scope)) throw Cancelled();
}

void commit_point() {
    if (!t_scope || t_scope != t_owned) return;
    if (CancelAccess::poll(*t_scope)) throw Cancelled();
    CancelAccess::commit(*t_scope);
}

}  // namespace detail
}  // namespace trovix
