"""Synthetic fingerprints: masters and impressions of fingers made from a seed, with their
ground truth.

Every image and ground truth is a function of ``(seed, finger, impression)`` alone: the same
bytes on every platform, run and thread, and any finger or impression can be made alone.

- :func:`finger` makes the master of one finger (:class:`Finger`), whose
  :meth:`Finger.impression` gives its impressions;
- :func:`impression` makes one impression directly;
- :func:`impressions` yields the impressions of a range of fingers, each master made once;
- :func:`measure` extracts an impression with the library's extractor and pairs the extracted
  minutiae with the true ones (:func:`compare_minutiae`): precision and recall.

Images are 2-D uint8 numpy arrays, height x width, as :func:`tavro.load_image` gives them. The
ground truth is the JSON document that ``tavro synth`` writes beside each image (see
``docs/synthetic.md``): :meth:`Impression.save` writes the same two files with the same bytes.
"""

from __future__ import annotations

import dataclasses
import json
import os
from pathlib import Path
from typing import Any, Iterable, Iterator, Optional, Sequence

import numpy as np

from . import _tavro, extract
from ._errors import TavroError

__all__ = [
    "DEFAULT_SIZE",
    "DEFAULT_TOLERANCE",
    "OUTPUT_VERSION",
    "Finger",
    "Impression",
    "Agreement",
    "finger",
    "impression",
    "impressions",
    "compare_minutiae",
    "measure",
    "found_class",
    "record_minutiae",
    "file_stem",
]

# The sensor area of an impression by default (width, height) at 500 dpi.
DEFAULT_SIZE = (388, 374)
# The version of the generator's output, raised with every change to the bytes it makes: files
# made from its output (gallery files) carry it and are made again after a change.
OUTPUT_VERSION: int = _tavro.SYNTH_OUTPUT_VERSION
# How near an extracted minutia must be to a true one: pixels, and degrees either way.
DEFAULT_TOLERANCE = (12.0, 30.0)

_UINT32 = 2**32
_UINT64 = 2**64
_KINDS = {"ending": 1, "bifurcation": 2}


def _check_number(name: str, value: Any, limit: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= int(value) < limit:
        raise ValueError(f"{name} must be 0 to {limit - 1}, not {value}")
    return int(value)


def _check_size(size: Sequence[int]) -> tuple[int, int]:
    if len(size) != 2:
        raise ValueError(f"size must be (width, height), not {size!r}")
    w, h = (_check_number("the size", v, 1 << 16) for v in size)
    return w, h


def file_stem(finger_number: int, impression_number: int) -> str:
    """The name ``tavro synth`` gives an impression's files: ``FINGER_IMPRESSION``, both
    counted from 1 as in the FVC sets (finger 0's first impression is ``1_1``)."""
    return f"{finger_number + 1}_{impression_number + 1}"


@dataclasses.dataclass(frozen=True)
class Impression:
    """One impression: its grey image and its ground truth."""

    image: np.ndarray
    truth: dict
    truth_text: str = dataclasses.field(repr=False)

    @property
    def seed(self) -> int:
        return int(self.truth["seed"])

    @property
    def finger(self) -> int:
        return int(self.truth["finger"])

    @property
    def number(self) -> int:
        return int(self.truth["impression"])

    @property
    def finger_class(self) -> str:
        return str(self.truth["class"])

    @property
    def minutiae(self) -> list[tuple[float, float, float, int]]:
        """The true minutiae on the image: (x, y, angle in degrees, kind 1 ending / 2
        bifurcation)."""
        return [(m["x"], m["y"], m["angle"], _KINDS[m["kind"]]) for m in self.truth["minutiae"]]

    @property
    def singular_points(self) -> list[tuple[str, float, float]]:
        return [(p["kind"], p["x"], p["y"]) for p in self.truth["singular_points"]]

    def png(self) -> bytes:
        """The image as a grey PNG, the bytes ``tavro synth`` writes."""
        return _tavro.encode_grey_png(self.image)

    def save(self, folder: str | os.PathLike[str]) -> Path:
        """Writes ``FINGER_IMPRESSION.png`` and ``FINGER_IMPRESSION.truth.json`` into the folder
        (made if need be), as ``tavro synth`` does; returns the image's path."""
        where = Path(folder)
        where.mkdir(parents=True, exist_ok=True)
        stem = file_stem(self.finger, self.number)
        (where / f"{stem}.png").write_bytes(self.png())
        (where / f"{stem}.truth.json").write_text(self.truth_text, encoding="utf-8")
        return where / f"{stem}.png"


class Finger:
    """The master of one finger: made once, the source of all its impressions."""

    def __init__(self, seed: int, number: int) -> None:
        self.seed = _check_number("the seed", seed, _UINT64)
        self.number = _check_number("the finger", number, _UINT32)
        self._master = _tavro.synth_master(self.seed, self.number)

    def __repr__(self) -> str:
        return f"Finger(seed={self.seed}, number={self.number}, class={self.finger_class!r})"

    @property
    def finger_class(self) -> str:
        """"arch", "tented_arch", "left_loop", "right_loop" or "whorl"."""
        return self._master.finger_class

    @property
    def ridges(self) -> np.ndarray:
        """The master's ridge pattern on its canvas (0 ridge .. 255 valley)."""
        return self._master.ridges

    @property
    def minutiae(self) -> list[tuple[float, float, float, int]]:
        """The master's true minutiae on its canvas: (x, y, angle, kind)."""
        return self._master.minutiae

    @property
    def singular_points(self) -> list[tuple[str, float, float]]:
        return self._master.singular_points

    def impression(self, number: int, size: Sequence[int] = DEFAULT_SIZE) -> Impression:
        """Impression ``number`` (from 0) of the finger, ``size`` = (width, height) pixels."""
        n = _check_number("the impression", number, _UINT32)
        w, h = _check_size(size)
        image, text = _tavro.synth_impression(self._master, n, w, h)
        return Impression(image, json.loads(text), text)


def finger(seed: int, n: int) -> Finger:
    """The master of finger ``n`` of the set made from ``seed``."""
    return Finger(seed, n)


def impression(seed: int, finger_number: int, number: int,
               size: Sequence[int] = DEFAULT_SIZE) -> Impression:
    """Impression ``number`` of finger ``finger_number`` of the set made from ``seed`` (its
    master made for it; use :func:`finger` to make several impressions of one finger)."""
    return Finger(seed, finger_number).impression(number, size)


def impressions(seed: int, fingers: Iterable[int], count: int = 8,
                size: Sequence[int] = DEFAULT_SIZE) -> Iterator[Impression]:
    """Impressions 0 .. count - 1 of each finger of ``fingers`` (a range, say), finger by
    finger, each master made once."""
    n = _check_number("the impression count", count, _UINT32)
    w, h = _check_size(size)
    for f in fingers:
        master = Finger(seed, f)
        for k in range(n):
            yield master.impression(k, (w, h))


@dataclasses.dataclass(frozen=True)
class Agreement:
    """Extracted minutiae against true ones (see :func:`compare_minutiae`)."""

    truth: int
    found: int
    paired: int
    same_kind: int
    pairs: list[tuple[int, int]]

    @property
    def precision(self) -> float:
        """The share of extracted minutiae that are true (0 when none was extracted)."""
        return self.paired / self.found if self.found else 0.0

    @property
    def recall(self) -> float:
        """The share of true minutiae extracted (0 when there is none)."""
        return self.paired / self.truth if self.truth else 0.0


def _rows(minutiae: Iterable[Sequence[float]]) -> list[tuple[float, float, float, int]]:
    rows = []
    for m in minutiae:
        if len(m) < 3:
            raise ValueError(f"a minutia is (x, y, angle[, kind]), not {m!r}")
        rows.append((float(m[0]), float(m[1]), float(m[2]), int(m[3]) if len(m) > 3 else 0))
    return rows


def compare_minutiae(truth: Iterable[Sequence[float]], found: Iterable[Sequence[float]],
                     distance: float = DEFAULT_TOLERANCE[0],
                     angle: float = DEFAULT_TOLERANCE[1]) -> Agreement:
    """Pairs extracted minutiae with true ones, one to one: a pair lies within ``distance``
    pixels and ``angle`` degrees; pairs are taken nearest first. Minutiae are (x, y, angle in
    degrees[, kind]); the kinds need not agree, and ``same_kind`` counts the pairs where they
    do."""
    r = _tavro.compare_minutiae(_rows(truth), _rows(found), float(distance), float(angle))
    return Agreement(r["truth"], r["found"], r["paired"], r["same_kind"],
                     [tuple(p) for p in r["pairs"]])


def record_minutiae(record: bytes) -> list[tuple[float, float, float, int]]:
    """The minutiae of a standard record's first finger view: (x, y, angle in degrees, kind)."""
    return [tuple(m) for m in _tavro.record_minutiae(bytes(record))]


def found_class(image: np.ndarray) -> tuple[Optional[str], list[tuple[str, float, float]]]:
    """The class the library's singular-point detection finds in an image, and the points
    (cores and deltas, in the extraction's grid): none of either an arch, two cores or two
    deltas a whorl, a core with a delta nearly straight below it a tented arch, with a delta
    below on the right a left loop and on the left a right loop; None when the points show no
    class (a core alone, a delta alone) or the extraction stops before looking for them (an
    image without a finger)."""
    if not isinstance(image, np.ndarray) or image.ndim != 2:
        raise ValueError("the image must be a 2-D numpy array")
    _code, points, cls = _tavro.singular_points(image)
    return cls, [tuple(p) for p in points]


def measure(imp: Impression, distance: float = DEFAULT_TOLERANCE[0],
            angle: float = DEFAULT_TOLERANCE[1]) -> Optional[Agreement]:
    """The impression extracted by the library and its minutiae compared with the true ones;
    None when the extraction fails (too few minutiae, no finger found)."""
    try:
        record = extract(imp.image)
    except TavroError:
        return None
    return compare_minutiae(imp.minutiae, record_minutiae(record), distance, angle)
