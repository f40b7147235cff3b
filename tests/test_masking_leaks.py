"""Repeated calls, successful or failing on any path, keep no references and no memory."""

import gc
import os
import sys
import types

import pytest
from support import SANITIZED, resident_bytes

from tamblor_core import mask_and_serialize


def fresh_objects():
    """Objects no other code holds: interned literals and small ints would hide a leak."""
    suffix = str(os.getpid())
    return types.SimpleNamespace(
        obj=object(),
        big=10**40 + os.getpid(),
        text="".join(["se", "cret", suffix]),
        key_text="".join(["pass", "word", suffix]),
    )


class FailingStr:
    def __init__(self, payload):
        self.payload = payload

    def __str__(self):
        raise ValueError(self.payload)


class Toggler:
    """Adds or removes an entry of `data` each time its str() is taken: every walk faults."""

    def __init__(self, data, value):
        self.data = data
        self.value = value

    def __str__(self):
        if "extra" in self.data:
            del self.data["extra"]
        else:
            self.data["extra"] = self.value
        return "toggled"


class FailingIteration:
    def __init__(self, error_factory):
        self.error_factory = error_factory

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise self.error_factory()


def nested_success(f):
    data = {f.key_text: f.obj, "list": [f.obj, f.big, f.text, (f.obj,)], f.big: {f.text: f.big}}
    return lambda: mask_and_serialize(data, [f.key_text, "LIST"])


def whole_copies(f):
    records = [{f.key_text: f.big, "t": f.text}, {"t": f.text, "n": None}]
    data = {"records": records, "values": [f.big, f.text], "plain": {f.text: f.big}}
    return lambda: mask_and_serialize(data, [f.key_text])


def many_sensitive_keys(f):
    keys = [f.text + str(index) for index in range(2_000)]
    data = {f.text + "7": f.big, "k": f.obj}
    return lambda: mask_and_serialize(data, keys)


def kept_leaf(f):
    return lambda: mask_and_serialize(f.big, [f.text])


def str_keys(f):
    return lambda: mask_and_serialize({"k": f.obj}, f.text)


def set_keys(f):
    keys = {f.text}
    return lambda: mask_and_serialize({"k": f.obj}, keys)


def non_str_key(f):
    keys = [f.text, f.big]
    return lambda: mask_and_serialize({"k": f.obj}, keys)


def surrogate_key(f):
    keys = [f.text + "\ud800"]
    return lambda: mask_and_serialize({"k": f.obj}, keys)


def reworded_with_cause(f):
    def error():
        failure = TypeError(f.text)
        failure.__cause__ = KeyError(f.big)
        return failure

    keys = FailingIteration(error)
    return lambda: mask_and_serialize({"k": f.obj}, keys)


def iteration_raises(f):
    keys = FailingIteration(lambda: ValueError(f.obj))
    return lambda: mask_and_serialize({"k": f.obj}, keys)


def binding_mismatch(f):
    return lambda: mask_and_serialize(f.obj, [f.text], f.big)


def unknown_keyword(f):
    return lambda: mask_and_serialize(f.obj, [f.text], **{f.key_text: f.big})


def failing_str_key_and_value(f):
    data = {FailingStr(f.obj): [f.big], "v": FailingStr(f.big), f.text: f.obj}
    return lambda: mask_and_serialize(data, [f.text])


def dict_change_fault(f):
    data = {"a": f.obj, "b": [f.big]}
    data["t"] = Toggler(data, f.text)
    return lambda: mask_and_serialize(data, [f.key_text])


def nested_fault(f):
    inner = {"a": f.obj}
    inner["t"] = Toggler(inner, f.big)

    class CallsAgain:
        def __str__(self):
            return str(mask_and_serialize(inner, []))

    data = {"x": f.text, "y": CallsAgain()}
    return lambda: mask_and_serialize(data, [f.key_text])


def self_containing(f):
    data = {"a": f.obj, "list": [f.big]}
    data["list"].append(data)
    return lambda: mask_and_serialize(data, [f.text])


# Each with the number of calls whose leak of one small object per call would exceed the
# memory bound; the costly paths leak more per call when they leak at all (a thousand levels
# of copies, a printed traceback), so fewer calls show it.
SCENARIOS = [
    (nested_success, 40_000),
    (whole_copies, 40_000),
    (many_sensitive_keys, 4_000),
    (kept_leaf, 40_000),
    (str_keys, 40_000),
    (set_keys, 40_000),
    (non_str_key, 40_000),
    (surrogate_key, 40_000),
    (reworded_with_cause, 40_000),
    (iteration_raises, 40_000),
    (binding_mismatch, 40_000),
    (unknown_keyword, 40_000),
    (failing_str_key_and_value, 40_000),
    (dict_change_fault, 40_000),
    (nested_fault, 4_000),
    (self_containing, 2_000),
]
SCENARIO_PARAMS = [
    pytest.param(scenario, calls, id=scenario.__name__) for scenario, calls in SCENARIOS
]


def run(call, times):
    for _ in range(times):
        try:
            call()
        except BaseException:  # every path counts, the faults included
            pass


@pytest.fixture(autouse=True)
def silent_unraisable(monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)


def counts(objects):
    gc.collect()
    return [sys.getrefcount(item) for item in objects]


@pytest.mark.parametrize(("scenario", "calls"), SCENARIO_PARAMS)
def test_repeated_calls_keep_no_references(scenario, calls):
    fresh = fresh_objects()
    watched = list(vars(fresh).values())
    call = scenario(fresh)
    run(call, 10)
    before = counts(watched)
    run(call, min(calls, 200))
    assert counts(watched) == before


@pytest.mark.skipif(
    SANITIZED,
    reason="sanitizer runtimes hold on to freed memory",
)
@pytest.mark.parametrize(("scenario", "calls"), SCENARIO_PARAMS)
def test_repeated_calls_keep_no_memory(scenario, calls):
    call = scenario(fresh_objects())
    run(call, calls // 10)
    gc.collect()
    before = resident_bytes()
    run(call, calls)
    gc.collect()
    growth = resident_bytes() - before
    assert growth < 1024 * 1024, f"resident memory grew by {growth} bytes"
