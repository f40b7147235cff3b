// The copy of a container that holds nothing but leaves kept as they are, made in one call.
//
// Such a container is most of a payload's small dicts and lists: a record of a list, a set of
// headers. Its copy entry by entry runs no Python code, so copying it whole gives the very same
// result, without a store per entry. The copy then only has its sensitive values replaced.
#pragma once

#include "binding/error.hpp"
#include "masking/mask_rules.hpp"

#include <array>

namespace tamblor {

// The lead entries of a dict that the pass deciding its copy read before it met one that a
// whole copy cannot take: each has an exact str key, stored as it is, and a kept value, and
// comes with its key's answer and the PyDict_Next position after it. The walk that copies the
// dict entry by entry stores them right away, before any Python code runs, and goes on from
// there, rather than reading and matching them again; it starts with the entry that stopped the
// pass, when that came right after them. Borrowed: the dict holds them.
struct LeadEntries {
    static constexpr std::size_t most = 32;
    struct Entry {
        PyObject* key;
        PyObject* value;
        Py_ssize_t next_position;
        bool sensitive;
    };
    std::array<Entry, most> entries; // the first `count` are set
    std::size_t count = 0;
    bool every_entry = true; // false once an entry read was left out for want of room
    Entry stop{nullptr, nullptr, 0, false}; // key null: none
};

// The copy of an exact dict whose keys are all exact str and whose values are all kept leaves,
// with every value under a sensitive key replaced, and with the text rules on, every str value
// whose text holds a secret; an empty Ref when the dict holds anything
// else, or, when keys must be their texts, a key whose text is not its own characters. Runs
// no Python code; fails only as a store into the copy can. Needs the interpreter lock. When it
// gives no copy, `lead` holds the entries it read before the one that stopped it.
[[nodiscard]] Result<Ref> copy_whole_dict(PyObject* dict, const MaskRules& rules,
                                          LeadEntries& lead);

// The copy of a list, or an instance of a list subclass, whose elements are all kept leaves,
// as a plain list, its str elements masked by the text rules when they are on; an empty Ref
// when it holds anything else. Runs no Python code. Needs the interpreter lock.
[[nodiscard]] Ref copy_whole_list(PyObject* list, const MaskRules& rules);

} // namespace tamblor
