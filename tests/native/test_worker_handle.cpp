// The worker's join handle: a shutdown() that is about to wait keeps the handle from a worker
// that refuses to join it, from the moment it exists, and a refusal with nobody waiting takes
// the handle out for good.
#include "batch/worker_handle.hpp"
#include "harness.hpp"

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

using namespace tamblor;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto bound = std::chrono::seconds(30);

// A thread that runs until `release` is fulfilled.
struct HeldThread final : PosixThread::Body {
    std::shared_future<void> release;
    explicit HeldThread(std::shared_future<void> released) : release(std::move(released)) {}
    void run() override { release.wait(); }
};

PosixThread held_thread(std::shared_future<void> release) {
    PosixThread thread;
    REQUIRE(PosixThread::spawn(std::make_unique<HeldThread>(std::move(release)), 1 << 20, "held",
                               thread) == 0);
    return thread;
}

// refuse_join() as the worker's own callback calls it, on another thread than the test's.
bool refused_elsewhere(WorkerHandle& handle) {
    return std::async(std::launch::async, [&] { return handle.refuse_join(); }).get();
}

} // namespace

TEST_CASE(a_joiner_keeps_the_handle_from_a_refusal_before_its_first_wait) {
    std::promise<void> release;
    WorkerHandle handle(held_thread(release.get_future().share()));
    // Counted as shutdown() makes it, before it gives up the interpreter lock: the callback
    // may refuse its own join before this joiner has ever looked at the handle.
    WorkerHandle::Joiner joiner(handle);
    CHECK(refused_elsewhere(handle));
    // The handle is still there: a wait that ends at once finds the thread running.
    CHECK_EQ(handle.join_until(joiner, Clock::now(), false), ETIMEDOUT);
    release.set_value();
    CHECK_EQ(handle.join_until(joiner, Clock::now() + bound, false), 0);
}

TEST_CASE(a_refusal_with_nobody_waiting_takes_the_handle_out_for_good) {
    std::promise<void> release;
    WorkerHandle handle(held_thread(release.get_future().share()));
    CHECK(refused_elsewhere(handle));
    CHECK(!refused_elsewhere(handle));
    WorkerHandle::Joiner joiner(handle);
    CHECK_EQ(handle.join_until(joiner, Clock::now() + bound, false), 0);
    release.set_value(); // the detached thread ends on its own
}
