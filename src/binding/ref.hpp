// Owned and borrowed references to Python objects.
//
// `Ref` owns one strong reference and drops it by the lock rule when destroyed. Taking
// ownership always names its source at the call site: `Ref::steal` adopts a new reference that
// an API call returned, `Ref::borrow` makes a new reference from a borrowed one.
#pragma once

#include "binding/python.hpp"
#include "binding/release_queue.hpp"

#include <utility>

namespace tamblor {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    ~Ref() {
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

} // namespace tamblor
