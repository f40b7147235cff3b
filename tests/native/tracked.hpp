// A move-only message that reports its own end: the Tracker counts how many messages hold a
// value right now and logs, in order, which message was destroyed and on which thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class Tracker;

class Tracked {
  public:
    Tracked(Tracker& tracker, int id);
    // A message without a value, to receive into. There is deliberately no default
    // constructor: the channel must not need one.
    static Tracked vacant() noexcept { return Tracked(); }

    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    Tracked(Tracked&& other) noexcept
        : tracker_(std::exchange(other.tracker_, nullptr)), id_(other.id_) {}
    Tracked& operator=(Tracked&& other) noexcept;
    ~Tracked() { release(); }

    bool holds_value() const noexcept { return tracker_ != nullptr; }
    // -1 when the message holds no value.
    int id() const noexcept { return holds_value() ? id_ : -1; }

  private:
    Tracked() noexcept = default;
    void release() noexcept;

    Tracker* tracker_ = nullptr;
    int id_ = -1;
};

struct Destruction {
    int id;
    std::thread::id thread;
};

class Tracker {
  public:
    Tracked make(int id) { return Tracked(*this, id); }

    int live() const noexcept { return live_.load(std::memory_order_acquire); }

    std::vector<Destruction> destructions() const {
        std::lock_guard hold(mutex_);
        return log_;
    }
    std::vector<int> destroyed_ids() const {
        std::vector<int> ids;
        for (const Destruction& entry : destructions()) {
            ids.push_back(entry.id);
        }
        return ids;
    }
    void forget_destructions() {
        std::lock_guard hold(mutex_);
        log_.clear();
    }

  private:
    friend class Tracked;

    void created() noexcept { live_.fetch_add(1, std::memory_order_relaxed); }
    void destroyed(int id) noexcept {
        live_.fetch_sub(1, std::memory_order_release);
        std::lock_guard hold(mutex_);
        log_.push_back(Destruction{id, std::this_thread::get_id()});
    }

    std::atomic<int> live_{0};
    mutable std::mutex mutex_;
    std::vector<Destruction> log_;
};

inline Tracked::Tracked(Tracker& tracker, int id) : tracker_(&tracker), id_(id) {
    tracker.created();
}

inline Tracked& Tracked::operator=(Tracked&& other) noexcept {
    if (this != &other) {
        release();
        tracker_ = std::exchange(other.tracker_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

inline void Tracked::release() noexcept {
    if (tracker_ != nullptr) {
        std::exchange(tracker_, nullptr)->destroyed(id_);
    }
}
