"""Fingerprint templates in Python: extraction, the template reader, matching and 1:N search.

The functions and classes here wrap the TavroApi library (the same code as the C exports):

- :func:`extract` turns an 8-bit grey image into an ISO/IEC 19794-2 record;
- :func:`read_template` reads any template the library reads (ISO, ANSI INCITS 378, compact;
  plain or scrambled; the standard records of every edition, resolution and number of finger
  views, converted on reading where the matcher's reader would refuse or misread them) into a
  :class:`Template`; :func:`read_template_file` reads a template's bytes from a file as
  ``FP_LoadISOminutia`` and ``FP_LoadM1minutia`` do;
- :func:`convert` writes a template as a standard record of any edition;
- :func:`match` scores two templates at a security level, as ``FP_CodeMatch`` (or, with
  ``rotations``, ``FP_CodeMatchEx``) does;
- :class:`Gallery` and :func:`identify` search a gallery read once for a probe (1:N);
- :func:`load_image` reads every image format the ``tavro`` tool reads;
- :mod:`tavro.distributed` (imported on its own, it needs Dask) searches a gallery spread over
  the workers of a Dask cluster.
- :mod:`tavro.synth` (imported on its own) makes synthetic fingerprints with their ground truth
  and measures the extraction against their true minutiae, and :mod:`tavro.realism` puts a
  synthetic set beside real ones.

Bad input raises an exception that says why (:class:`TavroError` for failures the library
reports with a code, ``TypeError``/``ValueError`` for wrong arguments). Extraction, matching and
searches release the GIL while they work, so Python threads run them in parallel; templates and
galleries never change once made and may be shared between threads.
"""

from __future__ import annotations

import dataclasses
import enum
import os
import stat
from typing import Any, Iterable, NamedTuple, Sequence, Union

import numpy as np

from ._errors import TavroError
from . import _tavro

# The library's version (the build's project version), also the package's.
__version__: str = _tavro.__version__

__all__ = [
    "__version__",
    "TavroError",
    "ReaderOutcome",
    "MatchResult",
    "Candidate",
    "Template",
    "FingerView",
    "EDITIONS",
    "Gallery",
    "MINUTIA_DTYPE",
    "SECURITY_THRESHOLDS",
    "NO_FINGER",
    "FingerPresence",
    "extract",
    "finger_presence",
    "read_template",
    "read_template_file",
    "convert",
    "match",
    "identify",
    "load_image",
    "looks_like_image",
    "draw_minutiae",
    "security_threshold",
]


class ReaderOutcome(enum.IntEnum):
    """Which format, and which scrambling, the template reader found (the library's values).

    ``ISO_KEY_B`` and ``ANSI_KEY_B`` are the reader's last try, after the plain and key-A
    blocks failed the frame check. When the key-B block fails it too, the block is damaged, or
    scrambled with another key: :attr:`Template.damaged` is then true, and the template holds
    only the minutiae before the first one outside the frame.
    """

    ISO_PLAIN = 1
    ANSI_PLAIN = 2
    COMPACT_KEY_A = 3
    COMPACT_KEY_C = 5
    ISO_KEY_A = 7
    ISO_KEY_B = 8
    ANSI_KEY_A = 9
    ANSI_KEY_B = 10
    UNKNOWN_LAYOUT = -2
    NOT_A_TEMPLATE = -1
    TRUNCATED = -3


_FORMATS = {
    ReaderOutcome.ISO_PLAIN: "iso",
    ReaderOutcome.ISO_KEY_A: "iso",
    ReaderOutcome.ISO_KEY_B: "iso",
    ReaderOutcome.ANSI_PLAIN: "ansi",
    ReaderOutcome.ANSI_KEY_A: "ansi",
    ReaderOutcome.ANSI_KEY_B: "ansi",
    ReaderOutcome.COMPACT_KEY_A: "compact",
    ReaderOutcome.COMPACT_KEY_C: "compact",
}

#: One minutia of :attr:`Template.minutiae`: position, angle in whole degrees (as ``tavro
#: inspect`` shows it), kind (0 other, 1 ridge ending, 2 bifurcation) and quality (-1 for
#: compact templates, which carry none).
MINUTIA_DTYPE = np.dtype(
    [("x", "<i2"), ("y", "<i2"), ("angle", "<i2"), ("kind", "u1"), ("quality", "<i2")]
)

#: The decision threshold of each security level 1..8: a score at or above it is a match. Level
#: 1 is the strictest (2500: the fewest false matches), level 8 the most lenient (230).
SECURITY_THRESHOLDS = {level: _tavro.security_threshold(level) for level in range(1, 9)}

#: A template given as its bytes or already read.
TemplateLike = Union[bytes, bytearray, memoryview, "Template"]


@dataclasses.dataclass(frozen=True)
class MatchResult:
    """The result of :func:`match`.

    ``score`` is the match score (0..100000), ``matched`` whether it reaches the level's
    threshold, ``outcomes`` the reader outcomes of the first and second template, and ``code``
    the exports' result code (0 match, -1 no match, 1 the matcher core failed, which scores 0).
    """

    score: int
    matched: bool
    outcomes: tuple[ReaderOutcome, ReaderOutcome]
    code: int


class Candidate(NamedTuple):
    """One gallery entry in a search result: its index in the gallery, its score, and whether
    the score reaches the search's security level."""

    index: int
    score: int
    matched: bool


#: The editions of the standard records, as :attr:`Template.edition` names them and
#: :func:`convert` takes them.
EDITIONS = ("iso2005", "iso2011", "ansi2004", "ansi2009")


@dataclasses.dataclass(frozen=True)
class FingerView:
    """One finger view of a standard record, as the record holds it.

    ``minutiae`` is a read-only array of :data:`MINUTIA_DTYPE` (angles in whole degrees,
    counter-clockwise, truncated as the reader truncates them), in the view's own pixels and
    resolution. ``finger_quality`` is None for ISO 2011 records, which keep ``quality_blocks``
    (score, vendor, algorithm) instead. ``extended_data`` lists each extended data block as
    (type, bytes): type 1 ridge counts, 2 cores and deltas, others a vendor's.
    """

    finger_position: int
    view_number: int
    impression_type: int
    finger_quality: int | None
    quality_blocks: tuple[tuple[int, int, int], ...]
    width: int
    height: int
    x_resolution: int
    y_resolution: int
    minutiae: np.ndarray
    extended_data: tuple[tuple[int, bytes], ...]


# The largest value the extension's int parameters (a thread count, a finger view's index) hold.
_INT_MAX = 2**31 - 1


def _template_data(data: bytes | bytearray | memoryview, what: str = "a template") -> bytes:
    """The bytes of a template given as a buffer: a memoryview must be contiguous, its bytes
    taken as they lie in memory."""
    if isinstance(data, memoryview) and not data.contiguous:
        raise ValueError(f"{what} given as a memoryview must be contiguous, not strided: "
                         "copy it first (bytes(view) gathers its items)")
    return bytes(data)


def _check_whole(name: str, value: Any, low: int, high: int | None, what: str) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if value < low or (high is not None and value > high):
        raise ValueError(f"{name} must be {what}, not {value!r}")


def _check_threads(threads: Any) -> None:
    _check_whole("threads", threads, 0, _INT_MAX, f"0 (one per core) to {_INT_MAX}")


def _finger_view(view: dict) -> FingerView:
    columns = view["minutiae"]
    minutiae = np.zeros(len(columns[0]), dtype=MINUTIA_DTYPE)
    for name, column in zip(MINUTIA_DTYPE.names, columns):
        minutiae[name] = column
    minutiae.flags.writeable = False
    return FingerView(view["finger_position"], view["view_number"], view["impression_type"],
                      view["finger_quality"], tuple(view["quality_blocks"]), view["width"],
                      view["height"], view["x_resolution"], view["y_resolution"], minutiae,
                      tuple(view["extended_data"]))


class Template:
    """A template read once: its format, declared size and minutiae, ready for many matches.

    Made by :func:`read_template`. Immutable, so it may be shared between threads; pickling keeps
    the template's bytes, from which it is read again.
    """

    __slots__ = ("_parsed", "_minutiae", "_record")

    def __init__(self, data: bytes | bytearray | memoryview) -> None:
        self._parsed = _tavro.ParsedTemplate(_template_data(data))
        self._minutiae: np.ndarray | None = None
        self._record: tuple | None = None

    def _standard_record(self) -> tuple:
        if self._record is None:
            record = self._parsed.record()
            if record is None:
                self._record = (None, None, ())
            else:
                edition, standard, views = record
                self._record = (edition, standard, tuple(_finger_view(v) for v in views))
        return self._record

    @property
    def edition(self) -> str | None:
        """The standard record's edition (one of :data:`EDITIONS`), told by its structure; None
        for a template that is not a standard record of any edition (a compact template, or a
        record whose lengths fit no edition)."""
        return self._standard_record()[0]

    @property
    def standard(self) -> str | None:
        """The edition's standard in words (``"ANSI INCITS 378-2009"``), or None."""
        return self._standard_record()[1]

    @property
    def views(self) -> tuple[FingerView, ...]:
        """Every finger view of the standard record, as it holds them (empty for a template that
        is not one)."""
        return self._standard_record()[2]

    @property
    def converted_from(self) -> str | None:
        """The edition the record was converted from before the reader read it, or None when it
        was read as it stands. A record the matcher's reader would refuse or misread (another
        edition, a resolution other than 197 pixels per centimetre) is read as the 500-dpi
        ISO 2005 record of its first finger view; :attr:`format`, :attr:`outcome`,
        :attr:`width`, :attr:`height` and :attr:`minutiae` then describe that record."""
        return self._parsed.converted_from

    @property
    def data(self) -> bytes:
        """The template's bytes, as given."""
        return self._parsed.data

    @property
    def outcome(self) -> ReaderOutcome:
        """What the reader found (format and scrambling)."""
        return ReaderOutcome(self._parsed.outcome)

    @property
    def format(self) -> str:
        """``"iso"``, ``"ansi"`` or ``"compact"``."""
        return _FORMATS[self.outcome]

    @property
    def description(self) -> str:
        """The format in words, as ``tavro inspect`` prints it."""
        return self._parsed.description

    @property
    def damaged(self) -> bool:
        """Whether the minutia block failed every check (outcome ``ISO_KEY_B`` or
        ``ANSI_KEY_B``): damaged, or scrambled with another key. Only the minutiae before the
        first one outside the frame are then read."""
        return self._parsed.damaged

    @property
    def width(self) -> int:
        """The declared image width (256 for a compact template's frame)."""
        return self._parsed.width

    @property
    def height(self) -> int:
        """The declared image height."""
        return self._parsed.height

    @property
    def minutiae(self) -> np.ndarray:
        """The minutiae the reader takes (at most 90) as a read-only array of
        :data:`MINUTIA_DTYPE`."""
        if self._minutiae is None:
            columns = self._parsed.minutia_columns()
            out = np.zeros(len(columns[0]), dtype=MINUTIA_DTYPE)
            for name, column in zip(MINUTIA_DTYPE.names, columns):
                out[name] = column
            out.flags.writeable = False
            self._minutiae = out
        return self._minutiae

    def __len__(self) -> int:
        return self._parsed.count

    def __repr__(self) -> str:
        damaged = ", damaged=True" if self.damaged else ""
        converted = f", converted_from={self.converted_from!r}" if self.converted_from else ""
        return (f"Template(format={self.format!r}, outcome={self.outcome.name}{damaged}{converted}, "
                f"width={self.width}, height={self.height}, minutiae={len(self)})")

    def __reduce__(self):
        return (Template, (self.data,))


def _gallery_from_bytes(templates: list, compact: bool, ids: list | None = None) -> "Gallery":
    return Gallery(templates, compact=compact, ids=ids)


def _template(t: TemplateLike) -> Template:
    if isinstance(t, Template):
        return t
    if isinstance(t, (bytes, bytearray, memoryview)):
        return Template(t)
    raise TypeError(f"a template must be bytes or a Template, not {type(t).__name__}")


def _check_level(level: int) -> None:
    if isinstance(level, bool) or not isinstance(level, int) or not 1 <= level <= 8:
        raise ValueError(f"security level {level!r} is outside 1..8")


class Gallery:
    """Templates read once for many 1:N searches.

    Built from bytes or :class:`Template` objects, it never changes afterwards: any number of
    searches may run on it at once, from several Python threads, each releasing the GIL. A
    template the reader refuses raises :class:`TavroError` naming its index; with
    ``skip_refused`` it is left out instead and listed in :attr:`refused` (the entries that
    remain keep their order). Pickling keeps the templates' bytes, so a gallery can be sent to
    another process and read there again.

    With ``compact`` each entry keeps only its minutiae, and what matching needs besides them is
    made again for every comparison: a fraction of the memory (see :attr:`nbytes`) for a slower
    search, with the same scores.

    ``ids`` names the templates, one id (any value) for each, in their order: :attr:`ids` gives
    back those of the entries kept, so that ``gallery.ids[candidate.index]`` names a search
    result. Without it :attr:`ids` is None.
    """

    __slots__ = ("_gallery", "_ids")

    def __init__(self, templates: Iterable[TemplateLike], *, skip_refused: bool = False,
                 compact: bool = False, ids: Iterable | None = None) -> None:
        items = []
        for k, t in enumerate(templates):
            if isinstance(t, Template):
                items.append(t._parsed)
            elif isinstance(t, (bytes, bytearray, memoryview)):
                items.append(_template_data(t, f"gallery item {k}"))
            else:
                raise TypeError(f"gallery item {k} must be bytes or a Template, "
                                f"not {type(t).__name__}")
        names = None if ids is None else list(ids)
        if names is not None and len(names) != len(items):
            raise ValueError(f"{len(names)} ids for {len(items)} templates")
        self._gallery = _tavro.Gallery(items, bool(skip_refused), bool(compact))
        if names is not None and len(self._gallery) != len(names):
            left_out = {index for index, _code, _reason in self._gallery.refused()}
            names = [name for k, name in enumerate(names) if k not in left_out]
        self._ids = None if names is None else tuple(names)

    def __len__(self) -> int:
        return len(self._gallery)

    @property
    def ids(self) -> tuple | None:
        """The entries' ids in gallery order (those given as ``ids``, without the refused
        templates' ones), or None when the gallery was made without ids."""
        return self._ids

    @property
    def refused(self) -> list[tuple[int, TavroError]]:
        """The templates left out by ``skip_refused``: their index among the templates given and
        the reader's refusal (its code is the reader outcome). Empty for a gallery read again
        from a pickle, which holds the accepted templates only."""
        return [(index, TavroError(f"template refused: {reason}", code))
                for index, code, reason in self.refusals]

    @property
    def refusals(self) -> list[tuple[int, int, str]]:
        """:attr:`refused` as plain values: each left-out template's index among the templates
        given, the reader outcome and the reason."""
        return [(index, code, reason) for index, code, reason in self._gallery.refused()]

    @property
    def compact(self) -> bool:
        """Whether the entries keep their minutiae only (the ``compact`` layout)."""
        return self._gallery.compact

    @property
    def nbytes(self) -> int:
        """The memory the entries occupy: their bytes and what matching keeps of them."""
        return self._gallery.memory_bytes()

    def template_bytes(self, index: int) -> bytes:
        """The bytes of the entry at ``index``."""
        if index < 0:
            index += len(self)
        return self._gallery.template_bytes(index)

    def search(self, probe: TemplateLike, top: int = 10, *, level: int = 4,
               rotations: bool = False, threads: int = 0) -> list[Candidate]:
        """The ``top`` best entries for the probe: highest score first, equal scores by index.

        Each score is that of :func:`match` with the probe as first template. ``threads`` is the
        number of worker threads (0: one per core).
        """
        _check_level(level)
        _check_whole("top", top, 0, None, "0 or more")
        _check_threads(threads)
        p = _template(probe)
        # More than the gallery holds is all of it.
        ranked = self._gallery.search(p._parsed, min(top, len(self)), level, bool(rotations),
                                      threads)
        return [Candidate(index, score, code == 0) for index, score, code in ranked]

    def scores(self, probe: TemplateLike, *, level: int = 4, rotations: bool = False,
               threads: int = 0) -> np.ndarray:
        """The probe's score against every entry, in gallery order (uint32)."""
        _check_level(level)
        _check_threads(threads)
        p = _template(probe)
        scores, _codes = self._gallery.scores(p._parsed, level, bool(rotations), threads)
        return scores

    def __reduce__(self):
        return (_gallery_from_bytes,
                ([self._gallery.template_bytes(k) for k in range(len(self))], self.compact,
                 self._ids))

    def __repr__(self) -> str:
        return f"Gallery({len(self)} templates)"


#: The extraction's code for an image that shows no finger (``TAVRO_NO_FINGER``).
NO_FINGER: int = _tavro.NO_FINGER


class FingerPresence(NamedTuple):
    """The extraction's finger test, measured on the image scaled and padded as it extracts it.

    An image shows a finger when at least 5 % of its 8 x 8 blocks (inside the frame) have ridge
    texture (a mean absolute deviation of 12 grey levels or more) and the mean greys of its
    darkest and its brightest tenth lie at least 10 levels apart; or, whatever its contrast, when
    at least 7 % of its blocks have faint ridge texture (``faint_textured_blocks``): a deviation
    of at least 2 grey levels and at most 3 times the tail spread, which the grey normalisation's
    stretch (by 256 / spread, when the spread is under 150) brings to 12 or more.
    """

    textured_blocks: int
    blocks: int
    dark_tail: int
    bright_tail: int
    present: bool
    faint_textured_blocks: int

    @property
    def textured_percent(self) -> float:
        """The share of textured blocks, in percent."""
        return 100.0 * self.textured_blocks / self.blocks if self.blocks else 0.0

    @property
    def faint_percent(self) -> float:
        """The share of blocks with faint ridge texture, in percent."""
        return 100.0 * self.faint_textured_blocks / self.blocks if self.blocks else 0.0

    @property
    def tail_spread(self) -> int:
        """How far apart the dark and the bright tail lie, in grey levels."""
        return self.bright_tail - self.dark_tail


def extract(image: np.ndarray) -> bytes:
    """The ISO/IEC 19794-2 record of a grey image (the bytes ``FP_GetISOminutiaEx`` writes).

    ``image`` is a 2-D numpy array of dtype uint8, height x width, 0 black and 255 white. Raises
    :class:`TavroError` with the library's code when the extraction fails (-10 for an
    unsupported size, :data:`NO_FINGER` (-11) for an image without a finger, other negative
    codes for too few minutiae), ``TypeError`` or ``ValueError`` for an array of another type or
    shape.
    """
    if not isinstance(image, np.ndarray):
        raise TypeError(f"the image must be a numpy array, not {type(image).__name__}")
    return _tavro.extract(image)


def finger_presence(image: np.ndarray) -> FingerPresence:
    """How close an image comes to the extraction's finger test (see :class:`FingerPresence`).

    Takes what :func:`extract` takes and raises as it does for an unsupported size; the
    extraction refuses with :data:`NO_FINGER` exactly the images whose ``present`` is false.
    """
    if not isinstance(image, np.ndarray):
        raise TypeError(f"the image must be a numpy array, not {type(image).__name__}")
    return FingerPresence(*_tavro.finger_presence(image))


def read_template(data: bytes | bytearray | memoryview) -> Template:
    """Reads a template (ISO, ANSI INCITS 378 or compact; plain or scrambled).

    Raises :class:`TavroError` with the reader outcome as its code when the reader refuses it.
    """
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"a template must be bytes, not {type(data).__name__}")
    return Template(data)


def read_template_file(path: str | os.PathLike[str]) -> bytes:
    """The bytes of the template stored in a file, read as the library's file loads read them.

    A file starting with ``FMR`` holds a standard record: its length is taken from its header
    (ISO: bytes 8..11; ANSI, recognised by its resolution bytes: bytes 8..9) and exactly that
    many bytes are returned, trailing bytes left unread. Any other file is taken for a compact
    template and its first 256 bytes are returned. Nothing further is read, so an endless or huge
    file is refused at once. Raises ``FileNotFoundError`` for a missing file and ``ValueError``,
    naming the file and the reason, for a standard record whose declared length is below 30 or
    above 67095 bytes, whose length field is incomplete or which ends before its length.
    """
    p = _existing_file(path)
    return _tavro.read_template_file(p)


def convert(data: bytes | bytearray | memoryview | Template, to: str,
            view: int | None = 0) -> bytes:
    """The template written as a standard record of edition ``to`` (one of :data:`EDITIONS`).

    ``view`` chooses one finger view (the first by default); None keeps every view, where the
    edition can hold them (ISO 2005 and ANSI 2004 keep one size and resolution for the whole
    record). Fields the edition lacks are dropped, those it needs are given their "unknown"
    values, and angles are turned into its units to the nearest step, halves up. A template that
    is not a standard record (a compact template, a scrambled record) is written from the
    minutiae the reader gives. Raises :class:`TavroError` when it cannot be written, and
    ``ValueError`` for an edition not in :data:`EDITIONS`.
    """
    if isinstance(data, Template):
        data = data.data
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"a template must be bytes or a Template, not {type(data).__name__}")
    if to not in EDITIONS:
        raise ValueError(f"to must be one of {', '.join(EDITIONS)}, not {to!r}")
    if view is not None:
        if isinstance(view, bool) or not isinstance(view, int):
            raise TypeError(f"view must be a finger view's index (a whole number) or None, "
                            f"not {type(view).__name__}")
        if not 0 <= view <= _INT_MAX:
            raise ValueError(f"view must be a finger view's index, 0 to {_INT_MAX}, or None, "
                             f"not {view!r}")
    return _tavro.convert(_template_data(data), to, -1 if view is None else view)


def match(a: TemplateLike, b: TemplateLike, level: int = 4,
          rotations: bool = False) -> MatchResult:
    """Matches two templates at a security level (1..8): 1 is the strictest (threshold 2500,
    the fewest false matches), 8 the most lenient (230, the most false matches).

    The score and decision are those of ``FP_CodeMatch``, or with ``rotations`` those of
    ``FP_CodeMatchEx`` (the first template also tried turned by 90, 180 and 270 degrees).
    Raises :class:`TavroError` when the reader refuses either template, ``ValueError`` for a
    level outside 1..8.
    """
    _check_level(level)
    first, second = _template(a), _template(b)
    code, score, o1, o2 = _tavro.match(first._parsed, second._parsed, level, bool(rotations))
    return MatchResult(score=score, matched=code == 0,
                       outcomes=(ReaderOutcome(o1), ReaderOutcome(o2)), code=code)


def identify(probe: TemplateLike, gallery: Gallery | Sequence[TemplateLike], top: int = 10,
             threads: int = 0, *, level: int = 4, rotations: bool = False) -> list[Candidate]:
    """Searches a gallery for the probe (1:N) and returns the ``top`` best candidates.

    ``gallery`` is a :class:`Gallery` (read once, searched many times) or a sequence of
    templates, read into one for this search. See :meth:`Gallery.search`.
    """
    if not isinstance(gallery, Gallery):
        gallery = Gallery(gallery)
    return gallery.search(probe, top, level=level, rotations=rotations, threads=threads)


def load_image(path: str | os.PathLike[str]) -> np.ndarray:
    """Reads an image file (PNG, BMP, JPEG, binary PGM/PPM or TIFF) as a 2-D uint8 array of grey.

    Colour is turned to grey by the luma weights, 16-bit samples are scaled to 8 bits, alpha is
    dropped and a multi-page TIFF gives its first page, as the ``tavro`` tool reads images.
    Raises ``FileNotFoundError`` for a missing file, another ``OSError`` for a path that cannot
    be followed (a symbolic link loop, for one) and ``ValueError`` for a file in another format
    (GIF, TGA, HDR ...), one whose declared size :func:`extract` would refuse (checked before
    anything is decoded) and one that cannot be decoded or whose pixel data end early.
    """
    p = os.fspath(path)
    st = os.stat(p)  # raises the file's own error: missing, a link loop, no permission
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(21, "a folder, not an image", p)
    image, _dpi = _tavro.load_image(p)
    return image


def looks_like_image(path: str | os.PathLike[str]) -> bool:
    """Whether the file is an image (judged by its contents): one in a format :func:`load_image`
    reads, or one in another image format with a signature of its own (GIF, HDR, PSD, PIC),
    which :func:`load_image` refuses by name."""
    p = os.fspath(path)
    return os.path.isfile(p) and _tavro.looks_like_image(p)


def _existing_file(path: str | os.PathLike[str]) -> str:
    """The path as a string; FileNotFoundError or IsADirectoryError when it names no file."""
    p = os.fspath(path)
    if not os.path.exists(p):
        raise FileNotFoundError(2, "no such file", p)
    if os.path.isdir(p):
        raise IsADirectoryError(21, "a folder, not a template file", p)
    return p


def _template_file_data(path: str | os.PathLike[str]) -> bytes:
    """The template a file gives: an image's record, extracted (as :func:`load_image`, then
    :func:`extract`), or a template file's bytes (as :func:`read_template_file`), loaded by the
    library as the ``tavro`` tool loads it. Raises what those raise."""
    p = _existing_file(path)
    return _tavro.load_template(p)


def draw_minutiae(image: np.ndarray, template: TemplateLike) -> np.ndarray:
    """The grey image as RGB (height x width x 3, uint8) with the template's minutiae drawn as
    the ``tavro draw`` command draws them: ridge endings red, bifurcations blue, others green,
    each with a tick along its direction."""
    if not isinstance(image, np.ndarray):
        raise TypeError(f"the image must be a numpy array, not {type(image).__name__}")
    return _tavro.draw_minutiae(image, _template(template)._parsed)


def security_threshold(level: int) -> int:
    """The decision threshold of a security level 1..8 (2500 at level 1 down to 230 at 8)."""
    _check_level(level)
    return SECURITY_THRESHOLDS[level]
