// Holding, taking and giving back the interpreter lock, with the per-thread depth kept right.
#pragma once

#include "binding/lock_depth.hpp"
#include "binding/python.hpp"
#include "binding/release_queue.hpp"

#include <exception>
#include <utility>

namespace tamblor {

// Precondition: the interpreter called us with the lock held (every entry from Python).
// Counts the hold and drains the pending releases; the destructor uncounts it.
class EnteredWithLock {
  public:
    EnteredWithLock();
    EnteredWithLock(const EnteredWithLock&) = delete;
    EnteredWithLock& operator=(const EnteredWithLock&) = delete;
    ~EnteredWithLock();
};

// Precondition: none. Takes the lock on a thread the interpreter did not start (or goes on
// when this thread already holds it on the module's behalf), and gives it back when destroyed.
// On a thread abandoned by a forced unwind the destructor does nothing. Giving the lock back
// may clear a thread state, which can run a __del__: the destructor is not noexcept.
class LockTaken {
  public:
    LockTaken();
    LockTaken(const LockTaken&) = delete;
    LockTaken& operator=(const LockTaken&) = delete;
    ~LockTaken() noexcept(false);

  private:
    bool took_ = false;
    PyGILState_STATE state_{};
};

// Precondition: the lock is held. Runs `blocking_step` with the lock released and the depth
// set to zero, then takes the lock back, restores the depth and drains, also when the step
// ends with an exception. The step must not touch any Python object.
template <class Step> decltype(auto) without_lock(Step&& blocking_step);

namespace detail {
struct SavedLock {
    int depth;
    PyThreadState* thread;
};
SavedLock release_lock() noexcept;
// May end the thread with a forced unwind when the interpreter is finalising; that is why this
// is a plain call and not a destructor.
void restore_lock(SavedLock saved);
} // namespace detail

template <class Step> decltype(auto) without_lock(Step&& blocking_step) {
    detail::SavedLock saved = detail::release_lock();
    try {
        if constexpr (std::is_void_v<decltype(blocking_step())>) {
            std::forward<Step>(blocking_step)();
            detail::restore_lock(saved);
        } else {
            decltype(auto) result = std::forward<Step>(blocking_step)();
            detail::restore_lock(saved);
            return result;
        }
    } catch (const std::exception&) {
        // A fault of the step. A forced unwind out of restore_lock is no std::exception and
        // passes, its thread already marked.
        detail::restore_lock(saved);
        throw;
    }
}

} // namespace tamblor
