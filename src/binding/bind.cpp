/*
 * Matches the arguments of a Python call to a function's parameters, filling one slot per
 * parameter, and words the TypeError when they do not fit. Both entry points, one for a fastcall
 * argument array and one for a tuple with a dict, place positional arguments first, then keywords,
 * and check the required parameters last; the first failure ends the binding and may leave some
 * slots filled. The slots must come in null, since null is what marks a parameter as not given.
 * They receive borrowed references, so the caller's arguments must outlive their use.
 */
#include "binding/bind.hpp"

#include "binding/object_text.hpp"
#include "binding/text.hpp"

#include <algorithm>
#include <vector>

namespace tamblor {

std::string CallDescription::full_name() const {
    // A function `f` reads as "f()", and as "C.f()" when the class name is "C".
    return class_name.empty() ? fill("{}()", {function_name})
                              : fill("{}.{}()", {class_name, function_name});
}

std::string quoted_parameter_list(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // Commas appear only from three names on: two give 'a' and 'b', three give 'a', 'b',
            // and 'c', with the comma kept before the "and".
            if (names.size() > 2) {
                out += ',';
            }
            out += i + 1 == names.size() ? " and " : " ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

namespace {

PyError type_error(std::string message) {
    return PyError::lazy(PyExc_TypeError, std::move(message));
}

std::string_view was_or_were(std::size_t count) { return count == 1 ? "was" : "were"; }

PyError too_many_positional(const CallDescription& call, std::size_t given) {
    std::string name = call.full_name();
    std::string count = std::to_string(call.positional_limit());
    std::string given_text = std::to_string(given);
    // With no optional positional parameter the limit is one number; otherwise it is a range, as
    // in "takes from 1 to 2 positional arguments but 3 were given".
    if (call.required == call.positional_limit()) {
        return type_error(fill("{} takes {} positional arguments but {} {} given",
                               {name, count, given_text, was_or_were(given)}));
    }
    std::string required = std::to_string(call.required);
    return type_error(fill("{} takes from {} to {} positional arguments but {} {} given",
                           {name, required, count, given_text, was_or_were(given)}));
}

PyError unexpected_keyword(const CallDescription& call, PyObject* keyword_name) {
    // The name goes through display_text because one caller arrives here after its conversion to
    // UTF-8 has failed.
    std::string keyword = display_text(keyword_name);
    return type_error(
        fill("{} got an unexpected keyword argument '{}'", {call.full_name(), keyword}));
}

PyError multiple_values(const CallDescription& call, std::string_view parameter) {
    return type_error(
        fill("{} got multiple values for argument '{}'", {call.full_name(), parameter}));
}

PyError missing_arguments(const CallDescription& call, std::span<PyObject* const> slots) {
    std::vector<std::string_view> missing;
    // Starts at slot 0 and collects every gap, so one message names all missing parameters and not
    // just the first.
    for (std::size_t i = 0; i < call.required; ++i) {
        if (slots[i] == nullptr) {
            missing.push_back(call.parameters[i]);
        }
    }
    std::string count = std::to_string(missing.size());
    std::string_view noun = missing.size() == 1 ? "argument" : "arguments";
    return type_error(
        fill("{} missing {} required {} {}: ", {call.full_name(), count, "positional", noun}) +
        quoted_parameter_list(missing));
}

// The interned name of parameter `index`, or null when it cannot be made now (it is tried
// again on the next call; until then only the text comparison recognises that parameter).
PyObject* interned_parameter(const CallDescription& call, std::size_t index) {
    ObjectCell& cell = call.interned_parameters[index];
    if (PyObject* name = cell.get()) {
        return name;
    }
    std::string_view text = call.parameters[index];
    PyObject* made = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (made == nullptr) {
        // The caller falls back to comparing text, so no Python exception may stay pending from
        // this attempt.
        interpreter_call(PyErr_Clear);
        return nullptr;
    }
    PyUnicode_InternInPlace(&made); // hands back the interned object, owned in place of ours
    return cell.set(Ref::steal(made));
}

std::size_t interned_parameter_index(const CallDescription& call, PyObject* name) {
    for (std::size_t i = 0; i < call.parameters.size(); ++i) {
        // A name that could not be made is null and so never equals `name`; the search simply
        // moves on.
        if (interned_parameter(call, i) == name) {
            return i;
        }
    }
    return call.parameters.size();
}

// Finds the parameter whose name is byte-for-byte `name`; the parameter count when none is.
std::size_t parameter_index(const CallDescription& call, std::string_view name) {
    for (std::size_t i = 0; i < call.parameters.size(); ++i) {
        if (call.parameters[i] == name) {
            return i;
        }
    }
    return call.parameters.size();
}

Status bind_positional(const CallDescription& call, std::span<PyObject* const> positional,
                       std::span<PyObject*> slots) {
    // Must come before the copy, which does not check the room in `slots` itself.
    if (positional.size() > call.positional_limit()) {
        return too_many_positional(call, positional.size());
    }
    std::ranges::copy(positional, slots.begin());
    return ok();
}

// The parameter a keyword names: by identity for the interned names, else by its text.
Result<std::size_t> keyword_index(const CallDescription& call, PyObject* name) {
    // Python interns the keyword names written in source code, so the usual call is settled by
    // comparing pointers. A name built at run time may be an equal but distinct object, and needs
    // the text comparison below.
    if (std::size_t index = interned_parameter_index(call, name); index < call.parameters.size()) {
        return index;
    }
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &length);
    // A str holding a lone surrogate, for example, has no UTF-8 form. It cannot match a parameter,
    // so the conversion error gives way to the unexpected keyword one.
    if (utf8 == nullptr) {
        interpreter_call(PyErr_Clear);
        return unexpected_keyword(call, name);
    }
    std::size_t index = parameter_index(call, {utf8, static_cast<std::size_t>(length)});
    if (index == call.parameters.size()) {
        return unexpected_keyword(call, name);
    }
    return index;
}

Status bind_keyword(const CallDescription& call, PyObject* name, PyObject* value,
                    std::span<PyObject*> slots) {
    Result<std::size_t> found = keyword_index(call, name);
    if (!found) {
        return std::move(found).error();
    }
    std::size_t index = found.value();
    // Filled already, by position or by an earlier keyword: in f(1, a=2) with `a` first, the 1
    // took slot 0 and `a` leads to index 0 again.
    if (slots[index] != nullptr) {
        return multiple_values(call, call.parameters[index]);
    }
    slots[index] = value;
    return ok();
}

Status check_required(const CallDescription& call, std::size_t positional_count,
                      std::span<PyObject* const> slots) {
    // Positional arguments fill the slots from the front without gaps, so only required slots from
    // `positional_count` on can be empty. With 2 required and 1 given by position, just slot 1 is
    // looked at.
    if (positional_count >= call.required) {
        return ok();
    }
    for (std::size_t i = positional_count; i < call.required; ++i) {
        if (slots[i] == nullptr) {
            return missing_arguments(call, slots);
        }
    }
    return ok();
}

} // namespace

Status bind_fastcall(const CallDescription& call, PyObject* const* args,
                     Py_ssize_t positional_count, PyObject* keyword_names,
                     std::span<PyObject*> slots) {
    auto count = static_cast<std::size_t>(positional_count);
    if (Status bound = bind_positional(call, {args, count}, slots); !bound) {
        return bound;
    }
    // The names tuple is null when the call has no keywords. The keyword values follow the
    // positional ones in `args`: for f(1, 2, c=3), `count` is 2 and the value of `c` is args[2].
    Py_ssize_t keywords = keyword_names == nullptr ? 0 : PyTuple_Size(keyword_names);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GetItem(keyword_names, k);
        if (Status bound =
                bind_keyword(call, name, args[count + static_cast<std::size_t>(k)], slots);
            !bound) {
            return bound;
        }
    }
    return check_required(call, count, slots);
}

Status bind_tuple_dict(const CallDescription& call, PyObject* positional, PyObject* keywords,
                       std::span<PyObject*> slots) {
    Py_ssize_t count = PyTuple_Size(positional);
    // Checked before the loop writes, as an index past the limit could fall outside `slots`.
    if (static_cast<std::size_t>(count) > call.positional_limit()) {
        return too_many_positional(call, static_cast<std::size_t>(count));
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(positional, i);
    }
    if (keywords != nullptr) {
        // PyDict_Next needs its position to start at 0, and hands out borrowed references to name
        // and value.
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(keywords, &position, &name, &value)) {
            if (Status bound = bind_keyword(call, name, value, slots); !bound) {
                return bound;
            }
        }
    }
    return check_required(call, static_cast<std::size_t>(count), slots);
}

} // namespace tamblor
