#include "batch/exit_registry.hpp"

#include "binding/leaked.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>

namespace tamblor {
namespace {

struct LiveWorkers {
    std::mutex mutex;
    std::condition_variable all_finished;
    std::size_t count = 0;
};

// Storage that a fork child can rebuild in place: the mutex may have been held by a thread
// that does not exist there. Leaked on purpose, like all process-lifetime state.
LiveWorkers* live_workers_storage = nullptr;
std::atomic<bool> exiting{false};
std::atomic<std::uint64_t> generation{0};

void rebuild_in_child() noexcept {
    // The workers did not come along; neither does their count, nor a request to stop. The
    // mutex may have been held by one of them at the fork, so it is made anew.
    if (live_workers_storage != nullptr) {
        live_workers_storage = new (live_workers_storage) LiveWorkers();
    }
    exiting.store(false);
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

} // namespace

void worker_starting() noexcept {
    LiveWorkers& workers = live_workers();
    std::scoped_lock guard(workers.mutex);
    ++workers.count;
}

void worker_start_failed() noexcept { worker_finished(); }

void worker_finished() noexcept {
    LiveWorkers& workers = live_workers();
    std::scoped_lock guard(workers.mutex);
    if (--workers.count == 0) {
        workers.all_finished.notify_all();
    }
}

bool process_exiting() noexcept { return exiting.load(std::memory_order_acquire); }

bool stop_workers_for_exit(std::chrono::milliseconds bound) noexcept {
    exiting.store(true, std::memory_order_release);
    LiveWorkers& workers = live_workers();
    std::unique_lock guard(workers.mutex);
    return workers.all_finished.wait_for(guard, bound, [&] { return workers.count == 0; });
}

std::uint64_t fork_generation() noexcept { return generation.load(std::memory_order_acquire); }

} // namespace tamblor
