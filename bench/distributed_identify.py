"""Throughput of the distributed 1:N search on one machine, against gallery size and workers.

For each gallery size (templates made by turning and shifting the shared prints' records) and
each number of worker processes (one thread each, on a LocalCluster), measures:

- searches per second and comparisons per second of a pipelined batch (``identify_many``);
- the time of a single search (``identify``);
- the memory per template on a worker: the growth of the worker processes' resident memory when
  the gallery is scattered, and the library's own count (``Gallery.nbytes``);

and, for reference, the single-machine search (``tavro.Gallery.search``) on as many threads as
there are workers. Writes a JSON file and a plot of throughput against workers.

Usage (from the repository, with the module built, e.g. by scripts/test-python.sh):
  PYTHONPATH=build/test-python/python /usr/bin/python3 bench/distributed_identify.py \
      --sizes 10000 100000 --workers 1 2 4 --out docs/distributed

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

import tavro
from tavro import distributed as td
from tavro._synthetic import moved_copies

REPOSITORY = Path(__file__).resolve().parents[1]


def shared_records(data: Path) -> list[bytes]:
    paths = sorted((data / "fvc2002-db1b").glob("*.tif")) + sorted((data / "fvc2004-db1b").glob("*.tif"))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda p: tavro.extract(tavro.load_image(p)), paths))


def gallery_of(records: list[bytes], size: int) -> list[bytes]:
    per = math.ceil(size / len(records))
    out: list[bytes] = []
    for k, r in enumerate(records):
        out += [r] + moved_copies(r, per - 1, 1000 * size + k)
    return out[:size]


def rss(dask_worker=None) -> int:
    import psutil

    return psutil.Process().memory_info().rss


def best_time(run, repeats: int) -> float:
    """The shortest of several runs: the machine is shared, and other work only slows a run."""
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def measure_local(gallery: tavro.Gallery, probes: list[bytes], threads: int, repeats: int) -> dict:
    gallery.search(probes[0], 10, threads=threads)  # warm
    seconds = best_time(lambda: [gallery.search(p, 10, threads=threads) for p in probes], repeats)
    return {"threads": threads, "searches_per_s": len(probes) / seconds,
            "comparisons_per_s": len(probes) * len(gallery) / seconds}


def measure_cluster(data: list[bytes], probes: list[bytes], workers: int, threads: int,
                    repeats: int) -> dict:
    from distributed import Client, LocalCluster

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
        gallery.identify(probes[0])  # warm
        single_s = best_time(lambda: [gallery.identify(p) for p in probes[:2]], repeats) / 2
        seconds = best_time(lambda: gallery.identify_many(probes, 10, progress=False), repeats)
        result = {"workers": workers, "threads_per_worker": threads, "shards": gallery.shards,
                  "scatter_s": scatter_s, "single_search_s": single_s,
                  "searches_per_s": len(probes) / seconds,
                  "comparisons_per_s": len(probes) * len(data) / seconds,
                  "rss_bytes_per_template": grown / len(data),
                  "library_bytes_per_template": gallery.nbytes / len(data)}
        gallery.close()
        return result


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
    parser.add_argument("--repeats", type=int, default=2, help="runs of each measurement (best kept)")
    parser.add_argument("--comparisons", type=float, default=4e5,
                        help="comparisons per measurement (probes = this / size, at least 4)")
    parser.add_argument("--data", type=Path, default=REPOSITORY.parent / "shared" / "data")
    parser.add_argument("--out", type=Path, default=REPOSITORY / "docs" / "distributed")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    records = shared_records(args.data)
    results = {"cores": os.cpu_count(), "load_before": os.getloadavg(), "sizes": {}}
    for size in args.sizes:
        data = gallery_of(records, size)
        probes = [records[k % len(records)] for k in range(0, 7 * max(4, round(args.comparisons / size)), 7)]
        local = tavro.Gallery(data)
        entry = {"probes": len(probes), "local": [], "cluster": []}
        # Each worker count next to the one-process search on as many threads, so that both
        # see about the same load.
        for w in args.workers:
            threads = w * args.threads_per_worker
            one = measure_local(local, probes, threads, args.repeats)
            m = measure_cluster(data, probes, w, args.threads_per_worker, args.repeats)
            m["relative_to_one_process"] = m["comparisons_per_s"] / one["comparisons_per_s"]
            entry["local"].append(one)
            entry["cluster"].append(m)
            print(f"{size} templates, {w} workers: {m['searches_per_s']:.2f} searches/s, "
                  f"{m['comparisons_per_s']:.0f} comparisons/s ({m['relative_to_one_process']:.2f} of "
                  f"one process on {threads} threads), {m['rss_bytes_per_template']:.0f} B/template, "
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
