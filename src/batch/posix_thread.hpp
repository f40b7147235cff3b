// A joinable operating-system thread with a stack of a chosen size.
//
// std::thread cannot set the stack size, and a joinable std::thread that is destroyed ends
// the process, so this handle owns a pthread directly: destroying a handle that was neither
// joined nor detached detaches it.
#pragma once

#include <chrono>
#include <memory>
#include <pthread.h>
#include <string>

namespace tamblor {

class PosixThread {
  public:
    // What the new thread runs. It owns its inputs: they are destroyed on the new thread when
    // `run` returns, or here, at once, when the thread cannot be started.
    struct Body {
        virtual ~Body() = default;
        virtual void run() = 0;
    };

    // Starts `body` on a new thread with `stack_bytes` of stack, named `name` (at most 15
    // bytes) before the body runs. On refusal returns the error number and leaves `body`
    // destroyed.
    static int spawn(std::unique_ptr<Body> body, std::size_t stack_bytes, const char* name,
                     PosixThread& out);

    PosixThread() noexcept = default;
    PosixThread(PosixThread&& other) noexcept;
    PosixThread& operator=(PosixThread&& other) noexcept;
    PosixThread(const PosixThread&) = delete;
    PosixThread& operator=(const PosixThread&) = delete;
    ~PosixThread() { detach(); }

    // Waits until the thread has ended or `until` has passed; returns 0, ETIMEDOUT or the
    // error number. On 0 the handle is spent; on ETIMEDOUT it stays as it was; a thread whose
    // join was refused is detached, never left joinable.
    int join_until(std::chrono::steady_clock::time_point until) noexcept;
    void detach() noexcept;
    // Drops the handle without touching the thread: after a fork the thread is not ours.
    void forget() noexcept { joinable_ = false; }
    explicit operator bool() const noexcept { return joinable_; }

  private:
    pthread_t thread_{};
    bool joinable_ = false;
};

// "Description (os error N)" for an error number, as the operating system words it.
std::string os_error_text(int error);

} // namespace tamblor
