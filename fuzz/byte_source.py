"""Turns the fuzzer's bytes into choices.

The decoding is our own rather than atheris' FuzzedDataProvider, so that a saved input replays
the same way in an interpreter that has no atheris at all (the regression tests run against the
ordinary build). An exhausted input reads as zero bytes, and every caller lists its cheapest
choice first, so the tail of any input decodes into small, terminating shapes.
"""

import struct


class ByteSource:
    def __init__(self, data: bytes):
        self._data = data
        self._at = 0

    def byte(self) -> int:
        if self._at >= len(self._data):
            return 0
        value = self._data[self._at]
        self._at += 1
        return value

    def below(self, bound: int) -> int:
        """A number in [0, bound), from as many bytes as the bound needs."""
        if bound <= 1:
            return 0
        value = 0
        span = 1
        while span < bound:
            value = value * 256 + self.byte()
            span *= 256
        return value % bound

    def between(self, low: int, high: int) -> int:
        return low + self.below(high - low + 1)

    def one_in(self, odds: int) -> bool:
        return self.below(odds) == 0

    def pick(self, options):
        return options[self.below(len(options))]

    def raw(self, length: int) -> bytes:
        return bytes(self.byte() for _ in range(length))

    def double(self) -> float:
        """Any IEEE double, NaNs and infinities included."""
        return struct.unpack("<d", self.raw(8))[0]
