"""Native masking serializer and non-blocking batch manager.

Both calls raise an internal-fault exception when the module finds one of its own invariants
broken or a system call fails. It derives from ``BaseException`` (so ``except Exception`` does
not swallow it), is named ``InternalFault`` and is not an attribute of this module: catch it
only as ``BaseException``.
"""

import logging
from collections.abc import Buffer, Callable, Iterable, Sequence
from types import TracebackType
from typing import (
    Any,
    ClassVar,
    Literal,
    Self,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    TypedDict,
    final,
    overload,
)

__all__ = ["NativeBatchManager", "mask_and_serialize", "Masker", "Vector", "MaskingFilter"]

__version__: str

class BatchRecord(TypedDict):
    """One record as the worker hands it to the callback, the keys in this order.

    Only the stub knows this name: at run time each record is a plain ``dict``. Import it for
    annotations under ``typing.TYPE_CHECKING``.
    """

    collection: Any
    properties: dict[Any, Any]
    uuid: Any
    vector: list[float] | Vector | None

# A callback annotated with the plain dicts it receives, as written before BatchRecord
# existed, is accepted as well.
_Callback: TypeAlias = Callable[[list[BatchRecord]], object] | Callable[[list[dict[str, Any]]], object]
# What add_object converts into the stored float32 vector: a C float or double buffer read in
# one pass (a numpy row, an array.array, a memoryview), or any sequence of numbers.
_VectorInput: TypeAlias = Buffer | Sequence[SupportsFloat | SupportsIndex]
# The list the callback got, as on_error gets it back after the callback raised.
_Batch: TypeAlias = list[BatchRecord]

class _Stats(TypedDict):
    """What ``NativeBatchManager.stats()`` returns; the keys come in this order."""

    accepted: int
    dropped: int
    delivered: int
    failed: int
    left_out: int
    discarded: int
    batches: int
    pending: int
    errors_handled: int

@final
class NativeBatchManager:
    """Gathers records from any thread and hands them in batches to a callback.

    ``NativeBatchManager(callback, batch_threshold, flush_interval_ms)`` starts one native
    worker thread. The worker calls ``callback(batch)`` with the interpreter lock held when
    ``batch_threshold`` records are waiting, or when ``flush_interval_ms`` milliseconds have
    passed since the last flush and at least one record waits; it looks at the clock at least
    every 100 ms, so a short interval is honoured only to that resolution.

    Each record in ``batch`` is a fresh ``dict`` with the keys ``"collection"``,
    ``"properties"``, ``"uuid"`` and ``"vector"``: the objects passed to ``add_object`` (the
    same ``properties`` dict, not a copy) and the vector as a ``list[float]`` of the stored
    single-precision values, or ``None``. With the keyword ``vectors="buffer"``, the vector
    arrives instead as a ``Vector`` that took the stored values over without a copy, which
    ``numpy.asarray`` and ``numpy.stack`` read as float32 in place. The callback's return value
    is ignored. An exception it raises is not propagated: it is printed as one line on file
    descriptor 2, ``[NativeCore] ⚠️ Flush failed: Type: text``, and the worker goes on.

    The class cannot be subclassed, and its ``__module__`` is ``"builtins"``.

    ``flush()`` hands everything accepted so far to the callback and waits for it;
    ``stats()`` counts what became of every record. As a context manager, leaving the
    ``with`` block flushes and then shuts down, also when the block raised. The worker thread
    is named ``tamblor-batch``.

    Dropping the last reference without calling ``shutdown()`` never waits: the worker ends
    on its own soon after; records still waiting may be flushed before it stops, and whatever
    it holds then is dropped, not flushed. When records were still waiting, a
    ``ResourceWarning`` names how many, as an unclosed file does.

    ``max_queue`` is the queue's capacity. ``on_error(batch, exception)``, when given, is
    called on the worker right after the callback raised, with the very list it got and its
    exception, instead of the "Flush failed" line; an exception of its own gets that line.
    With ``flush_at_exit``, the interpreter's exit first hands the records still waiting to
    the callback, within its bound of 3 s, and counts on file descriptor 2 those it could not
    (``[NativeCore] ⚠️ Records left undelivered at exit: N``).

    Raises (from the constructor):
        TypeError: a missing, surplus or unknown argument, or an argument of the wrong type;
            the message names it as ``"argument 'name': ..."``; ``on_error`` not callable.
        OverflowError: ``batch_threshold``, ``flush_interval_ms`` or ``max_queue`` is
            negative or at least ``2**64`` (``max_queue``: only too large).
        ValueError: ``vectors`` is a str other than ``"list"`` and ``"buffer"``; ``max_queue``
            is less than 1.
    """

    def __new__(
        cls,
        callback: _Callback,
        batch_threshold: SupportsIndex,
        flush_interval_ms: SupportsIndex,
        *,
        vectors: Literal["list", "buffer"] = "list",
        max_queue: SupportsIndex = 10000,
        on_error: Callable[[_Batch, BaseException], object] | None = None,
        flush_at_exit: bool = False,
    ) -> Self: ...
    def add_object(
        self,
        collection: object,
        properties: dict[Any, Any],
        uuid: object = None,
        vector: _VectorInput | None = None,
    ) -> None:
        """Queue one record for the worker.

        ``collection``, ``properties`` and ``uuid`` are kept as they are, by reference;
        ``properties`` must be a ``dict`` (a subclass too). ``vector``, when given, must be a
        sequence, not a ``str``, whose elements are numbers (``__float__`` or ``__index__``);
        each is stored in single precision. A one-dimensional C ``float`` or ``double``
        buffer (a numpy row, an ``array.array``, a ``memoryview``) is read in one pass.

        Never blocks and never raises because the queue is full: when ``max_queue`` records
        are already waiting, or after ``shutdown()``, the record is silently dropped.

        Raises:
            TypeError: a missing, surplus or unknown argument, ``properties`` not a dict, or
                ``vector`` not a sequence of numbers; the message names the argument as
                ``"argument 'name': ..."``.
        """
    def put(
        self,
        collection: object,
        properties: dict[Any, Any],
        uuid: object = None,
        vector: _VectorInput | None = None,
        *,
        timeout: float | None = None,
    ) -> bool:
        """Queue one record as ``add_object`` does, but wait for room when the queue is full.

        Returns ``True`` once the record is in the queue; ``False`` when ``timeout`` seconds
        (``None``: no bound; zero or less: no wait) passed first or the manager stopped, and
        the record is then counted as dropped. Waits with the interpreter lock released.
        From inside the callback or ``on_error`` it never waits (only the worker makes room):
        it answers as ``add_object`` would, ``True`` or ``False``; so does a put that would
        make workers of several managers wait for each other in a cycle.

        Raises:
            TypeError: as ``add_object``, or ``timeout`` is not a number.
            ValueError: ``timeout`` is NaN.
            KeyboardInterrupt: or whatever else a signal handler raised while it waited; the
                record is counted as dropped.
        """
    def flush(self, timeout: float | None = None) -> bool:
        """Hand every record accepted before the call to the callback now, and wait.

        The records go out in batches of at most ``batch_threshold`` (one each for 0 or 1),
        whatever ``flush_interval_ms`` says. Returns ``True`` once the callback has returned,
        or raised, for every one of them; ``False`` when ``timeout`` seconds (``None``: no
        bound; zero or less: no wait) passed first, or when the worker stopped before (after
        ``shutdown()`` it waits for nothing). Records added during the call need not be
        waited for. From inside the callback it cannot wait for its own thread: it returns
        ``False`` at once, and the records follow as soon as the callback returns.

        Waits with the interpreter lock released; Ctrl-C interrupts it.

        Raises:
            TypeError: ``timeout`` is not a number.
            ValueError: ``timeout`` is NaN.
            KeyboardInterrupt: or whatever else a signal handler raised while it waited.
        """
    def stats(self) -> _Stats:
        """Counters since the manager was made, as one consistent snapshot.

        ``accepted`` = ``delivered`` + ``failed`` + ``left_out`` + ``discarded`` +
        ``pending``. ``dropped`` counts the records refused because the queue was full or the
        worker had stopped; ``discarded`` those released without a flush when the worker
        stopped; ``batches`` the calls of the callback; ``errors_handled`` the failed batches
        given to ``on_error`` (their records count as ``failed``).
        """
    def shutdown(self) -> None:
        """Stop the worker and wait for its thread to end.

        The interpreter lock is released while waiting, so a flush in progress can finish.
        Records still waiting are dropped, not flushed: call ``flush()`` first. A second call
        returns at once. Ctrl-C interrupts the wait; a later call waits again.

        Raises:
            InternalFault: called from inside the callback, on the worker's own thread
                (``"failed to join thread: ..."``); see the module's docstring.
            KeyboardInterrupt: or whatever else a signal handler raised while it waited.
        """
    def __enter__(self) -> Self:
        """Return the manager itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None:
        """``flush()``, then ``shutdown()``; an exception of the block goes on.

        Ctrl-C during the flush still stops the manager (a second one ends that wait); the
        first ``KeyboardInterrupt`` goes on.
        """
    def __repr__(self) -> str:
        """``<NativeBatchManager [stopped ]batch_threshold=.. flush_interval_ms=..
        max_queue=.. vectors='..' pending=..>``."""

def mask_and_serialize(data: object, sensitive_keys: Sequence[str]) -> Any:
    """Return a copy of ``data`` that is safe to log, with sensitive values masked.

    Dicts and lists are copied all the way down into fresh plain ``dict`` and ``list``
    objects (subclasses become the plain types); ``data`` itself is never changed. In every
    dict, an entry whose key's ``str()``, lower-cased, equals one of the lower-cased
    ``sensitive_keys`` gets the value ``"[MASKED]"``, and its original value is never looked
    at. Lower-casing is the full Unicode lower mapping, final sigma included, but not case
    folding: ``"STRASSE"`` does not match ``"straße"``. A key whose ``str()`` raises is matched by
    the text ``"<unprintable TYPE object>"`` (its type's name), lower-cased; its exception goes
    to ``sys.unraisablehook`` and the entry stays in the copy under its key.

    ``None``, ``bool``, ``int``, ``float`` and ``str`` values, subclasses included, come back
    as the very same objects. Any other value becomes ``str(value)``, or
    ``"[SERIALIZATION_ERROR]"`` when ``str()`` raises; that exception, whatever its type, is
    absorbed.

    ``sensitive_keys`` must be a sequence of ``str`` but not a ``str`` itself; the type
    checker cannot tell a ``str`` apart from a ``Sequence[str]``, the call refuses it.

    Raises:
        TypeError: a missing, surplus or unknown argument, or ``sensitive_keys`` that is a
            ``str``, not a sequence, or holds something other than a ``str``.
        UnicodeEncodeError: one of ``sensitive_keys`` holds a lone surrogate.
        RecursionError: the data nests deeper than ``sys.getrecursionlimit()`` levels, or a
            dict or list contains itself.
        InternalFault: a dict changed size while it was being copied (for instance by a
            ``__str__`` that a value's conversion ran); see the module's docstring.
    """

@final
class Masker:
    """A compiled masking rule: ``masker(data)`` returns a log-safe, JSON-ready copy of ``data``.

    ``Masker(sensitive_keys, *, patterns=(), deep=True, str_keys=True, words=True,
    strings=True, item_types=())`` lower-cases the keys and compiles the patterns once; the
    object is immutable and may be called from any number of threads at once.
    ``sensitive_keys`` are matched exactly as ``mask_and_serialize`` matches them. ``patterns``
    are wildcards matched against the whole lower-cased key text, themselves lower-cased:
    ``*`` any run of characters, ``?`` one character, ``[...]`` one character of a class
    (``[!...]`` one not in it, ``a-z`` a range).

    With ``deep``, the copy also walks what ``mask_and_serialize`` turns into text: a named
    tuple and a dataclass instance become a dict of their fields, any other ``Mapping`` a
    dict (a sensitive key's value is never read), a tuple or other ``Sequence`` (but not
    ``str``, ``bytes``, ``bytearray``, ``memoryview`` or ``range``) and a set a list; then
    pydantic models, attrs instances, msgspec Structs, ``SimpleNamespace`` and
    ``argparse.Namespace``, exceptions, ``email.message.Message``, werkzeug's ``Headers``,
    the ``item_types`` and dict views. A field with ``repr=False`` is ``"[MASKED]"``. A
    container that raises while it is read becomes ``"[SERIALIZATION_ERROR]"`` as a whole; a
    container met again on its own path ``"[CYCLE]"``, a level past the depth bound
    ``"[TOO_DEEP]"``. With ``str_keys``, every key of the copy is a ``str``: the text it was
    matched by; of keys with the same text, the first keeps its place and the last its value.
    With ``words``, a key also matches by its words (``X-Api-Key`` by ``api_key``); with
    ``strings``, secrets inside every ``str`` of the copy are masked (header lines, URL
    userinfo, quoted and ``name=value`` pairs, ``Bearer`` and ``Basic`` tokens).

    ``Masker(keys, deep=False, str_keys=False, words=False, strings=False)(data)`` is
    ``mask_and_serialize(data, keys)``.

    Raises (from the constructor):
        TypeError: a missing, surplus or unknown argument, or ``sensitive_keys`` or
            ``patterns`` that is a ``str``, not a sequence, or holds something other than a
            ``str``; the message names the argument as ``"argument 'name': ..."``; or
            ``item_types`` that is not a tuple of types.
        UnicodeEncodeError: a sensitive key or a pattern holds a lone surrogate.
        ValueError: a pattern has a ``[`` without its closing ``]`` or an empty class
            (``"invalid pattern 'PATTERN': ..."``).
    """

    def __new__(
        cls,
        sensitive_keys: Sequence[str],
        *,
        patterns: Sequence[str] = (),
        deep: bool = True,
        str_keys: bool = True,
        words: bool = True,
        strings: bool = True,
        item_types: tuple[type, ...] = (),
    ) -> Self: ...
    def __call__(self, data: object) -> Any:
        """Return the masked copy of ``data``; ``data`` itself is never changed.

        Raises:
            RecursionError: with ``deep=False``, the data nests deeper than
                ``sys.getrecursionlimit()`` containers, or a container contains itself.
            InternalFault: a dict changed size while it was being copied; see the module's
                docstring.
        """
    def walks(self, value: object, /) -> bool:
        """Whether ``masker(value)`` walks ``value`` (a container or record it copies) rather
        than keeping it as it is or turning it into its ``str()``.

        A logging filter masks only the arguments for which this is True, so that scalars
        keep their formats (``%.2f`` of a ``Decimal``). True also when the test of the
        value's kind raises: its copy is then ``"[SERIALIZATION_ERROR]"``.
        """
    @property
    def sensitive_keys(self) -> tuple[str, ...]:
        """The sensitive keys as they were given."""
    @property
    def patterns(self) -> tuple[str, ...]:
        """The key patterns as they were given."""
    @property
    def words(self) -> bool:
        """Whether keys also match a sensitive key by their words."""
    @property
    def strings(self) -> bool:
        """Whether secrets inside the str values of the copy are masked."""
    @property
    def item_types(self) -> tuple[type, ...]:
        """The types read through ``.items()`` into a dict, as they were given."""

@final
class MaskingFilter:
    """A logging filter that masks every record it passes with a ``Masker``, and lets it pass.

    ``handler.addFilter(MaskingFilter(masker))`` (or ``logger.addFilter``) replaces, before any
    formatter reads them: each argument of ``record.args`` that ``masker.walks()``, and each
    ``str`` one when the Masker's ``strings`` is on, by its masked copy (a tuple stays a tuple;
    other scalars stay the very objects, so ``%.2f`` of a ``Decimal`` still works); in the
    mapping of a ``%(name)s`` message, the values the Masker walks or masks; a message that is
    not a ``str`` and that the Masker walks; and each field that ``extra=`` added. With
    ``strings`` on, a ``str`` message in which the text rules find a secret is replaced by its
    rendering (``record.getMessage()``, the arguments masked first), masked, and ``record.args``
    becomes ``()``; a ``str`` message that holds none is never changed.

    Raises (from the constructor):
        TypeError: ``masker`` is missing or not a ``Masker``
            (``"argument 'masker': ..."``), or more arguments are given.
    """

    def __new__(cls, masker: Masker) -> Self: ...
    def filter(self, record: logging.LogRecord, /) -> bool:
        """Mask ``record`` in place and return ``True``.

        Raises what ``masker(value)`` raises for one of the values it masks, and:
            AttributeError: ``record`` has no ``msg``, ``args`` or ``__dict__``.
        """
    @property
    def masker(self) -> Masker:
        """The ``Masker`` the filter masks with."""

@final
class Vector(Sequence[float]):
    """An immutable sequence of single-precision floats.

    ``Vector(values)`` takes what ``add_object`` takes as ``vector`` (a sequence of numbers
    other than a ``str``, or a float or double buffer), narrowed the same way. A manager made
    with ``vectors="buffer"`` delivers each record's vector as one, holding the very storage
    the record had. Its items are Python floats, each the float32 value widened exactly;
    slicing gives a new ``Vector``. It exports a read-only buffer (format ``"f"``, one
    dimension, contiguous), so ``memoryview(v)``, ``numpy.asarray(v)`` and ``numpy.stack`` of
    several see the floats where they are; the storage lives as long as the ``Vector`` or any
    view of it. ``==`` compares element by element (NaN differs from NaN); a ``Vector`` is not
    hashable. It is registered as a ``collections.abc.Sequence``.

    Raises (from the constructor):
        TypeError: ``values`` is a ``str``, not a sequence or holds something that is not a
            number; the message names it as ``"argument 'values': ..."``.
    """

    def __new__(cls, values: Sequence[SupportsFloat | SupportsIndex] | Buffer) -> Self: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> float: ...
    @overload
    def __getitem__(self, key: slice, /) -> Vector: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def tolist(self) -> list[float]:
        """Return the values as a list of Python floats."""
    @staticmethod
    def stack(vectors: Iterable[Vector], /) -> memoryview:
        """Return the Vectors as one read-only float32 matrix.

        The result is a C-contiguous ``memoryview`` of format ``"f"`` and shape
        ``(len(vectors), length)``. Rows that lie one after another in memory, as a batch's
        vectors in buffer mode usually do, are viewed where they are and kept alive by the view;
        others are copied once.

        Raises:
            ValueError: no Vector, or Vectors of more than one length.
            TypeError: an item is not a ``Vector``, or ``vectors`` is not iterable.
        """
    def __reduce__(self) -> tuple[type[Vector], tuple[list[float]]]:
        """Pickle as ``Vector(self.tolist())``, bit for bit."""
