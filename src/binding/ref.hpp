// Owned and borrowed references to Python objects.
//
// `Ref` owns one strong reference and drops it by the lock rule when destroyed. Taking
// ownership always names its source at the call site: `Ref::steal` adopts a new reference that
// an API call returned, `Ref::borrow` makes a new reference from a borrowed one.
//
// A drop can run a __del__, and so may be where the interpreter ends this thread: destroying or
// reassigning a `Ref` is never noexcept (see python.hpp).
#pragma once

#include "binding/lock.hpp"

#include <utility>
#include <vector>

namespace tamblor {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // NOLINTNEXTLINE(performance-noexcept-move-constructor): it drops the old reference.
    Ref& operator=(Ref&& other) {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    // NOLINTNEXTLINE(bugprone-unsafe-to-allow-exceptions): a forced unwind must pass.
    ~Ref() noexcept(false) {
        if (object_ != nullptr) {
            drop_reference(object_);
        }
    }

    // Adopts a new reference; null stays empty.
    [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Takes a new reference to an object the caller only borrows. Needs the lock.
    [[nodiscard]] static Ref borrow(PyObject* object) noexcept {
        Py_IncRef(object);
        return Ref(object);
    }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    [[nodiscard]] Ref new_ref() const noexcept { return borrow(object_); }
    // Gives the reference up to the caller, who must hand it to an API that steals it.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

  private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// Destroys the elements of `owners` one by one, oldest first, here: std::vector destroys its
// elements in noexcept code, where a drop that the interpreter ends would end the process.
template <class Owner> void release_each(std::vector<Owner>& owners) {
    for (Owner& owner : owners) {
        [[maybe_unused]] Owner released = std::move(owner);
    }
    owners.clear();
}

} // namespace tamblor
