#include "masking/walk.hpp"

#include "binding/error.hpp"
#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "masking/deep_reader.hpp"
#include "masking/deep_shape.hpp"
#include "masking/key_text.hpp"
#include "masking/masked_text.hpp"
#include "masking/text_secrets.hpp"
#include "masking/value_kind.hpp"
#include "masking/whole_copy.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace tamblor {
namespace {

PyError too_deep() {
    return PyError::lazy(PyExc_RecursionError,
                         "maximum recursion depth exceeded while masking nested data");
}

// What a deep walk puts in place of a container met again on its own path, and of a level
// past the depth bound: a deep walk serves logging, which must never raise for the shape of
// the data it is given.
Ref cycle_marker() { return must_new_str("[CYCLE]"); }
Ref too_deep_marker() { return must_new_str("[TOO_DEEP]"); }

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

// A container that a deep walk could not read, whatever the exception was: its text stands
// in for the whole copy, never a part of it.
// The exception that reading raised is dropped with the caller's result.
Ref unreadable() { return new_text("[SERIALIZATION_ERROR]"); }

// One container being copied. The walk keeps its levels on the heap rather than on the C
// stack, so the depth that a thread's stack can take (smaller still with the larger frames of
// a sanitizer build) does not limit the nesting it can copy.
struct Level {
    Ref input;
    Ref output;
    bool is_dict;            // the output is a dict
    bool pairs = false;      // the output is a list of [key, value] lists
    Py_ssize_t position = 0; // dict: the PyDict_Next position; list: the next index
    Py_ssize_t size;         // dict: the size at the start; list: the initial length
    Py_ssize_t remaining;    // dict: entries not yet taken; -1 once one too many was
    Ref key;                 // dict output: the key whose value a deeper level is copying
    // Dict output: a key that is not an exact str is stored in it, so that a store may compare
    // keys by Python code.
    bool general_keys = false;
    // Plain dict: the next entry, when the pass before the walk read it and nothing has run
    // Python code since (borrowed, key null when there is none), and the position after it.
    PyObject* handed_key = nullptr;
    PyObject* handed_value = nullptr;
    Py_ssize_t handed_position = 0;
    // A container that only a deep walk reads is read through this; plain levels, nearly all
    // of them, carry no reader.
    std::unique_ptr<DeepReader> reader;
};

// The key an entry's copy is stored under, and whether its value is masked.
struct EntryKey {
    Ref stored;
    bool sensitive;
};

// Levels held by every walk on this thread together, so that walks nested through a
// __str__ that calls mask_and_serialize again share one bound.
[[gnu::tls_model("initial-exec")]] thread_local std::size_t thread_levels = 0;

// The storage of the last walk on this thread that ended, empty, for the next one to take:
// an allocation and its release are a visible part of a small payload's call. A walk nested
// through a __str__ finds none and makes its own. Only storage of a common depth is kept, so
// that one deep payload leaves no large block behind on the thread.
constexpr std::size_t most_spare_levels = 64;
std::vector<Level>& spare_levels() {
    [[gnu::tls_model("initial-exec")]] thread_local std::vector<Level> spare;
    return spare;
}

class Walk {
  public:
    explicit Walk(const MaskRules& rules)
        : rules_(rules),
          // Nesting past the interpreter's recursion limit, or a structure that contains
          // itself, fails as deep Python recursion would.
          max_levels_(static_cast<std::size_t>(std::max(Py_GetRecursionLimit(), 1))) {
        levels_.swap(spare_levels());
        levels_.reserve(8);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    // Levels go one by one, here: a container's drop may run a __del__ (see pop()).
    // NOLINTNEXTLINE(bugprone-unsafe-to-allow-exceptions): a forced unwind must pass.
    ~Walk() noexcept(false) {
        while (!levels_.empty()) {
            pop();
        }
        if (spare_levels().capacity() < levels_.capacity() &&
            levels_.capacity() <= most_spare_levels) {
            levels_.swap(spare_levels());
        }
    }

    Result<Ref> run(PyObject* root) {
        Result<Ref> first = begin(root);
        if (!first || first.value()) {
            return first;
        }
        for (;;) {
            std::size_t top = levels_.size() - 1;
            Level& level = levels_[top];
            Result<bool> finished = level.reader    ? step_deep(top)
                                    : level.is_dict ? step_dict(top)
                                                    : step_list(top);
            if (!finished) {
                return std::move(finished).error();
            }
            if (!finished.value()) {
                continue;
            }
            Ref output = std::move(levels_.back().output);
            pop();
            if (levels_.empty()) {
                return output;
            }
            if (Status stored = store(levels_.back(), std::move(output)); !stored) {
                return std::move(stored).error();
            }
        }
    }

  private:
    // The result for `object`, or an empty Ref when it is a container whose level was pushed.
    Result<Ref> begin(PyObject* object) { return copy_of(object, classify(object), nullptr); }

    // The copy of `value`, which the caller holds while it runs, or an empty Ref once a level
    // of its own is pushed. The key of a dict entry whose value it is then waits in the level
    // being stepped, the last one, until the copy is stored under it.
    [[gnu::always_inline]] Result<Ref> copy_of(PyObject* value, Kind kind, Ref* key) {
        if (kind == Kind::kept) {
            return kept(value);
        }
        if (is_container(kind)) {
            return enter(value, kind, key);
        }
        if (rules_.options().deep) {
            return enter_deep(value, key);
        }
        return text_of(value);
    }

    // A kept leaf: itself, unless it is a str in which the text rules find a secret.
    Ref kept(PyObject* value) const {
        if (Ref masked = masked_text_of(value)) {
            return masked;
        }
        return Ref::borrow(value);
    }

    // The masked copy of a kept leaf that is a str holding a secret; else an empty Ref, the
    // leaf itself being its copy. Inline: every kept leaf of a payload asks it.
    [[gnu::always_inline]] Ref masked_text_of(PyObject* leaf) const {
        if (!rules_.options().strings || !PyUnicode_Check(leaf)) {
            return {};
        }
        return masked_secrets(leaf, rules_, false);
    }

    // The str() of a leaf, with the secrets in it masked when the text rules are on.
    Ref text_of(PyObject* value) const {
        Ref text = stringify(value);
        if (rules_.options().strings && PyUnicode_Check(text.get())) {
            bool from_bytes = PyBytes_Check(value) || PyByteArray_Check(value);
            if (Ref masked = masked_secrets(text.get(), rules_, from_bytes)) {
                return masked;
            }
        }
        return text;
    }

    // The copy of `container` when it holds only kept leaves, made whole in one step, or an
    // empty Ref once its level is pushed. A container copied whole counts against the depth
    // bound as a level does.
    // `borrowed_key`, when `key` is null, is taken for the level only when one is pushed.
    Result<Ref> enter(PyObject* container, Kind kind, Ref* key, PyObject* borrowed_key = nullptr) {
        if (thread_levels >= max_levels_) {
            return past_the_bound();
        }
        if (on_the_path(container)) {
            return cycle_marker();
        }
        return copy_or_push(container, kind == Kind::dict, key, borrowed_key);
    }

    // enter() past its bounds. One result, returned in place: a container of a payload comes
    // through here, and moving the result out and destroying it would cost as much as the
    // test that follows.
    Result<Ref> copy_or_push(PyObject* container, bool is_dict, Ref* key, PyObject* borrowed_key) {
        LeadEntries lead;
        Result<Ref> whole =
            is_dict ? copy_whole_dict(container, rules_, lead) : copy_whole_list(container, rules_);
        if (whole && !whole.value()) {
            push(container, is_dict, key, nullptr, borrowed_key);
            if (Status stored = take_lead(levels_.back(), lead); !stored) {
                whole = std::move(stored).error();
            }
        }
        return whole;
    }

    // A value that only a deep walk reads as a container: its text when it is none, its level
    // once it is one, or the unreadable text when finding out or starting to read it raises.
    Result<Ref> enter_deep(PyObject* value, Ref* key) {
        Result<DeepShape> shape = deep_shape_of(value, rules_);
        if (!shape) {
            return unreadable();
        }
        if (shape.value().kind == DeepKind::none) {
            return text_of(value);
        }
        if (thread_levels >= max_levels_) {
            return past_the_bound();
        }
        if (on_the_path(value)) {
            return cycle_marker();
        }
        Result<DeepReader> reader = DeepReader::open(value, std::move(shape).value());
        if (!reader) {
            return unreadable();
        }
        DeepReader::Output output = reader.value().output();
        push(value, output == DeepReader::Output::entries, key,
             std::make_unique<DeepReader>(std::move(reader).value()));
        levels_.back().pairs = output == DeepReader::Output::pairs;
        return Ref();
    }

    // The depth bound's result: the error, or in a deep walk the marker in the level's place.
    Result<Ref> past_the_bound() const {
        if (rules_.options().deep) {
            return too_deep_marker();
        }
        return too_deep();
    }

    // True when a deep walk is already copying `container` further up: the copy would never
    // end. A plain walk leaves such a structure to the depth bound, as mask_and_serialize does.
    bool on_the_path(PyObject* container) const {
        return rules_.options().deep &&
               std::ranges::any_of(levels_, [container](const Level& level) {
                   return level.input.get() == container;
               });
    }

    void push(PyObject* container, bool is_dict, Ref* key, std::unique_ptr<DeepReader> reader,
              PyObject* borrowed_key = nullptr) {
        if (key != nullptr) {
            levels_.back().key = std::move(*key);
        } else if (borrowed_key != nullptr) {
            levels_.back().key = Ref::borrow(borrowed_key);
        }
        Ref output = is_dict ? must_new_dict() : must_new_list(0);
        Ref input = Ref::borrow(container);
        Py_ssize_t size = 0;
        if (!reader) {
            size = is_dict ? PyDict_Size(input.get()) : PyList_Size(input.get());
        }
        // Made in place: a moved Level would be one more to destroy.
        levels_.emplace_back(std::move(input), std::move(output), is_dict, false, 0, size, size,
                             Ref(), false, nullptr, nullptr, 0, std::move(reader));
        ++thread_levels;
    }

    // What the level owns is moved out first, in the order the level would drop it:
    // pop_back would destroy it in noexcept code, and its references may be the last ones (a
    // __str__ can empty the containers under the walk). So is a deep level's reader, which
    // unique_ptr would destroy in noexcept code too.
    void pop() {
        Level& top = levels_.back();
        [[maybe_unused]] Ref input = std::move(top.input);
        [[maybe_unused]] Ref output = std::move(top.output);
        [[maybe_unused]] Ref key = std::move(top.key);
        std::unique_ptr<DeepReader> reader = std::move(top.reader);
        levels_.pop_back();
        --thread_levels;
        if (reader) {
            [[maybe_unused]] DeepReader released = std::move(*reader);
        }
    }

    // The key under which an entry's copy is stored, and whether its value is masked. The key
    // text is read as the walk must read it: an exact str's is read in place, and only when it
    // matters; any other key's str() runs, once for every entry. Keys that must be their
    // texts are stored as the text they were matched by.
    [[gnu::always_inline]] EntryKey entry_key(Ref key, bool exact_str, ExactKey decision) {
        if (exact_str && decision != ExactKey::read_text) {
            return {std::move(key), decision == ExactKey::sensitive};
        }
        std::string_view text = key_text(key.get(), exact_str, key_storage_);
        bool sensitive = !rules_.matches_nothing() && rules_.matches(text);
        if (rules_.options().str_keys) {
            return {new_text(text), sensitive};
        }
        return {std::move(key), sensitive};
    }

    // Stores the copy of one entry into the dict `output`: "[MASKED]" for a sensitive key,
    // else the copy of `value`, which the caller holds. A value whose copy needs a level of its
    // own has it pushed, its key waiting in the current level: false then, true once stored.
    [[gnu::always_inline]] Result<bool> copy_entry(PyObject* output, EntryKey entry,
                                                   PyObject* value, Kind kind) {
        Ref copy;
        if (entry.sensitive) {
            copy = new_masked_text();
        } else {
            Result<Ref> copied = copy_of(value, kind, &entry.stored);
            if (!copied || !copied.value()) {
                return copied ? Result<bool>(false) : Result<bool>(std::move(copied).error());
            }
            copy = std::move(copied).value();
        }
        if (interpreter_call(PyDict_SetItem, output, entry.stored.get(), copy.get()) != 0) {
            return fetch_error();
        }
        return true;
    }

    // The element copied into the list `output`, or its level pushed: true once it is stored.
    Result<bool> copy_element(PyObject* output, PyObject* element, Kind kind) {
        Result<Ref> copied = copy_of(element, kind, nullptr);
        if (!copied) {
            return std::move(copied).error();
        }
        if (!copied.value()) {
            return false;
        }
        if (PyList_Append(output, copied.value().get()) != 0) {
            return fetch_error();
        }
        return true;
    }

    // Copies entries of the dict at `at` until one needs a level of its own, which is pushed
    // (false), or none is left (true: the level's output is finished). Leaves are stored here in
    // one loop: going back to run() for each of them would cost more than copying the leaf itself.
    Result<bool> step_dict(std::size_t at) {
        Level& level = levels_[at];
        // Read once: every call below may write memory, so the compiler would read them again.
        PyObject* const input = level.input.get();
        PyObject* const output = level.output.get();
        const ExactKeyJudge judge(rules_);
        // False while no Python code has run since the size was last read (or since the pass
        // before the walk read the dict), when the size cannot have changed.
        bool code_may_have_run = level.handed_key == nullptr;
        for (;;) {
            if (code_may_have_run && PyDict_Size(input) != level.size) {
                raise_fault("dictionary changed size during iteration");
            }
            code_may_have_run = true;
            if (level.remaining == -1) {
                raise_fault("dictionary keys changed during iteration");
            }
            PyObject* borrowed_key = level.handed_key;
            PyObject* borrowed_value = level.handed_value;
            if (borrowed_key != nullptr) {
                level.position = level.handed_position;
                level.handed_key = nullptr;
            } else if (!PyDict_Next(input, &level.position, &borrowed_key, &borrowed_value)) {
                return true;
            }
            --level.remaining;
            bool exact_str = PyUnicode_CheckExact(borrowed_key);
            ExactKey decision = exact_str ? judge(borrowed_key) : ExactKey::read_text;
            Kind kind = classify(borrowed_value);
            if (decision == ExactKey::plain && kind == Kind::kept) {
                // The entry that nearly every payload is made of. Nothing since PyDict_Next ran
                // Python code, so the dict still holds both, and the store takes references of
                // its own. With only exact str keys in the output, the store runs none either.
                Ref masked = masked_text_of(borrowed_value);
                PyObject* copy = masked ? masked.get() : borrowed_value;
                if (interpreter_call(PyDict_SetItem, output, borrowed_key, copy) != 0) {
                    return fetch_error();
                }
                code_may_have_run = level.general_keys;
                continue;
            }
            if (decision == ExactKey::sensitive) {
                // An exact str key, stored as it is: the value is not read, and as above, the
                // store takes references of its own.
                Ref masked = new_masked_text();
                if (interpreter_call(PyDict_SetItem, output, borrowed_key, masked.get()) != 0) {
                    return fetch_error();
                }
                code_may_have_run = level.general_keys;
                continue;
            }
            if (decision == ExactKey::plain && is_container(kind)) {
                // An exact str key, stored as it is, and a container whose copy runs no Python
                // code: the key is taken only by a level that waits with it for that copy.
                Result<Ref> copied = enter(borrowed_value, kind, nullptr, borrowed_key);
                if (!copied) {
                    return std::move(copied).error();
                }
                if (!copied.value()) {
                    return false; // `level` is stale after a push
                }
                if (interpreter_call(PyDict_SetItem, output, borrowed_key, copied.value().get()) !=
                    0) {
                    return fetch_error();
                }
                code_may_have_run = level.general_keys;
                continue;
            }
            // Owned for the entry: a __str__ below, the key's or the value's, may remove them
            // from the dict, and the key's runs before a container value's level holds it.
            Ref value = Ref::borrow(borrowed_value);
            EntryKey entry = entry_key(Ref::borrow(borrowed_key), exact_str, decision);
            // The key is stored as it is, unless keys must be their texts.
            if (!exact_str && !rules_.options().str_keys) {
                level.general_keys = true;
            }
            bool sensitive = entry.sensitive;
            Result<bool> stored = copy_entry(output, std::move(entry), borrowed_value, kind);
            if (!stored) {
                return std::move(stored).error();
            }
            if (!stored.value()) {
                return false; // `level` is stale after a push
            }
            // Python code ran only for a key's text read by str(), a value's text, or a store
            // that compares keys: a masked value or a container copied whole runs none.
            code_may_have_run = level.general_keys || decision == ExactKey::read_text ||
                                (kind == Kind::other && !sensitive);
        }
    }

    // Stores the entries that the pass before the walk read into the output of the dict level
    // just pushed, as step_dict would have, moves the level past them and hands it the entry
    // read after them. Nothing has run Python code since they were read, so the dict still
    // holds them where they were.
    Status take_lead(Level& level, const LeadEntries& lead) const {
        for (std::size_t index = 0; index < lead.count; ++index) {
            const LeadEntries::Entry& entry = lead.entries[index];
            Ref replaced = entry.sensitive ? new_masked_text() : masked_text_of(entry.value);
            PyObject* copy = replaced ? replaced.get() : entry.value;
            if (interpreter_call(PyDict_SetItem, level.output.get(), entry.key, copy) != 0) {
                return fetch_error();
            }
            level.position = entry.next_position;
        }
        level.remaining -= static_cast<Py_ssize_t>(lead.count);
        level.handed_key = lead.stop.key;
        level.handed_value = lead.stop.value;
        level.handed_position = lead.stop.next_position;
        return ok();
    }

    // Copies elements of the list at `at`, as for a dict's entries.
    Result<bool> step_list(std::size_t at) {
        Level& level = levels_[at];
        PyObject* const input = level.input.get();
        PyObject* const output = level.output.get();
        // Elements appended during the walk are never visited; a shrinking list ends it early.
        // The length is read again only after an element whose copy could run Python code.
        Py_ssize_t bound = std::min(level.size, PyList_Size(input));
        for (;;) {
            if (level.position >= bound) {
                return true;
            }
            // Borrowed: within the bound, and nothing runs Python code before the element is
            // appended or held.
            PyObject* element = PyList_GetItem(input, level.position++);
            Kind kind = classify(element);
            if (kind == Kind::kept) {
                Ref masked = masked_text_of(element);
                if (PyList_Append(output, masked ? masked.get() : element) != 0) {
                    return fetch_error();
                }
                continue;
            }
            if (is_container(kind)) {
                // Its copy runs no Python code before its level holds it.
                Result<Ref> copied = enter(element, kind, nullptr);
                if (!copied) {
                    return std::move(copied).error();
                }
                if (!copied.value()) {
                    return false; // `level` is stale after a push
                }
                if (PyList_Append(output, copied.value().get()) != 0) {
                    return fetch_error();
                }
                continue;
            }
            Ref held = Ref::borrow(element); // its __str__ may remove it from the list
            Result<bool> stored = copy_element(output, held.get(), kind);
            if (!stored) {
                return std::move(stored).error();
            }
            if (!stored.value()) {
                return false; // `level` is stale after a push
            }
            bound = std::min(level.size, PyList_Size(input));
        }
    }

    // Copies the container at `at` that only a deep walk reads, through its reader, as for a
    // dict's entries or a list's elements. When reading it raises, the whole copy is dropped
    // and the unreadable text is this level's output.
    Result<bool> step_deep(std::size_t at) {
        for (;;) {
            Level& level = levels_[at];
            Result<Ref> next = level.reader->next();
            if (!next) {
                levels_[at].output = unreadable();
                return true;
            }
            Ref item = std::move(next).value();
            if (!item) {
                return true;
            }
            PyObject* output = level.output.get();
            if (level.pairs) {
                Result<bool> stored = copy_pair(output, item.get());
                if (!stored) {
                    return std::move(stored).error();
                }
                if (!stored.value()) {
                    return false; // `level` is stale after a push
                }
                continue;
            }
            if (!level.is_dict) {
                Result<bool> stored = copy_element(output, item.get(), classify(item.get()));
                if (!stored) {
                    return std::move(stored).error();
                }
                if (!stored.value()) {
                    return false; // `level` is stale after a push
                }
                continue;
            }
            bool exact_str = PyUnicode_CheckExact(item.get());
            ExactKey decision = exact_str ? exact_key(item.get(), rules_) : ExactKey::read_text;
            // `item` stays the key whose value is read, whatever the copy is stored under.
            EntryKey entry = entry_key(item.new_ref(), exact_str, decision);
            entry.sensitive = entry.sensitive || levels_[at].reader->hidden();
            Ref value;
            if (!entry.sensitive) {
                Result<Ref> read = levels_[at].reader->value(item.get());
                if (!read) {
                    levels_[at].output = unreadable();
                    return true;
                }
                value = std::move(read).value();
            }
            Kind kind = value ? classify(value.get()) : Kind::kept; // none read when sensitive
            Result<bool> stored = copy_entry(output, std::move(entry), value.get(), kind);
            if (!stored) {
                return std::move(stored).error();
            }
            if (!stored.value()) {
                return false; // `level` is stale after a push
            }
        }
    }

    // Appends [key, copy of value] for one (key, value) of a dict's items() to `output`, the
    // value masked by its key, or pushes the value's level, its key waiting in this one.
    Result<bool> copy_pair(PyObject* output, PyObject* pair) {
        Ref key = Ref::borrow(PyTuple_GetItem(pair, 0));
        Ref value = Ref::borrow(PyTuple_GetItem(pair, 1));
        bool exact_str = PyUnicode_CheckExact(key.get());
        ExactKey decision = exact_str ? exact_key(key.get(), rules_) : ExactKey::read_text;
        EntryKey entry = entry_key(std::move(key), exact_str, decision);
        Ref copy;
        if (entry.sensitive) {
            copy = new_masked_text();
        } else {
            Result<Ref> copied = copy_of(value.get(), classify(value.get()), &entry.stored);
            if (!copied || !copied.value()) {
                return copied ? Result<bool>(false) : Result<bool>(std::move(copied).error());
            }
            copy = std::move(copied).value();
        }
        if (Status appended = append_pair(output, entry.stored.get(), copy.get()); !appended) {
            return std::move(appended).error();
        }
        return true;
    }

    static Status append_pair(PyObject* output, PyObject* key, PyObject* value) {
        Ref pair = must_new_list(0);
        if (PyList_Append(pair.get(), key) != 0 || PyList_Append(pair.get(), value) != 0 ||
            PyList_Append(output, pair.get()) != 0) {
            return fetch_error();
        }
        return ok();
    }

    static Status store(Level& level, Ref value) {
        if (level.pairs) {
            Ref key = std::move(level.key);
            return append_pair(level.output.get(), key.get(), value.get());
        }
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

    const MaskRules& rules_;
    const std::size_t max_levels_;
    std::vector<Level> levels_;
    std::string key_storage_; // for key texts that are not read in place
};

} // namespace

Result<Ref> masked_copy(PyObject* object, const MaskRules& rules) {
    return Walk(rules).run(object);
}

bool walks(PyObject* value, const MaskRules& rules) {
    Kind kind = classify(value);
    if (kind != Kind::other) {
        return is_container(kind);
    }
    if (!rules.options().deep) {
        return false;
    }
    Result<DeepShape> shape = deep_shape_of(value, rules);
    // The exception dropped here is the one the walk would absorb into the unreadable text.
    return !shape || shape.value().kind != DeepKind::none;
}

} // namespace tamblor
