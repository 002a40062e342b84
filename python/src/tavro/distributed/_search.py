"""The client's side of the distributed search: the gallery scattered into shards over the
workers, and the protocol that sends each batch of probes to every shard, follows shards that
move, retries those whose worker left on another copy and merges the shards' answers."""

from __future__ import annotations

import math
import queue
import sys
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
from ._shards import _build_shard, _search_shard, _shard_summary, _ShardSource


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


class Gallery:
    """A gallery of templates split into shards held by the workers of a Dask cluster.

    Made by :meth:`scatter`; searched by :meth:`identify` and :meth:`identify_many` from the
    client that scattered it. The shards stay in the workers' memory until :meth:`close` (or
    until the gallery is garbage-collected).
    """

    def __init__(self, client: Client, shards: list[_ShardInfo], refused: list[Refusal],
                 replicas: int) -> None:
        self._client = client
        self._shards = shards
        self._replicas = replicas
        self._closed = False
        self.refused: list[Refusal] = refused
        """The templates the reader refused, in the order they were given; they were left out."""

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
        # Asked of the scheduler now (the client's own view may be a few seconds old).
        threads = {w: max(1, int(n)) for w, n in client.nthreads().items()}
        if not threads:
            raise ValueError("the cluster has no workers")
        names = sorted(threads)
        if isinstance(replicas, bool) or not isinstance(replicas, int) or \
                not 1 <= replicas <= len(names):
            raise ValueError(f"replicas must be 1 .. {len(names)} (the workers), not {replicas!r}")
        if shards is None:
            shards = sum(threads.values())
        if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
            raise ValueError(f"shards must be 1 or more, not {shards!r}")
        shards = min(shards, len(data))
        if not data:
            return cls(client, [], [], replicas)
        # Worker threads as slots, taken round the workers, so that the first shards go to
        # different workers and each worker gets as many shards as it has threads.
        slots = [w for depth in range(max(threads.values())) for w in names if threads[w] > depth]
        token = uuid.uuid4().hex[:8]
        infos: list[_ShardInfo] = []
        builds: list[Future] = []
        sources: list[Future] = []
        per_worker: dict[str, int] = {}
        placement: list[list[str]] = []
        # Every shards-th template in id order: each shard stays in id order, and templates of
        # neighbouring ids (often enrolled together, alike in cost) are spread over the shards.
        ranked = np.asarray(order, dtype=np.int64)
        for i, part in enumerate(ranked[i::shards] for i in range(shards)):
            first = names.index(slots[i % len(slots)])
            holders = [names[(first + r) % len(names)] for r in range(replicas)]
            placement.append(holders)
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
    def nbytes(self) -> int:
        """The memory one copy of every shard takes on the workers."""
        return sum(s.nbytes for s in self._shards)

    def close(self) -> None:
        """Frees the shards on the workers; later searches raise ``RuntimeError``."""
        for s in self._shards:
            for c in s.copies:
                c.alive = False
                c.future.release()
        self._closed = True

    def __enter__(self) -> "Gallery":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"Gallery({len(self)} templates in {self.shards} shards, replicas={self._replicas})"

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
        copy = info.live_copy()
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
