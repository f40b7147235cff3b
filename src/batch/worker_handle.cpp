#include "batch/worker_handle.hpp"

#include <cerrno>

namespace tamblor {

// `joiner` is what lets this call wait: it proves the caller is counted.
int WorkerHandle::join_until(const Joiner& /*joiner*/, Clock::time_point until, bool abandoned) {
    std::scoped_lock guard(mutex_);
    if (!thread_) {
        return 0;
    }
    if (abandoned) {
        thread_.detach();
        return 0;
    }
    return thread_.join_until(until);
}

bool WorkerHandle::refuse_join() noexcept {
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (guard.owns_lock() && joiners_.load(std::memory_order_seq_cst) == 0) {
        PosixThread thread = std::move(thread_);
        if (!thread) {
            return false;
        }
        thread.detach();
    }
    return true;
}

void WorkerHandle::give_up() noexcept {
    std::scoped_lock guard(mutex_);
    thread_.detach();
}

} // namespace tamblor
