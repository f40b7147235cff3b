// Bounded busy-waiting for the few places where a channel operation must wait for another
// thread to finish a step it has already begun.
#pragma once

#include <algorithm>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tamblor::channel_detail {

// Tells the processor that this is a spin loop, which saves power and lets a sibling
// hyper-thread (perhaps the very thread we wait for) run.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class Backoff {
  public:
    // After losing a compare-and-swap to another thread: that thread has already moved on, so
    // a short, growing pause and a retry is all it takes. Never gives the processor away.
    void spin() noexcept {
        pause_rounds(std::min(step_, spin_limit));
        if (step_ <= spin_limit) {
            ++step_;
        }
    }

    // While another thread completes a step it started (writing a slot it reserved, reading a
    // slot it claimed): pause a few rounds, then yield, so that a writer that was preempted in
    // the middle gets the processor back. This yields but never sleeps.
    void snooze() noexcept {
        if (step_ <= spin_limit) {
            pause_rounds(step_);
        } else {
            std::this_thread::yield();
        }
        if (step_ <= yield_limit) {
            ++step_;
        }
    }

    // True once the pauses have grown to the point where parking is the cheaper way to wait.
    bool exhausted() const noexcept { return step_ > spin_limit; }

  private:
    static void pause_rounds(std::uint32_t step) noexcept {
        for (std::uint32_t i = 0; i < (std::uint32_t{1} << step); ++i) {
            cpu_relax();
        }
    }

    static constexpr std::uint32_t spin_limit = 6;
    static constexpr std::uint32_t yield_limit = 10;
    std::uint32_t step_ = 0;
};

} // namespace tamblor::channel_detail
