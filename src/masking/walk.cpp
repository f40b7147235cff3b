#include "masking/walk.hpp"

#include "binding/fault.hpp"
#include "binding/fault_exception.hpp"
#include "binding/must.hpp"
#include "binding/text.hpp"

#include <algorithm>
#include <vector>

namespace tamblor {
namespace {

PyError too_deep() {
    return PyError::lazy(PyExc_RecursionError,
                         "maximum recursion depth exceeded while masking nested data");
}

Ref new_text(std::string_view text) { return must_new_str(text); }

// The text of a key. An exact str is read in place: its str() is itself, and this runs for
// every key of the payload, where going through display_text would cost more than the read.
std::string_view key_text(PyObject* key, bool exact_str, std::string& storage) {
    if (!exact_str) {
        return display_text(key, storage);
    }
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size)) {
        return {utf8, static_cast<std::size_t>(size)};
    }
    // Lone surrogates have no UTF-8 form; lossy_text reads them with replacements.
    interpreter_call(PyErr_Clear);
    return lossy_text(key, storage);
}

// The key text, read for every entry: str() of a key may run user code, so skipping it would
// change what the caller observes. Only the matching is skipped while the set is empty, and for
// an exact str, whose text costs nothing observable, the whole step is.
// `storage` is the walk's scratch buffer, kept from key to key.
bool key_is_sensitive(PyObject* key, const SensitiveSet& sensitive_set, std::string& storage) {
    bool exact_str = PyUnicode_CheckExact(key);
    if (sensitive_set.empty() && exact_str) {
        return false;
    }
    std::string_view text = key_text(key, exact_str, storage);
    return !sensitive_set.empty() && sensitive_set.matches(text);
}

Ref stringify(PyObject* object) {
    PyObject* text = interpreter_call(PyObject_Str, object);
    if (text != nullptr) {
        return Ref::steal(text);
    }
    // Every failure of str() is absorbed, except an internal fault of ours coming back.
    discard_error();
    return new_text("[SERIALIZATION_ERROR]");
}

enum class Kind { dict, list, kept, other };

// Everything but the exact types, whose tests cost a call into the interpreter each under
// the limited API.
Kind classify_other(PyObject* object) {
    if (object == Py_GetConstantBorrowed(Py_CONSTANT_NONE)) {
        return Kind::kept;
    }
    PyTypeObject* type = Py_TYPE(object);
    unsigned long flags = PyType_GetFlags(type);
    if ((flags & Py_TPFLAGS_DICT_SUBCLASS) != 0) {
        return Kind::dict;
    }
    if ((flags & Py_TPFLAGS_LIST_SUBCLASS) != 0) {
        return Kind::list;
    }
    if ((flags & (Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS)) != 0 ||
        PyType_IsSubtype(type, &PyFloat_Type)) {
        return Kind::kept;
    }
    return Kind::other;
}

// Exact types first, inline: they are nearly every object in a real payload, and a pointer
// comparison settles each.
inline Kind classify(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyDict_Type) {
        return Kind::dict;
    }
    if (type == &PyList_Type) {
        return Kind::list;
    }
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
        type == &PyBool_Type) {
        return Kind::kept;
    }
    return classify_other(object);
}

bool is_container(Kind kind) { return kind == Kind::dict || kind == Kind::list; }

// The copy of a leaf: the object itself when it is kept, else its text.
Ref leaf_copy(PyObject* leaf, Kind kind) {
    return kind == Kind::kept ? Ref::borrow(leaf) : stringify(leaf);
}

// One container being copied. The walk keeps its levels on the heap rather than on the C
// stack, so the depth that a thread's stack can take (smaller still with the larger frames of
// a sanitizer build) does not limit the nesting it can copy.
struct Level {
    Ref input;
    Ref output;
    bool is_dict;
    Py_ssize_t position = 0; // dict: the PyDict_Next position; list: the next index
    Py_ssize_t size;         // dict: the size at the start; list: the initial length
    Py_ssize_t remaining;    // dict: entries not yet taken; -1 once one too many was
    Ref key;                 // dict: the key whose value a deeper level is copying
};

// Levels held by every walk on this thread together, so that walks nested through a
// __str__ that calls mask_and_serialize again share one bound.
[[gnu::tls_model("initial-exec")]] thread_local std::size_t thread_levels = 0;

class Walk {
  public:
    explicit Walk(const SensitiveSet& sensitive_set)
        : sensitive_set_(sensitive_set),
          // Nesting past the interpreter's recursion limit, or a structure that contains
          // itself, fails as deep Python recursion would.
          max_levels_(static_cast<std::size_t>(std::max(Py_GetRecursionLimit(), 1))) {
        levels_.reserve(16);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    // Levels go one by one, here: a container's drop may run a __del__ (see pop()).
    // NOLINTNEXTLINE(bugprone-unsafe-to-allow-exceptions): a forced unwind must pass.
    ~Walk() noexcept(false) {
        while (!levels_.empty()) {
            pop();
        }
    }

    Result<Ref> run(PyObject* root) {
        Result<Ref> first = begin(root);
        if (!first || first.value()) {
            return first;
        }
        for (;;) {
            std::size_t top = levels_.size() - 1;
            Result<Ref> finished = levels_[top].is_dict ? step_dict(top) : step_list(top);
            if (!finished || !finished.value()) {
                if (!finished) {
                    return finished;
                }
                continue;
            }
            pop();
            if (levels_.empty()) {
                return finished;
            }
            if (Status stored = store(levels_.back(), std::move(finished).value()); !stored) {
                return std::move(stored).error();
            }
        }
    }

  private:
    // The result for `object`, or an empty Ref when it is a container whose level was pushed.
    Result<Ref> begin(PyObject* object) {
        Kind kind = classify(object);
        if (is_container(kind)) {
            return push(object, kind == Kind::dict);
        }
        return leaf_copy(object, kind);
    }

    Result<Ref> push(PyObject* container, bool is_dict) {
        if (thread_levels >= max_levels_) {
            return too_deep();
        }
        Ref output = is_dict ? must_new_dict() : must_new_list(0);
        Ref input = Ref::borrow(container);
        Py_ssize_t size = is_dict ? PyDict_Size(input.get()) : PyList_Size(input.get());
        levels_.push_back(
            Level{std::move(input), std::move(output), is_dict, 0, size, size, Ref()});
        ++thread_levels;
        return Ref();
    }

    // The level is moved out first: pop_back would destroy it in noexcept code, and its
    // references may be the last ones (a __str__ can empty the containers under the walk).
    void pop() {
        [[maybe_unused]] Level popped = std::move(levels_.back());
        levels_.pop_back();
        --thread_levels;
    }

    // Copies entries of the dict at `at` until one needs a level of its own, which is pushed,
    // or none is left, when the finished output is returned. Leaves are stored here in one loop:
    // going back to run() for each of them would cost more than copying the leaf itself.
    Result<Ref> step_dict(std::size_t at) {
        Level& level = levels_[at];
        // Read once: every call below may write memory, so the compiler would read them again.
        PyObject* const input = level.input.get();
        PyObject* const output = level.output.get();
        for (;;) {
            if (PyDict_Size(input) != level.size) {
                raise_fault("dictionary changed size during iteration");
            }
            if (level.remaining == -1) {
                raise_fault("dictionary keys changed during iteration");
            }
            PyObject* borrowed_key = nullptr;
            PyObject* borrowed_value = nullptr;
            if (!PyDict_Next(input, &level.position, &borrowed_key, &borrowed_value)) {
                return std::move(level.output);
            }
            --level.remaining;
            // Owned for the entry: a __str__ below may remove them from the dict.
            Ref key = Ref::borrow(borrowed_key);
            Ref value = Ref::borrow(borrowed_value);
            Ref copy;
            if (key_is_sensitive(key.get(), sensitive_set_, key_storage_)) {
                copy = new_text("[MASKED]");
            } else {
                Kind kind = classify(value.get());
                if (is_container(kind)) {
                    level.key = std::move(key); // stored under once its value's copy is done
                    return push(value.get(), kind == Kind::dict); // `level` is stale after this
                }
                copy = leaf_copy(value.get(), kind);
            }
            if (interpreter_call(PyDict_SetItem, output, key.get(), copy.get()) != 0) {
                return fetch_error();
            }
        }
    }

    // Copies elements of the list at `at`, as for a dict's entries.
    Result<Ref> step_list(std::size_t at) {
        Level& level = levels_[at];
        PyObject* const input = level.input.get();
        PyObject* const output = level.output.get();
        for (;;) {
            // Elements appended during the walk are never visited; a shrinking list ends it
            // early.
            Py_ssize_t bound = std::min(level.size, PyList_Size(input));
            if (level.position >= bound) {
                return std::move(level.output);
            }
            Ref element = Ref::steal(PyList_GetItemRef(input, level.position++));
            if (!element) {
                return fetch_error();
            }
            Kind kind = classify(element.get());
            if (is_container(kind)) {
                return push(element.get(), kind == Kind::dict); // `level` is stale after this
            }
            Ref copy = leaf_copy(element.get(), kind);
            if (PyList_Append(output, copy.get()) != 0) {
                return fetch_error();
            }
        }
    }

    static Status store(Level& level, Ref value) {
        if (level.is_dict) {
            Ref key = std::move(level.key);
            if (interpreter_call(PyDict_SetItem, level.output.get(), key.get(), value.get()) != 0) {
                return fetch_error();
            }
        } else if (PyList_Append(level.output.get(), value.get()) != 0) {
            return fetch_error();
        }
        return ok();
    }

    const SensitiveSet& sensitive_set_;
    const std::size_t max_levels_;
    std::vector<Level> levels_;
    std::string key_storage_; // for key texts that are not read in place
};

} // namespace

Result<Ref> process_recursive(PyObject* object, const SensitiveSet& sensitive_set) {
    return Walk(sensitive_set).run(object);
}

} // namespace tamblor
