// What a logging filter built on a Masker masks in a record, in place: its arguments, a
// message that is not text, and the fields that `extra=` added, each only when the Masker
// walks it, so that scalars keep their formats and the format string is never read.
#pragma once

#include "binding/error.hpp"
#include "masking/masker.hpp"

namespace tamblor {

// The attribute names every record has (those of a record the current record factory makes
// from nothing, and "message" and "asctime", which formatters add), as a new set: whatever
// else a record carries came in through `extra=`. Imports logging. Needs the interpreter lock.
[[nodiscard]] Result<Ref> plain_record_names();

// Masks `record` (borrowed) with `masker`; `plain_names` is plain_record_names()'s set. May
// run Python code (the Masker's walk, the record's attribute hooks). Needs the interpreter
// lock.
[[nodiscard]] Status mask_log_record(PyObject* record, const Masker& masker, PyObject* plain_names);

} // namespace tamblor
