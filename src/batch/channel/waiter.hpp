// Where a thread sleeps while it waits on one or more channels, and the per-channel lists that
// let the other side find and wake it.
//
// A Waiter belongs to one wait of one thread and lives on that thread's stack. It is woken at
// most once: the first channel operation whose compare-and-swap moves it from `waiting` to
// `woken` owns the wake-up, every later attempt fails and moves on to another waiter. A waiter
// whose deadline passes moves itself to `gave_up` with the same compare-and-swap, so a wake-up
// is never spent on a thread that has stopped listening.
//
// A Registration links one Waiter into one WaiterList for exactly as long as the Registration
// lives. A wake-up runs with the list's mutex held, and a Registration unlinks itself under the
// same mutex, so no waker can touch a waiter whose stack frame has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tamblor::channel_detail {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

class Waiter {
  public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Wakes the waiter if nobody has decided its wait yet. Returns true when this call was
    // the one that decided it.
    bool try_wake() noexcept;

    // Sleeps until woken or until the deadline passes (no deadline: until woken). Returns true
    // when woken, false when the deadline passed first; from then on try_wake fails.
    bool park(const Deadline& deadline);

  private:
    enum class State : std::uint8_t { waiting, woken, gave_up };

    std::atomic<State> state_{State::waiting};
    std::mutex mutex_;
    std::condition_variable wakeup_;
};

class WaiterList;

class Registration {
  public:
    Registration() = default;
    // The list points at this object while it is linked, so it never moves.
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    // Links `waiter` into `list`. Called at most once per Registration; the waiter must
    // outlive the Registration.
    void attach(WaiterList& list, Waiter& waiter);

  private:
    friend class WaiterList;

    WaiterList* list_ = nullptr;
    Waiter* waiter_ = nullptr;
    Registration* previous_ = nullptr;
    Registration* next_ = nullptr;
};

class WaiterList {
  public:
    WaiterList() = default;
    WaiterList(const WaiterList&) = delete;
    WaiterList& operator=(const WaiterList&) = delete;

    // Both wake functions are meant to run right after the caller changed the channel with a
    // sequentially consistent read-modify-write (a reservation or the closing mark). When the
    // list is empty they cost one load and take no lock.
    //
    // Wakes the first registered waiter that is still waiting.
    void wake_one() noexcept {
        if (anyone_registered()) {
            wake_first_waiting();
        }
    }
    // Wakes every registered waiter that is still waiting.
    void wake_all() noexcept {
        if (anyone_registered()) {
            wake_every_waiting();
        }
    }

    // How many waiters are registered right now; for diagnostics and tests.
    std::size_t registered() const noexcept { return count_.load(std::memory_order_relaxed); }

  private:
    friend class Registration;

    // Sequentially consistent: see the comment on count_.
    bool anyone_registered() const noexcept { return count_.load(std::memory_order_seq_cst) != 0; }
    void wake_first_waiting() noexcept;
    void wake_every_waiting() noexcept;
    void link(Registration& registration);
    void unlink(Registration& registration) noexcept;

    // Number of linked registrations. A waker reads it before taking the mutex, which is what
    // keeps a send with no sleeper off the mutex. The increment is a sequentially consistent
    // read-modify-write made before the registering thread re-checks the channel with
    // sequentially consistent loads, and a waker's load is sequentially consistent and comes
    // after its own sequentially consistent change of the channel. In the single order of all
    // such operations either the waker's load comes after the increment (it sees a waiter and
    // wakes it) or the re-check comes after the waker's change (the waiter sees the change and
    // does not sleep). A lost wake-up would need both to miss, which that order forbids.
    std::atomic<std::size_t> count_{0};
    std::mutex mutex_;
    Registration* first_ = nullptr;
    Registration* last_ = nullptr;
};

} // namespace tamblor::channel_detail
