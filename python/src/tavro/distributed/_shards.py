"""The shards on the workers: a shard's templates read once into the library's gallery, held in
the worker's memory, and searched there for each batch of probes. Every function here runs on
a worker; the client sends them by name, so every worker needs the tavro package."""

from __future__ import annotations

import sys
from typing import Any

import numpy as np

from .. import Gallery as _LocalGallery
from .. import read_template


class _ShardSource:
    """A shard's templates on their way to a worker: the bytes end to end, where each template
    starts, its id and its place among the templates given to :meth:`Gallery.scatter`, and
    whether the shard's gallery is to be compact."""

    def __init__(self, blob: bytes, offsets: np.ndarray, ids: list, positions: np.ndarray,
                 compact: bool = False) -> None:
        self.blob, self.offsets, self.ids, self.positions = blob, offsets, ids, positions
        self.compact = compact


class _Shard:
    """A shard held by a worker: its templates read into the library's gallery, in id order
    (so that the library's tie rule, gallery order, is the order of ids), and their ids."""

    def __init__(self, gallery: _LocalGallery, ids: list, refused: list) -> None:
        self.gallery, self.ids, self.refused = gallery, ids, refused
        self.nbytes = gallery.nbytes + sys.getsizeof(ids) + sum(sys.getsizeof(i) for i in ids)

    def __sizeof__(self) -> int:  # what Dask counts for the worker's memory
        return self.nbytes


def _build_shard(source: _ShardSource) -> _Shard:
    bounds = source.offsets.tolist()
    blob = source.blob
    gallery = _LocalGallery([blob[a:b] for a, b in zip(bounds, bounds[1:])], skip_refused=True,
                            compact=source.compact)
    left_out = {k: (code, reason) for k, code, reason in gallery.refusals}
    refused = [(int(source.positions[k]), source.ids[k], code, reason)
               for k, (code, reason) in left_out.items()]
    ids = [i for k, i in enumerate(source.ids) if k not in left_out]
    return _Shard(gallery, ids, refused)


def _shard_summary(shard: _Shard) -> tuple[int, list, int]:
    return len(shard.ids), shard.refused, shard.nbytes


def _search_shard(shard: _Shard, probes: list[bytes], top: int, level: int, rotations: bool,
                  threads: int) -> list[list[tuple[Any, int, bool]]]:
    out = []
    for probe in probes:
        ranked = shard.gallery.search(read_template(probe), top, level=level, rotations=rotations,
                                      threads=threads)
        out.append([(shard.ids[c.index], c.score, c.matched) for c in ranked])
    return out
