// Which worker waits for which manager: the record that keeps callbacks from waiting for each
// other in a cycle.
//
// A callback may wait for another manager: flush() for its hand-over, shutdown() for its
// thread, a producer for room in its queue. That worker then waits for the other manager's
// worker, which may itself be inside a callback waiting for a third, and so on. A wait that
// closes a cycle of such waits would never end, and every later record of each manager in it
// would be lost, so it does not start: the caller answers as it does when a callback waits for
// its own worker, the smallest such cycle.
//
// Only workers are recorded: nothing in the module waits for any other thread, so only a
// worker can be part of a cycle. Every wait for a manager's worker, on any thread, goes through
// `WaitingFor::start` and holds the result for as long as it waits.
#pragma once

#include "batch/channel/channel.hpp"
#include "batch/worker_loop.hpp"

#include <optional>

namespace tamblor {

// One wait of this thread's worker for another manager, recorded from `start` until the
// handle is destroyed.
//
// The check and the registration are one step under one process-wide mutex, so two workers
// that would wait for each other cannot both pass it. That mutex guards only the record: it
// is never held while waiting, takes nothing else, and may be taken with or without the
// interpreter lock.
class WaitingFor {
  public:
    // Records that the calling thread is about to wait for the manager whose stop channel
    // `manager` sends to. Empty (record nothing, do not wait) when that wait would close a
    // cycle: when the caller is that manager's own worker, or the worker of a manager that
    // the waited-for worker waits for, directly or through others. On a thread that is no
    // worker it records nothing and never refuses. May throw std::bad_alloc.
    [[nodiscard]] static std::optional<WaitingFor> start(const Sender<StopMessage>& manager);

    WaitingFor(WaitingFor&& other) noexcept;
    WaitingFor& operator=(WaitingFor&&) = delete;
    WaitingFor(const WaitingFor&) = delete;
    WaitingFor& operator=(const WaitingFor&) = delete;
    // Removes the record; allocates nothing.
    ~WaitingFor();

  private:
    using ManagerId = const channel_detail::ChannelState*;
    WaitingFor(ManagerId waiter, ManagerId waited_for) noexcept
        : waiter_(waiter), waited_for_(waited_for) {}

    ManagerId waiter_; // null once moved from, or on a thread that is no worker
    ManagerId waited_for_;
};

} // namespace tamblor
