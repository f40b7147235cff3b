// The native side of NativeBatchManager: the sending ends of both channels, the callback,
// and the worker's join handle.
//
// The manager never refers to the worker's state and the worker never refers to the manager:
// they share only the two channels and the callback object.
#pragma once

#include "batch/channel.hpp"
#include "batch/log_item.hpp"
#include "batch/worker.hpp"
#include "batch/worker_thread.hpp"

#include <cstdint>
#include <mutex>

namespace tamblor {

class BatchManager {
  public:
    static constexpr std::size_t item_queue_capacity = 10000;
    // The stack a Python thread gets by default on Linux. The callback runs arbitrary Python
    // code, and the interpreter's recursion limits are sized for such a stack: a callback that
    // nests mask_and_serialize through a __str__ to the default depth overflowed 2 MiB. Only
    // the pages a thread touches are ever committed.
    static constexpr std::size_t worker_stack_bytes = std::size_t{8} * 1024 * 1024;

    // Makes both channels and starts the worker; a refused thread is the "failed to spawn
    // thread" fault, with everything made so far released. Needs the lock.
    [[nodiscard]] static BatchManager start(Ref callback, std::uint64_t batch_threshold,
                                            std::uint64_t flush_interval_ms);

    BatchManager(BatchManager&& other) noexcept;
    BatchManager& operator=(BatchManager&&) = delete;
    BatchManager(const BatchManager&) = delete;
    BatchManager& operator=(const BatchManager&) = delete;
    // Never waits: closes the item queue, drops the callback, detaches the worker, closes the
    // stop channel, in that order. The worker ends on its own.
    ~BatchManager();

    // Offers the record without waiting; a full or closed queue releases it at once.
    void add_object(LogItem item) noexcept;

    // Asks the worker to stop and waits for its thread, with the lock released around the
    // wait. Needs the lock. From inside the callback it cannot wait for itself: that is the
    // "failed to join thread" fault.
    void shutdown();

  private:
    struct WorkerHandle {
        std::mutex mutex; // taken only by shutdown(), and only without the interpreter lock
        WorkerThread thread;
        WorkerHandle() = default;
        // Only while the manager is being built, before anyone can see the mutex.
        WorkerHandle(WorkerHandle&& other) noexcept : thread(std::move(other.thread)) {}
    };

    BatchManager(Sender<LogItem> item_sender, Ref callback, WorkerThread thread,
                 Sender<StopMessage> stop_sender) noexcept;

    [[nodiscard]] bool orphaned_by_fork() const noexcept;
    void shutdown_from_worker();

    Sender<LogItem> item_sender_;
    Ref callback_;
    WorkerHandle worker_handle_;
    Sender<StopMessage> stop_sender_;
    std::uint64_t fork_generation_; // the process the worker lives in
};

} // namespace tamblor
