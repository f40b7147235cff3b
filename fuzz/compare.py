"""Comparisons of mask_and_serialize results: against the model's result, against the input
(which leaves must be the very objects given), and the shape every result must have.

Paths into a result are kept as (parent, step) pairs and only spelled out for a report, since
most comparisons pass and some keys cannot even be shown (repr of a huge int raises).
"""

import math

from shapes import Tagged, bounded_repr

MASKED = "[MASKED]"
KEPT_TYPES = (bool, int, float, str)


class Mismatch(AssertionError):
    """The module did something that its rules do not allow."""


def show(value, limit=120):
    return bounded_repr(value, limit)


def spell(path):
    steps = []
    while isinstance(path, tuple):
        path, step = path
        steps.append(f"[{show(step, 40)}]")
    return path + "".join(reversed(steps))


def is_kept(value):
    return value is None or isinstance(value, KEPT_TYPES)


def same_leaf(left, right):
    if type(left) is not type(right):
        return False
    if isinstance(left, float):
        if math.isnan(left) or math.isnan(right):
            return math.isnan(left) and math.isnan(right)
        return left == right and math.copysign(1.0, left) == math.copysign(1.0, right)
    if isinstance(left, Tagged):
        return left.tag == right.tag
    if isinstance(left, tuple):
        return len(left) == len(right) and all(map(same_leaf, left, right))
    if isinstance(left, frozenset):
        # The order of a NaN's entry depends on its id, so only the contents are compared.
        return sorted(map(show, left)) == sorted(map(show, right))
    return left == right


def expect_same(native, model):
    """The module's result and the model's are the same structure with the same leaves."""
    stack = [(native, model, "result")]
    while stack:
        left, right, path = stack.pop()
        if type(left) is not type(right):
            raise Mismatch(
                f"{spell(path)}: module gave {type(left).__name__} {show(left)}, "
                f"model {type(right).__name__} {show(right)}"
            )
        if type(left) is dict:
            left_items = list(dict.items(left))
            right_items = list(dict.items(right))
            if len(left_items) != len(right_items):
                raise Mismatch(
                    f"{spell(path)}: module's dict has {len(left_items)} entries, "
                    f"model's {len(right_items)}"
                )
            for (left_key, left_value), (right_key, right_value) in zip(
                left_items, right_items, strict=True
            ):
                if not same_leaf(left_key, right_key):
                    raise Mismatch(
                        f"{spell(path)}: key {show(left_key)}, model's {show(right_key)}"
                    )
                stack.append((left_value, right_value, (path, left_key)))
        elif type(left) is list:
            if len(left) != len(right):
                raise Mismatch(
                    f"{spell(path)}: module's list has {len(left)} elements, model's {len(right)}"
                )
            stack.extend(
                (left_value, right_value, (path, index))
                for index, (left_value, right_value) in enumerate(zip(left, right, strict=True))
            )
        elif not same_leaf(left, right):
            raise Mismatch(f"{spell(path)}: module gave {show(left)}, model {show(right)}")


def expect_kept_identity(given, native, model):
    """Every kept leaf and every key of the module's result is the object given.

    Walked together with the model's result, which says which entries were masked."""
    stack = [(given, native, model, "result")]
    while stack:
        source, left, right, path = stack.pop()
        if isinstance(source, dict):
            for (key, value), (out_key, out_value), (_, model_value) in zip(
                dict.items(source), dict.items(left), dict.items(right), strict=True
            ):
                if out_key is not key:
                    raise Mismatch(f"{spell(path)}: key {show(key)} is not the object given")
                if type(model_value) is str and model_value == MASKED and value is not out_value:
                    continue  # masked by the model too: expect_same compared the text
                stack.append((value, out_value, model_value, (path, key)))
        elif isinstance(source, list):
            stack.extend(
                (value, out_value, model_value, (path, index))
                for index, (value, out_value, model_value) in enumerate(
                    zip(list.__iter__(source), left, right, strict=True)
                )
            )
        elif is_kept(source) and left is not source:
            raise Mismatch(f"{spell(path)}: {show(source)} was replaced by an equal object")


def expect_fresh_plain(given_containers, result):
    """Only plain dicts, lists and kept leaves, and no container is one of the input's."""
    seen = {id(container) for container in given_containers}
    stack = [(result, "result")]
    while stack:
        value, path = stack.pop()
        if type(value) is dict:
            if id(value) in seen:
                raise Mismatch(f"{spell(path)}: a dict of the input was returned, not a copy")
            stack.extend((item, (path, key)) for key, item in value.items())
        elif type(value) is list:
            if id(value) in seen:
                raise Mismatch(f"{spell(path)}: a list of the input was returned, not a copy")
            stack.extend((item, (path, index)) for index, item in enumerate(value))
        elif not is_kept(value):
            raise Mismatch(f"{spell(path)}: {type(value).__name__} in the result")
