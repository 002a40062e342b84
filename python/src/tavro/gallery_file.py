"""Gallery files: the ISO records of many distinct synthetic fingers in one file, made once and
read by the 1:N benchmarks. ``python -m tavro.gallery_file build FILE --fingers N ...``.

A gallery file holds, for one seed, image size and version of the generator's output, the records the library's extractor makes of
impression 0 of the first N fingers that extract (fingers 0, 1, ...: the few that do not are
passed over, so the gallery has exactly N entries; the finger numbers say which are there)
followed by those of impression 1 of fingers 0 .. P-1 (the probes, mated searches of the
gallery's first fingers; one that does not extract has no entry).

The layout (every number big-endian):

=======  =====  ==========================================================
offset   bytes  field
=======  =====  ==========================================================
0        8      ``TAVROGAL``
8        4      version, 2
12       4      the generator's output version (:data:`tavro.synth.OUTPUT_VERSION`)
16       8      the generator's seed
24       2      image width in pixels
26       2      image height in pixels
28       4      number of entries E
32       ...    E entries: finger (4 bytes), impression (4 bytes), then an
                ISO/IEC 19794-2 record, ``FMR\\0`` first, whose own length
                field (bytes 8..11) gives its size, 30 .. 67095 bytes
=======  =====  ==========================================================

Each impression's entries come in increasing finger order, and the file ends with the last
entry. :func:`read` refuses any other file with
:class:`GalleryFileError` naming the file, the offset and what is wrong, and so refuses a file of
version 1 (which did not say which generator made it) and one made by another version of the
generator than this package's: its records are not those of the fingers made today, and it is to
be made again. A file is written to a new file beside the target and renamed over it only once
it is whole.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import os
import struct
import sys
from pathlib import Path
from typing import Optional, Sequence

from . import TavroError, extract, synth
from ._report import _Progress, _size, _workers

MAGIC = b"TAVROGAL"
VERSION = 2
_HEADER = struct.Struct(">8sIIQHHI")
_START = struct.Struct(">8sI")  # the magic and version, the same in every version
_ENTRY = struct.Struct(">II")
HEADER_BYTES = _HEADER.size
# The bounds of one record, as the library's template files take them: a header with one
# finger view and no minutia, and one view of 255 minutiae with the largest extended data.
MIN_RECORD_BYTES = 30
MAX_RECORD_BYTES = 24 + 4 + 255 * 6 + 2 + 65535
_RECORD_MAGIC = b"FMR\x00"
_LENGTH_END = 12
GALLERY_IMPRESSION = 0
PROBE_IMPRESSION = 1
# Fingers made and written per block: enough to keep every thread busy, few enough that the
# records waiting for their turn to be written stay small.
_BLOCK = 1024
_PROGRAM = "tavro.gallery_file"
_REBUILD = "make it again (scripts/make-gallery.sh N, or python -m tavro.gallery_file build)"


class GalleryFileError(ValueError):
    """A file that is not a whole gallery file."""


@dataclasses.dataclass
class GalleryFile:
    """A gallery file's contents: the records with their finger and impression numbers."""

    seed: int
    size: tuple[int, int]
    generator: int
    fingers: list[int]
    impressions: list[int]
    records: list[bytes]

    def __len__(self) -> int:
        return len(self.records)

    def impression(self, impression: int, limit: Optional[int] = None) -> tuple[list[int], list[bytes]]:
        """The finger numbers and records of one impression, in file order, the first
        ``limit`` of them (all when None)."""
        fingers, records = [], []
        for f, i, r in zip(self.fingers, self.impressions, self.records):
            if i == impression:
                if limit is not None and len(records) >= limit:
                    break
                fingers.append(f)
                records.append(r)
        return fingers, records

    def gallery(self, limit: Optional[int] = None) -> tuple[list[int], list[bytes]]:
        return self.impression(GALLERY_IMPRESSION, limit)

    def probes(self, limit: Optional[int] = None) -> tuple[list[int], list[bytes]]:
        return self.impression(PROBE_IMPRESSION, limit)


def read(path: Path) -> GalleryFile:
    """The whole gallery file; :class:`GalleryFileError` for a file that is not one, OSError
    for one that cannot be read."""
    data = Path(path).read_bytes()

    def refuse(offset: int, why: str) -> GalleryFileError:
        return GalleryFileError(f"{path}: not a gallery file: {why} (at byte {offset})")

    def short(needed: int) -> GalleryFileError:
        return refuse(0, f"{len(data)} bytes, fewer than the {needed} of the header")

    # The start and version first: an older version's header is shorter than this one's.
    if len(data) < _START.size:
        raise short(HEADER_BYTES)
    magic, version = _START.unpack_from(data, 0)
    if magic != MAGIC:
        raise refuse(0, f"it starts with {magic!r}, not {MAGIC!r}")
    if version != VERSION:
        old = f" (made before gallery files named their generator): {_REBUILD}" \
            if version < VERSION else ""
        raise refuse(8, f"version {version}; this reader knows version {VERSION}{old}")
    if len(data) < HEADER_BYTES:
        raise short(HEADER_BYTES)
    _, _, generator, seed, width, height, count = _HEADER.unpack_from(data, 0)
    if generator != synth.OUTPUT_VERSION:
        raise refuse(12, f"made by version {generator} of the generator's output, not by this "
                         f"package's version {synth.OUTPUT_VERSION}, whose fingers differ: "
                         f"{_REBUILD}")
    # Each entry takes at least its numbers and the smallest record: a count above what the
    # file can hold is refused before anything is kept for it.
    if count > (len(data) - HEADER_BYTES) // (_ENTRY.size + MIN_RECORD_BYTES):
        raise refuse(28, f"{count} entries declared, more than its {len(data)} bytes can hold")
    fingers, impressions, records = [], [], []
    last: dict[int, int] = {}  # each impression's last finger: the fingers come in order
    at = HEADER_BYTES
    for k in range(count):
        if at + _ENTRY.size + _LENGTH_END > len(data):
            raise refuse(at, f"entry {k} of {count} is cut off")
        finger, impression = _ENTRY.unpack_from(data, at)
        start = at + _ENTRY.size
        if data[start:start + 4] != _RECORD_MAGIC:
            raise refuse(start, f"entry {k} does not hold an ISO record")
        length = int.from_bytes(data[start + 8:start + _LENGTH_END], "big")
        if not MIN_RECORD_BYTES <= length <= MAX_RECORD_BYTES:
            raise refuse(start + 8, f"entry {k} declares a record of {length} bytes, outside "
                                    f"{MIN_RECORD_BYTES} .. {MAX_RECORD_BYTES}")
        if start + length > len(data):
            raise refuse(start, f"entry {k}'s record of {length} bytes is cut off")
        if last.get(impression, -1) >= finger:
            raise refuse(at, f"entry {k}'s finger {finger} is not above the one before")
        last[impression] = finger
        fingers.append(finger)
        impressions.append(impression)
        records.append(data[start:start + length])
        at = start + length
    if at != len(data):
        raise refuse(at, f"{len(data) - at} bytes after the last of its {count} entries")
    return GalleryFile(seed, (width, height), generator, fingers, impressions, records)


def _check_size(size: Sequence[int]) -> tuple[int, int]:
    w, h = (int(v) for v in size)
    if not (0 < w < 2**16 and 0 < h < 2**16):
        raise ValueError(f"an image size of {w} x {h} does not fit a gallery file")
    return w, h


def write(path: Path, seed: int, size: Sequence[int],
          entries: Sequence[tuple[int, int, bytes]]) -> None:
    """Writes (finger, impression, record) entries, records of this package's generator's
    fingers, as a gallery file."""
    w, h = _check_size(size)
    with _Writer(Path(path), seed, (w, h)) as out:
        for finger, impression, record in entries:
            out.add(finger, impression, record)


class _Writer:
    """A gallery file written to a new file beside the target, the entry count filled in and
    the file renamed over the target on a clean exit, removed on any other."""

    def __init__(self, path: Path, seed: int, size: tuple[int, int]) -> None:
        if not 0 <= seed < 2**64:
            raise ValueError(f"the seed {seed} is not a 64-bit unsigned number")
        self.path, self.seed, self.size, self.count = path, seed, size, 0
        self.partial = path.with_name(f".{path.name}.{os.getpid()}.partial")

    def __enter__(self) -> "_Writer":
        self.file = open(self.partial, "wb")
        self.file.write(self._header())
        return self

    def _header(self) -> bytes:
        return _HEADER.pack(MAGIC, VERSION, synth.OUTPUT_VERSION, self.seed, *self.size, self.count)

    def add(self, finger: int, impression: int, record: bytes) -> None:
        length = int.from_bytes(record[8:_LENGTH_END], "big") if len(record) >= _LENGTH_END else 0
        if record[:4] != _RECORD_MAGIC or length != len(record) or \
                not MIN_RECORD_BYTES <= length <= MAX_RECORD_BYTES:
            raise ValueError(f"finger {finger} impression {impression}: not a whole ISO record")
        self.file.write(_ENTRY.pack(finger, impression))
        self.file.write(record)
        self.count += 1

    def __exit__(self, kind, value, traceback) -> None:
        try:
            if kind is None:
                self.file.seek(0)
                self.file.write(self._header())
                self.file.flush()
                os.fsync(self.file.fileno())
            self.file.close()
            if kind is None:
                os.replace(self.partial, self.path)
        finally:
            if self.partial.exists():
                self.partial.unlink()


def build(path: Path, fingers: int, probes: int = 0, seed: int = 1,
          size: Sequence[int] = (388, 374), threads: int = 0, progress: bool = True) -> dict:
    """Makes the gallery file of impression 0 of the first ``fingers`` fingers that extract
    (fingers 0, 1, ...: the few that do not extract are passed over, so that the file holds
    exactly ``fingers`` gallery entries) and impression 1 of fingers 0 .. probes-1 (probes <=
    fingers; those that do not extract are left out). Every impression is made and extracted on
    its own thread; the file's bytes do not depend on the thread count. Returns the counts."""
    if fingers < 1 or not 0 <= probes <= fingers:
        raise ValueError("a gallery file needs 1 or more fingers and 0 .. fingers probes")
    w, h = _check_size(size)
    # Far more than ever fail to extract (a few in 10^5): past it the generator is broken.
    last = fingers + max(_BLOCK, fingers // 100)

    def one(job: tuple[int, int]) -> Optional[bytes]:
        finger, impression = job
        try:
            return extract(synth.impression(seed, finger, impression, (w, h)).image)
        except TavroError:
            return None

    bar = _Progress("impressions", fingers + probes, progress, _PROGRAM)
    failed = {GALLERY_IMPRESSION: 0, PROBE_IMPRESSION: 0}
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    with _Writer(Path(path), seed, (w, h)) as out, \
            concurrent.futures.ThreadPoolExecutor(_workers(threads)) as pool:

        def run(block: list[tuple[int, int]], room: int) -> int:
            """Adds the block's records, at most room of them; returns how many it added."""
            added = 0
            for (finger, impression), record in zip(block, pool.map(one, block)):
                if added == room:
                    break
                if record is None:
                    failed[impression] += 1
                    if impression == PROBE_IMPRESSION:  # a gallery finger is replaced by the next
                        bar.step()
                    continue
                out.add(finger, impression, record)
                added += 1
                bar.step()
            return added

        gallery, start = 0, 0
        while gallery < fingers:
            if start >= last:
                raise ValueError(f"only {gallery} of fingers 0 .. {last - 1} extract")
            count = min(_BLOCK, fingers - gallery)
            gallery += run([(n, GALLERY_IMPRESSION) for n in range(start, start + count)],
                           fingers - gallery)
            start += count
        for a in range(0, probes, _BLOCK):
            run([(n, PROBE_IMPRESSION) for n in range(a, min(a + _BLOCK, probes))], _BLOCK)
    bar.close()
    return {"entries": gallery + probes - failed[PROBE_IMPRESSION], "gallery": gallery,
            "last_gallery_finger": start - 1, "probes": probes - failed[PROBE_IMPRESSION],
            "not_extracted": failed[GALLERY_IMPRESSION] + failed[PROBE_IMPRESSION]}


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog=f"python -m {_PROGRAM}",
                                     description="Gallery files of distinct synthetic fingers.")
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build", help="make a gallery file")
    b.add_argument("file", type=Path)
    b.add_argument("--fingers", type=int, required=True,
                   help="gallery entries: impression 0 of the first N fingers that extract")
    b.add_argument("--probes", type=int, default=1000,
                   help="mated probes: impression 1 of fingers 0 .. P-1 (default 1000, at most N)")
    b.add_argument("--seed", type=int, default=1, help="the generator's seed (default 1)")
    b.add_argument("--size", type=_size, default=(388, 374), help="image size WxH (default 388x374)")
    b.add_argument("--threads", type=int, default=0, help="threads (0: one per core)")
    b.add_argument("--quiet", action="store_true", help="no progress on standard error")
    i = sub.add_parser("info", help="check a gallery file and show what it holds")
    i.add_argument("file", type=Path)
    args = parser.parse_args(argv)
    try:
        if args.command == "build":
            if args.threads < 0:
                parser.error("--threads must be 0 or more")
            probes = min(args.probes, args.fingers)
            counts = build(args.file, args.fingers, probes, args.seed, args.size, args.threads,
                           not args.quiet)
            if not args.quiet:
                print(f"{_PROGRAM}: {args.file}: {counts['gallery']} gallery entries, "
                      f"{counts['probes']} probes ({counts['not_extracted']} impressions not "
                      f"extracted)", file=sys.stderr)
        else:
            g = read(args.file)
            print(f"{args.file}: seed {g.seed}, {g.size[0]}x{g.size[1]}, generator output "
                  f"version {g.generator}, "
                  f"{len(g.gallery()[1])} gallery entries, {len(g.probes()[1])} probes")
    except (OSError, ValueError, TavroError) as e:
        print(f"{_PROGRAM}: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
