"""A plain-Python statement of what mask_and_serialize returns.

It covers the data-shaped rules (which containers are copied, which leaves are kept, which
become text, which entries are masked). The faults (a dict changing size, nesting too deep)
and the reporting of a key whose str() fails are checked by their own tests instead.
"""

MASKED = "[MASKED]"
SERIALIZATION_ERROR = "[SERIALIZATION_ERROR]"


def lossy(text):
    """The text as valid Unicode: every byte of a lone surrogate's UTF-8 form becomes U+FFFD."""
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def display_text(key):
    """The text of a dict key: its str(), or a stand-in naming its type when str() raises."""
    try:
        text = str(key)
    except BaseException:
        text = f"<unprintable {type(key).__name__} object>"
    return lossy(text)


def key_text(key):
    """The lower-cased text that a dict key is matched by."""
    return str.lower(display_text(key))


def lowered_keys(sensitive_keys):
    # str.lower of the exact type: a str subclass's own lower() is never asked.
    return {str.lower(key) for key in sensitive_keys}


def is_kept_leaf(value):
    return value is None or isinstance(value, (bool, int, float, str))


def stringify(value):
    try:
        return str(value)
    except BaseException:
        return SERIALIZATION_ERROR


def walk(value, lowered):
    if isinstance(value, dict):
        return {
            key: MASKED if key_text(key) in lowered else walk(item, lowered)
            for key, item in dict.items(value)
        }
    if isinstance(value, list):
        return walk_list(value, lowered)
    if is_kept_leaf(value):
        return value
    return stringify(value)


def list_items(items):
    """The elements the walk visits, in order: those appended while it runs are never
    reached; removing some ends it early."""
    initial_length = list.__len__(items)
    index = 0
    while index < min(initial_length, list.__len__(items)):
        yield list.__getitem__(items, index)
        index += 1


def walk_list(items, lowered):
    return [walk(item, lowered) for item in list_items(items)]


def mask_and_serialize(data, sensitive_keys):
    return walk(data, lowered_keys(sensitive_keys))
