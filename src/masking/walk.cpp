#include "masking/walk.hpp"

#include "binding/fault.hpp"
#include "binding/fault_exception.hpp"
#include "binding/must.hpp"
#include "binding/text.hpp"
#include "masking/lowercase.hpp"

namespace tamblor {
namespace {

// Nesting depth of every walk on this thread together, so that walks nested through a
// __str__ that calls mask_and_serialize again share one bound. The bound keeps the walk far
// from the end of the smallest stack it runs on: a batch worker's 2 MiB, whose frames are
// larger under AddressSanitizer. The interpreter's own counter counts levels, not bytes.
// Initial-exec makes each read one instruction instead of a __tls_get_addr call per container.
[[gnu::tls_model("initial-exec")]] thread_local int walk_depth = 0;
constexpr int max_walk_depth = 1000;

class DepthGuard {
  public:
    DepthGuard() noexcept { ++walk_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    ~DepthGuard() { --walk_depth; }
    [[nodiscard]] static bool exceeded() noexcept { return walk_depth > max_walk_depth; }
};

PyError too_deep() {
    return PyError::lazy(PyExc_RecursionError,
                         "maximum recursion depth exceeded while masking nested data");
}

Ref new_text(std::string_view text) { return must_new_str(text); }

// The lower-cased key text, computed for every entry: str() of a key may run user code, so
// skipping it would change what the caller observes. Only the matching is skipped while the
// set is empty, and for an exact str, whose text costs nothing observable, the whole step is.
bool key_is_sensitive(PyObject* key, const SensitiveSet& sensitive_set) {
    bool exact_str = PyUnicode_CheckExact(key);
    if (sensitive_set.empty() && exact_str) {
        return false;
    }
    std::string storage;
    std::string_view text = display_text(key, storage);
    if (sensitive_set.empty()) {
        return false;
    }
    bool ascii = is_ascii(text);
    if (ascii && !sensitive_set.may_hold_length(text.size())) {
        return false;
    }
    std::string lowered;
    append_lowercase(text, lowered);
    return sensitive_set.contains(lowered);
}

Result<Ref> stringify(PyObject* object) {
    PyObject* text = PyObject_Str(object);
    if (text != nullptr) {
        return Ref::steal(text);
    }
    // Every failure of str() is absorbed, except an internal fault of ours coming back.
    discard_error();
    return new_text("[SERIALIZATION_ERROR]");
}

Result<Ref> walk_dict(PyObject* input_dict, const SensitiveSet& sensitive_set) {
    Ref output = must_new_dict();
    Ref input = Ref::borrow(input_dict);
    const Py_ssize_t expected_size = PyDict_Size(input.get());
    Py_ssize_t remaining = expected_size;
    Py_ssize_t position = 0;
    for (;;) {
        if (PyDict_Size(input.get()) != expected_size) {
            raise_fault("dictionary changed size during iteration");
        }
        if (remaining == -1) {
            raise_fault("dictionary keys changed during iteration");
        }
        PyObject* borrowed_key = nullptr;
        PyObject* borrowed_value = nullptr;
        if (!PyDict_Next(input.get(), &position, &borrowed_key, &borrowed_value)) {
            return output;
        }
        --remaining;
        // Owned for the entry: a __str__ below may remove them from the dict.
        Ref key = Ref::borrow(borrowed_key);
        Ref value = Ref::borrow(borrowed_value);
        Result<Ref> stored = key_is_sensitive(key.get(), sensitive_set)
                                 ? Result<Ref>(new_text("[MASKED]"))
                                 : process_recursive(value.get(), sensitive_set);
        if (!stored) {
            return stored;
        }
        if (PyDict_SetItem(output.get(), key.get(), stored.value().get()) != 0) {
            return fetch_error();
        }
    }
}

Result<Ref> walk_list(PyObject* input_list, const SensitiveSet& sensitive_set) {
    Ref output = must_new_list(0);
    Ref input = Ref::borrow(input_list);
    const Py_ssize_t initial_length = PyList_Size(input.get());
    for (Py_ssize_t index = 0;; ++index) {
        // Elements appended during the walk are never visited; a shrinking list ends it early.
        Py_ssize_t bound = std::min(initial_length, PyList_Size(input.get()));
        if (index >= bound) {
            return output;
        }
        Ref element = Ref::steal(PyList_GetItemRef(input.get(), index));
        if (!element) {
            return fetch_error();
        }
        Result<Ref> walked = process_recursive(element.get(), sensitive_set);
        if (!walked) {
            return walked;
        }
        if (PyList_Append(output.get(), walked.value().get()) != 0) {
            return fetch_error();
        }
    }
}

Result<Ref> walk_container(PyObject* object, bool is_dict, const SensitiveSet& sensitive_set) {
    DepthGuard depth;
    if (DepthGuard::exceeded()) {
        return too_deep();
    }
    return is_dict ? walk_dict(object, sensitive_set) : walk_list(object, sensitive_set);
}

bool is_kept_leaf_type(PyTypeObject* type) {
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
           type == &PyBool_Type;
}

} // namespace

Result<Ref> process_recursive(PyObject* object, const SensitiveSet& sensitive_set) {
    PyTypeObject* type = Py_TYPE(object);
    // Exact types first: they are nearly every object in a real payload, and each subclass
    // test below costs a call into the interpreter under the limited API.
    if (type == &PyDict_Type) {
        return walk_container(object, true, sensitive_set);
    }
    if (type == &PyList_Type) {
        return walk_container(object, false, sensitive_set);
    }
    if (is_kept_leaf_type(type) || object == Py_GetConstantBorrowed(Py_CONSTANT_NONE)) {
        return Ref::borrow(object);
    }
    unsigned long flags = PyType_GetFlags(type);
    if ((flags & Py_TPFLAGS_DICT_SUBCLASS) != 0) {
        return walk_container(object, true, sensitive_set);
    }
    if ((flags & Py_TPFLAGS_LIST_SUBCLASS) != 0) {
        return walk_container(object, false, sensitive_set);
    }
    if ((flags & (Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS)) != 0 ||
        PyType_IsSubtype(type, &PyFloat_Type)) {
        return Ref::borrow(object);
    }
    return stringify(object);
}

} // namespace tamblor
