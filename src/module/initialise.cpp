/*
 * Creates the module object once and ties it to the first interpreter that asks.
 * initialise_module() first checks the claim in `interpreter_claim`, then looks for a finished
 * module in `module_cell`, and only then creates one and lets the body fill it. The claim comes
 * first so that another interpreter never receives the stored module.
 */
#include "module/initialise.hpp"

#include "binding/error.hpp"
#include "binding/process_cells.hpp"

#include <atomic>
#include <cstdint>

namespace tamblor {
namespace {

// The module object keeps a pointer to this definition, so it must have static storage.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "tamblor_core", // m_name
    // m_doc: what help(tamblor_core) shows first.
    "Native helpers for services that log and ship records.\n\n"
    "mask_and_serialize(data, sensitive_keys) returns a log-safe, JSON-ready copy of\n"
    "nested data, with the values under sensitive keys masked.\n\n"
    "Masker(sensitive_keys, *, patterns=(), deep=True, str_keys=True, words=True,\n"
    "strings=True, item_types=()) is that rule made once, with key patterns, keys matched\n"
    "by their words and secrets found inside text, walking tuples, dataclasses, records\n"
    "and mappings too.\n\n"
    "MaskingFilter(masker) is a logging filter that masks each record's arguments,\n"
    "message and extra fields with a Masker.\n\n"
    "NativeBatchManager(callback, batch_threshold, flush_interval_ms, *, vectors='list',\n"
    "max_queue=10000, on_error=None, flush_at_exit=False) collects records from any\n"
    "thread without blocking it and hands them to callback in batches, from a native\n"
    "worker thread; flush(), stats() and a with block show and control delivery, and\n"
    "put() waits for room where add_object() would drop. With vectors='buffer', each\n"
    "record's vector arrives as a Vector, an immutable float32 sequence that numpy reads\n"
    "without a copy.\n\n"
    "A broken invariant or a failed system call raises InternalFault, a BaseException\n"
    "subclass that is not exported: catch it as BaseException.",
    0,       // m_size: no per-module state
    nullptr, // m_methods: the function is added by the body
    nullptr, // m_slots
    nullptr, // m_traverse
    nullptr, // m_clear
    nullptr, // m_free
};

// The module keeps process-wide state (the type object, the workers' queues), which cannot
// be shared between interpreters, so the first interpreter to import it owns it for good.
std::atomic<std::int64_t> interpreter_claim{-1};
// Filled only after the body has succeeded, so a module found here is complete.
ObjectCell module_cell;

Status claim_for_current_interpreter() {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        return fetch_error();
    }
    // Interpreter ids are not negative, so -1 can stand for "unclaimed".
    std::int64_t expected = -1;
    // A failed exchange writes the stored id into `expected`. If interpreter 0 holds the claim and
    // imports again, the exchange fails but `expected` becomes 0 and equals `id`; for interpreter
    // 1 it becomes 0 as well, differs, and the import is refused.
    if (interpreter_claim.compare_exchange_strong(expected, id) || expected == id) {
        return ok();
    }
    return PyError::lazy(PyExc_ImportError,
                         "tamblor_core does not support sub-interpreters: it can be imported "
                         "only by the interpreter that imported it first");
}

} // namespace

Result<Ref> initialise_module(ModuleBody body) {
    if (Status claimed = claim_for_current_interpreter(); !claimed) {
        return std::move(claimed).error();
    }
    if (PyObject* existing = module_cell.get()) {
        return Ref::borrow(existing);
    }
    // The 3 is the module API version that the stable ABI uses.
    Ref module = Ref::steal(PyModule_Create2(&definition, 3));
    if (!module) {
        return fetch_error();
    }
    // On failure `module` is released here and the cell stays empty, while the interpreter keeps
    // its claim.
    if (Status built = body(module.get()); !built) {
        return std::move(built).error();
    }
    return Ref::borrow(module_cell.set(std::move(module)));
}

} // namespace tamblor
