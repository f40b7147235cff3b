#include "batch/exit_and_fork.hpp"

#include "batch/worker_link.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

namespace tamblor {
namespace {

struct LiveWorker {
    WorkerLink* link;
    std::uint64_t order; // when it was registered, to tell the workers an exit hook found
};

struct LiveWorkers {
    std::mutex mutex;
    std::condition_variable one_finished;
    std::vector<LiveWorker> workers;
    std::uint64_t registered = 0;

    [[nodiscard]] bool any_up_to(std::uint64_t order) const noexcept {
        return std::ranges::any_of(workers,
                                   [&](const LiveWorker& worker) { return worker.order <= order; });
    }
};

// Storage that a fork child can rebuild in place: the mutex may have been held by a thread
// that does not exist there. Leaked on purpose, like all process-lifetime state.
LiveWorkers* live_workers_storage = nullptr;
std::atomic<std::uint64_t> generation{0};

void rebuild_in_child() noexcept {
    // The workers did not come along; neither does their list. The mutex may have been held by
    // one of them at the fork, so it is made anew, and the old list is leaked with it.
    if (live_workers_storage != nullptr) {
        live_workers_storage = new (live_workers_storage) LiveWorkers();
    }
    generation.fetch_add(1);
}

LiveWorkers& live_workers() {
    static const bool ready = [] {
        live_workers_storage = new LiveWorkers();
        return true;
    }();
    (void)ready;
    return *live_workers_storage;
}

// Registered when the module is loaded, so that even a child forked before any manager
// existed knows it is a new process.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, rebuild_in_child);

void forget(const WorkerLink& link) noexcept {
    LiveWorkers& live = live_workers();
    {
        std::scoped_lock guard(live.mutex);
        std::erase_if(live.workers, [&](const LiveWorker& worker) { return worker.link == &link; });
    }
    live.one_finished.notify_all();
}

} // namespace

void worker_starting(WorkerLink& link) {
    LiveWorkers& live = live_workers();
    std::scoped_lock guard(live.mutex);
    live.workers.push_back({&link, ++live.registered});
}

void worker_start_failed(const WorkerLink& link) noexcept { forget(link); }

// In a child forked from inside the callback the list is a new, empty one: nothing to erase.
void worker_finished(const WorkerLink& link) noexcept { forget(link); }

bool stop_workers_for_exit(std::chrono::milliseconds bound) noexcept {
    LiveWorkers& live = live_workers();
    std::unique_lock guard(live.mutex);
    const std::uint64_t found = live.registered;
    for (const LiveWorker& worker : live.workers) {
        worker.link->request_exit();
    }
    if (live.one_finished.wait_for(guard, bound, [&] { return !live.any_up_to(found); })) {
        return true;
    }
    for (const LiveWorker& worker : live.workers) {
        if (worker.order <= found) {
            worker.link->mark_abandoned();
        }
    }
    return false;
}

std::uint64_t fork_generation() noexcept { return generation.load(std::memory_order_acquire); }

} // namespace tamblor
