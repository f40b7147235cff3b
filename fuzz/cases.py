"""One fuzz input, decoded and run against the module: a masking call checked against the
model, a batch manager's short life, or nesting at the recursion bound.

Any departure from the rules raises compare.Mismatch; a crash or a sanitizer report ends the
process by itself.
"""

import contextlib
import logging
import math
import operator
import sys

import arguments
from arguments import SUCCESS, Expected
from byte_source import ByteSource
from compare import (
    Mismatch,
    expect_fresh_plain,
    expect_kept_identity,
    expect_same,
    show,
)
from shapes import LONE_SURROGATES, Boom, Mapping, PlainMapping, Reentrant, Shapes, Tagged, Text
from support import is_internal_fault

MODES = 8


class Outcome:
    def __init__(self, value=None, error=None):
        self.value = value
        self.error = error

    @property
    def ok(self):
        return self.error is None

    def __repr__(self):
        if self.ok:
            return f"returned {show(self.value, 300)}"
        return f"raised {type(self.error).__name__}: {show(str(self.error), 300)}"


def outcome_of(call):
    try:
        return Outcome(value=call())
    except BaseException as error:  # noqa: BLE001 - every exception is an outcome here
        return Outcome(error=error)


def expect_refusal(outcome, expected, what):
    if outcome.ok or not expected.matches(outcome.error):
        raise Mismatch(f"{what}: expected {expected.describe()}, {outcome!r}")


def run(data: bytes, module, model):
    mode = ByteSource(data).below(MODES)
    if mode <= 4:
        run_masking(data, module, model, through_masker=mode >= 3)
        if mode >= 3:
            run_masker_defaults(data, module)
    elif mode <= 6:
        run_batch(data, module)
    else:
        run_deep(data, module)


# ---- mask_and_serialize against the model ----

BINDING_FAULTS = (
    (
        lambda mask, data, keys: mask(data),
        "mask_and_serialize() missing 1 required positional argument: 'sensitive_keys'",
    ),
    (
        lambda mask, data, keys: mask(data, keys, 3),
        "mask_and_serialize() takes 2 positional arguments but 3 were given",
    ),
    (
        lambda mask, data, keys: mask(data, keys, foo=1),
        "mask_and_serialize() got an unexpected keyword argument 'foo'",
    ),
    (
        lambda mask, data, keys: mask(data, data=data),
        "mask_and_serialize() got multiple values for argument 'data'",
    ),
)
BINDINGS = (
    lambda mask, data, keys: mask(data, keys),
    lambda mask, data, keys: mask(data, sensitive_keys=keys),
    lambda mask, data, keys: mask(sensitive_keys=keys, data=data),
)


class MaskingInput:
    def __init__(self, data: bytes, mask):
        src = ByteSource(data)
        src.below(MODES)
        self.shapes = Shapes(src, mask)
        self.keys, self.keys_expected = arguments.sensitive_keys(self.shapes)
        # Mostly calls that bind; now and then one that must be refused.
        self.binding = src.below(4 * len(BINDINGS) + len(BINDING_FAULTS))
        self.value = self.shapes.value()

    @property
    def binds(self):
        return self.binding < 4 * len(BINDINGS)

    def call(self, mask):
        bind = BINDINGS[self.binding % len(BINDINGS)]
        return outcome_of(lambda: bind(mask, self.value, self.keys))

    def call_unbound(self, mask):
        """A call whose arguments do not bind, and the exact refusal it must get."""
        call, message = BINDING_FAULTS[self.binding - 4 * len(BINDINGS)]
        return outcome_of(lambda: call(mask, self.value, self.keys)), message


# The recursion bound while an input with a cycle is walked. Each walk goes round the cycle
# until the bound, so a low one keeps that cheap; it still leaves room for the acyclic parts,
# which take the model at most some dozens of frames.
CYCLE_LIMIT = 150


@contextlib.contextmanager
def recursion_limit(limit):
    previous = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        yield
    finally:
        sys.setrecursionlimit(previous)


def masker_without_options(module):
    """mask_and_serialize's signature over a Masker with every option off, which must be
    mask_and_serialize in everything."""

    def mask(data, sensitive_keys):
        return module.Masker(
            sensitive_keys, deep=False, str_keys=False, words=False, strings=False
        )(data)

    return mask


def run_masking(data, module, model, through_masker=False):
    mask = masker_without_options(module) if through_masker else module.mask_and_serialize
    native_input = MaskingInput(data, mask)
    if not native_input.binds:
        outcome, message = native_input.call_unbound(module.mask_and_serialize)
        expect_refusal(outcome, Expected(TypeError, message=message), "binding")
        return
    effects = native_input.shapes.effects
    if not native_input.keys_expected.succeeds:
        expect_refusal(native_input.call(mask), native_input.keys_expected, "sensitive_keys")
        return
    model_input = MaskingInput(data, model.mask_and_serialize)
    with recursion_limit(CYCLE_LIMIT if effects.cyclic else sys.getrecursionlimit()):
        native = native_input.call(mask)
        expected = outcome_of(lambda: model.mask_and_serialize(model_input.value, model_input.keys))
    if native.ok:
        expect_fresh_plain(native_input.shapes.containers, native.value)
    if effects.cyclic and (effects.changes or effects.reenters):
        # The module meets the bound after so many levels, the model after so many frames;
        # with changes or nested walks on the way that can change the outcome itself.
        if (
            not native.ok
            and type(native.error) is not RecursionError
            and not (is_internal_fault(native.error) and effects.changes)
        ):
            raise Mismatch(f"the module {native!r}")
        return
    if effects.changes and effects.reenters and not native.ok and is_internal_fault(native.error):
        # A fault inside a nested call goes through the outer walk, where the model's
        # RuntimeError was taken as a failed str() of that object.
        return
    expect_same_outcome(native, expected, changes=effects.changes)
    if native.ok and not effects.changes:
        expect_kept_identity(native_input.value, native.value, expected.value)


def run_masker_defaults(data, module):
    """The same input, built again, through a Masker with every option at its default: the
    deep walk and the text rules, which have no model here, so only a crash or a sanitizer
    report counts."""

    def mask(data, sensitive_keys):
        return module.Masker(sensitive_keys)(data)

    native_input = MaskingInput(data, mask)
    if not native_input.binds or not native_input.keys_expected.succeeds:
        return
    cyclic = native_input.shapes.effects.cyclic
    # The builder holds every container it made. Without it, the input's own references are
    # the only ones, as in a real payload, so a walk that lets go of one too early meets freed
    # memory here.
    native_input.shapes = None
    with recursion_limit(CYCLE_LIMIT if cyclic else sys.getrecursionlimit()):
        native_input.call(mask)
        run_logging_filter(module, native_input)


# Format strings with and without a secret's place: the filter renders the record for the
# first kind and keeps the second as it is.
LOG_FORMATS = ("%s", "password=%s", "Authorization: %s %%")


def run_logging_filter(module, masking_input):
    """The input as a logging record's argument, and as its message when it is text, through a
    MaskingFilter on a Masker with its defaults: only a crash counts."""
    masking_filter = module.MaskingFilter(module.Masker(masking_input.keys))
    value = masking_input.value
    records = [logging.makeLogRecord({"msg": form, "args": (value,)}) for form in LOG_FORMATS]
    if isinstance(value, str):
        records.append(logging.makeLogRecord({"msg": value, "args": ()}))
    for record in records:
        outcome_of(lambda record=record: masking_filter.filter(record))


def expect_same_outcome(native, expected, changes):
    if native.ok and expected.ok:
        expect_same(native.value, expected.value)
        return
    if not native.ok and not expected.ok:
        if type(native.error) is type(expected.error) is RecursionError:
            return
        if changes and is_internal_fault(native.error) and type(expected.error) is RuntimeError:
            return
    raise Mismatch(f"the module {native!r}, the model {expected!r}")


# ---- NativeBatchManager ----


def collection_argument(shapes):
    src = shapes.src
    return src.pick(
        (
            lambda: "c",
            shapes.text,
            lambda: src.below(100),
            lambda: None,
            lambda: Tagged(shapes.tag()),
            lambda: Text("t"),
            lambda: src.pick(LONE_SURROGATES),
        )
    )()


def properties_argument(shapes):
    src = shapes.src
    kind = src.below(8)
    if kind <= 4:
        return shapes.dict_of(src.pick((dict, dict, dict, Mapping, PlainMapping)), 0), SUCCESS
    value = src.pick((None, [], "text", 5, (), Tagged(0), frozenset()))
    return value, arguments.refusal(
        "argument 'properties': ",
        f"'{arguments.qualname(value)}' object cannot be converted to 'PyDict'",
    )


class Recorder:
    """The callback: keeps every record, and masks each record's properties on the worker
    thread, where the walk runs with the worker's stack: by turns with mask_and_serialize and
    with a Masker's defaults, the deep walk and the text rules.

    `then` is what it does after each batch: nothing, raise (the worker writes a line and
    goes on), shut its own manager down from the worker (a fault, and the worker stops), or
    drop the last reference to its manager (which then goes on the worker thread)."""

    def __init__(self, module, keys, then=None):
        self.module = module
        self.keys = keys
        self.masker = module.Masker(keys)
        self.then = then
        self.records = []
        self.holder = []  # the manager, for "stop" and "release"
        self.faults = []

    def __call__(self, batch):
        for index, record in enumerate(batch):
            self.records.append(record)
            try:
                if index % 2:
                    self.masker(record["properties"])
                else:
                    self.module.mask_and_serialize(record["properties"], self.keys)
            except BaseException:  # noqa: BLE001 - faults and str() failures are allowed
                pass
        if self.then == "raise":
            raise Boom("from the callback")
        if self.then == "stop" and self.holder:
            try:
                self.holder[0].shutdown()
            except BaseException as fault:  # noqa: BLE001 - checked after the run
                self.faults.append(fault)
        if self.then == "release":
            self.holder.clear()


class NotCallable:
    """A callback that fails every flush before any record reaches it."""

    records = ()
    faults = ()


JOIN_FAULT_PREFIX = "failed to join thread: "


def make_callback(src, module, keys, threshold, expected):
    kind = src.below(12)
    if kind == 11:
        return NotCallable()
    then = {8: "raise", 9: "stop", 10: "release"}.get(kind)
    if then == "release" and not (expected.succeeds and operator.index(threshold) == 0):
        # Only a threshold of 0 makes the worker call back even without records; any other
        # manager held by its callback would live on, its worker with it.
        then = None
    return Recorder(module, keys, then)


def run_batch(data, module):
    src = ByteSource(data)
    src.below(MODES)
    shapes = Shapes(src, module.mask_and_serialize, node_budget=12, max_depth=4)
    shapes.key_pool = [shapes.text(surrogates=False, pieces=3) for _ in range(src.below(3))]
    threshold, threshold_expected = arguments.integer_argument(src, "batch_threshold")
    interval, interval_expected = arguments.integer_argument(src, "flush_interval_ms")
    expected = threshold_expected if not threshold_expected.succeeds else interval_expected
    recorder = make_callback(src, module, list(shapes.key_pool), threshold, threshold_expected)
    made = outcome_of(lambda: module.NativeBatchManager(recorder, threshold, interval))
    if not expected.succeeds:
        expect_refusal(made, expected, "NativeBatchManager()")
        return
    if not made.ok:
        raise Mismatch(f"NativeBatchManager({show(threshold)}, {show(interval)}) {made!r}")
    manager = made.value
    if isinstance(recorder, Recorder) and recorder.then in ("stop", "release"):
        recorder.holder.append(manager)
    sent = []
    for _ in range(src.below(5)):
        record = add_one(src, shapes, manager)
        if record is not None:
            sent.append(record)
    ending = src.below(4)
    if ending == 3 or getattr(recorder, "then", None) == "release":
        if getattr(recorder, "then", None) == "stop":
            # The manager and its callback would hold each other for good, and the worker
            # with its queue would outlive the input: a long run would grow without bound.
            recorder.holder.clear()
        del manager  # the worker ends on its own; what it still delivers is not checked
        return
    try:
        if manager.shutdown() is not None:
            raise Mismatch("shutdown() returned something")
    finally:
        if isinstance(recorder, Recorder):
            recorder.holder.clear()  # the manager and its callback refer to each other
    if ending == 1 and manager.shutdown() is not None:
        raise Mismatch("a second shutdown() returned something")
    if ending == 2 and manager.add_object("late", {}) is not None:
        raise Mismatch("add_object() after shutdown() returned something")
    expect_delivered_in_order(recorder.records, sent)
    for fault in recorder.faults:
        if not is_internal_fault(fault) or not str(fault).startswith(JOIN_FAULT_PREFIX):
            raise Mismatch(f"shutdown() inside the callback raised {show(fault)}")


def add_one(src, shapes, manager):
    """One add_object call, checked; the record it sends, or None if it was refused."""
    collection = collection_argument(shapes)
    properties, properties_expected = properties_argument(shapes)
    uuid = src.pick((None, "u", 5, Tagged(0), b"bytes"))
    vector, singles, vector_expected = arguments.vector_argument(src)
    expected = properties_expected if not properties_expected.succeeds else vector_expected
    form = src.below(4)
    if form == 0:
        outcome = outcome_of(lambda: manager.add_object(collection, properties, uuid, vector))
    elif form == 1:
        outcome = outcome_of(
            lambda: manager.add_object(
                vector=vector, uuid=uuid, properties=properties, collection=collection
            )
        )
    elif form == 2 and vector is None:
        outcome = outcome_of(lambda: manager.add_object(collection, properties, uuid))
    else:
        outcome = outcome_of(
            lambda: manager.add_object(collection, properties, uuid=uuid, vector=vector)
        )
    if not expected.succeeds:
        expect_refusal(outcome, expected, "add_object()")
        return None
    if not outcome.ok or outcome.value is not None:
        raise Mismatch(f"add_object() {outcome!r}")
    return collection, properties, uuid, singles


def expect_delivered_in_order(records, sent):
    """After shutdown the records that reached the callback are the first ones sent, in order,
    made of the very objects given; the rest were dropped."""
    if len(records) > len(sent):
        raise Mismatch(f"{len(records)} records delivered, {len(sent)} sent")
    for index, (record, (collection, properties, uuid, singles)) in enumerate(
        zip(records, sent, strict=False)
    ):  # the tail may have been dropped
        if type(record) is not dict or list(record) != [
            "collection",
            "properties",
            "uuid",
            "vector",
        ]:
            raise Mismatch(f"record {index} is {show(record, 200)}")
        if record["collection"] is not collection or record["properties"] is not properties:
            raise Mismatch(f"record {index} does not hold the objects given")
        if record["uuid"] is not uuid:
            raise Mismatch(
                f"record {index}: uuid {show(record['uuid'], 60)}, given {show(uuid, 60)}"
            )
        expect_vector(record["vector"], singles, index)


def expect_vector(delivered, singles, index):
    if singles is None:
        if delivered is not None:
            raise Mismatch(f"record {index}: a vector {show(delivered, 100)} that was not given")
        return
    if (
        type(delivered) is not list
        or len(delivered) != len(singles)
        or not all(
            type(got) is float and (got == want or (math.isnan(got) and math.isnan(want)))
            for got, want in zip(delivered, singles, strict=True)
        )
    ):
        raise Mismatch(
            f"record {index}: vector {show(delivered, 200)}, expected {show(singles, 200)}"
        )


# ---- nesting at the recursion bound ----


def run_deep(data, module):
    src = ByteSource(data)
    src.below(MODES)
    limit = src.between(40, 400)
    depth = max(1, limit + src.between(-3, 3))
    nested = src.between(1, 40) if src.one_in(3) else 0
    if nested:
        depth = min(depth, limit)  # the outer walk fits; the nested one is what may not
    masked_at = src.below(depth) if src.one_in(4) else None
    kinds = [src.pick((dict, list, PlainMapping, Mapping)) for _ in range(depth)]
    if masked_at is not None and not issubclass(kinds[masked_at], dict):
        kinds[masked_at] = dict
    innermost = (
        Reentrant(0, nested_lists(nested), [], module.mask_and_serialize) if nested else None
    )
    chain = build_chain(kinds, masked_at, innermost)
    walked = depth if masked_at is None else masked_at + 1
    with recursion_limit(limit):
        outcome = outcome_of(lambda: module.mask_and_serialize(chain, ["secret"]))
    if walked > limit:
        expect_refusal(
            outcome,
            Expected(
                RecursionError, message="maximum recursion depth exceeded while masking nested data"
            ),
            f"{walked} levels under a limit of {limit}",
        )
        return
    if not outcome.ok:
        raise Mismatch(f"{walked} levels under a limit of {limit}: {outcome!r}")
    if nested:
        fits = depth + nested <= limit
        leaf = "nested " + "[" * nested + "]" * nested if fits else "[SERIALIZATION_ERROR]"
    else:
        leaf = None
    expect_chain(outcome.value, kinds, masked_at, leaf)


def nested_lists(depth):
    out = []
    for _ in range(depth - 1):
        out = [out]
    return out


def build_chain(kinds, masked_at, innermost):
    inner = innermost
    for level in range(len(kinds) - 1, -1, -1):
        kind = kinds[level]
        if issubclass(kind, dict):
            container = kind()
            dict.__setitem__(container, "secret" if level == masked_at else "k", inner)
        else:
            container = kind()
            list.append(container, inner)
        inner = container
    return inner


def expect_chain(result, kinds, masked_at, leaf):
    value = result
    for level, kind in enumerate(kinds):
        plain = dict if issubclass(kind, dict) else list
        if type(value) is not plain:
            raise Mismatch(f"level {level}: {type(value).__name__}, expected {plain.__name__}")
        if plain is dict:
            ((key, value),) = value.items()
            if level == masked_at:
                if (key, value) != ("secret", "[MASKED]"):
                    raise Mismatch(f"level {level}: {key!r}: {show(value, 100)} was not masked")
                return
        else:
            (value,) = value
    if value != leaf:
        raise Mismatch(f"innermost: {show(value, 200)}, expected {show(leaf, 200)}")
