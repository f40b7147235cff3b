"""The fuzzing harness itself: a long run must not grow by what its inputs leave behind."""

import gc
import pathlib
import random
import sys
import time
import weakref

import pytest

import tamblor_core

FUZZ = pathlib.Path(__file__).resolve().parent.parent / "fuzz"

# The suite also runs from a copy of tests/ against an installed wheel, away from fuzz/.
pytestmark = pytest.mark.skipif(not FUZZ.is_dir(), reason="no fuzz/ beside the tests")


@pytest.fixture
def cases(monkeypatch):
    monkeypatch.syspath_prepend(str(FUZZ))
    import cases as module

    yield module
    sys.modules.pop("cases", None)


def test_batch_inputs_leave_no_manager_alive(cases, monkeypatch):
    # Every manager holds its callback, so a callback still alive after its input means a
    # manager (and its queue, or its worker) that the input left behind.
    alive = []

    class TrackedRecorder(cases.Recorder):
        def __init__(self, *arguments, **keywords):
            super().__init__(*arguments, **keywords)
            alive.append(weakref.ref(self))

    monkeypatch.setattr(cases, "Recorder", TrackedRecorder)
    # Keys whose str() fails are reported there; the fuzzer ignores them too.
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    chooser = random.Random(20261220)
    batch_mode = bytes([5])  # the first byte picks the batch manager's case
    for _ in range(400):
        data = batch_mode + chooser.randbytes(chooser.randrange(1, 200))
        cases.run_batch(data, tamblor_core)
    assert alive, "no input reached a recorder"

    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        # Workers release their callbacks as they end; any entry into the module drains that.
        tamblor_core.mask_and_serialize({}, [])
        gc.collect()
        if not any(recorder() is not None for recorder in alive):
            break
        time.sleep(0.05)
    left = [recorder() for recorder in alive if recorder() is not None]
    assert left == [], f"{len(left)} of {len(alive)} inputs left a manager alive"


def test_the_two_copies_of_an_input_hash_alike(monkeypatch):
    # The module's copy and the model's copy of an input are built apart from the same bytes; a
    # set or frozenset prints its members in hash order, so any member hashed by identity (a
    # NaN decoded from the bytes is one) can print in another order in each copy.
    monkeypatch.syspath_prepend(str(FUZZ))
    from byte_source import ByteSource
    from shapes import Shapes

    chooser = random.Random(20261221)
    for _ in range(3000):
        data = chooser.randbytes(chooser.randrange(1, 60))
        copies = [Shapes(ByteSource(data), mask=None).hashable() for _ in range(2)]
        assert hash(copies[0]) == hash(copies[1]), f"input {data!r}"
