/*
 * Each accessor owns a static cell that the shared helper fills on first use, so later calls
 * return the same borrowed string without creating another.
 */
#include "binding/interned.hpp"

#include "binding/must.hpp"
#include "binding/once_cell.hpp"

namespace tamblor {
namespace {

PyObject* interned(ObjectCell& cell, const char* text) {
    if (PyObject* value = cell.get()) {
        return value;
    }
    return cell.set(must(PyUnicode_InternFromString(text)));
}

} // namespace

PyObject* interned_all() {
    static ObjectCell cell;
    return interned(cell, "__all__");
}

PyObject* interned_name() {
    static ObjectCell cell;
    return interned(cell, "__name__");
}

} // namespace tamblor
