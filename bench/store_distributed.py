"""The distributed search loaded from an enrolment store, against store size and workers.

For each store size (the shared fingers' first impressions among distinct synthetic fingers read
from a gallery file, ``--gallery``, default TAVRO_BENCH_GALLERY, as in distributed_identify.py)
measures:

- the enrolment rate of ``Store.enroll_many`` (one transaction) into an SQLite store, and the
  store's size on disk;
- for 1, 2 and 4 worker processes (one thread each, on a LocalCluster): the time of
  ``Gallery.from_store`` (every worker loading its own shards from the store) against today's
  ``Gallery.scatter`` of the same templates from the client, the two timed in turns; the memory
  per entry on the workers (growth of their resident memory, and the library's own count); and
  the searches per second of a pipelined batch (``identify_many``).

Writes a JSON file and a plot of load time against workers.

Usage (from the repository, with the module built, e.g. by scripts/test-python.sh):
  PYTHONPATH=build/test-python/python /usr/bin/python3 bench/store_distributed.py \\
      --gallery "$(scripts/make-gallery.sh 1000000)" --sizes 100000 250000 --workers 1 2 4 \\
      --out docs/distributed

Not part of CI (scripts/test-python.sh runs it on a tiny store, unchecked). A worker may hold
several shards (``--shards-per-worker``), which it reads in one pass: the store's ids read and
hashed once, the templates of its shards fetched together, each shard's gallery built in turn.
``--enrol-only`` measures the enrolment of further sizes alone.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import sys
import tempfile
import time
from pathlib import Path

import tavro
import tavro.store
from tavro import distributed as td

sys.path.insert(0, str(Path(__file__).resolve().parent))
from distributed_identify import REPOSITORY, default_gallery, galleries_or_exit, rank1, rss  # noqa: E402


def store_bytes(path: Path) -> int:
    """The store's file and its write-ahead log and index, if any are left."""
    return sum(p.stat().st_size for p in path.parent.glob(path.name + "*"))


def enrol(path: Path, data: list[bytes]) -> dict:
    ids = [f"{k:08d}" for k in range(len(data))]
    start = time.perf_counter()
    with tavro.store.open(str(path)) as store:
        store.enroll_many(zip(ids, data), progress=False)
    seconds = time.perf_counter() - start
    return {"enrol_s": seconds, "enrolled_per_s": len(data) / seconds,
            "store_bytes": store_bytes(path), "store_bytes_per_entry": store_bytes(path) / len(data)}


def measure(url: str, data: list[bytes], mated: list[tuple[bytes, int]], workers: int, repeats: int,
            shards_per_worker: int) -> dict:
    from distributed import Client, LocalCluster

    probes = [p for p, _mate in mated]
    ids = [f"{k:08d}" for k in range(len(data))]
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0", silence_logs=logging.ERROR,
                      memory_limit=0) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers, timeout=120)
        best = {"from_store": float("inf"), "scatter": float("inf")}
        grown = nbytes = 0
        for round_ in range(repeats):  # in turns, the best of each kept
            before = client.run(rss)
            start = time.perf_counter()
            gallery = td.Gallery.from_store(client, url, workers * shards_per_worker)
            best["from_store"] = min(best["from_store"], time.perf_counter() - start)
            if round_ == 0:  # the workers' memory grows from nothing only the first time
                after = client.run(rss)
                grown, nbytes = sum(after[w] - before[w] for w in after), gallery.nbytes
            assert len(gallery) == len(data)
            gallery.close()
            start = time.perf_counter()
            scattered = td.Gallery.scatter(client, data, ids, workers * shards_per_worker)
            best["scatter"] = min(best["scatter"], time.perf_counter() - start)
            scattered.close()
            del scattered
        gallery = td.Gallery.from_store(client, url, workers * shards_per_worker)
        gallery.identify(probes[0])  # warm
        start = time.perf_counter()
        found = gallery.identify_many(probes, 10, progress=False)
        search_s = time.perf_counter() - start
        # The store's ids are the gallery indices written as eight digits.
        found = [[c._replace(id=int(c.id)) for c in r] for r in found]
        result = {"workers": workers, "shards": gallery.shards,
                  "from_store_s": best["from_store"], "scatter_s": best["scatter"],
                  "scatter_over_from_store": best["scatter"] / best["from_store"],
                  "rss_bytes_per_entry": grown / len(data),
                  "library_bytes_per_entry": nbytes / len(data),
                  "searches_per_s": len(probes) / search_s,
                  "comparisons_per_s": len(probes) * len(data) / search_s,
                  "rank1": rank1(found, mated),
                  "load_1min": os.getloadavg()[0]}
        gallery.close()
        return result


def plot(results: dict, path: Path) -> None:
    from matplotlib.figure import Figure

    fig = Figure(figsize=(6.4, 3.6), dpi=90)
    ax = fig.add_subplot()
    for (size, r), colour in zip(results["sizes"].items(),
                                 ("tab:blue", "tab:orange", "tab:green", "tab:red")):
        w = [m["workers"] for m in r["cluster"]]
        ax.plot(w, [m["from_store_s"] for m in r["cluster"]], "o-", color=colour,
                label=f"{int(size):,} entries, loaded by the workers from the store")
        ax.plot(w, [m["scatter_s"] for m in r["cluster"]], "s--", color=colour, alpha=0.6,
                label=f"{int(size):,} entries, scattered from the client")
    ax.set_xlabel("worker processes (one thread each)")
    ax.set_ylabel("seconds to load the gallery")
    ax.set_xticks(sorted({m["workers"] for r in results["sizes"].values() for m in r["cluster"]}))
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=7)
    ax.set_title("Distributed gallery: loaded from an SQLite store or scattered", fontsize=10)
    fig.tight_layout()
    fig.savefig(path)
    try:  # a small palette PNG for the repository
        from PIL import Image

        Image.open(path).convert("RGB").quantize(96).save(path, optimize=True)
    except ImportError:
        pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 250_000])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--repeats", type=int, default=2, help="loads of each kind (best kept)")
    parser.add_argument("--probes", type=int, default=4, help="probes of the timed batch")
    parser.add_argument("--data", type=Path,
                        default=Path(os.environ.get("TAVRO_DATA_DIR", REPOSITORY / "data")),
                        help="the data folder (default: TAVRO_DATA_DIR, else the repository's data/)")
    parser.add_argument("--store-dir", type=Path, default=None,
                        help="where the stores are made (default: a temporary folder)")
    parser.add_argument("--shards-per-worker", type=int, default=1,
                        help="shards of each worker (read in one pass; their galleries are "
                             "built one after the other: more of them, less passing memory)")
    parser.add_argument("--enrol-only", type=int, nargs="*", default=[], metavar="SIZE",
                        help="further sizes whose enrolment and size on disk alone are measured")
    parser.add_argument("--gallery", type=Path, default=default_gallery(),
                        help="the gallery file of synthetic fingers (default: TAVRO_BENCH_GALLERY)")
    parser.add_argument("--out", type=Path, default=REPOSITORY / "docs" / "distributed")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    galleries = galleries_or_exit(parser, args, args.sizes + args.enrol_only)
    results = {"cores": os.cpu_count(), "load_before": os.getloadavg(),
               "gallery_file": str(args.gallery), "sizes": {}}
    with tempfile.TemporaryDirectory(dir=args.store_dir) as folder:
        for size in args.sizes:
            data = galleries.gallery(size)
            probes = galleries.probes(size, args.probes)
            path = Path(folder) / f"store-{size}.db"
            entry = {"probes": len(probes), **enrol(path, data), "cluster": []}
            print(f"{size} entries: enrolled {entry['enrolled_per_s']:.0f}/s, "
                  f"{entry['store_bytes'] / 1e6:.1f} MB on disk", file=sys.stderr, flush=True)
            for w in args.workers:
                m = measure(f"sqlite:///{path}", data, probes, w, args.repeats,
                            args.shards_per_worker)
                entry["cluster"].append(m)
                print(f"{size} entries, {w} workers: from the store {m['from_store_s']:.2f} s, "
                      f"scattered {m['scatter_s']:.2f} s, {m['rss_bytes_per_entry']:.0f} B/entry, "
                      f"{m['searches_per_s']:.3f} searches/s, rank 1 {m['rank1']:.2f}, "
                      f"load {os.getloadavg()[0]:.1f}",
                      file=sys.stderr, flush=True)
            results["sizes"][str(size)] = entry
            path.unlink()
        results["enrol_only"] = {}
        for size in args.enrol_only:
            path = Path(folder) / f"store-{size}.db"
            entry = enrol(path, galleries.gallery(size))
            print(f"{size} entries: enrolled {entry['enrolled_per_s']:.0f}/s, "
                  f"{entry['store_bytes'] / 1e6:.1f} MB on disk", file=sys.stderr, flush=True)
            results["enrol_only"][str(size)] = entry
            path.unlink()
    results["load_after"] = os.getloadavg()
    (args.out / "store_benchmark.json").write_text(json.dumps(results, indent=2))
    plot(results, args.out / "store_load.png")
    print(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
