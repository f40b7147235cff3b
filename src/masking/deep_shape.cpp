#include "masking/deep_shape.hpp"

#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "binding/text.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tamblor {
namespace {

// The objects the table tests against, made on first use and kept for the rest of the
// process.
PyObject* cached(ObjectCell& cell, auto make) {
    Result<PyObject*> object = cell.get_or_make(make);
    if (!object) {
        std::move(object).error().restore();
        interpreter_call(PyErr_Print);
        raise_fault("Python API call failed");
    }
    return object.value();
}

ObjectCell fields_name, dataclass_fields_name, pydantic_fields_name, attrs_name, struct_name,
    mro_name;
ObjectCell mapping_class, sequence_class, dict_keys_type, dict_values_type, dict_items_type;

Result<Ref> abstract_class(const char* name) {
    Ref module = Ref::steal(interpreter_call(PyImport_ImportModule, "collections.abc"));
    if (!module) {
        return fetch_error();
    }
    Ref found = Ref::steal(interpreter_call(PyObject_GetAttrString, module.get(), name));
    if (!found) {
        return fetch_error();
    }
    return found;
}

PyObject* mapping_abc() {
    return cached(mapping_class, [] { return abstract_class("Mapping"); });
}
PyObject* sequence_abc() {
    return cached(sequence_class, [] { return abstract_class("Sequence"); });
}

// The type of one view of an empty dict: `method` is keys, values or items.
PyObject* view_type(ObjectCell& cell, const char* method) {
    return cached(cell, [method]() -> Result<Ref> {
        Ref dict = must_new_dict();
        Ref view = must(interpreter_call(PyObject_CallMethod, dict.get(), method, nullptr));
        return Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(view.get())));
    });
}

Result<bool> is_instance(PyObject* object, PyObject* class_or_tuple) {
    int outcome = interpreter_call(PyObject_IsInstance, object, class_or_tuple);
    if (outcome < 0) {
        return fetch_error();
    }
    return outcome == 1;
}

// str, bytes, bytearray, memoryview and range are sequences that the walk leaves to str().
bool is_text_like(PyObject* object) {
    return PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) ||
           PyMemoryView_Check(object) || Py_IS_TYPE(object, &PyRange_Type);
}

PyObject* type_of(PyObject* object) { return reinterpret_cast<PyObject*>(Py_TYPE(object)); }

// "module.qualname" of `type`, or nothing when it cannot be read.
std::optional<std::string> full_name(PyObject* type) {
    Ref name = Ref::steal(PyType_GetFullyQualifiedName(reinterpret_cast<PyTypeObject*>(type)));
    if (!name) {
        interpreter_call(PyErr_Clear);
        return std::nullopt;
    }
    return lossy_text(name.get());
}

Result<DeepShape> named_tuple_or_dataclass(PyObject* object) {
    Ref found;
    if (PyTuple_Check(object) && !PyTuple_CheckExact(object)) {
        Result<bool> has = optional_attribute(object, interned_name(fields_name, "_fields"), found);
        if (!has) {
            return std::move(has).error();
        }
        if (has.value() && PyTuple_Check(found.get())) {
            return DeepShape{DeepKind::named_tuple, std::move(found)};
        }
    }
    Result<bool> has = optional_attribute(
        type_of(object), interned_name(dataclass_fields_name, "__dataclass_fields__"), found);
    if (!has) {
        return std::move(has).error();
    }
    return DeepShape{has.value() ? DeepKind::dataclass : DeepKind::none, Ref()};
}

// The rows of the abstract classes, which depend on the object's class alone.
Result<DeepKind> abstract_kind_of(PyObject* object) {
    Result<bool> mapping = is_instance(object, mapping_abc());
    if (!mapping) {
        return std::move(mapping).error();
    }
    if (mapping.value()) {
        return DeepKind::mapping;
    }
    if (PyTuple_CheckExact(object)) {
        return DeepKind::sequence;
    }
    if (!is_text_like(object)) {
        Result<bool> sequence = is_instance(object, sequence_abc());
        if (!sequence) {
            return std::move(sequence).error();
        }
        if (sequence.value()) {
            return DeepKind::sequence;
        }
    }
    return PyAnySet_Check(object) ? DeepKind::set : DeepKind::none;
}

// The record rows told by an attribute of the type: pydantic, attrs, msgspec.
Result<DeepKind> attribute_record_of(PyObject* object) {
    const std::array<std::pair<PyObject*, DeepKind>, 3> rows = {{
        {interned_name(pydantic_fields_name, "__pydantic_fields__"), DeepKind::pydantic},
        {interned_name(attrs_name, "__attrs_attrs__"), DeepKind::attrs},
        {interned_name(struct_name, "__struct_fields__"), DeepKind::msgspec},
    }};
    for (auto [name, kind] : rows) {
        Ref found;
        Result<bool> has = optional_attribute(type_of(object), name, found);
        if (!has) {
            return std::move(has).error();
        }
        if (has.value()) {
            return kind;
        }
    }
    return DeepKind::none;
}

// A class of the given full name anywhere in the MRO of `object`'s type.
Result<bool> has_in_mro(PyObject* object, std::string_view wanted) {
    Ref mro = Ref::steal(
        interpreter_call(PyObject_GetAttr, type_of(object), interned_name(mro_name, "__mro__")));
    if (!mro) {
        return fetch_error();
    }
    if (!PyTuple_Check(mro.get())) {
        return false;
    }
    for (Py_ssize_t index = 0; index < PyTuple_Size(mro.get()); ++index) {
        PyObject* base = PyTuple_GetItem(mro.get(), index);
        if (PyType_Check(base) && full_name(base) == wanted) {
            return true;
        }
    }
    return false;
}

// An email.message.Message, told by the standard library's own class once anything imported
// it (no instance can exist before).
Result<bool> is_email_message(PyObject* object) {
    Ref module = Ref::steal(PyImport_GetModule(must_new_str("email.message").get()));
    if (!module) {
        if (PyErr_Occurred() != nullptr) {
            return fetch_error();
        }
        return false;
    }
    Ref message = Ref::steal(interpreter_call(PyObject_GetAttrString, module.get(), "Message"));
    if (!message) {
        return fetch_error();
    }
    if (!PyType_Check(message.get())) {
        return false;
    }
    return is_instance(object, message.get());
}

// The rows after the set, which depend on the object's class alone: the records told by
// attributes and names, exceptions, the item records of the standard library and werkzeug,
// and dict views.
Result<DeepKind> record_kind_of(PyObject* object) {
    if (PyType_Check(object)) {
        return DeepKind::none; // a class is never a record
    }
    Result<DeepKind> record = attribute_record_of(object);
    if (!record || record.value() != DeepKind::none) {
        return record;
    }
    if (std::optional<std::string> name = full_name(type_of(object));
        name == "types.SimpleNamespace" || name == "argparse.Namespace") {
        return DeepKind::namespace_record;
    }
    if (PyExceptionInstance_Check(object)) {
        return DeepKind::exception;
    }
    Result<bool> message = is_email_message(object);
    if (!message) {
        return std::move(message).error();
    }
    Result<bool> headers = message.value()
                               ? Result<bool>(true)
                               : has_in_mro(object, "werkzeug.datastructures.headers.Headers");
    if (!headers) {
        return std::move(headers).error();
    }
    if (headers.value()) {
        return DeepKind::item_record;
    }
    if (PyObject_TypeCheck(object,
                           reinterpret_cast<PyTypeObject*>(view_type(dict_keys_type, "keys"))) ||
        PyObject_TypeCheck(
            object, reinterpret_cast<PyTypeObject*>(view_type(dict_values_type, "values")))) {
        return DeepKind::plain_view;
    }
    if (PyObject_TypeCheck(object,
                           reinterpret_cast<PyTypeObject*>(view_type(dict_items_type, "items")))) {
        return DeepKind::item_view;
    }
    return DeepKind::none;
}

Result<DeepKind> class_kind_of(PyObject* object) {
    Result<DeepKind> kind = abstract_kind_of(object);
    if (!kind || kind.value() != DeepKind::none) {
        return kind;
    }
    return record_kind_of(object);
}

// Whether a row before the Masker's item types holds `kind`: those come first.
bool comes_before_item_types(DeepKind kind) noexcept {
    return kind != DeepKind::none && kind != DeepKind::plain_view && kind != DeepKind::item_view;
}

} // namespace

PyObject* interned_name(ObjectCell& cell, const char* text) {
    return cached(cell, [text]() -> Result<Ref> { return must(PyUnicode_InternFromString(text)); });
}

Result<bool> optional_attribute(PyObject* object, PyObject* name, Ref& found) {
    PyObject* value = nullptr;
    int outcome = interpreter_call(PyObject_GetOptionalAttr, object, name, &value);
    if (outcome < 0) {
        return fetch_error();
    }
    found = Ref::steal(value);
    return outcome == 1;
}

Status prepare_deep_shapes() {
    for (auto [cell, name] :
         {std::pair{&mapping_class, "Mapping"}, {&sequence_class, "Sequence"}}) {
        Result<PyObject*> made = cell->get_or_make([name = name] { return abstract_class(name); });
        if (!made) {
            return std::move(made).error();
        }
    }
    (void)view_type(dict_keys_type, "keys");
    (void)view_type(dict_values_type, "values");
    (void)view_type(dict_items_type, "items");
    return ok();
}

Result<DeepShape> deep_shape_of(PyObject* object, const MaskRules& rules) {
    Result<DeepShape> shape = named_tuple_or_dataclass(object);
    if (!shape || shape.value().kind != DeepKind::none) {
        return shape;
    }
    Result<DeepKind> kind = kind_cache().kind_of(object, class_kind_of);
    if (!kind) {
        return std::move(kind).error();
    }
    // The item types belong to one Masker, so the process's cache cannot hold their answer.
    if (rules.item_types() != nullptr && !comes_before_item_types(kind.value()) &&
        !PyType_Check(object)) {
        Result<bool> listed = is_instance(object, rules.item_types());
        if (!listed) {
            return std::move(listed).error();
        }
        if (listed.value()) {
            return DeepShape{DeepKind::item_record, Ref()};
        }
    }
    return DeepShape{kind.value(), Ref()};
}

} // namespace tamblor
