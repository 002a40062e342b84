"""Throughput of the distributed 1:N search on one machine, against gallery size and workers.

For each gallery size (distinct synthetic fingers read from a gallery file, see below) and each
number of worker processes (one thread each, on a LocalCluster), measures:

- searches per second and comparisons per second of a pipelined batch (``identify_many``);
- the time of a single search (``identify``);
- the memory per template on a worker: the growth of the worker processes' resident memory when
  the gallery is scattered, and the library's own count (``Gallery.nbytes``);

and, for reference, the single-machine search (``tavro.Gallery.search``) on as many threads as
the workers have, timed in turns with the distributed one. Writes a JSON file and a plot of
throughput against workers.

A gallery of N entries is the first impression of each of the shared sets' 20 fingers and the
first N - 20 fingers of the gallery file (``--gallery``, default TAVRO_BENCH_GALLERY: a file of
``python -m tavro.gallery_file``, made once by ``scripts/make-gallery.sh N``); the probes take
turns: the shared prints' other impressions, whose mates are in the gallery, and the file's
synthetic probes (impression 1 of its first fingers). The share of the probes whose mate comes
first (``rank1``) is counted on the batch.

Usage (from the repository, with the module built, e.g. by scripts/test-python.sh):
  PYTHONPATH=build/test-python/python /usr/bin/python3 bench/distributed_identify.py \
      --gallery "$(scripts/make-gallery.sh 100000)" --sizes 10000 100000 --workers 1 2 4 \
      --out docs/distributed

Not part of CI: it needs several minutes and as many free cores as the most workers asked for.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import logging
import math
import os
import sys
import time
from pathlib import Path
from typing import Optional

import tavro
from tavro import distributed as td
from tavro import gallery_file

REPOSITORY = Path(__file__).resolve().parents[1]


def shared_records(data: Path) -> dict[str, list[bytes]]:
    """The shared prints' records by finger ("fvc2002-db1b/101"), impressions in order; prints
    that do not extract are left out."""
    paths = sorted((data / "fvc2002-db1b").glob("*.tif")) + sorted((data / "fvc2004-db1b").glob("*.tif"))

    def record(p: Path):
        try:
            return tavro.extract(tavro.load_image(p))
        except tavro.TavroError:
            return None

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        records = list(pool.map(record, paths))
    out: dict[str, list[bytes]] = {}
    for p, r in zip(paths, records):
        if r is not None:
            out.setdefault(f"{p.parent.name}/{p.stem.rsplit('_', 1)[0]}", []).append(r)
    return out


class Galleries:
    """Galleries of the shared fingers' first impressions among distinct synthetic fingers, and
    their probes, each with the index of its mate in the gallery."""

    def __init__(self, path: Optional[Path], real: dict[str, list[bytes]]) -> None:
        if path is None:
            raise ValueError("no gallery file: give --gallery FILE or set TAVRO_BENCH_GALLERY "
                             "(scripts/make-gallery.sh N makes one and prints its path)")
        g = gallery_file.read(path)
        self.fingers, self.synthetic = g.gallery()
        self.probe_fingers, self.synthetic_probes = g.probes()
        self.path = path
        self.mates = [v[0] for v in real.values()]
        self.real_probes = [(r, k) for k, v in enumerate(real.values()) for r in v[1:]]

    def largest(self) -> int:
        return len(self.mates) + len(self.synthetic)

    def gallery(self, size: int) -> list[bytes]:
        if size > self.largest():
            raise ValueError(f"{self.path} holds {len(self.synthetic)} synthetic entries: a gallery "
                             f"of {size} needs {size - len(self.mates)} (scripts/make-gallery.sh "
                             f"{size - len(self.mates)})")
        return self.mates + self.synthetic[:max(size - len(self.mates), 0)]

    def probes(self, size: int, count: int) -> list[tuple[bytes, int]]:
        """count probes, real and synthetic in turns, each with its mate's index in the gallery
        of size entries (-1 when the mate is not in it)."""
        synthetic = size - len(self.mates)
        index = {f: len(self.mates) + k for k, f in enumerate(self.fingers[:max(synthetic, 0)])}
        own = [(p, index.get(f, -1)) for f, p in zip(self.probe_fingers, self.synthetic_probes)]
        real = self.real_probes[::7] or self.real_probes
        out = []
        for k in range(count):
            pool = own if own and (k % 2 or not real) else real
            out.append(pool[(k // 2) % len(pool)])
        return out


def rank1(results, probes: list[tuple[bytes, int]]) -> float:
    """The share of the probes whose mate came first (ids are gallery indices)."""
    hits = sum(bool(r) and r[0].id == mate for r, (_p, mate) in zip(results, probes))
    return hits / max(len(probes), 1)


def default_gallery() -> Optional[Path]:
    named = os.environ.get("TAVRO_BENCH_GALLERY")
    return Path(named) if named else None


def galleries_or_exit(parser: argparse.ArgumentParser, args, sizes: list[int]) -> Galleries:
    """The galleries of --gallery and the shared prints of --data, up to the largest of sizes, or
    the parser's error saying what is missing."""
    real = shared_records(args.data)
    if not real:
        parser.error(f"no prints in {args.data / 'fvc2002-db1b'} or {args.data / 'fvc2004-db1b'}")
    try:
        galleries = Galleries(args.gallery, real)
        galleries.gallery(max(sizes))
        return galleries
    except (OSError, ValueError) as e:
        parser.error(str(e))


def rss(dask_worker=None) -> int:
    import psutil

    return psutil.Process().memory_info().rss


def best_times(runs: dict, repeats: int) -> dict:
    """The shortest time of each run over several rounds, the runs taking turns within a round:
    the machine is shared, other work only slows a run, and taking turns gives every run about
    the same share of quiet moments."""
    best = {name: math.inf for name in runs}
    for _ in range(repeats):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def measure(local: tavro.Gallery, data: list[bytes], mated: list[tuple[bytes, int]], workers: int,
            threads: int, repeats: int) -> tuple[dict, dict]:
    """The one-process search on workers x threads threads, and the distributed one."""
    probes = [p for p, _mate in mated]
    from distributed import Client, LocalCluster

    cores = workers * threads
    with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                      dashboard_address=":0", silence_logs=logging.ERROR,
                      memory_limit=0) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers, timeout=120)
        before = client.run(rss)
        start = time.perf_counter()
        gallery = td.Gallery.scatter(client, data, list(range(len(data))))
        scatter_s = time.perf_counter() - start
        after = client.run(rss)
        grown = sum(after[w] - before[w] for w in after)
        local.search(probes[0], 10, threads=cores)  # warm both
        gallery.identify(probes[0])
        batch = []
        best = best_times({
            "local": lambda: [local.search(p, 10, threads=cores) for p in probes],
            "batch": lambda: batch.append(gallery.identify_many(probes, 10, progress=False)),
            "single": lambda: [gallery.identify(p) for p in probes[:2]],
        }, repeats)
        one = {"threads": cores, "searches_per_s": len(probes) / best["local"],
               "comparisons_per_s": len(probes) * len(data) / best["local"]}
        result = {"workers": workers, "threads_per_worker": threads, "shards": gallery.shards,
                  "scatter_s": scatter_s, "single_search_s": best["single"] / 2,
                  "searches_per_s": len(probes) / best["batch"],
                  "comparisons_per_s": len(probes) * len(data) / best["batch"],
                  "relative_to_one_process": best["local"] / best["batch"],
                  "rss_bytes_per_template": grown / len(data),
                  "library_bytes_per_template": gallery.nbytes / len(data),
                  "rank1": rank1(batch[0], mated),
                  "load_1min": os.getloadavg()[0]}
        gallery.close()
        return one, result


def plot(results: dict, path: Path) -> None:
    from matplotlib.figure import Figure

    fig = Figure(figsize=(6.4, 3.6), dpi=90)
    ax = fig.add_subplot()
    for (size, r), colour in zip(results["sizes"].items(), ("tab:blue", "tab:orange", "tab:green")):
        w = [m["workers"] for m in r["cluster"]]
        ax.plot(w, [m["comparisons_per_s"] / 1e3 for m in r["cluster"]], "o-", color=colour,
                label=f"{int(size):,} templates, Dask workers")
        ax.plot([m["threads"] for m in r["local"]], [m["comparisons_per_s"] / 1e3 for m in r["local"]],
                "s--", color=colour, alpha=0.6, label=f"{int(size):,} templates, one process, threads")
    ax.set_xlabel("worker processes (one thread each) / threads of one process")
    ax.set_ylabel("thousand comparisons per second")
    ax.set_xticks(sorted({m["workers"] for r in results["sizes"].values() for m in r["cluster"]}))
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=7)
    ax.set_title("Distributed 1:N search on one machine", fontsize=10)
    fig.tight_layout()
    fig.savefig(path)
    try:  # a small palette PNG for the repository
        from PIL import Image

        Image.open(path).convert("RGB").quantize(96).save(path, optimize=True)
    except ImportError:
        pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--threads-per-worker", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=3, help="runs of each measurement (best kept)")
    parser.add_argument("--comparisons", type=float, default=4e5,
                        help="comparisons per measurement (probes = this / size, at least 4)")
    parser.add_argument("--data", type=Path,
                        default=Path(os.environ.get("TAVRO_DATA_DIR", REPOSITORY / "data")),
                        help="the data folder (default: TAVRO_DATA_DIR, else the repository's data/)")
    parser.add_argument("--gallery", type=Path, default=default_gallery(),
                        help="the gallery file of synthetic fingers (default: TAVRO_BENCH_GALLERY)")
    parser.add_argument("--out", type=Path, default=REPOSITORY / "docs" / "distributed")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    galleries = galleries_or_exit(parser, args, args.sizes)
    results = {"cores": os.cpu_count(), "load_before": os.getloadavg(), "gallery_file": str(args.gallery),
               "sizes": {}}
    for size in args.sizes:
        data = galleries.gallery(size)
        probes = galleries.probes(size, max(4, round(args.comparisons / size)))
        local = tavro.Gallery(data)
        entry = {"probes": len(probes), "local": [], "cluster": []}
        for w in args.workers:
            one, m = measure(local, data, probes, w, args.threads_per_worker, args.repeats)
            entry["local"].append(one)
            entry["cluster"].append(m)
            print(f"{size} templates, {w} workers: {m['searches_per_s']:.2f} searches/s, "
                  f"{m['comparisons_per_s']:.0f} comparisons/s ({m['relative_to_one_process']:.2f} of "
                  f"one process on {one['threads']} threads), {m['rss_bytes_per_template']:.0f} B/template, "
                  f"rank 1 {m['rank1']:.2f}, "
                  f"load {os.getloadavg()[0]:.1f}", file=sys.stderr, flush=True)
        del local
        results["sizes"][str(size)] = entry
    results["load_after"] = os.getloadavg()
    (args.out / "benchmark.json").write_text(json.dumps(results, indent=2))
    plot(results, args.out / "throughput.png")
    print(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
