// One queued record: the objects handed to add_object, and the vector already converted.
#pragma once

#include "binding/float_storage.hpp"
#include "binding/ref.hpp"

#include <optional>

namespace tamblor {

struct LogItem {
    Ref collection;
    Ref properties;                     // a dict (or subclass): the very object given
    Ref uuid;                           // empty when absent; None is never stored
    std::optional<FloatStorage> vector; // absent differs from empty

    // An empty record, for a receive to move a queued one into.
    LogItem() = default;
    LogItem(Ref collection_, Ref properties_, Ref uuid_, std::optional<FloatStorage> vector_)
        : collection(std::move(collection_)), properties(std::move(properties_)),
          uuid(std::move(uuid_)), vector(std::move(vector_)) {}

    // Moved from add_object into the queue into the worker's batch, never copied.
    LogItem(LogItem&&) noexcept = default;
    LogItem& operator=(LogItem&&) noexcept = default;
    LogItem(const LogItem&) = delete;
    LogItem& operator=(const LogItem&) = delete;

    // Drops the three references now, in field order, in the caller's frame: for a caller
    // that holds the lock, where a drop may run a __del__ (and the interpreter may end the
    // thread), which the noexcept destructor must never meet.
    void release_objects() {
        collection = Ref();
        properties = Ref();
        uuid = Ref();
    }

    // Members would go in reverse order; records let go of their objects in field order.
    // noexcept, as the queue's slots need: no drop here runs Python code. A record is released
    // with the lock held only when add_object refuses it, while the caller still holds every
    // object; the worker releases records without the lock (deferred), or empties them first
    // with release_objects when it holds the lock; and the queue's own leftovers are released
    // with drops deferred (release_deferred).
    ~LogItem() noexcept {
        collection = Ref();
        properties = Ref();
        uuid = Ref();
        vector.reset();
    }
};

} // namespace tamblor
