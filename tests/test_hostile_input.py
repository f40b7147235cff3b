"""Hostile input: objects that raise, lie, change what is being walked or call back into the
module from inside a conversion or a callback.

Every case has one defined outcome, a result or a clear Python exception, and none may crash,
hang or keep a reference: the fresh objects each case hands over are counted before and after.
"""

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


def test_every_shutdown_inside_the_callback_is_the_join_fault():
    # The first refused join detaches the worker's handle; a second shutdown() from the same
    # callback has no handle left and must still refuse, not report a finished worker.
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
    assert outcomes == [("raised", True, JOIN_FAULT)] * 3
