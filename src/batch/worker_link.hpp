// What a manager, its worker and the exit hook share beyond the two channels: the worker's
// delivery counts, the flush requests, and a third channel to wake the worker with.
//
// The worker alone changes the counts, once per flush and once when it stops, always with the
// interpreter lock given back; so the mutex that guards them is never held by a thread that
// waits for that lock, and a Python thread may take it while holding the lock.
//
// A flush request is the number of accepted records that must have been handed over; several
// callers keep the largest. The request is stored before the nudge is offered, both sequentially
// consistent, and the worker reads the request after it has taken a nudge: if the offer finds
// the channel full, the nudge already there has not been taken yet (the full test reads the
// channel's head sequentially consistent, before the worker's claim of it), so the worker's
// later read of the request sees this one. A request is therefore never left unseen.
#pragma once

#include "batch/channel/channel.hpp"
#include "batch/delivery_counts.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tamblor {

struct Nudge {};

class WorkerLink {
  public:
    using Clock = std::chrono::steady_clock;

    // `flush_at_exit`: the exit hook lets the worker deliver what waits before it stops.
    WorkerLink(Sender<Nudge> nudges, bool flush_at_exit) noexcept
        : flush_at_exit_(flush_at_exit), nudges_(std::move(nudges)) {}
    WorkerLink(const WorkerLink&) = delete;
    WorkerLink& operator=(const WorkerLink&) = delete;

    // ---- the worker's side

    // Adds one flush's figures and wakes whoever waits for them.
    void add(const DeliveryCounts& flushed) noexcept;
    // The worker has released its channels: `received` records taken in all, `in_batch` of
    // them released without a flush. Wakes every waiter for good.
    void worker_stopped(std::uint64_t received, std::uint64_t in_batch) noexcept;
    [[nodiscard]] std::uint64_t flush_target() const noexcept {
        return flush_target_.load(std::memory_order_seq_cst);
    }
    [[nodiscard]] bool exit_requested() const noexcept {
        return exit_requested_.load(std::memory_order_seq_cst);
    }

    // ---- the manager's side

    [[nodiscard]] DeliveryCounts counts() const noexcept;
    // In a child that fork() made: the counts as the fork left them, read without the mutex,
    // which a thread that did not come along may hold. Nothing changes them there.
    [[nodiscard]] DeliveryCounts counts_left_by_fork() const noexcept { return counts_; }
    // Asks the worker to hand over the first `target` accepted records, and wakes it.
    void request_flush(std::uint64_t target) noexcept;
    // Waits without the interpreter lock until `target` records have been handed over, the
    // worker has stopped or been abandoned, or `until` has passed. Returns whether the wait
    // is over.
    [[nodiscard]] bool wait_for_hand_over(std::uint64_t target, Clock::time_point until);

    // ---- the exit hook's side

    // The worker stops at once if idle, or as soon as its callback returns; it starts no flush.
    void request_exit() noexcept;
    // The exit hook gave up on this worker: it may never come back from the interpreter, so
    // nothing may wait for it any more.
    void mark_abandoned() noexcept;
    [[nodiscard]] bool abandoned() const noexcept {
        return abandoned_.load(std::memory_order_acquire);
    }

    // ---- delivery at exit

    [[nodiscard]] bool flushes_at_exit() const noexcept { return flush_at_exit_; }
    // The worker's latest reading of how many records the item queue has accepted; final once
    // the worker has closed the queue.
    void note_accepted(std::uint64_t accepted) noexcept {
        accepted_seen_.store(accepted, std::memory_order_relaxed);
    }
    // Writes the line that counts the records accepted but not handed to the callback, once,
    // for whichever comes first: the worker as it stops, or the exit hook giving up on it.
    // Nothing is written for 0.
    void report_left_at_exit() noexcept;

  private:
    void nudge() noexcept;
    [[nodiscard]] bool settled(std::uint64_t target) const noexcept;

    mutable std::mutex mutex_;
    std::condition_variable progress_;
    DeliveryCounts counts_; // guarded by mutex_
    std::atomic<std::uint64_t> flush_target_{0};
    std::atomic<bool> exit_requested_{false};
    std::atomic<bool> abandoned_{false};
    const bool flush_at_exit_;
    std::atomic<std::uint64_t> accepted_seen_{0};
    std::atomic<bool> exit_reported_{false};
    // Used by any number of threads at once, as a sender may be. It lives as long as the link,
    // so the channel never closes while the worker, which holds the link, listens to it.
    Sender<Nudge> nudges_;
};

} // namespace tamblor
