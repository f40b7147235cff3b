"""A plain-Python model of the Masker's text rules: the secret spans of a str, found left to
right, the first rule that matches at a position winning, each span replaced by [MASKED]."""

MASKED = "[MASKED]"
QUOTES = "\"'"
SCHEME_PUNCTUATION = "+-."


def is_name_character(character):
    return character.isalnum() or character in "_-."


def is_blank(character):
    return character in " \t"


class Text:
    """One text being scanned, with where its lines start and its values must end. The str() of
    bytes has its lines as escapes: `b'...'` starts a line, `\\r` and `\\n` end one."""

    def __init__(self, text, from_bytes):
        self.text = text
        self.start = 0
        self.end = len(text)
        self.from_bytes = from_bytes
        if from_bytes:
            for prefix, suffix in (
                ("b'", "'"),
                ('b"', '"'),
                ("bytearray(b'", "')"),
                ('bytearray(b"', '")'),
            ):
                if (
                    text.startswith(prefix)
                    and text.endswith(suffix)
                    and len(text) >= len(prefix) + len(suffix)
                ):
                    self.start, self.end = len(prefix), len(text) - len(suffix)
                    break

    def line_starts_at(self, at):
        if at == self.start or (at > 0 and self.text[at - 1] == "\n"):
            return True
        return self.from_bytes and at >= 2 and self.text[at - 2 : at] == "\\n"

    def line_ends_at(self, at):
        if at >= self.end or self.text[at] in "\r\n":
            return True
        return self.from_bytes and self.text[at : at + 2] in ("\\r", "\\n")

    def name_end(self, at):
        """Where the name that starts at `at` ends, or None when none starts there."""
        text = self.text
        if at > 0 and is_name_character(text[at - 1]):
            return None
        end = at
        while end < self.end and is_name_character(text[end]):
            end += 1
        return end if end > at else None

    def skip(self, at, blank):
        while at < self.end and blank(self.text[at]):
            at += 1
        return at

    def quoted_end(self, at):
        """The position of the quote closing the string whose opening quote is at `at`, or the
        end of the text when it is never closed."""
        quote = self.text[at]
        at += 1
        while at < len(self.text):
            if self.text[at] == "\\":
                at += 2
                continue
            if self.text[at] == quote:
                return at
            at += 1
        return len(self.text)

    def bracketed_end(self, at):
        """The position after the bracket closing the one at `at`, quoted strings skipped; the end
        of the text when it is never closed."""
        depth = 0
        while at < len(self.text):
            character = self.text[at]
            if character in QUOTES:
                at = self.quoted_end(at) + 1
                continue
            if character in "{[":
                depth += 1
            elif character in "}]":
                depth -= 1
                if depth == 0:
                    return at + 1
            at += 1
        return len(self.text)

    def run_end(self, at, stops):
        while at < self.end and self.text[at] not in stops and not self.text[at].isspace():
            at += 1
        return at


def header_line(text, at, matches):
    if not text.line_starts_at(at):
        return None
    end = text.name_end(at)
    if end is None or end >= text.end or text.text[end] != ":" or not matches(text.text[at:end]):
        return None
    value = text.skip(end + 1, is_blank)
    finish = value
    while not text.line_ends_at(finish):
        finish += 1
    return (value, finish, finish) if finish > value else None


def userinfo(text, at, matches):
    source = text.text
    if not (source[at].isascii() and source[at].isalpha()):
        return None
    if (
        at > 0
        and source[at - 1].isascii()
        and (source[at - 1].isalnum() or source[at - 1] in SCHEME_PUNCTUATION)
    ):
        return None
    end = at
    while (
        end < len(source)
        and source[end].isascii()
        and (source[end].isalnum() or source[end] in SCHEME_PUNCTUATION)
    ):
        end += 1
    if source[end : end + 3] != "://":
        return None
    first = end + 3
    finish = first
    while finish < len(source) and source[finish] not in "/?#@" and not source[finish].isspace():
        finish += 1
    if finish < len(source) and source[finish] == "@" and finish > first:
        return first, finish, finish
    return None


def quoted_value(text, at):
    """The secret span of a value at `at` that is a quoted string: its contents."""
    close = text.quoted_end(at)
    return (at + 1, close, close + 1) if close > at + 1 else None


def quoted_name(text, at, matches):
    source = text.text
    quote = source[at]
    if quote not in QUOTES:
        return None
    end = at + 1
    while end < len(source) and is_name_character(source[end]):
        end += 1
    if (
        end == at + 1
        or end >= len(source)
        or source[end] != quote
        or not matches(source[at + 1 : end])
    ):
        return None
    value = text.skip(end + 1, str.isspace)
    if value >= len(source) or source[value] not in ":=":
        return None
    value = text.skip(value + 1, str.isspace)
    if value >= len(source):
        return None
    if source[value] in QUOTES:
        return quoted_value(text, value)
    if source[value] in "{[":
        close = text.bracketed_end(value)
        return value, close, close
    finish = text.run_end(value, ",;&}])")
    return (value, finish, finish) if finish > value else None


def name_value(text, at, matches):
    end = text.name_end(at)
    if end is None or not matches(text.text[at:end]):
        return None
    value = text.skip(end, is_blank)
    if value >= text.end or text.text[value] != "=":
        return None
    value = text.skip(value + 1, is_blank)
    if value >= text.end:
        return None
    if text.text[value] in QUOTES:
        return quoted_value(text, value)
    finish = text.run_end(value, "&;,")
    return (value, finish, finish) if finish > value else None


def scheme_token(text, at, matches):
    source = text.text
    if at > 0 and is_name_character(source[at - 1]):
        return None
    for word in ("bearer", "basic"):
        candidate = source[at : at + len(word)]
        if candidate.isascii() and candidate.lower() == word:
            token = text.skip(at + len(word), is_blank)
            if token == at + len(word):
                return None
            finish = text.run_end(token, "")
            return (token, finish, finish) if finish > token else None
    return None


RULES = (header_line, userinfo, quoted_name, name_value, scheme_token)


def secret_spans(source, matches, from_bytes=False):
    text = Text(source, from_bytes)
    spans = []
    at = 0
    while at < len(source):
        for rule in RULES:
            found = rule(text, at, matches)
            if found is not None:
                start, finish, resume = found
                spans.append((start, finish))
                at = max(resume, at + 1)
                break
        else:
            at += 1
    return spans


def masked_text(source, matches, from_bytes=False):
    spans = secret_spans(source, matches, from_bytes)
    if not spans:
        return source
    pieces = []
    last = 0
    for start, finish in spans:
        pieces.append(source[last:start])
        pieces.append(MASKED)
        last = finish
    pieces.append(source[last:])
    return "".join(pieces)
