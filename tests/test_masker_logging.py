"""Logging with a Masker: the native MaskingFilter, and the README's JSON formatter on top of it."""

import collections
import contextlib
import dataclasses
import datetime
import decimal
import io
import json
import logging
import re
import sys
from pathlib import Path

import pytest

from tamblor_core import Masker, MaskingFilter

SECRET = "hunter2"
README = Path(__file__).resolve().parent.parent / "README.md"

Credentials = collections.namedtuple("Credentials", "user password")


@dataclasses.dataclass
class Login:
    user: str
    password: str


class Keep(logging.Handler):
    """Keeps each record and its formatted text."""

    def __init__(self):
        super().__init__()
        self.records = []
        self.lines = []

    def emit(self, record):
        self.records.append(record)
        self.lines.append(self.format(record))


@pytest.fixture
def logger():
    log = logging.getLogger(f"tamblor.test.{id(object())}")
    log.propagate = False
    log.setLevel(logging.DEBUG)
    yield log
    log.handlers.clear()
    log.filters.clear()


@pytest.fixture
def kept(logger):
    handler = Keep()
    handler.setFormatter(logging.Formatter("%(message)s"))
    handler.addFilter(MaskingFilter(Masker(["password"], patterns=["*token*"])))
    logger.addHandler(handler)
    return handler


@pytest.mark.parametrize(
    ("message", "args", "text"),
    [
        (
            "login %s failed: %r",
            ("ada", {"password": SECRET}),
            "login ada failed: {'password': '[MASKED]'}",
        ),
        (
            "amount %.2f for %s",
            (decimal.Decimal("9.99"), {"password": SECRET}),
            "amount 9.99 for {'password': '[MASKED]'}",
        ),
        (
            "%(user)s signed in with %(password)s",
            ({"user": "ada", "password": SECRET},),
            "ada signed in with [MASKED]",
        ),
        (
            "%(amount).2f for %(who)s, %(form)s",
            ({"amount": decimal.Decimal("1.5"), "who": "ada", "form": {"id_token": SECRET}},),
            "1.50 for ada, {'id_token': '[MASKED]'}",
        ),
        ("%s", ((Credentials("ada", SECRET),),), "[{'user': 'ada', 'password': '[MASKED]'}]"),
        ("%s", (Login("ada", SECRET),), "{'user': 'ada', 'password': '[MASKED]'}"),
        ("%s", ([{"id_token": SECRET}],), "[{'id_token': '[MASKED]'}]"),
        ("%s and %d", ("password", 3), "password and 3"),
        ("%s via %s", ("x", "token=abc"), "x via token=[MASKED]"),
        (
            "%s",
            (ValueError({"password": SECRET}),),
            "{'type': 'ValueError', 'args': [{'password': '[MASKED]'}]}",
        ),
        ("no arguments %s", (), "no arguments %s"),
    ],
    ids=repr,
)
def test_the_filter_masks_the_containers_a_record_carries(logger, kept, message, args, text):
    logger.info(message, *args)
    assert kept.lines == [text]
    record = kept.records[0]
    # A format string that holds no secret stays, and the arguments keep their shape.
    assert record.msg is message
    assert type(record.args) is type(logging.LogRecord("n", 20, "", 0, message, args, None).args)
    assert SECRET not in record.getMessage()


@pytest.mark.parametrize(
    ("message", "args", "text"),
    [
        # Without arguments the message is the text itself: an f-string, a literal.
        (
            "connecting to https://ada:hunter2@db/orders",
            (),
            "connecting to https://[MASKED]@db/orders",
        ),
        ("login failed password=hunter2", (), "login failed password=[MASKED]"),
        ("100% done, token=t0k", (), "100% done, token=[MASKED]"),
        # With arguments, a format string that holds a secret's place is filled first.
        ("password=%s", (SECRET,), "password=[MASKED]"),
        ("password=%s%%", ("kept",), "password=[MASKED]"),
        ("password=%s via %s", ("x", "token=abc"), "password=[MASKED] via token=[MASKED]"),
        ("X-Auth-Token: %s", ("t0k",), "X-Auth-Token: [MASKED]"),
        ("pin password=%d", (1234,), "pin password=[MASKED]"),
        ("%(user)s password=%(pw)s", ({"user": "ada", "pw": SECRET},), "ada password=[MASKED]"),
    ],
    ids=repr,
)
def test_a_message_holding_a_secret_is_masked_as_logging_renders_it(
    logger, kept, message, args, text
):
    logger.info(message, *args)
    assert kept.lines == [text]
    record = kept.records[0]
    # The rendered text takes the message's place, with nothing left to fill it.
    assert record.msg == text and not record.args
    assert record.getMessage() == text


def test_a_message_that_cannot_be_rendered_is_left_for_logging_to_report(kept):
    args = ("x",)
    record = logging.makeLogRecord({"msg": "password=%s and %s", "args": args})
    assert kept.filters[0].filter(record) is True
    assert record.msg == "password=%s and %s" and record.args is args


def test_an_interrupt_while_rendering_reaches_the_caller(kept):
    class Interrupting:
        def __str__(self):
            raise KeyboardInterrupt

    record = logging.makeLogRecord({"msg": "password=%s", "args": (Interrupting(),)})
    with pytest.raises(KeyboardInterrupt):
        kept.filters[0].filter(record)


def test_without_the_text_rules_a_str_message_is_never_read(logger):
    handler = Keep()
    handler.addFilter(MaskingFilter(Masker(["password"], strings=False)))
    logger.addHandler(handler)
    message = "login failed password=hunter2"
    logger.info(message)
    logger.info("password=%s", SECRET)
    assert handler.records[0].msg is message
    assert handler.records[1].args == (SECRET,)


def test_scalars_stay_the_very_objects_and_an_untouched_tuple_stays_the_same(logger, kept):
    amount, name, count = decimal.Decimal("2.50"), "ada", 10**30
    logger.info("%s %.2f %d %s", name, amount, count, {"password": SECRET})
    args = kept.records[0].args
    assert args[0] is name and args[1] is amount and args[2] is count
    assert args[3] == {"password": "[MASKED]"}

    only_scalars = (name, amount)
    record = logging.makeLogRecord({"msg": "%s %s", "args": only_scalars})
    assert kept.filters[0].filter(record) is True
    assert record.args is only_scalars


@pytest.mark.parametrize("strings", [True, False])
def test_str_arguments_go_through_the_masker_only_when_it_masks_text(logger, strings):
    masker = Masker(["password"], strings=strings)
    masking_filter = MaskingFilter(masker)
    text, number = "login with password=hunter2", 7
    record = logging.makeLogRecord({"msg": "%s %d again: %s", "args": (text, number, text)})
    masking_filter.filter(record)
    assert record.msg == "%s %d again: %s"
    assert record.args[1] is number
    if strings:
        assert record.args == (masker(text), number, masker(text))
    else:
        assert record.args[0] is text and record.args[2] is text


def test_a_mapping_keeps_its_keys_and_scalars(logger, kept):
    amount = decimal.Decimal("3.25")
    logger.info("%(n)s", {7: "seven", "amount": amount, "password": 42, "n": [{"token": SECRET}]})
    args = kept.records[0].args
    assert args == {
        7: "seven",
        "amount": amount,
        "password": "[MASKED]",
        "n": [{"token": "[MASKED]"}],
    }
    assert args["amount"] is amount


def test_the_filter_never_raises_for_the_shape_of_what_a_record_carries(logger, kept):
    looped = {"password": SECRET}
    looped["self"] = looped
    logger.info("state %s", looped)
    assert kept.lines == ["state {'password': '[MASKED]', 'self': '[CYCLE]'}"]


def test_the_filter_masks_a_message_that_is_a_container_and_extra_fields(logger, kept):
    logger.info({"event": "login", "password": SECRET})
    logger.info(
        "login",
        extra={"user": {"password": SECRET}, "request_id": "r1", "when": datetime.date(2024, 5, 1)},
    )
    assert kept.lines[0] == "{'event': 'login', 'password': '[MASKED]'}"
    assert type(kept.records[0].msg) is dict
    record = kept.records[1]
    assert record.user == {"password": "[MASKED]"}
    assert record.request_id == "r1"
    assert record.when == datetime.date(2024, 5, 1)


def test_the_plain_fields_are_never_masked_even_when_walkable(logger, kept):
    try:
        raise ValueError(SECRET)
    except ValueError:
        logger.exception("failed", extra={"ctx": ("a", {"password": SECRET})})
    record = kept.records[0]
    # exc_info is a tuple, which a Masker walks: only extra fields are candidates.
    assert record.exc_info[0] is ValueError
    assert record.ctx == ["a", {"password": "[MASKED]"}]


def test_an_unreadable_argument_becomes_the_error_text(logger, kept):
    class Broken(collections.abc.Mapping):
        def __getitem__(self, key):
            raise RuntimeError("no")

        def __iter__(self):
            raise RuntimeError("no")

        def __len__(self):
            return 1

    logger.info("%s %s", Broken(), 1)
    assert kept.lines == ["[SERIALIZATION_ERROR] 1"]


def test_a_logger_filter_masks_before_every_handler(logger):
    logger.addFilter(MaskingFilter(Masker(["password"])))
    handler = Keep()
    logger.addHandler(handler)
    logger.warning("%s", {"password": SECRET})
    assert handler.lines == ["{'password': '[MASKED]'}"]


def test_the_filter_is_bound_to_its_masker():
    masker = Masker(["password"])
    made = MaskingFilter(masker=masker)
    assert made.masker is masker
    assert repr(made) == f"MaskingFilter({masker!r})"
    assert MaskingFilter.__module__ == "tamblor_core"
    with pytest.raises(TypeError):
        type("Sub", (MaskingFilter,), {})


@pytest.mark.parametrize(
    ("arguments", "keywords", "error", "text"),
    [
        ((), {}, TypeError, "missing 1 required positional argument: 'masker'"),
        ((3,), {}, TypeError, "argument 'masker': 'int' object cannot be converted to 'Masker'"),
        ((Masker([]), 1), {}, TypeError, "takes 1 positional argument but 2 were given"),
        ((), {"mask": Masker([])}, TypeError, "unexpected keyword argument 'mask'"),
    ],
)
def test_construction_errors(arguments, keywords, error, text):
    with pytest.raises(error, match=re.escape(text)):
        MaskingFilter(*arguments, **keywords)


def test_filtering_something_that_is_no_record_raises_its_attribute_error():
    with pytest.raises(AttributeError, match="msg"):
        MaskingFilter(Masker([])).filter(object())


def test_filtering_leaves_no_reference_behind():
    masking_filter = MaskingFilter(Masker(["password"]))
    argument = {"password": SECRET, "inner": [1, 2]}
    message = {"event": "x"}
    before = sys.getrefcount(argument), sys.getrefcount(message)
    for _ in range(1000):
        record = logging.makeLogRecord(
            {"msg": message, "args": (argument, "s"), "extra_field": argument}
        )
        masking_filter.filter(record)
        del record
    assert (sys.getrefcount(argument), sys.getrefcount(message)) == before


# ---- the README's JSON formatter ----


def readme_json_formatter():
    """The JsonFormatter class of the README's example, run once with its output captured."""
    if not README.exists():
        pytest.skip("the suite runs outside the checkout")
    block = re.search(
        r"<!-- json-formatter:start -->\n```python\n(.*?)```\n",
        README.read_text(encoding="utf-8"),
        re.DOTALL,
    )
    assert block is not None
    namespace = {"__name__": "readme_json_formatter"}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(block.group(1), "README.md", "exec"), namespace)
    logging.getLogger("shop").handlers.clear()
    return namespace["JsonFormatter"]


def test_the_json_formatter_writes_time_level_logger_thread_and_masked_fields(logger):
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.addFilter(MaskingFilter(Masker(["password", "token"])))
    handler.setFormatter(readme_json_formatter()())
    logger.addHandler(handler)
    logger.warning(
        "payment by %s: %r",
        "ada",
        {"card": {"password": SECRET}},
        extra={"when": datetime.date(2024, 5, 17), "session": {("a", 1): {"token": SECRET}}},
    )
    try:
        raise ValueError("declined")
    except ValueError:
        logger.exception("failed for %s", Credentials("ada", SECRET))
    assert SECRET not in stream.getvalue()
    events = [json.loads(line) for line in stream.getvalue().splitlines() if line.startswith("{")]
    when = datetime.datetime.fromisoformat(events[0].pop("time"))
    assert when.tzinfo is not None
    assert abs(datetime.datetime.now(datetime.UTC) - when) < datetime.timedelta(minutes=5)
    assert events[0] == {
        "level": "WARNING",
        "logger": logger.name,
        "thread": "MainThread",
        "message": "payment by ada: {'card': {'password': '[MASKED]'}}",
        "when": "2024-05-17",
        "session": {"('a', 1)": {"token": "[MASKED]"}},
    }
    assert events[1]["message"] == "failed for {'user': 'ada', 'password': '[MASKED]'}"
    assert "ValueError: declined" in events[1]["exception"]
