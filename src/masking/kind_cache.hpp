// What a deep walk found a type's instances to be against collections.abc, remembered.
//
// Asking isinstance of an abstract base class runs ABCMeta.__instancecheck__, a Python
// function, and costs several times the str() of a typical leaf. Its answer for a class only
// changes when some abstract base class gets a registration, which moves abc's cache token;
// functools.singledispatch relies on the same. So the answer for a type is kept until the
// token moves, for instances whose __class__ is their type (a proxy that reports another
// class is asked every time). The entries hold their types, at most `capacity` of them.
#pragma once

#include "binding/error.hpp"

#include <array>

namespace tamblor {

// What a deep walk reads a container as (the table in deep_shape.hpp), or none.
enum class DeepKind {
    none,
    named_tuple,
    dataclass,
    mapping,
    sequence,
    set,
    pydantic,
    attrs,
    msgspec,
    namespace_record,
    exception,
    item_record,
    plain_view, // a dict's keys() or values()
    item_view,  // a dict's items()
};

class KindCache {
  public:
    // The kind of `object` (borrowed), from the cache or from `find`.
    template <class Find> Result<DeepKind> kind_of(PyObject* object, Find find) {
        Result<bool> remembered = can_remember(object);
        if (!remembered) {
            return std::move(remembered).error();
        }
        if (!remembered.value()) {
            return find(object);
        }
        const Entry& entry = entry_of(Py_TYPE(object));
        if (entry.type.get() == reinterpret_cast<PyObject*>(Py_TYPE(object))) {
            return entry.kind;
        }
        // find() runs Python code, which may register a class (and a nested or concurrent
        // call may then take the new token first): an answer is kept only when no
        // registration came between its search and now.
        long long searched_under = token_;
        Result<DeepKind> found = find(object);
        if (!found) {
            return found;
        }
        Result<bool> current = token_still(searched_under);
        if (!current) {
            return std::move(current).error();
        }
        if (current.value()) {
            entry_of(Py_TYPE(object)) =
                Entry{Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object))), found.value()};
        }
        return found;
    }

  private:
    static constexpr std::size_t capacity = 64;
    struct Entry {
        Ref type;
        DeepKind kind = DeepKind::none;
    };

    Entry& entry_of(PyTypeObject* type) noexcept {
        return entries_[(reinterpret_cast<std::uintptr_t>(type) >> 4) % capacity];
    }
    // Forgets everything when the token has moved; false for an instance whose __class__ is
    // not its type. Reading the token or __class__ may raise.
    [[nodiscard]] Result<bool> can_remember(PyObject* object);
    // True when abc's token is `token` and the entries are still those made under it.
    [[nodiscard]] Result<bool> token_still(long long token) const;

    std::array<Entry, capacity> entries_;
    long long token_ = -1;
};

// The one cache of the process: made on first use, never destroyed.
[[nodiscard]] KindCache& kind_cache();

} // namespace tamblor
