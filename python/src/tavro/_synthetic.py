"""Moved copies of ISO/IEC 19794-2 records, for galleries larger than the prints at hand.

A copy has every minutia of the record turned about the centre of the declared image and
shifted, as the same finger placed again a little turned and displaced; minutiae that leave the
image are dropped. The tests of the distributed search build their galleries of thousands of
templates this way from the shared prints (the benchmarks search distinct synthetic fingers).
"""

from __future__ import annotations

import math
import random
import struct

_COUNT = 27        # minutia count byte
_BLOCK = 28        # first minutia entry
_ENTRY = 6         # bytes per minutia entry
_LENGTH = 8        # record length, 4 bytes big-endian
_ANGLE_UNIT = 360.0 / 256.0


def moved_record(record: bytes, degrees: float, dx: int, dy: int) -> bytes:
    """The record with its minutiae turned by ``degrees`` (counter-clockwise as the image is
    seen) about the image centre, then shifted by ``dx``, ``dy`` pixels. The header is kept but
    for the minutia count and record length; a record with extended data is refused."""
    if len(record) < _BLOCK + 2 or record[:4] != b"FMR\0":
        raise ValueError("not an ISO/IEC 19794-2 record")
    n = record[_COUNT]
    end = _BLOCK + _ENTRY * n
    if len(record) < end + 2 or record[end:end + 2] != b"\0\0":
        raise ValueError("the record is shorter than its minutiae, or carries extended data")
    width, height = struct.unpack_from(">HH", record, 14)
    cx, cy = width / 2.0, height / 2.0
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    entries = []
    for k in range(n):
        e = record[_BLOCK + _ENTRY * k:_BLOCK + _ENTRY * (k + 1)]
        kind = e[0] >> 6
        x = ((e[0] & 0x3F) << 8) | e[1]
        y = (e[2] << 8) | e[3]
        # Image rows grow downwards, so a turn the viewer sees as counter-clockwise is a
        # clockwise one in (x, y).
        u, v = x - cx, y - cy
        nx = round(cx + u * c + v * s + dx)
        ny = round(cy - u * s + v * c + dy)
        if not (0 <= nx < width and 0 <= ny < height):
            continue
        angle = round(e[4] + degrees / _ANGLE_UNIT) % 256
        entries.append(bytes([(kind << 6) | (nx >> 8), nx & 0xFF, ny >> 8, ny & 0xFF, angle, e[5]]))
    head = bytearray(record[:_BLOCK])
    head[_COUNT] = len(entries)
    out = bytes(head) + b"".join(entries) + b"\0\0"
    return out[:_LENGTH] + struct.pack(">I", len(out)) + out[_LENGTH + 4:]


def moved_copies(record: bytes, count: int, seed: int, *, max_degrees: float = 15.0,
                 max_shift: int = 20) -> list[bytes]:
    """``count`` copies of the record, each turned by up to ``max_degrees`` either way and
    shifted by up to ``max_shift`` pixels on each axis; the same seed gives the same copies."""
    rng = random.Random(seed)
    return [moved_record(record, rng.uniform(-max_degrees, max_degrees),
                         rng.randint(-max_shift, max_shift), rng.randint(-max_shift, max_shift))
            for _ in range(count)]
