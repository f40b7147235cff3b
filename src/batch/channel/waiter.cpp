#include "batch/channel/waiter.hpp"

namespace tamblor::channel_detail {

bool Waiter::try_wake() noexcept {
    State expected = State::waiting;
    // Only the state word is handed over here: the woken thread learns what happened by
    // re-reading the channel's own atomics, so acquire-release is enough.
    if (!state_.compare_exchange_strong(expected, State::woken, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return false;
    }
    // The sleeper tests the state with `mutex_` held and releases it only by entering the
    // wait. Passing through the mutex therefore places our change either before its test or
    // after it has started waiting, where the notification reaches it.
    {
        std::scoped_lock pass_through(mutex_);
    }
    wakeup_.notify_one();
    return true;
}

bool Waiter::park(const Deadline& deadline) {
    std::unique_lock hold(mutex_);
    while (state_.load(std::memory_order_acquire) == State::waiting) {
        if (!deadline) {
            wakeup_.wait(hold);
            continue;
        }
        if (wakeup_.wait_until(hold, *deadline) == std::cv_status::no_timeout) {
            continue;
        }
        State expected = State::waiting;
        if (state_.compare_exchange_strong(expected, State::gave_up, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            return false;
        }
        // A waker won the race with the deadline: the wake-up counts.
    }
    return true;
}

Registration::~Registration() {
    if (list_ != nullptr) {
        list_->unlink(*this);
    }
}

void Registration::attach(WaiterList& list, Waiter& waiter) {
    waiter_ = &waiter;
    list.link(*this);
    list_ = &list;
}

void WaiterList::link(Registration& registration) {
    std::scoped_lock hold(mutex_);
    registration.previous_ = last_;
    registration.next_ = nullptr;
    if (last_ != nullptr) {
        last_->next_ = &registration;
    } else {
        first_ = &registration;
    }
    last_ = &registration;
    // Sequentially consistent: see the comment on count_.
    count_.fetch_add(1, std::memory_order_seq_cst);
}

void WaiterList::unlink(Registration& registration) noexcept {
    std::scoped_lock hold(mutex_);
    if (registration.previous_ != nullptr) {
        registration.previous_->next_ = registration.next_;
    } else {
        first_ = registration.next_;
    }
    if (registration.next_ != nullptr) {
        registration.next_->previous_ = registration.previous_;
    } else {
        last_ = registration.previous_;
    }
    // Relaxed: a waker that still counts this registration only takes the mutex for nothing.
    count_.fetch_sub(1, std::memory_order_relaxed);
}

void WaiterList::wake_first_waiting() noexcept {
    std::scoped_lock hold(mutex_);
    for (Registration* entry = first_; entry != nullptr; entry = entry->next_) {
        if (entry->waiter_->try_wake()) {
            return;
        }
    }
}

void WaiterList::wake_every_waiting() noexcept {
    std::scoped_lock hold(mutex_);
    for (Registration* entry = first_; entry != nullptr; entry = entry->next_) {
        entry->waiter_->try_wake();
    }
}

} // namespace tamblor::channel_detail
