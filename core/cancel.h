#pragma once

// Stopping long calls from outside: the caller installs a check for the duration of a call, and
// the call's loops pass through cancellation points that throw Cancelled once the check has
// asked to stop. The check is only ever run on the thread that installed it.

#include <atomic>
#include <chrono>
#include <exception>

namespace trovix {

// Thrown out of a long call whose cancellation check asked it to stop.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "operation cancelled"; }
};

// Installs check(context) for the calling thread until destroyed (scopes nest; the innermost
// wins). The check runs at most once per kCheckInterval of work and returns true to stop.
class CancelScope {
public:
    using Check = bool (*)(void* context);
    static constexpr std::chrono::milliseconds kCheckInterval{20};

    CancelScope(Check check, void* context);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    // Whether the check has asked to stop during this scope.
    bool fired() const { return stop_.load(std::memory_order_relaxed); }

private:
    friend struct CancelAccess;
    Check check_;
    void* context_;
    CancelScope* outer_;
    std::chrono::steady_clock::time_point last_check_;
    std::atomic<bool> stop_{false};
    bool committed_ = false;  // written and read on the owning thread only
};

namespace detail {

// The scope that governs the calling thread's work (its own, or the one of the call a pool
// worker is serving), or null.
CancelScope* current_cancel_scope();

// Makes a pool worker serve `scope` until the returned previous value is put back.
CancelScope* adopt_cancel_scope(CancelScope* scope);

// Throws Cancelled when the governing call has been asked to stop. On the installing thread it
// runs the check when kCheckInterval has passed since the last one; elsewhere it only reads the
// flag. Cheap enough to pass through every few thousand rows of work.
void cancellation_point();

// Runs the check if due without throwing (for a thread that waits on others); true to stop.
bool poll_cancellation();

// A mutating call's last cancellation point before it changes the object: throws Cancelled if
// asked to stop, and otherwise lets the call run to its end without further checks, so a call
// is either stopped before its commit or completes.
void commit_point();

}  // namespace detail
}  // namespace trovix
