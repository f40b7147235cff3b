"""The logging integration of the README: a filter and a JSON formatter on top of a Masker."""

import collections
import dataclasses
import datetime
import decimal
import io
import json
import logging
import re
from pathlib import Path

import logging_recipe
import pytest

from tamblor_core import Masker

SECRET = "hunter2"
README = Path(__file__).resolve().parent.parent / "README.md"

Credentials = collections.namedtuple("Credentials", "user password")


@dataclasses.dataclass
class Login:
    user: str
    password: str


def test_the_readme_shows_this_very_code():
    if not README.exists():
        pytest.skip("the suite runs outside the checkout")
    block = re.search(
        r"<!-- logging-recipe:start -->\n```python\n(.*?)```\n<!-- logging-recipe:end -->",
        README.read_text(encoding="utf-8"),
        re.DOTALL,
    )
    assert block is not None
    recipe = Path(logging_recipe.__file__).read_text(encoding="utf-8")
    assert recipe.endswith(block.group(1))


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


@pytest.fixture
def kept(logger):
    handler = Keep()
    handler.setFormatter(logging.Formatter("%(message)s"))
    handler.addFilter(logging_recipe.MaskingFilter(Masker(["password"], patterns=["*token*"])))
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
        ("%s", ((Credentials("ada", SECRET),),), "[{'user': 'ada', 'password': '[MASKED]'}]"),
        ("%s", (Login("ada", SECRET),), "{'user': 'ada', 'password': '[MASKED]'}"),
        ("%s", ([{"id_token": SECRET}],), "[{'id_token': '[MASKED]'}]"),
        ("%s and %d", ("password", 3), "password and 3"),
        ("password=%s via %s", ("x", "token=abc"), "password=x via token=[MASKED]"),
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
    assert isinstance(record.args, (tuple, dict))
    assert SECRET not in record.getMessage()


def test_the_filter_never_raises_for_the_shape_of_what_a_record_carries(logger, kept):
    looped = {"password": SECRET}
    looped["self"] = looped
    logger.info("state %s", looped)
    assert kept.lines == ["state {'password': '[MASKED]', 'self': '[CYCLE]'}"]


def test_the_filter_masks_a_message_that_is_a_container_and_extra_fields(logger, kept):
    logger.info({"event": "login", "password": SECRET})
    logger.info("login", extra={"user": {"password": SECRET}, "request_id": "r1"})
    assert kept.lines[0] == "{'event': 'login', 'password': '[MASKED]'}"
    record = kept.records[1]
    assert record.user == {"password": "[MASKED]"}
    assert record.request_id == "r1"


def test_the_formatter_writes_one_masked_json_object_a_record(logger):
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging_recipe.MaskingJsonFormatter(Masker(["password", "token"])))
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
    events = [json.loads(line) for line in stream.getvalue().splitlines() if line.startswith("{")]
    assert SECRET not in stream.getvalue()
    assert events[0] == {
        "level": "WARNING",
        "logger": logger.name,
        "message": "payment by ada: {'card': {'password': '[MASKED]'}}",
        "when": "2024-05-17",
        "session": {"('a', 1)": {"token": "[MASKED]"}},
    }
    assert events[1]["message"] == "failed for {'user': 'ada', 'password': '[MASKED]'}"
    assert "ValueError: declined" in events[1]["exception"]
