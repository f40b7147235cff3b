#include "masking/sensitive_set_cache.hpp"

#include "binding/must.hpp"
#include "binding/process_cells.hpp"
#include "masking/sensitive_keys.hpp"

#include <utility>
#include <vector>

namespace tamblor {
namespace {

struct LastSet {
    Ref keys; // a tuple of the very objects the set was made from
    // The tuple's items, as the identity test reads them without a call for each.
    std::vector<PyObject*> items;
    std::shared_ptr<const SensitiveSet> set;
};

// The one cache of the process, read and replaced only under the interpreter lock.
LastSet& last_set() { return leaked_instance<LastSet>(); }

// The elements of an exact list or tuple, read in place; null for anything else.
struct Elements {
    PyObject* (*item_at)(PyObject*, Py_ssize_t) = nullptr;
    Py_ssize_t size = 0;
};

Elements elements_of(PyObject* keys) {
    if (Py_IS_TYPE(keys, &PyList_Type)) {
        return {PyList_GetItem, PyList_Size(keys)};
    }
    if (Py_IS_TYPE(keys, &PyTuple_Type)) {
        return {PyTuple_GetItem, PyTuple_Size(keys)};
    }
    return {};
}

bool same_keys(PyObject* keys, Elements elements, const LastSet& held) {
    if (!held.keys || std::cmp_not_equal(held.items.size(), elements.size)) {
        return false;
    }
    for (Py_ssize_t index = 0; index < elements.size; ++index) {
        if (elements.item_at(keys, index) != held.items[static_cast<std::size_t>(index)]) {
            return false;
        }
    }
    return true;
}

// A tuple of the elements when every one is an exact str, else an empty Ref.
Ref snapshot_of(PyObject* keys, Elements elements) {
    for (Py_ssize_t index = 0; index < elements.size; ++index) {
        if (!PyUnicode_CheckExact(elements.item_at(keys, index))) {
            return {};
        }
    }
    Ref tuple = must_new_tuple(elements.size);
    for (Py_ssize_t index = 0; index < elements.size; ++index) {
        PyObject* element = elements.item_at(keys, index);
        // PyTuple_SetItem takes the reference over, and a fresh tuple cannot refuse it.
        (void)PyTuple_SetItem(tuple.get(), index, Ref::borrow(element).release());
    }
    return tuple;
}

} // namespace

Result<std::shared_ptr<const SensitiveSet>> cached_sensitive_set(PyObject* keys) {
    Elements elements = elements_of(keys);
    if (elements.item_at != nullptr && same_keys(keys, elements, last_set())) {
        return last_set().set;
    }
    Result<SensitiveSet> converted = convert_sensitive_keys(keys);
    if (!converted) {
        return std::move(converted).error();
    }
    auto set = std::make_shared<const SensitiveSet>(std::move(converted).value());
    if (elements.item_at != nullptr) {
        // The conversion ran no Python code for an exact list or tuple of exact str, so the
        // elements are still those it read.
        if (Ref snapshot = snapshot_of(keys, elements)) {
            // Both are swapped in before the old ones are dropped, so that a drop that runs
            // code finds the cache whole.
            std::vector<PyObject*> items;
            items.reserve(static_cast<std::size_t>(elements.size));
            for (Py_ssize_t index = 0; index < elements.size; ++index) {
                items.push_back(PyTuple_GetItem(snapshot.get(), index));
            }
            LastSet replaced{std::move(snapshot), std::move(items), set};
            std::swap(last_set(), replaced);
        }
    }
    return set;
}

} // namespace tamblor
