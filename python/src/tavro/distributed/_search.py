"""The client's side of the distributed search: the gallery scattered into shards over the
workers, and the protocol that sends each batch of probes to every shard, follows shards that
move, retries those whose worker left on another copy and merges the shards' answers."""

from __future__ import annotations

import math
import queue
import sys
import threading
import time
import uuid
from typing import Any, Iterable, NamedTuple, Optional, Sequence

import numpy as np

try:
    import distributed
    from distributed import Client, Future
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("tavro.distributed needs Dask distributed "
                      "(Debian: python3-distributed python3-dask)") from error

from .. import Template, TavroError, _check_level, read_template
from .. import store as _store
from ..store import shard_of
from ..store._backends import redact as _redacted
from ._shards import (_build_shard, _change_shard, _load_shard, _load_shards, _pick_shard,
                      _search_shard, _shard_summary, _ShardSource, _store_shard_summary)


class Candidate(NamedTuple):
    """One gallery template in a search result: its id, its score, and whether the score
    reaches the search's security level."""

    id: Any
    score: int
    matched: bool


class Refusal(NamedTuple):
    """A template the reader refused when the gallery was scattered: its id, the reader outcome
    (-1 not a template, -2 unknown layout, -3 shorter than its header declares) and why."""

    id: Any
    code: int
    reason: str


class ShardLostError(RuntimeError):
    """A search needed a shard that no living worker holds any more.

    ``shard`` is its number (of ``shards``), ``worker`` the address of the last worker that held it, ``count``
    its number of templates and ``first_id``/``last_id`` its lowest and highest ids.
    """

    def __init__(self, shard: int, shards: int, worker: str, count: int, first_id: Any,
                 last_id: Any) -> None:
        super().__init__(
            f"shard {shard} of {shards} ({count} templates, ids {first_id!r} .. {last_id!r}) was "
            f"lost with worker {worker}, and no other worker holds a copy: the search has no "
            f"answer from it. Scatter the gallery again (replicas=2 keeps each shard on two "
            f"workers).")
        self.shard, self.shards, self.worker, self.count = shard, shards, worker, count
        self.first_id, self.last_id = first_id, last_id

    def __reduce__(self):
        s = self
        return (type(self), (s.shard, s.shards, s.worker, s.count, s.first_id, s.last_id))


class _Copy:
    """One copy of a shard: its future (the shard in the worker's memory), the worker holding
    it and the threads each of its searches runs on."""

    def __init__(self, future: Future, worker: str, threads: int) -> None:
        self.future, self.worker, self.threads = future, worker, threads
        self.alive = True


class _ShardInfo:
    def __init__(self, index: int, first_id: Any, last_id: Any) -> None:
        self.index, self.first_id, self.last_id = index, first_id, last_id
        self.count = 0
        self.nbytes = 0
        self.copies: list[_Copy] = []
        self.last_worker = ""
        # While the shard is being loaded again, the changes made meanwhile: the load may
        # have read the store before them, so they are made on the new copy once it is there.
        self.loading = 0
        self.changes: list[tuple[list, list]] = []

    def live_copy(self) -> Optional[_Copy]:
        for c in self.copies:
            if c.alive and c.future.status != "finished":
                c.alive = False
            if c.alive:
                return c
        return None


# Task failures that mean the shard's data went with its worker.
def _lost(future: Future) -> bool:
    if future.status in ("cancelled", "lost"):
        return True
    if future.status == "error":
        return isinstance(future.exception(), distributed.scheduler.KilledWorker)
    return False


class _Progress:
    """Probes searched, on standard error: rewritten in place on a terminal, else a line every
    five seconds. ``None`` shows it only once a batch has run for two seconds."""

    def __init__(self, total: int, enabled: Optional[bool]) -> None:
        self.total, self.done = total, 0
        self.enabled = enabled
        self.start = self.last = time.monotonic()
        self.tty = sys.stderr.isatty()
        self.shown = False

    def _line(self, now: float) -> str:
        rate = self.done / max(now - self.start, 1e-9)
        return f"tavro.distributed: {self.done} / {self.total} probes searched, {rate:.1f} per second"

    def step(self, n: int) -> None:
        self.done += n
        if self.enabled is False:
            return
        now = time.monotonic()
        if self.enabled is None and not self.shown and now - self.start < 2.0:
            return
        if not self.shown or now - self.last >= (0.2 if self.tty else 5.0):
            end = "" if self.tty else "\n"
            print(("\r" if self.tty else "") + self._line(now), end=end, file=sys.stderr, flush=True)
            self.shown, self.last = True, now

    def close(self) -> None:
        if self.shown:
            prefix = "\r" if self.tty else ""
            print(prefix + self._line(time.monotonic()) + ", done", file=sys.stderr, flush=True)


def _template_bytes(t: Any, what: str) -> bytes:
    if isinstance(t, Template):
        return t.data
    if isinstance(t, (bytes, bytearray, memoryview)):
        return bytes(t)
    raise TypeError(f"{what} must be bytes or a Template, not {type(t).__name__}")


class _StoreSource:
    """Where a store-backed gallery's shards come from: the store's URL, the number of shards
    its ids are split into, and whether the shards hold compact galleries."""

    def __init__(self, url: str, shards: int, compact: bool, token: str) -> None:
        self.url, self.shards, self.compact, self.token = url, shards, compact, token
        self.loads = 0  # shards loaded so far, for unique task keys

    def key(self, shard: int) -> str:
        self.loads += 1
        return f"tavro-store-{self.token}-{shard}-{self.loads}-{uuid.uuid4().hex[:6]}"


def _cluster_threads(client: Client) -> dict[str, int]:
    # Asked of the scheduler now (the client's own view may be a few seconds old).
    threads = {w: max(1, int(n)) for w, n in client.nthreads().items()}
    if not threads:
        raise ValueError("the cluster has no workers")
    return threads


def _check_counts(shards: Any, replicas: Any, threads: dict[str, int]) -> int:
    names = sorted(threads)
    if isinstance(replicas, bool) or not isinstance(replicas, int) or \
            not 1 <= replicas <= len(names):
        raise ValueError(f"replicas must be 1 .. {len(names)} (the workers), not {replicas!r}")
    if shards is None:
        shards = sum(threads.values())
    if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
        raise ValueError(f"shards must be 1 or more, not {shards!r}")
    return shards


def _placement(shards: int, replicas: int, threads: dict[str, int]) -> list[list[str]]:
    """The workers of each shard's copies: worker threads as slots, taken round the workers, so
    that the first shards go to different workers and each worker gets as many shards as it
    has threads; a shard's further copies on the next workers round."""
    names = sorted(threads)
    slots = [w for depth in range(max(threads.values())) for w in names if threads[w] > depth]
    out = []
    for i in range(shards):
        first = names.index(slots[i % len(slots)])
        out.append([names[(first + r) % len(names)] for r in range(replicas)])
    return out


_PUBLISHED_KIND = "tavro.distributed.Gallery/1"


class Gallery:
    """A gallery of templates split into shards held by the workers of a Dask cluster.

    Made by :meth:`scatter`; searched by :meth:`identify` and :meth:`identify_many` from the
    client that scattered it. The shards stay in the workers' memory until :meth:`close` (or
    until the gallery is garbage-collected).
    """

    def __init__(self, client: Client, shards: list[_ShardInfo], refused: list[Refusal],
                 replicas: int, source: Optional["_StoreSource"] = None,
                 left_out: Sequence[tuple[str, str]] = ()) -> None:
        self._client = client
        self._shards = shards
        self._replicas = replicas
        self._closed = False
        self._source = source
        self._store: Any = None  # the client's own connection, opened by the first change
        self._name: Optional[str] = None
        self._lock = threading.RLock()  # copies changed by searches, changes and rebuilds
        self._store_lock = threading.Lock()
        self.refused: list[Refusal] = refused
        """The templates the reader refused, in the order they were given; they were left out."""
        self.left_out: list[tuple[str, str]] = [tuple(x) for x in left_out]
        """For a gallery loaded from a store: the entries the store left out when loading (their
        bytes no longer match their checksum), as (id, reason), in id order."""

    # -- building ---------------------------------------------------------------------------

    @classmethod
    def scatter(cls, client: Client, templates: Iterable[Any], ids: Sequence[Any],
                shards: Optional[int] = None, *, replicas: int = 1,
                timeout: Optional[float] = None, compact: bool = False) -> "Gallery":
        """Distributes templates (bytes or :class:`tavro.Template`) with their ids.

        ``ids`` are unique and comparable with each other (say all strings or all integers):
        they name the templates in results and order equal scores. ``shards`` is the number of
        parts (default: one per worker thread of the cluster, never more than the templates).
        With ``replicas=2`` every shard is held by two different workers. Each shard is read on
        its worker; templates the reader refuses are left out and listed in :attr:`refused`.
        Raises ``TimeoutError`` when the shards are not ready within ``timeout`` seconds.
        With ``compact`` the shards keep their templates in the library's compact gallery (see
        :class:`tavro.Gallery`): less memory on the workers, slower searches, the same results.
        """
        data = [_template_bytes(t, f"template {k}") for k, t in enumerate(templates)]
        ids = list(ids)
        if len(ids) != len(data):
            raise ValueError(f"{len(data)} templates but {len(ids)} ids")
        try:
            order = sorted(range(len(ids)), key=ids.__getitem__)
        except TypeError as error:
            raise TypeError(f"the ids must be comparable with each other: {error}") from None
        for a, b in zip(order, order[1:]):
            if not ids[a] < ids[b]:
                raise ValueError(f"id {ids[a]!r} is given twice")
        threads = _cluster_threads(client)
        shards = _check_counts(shards, replicas, threads)
        shards = min(shards, len(data))
        if not data:
            return cls(client, [], [], replicas)
        token = uuid.uuid4().hex[:8]
        infos: list[_ShardInfo] = []
        builds: list[Future] = []
        sources: list[Future] = []
        per_worker: dict[str, int] = {}
        placement = _placement(shards, replicas, threads)
        # Every shards-th template in id order: each shard stays in id order, and templates of
        # neighbouring ids (often enrolled together, alike in cost) are spread over the shards.
        ranked = np.asarray(order, dtype=np.int64)
        for i, part in enumerate(ranked[i::shards] for i in range(shards)):
            holders = placement[i]
            for w in holders:
                per_worker[w] = per_worker.get(w, 0) + 1
            part_ids = [ids[k] for k in part]
            infos.append(_ShardInfo(i, part_ids[0], part_ids[-1]))
            blobs = [data[k] for k in part]
            offsets = np.zeros(len(blobs) + 1, dtype=np.int64)
            np.cumsum([len(b) for b in blobs], out=offsets[1:])
            source = _ShardSource(b"".join(blobs), offsets, part_ids, part, bool(compact))
            for r, w in enumerate(holders):
                try:
                    s = client.scatter(source, workers=[w], hash=False)
                except Exception as error:  # the worker's refusal comes back as a bare Exception
                    client.cancel(builds + sources)
                    raise RuntimeError(f"the templates could not be sent to worker {w}: {error} "
                                       f"(every worker needs the tavro package)") from error
                sources.append(s)
                builds.append(client.submit(_build_shard, s, workers=[w], allow_other_workers=False,
                                            pure=False, key=f"tavro-shard-{token}-{i}.{r}"))
        try:
            distributed.wait(builds, timeout=timeout)
        except (TimeoutError, distributed.TimeoutError):
            client.cancel(builds + sources)
            raise TimeoutError(f"the gallery's shards were not ready within {timeout} s") from None
        for b, w in zip(builds, [w for h in placement for w in h]):
            if b.status == "error":  # most often a worker without the tavro package
                client.cancel(builds + sources)
                raise RuntimeError(f"a shard could not be built on worker {w}: {b.exception()!r} "
                                   f"(every worker needs the tavro package)") from b.exception()
        summaries = client.gather([client.submit(_shard_summary, b, workers=[w], pure=False,
                                                 allow_other_workers=False)
                                   for b, w in zip(builds, [w for h in placement for w in h])])
        del sources  # the templates are read: their bytes in transit are no longer needed
        refused: dict[int, Refusal] = {}
        k = 0
        for info, holders in zip(infos, placement):
            for w in holders:
                count, shard_refused, nbytes = summaries[k]
                info.count, info.nbytes = count, nbytes
                info.copies.append(_Copy(builds[k], w, max(1, threads[w] // per_worker[w])))
                k += 1
            info.last_worker = holders[0]
            for position, i, code, reason in shard_refused:
                refused[position] = Refusal(i, code, reason)
        return cls(client, infos, [refused[p] for p in sorted(refused)], replicas)

    @classmethod
    def from_store(cls, client: Client, url: str, shards: Optional[int] = None,
                   replicas: int = 1, *, timeout: Optional[float] = None,
                   compact: bool = False) -> "Gallery":
        """The gallery of an enrolment store (:func:`tavro.store.open`'s ``url``), each worker
        loading its own shards from the store: no template passes through the client.

        The store's ids are split into ``shards`` by their stable hash (default: one shard per
        worker thread of the cluster), the shards placed as :meth:`scatter` places them. The
        URL must name the same store on every worker (a PostgreSQL server, or an SQLite file
        every worker reaches at that path). Entries whose checksum fails are left out and
        listed in :attr:`left_out`.

        A shard lost with its worker is loaded again from the store on a surviving worker, and
        the search that lost it goes on; :meth:`add` and :meth:`remove` write to the store and
        then change the shard that holds the id.
        """
        if not isinstance(url, str):
            raise TypeError(f"the store URL must be a string, not {type(url).__name__}")
        threads = _cluster_threads(client)
        shards = _check_counts(shards, replicas, threads)
        # Opened here first, so that a URL the store refuses fails with its message at once.
        _store.open(url).close()
        source = _StoreSource(url, shards, bool(compact), uuid.uuid4().hex[:8])
        placement = _placement(shards, replicas, threads)
        per_worker: dict[str, int] = {}
        for holders in placement:
            for w in holders:
                per_worker[w] = per_worker.get(w, 0) + 1
        # One task per worker reads all the shards it holds in one pass (the ids read and hashed
        # once, their templates fetched together); each shard is then a task of its own taking
        # its part, so that it is searched, changed, moved and loaded again alone.
        mine: dict[str, list[int]] = {}
        for i, holders in enumerate(placement):
            for w in holders:
                mine.setdefault(w, []).append(i)
        groups = {w: client.submit(_load_shards, url, wanted, shards, source.compact,
                                   workers=[w], allow_other_workers=False, pure=False,
                                   key=f"tavro-store-{source.token}-worker-{n}-"
                                       f"{uuid.uuid4().hex[:6]}")
                  for n, (w, wanted) in enumerate(sorted(mine.items()))}
        loads = [[client.submit(_pick_shard, groups[w], i, workers=[w],
                                allow_other_workers=False, pure=False, key=source.key(i))
                  for w in holders] for i, holders in enumerate(placement)]
        flat = [f for fs in loads for f in fs]
        try:
            distributed.wait(flat, timeout=timeout)
        except (TimeoutError, distributed.TimeoutError):
            client.cancel(flat + list(groups.values()))
            raise TimeoutError(f"the gallery's shards were not loaded within {timeout} s") from None
        for f, w in zip(flat, [w for h in placement for w in h]):
            if f.status != "finished":
                error = f.exception() if f.status == "error" else f.status
                client.cancel(flat + list(groups.values()))
                raise RuntimeError(f"a shard could not be loaded from {_redacted(url)} on worker "
                                   f"{w}: {error}") from None
        summaries = client.gather([client.submit(_store_shard_summary, f, workers=[w], pure=False,
                                                 allow_other_workers=False)
                                   for f, w in zip(flat, [w for h in placement for w in h])])
        for g in groups.values():  # each shard's own task holds it now
            g.release()
        del groups
        infos: list[_ShardInfo] = []
        left_out: set[tuple[str, str]] = set()
        k = 0
        for i, holders in enumerate(placement):
            info = _ShardInfo(i, None, None)
            for w, f in zip(holders, loads[i]):
                info.count, bad, info.nbytes, info.first_id, info.last_id = summaries[k]
                left_out.update(tuple(x) for x in bad)
                info.copies.append(_Copy(f, w, max(1, threads[w] // per_worker[w])))
                k += 1
            info.last_worker = holders[0]
            infos.append(info)
        return cls(client, infos, [], replicas, source, sorted(left_out))

    # -- changes to a store-backed gallery ----------------------------------------------------

    def _store_client(self) -> Any:
        if self._source is None:
            raise RuntimeError("only a gallery loaded from a store (Gallery.from_store) takes "
                               "changes")
        if self._closed:
            raise RuntimeError("the gallery is closed: its shards were freed")
        if self._store is None:
            self._store = _store.open(self._source.url)
        return self._store

    def add(self, id: str, template: Any, *, replace: bool = False, finger: Optional[int] = None,
            label: Optional[str] = None) -> None:
        """Enrols the template in the store under ``id`` (``replace``: in place of the entry of
        that id), then adds it to the shard that holds the id. A search started after this
        returns finds it. The store's refusals (a template the reader refuses, an id that
        exists) raise its error and change nothing."""
        data = _template_bytes(template, "the template")
        with self._store_lock:  # a store connection serves one thread at a time
            self._store_client().enroll(id, data, replace=replace, finger=finger, label=label)
        self._change(shard_of(id, self._source.shards), [(id, data)], [])

    def remove(self, id: str) -> None:
        """Removes the entry ``id`` from the store, then from the shard that holds it. A search
        started after this returns no longer finds it."""
        with self._store_lock:
            self._store_client().remove(id)
        self._change(shard_of(id, self._source.shards), [], [id])

    def _change(self, shard: int, added: list, removed: list) -> None:
        info = self._shards[shard]
        with self._lock:
            copies = [c for c in info.copies if c.alive and c.future.status == "finished"]
            if info.loading:
                info.changes.append((added, removed))
        self._make_changes(info, copies, added, removed)

    def _make_changes(self, info: _ShardInfo, copies: list[_Copy], added: list,
                      removed: list) -> None:
        tasks = {}
        for c in copies:
            if self._follow(c):
                tasks[self._client.submit(_change_shard, c.future, added, removed,
                                          workers=[c.worker], allow_other_workers=False,
                                          pure=False)] = c
            else:
                c.alive = False
        while tasks:
            try:
                distributed.wait(list(tasks), timeout=1.0)
            except (TimeoutError, distributed.TimeoutError, distributed.CancelledError):
                pass
            pending = {f for f in tasks if f.status == "pending"}
            for f in [f for f in tasks if f not in pending]:
                copy = tasks.pop(f)
                if f.status == "finished":
                    info.count, info.nbytes = f.result()
                elif _lost(f) or copy.future.status != "finished":
                    # The copy went with its worker: it is loaded again from the store, which
                    # already holds the change, when a search next needs it.
                    copy.alive = False
                else:
                    f.result()  # raises the task's exception
            present = set(self._client.nthreads())
            for f in [f for f in pending if tasks[f].worker not in present]:
                copy = tasks.pop(f)
                f.release()
                if self._follow(copy):  # moved with a retired worker: changed where it went
                    tasks[self._client.submit(_change_shard, copy.future, added, removed,
                                              workers=[copy.worker], allow_other_workers=False,
                                              pure=False)] = copy
                else:
                    copy.alive = False

    def _follow(self, copy: _Copy) -> bool:
        """Whether the copy is still held; a copy that Dask moved off a worker that left is
        followed to its new worker."""
        if copy.worker in self._client.nthreads():
            return True
        holders = self._client.who_has([copy.future]).get(copy.future.key, ())
        if holders:
            copy.worker = holders[0]
            return True
        return False

    # -- copies loaded again -------------------------------------------------------------------

    def _loads(self, present: dict[str, int]) -> dict[str, int]:
        """The live shard copies each present worker holds."""
        load = {w: 0 for w in present}
        for s in self._shards:
            for c in s.copies:
                if c.alive and c.worker in load:
                    load[c.worker] += 1
        return load

    def _rebuild(self, shard: int, deadline: Optional[float],
                 target: Optional[str] = None) -> _Copy:
        """Loads the shard again from the store on the least loaded surviving worker (its shards
        per thread), or on ``target``, and returns the new copy; the copies no longer alive are
        freed. A worker lost meanwhile is passed over for the next; ``ShardLostError`` when no
        worker is left."""
        info = self._shards[shard]
        source = self._source
        assert source is not None
        if target is None:
            adopted = self._adopt_published(shard)
            if adopted is not None:
                return adopted
        with self._lock:
            info.loading += 1
            start = len(info.changes)
        try:
            copy, missed = self._load_again(info, deadline, target, start)
        finally:
            with self._lock:
                info.loading -= 1
                if not info.loading:
                    info.changes.clear()
        for added, removed in missed:
            self._make_changes(info, [copy], added, removed)
        self._republish()
        return copy

    def _load_again(self, info: _ShardInfo, deadline: Optional[float], target: Optional[str],
                    start: int) -> tuple[_Copy, list]:
        """The new copy of :meth:`_rebuild`, and the changes made since it began."""
        shard, source = info.index, self._source
        assert source is not None
        tried: set[str] = set()
        while True:
            present = {w: max(1, int(n)) for w, n in self._client.nthreads().items()}
            holders = {c.worker for c in info.copies if c.alive}
            load = self._loads(present)
            choices = [w for w in present if w not in holders and w not in tried
                       and (target is None or w == target)]
            if not choices:
                raise ShardLostError(shard, len(self._shards), info.last_worker, info.count,
                                     info.first_id, info.last_id)
            w = min(choices, key=lambda w: ((load[w] + 1) / present[w], load[w], w))
            tried.add(w)
            future = self._client.submit(_load_shard, source.url, shard, source.shards,
                                         source.compact, workers=[w], allow_other_workers=False,
                                         pure=False, key=source.key(shard))
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                distributed.wait([future], timeout=left)
            except (TimeoutError, distributed.TimeoutError):
                future.release()
                raise TimeoutError(f"shard {shard} was not loaded again within the search's "
                                   f"time") from None
            except distributed.CancelledError:
                pass  # the worker left before the load was done: the next one is tried
            if future.status != "finished":
                if _lost(future) or w not in self._client.nthreads():
                    future.release()
                    continue
                raise RuntimeError(f"shard {shard} could not be loaded again from "
                                   f"{_redacted(source.url)} on worker {w}: "
                                   f"{future.exception()}") from None
            count, _, nbytes, first, last = self._client.submit(
                _store_shard_summary, future, workers=[w], allow_other_workers=False,
                pure=False).result()
            copy = _Copy(future, w, max(1, present[w] // (load[w] + 1)))
            with self._lock:
                for c in info.copies:
                    if not c.alive:
                        c.future.release()
                info.copies = [c for c in info.copies if c.alive] + [copy]
                info.count, info.nbytes, info.first_id, info.last_id = count, nbytes, first, last
                info.last_worker = w
                missed = info.changes[start:]
            return copy, missed

    def _balance(self, deadline: Optional[float]) -> None:
        """Moves shards of a store-backed gallery from the most loaded workers (shards per
        thread) to the least loaded ones until no worker holds more than one shard per thread
        above the least loaded: a shard is loaded again from the store on the new worker, then
        the old copy is freed."""
        if self._source is None:
            return
        for _ in range(len(self._shards) * self._replicas):
            present = {w: max(1, int(n)) for w, n in self._client.nthreads().items()}
            load = self._loads(present)
            if len(load) < 2:
                return
            ratio = {w: load[w] / present[w] for w in load}
            low = min(load, key=lambda w: (ratio[w], w))
            high = max(load, key=lambda w: (ratio[w], w))
            if ratio[high] - ratio[low] <= 1:
                return
            moved = next((s for s in self._shards for c in s.copies if c.alive and c.worker == high
                          and low not in {d.worker for d in s.copies if d.alive}), None)
            if moved is None:  # every shard of the busiest worker has a copy on the idlest
                return
            old = next(c for c in moved.copies if c.alive and c.worker == high)
            old.alive = False  # off the counts; freed once the new copy is loaded
            try:
                self._rebuild(moved.index, deadline, target=low)
            except Exception:
                old.alive = True
                raise

    # -- published galleries ------------------------------------------------------------------

    def _handle(self) -> dict:
        """What the scheduler keeps of a published gallery: plain lists and dicts, so that Dask
        finds the shards' futures in it and keeps them while it is published."""
        source = self._source
        return {
            "kind": _PUBLISHED_KIND, "replicas": self._replicas,
            "store": None if source is None else
            {"url": source.url, "shards": source.shards, "compact": source.compact,
             "token": source.token},
            "shards": [{"copies": [(c.future, c.worker, c.threads) for c in s.copies if c.alive],
                        "count": s.count, "nbytes": s.nbytes, "first": s.first_id,
                        "last": s.last_id, "last_worker": s.last_worker} for s in self._shards],
            "refused": [tuple(r) for r in self.refused], "left_out": list(self.left_out),
        }

    def publish(self, name: str) -> None:
        """Keeps the gallery on the cluster under ``name`` (a Dask published dataset) until
        :meth:`unpublish`: its shards stay in the workers' memory after this client closes,
        and :meth:`attach` finds it from any client of the cluster. A name already published
        is refused."""
        if not isinstance(name, str) or not name:
            raise ValueError(f"the name must be a non-empty string, not {name!r}")
        if self._closed:
            raise RuntimeError("the gallery is closed: its shards were freed")
        with self._lock:
            try:
                self._client.publish_dataset(self._handle(), name=name)
            except KeyError:
                raise ValueError(f"a dataset is already published as {name!r} on this "
                                 f"cluster") from None
            self._name = name

    @property
    def name(self) -> Optional[str]:
        """The name the gallery is published under, or None."""
        return self._name

    def unpublish(self) -> None:
        """Takes the gallery's name off the cluster; its shards are freed once no client holds
        them."""
        if self._name is not None:
            self._client.unpublish_dataset(self._name)
            self._name = None

    @classmethod
    def attach(cls, client: Client, name: str) -> "Gallery":
        """The gallery published as ``name`` on the client's cluster, searched and changed as
        the gallery that published it (``LookupError`` when nothing is published so)."""
        handle = client.get_dataset(name, default=None)
        if handle is None:
            raise LookupError(f"no gallery is published as {name!r} on this cluster")
        if not isinstance(handle, dict) or handle.get("kind") != _PUBLISHED_KIND:
            raise LookupError(f"the dataset published as {name!r} is not a tavro gallery")
        source = None
        if handle["store"] is not None:
            st = handle["store"]
            source = _StoreSource(st["url"], st["shards"], st["compact"], st["token"])
        infos = []
        for i, s in enumerate(handle["shards"]):
            info = _ShardInfo(i, s["first"], s["last"])
            info.count, info.nbytes, info.last_worker = s["count"], s["nbytes"], s["last_worker"]
            info.copies = [_Copy(f, w, t) for f, w, t in s["copies"]]
            infos.append(info)
        gallery = cls(client, infos, [Refusal(*r) for r in handle["refused"]], handle["replicas"],
                      source, handle["left_out"])
        gallery._name = name
        return gallery

    def _republish(self) -> None:
        # The copies changed (a shard loaded again): later clients attach to the new ones.
        if self._name is not None:
            with self._lock:
                self._client.publish_dataset(self._handle(), name=self._name, override=True)

    def _adopt_published(self, shard: int) -> Optional[_Copy]:
        """A copy of the shard that another client of a published gallery has loaded again
        since, if one is held by a present worker."""
        if self._name is None:
            return None
        handle = self._client.get_dataset(self._name, default=None)
        if not isinstance(handle, dict) or handle.get("kind") != _PUBLISHED_KIND:
            return None
        info = self._shards[shard]
        known = {c.future.key for c in info.copies}
        present = set(self._client.nthreads())
        for f, w, t in handle["shards"][shard]["copies"]:
            if f.key not in known and w in present and f.status == "finished":
                copy = _Copy(f, w, t)
                with self._lock:
                    for c in info.copies:
                        if not c.alive:
                            c.future.release()
                    info.copies = [c for c in info.copies if c.alive] + [copy]
                    info.last_worker = w
                return copy
        return None

    # -- what it holds ----------------------------------------------------------------------

    def __len__(self) -> int:
        """The templates held (those the reader accepted)."""
        return sum(s.count for s in self._shards)

    @property
    def shards(self) -> int:
        return len(self._shards)

    @property
    def replicas(self) -> int:
        return self._replicas

    @property
    def placement(self) -> list[list[str]]:
        """For each shard, the workers holding a copy of it that is still there."""
        return [[c.worker for c in s.copies if c.alive and c.future.status == "finished"]
                for s in self._shards]

    @property
    def store(self) -> Optional[str]:
        """The URL of the store the gallery was loaded from, its password replaced by ``***``;
        None for a scattered gallery."""
        return None if self._source is None else _redacted(self._source.url)

    @property
    def nbytes(self) -> int:
        """The memory one copy of every shard takes on the workers."""
        return sum(s.nbytes for s in self._shards)

    def close(self) -> None:
        """Frees the shards on the workers (those of a published gallery stay until it is
        unpublished); later searches raise ``RuntimeError``."""
        for s in self._shards:
            for c in s.copies:
                c.alive = False
                c.future.release()
        self._closed = True
        with self._store_lock:
            if self._store is not None:
                self._store.close()
                self._store = None

    def __enter__(self) -> "Gallery":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        where = "" if self._source is None else f" from {_redacted(self._source.url)}"
        return (f"Gallery({len(self)} templates in {self.shards} shards{where}, "
                f"replicas={self._replicas})")

    # -- searching --------------------------------------------------------------------------

    def identify(self, probe: Any, top: int = 10, level: int = 4, rotations: bool = False, *,
                 timeout: Optional[float] = None) -> list[Candidate]:
        """The ``top`` best templates of the whole gallery for the probe: highest score first,
        equal scores by id.

        Raises :class:`tavro.TavroError` for a probe the reader refuses, :class:`ShardLostError`
        when a shard is no longer held by any worker, ``TimeoutError`` past ``timeout`` seconds.
        """
        return self.identify_many([probe], top, level, rotations, progress=False,
                                  timeout=timeout)[0]

    def identify_many(self, probes: Iterable[Any], top: int = 10, level: int = 4,
                      rotations: bool = False, *, progress: Optional[bool] = None,
                      timeout: Optional[float] = None) -> list[list[Candidate]]:
        """:meth:`identify` for each probe, in order, with the workers kept busy: probes go out
        in small batches, several ahead of the answers. ``progress`` on standard error: True,
        False, or None for batches that run longer than two seconds."""
        _check_level(level)
        if isinstance(top, bool) or not isinstance(top, int) or top < 0:
            raise ValueError(f"top must be 0 or more, not {top!r}")
        data = [_template_bytes(p, f"probe {k}") for k, p in enumerate(probes)]
        for k, p in enumerate(data):
            try:
                read_template(p)
            except TavroError as error:
                raise TavroError(f"probe {k}: {error}", error.code) from None
        if self._closed:
            raise RuntimeError("the gallery is closed: its shards were freed")
        if not data or top == 0 or not self._shards:
            return [[] for _ in data]
        search = _Search(self, data, top, level, bool(rotations), _Progress(len(data), progress),
                         timeout)
        self._balance(search.deadline)
        return search.run()


class _Search:
    """One batch of probes against every shard: tasks are (chunk of probes, shard); each shard
    keeps two tasks queued at its worker, and runs at most a few chunks ahead of the oldest
    unanswered one."""

    QUEUED_PER_SHARD = 2
    AHEAD = 8

    def __init__(self, gallery: Gallery, probes: list[bytes], top: int, level: int,
                 rotations: bool, progress: _Progress, timeout: Optional[float]) -> None:
        self.g, self.client, self.shards = gallery, gallery._client, gallery._shards
        self.top, self.level, self.rotations = top, level, rotations
        self.progress = progress
        self.deadline = None if timeout is None else time.monotonic() + timeout
        self.timeout = timeout
        largest = max(s.count for s in self.shards)
        # Enough probes per task that a task does a few thousand comparisons.
        size = max(1, min(32, math.ceil(4000 / max(1, largest))))
        self.chunks = [probes[k:k + size] for k in range(0, len(probes), size)]
        self.starts = list(range(0, len(probes), size))
        self.results: list[Optional[list[Candidate]]] = [None] * len(probes)
        self.partial: dict[int, list[list[tuple]]] = {}
        self.waiting: dict[int, set[int]] = {}
        self.next_chunk = [0] * len(self.shards)
        self.queued = [0] * len(self.shards)
        self.oldest = 0
        # Each task: its chunk, its shard, the copy it searches and the worker it went to.
        self.pending: dict[Future, tuple[int, int, _Copy, str]] = {}
        self.done: queue.SimpleQueue[Future] = queue.SimpleQueue()

    def copy_of(self, shard: int) -> _Copy:
        info = self.shards[shard]
        with self.g._lock:
            copy = info.live_copy()
        if copy is None and self.g._source is not None:
            copy = self.g._rebuild(shard, self.deadline)
        if copy is None:
            raise ShardLostError(shard, len(self.shards), info.last_worker, info.count,
                                 info.first_id, info.last_id)
        info.last_worker = copy.worker
        return copy

    def submit(self, chunk: int, shard: int) -> None:
        copy = self.copy_of(shard)
        f = self.client.submit(_search_shard, copy.future, self.chunks[chunk], self.top,
                               self.level, self.rotations, copy.threads, workers=[copy.worker],
                               allow_other_workers=False, pure=False)
        self.pending[f] = (chunk, shard, copy, copy.worker)
        f.add_done_callback(self.done.put)  # also called when the task is cancelled

    def fill(self) -> None:
        for shard in range(len(self.shards)):
            while (self.queued[shard] < self.QUEUED_PER_SHARD
                   and self.next_chunk[shard] < len(self.chunks)
                   and self.next_chunk[shard] < self.oldest + self.AHEAD):
                chunk = self.next_chunk[shard]
                if chunk not in self.waiting:
                    self.waiting[chunk] = set(range(len(self.shards)))
                    self.partial[chunk] = [[] for _ in self.chunks[chunk]]
                self.submit(chunk, shard)
                self.next_chunk[shard] += 1
                self.queued[shard] += 1

    def lose(self, chunk: int, shard: int, copy: _Copy) -> None:
        """The copy's worker is gone: the task goes to another copy, or the search fails."""
        copy.alive = False
        self.shards[shard].last_worker = copy.worker
        for f, (c, s, other, _) in list(self.pending.items()):
            if other is copy:  # the copy's other queued task is lost too
                del self.pending[f]
                f.release()
                self.submit(c, s)
        self.submit(chunk, shard)

    def answer(self, chunk: int, shard: int, ranked: list[list[tuple]]) -> None:
        self.queued[shard] -= 1
        for acc, local in zip(self.partial[chunk], ranked):
            acc.extend(local)
        self.waiting[chunk].discard(shard)
        if self.waiting[chunk]:
            return
        for k, acc in enumerate(self.partial.pop(chunk)):
            acc.sort(key=lambda c: (-c[1], c[0]))
            self.results[self.starts[chunk] + k] = [Candidate(*c) for c in acc[:self.top]]
        del self.waiting[chunk]
        self.progress.step(len(self.chunks[chunk]))
        while self.oldest < len(self.chunks) and self.results[self.starts[self.oldest]] is not None:
            self.oldest += 1

    def check_workers(self) -> None:
        """Finds the pending tasks whose worker has left: a shard that Dask moved to another
        worker (as when a worker is retired) is followed there; one that is gone is lost."""
        present = set(self.client.nthreads())
        for f, (chunk, shard, copy, worker) in list(self.pending.items()):
            if f not in self.pending or worker in present:
                continue
            del self.pending[f]
            f.release()
            if copy.alive and copy.worker == worker:
                holders = self.client.who_has([copy.future]).get(copy.future.key, ())
                if holders:
                    copy.worker = holders[0]
                else:
                    self.lose(chunk, shard, copy)
                    continue
            self.submit(chunk, shard)

    def run(self) -> list[list[Candidate]]:
        try:
            self.fill()
            while self.pending:
                wait = 1.0
                if self.deadline is not None:
                    wait = min(wait, self.deadline - time.monotonic())
                    if wait <= 0:
                        raise TimeoutError(f"the search did not finish within {self.timeout} s")
                try:
                    f = self.done.get(timeout=wait)
                except queue.Empty:
                    self.check_workers()
                    continue
                if f not in self.pending:  # a task already replaced or given up
                    continue
                chunk, shard, copy, _ = self.pending.pop(f)
                if f.status == "finished":
                    self.answer(chunk, shard, f.result())
                elif _lost(f):
                    self.lose(chunk, shard, copy)
                else:
                    f.result()  # raises the task's exception
                self.fill()
        finally:
            if self.pending:
                self.client.cancel(list(self.pending))
            self.progress.close()
        return self.results  # type: ignore[return-value]
