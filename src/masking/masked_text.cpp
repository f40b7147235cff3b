#include "masking/masked_text.hpp"

#include "binding/must.hpp"
#include "binding/process_cells.hpp"

namespace tamblor {

Ref new_masked_text() {
    // Cut from a longer str kept for the process: a substring of an ASCII str is one
    // allocation and a copy of its bytes, where making it from a C string decodes them too.
    // Shorter than the kept str, the cut is never the kept object itself.
    static ObjectCell cell;
    PyObject* longer = cell.get_or_make([] { return must_new_str("[MASKED]."); });
    return must(PyUnicode_Substring(longer, 0, 8));
}

} // namespace tamblor
