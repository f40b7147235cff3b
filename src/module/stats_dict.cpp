/*
 * Turns a DeliveryStats snapshot into a Python dict by walking a table of names and values.
 */
#include "module/stats_dict.hpp"

#include "binding/error.hpp"
#include "binding/must.hpp"

#include <cstdint>
#include <utility>

namespace tamblor {

Result<Ref> stats_dict(const DeliveryStats& stats) {
    const std::pair<const char*, std::uint64_t> fields[] = {
        {"accepted", stats.accepted},
        {"dropped", stats.dropped},
        {"delivered", stats.delivered},
        {"failed", stats.failed},
        {"left_out", stats.left_out},
        {"discarded", stats.discarded},
        {"batches", stats.batches},
        {"pending", stats.pending},
        {"errors_handled", stats.errors_handled},
    };
    Ref dict = must_new_dict();
    // Dicts keep insertion order, so the order of the table is the order Python code sees.
    for (const auto& [name, value] : fields) {
        Ref number = must(PyLong_FromUnsignedLongLong(value));
        // The dict takes its own reference, so `number` can drop its one at the end of each round.
        if (interpreter_call(PyDict_SetItemString, dict.get(), name, number.get()) != 0) {
            return fetch_error();
        }
    }
    return dict;
}

} // namespace tamblor
