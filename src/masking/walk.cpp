#include "masking/walk.hpp"

#include "binding/fault.hpp"
#include "binding/fault_exception.hpp"
#include "binding/must.hpp"
#include "masking/key_text.hpp"
#include "masking/value_kind.hpp"
#include "masking/whole_copy.hpp"

#include <algorithm>
#include <vector>

namespace tamblor {
namespace {

PyError too_deep() {
    return PyError::lazy(PyExc_RecursionError,
                         "maximum recursion depth exceeded while masking nested data");
}

Ref new_text(std::string_view text) { return must_new_str(text); }

Ref stringify(PyObject* object) {
    PyObject* text = interpreter_call(PyObject_Str, object);
    if (text != nullptr) {
        return Ref::steal(text);
    }
    // Every failure of str() is absorbed, except an internal fault of ours coming back.
    discard_error();
    return new_text("[SERIALIZATION_ERROR]");
}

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
        if (!is_container(kind)) {
            return leaf_copy(object, kind);
        }
        return enter(object, kind);
    }

    // The copy of `container` when it holds only kept leaves, made whole in one step, or an
    // empty Ref once its level is pushed. The key of a dict entry whose value it is then waits
    // in the level being stepped, the last one, until the copy is stored under it. A container
    // copied whole counts against the depth bound as a level does.
    Result<Ref> enter(PyObject* container, Kind kind, Ref* key = nullptr) {
        if (thread_levels >= max_levels_) {
            return too_deep();
        }
        bool is_dict = kind == Kind::dict;
        Result<Ref> whole =
            is_dict ? copy_whole_dict(container, sensitive_set_) : copy_whole_list(container);
        if (!whole || whole.value()) {
            return whole;
        }
        if (key != nullptr) {
            levels_.back().key = std::move(*key);
        }
        push(container, is_dict);
        return Ref();
    }

    void push(PyObject* container, bool is_dict) {
        Ref output = is_dict ? must_new_dict() : must_new_list(0);
        Ref input = Ref::borrow(container);
        Py_ssize_t size = is_dict ? PyDict_Size(input.get()) : PyList_Size(input.get());
        levels_.push_back(
            Level{std::move(input), std::move(output), is_dict, 0, size, size, Ref()});
        ++thread_levels;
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
            bool exact_str = PyUnicode_CheckExact(borrowed_key);
            bool sensitive = exact_str && exact_str_is_sensitive(borrowed_key, sensitive_set_);
            if (exact_str && !sensitive && classify(borrowed_value) == Kind::kept) {
                // The entry that nearly every payload is made of. Nothing since PyDict_Next ran
                // Python code, so the dict still holds both, and the store takes references of
                // its own.
                if (interpreter_call(PyDict_SetItem, output, borrowed_key, borrowed_value) != 0) {
                    return fetch_error();
                }
                continue;
            }
            // Owned for the entry: a __str__ below may remove them from the dict.
            Ref key = Ref::borrow(borrowed_key);
            Ref value = Ref::borrow(borrowed_value);
            if (!exact_str) {
                sensitive = key_is_sensitive(key.get(), sensitive_set_, key_storage_);
            }
            Ref copy;
            if (sensitive) {
                copy = new_text("[MASKED]");
            } else if (Kind kind = classify(value.get()); !is_container(kind)) {
                copy = leaf_copy(value.get(), kind);
            } else {
                Result<Ref> entered = enter(value.get(), kind, &key);
                if (!entered || !entered.value()) {
                    return entered; // `level` is stale after a push
                }
                copy = std::move(entered).value();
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
            // Borrowed: within the bound, and nothing runs Python code before the element is
            // appended or held.
            PyObject* element = PyList_GetItem(input, level.position++);
            Kind kind = classify(element);
            if (kind == Kind::kept) {
                if (PyList_Append(output, element) != 0) {
                    return fetch_error();
                }
                continue;
            }
            Ref copy;
            if (!is_container(kind)) {
                Ref held = Ref::borrow(element); // its __str__ may remove it from the list
                copy = stringify(held.get());
            } else {
                Result<Ref> entered = enter(element, kind);
                if (!entered || !entered.value()) {
                    return entered; // `level` is stale after a push
                }
                copy = std::move(entered).value();
            }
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
