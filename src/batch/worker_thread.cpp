#include "batch/worker_thread.hpp"

#include <cstring>
#include <utility>

namespace tamblor {
namespace {

// Not noexcept: the interpreter may end the thread with a forced unwind, which must pass.
void* run_body(void* raw) {
    std::unique_ptr<WorkerThread::Body> body(static_cast<WorkerThread::Body*>(raw));
    body->run();
    return nullptr;
}

} // namespace

int WorkerThread::spawn(std::unique_ptr<Body> body, std::size_t stack_bytes, WorkerThread& out) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) {
        return error;
    }
    int error = pthread_attr_setstacksize(&attributes, stack_bytes);
    if (error == 0) {
        error = pthread_create(&out.thread_, &attributes, run_body, body.get());
    }
    pthread_attr_destroy(&attributes);
    if (error == 0) {
        [[maybe_unused]] Body* adopted = body.release(); // the new thread owns it now
        out.joinable_ = true;
    }
    return error;
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        detach();
        thread_ = other.thread_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

int WorkerThread::join() noexcept {
    if (!joinable_) {
        return 0;
    }
    int error = pthread_join(thread_, nullptr);
    if (error == 0) {
        joinable_ = false;
    } else {
        detach();
    }
    return error;
}

void WorkerThread::detach() noexcept {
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
