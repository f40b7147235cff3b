// No channel operation allocates once the channel is made. The global allocation functions are
// replaced here to count calls per thread, so helper threads and the harness do not interfere.
#include "batch/channel/channel.hpp"
#include "harness.hpp"
#include "outcome_names.hpp"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

thread_local std::size_t allocations_on_this_thread = 0;

void* counted_allocation(std::size_t size, std::size_t alignment) {
    ++allocations_on_this_thread;
    void* memory = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        memory = std::malloc(size == 0 ? 1 : size);
    } else if (posix_memalign(&memory, alignment, size == 0 ? alignment : size) != 0) {
        memory = nullptr;
    }
    return memory;
}

void* counted_or_throw(std::size_t size, std::size_t alignment) {
    void* memory = counted_allocation(size, alignment);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

// Counts the allocations this thread makes while it lives.
class AllocationCount {
  public:
    AllocationCount() : start_(allocations_on_this_thread) {}
    std::size_t made() const { return allocations_on_this_thread - start_; }

  private:
    std::size_t start_;
};

} // namespace

void* operator new(std::size_t size) { return counted_or_throw(size, 0); }
void* operator new[](std::size_t size) { return counted_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return counted_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return counted_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation(size, 0);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

using namespace tamblor;
using Clock = std::chrono::steady_clock;

TEST_CASE(allocation_counter_sees_allocations) {
    AllocationCount count;
    auto channel = make_channel<int>(4);
    CHECK(count.made() > 0); // make_channel reserves its storage
}

TEST_CASE(operations_on_one_thread_do_not_allocate) {
    auto [sender, receiver] = make_channel<int>(2);
    auto [stop_sender, stop_receiver] = make_channel<int>(1);
    AllocationCount count;
    int value = 1;
    int out = 0;
    CHECK_EQ(sender.offer(value), OfferOutcome::accepted);
    CHECK_EQ(sender.blocking_send(value), SendOutcome::delivered);
    CHECK_EQ(sender.offer(value), OfferOutcome::full);
    // Parks among the sleeping senders until the deadline.
    CHECK_EQ(sender.send_until(value, Clock::now() + std::chrono::milliseconds(5)),
             SendOutcome::timed_out);
    CHECK_EQ(select({&stop_receiver, &receiver}, std::nullopt), std::optional<std::size_t>(1));
    CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::message);
    CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::message);
    CHECK_EQ(receiver.try_receive(out), ReceiveOutcome::empty);
    CHECK(receiver.empty());
    // Parks until the deadline.
    CHECK_EQ(select({&stop_receiver, &receiver}, Clock::now() + std::chrono::milliseconds(5)),
             std::optional<std::size_t>());
    CHECK_EQ(count.made(), 0U);
}

// The sleeping side and the waking side of a select and of a blocking send, each counted on
// its own thread.
TEST_CASE(sleeping_and_waking_do_not_allocate) {
    auto [sender, receiver] = make_channel<int>(1);
    std::size_t sleeper_allocations = 99;
    std::thread selecting([&] {
        AllocationCount count;
        const auto chosen = select({&receiver}, std::nullopt);
        int out = 0;
        const bool received = chosen && receiver.try_receive(out) == ReceiveOutcome::message;
        // Room is there again: wait for the main thread's blocking send to need it.
        harness::eventually([&] { return sender.channel_state()->sleeping_senders() == 1; });
        const bool received_again = receiver.try_receive(out) == ReceiveOutcome::message;
        sleeper_allocations = received && received_again ? count.made() : 98;
    });
    CHECK(harness::eventually([&] { return receiver.channel_state()->sleeping_receivers() == 1; }));

    AllocationCount count;
    int value = 1;
    CHECK_EQ(sender.offer(value), OfferOutcome::accepted); // wakes the select
    CHECK(harness::eventually([&] { return sender.offer(value) == OfferOutcome::accepted; }));
    CHECK_EQ(sender.blocking_send(value), SendOutcome::delivered); // sleeps, woken by a receive
    const std::size_t waker_allocations = count.made();
    selecting.join();
    CHECK_EQ(waker_allocations, 0U);
    CHECK_EQ(sleeper_allocations, 0U);
}
