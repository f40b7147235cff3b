// The worker's join handle, and the shutdown() calls that wait to join it: who joins, who
// finds the handle gone, and who may take it without waiting.
//
// Its mutex is never held while the interpreter lock is awaited: every member that takes it
// is called without the lock. Nothing here touches Python.
#pragma once

#include "batch/posix_thread.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

namespace tamblor {

class WorkerHandle {
  public:
    using Clock = std::chrono::steady_clock;

    // One shutdown() among those waiting to join, from before it gives up the interpreter lock
    // until it returns, however it returns. Counted by a bare atomic increment, without the
    // mutex, which must not be taken while the lock is held: once the lock is free the
    // callback may call shutdown() at once, and must find this joiner already counted, or it
    // would take the handle out from under it and the outer shutdown() would return while
    // the callback still runs.
    class Joiner {
      public:
        explicit Joiner(WorkerHandle& handle) noexcept : handle_(handle) {
            handle_.joiners_.fetch_add(1, std::memory_order_seq_cst);
        }
        Joiner(const Joiner&) = delete;
        Joiner& operator=(const Joiner&) = delete;
        ~Joiner() { handle_.joiners_.fetch_sub(1, std::memory_order_seq_cst); }

      private:
        WorkerHandle& handle_;
    };

    WorkerHandle() = default;
    explicit WorkerHandle(PosixThread thread) noexcept : thread_(std::move(thread)) {}
    // Only while the manager is being built, before anyone can see the mutex.
    WorkerHandle(WorkerHandle&& other) noexcept : thread_(std::move(other.thread_)) {}
    WorkerHandle& operator=(WorkerHandle&&) = delete;
    WorkerHandle(const WorkerHandle&) = delete;
    WorkerHandle& operator=(const WorkerHandle&) = delete;
    ~WorkerHandle() = default; // a handle still there is detached

    // Waits for the mutex, then until the thread has ended or `until` has passed. Returns 0
    // when no thread is left to wait for (joined now, or taken before), ETIMEDOUT, or the
    // error number of a refused join (the handle is gone then). An `abandoned` worker may
    // never come back from the interpreter: it is detached, not joined.
    [[nodiscard]] int join_until(const Joiner& joiner, Clock::time_point until, bool abandoned);

    // For a thread that must not wait for the worker. Never waits: when the mutex is free and
    // no shutdown() is waiting to join, the handle is taken out and detached. Returns whether
    // there was a handle to refuse joining, false when an earlier call took it.
    [[nodiscard]] bool refuse_join() noexcept;

    // Nobody will join the worker: waits for the mutex and detaches the thread.
    void give_up() noexcept;
    // Without the mutex, while no other thread can use the handle.
    void detach() noexcept { thread_.detach(); }
    void forget() noexcept { thread_.forget(); }

  private:
    std::mutex mutex_; // never held while the interpreter lock is awaited
    PosixThread thread_;
    std::atomic<int> joiners_{0};
};

} // namespace tamblor
