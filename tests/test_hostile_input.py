"""Hostile input: objects that raise, lie, change what is being walked or call back into the
module from inside a conversion or a callback.

Every case has one defined outcome, a result or a clear Python exception, and none may crash,
hang or keep a reference: the fresh objects each case hands over are counted before and after.
"""

import ast
import threading

import pytest
from batch_helpers import NEVER, WAIT, hang_guard

from tamblor_core import NativeBatchManager

JOIN_FAULT = "failed to join thread: Resource deadlock avoided (os error 35)"


@pytest.fixture(autouse=True)
def _hang_guard():
    with hang_guard():
        yield


def is_internal_fault(error):
    return isinstance(error, BaseException) and not isinstance(error, Exception)


# ---- calling back into the module from the callback ----


def test_only_the_first_shutdown_inside_the_callback_is_the_join_fault():
    # The first refused join takes the worker's handle out; a later shutdown() from the same
    # callback finds no handle, like any shutdown() after the first, and has nothing to join.
    outcomes = []
    done = threading.Event()
    holder = []

    def callback(batch):
        for _ in range(3):
            try:
                outcomes.append(("returned", holder[0].shutdown()))
            except BaseException as error:
                outcomes.append(("raised", is_internal_fault(error), str(error)))
        done.set()

    holder.append(NativeBatchManager(callback, 1, NEVER))
    holder[0].add_object("c", {})
    assert done.wait(WAIT)
    holder[0].shutdown()
    holder.clear()
    assert outcomes == [("raised", True, JOIN_FAULT), ("returned", None), ("returned", None)]


NESTED_MASKING = """
import sys
import ast
import threading

import tamblor_core

sys.setrecursionlimit({limit})


class Nested:
    # Each str() masks a dict holding itself again, so every level is a whole walk on the
    # stack of the thread that started the first one, until the recursion limit stops it.
    def __str__(self):
        return "<" + tamblor_core.mask_and_serialize({{"k": self}}, ["x"])["k"] + ">"


finished = threading.Event()
outcome = []


def mask():
    outcome.append(tamblor_core.mask_and_serialize({{"k": Nested()}}, ["x"])["k"].count("<"))
    finished.set()


if "{where}" == "callback":
    manager = tamblor_core.NativeBatchManager(lambda batch: mask(), 1, 2**64 - 1)
    manager.add_object("go", {{}})
    assert finished.wait(60)
    manager.shutdown()
else:
    thread = threading.Thread(target=mask)
    thread.start()
    thread.join(60)
print(outcome)
"""


@pytest.mark.parametrize("limit", [1000, 1500])
def test_a_callback_nests_masking_as_deep_as_a_python_thread(run_python, limit):
    on_thread = run_python(NESTED_MASKING.format(limit=limit, where="thread"))
    if on_thread.returncode != 0:
        pytest.skip(f"a Python thread cannot nest {limit} walks in this build either")
    in_callback = run_python(NESTED_MASKING.format(limit=limit, where="callback"))
    assert in_callback.returncode == 0, in_callback.stderr[-2000:]
    # The limit ends the nesting at the same depth on either thread, give or take the few
    # frames of the callback's own call.
    [thread_depth] = ast.literal_eval(on_thread.stdout.decode())
    [callback_depth] = ast.literal_eval(in_callback.stdout.decode())
    assert abs(thread_depth - callback_depth) <= 5, (thread_depth, callback_depth)
