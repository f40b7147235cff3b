// The copy of a container that holds nothing but leaves kept as they are, made in one call.
//
// Such a container is most of a payload's small dicts and lists: a record of a list, a set of
// headers. Its copy entry by entry runs no Python code, so copying it whole gives the very same
// result, without a store per entry. The copy then only has its sensitive values replaced.
#pragma once

#include "binding/error.hpp"
#include "masking/mask_rules.hpp"

#include <cstdint>

namespace tamblor {

// What the pass that decides a dict's copy learnt of the dict's first entries when it could
// not copy it whole: how many lead entries have an exact str key, stored as it is, and a kept
// value, and which of the first 64 of them are sensitive. The walk that copies the dict entry
// by entry right after, before any Python code runs, takes these answers instead of matching
// the same keys again.
struct KnownEntries {
    static constexpr Py_ssize_t most = 64;
    Py_ssize_t count = 0; // at most `most`
    std::uint64_t sensitive = 0;

    [[nodiscard]] bool is_sensitive(Py_ssize_t ordinal) const noexcept {
        return ((sensitive >> ordinal) & 1U) != 0;
    }
};

// The copy of an exact dict whose keys are all exact str and whose values are all kept leaves,
// with every value under a sensitive key replaced, and with the text rules on, every str value
// whose text holds a secret; an empty Ref when the dict holds anything
// else, or, when keys must be their texts, a key whose text is not its own characters. Runs
// no Python code; fails only as a store into the copy can. Needs the interpreter lock. When it
// gives no copy, `known` holds what it found of the entries it read.
[[nodiscard]] Result<Ref> copy_whole_dict(PyObject* dict, const MaskRules& rules,
                                          KnownEntries& known);

// The copy of a list, or an instance of a list subclass, whose elements are all kept leaves,
// as a plain list, its str elements masked by the text rules when they are on; an empty Ref
// when it holds anything else. Runs no Python code. Needs the interpreter lock.
[[nodiscard]] Ref copy_whole_list(PyObject* list, const MaskRules& rules);

} // namespace tamblor
