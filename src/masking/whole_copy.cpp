#include "masking/whole_copy.hpp"

#include "binding/error.hpp"
#include "binding/must.hpp"
#include "masking/key_text.hpp"
#include "masking/masked_text.hpp"
#include "masking/text_secrets.hpp"
#include "masking/value_kind.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tamblor {
namespace {

// The sensitive keys of a dict that is copied whole, found by the pass that decides the copy,
// so that the copy needs no pass of its own to find them. Borrowed: the dict holds them, and
// nothing runs Python code until the copy is done. A dict with more of them than this has its
// copy's keys matched again.
struct SensitiveFound {
    static constexpr std::size_t most = 8;
    std::array<PyObject*, most> keys; // the first `count` are set
    std::size_t count = 0;
    bool overflowed = false;

    void add(PyObject* key) noexcept {
        if (count == most) {
            overflowed = true;
            return;
        }
        keys[count++] = key;
    }
    [[nodiscard]] bool holds(PyObject* key) const noexcept {
        return std::find(keys.begin(), keys.begin() + count, key) != keys.begin() + count;
    }
};

// Whether every entry of `dict` has an exact str key and a kept value, judging each key on the
// way: the sensitive ones go to `found`, and the entries read to `lead`, for the walk entry by
// entry that follows when the dict is not copied whole. A key whose text is not its own
// characters ends the pass as an entry of any other kind does: the walk reads it.
bool judged_whole(PyObject* dict, const MaskRules& rules, LeadEntries& lead,
                  SensitiveFound& found) {
    ExactKeyJudge judge(rules);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        bool fits = PyUnicode_CheckExact(key) && classify(value) == Kind::kept;
        ExactKey decision = fits ? judge(key) : ExactKey::read_text;
        if (decision == ExactKey::read_text) {
            if (lead.count < LeadEntries::most) {
                lead.stop = {key, value, position, false};
            }
            return false;
        }
        bool sensitive = decision == ExactKey::sensitive;
        if (sensitive) {
            found.add(key);
        }
        if (lead.count < LeadEntries::most) {
            lead.entries[lead.count++] = {key, value, position, sensitive};
        } else {
            lead.every_entry = false;
        }
    }
    return true;
}

// Stores in `copy`, under `key`, what masking makes of the entry's `value`: "[MASKED]" when
// the key is sensitive (the value is not read then), with the text rules on the masked copy of
// a str value that holds a secret, and nothing when the value stays as it is.
Status store_masked(PyObject* copy, PyObject* key, PyObject* value, bool sensitive,
                    const MaskRules& rules) {
    Ref replacement;
    if (sensitive) {
        replacement = new_masked_text();
    } else if (rules.options().strings && PyUnicode_Check(value)) {
        replacement = masked_secrets(value, rules, false);
    }
    if (replacement && interpreter_call(PyDict_SetItem, copy, key, replacement.get()) != 0) {
        return fetch_error();
    }
    return ok();
}

// Replaces, in `copy`, the value of every entry that `judge` finds sensitive by "[MASKED]",
// and with the text rules on, every other str value that holds a secret; false, leaving the
// copy half done, when `judge` says a key's text must be read and keys must be their texts.
// Replacing a value keeps the set of keys, so the iteration goes on undisturbed, and with str
// keys only, the stores compare no key by Python code.
template <class Judge>
Result<bool> mask_in_place(PyObject* copy, const MaskRules& rules, Judge judge) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(copy, &position, &key, &value)) {
        ExactKey decision = judge(key);
        if (decision == ExactKey::read_text) {
            return false;
        }
        if (Status stored = store_masked(copy, key, value, decision == ExactKey::sensitive, rules);
            !stored) {
            return std::move(stored).error();
        }
    }
    return true;
}

// Every key of `copy` matched again, for a copy with more sensitive keys than were noted.
Result<bool> mask_matching_in_place(PyObject* copy, const MaskRules& rules) {
    std::string storage;
    return mask_in_place(copy, rules, [&](PyObject* key) {
        ExactKey decision = exact_key(key, rules);
        if (decision != ExactKey::read_text || rules.options().str_keys) {
            return decision;
        }
        return !rules.matches_nothing() && rules.matches(key_text(key, true, storage))
                   ? ExactKey::sensitive
                   : ExactKey::plain;
    });
}

// Replaces, in `copy`, the values of the entries that the pass read, every one of the dict's
// entries, as mask_in_place would: their keys and values are the copy's, and nothing has run
// Python code since they were read.
Status mask_read_entries_in_place(PyObject* copy, const MaskRules& rules, const LeadEntries& read) {
    for (std::size_t index = 0; index < read.count; ++index) {
        const LeadEntries::Entry& entry = read.entries[index];
        if (Status stored = store_masked(copy, entry.key, entry.value, entry.sensitive, rules);
            !stored) {
            return stored;
        }
    }
    return ok();
}

// The sensitive keys found replaced in `copy`; with the text rules on, in one pass with the
// str values.
Status mask_found_in_place(PyObject* copy, const MaskRules& rules, const SensitiveFound& found) {
    if (rules.options().strings) {
        Result<bool> masked = mask_in_place(copy, rules, [&found](PyObject* key) {
            return found.holds(key) ? ExactKey::sensitive : ExactKey::plain;
        });
        return masked ? ok() : Status(std::move(masked).error());
    }
    for (std::size_t index = 0; index < found.count; ++index) {
        if (Status stored = store_masked(copy, found.keys[index], nullptr, true, rules); !stored) {
            return stored;
        }
    }
    return ok();
}

} // namespace

Result<Ref> copy_whole_dict(PyObject* dict, const MaskRules& rules, LeadEntries& lead) {
    // A subclass may override iteration, which PyDict_Copy would call.
    if (!Py_IS_TYPE(dict, &PyDict_Type)) {
        return Ref();
    }
    SensitiveFound found;
    if (!judged_whole(dict, rules, lead, found)) {
        return Ref();
    }
    Ref copy = must(PyDict_Copy(dict));
    if (lead.every_entry && (rules.options().strings || found.overflowed)) {
        if (Status masked = mask_read_entries_in_place(copy.get(), rules, lead); !masked) {
            return std::move(masked).error();
        }
        return copy;
    }
    if (found.overflowed) {
        Result<bool> masked = mask_matching_in_place(copy.get(), rules);
        if (!masked) {
            return std::move(masked).error();
        }
        return masked.value() ? std::move(copy) : Ref();
    }
    if (Status masked = mask_found_in_place(copy.get(), rules, found); !masked) {
        return std::move(masked).error();
    }
    return copy;
}

Ref copy_whole_list(PyObject* list, const MaskRules& rules) {
    Py_ssize_t size = PyList_Size(list);
    for (Py_ssize_t index = 0; index < size; ++index) {
        if (classify(PyList_GetItem(list, index)) != Kind::kept) {
            return {};
        }
    }
    Ref copy = must(PyList_GetSlice(list, 0, size));
    if (rules.options().strings) {
        for (Py_ssize_t index = 0; index < size; ++index) {
            PyObject* element = PyList_GetItem(copy.get(), index);
            if (!PyUnicode_Check(element)) {
                continue;
            }
            if (Ref masked = masked_secrets(element, rules, false)) {
                // PyList_SetItem takes the reference over and drops the str it replaces, which
                // the input list still holds.
                (void)PyList_SetItem(copy.get(), index, masked.release());
            }
        }
    }
    return copy;
}

} // namespace tamblor
