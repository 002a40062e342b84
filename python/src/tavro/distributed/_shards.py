"""The shards on the workers: a shard's templates read once into the library's gallery, held in
the worker's memory, and searched there for each batch of probes. Every function here runs on
a worker; the client sends them by name, so every worker needs the tavro package.

A shard of a store-backed gallery also takes changes while it is searched. The library's
gallery never changes, so a shard keeps its loaded gallery as the base, the ids removed from it
and a small gallery of the templates added since; a search reads the three as one snapshot,
which a change replaces whole, and a shard whose changes grow large is read again as one
gallery."""

from __future__ import annotations

import bisect
import ctypes
import sys
import threading
import warnings
from typing import Any, Optional

import numpy as np

from .. import Gallery as _LocalGallery
from .. import read_template

# A shard folds its changes into a new base once they exceed this many entries, or a
# sixteenth of the base, whichever is larger: the search of the removed ids and of the added
# gallery stays a small part of the shard's work.
_FOLD_AT_LEAST = 1024
_FOLD_FRACTION = 16


def _release_free_memory() -> None:
    """Hands the heap memory freed while a gallery was read back to the system. Reading a
    gallery allocates several times what the gallery keeps; without this the C allocator holds
    on to the difference and the worker's resident memory stays some six times the gallery's.
    Only where the C library has ``malloc_trim`` (glibc)."""
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except (AttributeError, OSError):
        return
    trim.argtypes = [ctypes.c_size_t]
    trim(0)


class _ShardSource:
    """A shard's templates on their way to a worker: the bytes end to end, where each template
    starts, its id and its place among the templates given to :meth:`Gallery.scatter`, and
    whether the shard's gallery is to be compact."""

    def __init__(self, blob: bytes, offsets: np.ndarray, ids: list, positions: np.ndarray,
                 compact: bool = False) -> None:
        self.blob, self.offsets, self.ids, self.positions = blob, offsets, ids, positions
        self.compact = compact


class _State:
    """One snapshot of a shard: the base gallery and its ids (in id order), the base positions
    removed, and the gallery of added templates with their ids and bytes (in id order)."""

    __slots__ = ("base", "ids", "removed", "added", "added_ids", "added_bytes")

    def __init__(self, base: _LocalGallery, ids: list, removed: frozenset = frozenset(),
                 added: Optional[_LocalGallery] = None, added_ids: tuple = (),
                 added_bytes: tuple = ()) -> None:
        self.base, self.ids, self.removed = base, ids, removed
        self.added, self.added_ids, self.added_bytes = added, added_ids, added_bytes

    def base_position(self, id_: Any) -> Optional[int]:
        k = bisect.bisect_left(self.ids, id_)
        if k < len(self.ids) and self.ids[k] == id_ and k not in self.removed:
            return k
        return None

    def __len__(self) -> int:
        return len(self.ids) - len(self.removed) + len(self.added_ids)


class _Shard:
    """A shard held by a worker: its templates read into the library's gallery, in id order
    (so that the library's tie rule, gallery order, is the order of ids), their ids, and the
    changes made since it was read."""

    def __init__(self, gallery: _LocalGallery, ids: list, refused: list,
                 left_out: Optional[list] = None) -> None:
        self.refused = refused
        self.left_out = left_out or []
        self.compact = gallery.compact
        self._lock = threading.Lock()  # one change at a time; searches take no lock
        self._set(_State(gallery, ids))

    def _set(self, state: _State) -> None:
        self.state = state  # one assignment: a search sees the old snapshot or the new one
        ids = state.ids
        added = state.added.nbytes if state.added is not None else 0
        self.nbytes = (state.base.nbytes + added + sys.getsizeof(ids)
                       + sum(sys.getsizeof(i) for i in ids)
                       + sum(sys.getsizeof(i) for i in state.added_ids))

    @property
    def gallery(self) -> _LocalGallery:
        return self.state.base

    @property
    def ids(self) -> list:
        return self.state.ids

    def __len__(self) -> int:
        return len(self.state)

    def __sizeof__(self) -> int:  # what Dask counts for the worker's memory
        return self.nbytes

    def __reduce__(self):
        # Moved to another worker (a worker retired): the changes travel folded into the base.
        s = self.state
        if s.removed or s.added_ids:
            s = self._folded(s)
        return (_Shard, (s.base, s.ids, self.refused, self.left_out))

    def _folded(self, s: _State) -> _State:
        entries = [(i, s.base.template_bytes(k)) for k, i in enumerate(s.ids) if k not in s.removed]
        entries += zip(s.added_ids, s.added_bytes)
        entries.sort(key=lambda e: e[0])
        base = _LocalGallery([b for _, b in entries], compact=self.compact)
        return _State(base, [i for i, _ in entries])

    def change(self, added: list, removed: list) -> int:
        """Removes the ids in ``removed`` and adds (id, bytes) pairs, an added id replacing the
        entry of that id; ids not held are not removed. Either way the change is made once, so
        that making it again (a shard read from the store after the store was written) changes
        nothing. Returns the templates the shard holds."""
        with self._lock:
            s = self.state
            gone = set(removed) | {i for i, _ in added}
            taken = set(s.removed)
            for i in gone:
                k = s.base_position(i)
                if k is not None:
                    taken.add(k)
            extra = {i: b for i, b in zip(s.added_ids, s.added_bytes) if i not in gone}
            extra.update(added)
            order = sorted(extra)
            new = _State(s.base, s.ids, frozenset(taken),
                         _LocalGallery([extra[i] for i in order], compact=self.compact)
                         if order else None,
                         tuple(order), tuple(extra[i] for i in order))
            if len(new.removed) + len(new.added_ids) > max(_FOLD_AT_LEAST,
                                                           len(new.ids) // _FOLD_FRACTION):
                new = self._folded(new)
                _release_free_memory()
            self._set(new)
            return len(new)

    def search(self, probe: Any, top: int, level: int, rotations: bool,
               threads: int) -> list[tuple[Any, int, bool]]:
        """The shard's best ``top`` as (id, score, matched), highest score first, equal scores
        by id."""
        s = self.state
        # Removed entries are skipped, so the base is asked for as many more.
        ranked = s.base.search(probe, top + len(s.removed), level=level, rotations=rotations,
                               threads=threads)
        out = [(s.ids[c.index], c.score, c.matched) for c in ranked if c.index not in s.removed]
        out = out[:top]
        if s.added is not None:
            more = s.added.search(probe, top, level=level, rotations=rotations, threads=threads)
            out += [(s.added_ids[c.index], c.score, c.matched) for c in more]
            out.sort(key=lambda c: (-c[1], c[0]))
            out = out[:top]
        return out


def _build_shard(source: _ShardSource) -> _Shard:
    bounds = source.offsets.tolist()
    blob = source.blob
    gallery = _LocalGallery([blob[a:b] for a, b in zip(bounds, bounds[1:])], skip_refused=True,
                            compact=source.compact)
    left_out = {k: (code, reason) for k, code, reason in gallery.refusals}
    refused = [(int(source.positions[k]), source.ids[k], code, reason)
               for k, (code, reason) in left_out.items()]
    ids = [i for k, i in enumerate(source.ids) if k not in left_out]
    _release_free_memory()
    return _Shard(gallery, ids, refused)


def _load_shard(url: str, shard: int, shards: int, compact: bool) -> _Shard:
    """Shard ``shard`` of ``shards`` read from the store at ``url`` on this worker: the entries
    whose id hashes to it, in id order; entries whose checksum fails are left out and named."""
    from .. import store as _store

    with warnings.catch_warnings():
        # What the store leaves out is reported to the client with the shard, not logged here.
        warnings.simplefilter("ignore", _store.StoreWarning)
        with _store.open(url) as s:
            gallery = s.load(shard=shard, shards=shards, compact=compact)
    _release_free_memory()
    return _Shard(gallery, list(gallery.ids), [], gallery.left_out)


def _load_shards(url: str, wanted: list[int], shards: int, compact: bool) -> dict[int, _Shard]:
    """The shards in ``wanted`` (of ``shards``) read from the store at ``url`` on this worker in
    one pass, each the shard :func:`_load_shard` gives: the ids are read and hashed once and the
    templates of all of them fetched together."""
    from .. import store as _store

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", _store.StoreWarning)
        with _store.open(url) as s:
            galleries = s.load_shards(wanted, of=shards, compact=compact)
    _release_free_memory()
    return {k: _Shard(g, list(g.ids), [], g.left_out) for k, g in galleries.items()}


def _pick_shard(loaded: dict[int, _Shard], shard: int) -> _Shard:
    return loaded[shard]


def _shard_summary(shard: _Shard) -> tuple[int, list, int]:
    return len(shard), shard.refused, shard.nbytes


def _store_shard_summary(shard: _Shard) -> tuple[int, list, int, Any, Any]:
    ids = shard.ids
    return (len(shard), shard.left_out, shard.nbytes, ids[0] if ids else None,
            ids[-1] if ids else None)


def _change_shard(shard: _Shard, added: list, removed: list) -> tuple[int, int]:
    count = shard.change(added, removed)
    return count, shard.nbytes


def _search_shard(shard: _Shard, probes: list[bytes], top: int, level: int, rotations: bool,
                  threads: int) -> list[list[tuple[Any, int, bool]]]:
    return [shard.search(read_template(p), top, level, rotations, threads) for p in probes]
