/*
 * Carries figures and signals between a manager's worker and the threads that wait for it. The
 * worker adds each flush's counts under the mutex and wakes the waiters, who test those counts
 * against a target. Requests travel the other way through atomics, each followed by a nudge that
 * wakes the worker from its select. A flush request must therefore come before the wait for its
 * hand-over.
 */
#include "batch/worker_link.hpp"

#include "binding/fault.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace tamblor {

void WorkerLink::add(const DeliveryCounts& flushed) noexcept {
    {
        std::scoped_lock guard(mutex_);
        counts_.delivered += flushed.delivered;
        counts_.failed += flushed.failed;
        counts_.left_out += flushed.left_out;
        counts_.batches += flushed.batches;
        counts_.errors_handled += flushed.errors_handled;
    }
    progress_.notify_all();
}

void WorkerLink::worker_stopped(std::uint64_t received, std::uint64_t in_batch) noexcept {
    {
        std::scoped_lock guard(mutex_);
        // A final total, so it is assigned; the unflushed batch is added to the discards.
        counts_.received = received;
        counts_.discarded += in_batch;
        counts_.worker_stopped = true;
    }
    progress_.notify_all();
}

DeliveryCounts WorkerLink::counts() const noexcept {
    std::scoped_lock guard(mutex_);
    return counts_;
}

void WorkerLink::request_flush(std::uint64_t target) noexcept {
    // Raises the target and never lowers it: with 8 stored, a request for 5 leaves 8. A failed
    // exchange reloads `seen`, so a larger concurrent target ends the loop.
    std::uint64_t seen = flush_target_.load(std::memory_order_seq_cst);
    while (seen < target &&
           !flush_target_.compare_exchange_weak(seen, target, std::memory_order_seq_cst)) {
    }
    nudge();
}

// Reads `counts_`, so the caller must hold the mutex.
bool WorkerLink::settled(std::uint64_t target) const noexcept {
    return counts_.handed_over() >= target || counts_.worker_stopped || abandoned();
}

// True can also mean that the worker stopped or was abandoned short of the target; false means
// that time ran out.
bool WorkerLink::wait_for_hand_over(std::uint64_t target, Clock::time_point until) {
    std::unique_lock hold(mutex_);
    return progress_.wait_until(hold, until, [&] { return settled(target); });
}

void WorkerLink::request_exit() noexcept {
    // Stored before the nudge, so that the woken worker finds it set.
    exit_requested_.store(true, std::memory_order_seq_cst);
    nudge();
}

void WorkerLink::mark_abandoned() noexcept {
    {
        // Under the mutex, so that a waiter between its test and its sleep cannot miss it.
        std::scoped_lock guard(mutex_);
        abandoned_.store(true, std::memory_order_release);
    }
    progress_.notify_all();
}

void WorkerLink::report_left_at_exit() noexcept {
    if (exit_reported_.exchange(true)) {
        return;
    }
    const std::uint64_t handed_over = counts().handed_over();
    const std::uint64_t accepted = accepted_seen_.load(std::memory_order_relaxed);
    // Also keeps the unsigned subtraction below from wrapping.
    if (accepted <= handed_over) {
        return;
    }
    // Built in place: this runs at exit, where nothing should need memory to say it is done.
    constexpr std::string_view text =
        "[NativeCore] \xE2\x9A\xA0\xEF\xB8\x8F Records left undelivered at exit: ";
    // Room for the 20 digits of the largest 64-bit count and the newline, which `to_chars` is kept
    // from overwriting.
    std::array<char, text.size() + 21> line{};
    std::ranges::copy(text, line.begin());
    char* const number = line.data() + text.size();
    char* end = std::to_chars(number, line.data() + line.size() - 1, accepted - handed_over).ptr;
    *end++ = '\n';
    (void)write_to_stderr(
        std::string_view(line.data(), static_cast<std::size_t>(end - line.data())));
}

void WorkerLink::nudge() noexcept {
    Nudge nudge;
    // Full means a nudge already waits, which wakes the worker just as well; closed means the
    // worker has stopped.
    (void)nudges_.offer(nudge);
}

} // namespace tamblor
