"""An enrolment store: templates kept in a database, loaded into a :class:`tavro.Gallery`.

One interface over two back ends, chosen by the URL given to :func:`open`: a file path or
``sqlite:///PATH`` (SQLite, the embedded default; ``sqlite:////abs/path.db`` for an absolute
path) and ``postgresql://user:password@host:port/dbname`` (PostgreSQL, through psycopg2). The
store creates its tables itself and checks their schema version on every open.

    with tavro.store.open("gallery.db") as store:
        store.enroll("alice-1", tavro.extract(tavro.load_image("alice-1.png")))
        gallery = store.load()

Every write is one transaction: an entry is stored whole or not at all, and
:meth:`Store.enroll_many` stores all its entries or none, also when the process is killed.
Templates the reader refuses are refused at enrolment. :meth:`Store.load` checks every entry's
SHA-256 and leaves out, with a warning, the entries whose bytes changed. Errors raise
:class:`StoreError`; a URL's password never appears in a message or a repr.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import datetime
import hashlib
import itertools
import os
import struct
import sys
import time
import warnings
from typing import Any, Callable, Iterable, Iterator, Union

import numpy as np

from .. import Gallery, ReaderOutcome, Template, TavroError, extract, read_template
from ._backends import SCHEMA_VERSION, StoreError, connect, redact

__all__ = ["open", "Store", "Entry", "StoreError", "StoreWarning", "LoadedGallery", "shard_of",
           "SCHEMA_VERSION"]

#: What :meth:`Store.enroll` takes: a template's bytes (or a :class:`tavro.Template`), or a
#: grey image (a 2-D uint8 numpy array), extracted first.
TemplateOrImage = Union[bytes, bytearray, memoryview, Template, np.ndarray]

DEFAULT_TIMEOUT = 10.0

_COLUMNS = "id, template, outcome, format, minutiae, enrolled_at, finger, label, sha256"
_INSERT = f"INSERT INTO tavro_templates ({_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
_UPSERT = _INSERT + " ON CONFLICT (id) DO UPDATE SET " + ", ".join(
    f"{c} = excluded.{c}" for c in _COLUMNS.split(", ")[1:])
# Rows are written, and looked up before writing, in chunks of this many.
_CHUNK = 500
# A shard's templates are fetched by id, this many ids (bound parameters) to a statement.
_SHARD_BATCH = 500


class StoreWarning(UserWarning):
    """An entry left out when loading: its bytes no longer match its checksum, or the reader
    refuses them."""


def _check_shards(shards: Any) -> None:
    if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
        raise ValueError(f"shards must be a whole number, 1 or more, not {shards!r}")


_HEAD = struct.Struct(">Q")  # the first 8 bytes of a digest, big-endian


def shard_of(id: str, shards: int) -> int:
    """The shard (0..shards-1) an id falls in among ``shards``: the first 8 bytes of the SHA-256
    of its UTF-8 bytes, big-endian, modulo ``shards``. The same on every machine."""
    _check_shards(shards)
    return _HEAD.unpack_from(hashlib.sha256(id.encode("utf-8")).digest())[0] % shards


def _shards_of(ids: list[str], shards: int) -> list[int]:
    """:func:`shard_of` of many ids: the same numbers, with the per-call work lifted out of the
    loop."""
    digest, head = hashlib.sha256, _HEAD.unpack_from
    return [head(digest(id.encode("utf-8")).digest())[0] % shards for id in ids]


@dataclasses.dataclass(frozen=True)
class Entry:
    """One stored entry, every column of it.

    ``template`` holds the bytes exactly as enrolled, ``outcome`` and ``format`` what the reader
    found in them, ``minutiae`` the count it read, ``enrolled_at`` the UTC time of enrolment
    (``YYYY-MM-DDTHH:MM:SS.ffffffZ``), ``finger`` and ``label`` what the caller gave (None when
    not given) and ``sha256`` the checksum stored with the bytes.
    """

    id: str
    template: bytes = dataclasses.field(repr=False)
    outcome: int
    format: str
    minutiae: int
    enrolled_at: str
    finger: int | None
    label: str | None
    sha256: str

    @property
    def intact(self) -> bool:
        """Whether the bytes still match the stored checksum."""
        return hashlib.sha256(self.template).hexdigest() == self.sha256


def _load_gallery(templates: list, compact: bool, ids: list, left_out: list) -> "LoadedGallery":
    return LoadedGallery(templates, compact=compact, ids=ids, left_out=left_out)


class LoadedGallery(Gallery):
    """The :class:`tavro.Gallery` :meth:`Store.load` gives: its :attr:`ids` are the entries'
    ids, and :attr:`left_out` lists the entries of the shard it did not take, as
    ``(id, reason)``."""

    __slots__ = ("_left_out",)

    def __init__(self, templates, *, compact: bool = False, ids=None,
                 left_out: Iterable[tuple[str, str]] = (), skip_refused: bool = False) -> None:
        super().__init__(templates, compact=compact, ids=ids, skip_refused=skip_refused)
        self._left_out = [tuple(x) for x in left_out]

    @property
    def left_out(self) -> list[tuple[str, str]]:
        """The shard's entries left out: their id and why (a checksum mismatch, or the
        reader's refusal)."""
        return list(self._left_out)

    def __reduce__(self):
        return (_load_gallery, ([self.template_bytes(k) for k in range(len(self))],
                                self.compact, list(self.ids or ()), self._left_out))

    def __repr__(self) -> str:
        extra = f", {len(self._left_out)} left out" if self._left_out else ""
        return f"LoadedGallery({len(self)} templates{extra})"


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _check_text(what: str, value: Any, *, empty: bool) -> None:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a string, not {type(value).__name__}")
    if not empty and not value:
        raise ValueError(f"{what} is empty")
    if "\x00" in value:
        raise ValueError(f"{what} {value!r} holds a NUL character")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{what} {value!r} is not valid Unicode text") from None


def _row(id: str, data: TemplateOrImage, finger: int | None = None,
         label: str | None = None) -> tuple:
    """The row of one entry, the template read (an image extracted) and checked first."""
    _check_text("an id", id, empty=False)
    if finger is not None and (isinstance(finger, bool) or not isinstance(finger, int)
                               or not 0 <= finger <= 10):
        raise ValueError(f"finger of {id!r} must be a finger position 0..10 or None, "
                         f"not {finger!r}")
    if label is not None:
        _check_text(f"the label of {id!r}", label, empty=True)
    if isinstance(data, Template):
        template = data
    elif isinstance(data, (bytes, bytearray, memoryview)):
        try:
            template = read_template(data)
        except TavroError as e:
            raise StoreError(f"{id!r} not enrolled: {e}", e.code) from None
    elif isinstance(data, np.ndarray):
        try:
            template = read_template(extract(data))
        except TavroError as e:
            raise StoreError(f"{id!r} not enrolled: extraction failed: {e}", e.code) from None
    else:
        raise TypeError(f"{id!r}: a template must be bytes, a Template or a 2-D uint8 image "
                        f"array, not {type(data).__name__} (read files with "
                        "tavro.read_template_file or tavro.load_image)")
    raw = template.data
    return (id, raw, int(template.outcome), template.format, len(template), _now(), finger,
            label, hashlib.sha256(raw).hexdigest())


def _entry(row: tuple) -> Entry:
    id, data, outcome, fmt, minutiae, enrolled_at, finger, label, sha = row
    try:
        outcome = ReaderOutcome(outcome)
    except ValueError:
        pass
    return Entry(id, bytes(data), outcome, fmt, minutiae, enrolled_at, finger, label, sha)


# --- rows read back ---------------------------------------------------------------------------
# A row changed past the store (a column retyped, a NOT NULL dropped, a value written as another
# type) is reported on its own, by its id and what is wrong with it, and every other row is read.

def _kind(value: Any) -> str:
    """The type of a value read from a row, in the databases' words."""
    if value is None:
        return "NULL"
    if isinstance(value, int):
        return "an INTEGER"
    if isinstance(value, float):
        return "a REAL"
    if isinstance(value, str):
        return "TEXT"
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "a BLOB"
    return f"a {type(value).__name__}"


def _is_utf8(text: str) -> bool:
    """False for text read from TEXT bytes that are not UTF-8 (kept as surrogates)."""
    if text.isascii():
        return True
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _shown_id(value: Any) -> str:
    """How a row's id is named when the row is left out: the id itself when it is text, its bytes
    as ``\\xHH`` where they are not UTF-8, a BLOB as its SQL literal ``x'hex'``, a number as
    written, NULL as ``NULL``."""
    if isinstance(value, str):
        return value if _is_utf8(value) else \
            value.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    if value is None:
        return "NULL"
    if isinstance(value, (bytes, bytearray, memoryview)):
        return f"x'{bytes(value).hex()}'"
    return repr(value) if isinstance(value, float) else str(value)


def _id_problem(value: Any) -> str | None:
    """Why a row's id is not an id (None when it is): ids are UTF-8 text."""
    if isinstance(value, str):
        return None if _is_utf8(value) else "the id is not UTF-8 text"
    return "the id is NULL" if value is None else f"the id is {_kind(value)}, not text"


def _template_of(value: Any) -> tuple[bytes | None, str | None]:
    """A row's template bytes, or why there are none. A template stored as TEXT is its bytes."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value), None
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape"), None
    return None, ("the template is NULL" if value is None
                  else f"the template is {_kind(value)}, not bytes")


def _checksum_problem(value: Any) -> str | None:
    if isinstance(value, str):
        return None
    return "the checksum is NULL" if value is None else f"the checksum is {_kind(value)}, not text"


def _stored(id: Any, data: Any, sha: Any) -> tuple[bytes | None, str | None]:
    """The template of a row to load, or why the row is left out."""
    why = _id_problem(id)
    if why is not None:
        return None, why
    template, why = _template_of(data)
    if why is None:
        why = _checksum_problem(sha)
    if why is not None:
        return None, why
    if hashlib.sha256(template).hexdigest() != sha:
        return None, "checksum mismatch: the stored bytes changed"
    return template, None


# The columns of an entry after id and template: name in messages, integer (or text), nullable.
_ENTRY_COLUMNS = (("outcome", True, False), ("format", False, False), ("minutiae", True, False),
                  ("enrolled_at", False, False), ("finger", True, True), ("label", False, True),
                  ("checksum", False, False))


def _entry_or_problem(row: tuple) -> tuple[Entry | None, str | None]:
    """The entry a row holds, or why it holds none (its bytes may still not match their
    checksum: :attr:`Entry.intact` tells)."""
    id, data, outcome, fmt, minutiae, enrolled_at, finger, label, sha = row
    # The rows the store wrote, told at a glance: ASCII text where the store writes ASCII.
    if (type(id) is str and type(data) is bytes and type(outcome) is int
            and type(minutiae) is int and (finger is None or type(finger) is int)
            and (label is None or (type(label) is str and _is_utf8(label)))
            and type(fmt) is str and type(enrolled_at) is str and type(sha) is str
            and fmt.isascii() and enrolled_at.isascii() and sha.isascii() and _is_utf8(id)):
        return _entry(row), None
    why = _id_problem(row[0])
    if why is not None:
        return None, why
    template, why = _template_of(row[1])
    if why is not None:
        return None, why
    for (name, integer, nullable), value in zip(_ENTRY_COLUMNS, row[2:]):
        if value is None:
            if not nullable:
                return None, f"the {name} is NULL"
        elif integer:
            if isinstance(value, bool) or not isinstance(value, int):
                return None, f"the {name} is {_kind(value)}, not an integer"
        elif not isinstance(value, str):
            return None, f"the {name} is {_kind(value)}, not text"
        elif not _is_utf8(value):
            return None, f"the {name} is not UTF-8 text"
    return _entry((row[0], template, *row[2:])), None


class _Progress:
    """The progress line on stderr (count done / total, rate), or a caller's function."""

    def __init__(self, progress, total: int | None) -> None:
        self.total = total
        self.start = time.monotonic()
        self.last = 0.0
        self.call = progress if callable(progress) else None
        if progress is None:
            progress = sys.stderr is not None and sys.stderr.isatty()
        self.line = self.call is None and bool(progress)
        self.shown = False

    def __call__(self, done: int, final: bool = False) -> None:
        if self.call is not None:
            self.call(done, self.total)
            return
        if not self.line:
            return
        now = time.monotonic()
        if not final and now - self.last < 0.1:
            return
        self.last = now
        rate = done / (now - self.start) if now > self.start else 0.0
        total = "" if self.total is None else f" / {self.total}"
        sys.stderr.write(f"\r{done}{total} enrolled, {rate:.0f}/s")
        if final:
            sys.stderr.write("\n")
        sys.stderr.flush()
        self.shown = True


class Store:
    """An open enrolment store (made by :func:`open`). Close it, or use it as a context manager.

    A store is used by one thread at a time; open one for each thread or process. Other
    processes may read and write the same store at once: a writer waits up to ``timeout``
    seconds for another's transaction, then raises ``StoreError("store is busy ...")``.
    """

    def __init__(self, url, *, timeout: float = DEFAULT_TIMEOUT) -> None:
        self._db = connect(url, timeout)
        self._sql = self._db.sql

    @property
    def url(self) -> str:
        """The store's URL, its password replaced by ``***``."""
        return self._db.url

    @property
    def backend(self) -> str:
        """``"sqlite"`` or ``"postgresql"``."""
        return self._db.name

    def _open(self):
        if self._db is None:
            raise StoreError("the store is closed")
        return self._db

    def enroll(self, id: str, template_or_image: TemplateOrImage, *, finger: int | None = None,
               label: str | None = None, replace: bool = False) -> Entry:
        """Enrols one entry and returns it as stored.

        ``template_or_image`` is a template's bytes (stored exactly as given) or a
        :class:`tavro.Template`, or a grey image (2-D uint8 array), extracted first. A template
        the reader refuses, or an image the extraction fails on, raises :class:`StoreError`
        with the reason and the reader's (or extraction's) code, and nothing is stored. An id
        that exists raises ``StoreError("id exists ...")`` unless ``replace`` is true.
        """
        row = _row(id, template_or_image, finger, label)
        self._write([row], replace, None)
        return _entry(row)

    def enroll_many(self, items: Iterable[tuple], *, replace: bool = False,
                    progress: bool | Callable[[int, int | None], Any] | None = None,
                    threads: int = 0) -> int:
        """Enrols many entries in one transaction: all of them, or (on any error) none.

        Each item is ``(id, template_or_image)``, ``(id, template_or_image, finger)`` or
        ``(id, template_or_image, finger, label)``, taken as :meth:`enroll` takes them; an id
        given twice is refused. Images are extracted on ``threads`` threads (0: one per core).
        ``progress`` shows a line on stderr with the count done, of the total, and the rate
        (None: when stderr is a terminal), or is a function called with (done, total) as the
        work goes on (total None when ``items`` has no length). Returns the number of entries
        enrolled. The store's write lock is held from the first item to the last.
        """
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 0:
            raise ValueError(f"threads must be 0 or more, not {threads!r}")
        total = len(items) if hasattr(items, "__len__") else None  # type: ignore[arg-type]
        shown = _Progress(progress, total)
        pool = None

        def checked(k: int, item) -> tuple:
            if not isinstance(item, (tuple, list)) or not 2 <= len(item) <= 4:
                raise TypeError(f"item {k} must be (id, template_or_image[, finger[, label]])")
            return tuple(item)

        def rows() -> Iterator[tuple]:
            nonlocal pool
            numbered = enumerate(items)
            while True:
                batch = [checked(k, item) for k, item in itertools.islice(numbered, _CHUNK)]
                if not batch:
                    return
                images = [k for k, item in enumerate(batch) if isinstance(item[1], np.ndarray)]
                if len(images) > 1 and threads != 1:
                    if pool is None:
                        pool = concurrent.futures.ThreadPoolExecutor(threads or os.cpu_count())
                    made = dict(zip(images, pool.map(lambda k: _row(*batch[k]), images)))
                else:
                    made = {}
                for k, item in enumerate(batch):
                    yield made[k] if k in made else _row(*item)

        try:
            done = self._write(rows(), replace, shown)
        finally:
            if pool is not None:
                pool.shutdown(cancel_futures=True)
            if shown.shown:
                sys.stderr.write("\n")
        return done

    def _write(self, rows: Iterable[tuple], replace: bool, shown: _Progress | None) -> int:
        db = self._open()
        seen: set[str] = set()
        done = 0
        statement = _UPSERT if replace else _INSERT
        with db.write() as cur:
            chunk: list[tuple] = []

            def flush() -> None:
                nonlocal done
                if not replace:
                    ids = [r[0] for r in chunk]
                    cur.execute(f"SELECT id FROM tavro_templates WHERE id IN "
                                f"({', '.join('?' * len(ids))}) ORDER BY id", tuple(ids))
                    found = cur.fetchall()
                    if found:
                        raise StoreError(f"id exists: {found[0][0]!r} (enrolled before; "
                                         "replace=True replaces it)")
                try:
                    cur.executemany(statement, chunk)
                except Exception as e:
                    if db.is_conflict(e):
                        raise StoreError("id exists: enrolled by another client meanwhile") \
                            from None
                    raise
                done += len(chunk)
                chunk.clear()
                if shown is not None:
                    shown(done)

            for row in rows:
                if row[0] in seen:
                    raise StoreError(f"id {row[0]!r} given twice")
                seen.add(row[0])
                chunk.append(row)
                if len(chunk) == _CHUNK:
                    flush()
            if chunk:
                flush()
        if shown is not None:
            shown(done, final=True)
            shown.shown = False  # the final call ended the line
        return done

    def remove(self, id: str) -> None:
        """Removes the entry; ``KeyError`` when there is none with that id."""
        _check_text("an id", id, empty=False)
        with self._open().write() as cur:
            cur.execute("DELETE FROM tavro_templates WHERE id = ?", (id,))
            if cur.rowcount == 0:
                raise KeyError(id)

    def get(self, id: str) -> Entry:
        """The entry with that id, every column; ``KeyError`` when there is none."""
        _check_text("an id", id, empty=False)
        rows = self._open().query(f"SELECT {_COLUMNS} FROM tavro_templates WHERE id = ?", (id,))
        if not rows:
            raise KeyError(id)
        entry, why = _entry_or_problem(rows[0])
        if entry is None:
            raise StoreError(f"store {self.url}: entry {id!r} cannot be read: {why}")
        return entry

    def __contains__(self, id: object) -> bool:
        if not isinstance(id, str) or not id:
            return False
        return bool(self._open().query("SELECT 1 FROM tavro_templates WHERE id = ?", (id,)))

    def __len__(self) -> int:
        return int(self._open().query("SELECT COUNT(*) FROM tavro_templates")[0][0])

    def __iter__(self) -> Iterator[Entry]:
        """Every entry, in id order (bytewise on both back ends). A row that holds no entry (an id
        that is not text, a template or another required column that is NULL or of another
        type) is skipped and named, with the reason, in a :class:`StoreWarning`."""
        for row in self._open().stream(f"SELECT {_COLUMNS} FROM tavro_templates ORDER BY id"):
            entry, why = _entry_or_problem(row)
            if entry is None:
                warnings.warn(f"store {self.url}: entry {_shown_id(row[0])!r} left out: {why}",
                              StoreWarning, stacklevel=2)
                continue
            yield entry

    def load(self, shard: int = 0, shards: int = 1, *, compact: bool = False) -> LoadedGallery:
        """The gallery of the entries in shard ``shard`` of ``shards`` (see :func:`shard_of`),
        in id order; its :attr:`~tavro.Gallery.ids` name them.

        Each entry's SHA-256 is checked: an entry whose bytes no longer match, or that the
        reader refuses, is left out, listed in :attr:`LoadedGallery.left_out` and named in a
        :class:`StoreWarning`. ``compact`` is :class:`tavro.Gallery`'s.
        """
        _check_shards(shards)
        if isinstance(shard, bool) or not isinstance(shard, int) or not 0 <= shard < shards:
            raise ValueError(f"shard must be 0..{shards - 1}, not {shard!r}")
        return self._load_shards([shard], shards, compact)[shard]

    def load_shards(self, shards: Iterable[int], of: int, *,
                    compact: bool = False) -> dict[int, LoadedGallery]:
        """The galleries of several shards of ``of``, read in one pass: the ids are read and
        hashed once, and the templates of all the shards asked for fetched together, from one
        state of the store. Returns ``{shard: gallery}`` in the order given; each gallery is
        the one :meth:`load` gives for that shard (the same ids in the same order, the same
        :attr:`LoadedGallery.left_out` and a :class:`StoreWarning` for each shard that left
        entries out)."""
        _check_shards(of)
        wanted = list(shards)
        for k in wanted:
            if isinstance(k, bool) or not isinstance(k, int) or not 0 <= k < of:
                raise ValueError(f"a shard must be 0..{of - 1}, not {k!r}")
        if len(set(wanted)) != len(wanted):
            raise ValueError(f"a shard is asked for twice in {wanted!r}")
        return self._load_shards(wanted, of, compact)

    def _load_shards(self, wanted: list[int], shards: int,
                     compact: bool) -> dict[int, LoadedGallery]:
        out: dict[int, LoadedGallery] = {}
        if not wanted:
            return out
        db = self._open()

        def build(k: int, ids: list, templates: list, left_out: list) -> None:
            result = LoadedGallery(templates, compact=compact, ids=ids, skip_refused=True)
            templates.clear()
            for index, _code, reason in result.refusals:
                left_out.append((ids[index], f"template refused: {reason}"))
            left_out.sort()
            result._left_out = left_out
            if left_out:
                named = "; ".join(f"{id!r}: {why}" for id, why in left_out[:20])
                more = f" and {len(left_out) - 20} more" if len(left_out) > 20 else ""
                warnings.warn(f"store {self.url}: {len(left_out)} entries left out of the gallery "
                              f"({named}{more})", StoreWarning, stacklevel=4)
            out[k] = result

        with db.snapshot() as read:
            if shards == 1:
                rows = ((*row, 0) for row in
                        read("SELECT id, template, sha256 FROM tavro_templates ORDER BY id"))
            else:
                rows = self._shard_rows(read, wanted, shards)
            # The rows come shard by shard: each shard's gallery is built once its rows are
            # read, so that only one shard's template bytes are held at a time.
            current: int | None = None
            ids: list[str] = []
            templates: list[bytes] = []
            left_out: list[tuple[str, str]] = []
            for id, data, sha, k in rows:
                if k != current:
                    if current is not None:
                        build(current, ids, templates, left_out)
                    current, ids, templates, left_out = k, [], [], []
                template, why = _stored(id, data, sha)
                if why is not None:
                    left_out.append((_shown_id(id), why))
                    continue
                ids.append(id)
                templates.append(template)
            if current is not None:
                build(current, ids, templates, left_out)
        for k in wanted:
            if k not in out:  # a shard without entries
                build(k, [], [], [])
        return {k: out[k] for k in wanted}

    @staticmethod
    def _shard_rows(read, wanted: list[int], shards: int) -> Iterator[tuple]:
        """The rows of the wanted shards, each with its shard as a fourth field: the ids alone
        are read and each hashed once, then each wanted shard's templates fetched in turn, in
        id order, a batch of ids at a time (each batch in id order, the batches one after the
        other)."""
        ids = [id for (id,) in read("SELECT id FROM tavro_templates ORDER BY id")]
        # The rows whose id is not an id, each in the shard of the name it is reported by, are
        # not fetched: they are left out by their id alone.
        damaged: dict[int, list] = {k: [] for k in wanted}
        try:
            hashed = _shards_of(ids, shards)
        except (AttributeError, UnicodeEncodeError):
            for id in ids:
                if _id_problem(id) is not None:
                    part = damaged.get(shard_of(_shown_id(id), shards))
                    if part is not None:
                        part.append(id)
            ids = [id for id in ids if _id_problem(id) is None]
            hashed = _shards_of(ids, shards)
        parts: dict[int, list[str]] = {k: [] for k in wanted}
        for id, k in zip(ids, hashed):
            part = parts.get(k)
            if part is not None:
                part.append(id)
        del ids, hashed
        for k in wanted:
            for id in damaged.pop(k):
                yield id, None, None, k
            chosen = parts.pop(k)
            for start in range(0, len(chosen), _SHARD_BATCH):
                batch = chosen[start:start + _SHARD_BATCH]
                for id, data, sha in read(f"SELECT id, template, sha256 FROM tavro_templates "
                                          f"WHERE id IN ({', '.join('?' * len(batch))}) "
                                          f"ORDER BY id", tuple(batch)):
                    yield id, data, sha, k

    def close(self) -> None:
        """Closes the connection (again: nothing)."""
        if self._db is not None:
            self._db.close()
            self._db = None

    def __enter__(self) -> "Store":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "" if self._db is not None else ", closed"
        return f"Store({self.url!r}{state})"


def open(url, *, timeout: float = DEFAULT_TIMEOUT) -> Store:  # noqa: A001 - the module's verb
    """Opens (creating when missing) the store a URL names: a file path or ``sqlite:///PATH``
    (SQLite; the file is made with mode 0600), or ``postgresql://user:password@host:port/db``
    (``postgres://`` too; query parameters go to the connection). ``timeout`` is how many
    seconds a write waits for another writer before ``StoreError("store is busy ...")`` (and,
    for PostgreSQL, the connection timeout). Raises :class:`StoreError` for another scheme, a
    store that cannot be opened, or a schema version this package does not read."""
    return Store(url, timeout=timeout)
