// Secrets inside text: the spans of a str that the text rules find, replaced by "[MASKED]".
//
// The text is scanned left to right; spans never overlap, and at a given position the first
// of these rules that matches wins. A name is a run of characters that are alphanumeric
// (str.isalnum) or one of `_`, `-`, `.`, not preceded by such a character, and it matches by
// the key rule of the Masker (sensitive keys, their words, patterns).
//
//   1. At the start of the text or of a line, `Name: value`: the value, to the end of the line.
//   2. `scheme://USERINFO@host`: the userinfo, which ends at the first `@` before any `/`, `?`,
//      `#` or white space.
//   3. A quoted name followed by `:` or `=`, as in JSON text and Python reprs: a quoted value's
//      contents (its quotes kept), an object or array whole (brackets balanced outside quoted
//      strings, or to the end of the text), any other value to the next `,;&}])` or space.
//   4. `name=value`: a quoted value's contents, any other to the next `&`, `;`, `,` or space.
//   5. `Bearer TOKEN` and `Basic TOKEN`, the scheme in any letter case: the token, a run of
//      non-space characters.
//
// The str() of bytes keeps its line breaks as escapes: for such a text, its opening `b'`
// starts a line, and `\r`, `\n` and its closing quote end one and end every value.
#pragma once

#include "binding/ref.hpp"
#include "masking/mask_rules.hpp"

namespace tamblor {

// The copy of the str `text` (borrowed) with every secret span replaced, a new plain str; an
// empty Ref when no rule finds a span, so that the caller keeps the very object. A text
// without any of `=`, `:`, `@` and no `bearer` or `basic` is read once and never copied.
// `from_bytes`: the text is the str() of bytes or a bytearray. Runs no Python code of the
// user's. Needs the interpreter lock.
[[nodiscard]] Ref masked_secrets(PyObject* text, const MaskRules& rules, bool from_bytes);

} // namespace tamblor
