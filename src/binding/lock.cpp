#include "binding/lock.hpp"

#include "binding/fault.hpp"

#include <mutex>

namespace tamblor {

EnteredWithLock::EnteredWithLock() {
    if (detail::lock_depth < 0) {
        raise_fault("negative interpreter-lock depth on entry");
    }
    ++detail::lock_depth;
    drain_pending_releases();
}

EnteredWithLock::~EnteredWithLock() {
    if (!thread_abandoned()) {
        --detail::lock_depth;
    }
}

namespace {

void check_interpreter_initialised() {
    static std::once_flag checked;
    bool initialised = true;
    std::call_once(checked, [&] { initialised = Py_IsInitialized() != 0; });
    if (!initialised) {
        raise_fault("the Python interpreter is not initialised");
    }
}

} // namespace

LockTaken::LockTaken() {
    if (detail::lock_depth > 0) {
        ++detail::lock_depth;
        drain_pending_releases();
        return;
    }
    check_interpreter_initialised();
    state_ = interpreter_call(PyGILState_Ensure);
    took_ = true;
    ++detail::lock_depth;
    drain_pending_releases();
}

// NOLINTNEXTLINE(bugprone-unsafe-to-allow-exceptions): a forced unwind must pass.
LockTaken::~LockTaken() noexcept(false) {
    if (thread_abandoned()) {
        return;
    }
    if (took_) {
        interpreter_call(PyGILState_Release, state_);
    }
    --detail::lock_depth;
}

namespace detail {

SavedLock release_lock() noexcept {
    int depth = std::exchange(lock_depth, 0);
    return {depth, PyEval_SaveThread()};
}

void restore_lock(SavedLock saved) {
    interpreter_call(PyEval_RestoreThread, saved.thread);
    lock_depth = saved.depth;
    drain_pending_releases();
}

} // namespace detail

} // namespace tamblor
