#include "batch/posix_thread.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tamblor {
namespace {

struct Start {
    std::unique_ptr<PosixThread::Body> body;
    const char* name;
};

// Not noexcept: the interpreter may end the thread with a forced unwind, which must pass.
void* run_body(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    // Named from inside, so that no instant of the body runs under the inherited name. A name
    // that cannot be set changes nothing but reports.
    (void)pthread_setname_np(pthread_self(), start->name);
    std::unique_ptr<PosixThread::Body> body = std::move(start->body);
    start.reset();
    body->run();
    return nullptr;
}

// The realtime instant that lies as far ahead as the steady `until`: timed joins take only
// the former.
timespec realtime_for(std::chrono::steady_clock::time_point until) noexcept {
    const auto remaining = std::max(until - std::chrono::steady_clock::now(),
                                    std::chrono::steady_clock::duration::zero());
    const auto when = std::chrono::system_clock::now().time_since_epoch() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(when - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

} // namespace

int PosixThread::spawn(std::unique_ptr<Body> body, std::size_t stack_bytes, const char* name,
                       PosixThread& out) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) {
        return error;
    }
    int error = pthread_attr_setstacksize(&attributes, stack_bytes);
    auto start = std::make_unique<Start>(Start{std::move(body), name});
    if (error == 0) {
        error = pthread_create(&out.thread_, &attributes, run_body, start.get());
    }
    pthread_attr_destroy(&attributes);
    if (error == 0) {
        [[maybe_unused]] Start* adopted = start.release(); // the new thread owns it now
        out.joinable_ = true;
    }
    return error;
}

PosixThread::PosixThread(PosixThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

PosixThread& PosixThread::operator=(PosixThread&& other) noexcept {
    if (this != &other) {
        detach();
        thread_ = other.thread_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

int PosixThread::join_until(std::chrono::steady_clock::time_point until) noexcept {
    if (!joinable_) {
        return 0;
    }
    const timespec deadline = realtime_for(until);
    int error = pthread_timedjoin_np(thread_, nullptr, &deadline);
    if (error == 0) {
        joinable_ = false;
    } else if (error != ETIMEDOUT) {
        detach();
    }
    return error;
}

void PosixThread::detach() noexcept {
    if (std::exchange(joinable_, false)) {
        pthread_detach(thread_);
    }
}

std::string os_error_text(int error) {
    char buffer[256];
    // The GNU strerror_r returns the message, which may or may not be in `buffer`.
    const char* message = strerror_r(error, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error) + ")";
}

} // namespace tamblor
