"""Accuracy at scale on synthetic fingers: ``python -m tavro.scale fmr|search ...``.

``fmr`` measures the false-match rate of each security level over many impostor comparisons:
every pair of distinct synthetic fingers (the lower finger number as the first template) and
every real print against every synthetic finger (the real print first). The scores are never
kept: they stream into an exact score histogram, from which each level's count of false matches
follows, so the number of comparisons is bounded by time only (10^8 and more).

``search`` measures 1:N identification on a gallery of distinct synthetic fingers plus the
first impression of each real finger: every other impression of a real finger is a mated search
(its finger's entry is its mate), and every real print is also a non-mated search (the same
scores with its mate's entry left out, which is the search of a gallery without it), as are
impressions of synthetic fingers that are not in the gallery. It gives the rank-1 hit rate and
the CMC, and the FNIR at an FPIR of 0.1 % and 1 %.

Each rate has its 95 % Clopper-Pearson (exact binomial) confidence interval.

The synthetic fingers are impression 0 of the first fingers that enrol, in finger order (a
finger that fails to enrol is passed over for the next one, so that every count is the one
asked for): ``fmr`` takes the first ``--fingers``, ``search`` the galleries' fingers and then,
for its non-mated searches, the next ``--nonmated``. They are made on the fly from ``--seed``
and extracted with the library's extractor, read from a gallery file of the same fingers
(``--gallery-file``, made by :mod:`tavro.gallery_file`, whose seed and size the run takes), or
read from a folder of records written by ``tavro synth --records`` (``F_1.iso``). The three
give the same records of the same fingers. Scores are the library's exact matcher through
:class:`tavro.Gallery` on all threads. Progress goes to standard error.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import math
import os
import sys
import time
from pathlib import Path
from typing import Iterable, Optional, Sequence

import numpy as np

from . import SECURITY_THRESHOLDS, Gallery, TavroError, extract
from ._report import _figure, _Progress, _size, _workers
from .eval import Sample, samples_from_folder
from .gallery_file import read as read_gallery_file

# Scores at or above this share the histogram's last bin: it lies above every level's
# threshold, so each level's count is exact.
HISTOGRAM_CAP = 10000
assert HISTOGRAM_CAP > max(SECURITY_THRESHOLDS.values())
CONFIDENCE = 0.95
# Synthetic entries per gallery chunk. A probe inside a chunk is scored against the whole chunk
# and its earlier entries' scores dropped, so about N x CHUNK / 2 of the comparisons are wasted:
# small chunks waste little (7 % at 10^8 pairs), and each call still scores a thousand entries.
CHUNK = 1024
DEFAULT_SIZE = (388, 374)
DEFAULT_SEED = 1
# Past this many fingers beyond those asked for (or a hundredth of them) that fail to enrol, the
# generator is broken: making more would not end.
_SPARE_FINGERS = 1024
# Below this many terms the binomial tail is summed directly; above it the regularised
# incomplete beta function's continued fraction is used.
_DIRECT_SUM_LIMIT = 2000
_BISECTION_STEPS = 200


# ---------------------------------------------------------------------------------------------
# Exact binomial confidence bounds


def _log_binomial_term(n: int, i: int, log_p: float, log_q: float) -> float:
    return (math.lgamma(n + 1) - math.lgamma(i + 1) - math.lgamma(n - i + 1)
            + i * log_p + (n - i) * log_q)


def _betacf(a: float, b: float, x: float) -> float:
    """The continued fraction of the incomplete beta function (modified Lentz)."""
    tiny, eps = 1e-300, 1e-15
    qab, qap, qam = a + b, a + 1.0, a - 1.0
    c, d = 1.0, 1.0 - qab * x / qap
    d = 1.0 / (d if abs(d) > tiny else tiny)
    h = d
    m = 1
    while True:
        m2 = 2 * m
        aa = m * (b - m) * x / ((qam + m2) * (a + m2))
        d = 1.0 + aa * d
        d = 1.0 / (d if abs(d) > tiny else tiny)
        c = 1.0 + aa / c
        c = c if abs(c) > tiny else tiny
        h *= d * c
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2))
        d = 1.0 + aa * d
        d = 1.0 / (d if abs(d) > tiny else tiny)
        c = 1.0 + aa / c
        c = c if abs(c) > tiny else tiny
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < eps or m > 10_000_000:
            return h
        m += 1


def _betainc(a: float, b: float, x: float) -> float:
    """The regularised incomplete beta function I_x(a, b)."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                     + a * math.log(x) + b * math.log1p(-x))
    if x < (a + 1.0) / (a + b + 2.0):
        return front * _betacf(a, b, x) / a
    return 1.0 - front * _betacf(b, a, 1.0 - x) / b


def binomial_cdf(k: int, n: int, p: float) -> float:
    """P(X <= k) for X binomial with n trials of probability p."""
    if k < 0:
        return 0.0
    if k >= n or p <= 0.0:
        return 1.0
    if p >= 1.0:
        return 0.0
    log_p, log_q = math.log(p), math.log1p(-p)
    if k < _DIRECT_SUM_LIMIT:
        return min(1.0, math.fsum(math.exp(_log_binomial_term(n, i, log_p, log_q))
                                  for i in range(k + 1)))
    if n - k <= _DIRECT_SUM_LIMIT:
        return max(0.0, 1.0 - math.fsum(math.exp(_log_binomial_term(n, i, log_p, log_q))
                                        for i in range(k + 1, n + 1)))
    return _betainc(n - k, k + 1, 1.0 - p)


def _solve_decreasing(f, target: float) -> float:
    """The p in [0, 1] where the decreasing function f crosses target (bisection)."""
    low, high = 0.0, 1.0
    for _ in range(_BISECTION_STEPS):
        mid = (low + high) / 2
        if mid in (low, high):
            break
        if f(mid) > target:
            low = mid
        else:
            high = mid
    return (low + high) / 2


def clopper_pearson(k: int, n: int, confidence: float = CONFIDENCE) -> tuple[float, float]:
    """The exact (Clopper-Pearson) two-sided confidence interval of a rate of k events in n
    trials: the lower bound is the p at which k or more events have probability (1 - c) / 2,
    the upper the p at which k or fewer do. With k = 0 the lower bound is 0 and the upper
    1 - ((1 - c) / 2)^(1 / n); with k = n the upper bound is 1."""
    if n <= 0 or not 0 <= k <= n:
        raise ValueError(f"a rate needs 0 <= k <= n and n > 0 (k = {k}, n = {n})")
    if not 0.0 < confidence < 1.0:
        raise ValueError("the confidence must lie between 0 and 1")
    tail = (1.0 - confidence) / 2
    if k == 0:
        low = 0.0
        high = -math.expm1(math.log(tail) / n)
    else:
        # P(X >= k) grows with p: 1 - cdf(k - 1) decreasing in -p.
        low = _solve_decreasing(lambda p: binomial_cdf(k - 1, n, p), 1.0 - tail)
        high = 1.0 if k == n else _solve_decreasing(lambda p: binomial_cdf(k, n, p), tail)
    if k == n:
        low = math.exp(math.log(tail) / n)
    return low, high


# ---------------------------------------------------------------------------------------------
# Streaming counts


class ScoreCounts:
    """An exact histogram of scores (those at or above HISTOGRAM_CAP share the last bin)."""

    def __init__(self) -> None:
        self.histogram = np.zeros(HISTOGRAM_CAP + 1, dtype=np.int64)

    @property
    def count(self) -> int:
        return int(self.histogram.sum())

    def add(self, scores: np.ndarray) -> None:
        s = np.minimum(np.asarray(scores, dtype=np.int64), HISTOGRAM_CAP)
        self.histogram += np.bincount(s, minlength=HISTOGRAM_CAP + 1)

    def merge(self, other: "ScoreCounts") -> None:
        self.histogram += other.histogram

    def at_or_above(self, threshold: int) -> int:
        return int(self.histogram[min(threshold, HISTOGRAM_CAP):].sum())

    def levels(self, confidence: float = CONFIDENCE) -> list[dict]:
        """Each level's false matches (scores at or above its threshold), FMR and bounds."""
        n = self.count
        out = []
        for level, threshold in SECURITY_THRESHOLDS.items():
            k = self.at_or_above(threshold)
            low, high = clopper_pearson(k, n, confidence) if n else (0.0, 1.0)
            out.append({"level": level, "threshold": threshold, "false_matches": k,
                        "comparisons": n, "fmr": k / n if n else 0.0,
                        "low": low, "high": high})
        return out

    def sparse(self) -> dict[str, int]:
        nz = np.nonzero(self.histogram)[0]
        return {str(int(s)): int(self.histogram[s]) for s in nz}


def _chunks(n: int, size: int) -> list[tuple[int, int]]:
    """n entries cut into chunks of at most size, all of nearly one size (a small last chunk
    would make many calls on a few entries, whose thread start-up outweighs the matching)."""
    if n == 0:
        return []
    count = -(-n // size)
    bounds = [n * k // count for k in range(count + 1)]
    return list(zip(bounds[:-1], bounds[1:]))


def count_impostors(synthetic: Sequence[bytes], real: Sequence[bytes], threads: int = 0,
                    progress: bool = True, chunk: int = CHUNK) -> dict[str, ScoreCounts]:
    """The score histograms of every pair of distinct synthetic templates (the lower index
    first) and of every real template against every synthetic one (the real first)."""
    n = len(synthetic)
    pairs_synthetic = n * (n - 1) // 2
    total = pairs_synthetic + len(real) * n
    counts = {"synthetic": ScoreCounts(), "real": ScoreCounts()}
    bar = _Progress("impostor comparisons", total, progress, "tavro.scale")
    start = time.monotonic()
    workers = _workers(threads)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for a, b in _chunks(n, chunk):
            gallery = Gallery(synthetic[a:b])
            # Probes of earlier chunks meet all of this one; those inside it meet the later
            # entries; the real prints meet all of it.
            tasks = [(synthetic[i], "synthetic", i - a + 1 if i >= a else 0) for i in range(b)]
            tasks += [(probe, "real", 0) for probe in real]

            def run(batch, gallery=gallery):
                # One thread a probe: each worker scores its probes alone and keeps its own
                # counts, merged afterwards (integer sums: the order does not matter).
                local = {"synthetic": ScoreCounts(), "real": ScoreCounts()}
                done = 0
                for probe, group, skip in batch:
                    scores = gallery.scores(probe, threads=1)[skip:]
                    local[group].add(scores)
                    done += len(scores)
                return local, done

            batches = [tasks[k::workers * 8] for k in range(min(len(tasks), workers * 8))]
            for future in concurrent.futures.as_completed([pool.submit(run, t) for t in batches]):
                local, done = future.result()
                for group, c in local.items():
                    counts[group].merge(c)
                bar.step(done)
    bar.close()
    seconds = time.monotonic() - start
    if progress and total:
        print(f"tavro.scale: {total} comparisons in {seconds:.1f} s "
              f"({total / max(seconds, 1e-9):.0f} a second)", file=sys.stderr)
    return counts


# ---------------------------------------------------------------------------------------------
# 1:N metrics


def ranks_of_mates(mate_scores: np.ndarray, other_scores: Sequence[np.ndarray]) -> np.ndarray:
    """The rank of each mated search's mate: 1 + the entries that are not its mate and score as
    high or higher (a tie counts against the mate)."""
    return np.array([1 + int(np.count_nonzero(o >= m)) for m, o in zip(mate_scores, other_scores)],
                    dtype=np.int64)


def search_metrics(mate_scores: Sequence[int], ranks: Sequence[int], nonmated_top: Sequence[int],
                   fpirs: Sequence[float] = (0.001, 0.01), max_rank: int = 20,
                   fnir_rank: int = 1) -> dict:
    """Open-set 1:N figures from the mated searches (each one's mate score and rank) and the
    non-mated searches (each one's top score).

    At threshold t, FPIR(t) is the share of non-mated searches whose top score reaches t, and
    FNIR(t) the share of mated searches whose mate is not at a rank of at most ``fnir_rank``
    with a score reaching t. For each FPIR target the threshold is the lowest whose FPIR is at
    most the target. The CMC gives the share of mated searches with the mate at rank k or
    better, k = 1 .. max_rank.
    """
    m = np.asarray(mate_scores, dtype=np.int64)
    r = np.asarray(ranks, dtype=np.int64)
    top = np.asarray(nonmated_top, dtype=np.int64)
    if len(m) == 0 or len(top) == 0 or len(m) != len(r):
        raise ValueError("the 1:N figures need mated and non-mated searches")
    hit = r <= fnir_rank

    def fpir(t: int) -> float:
        return float(np.count_nonzero(top >= t)) / len(top)

    def fnir(t: int) -> float:
        return 1.0 - float(np.count_nonzero(hit & (m >= t))) / len(m)

    candidates = np.unique(np.concatenate([top + 1, m, [0]]))
    curve = [{"threshold": int(t), "fpir": fpir(int(t)), "fnir": fnir(int(t))} for t in candidates]
    at = []
    for target in fpirs:
        t = int(min(c for c in candidates if fpir(int(c)) <= target + 1e-12))
        misses = len(m) - int(np.count_nonzero(hit & (m >= t)))
        low, high = clopper_pearson(misses, len(m))
        at.append({"fpir_target": target, "threshold": t, "fpir": fpir(t), "fnir": misses / len(m),
                   "low": low, "high": high})
    cmc = [float(np.count_nonzero(r <= k)) / len(r) for k in range(1, max_rank + 1)]
    hits1 = int(np.count_nonzero(r <= 1))
    low, high = clopper_pearson(hits1, len(r))
    return {"mated": len(m), "nonmated": len(top), "fnir_rank": fnir_rank,
            "rank1": {"rate": hits1 / len(r), "low": low, "high": high},
            "cmc": cmc, "at_fpir": at, "curve": curve}


def run_search(gallery_templates: Sequence[bytes], mated: Sequence[tuple[bytes, int]],
               nonmated: Sequence[bytes], threads: int = 0, progress: bool = True,
               exclude_mate_too: bool = True, max_rank: int = 20) -> dict:
    """Searches the gallery with each mated probe (bytes, index of its mate in the gallery) and
    each non-mated probe; a mated probe is a non-mated search as well with its mate left out."""
    gallery = Gallery(gallery_templates)
    mate_scores, ranks, tops = [], [], []
    bar = _Progress("searches", len(mated) + len(nonmated), progress, "tavro.scale")

    def scores(probe: bytes) -> np.ndarray:
        # One thread a search (searches run side by side, each releasing the GIL).
        return gallery.scores(probe, threads=1).astype(np.int64)

    with concurrent.futures.ThreadPoolExecutor(_workers(threads)) as pool:
        for (probe, mate), s in zip(mated, pool.map(scores, [p for p, _m in mated])):
            rest = np.delete(s, mate)
            mate_scores.append(int(s[mate]))
            # The rank at once: a million-entry gallery's scores are not kept per search.
            ranks.append(int(ranks_of_mates(s[mate:mate + 1], [rest])[0]))
            if exclude_mate_too:
                tops.append(int(rest.max()) if len(rest) else 0)
            bar.step()
        for s in pool.map(scores, nonmated):
            tops.append(int(s.max()) if len(s) else 0)
            bar.step()
    bar.close()
    report = search_metrics(mate_scores, ranks, tops, max_rank=max_rank)
    report["gallery"] = len(gallery)
    return report


# ---------------------------------------------------------------------------------------------
# Templates


def synthetic_templates(seed: int, fingers: Iterable[int], impression: int = 0,
                        size: Sequence[int] = DEFAULT_SIZE, threads: int = 0,
                        progress: bool = True, what: str = "synthetic fingers") -> list[bytes]:
    """The extracted records of one impression of each finger (fingers that fail to enrol are
    left out, with a count on standard error)."""
    from . import synth

    numbers = list(fingers)

    def one(n: int) -> Optional[bytes]:
        try:
            return extract(synth.impression(seed, n, impression, size).image)
        except TavroError:
            return None

    bar = _Progress(what, len(numbers), progress, "tavro.scale")
    out: list[Optional[bytes]] = [None] * len(numbers)
    with concurrent.futures.ThreadPoolExecutor(_workers(threads)) as pool:
        futures = {pool.submit(one, n): k for k, n in enumerate(numbers)}
        for f in concurrent.futures.as_completed(futures):
            out[futures[f]] = f.result()
            bar.step()
    bar.close()
    failed = sum(t is None for t in out)
    if failed and progress:
        print(f"tavro.scale: {failed} synthetic impression(s) failed to enrol, left out",
              file=sys.stderr)
    return [t for t in out if t is not None]


class MadeFingers:
    """Impression 0 of the synthetic fingers of a seed, made and extracted in finger order:
    each :meth:`take` gives the next ``count`` fingers that enrol, passing over those that do
    not (as :mod:`tavro.gallery_file` does), so that a gallery file of the seed and size holds
    the same records in the same order."""

    available: Optional[int] = None  # as many as are asked for
    strict = False

    def __init__(self, seed: int, size: Sequence[int] = DEFAULT_SIZE, threads: int = 0,
                 progress: bool = True) -> None:
        self.seed, self.size, self.threads, self.progress = seed, tuple(size), threads, progress
        self.next = 0  # the first finger not yet made

    def take(self, count: int, what: str = "synthetic fingers") -> list[bytes]:
        from . import synth

        def one(n: int) -> Optional[bytes]:
            try:
                return extract(synth.impression(self.seed, n, 0, self.size).image)
            except TavroError:
                return None

        out: list[bytes] = []
        first = self.next
        last = first + count + max(_SPARE_FINGERS, count // 100)
        failed = 0
        bar = _Progress(what, count, self.progress, "tavro.scale")
        with concurrent.futures.ThreadPoolExecutor(_workers(self.threads)) as pool:
            while len(out) < count:
                if self.next >= last:
                    raise ValueError(f"only {len(out)} of synthetic fingers {first} .. {last - 1} "
                                     f"enrol")
                numbers = range(self.next, self.next + count - len(out))
                for record in pool.map(one, numbers):
                    if record is None:
                        failed += 1
                        continue
                    out.append(record)
                    bar.step()
                self.next = numbers.stop
        bar.close()
        if failed and self.progress:
            print(f"tavro.scale: {failed} of the {what} failed to enrol, passed over for the "
                  f"next fingers", file=sys.stderr)
        return out


class StoredFingers:
    """The same fingers' records read from a gallery file's impression 0 or from a folder of
    ``tavro synth --records`` records, taken in finger order: each :meth:`take` gives the next
    ``count``, fewer (with a word on standard error) where the records run out. ``strict``:
    the commands refuse a run that needs more than there are (a gallery file's)."""

    def __init__(self, records: Sequence[bytes], where: str, progress: bool = True,
                 strict: bool = False) -> None:
        self.records, self.where, self.progress, self.strict = records, where, progress, strict
        self.next = 0

    @property
    def available(self) -> int:
        return len(self.records)

    def take(self, count: int, what: str = "synthetic fingers") -> list[bytes]:
        out = list(self.records[self.next:self.next + count])
        self.next += len(out)
        if len(out) < count and self.progress:
            print(f"tavro.scale: {self.where} holds {len(out)} of the {count} {what}",
                  file=sys.stderr)
        return out


def records_templates(folder: Path, impression: int = 0) -> dict[int, bytes]:
    """The records of one impression (counted from 0) that ``tavro synth --records`` wrote in
    a folder, by finger number (from 0); its files are named as :func:`tavro.synth.file_stem`
    names them, both numbers counted from 1."""
    found = {}
    for path in folder.glob(f"*_{impression + 1}.iso"):
        stem = path.stem.rsplit("_", 1)[0]
        if stem.isdigit() and int(stem) >= 1:
            found[int(stem) - 1] = path
    return {n: found[n].read_bytes() for n in sorted(found)}


def real_samples(folders: Sequence[Path], threads: int, progress: bool) -> list[Sample]:
    out = []
    for folder in folders:
        for s in samples_from_folder(folder, threads, progress):
            if s.enrolled:
                s.finger = f"{folder.name}/{s.finger}"
                out.append(s)
    return out


# ---------------------------------------------------------------------------------------------
# Reports and pictures


def _rate(x: float) -> str:
    return f"{x:.3g}" if x else "0"


def fmr_markdown(report: dict) -> str:
    lines = [f"{report['comparisons']} impostor comparisons: {report['synthetic']['comparisons']} "
             f"between {report['fingers']} synthetic fingers, {report['real']['comparisons']} of "
             f"{report['real_prints']} real prints against them; 95 % Clopper-Pearson bounds.", "",
             "| level | threshold | false matches | FMR | 95 % bounds | synthetic pairs FMR | "
             "real against synthetic FMR |", "|---|---|---|---|---|---|---|"]
    for lv, s, r in zip(report["levels"], report["synthetic"]["levels"], report["real"]["levels"]):
        lines.append(f"| {lv['level']} | {lv['threshold']} | {lv['false_matches']} | "
                     f"{_rate(lv['fmr'])} | {_rate(lv['low'])} .. {_rate(lv['high'])} | "
                     f"{_rate(s['fmr'])} | {_rate(r['fmr'])} |")
    return "\n".join(lines) + "\n"


def search_markdown(report: dict) -> str:
    r1 = report["rank1"]
    lines = [f"Gallery of {report['gallery']} entries; {report['mated']} mated and "
             f"{report['nonmated']} non-mated searches.", "",
             f"Rank-1 hit rate {100 * r1['rate']:.2f} % (95 % bounds {100 * r1['low']:.2f} .. "
             f"{100 * r1['high']:.2f} %).", "",
             "| FPIR target | threshold | FPIR | FNIR | FNIR 95 % bounds |",
             "|---|---|---|---|---|"]
    for a in report["at_fpir"]:
        lines.append(f"| {100 * a['fpir_target']:g} % | {a['threshold']} | "
                     f"{100 * a['fpir']:.2f} % | {100 * a['fnir']:.2f} % | "
                     f"{100 * a['low']:.2f} .. {100 * a['high']:.2f} % |")
    return "\n".join(lines) + "\n"


def draw_fmr(path: Path, report: dict) -> None:
    """FMR per level with its 95 % bounds: all pairs, synthetic against synthetic, and real
    against synthetic (a rate of 0 drawn at half of one comparison)."""
    fig = _figure(7.0, 4.0)
    ax = fig.add_subplot()
    groups = (("all pairs", report, "black", 0.0),
              ("synthetic against synthetic", report["synthetic"], "tab:red", -0.12),
              ("real against synthetic", report["real"], "tab:blue", 0.12))
    for label, group, colour, shift in groups:
        lv, n = group["levels"], group["comparisons"]
        if not n:
            continue
        floor = 0.5 / n
        x = [v["level"] + shift for v in lv]
        y = [max(v["fmr"], floor) for v in lv]
        err = [[y[k] - max(v["low"], floor / 2) for k, v in enumerate(lv)],
               [max(v["high"] - y[k], 0.0) for k, v in enumerate(lv)]]
        ax.errorbar(x, y, yerr=err, fmt="o", capsize=3, color=colour, markersize=4,
                    label=f"{label} ({n})")
    ax.set_yscale("log")
    ax.set_xlabel("security level")
    ax.set_ylabel("FMR with 95 % bounds (0 drawn at 0.5 / n)")
    ax.set_title(f"FMR per level, {report['comparisons']} impostor comparisons")
    ax.grid(True, which="both", linewidth=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)


def draw_search(path: Path, reports: Sequence[dict]) -> None:
    fig = _figure(10.0, 4.0)
    cmc, det = fig.add_subplot(1, 2, 1), fig.add_subplot(1, 2, 2)
    for rep in reports:
        label = f"gallery {rep['gallery']}"
        cmc.plot(range(1, len(rep["cmc"]) + 1), rep["cmc"], marker=".", label=label)
        floor = 0.5 / rep["nonmated"]
        det.plot([max(c["fpir"], floor) for c in rep["curve"]],
                 [c["fnir"] for c in rep["curve"]], label=label)
    cmc.set_xlabel("rank")
    cmc.set_ylabel("mated searches with the mate at rank k or better")
    cmc.set_title("CMC")
    det.set_xscale("log")
    det.set_xlabel("FPIR (0 drawn at half of one search)")
    det.set_ylabel("FNIR (mate at rank 1)")
    det.set_title("FNIR against FPIR")
    for ax in (cmc, det):
        ax.grid(True, which="both", linewidth=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)


# ---------------------------------------------------------------------------------------------
# Command line


def _default_real() -> list[Path]:
    """The repository's two real sets (TAVRO_DATA_DIR names another copy of data/): the data/
    folder of the nearest folder above this module that has one, so that the package run from
    the source tree and from a build tree inside it both find them."""
    if "TAVRO_DATA_DIR" in os.environ:
        roots = [Path(os.environ["TAVRO_DATA_DIR"])]
    else:
        roots = [parent / "data" for parent in Path(__file__).resolve().parents]
    for root in roots:
        found = [p for p in (root / "fvc2002-db1b", root / "fvc2004-db1b") if p.is_dir()]
        if found:
            return found
    return []


def _source(args):
    """Where the synthetic fingers come from; a gallery file also gives the seed and size, and
    refuses others given beside it."""
    progress = not args.quiet
    if args.gallery_file is not None:
        g = read_gallery_file(args.gallery_file)
        given = {"--seed": (args.seed, g.seed), "--size": (args.size, g.size)}
        for name, (asked, held) in given.items():
            if asked is not None and asked != held:
                raise ValueError(f"{name} {_shown(asked)} conflicts with {args.gallery_file}, "
                                 f"whose fingers are of {name} {_shown(held)}: leave it out")
        args.seed, args.size = g.seed, g.size
        return StoredFingers(g.gallery()[1], str(args.gallery_file), progress, strict=True)
    args.seed = DEFAULT_SEED if args.seed is None else args.seed
    args.size = DEFAULT_SIZE if args.size is None else args.size
    if args.records is not None:
        found = records_templates(args.records, 0)
        return StoredFingers(list(found.values()), str(args.records), progress)
    return MadeFingers(args.seed, args.size, args.threads, progress)


def _shown(value) -> str:
    return "x".join(str(v) for v in value) if isinstance(value, tuple) else str(value)


def _require(args, source, needed: int, why: str) -> None:
    """A gallery file too small for the run is refused before anything is measured (a folder
    of records that runs short gives fewer fingers, said on standard error)."""
    if source.strict and source.available < needed:
        options = "" if args.seed == DEFAULT_SEED else f" --seed {args.seed}"
        options += "" if tuple(args.size) == DEFAULT_SIZE else f" --size {_shown(args.size)}"
        raise ValueError(f"{source.where} holds {source.available} gallery entries (impression "
                         f"0); this run needs at least {needed}: {why} (make a larger one: "
                         f"scripts/make-gallery.sh {needed}{options})")


def fmr_command(args) -> dict:
    source = _source(args)
    _require(args, source, args.fingers, f"{args.fingers} fingers (--fingers)")
    real = real_samples(args.real, args.threads, not args.quiet)
    synthetic = source.take(args.fingers, "synthetic fingers")
    counts = count_impostors(synthetic, [s.template.data for s in real], args.threads,
                             not args.quiet)
    pooled = ScoreCounts()
    for c in counts.values():
        pooled.merge(c)
    report = {"fingers": len(synthetic), "real_prints": len(real), "seed": args.seed,
              "comparisons": pooled.count, "levels": pooled.levels(),
              "synthetic": {"comparisons": counts["synthetic"].count,
                            "levels": counts["synthetic"].levels(),
                            "histogram": counts["synthetic"].sparse()},
              "real": {"comparisons": counts["real"].count, "levels": counts["real"].levels(),
                       "histogram": counts["real"].sparse()}}
    args.output.mkdir(parents=True, exist_ok=True)
    (args.output / "fmr.json").write_text(json.dumps(report, indent=1) + "\n")
    (args.output / "fmr.md").write_text(fmr_markdown(report))
    draw_fmr(args.output / "fmr.png", report)
    sys.stdout.write(fmr_markdown(report))
    return report


def search_command(args) -> list[dict]:
    source = _source(args)
    real = real_samples(args.real, args.threads, not args.quiet)
    by_finger: dict[str, list[Sample]] = {}
    for s in real:
        by_finger.setdefault(s.finger, []).append(s)
    enrolled = [v[0] for v in by_finger.values()]
    probes = [(s, k) for k, v in enumerate(by_finger.values()) for s in v[1:]]
    # The largest gallery's synthetic fingers, then the next ones for the non-mated searches:
    # fingers that fail to enrol are passed over, so that each gallery has the size asked.
    gallery_fingers = max(max(args.gallery) - len(enrolled), 0)
    _require(args, source, gallery_fingers + args.nonmated,
             f"{gallery_fingers} for the largest gallery beside its real fingers "
             f"({len(enrolled)}), then {args.nonmated} for the non-mated searches (--nonmated)")
    synthetic = source.take(gallery_fingers, "synthetic gallery")
    nonmated = source.take(args.nonmated, "synthetic non-mated probes")
    reports = []
    for size in sorted(args.gallery):
        entries = [s.template.data for s in enrolled] + synthetic[:max(size - len(enrolled), 0)]
        rep = run_search(entries, [(s.template.data, k) for s, k in probes], nonmated,
                         args.threads, not args.quiet)
        reports.append(rep)
        sys.stdout.write(search_markdown(rep) + "\n")
    args.output.mkdir(parents=True, exist_ok=True)
    (args.output / "search.json").write_text(json.dumps(reports, indent=1) + "\n")
    (args.output / "search.md").write_text("\n".join(search_markdown(r) for r in reports))
    draw_search(args.output / "search.png", reports)
    return reports


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tavro.scale",
                                     description="FMR per security level and 1:N accuracy on "
                                                 "synthetic fingers and the real prints.")
    sub = parser.add_subparsers(dest="command", required=True)
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-o", "--output", type=Path, default=Path("tavro-scale"),
                        help="report folder (default tavro-scale)")
    common.add_argument("--seed", type=int,
                        help=f"the synthetic set's seed (default {DEFAULT_SEED}; a gallery "
                             f"file's own)")
    common.add_argument("--size", type=_size,
                        help="impression size WxH (default 388x374; a gallery file's own)")
    source = common.add_mutually_exclusive_group()
    source.add_argument("--records", type=Path,
                        help="a folder of records N_I.iso (tavro synth --records) instead of "
                             "making the fingers")
    source.add_argument("--gallery-file", type=Path,
                        help="a gallery file (python -m tavro.gallery_file, "
                             "scripts/make-gallery.sh) instead of making the fingers: its "
                             "seed and size, its gallery entries in order")
    common.add_argument("--real", type=Path, action="append",
                        help="a folder of real prints FINGER_IMPRESSION.ext (repeatable; "
                             "default the repository's two sets)")
    common.add_argument("--threads", type=int, default=0, help="threads (0: one per core)")
    common.add_argument("--quiet", action="store_true", help="no progress on standard error")
    f = sub.add_parser("fmr", parents=[common], help="FMR per level over impostor pairs")
    f.add_argument("--fingers", type=int, required=True,
                   help="synthetic fingers: N (N - 1) / 2 pairs among them, N per real print")
    s = sub.add_parser("search", parents=[common], help="1:N: FNIR at FPIR, CMC")
    s.add_argument("--gallery", type=int, action="append", required=True,
                   help="gallery size (repeatable)")
    s.add_argument("--nonmated", type=int, default=1000,
                   help="synthetic non-mated searches: the next fingers after the largest "
                        "gallery's (default 1000)")
    args = parser.parse_args(argv)
    if args.threads < 0:
        parser.error("--threads must be 0 or more")
    if args.real is None:
        args.real = _default_real()
        if not args.real:
            parser.error("the repository's real prints were not found: give --real FOLDER "
                         "(repeatable) or set TAVRO_DATA_DIR to a copy of data/")
    for folder in args.real + ([args.records] if args.records else []):
        if not folder.is_dir():
            parser.error(f"{folder}: no such folder")
    try:
        if args.command == "fmr":
            if args.fingers < 2:
                parser.error("--fingers must be 2 or more")
            fmr_command(args)
        else:
            if min(args.gallery) < 1 or args.nonmated < 0:
                parser.error("--gallery must be 1 or more and --nonmated 0 or more")
            search_command(args)
    except (OSError, ValueError, TavroError) as e:
        print(f"tavro.scale: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
