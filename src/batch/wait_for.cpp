#include "batch/wait_for.hpp"

#include "batch/worker_spawn.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

namespace tamblor {
namespace {

using ManagerId = const channel_detail::ChannelState*;

// A manager is known by its stop channel: the waiter's worker holds one end of it and the
// waiting caller holds the other, so it stays at its address for the length of the wait.
struct Edge {
    ManagerId waiter;
    ManagerId waited_for;
};

struct WaitRecord {
    std::mutex mutex;
    std::vector<Edge> edges; // guarded by mutex

    // Whether the waits recorded lead from `from` to `to`, with the mutex held. The record
    // holds no cycle, so the walk ends.
    [[nodiscard]] bool leads(ManagerId from, ManagerId to) const {
        std::vector<ManagerId> reached{from};
        while (!reached.empty()) {
            const ManagerId next = reached.back();
            reached.pop_back();
            if (next == to) {
                return true;
            }
            for (const Edge& edge : edges) {
                if (edge.waiter == next) {
                    reached.push_back(edge.waited_for);
                }
            }
        }
        return false;
    }
};

// Storage that a fork child rebuilds in place: a thread that did not come along may have held
// the mutex, and its waits are not the child's. Leaked on purpose, like all process-lifetime
// state.
WaitRecord* record_storage = nullptr;

WaitRecord& wait_record() {
    static const bool ready = [] {
        record_storage = new WaitRecord();
        return true;
    }();
    (void)ready;
    return *record_storage;
}

void rebuild_in_child() noexcept {
    if (record_storage != nullptr) {
        record_storage = new (record_storage) WaitRecord();
    }
}

[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, rebuild_in_child);

} // namespace

std::optional<WaitingFor> WaitingFor::start(const Sender<StopMessage>& manager) {
    const ManagerId waiter = this_workers_stop_channel();
    const ManagerId waited_for = manager.channel_state();
    if (waiter == nullptr) {
        return WaitingFor(nullptr, waited_for);
    }
    WaitRecord& record = wait_record();
    std::scoped_lock guard(record.mutex);
    if (record.leads(waited_for, waiter)) {
        return std::nullopt;
    }
    record.edges.push_back({waiter, waited_for});
    return WaitingFor(waiter, waited_for);
}

WaitingFor::WaitingFor(WaitingFor&& other) noexcept
    : waiter_(std::exchange(other.waiter_, nullptr)), waited_for_(other.waited_for_) {}

WaitingFor::~WaitingFor() {
    if (waiter_ == nullptr) {
        return;
    }
    WaitRecord& record = wait_record();
    std::scoped_lock guard(record.mutex);
    // One edge only: the same worker never waits twice at once, but erasing by value would
    // hide it if it did.
    const auto found = std::ranges::find_if(record.edges, [&](const Edge& edge) {
        return edge.waiter == waiter_ && edge.waited_for == waited_for_;
    });
    if (found != record.edges.end()) {
        record.edges.erase(found);
    }
}

} // namespace tamblor
