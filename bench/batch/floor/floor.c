/* The cheapest add_object the limited API allows, built only to measure
 * NativeBatchManager.add_object against. Its method has the same calling convention
 * (METH_FASTCALL | METH_KEYWORDS) and binds the same four parameters by position or by
 * keyword, refusing what the real method refuses at binding time; then it returns None.
 * It converts nothing, builds no record and queues nothing, so the difference between the
 * two is the price of the record and of the queue.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

enum { parameter_count = 4, required_count = 2 };

static const char* const parameter_names[parameter_count] = {"collection", "properties", "uuid",
                                                             "vector"};

/* The index of the parameter called `name`, or -1. */
static int parameter_index(PyObject* name) {
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &length);
    if (utf8 == NULL) {
        PyErr_Clear();
        return -1;
    }
    for (int index = 0; index < parameter_count; ++index) {
        const char* candidate = parameter_names[index];
        if ((size_t)length == strlen(candidate) && memcmp(utf8, candidate, (size_t)length) == 0) {
            return index;
        }
    }
    return -1;
}

/* Fills `slots` from the positional and keyword arguments; -1 with a TypeError set on a
 * binding the real method would refuse. */
static int bind(PyObject* const* args, Py_ssize_t positional, PyObject* keyword_names,
                PyObject** slots) {
    if (positional > parameter_count) {
        PyErr_SetString(PyExc_TypeError, "add_object() takes from 2 to 4 positional arguments");
        return -1;
    }
    for (Py_ssize_t index = 0; index < positional; ++index) {
        slots[index] = args[index];
    }
    Py_ssize_t keywords = keyword_names == NULL ? 0 : PyTuple_Size(keyword_names);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GetItem(keyword_names, k);
        int index = parameter_index(name);
        if (index < 0) {
            PyErr_SetString(PyExc_TypeError, "add_object() got an unexpected keyword argument");
            return -1;
        }
        if (slots[index] != NULL) {
            PyErr_SetString(PyExc_TypeError, "add_object() got multiple values for an argument");
            return -1;
        }
        slots[index] = args[positional + k];
    }
    for (int index = 0; index < required_count; ++index) {
        if (slots[index] == NULL) {
            PyErr_SetString(PyExc_TypeError, "add_object() missing a required argument");
            return -1;
        }
    }
    return 0;
}

static PyObject* floor_add_object(PyObject* self, PyObject* const* args, Py_ssize_t count,
                                  PyObject* keyword_names) {
    (void)self;
    PyObject* slots[parameter_count] = {NULL, NULL, NULL, NULL};
    if (bind(args, PyVectorcall_NARGS(count), keyword_names, slots) != 0) {
        return NULL;
    }
    return Py_NewRef(Py_GetConstantBorrowed(Py_CONSTANT_NONE));
}

static PyMethodDef floor_methods[] = {
    {"add_object", (PyCFunction)(void (*)(void))floor_add_object, METH_FASTCALL | METH_KEYWORDS,
     "add_object($self, collection, properties, uuid=None, vector=None)\n--\n\n"
     "Binds the arguments and returns None."},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot floor_type_slots[] = {
    {Py_tp_methods, floor_methods},
    {Py_tp_doc, "A manager that accepts every record and keeps none."},
    {0, NULL},
};

static PyType_Spec floor_type_spec = {
    .name = "batch_floor.NoOpManager",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = floor_type_slots,
};

static int floor_exec(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &floor_type_spec, NULL);
    if (type == NULL) {
        return -1;
    }
    return PyModule_Add(module, "NoOpManager", type);
}

static PyModuleDef_Slot floor_slots[] = {
    {Py_mod_exec, (void*)floor_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "batch_floor",
    .m_doc = "The benchmark's lower bound for NativeBatchManager.add_object.",
    .m_size = 0,
    .m_slots = floor_slots,
};

PyMODINIT_FUNC PyInit_batch_floor(void) { return PyModuleDef_Init(&floor_module); }
