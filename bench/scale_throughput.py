"""Throughput of ``python -m tavro.scale``: its three costs measured apart.

- making the fingers: synthetic impressions made and extracted (``scale.synthetic_templates``),
  fingers per second;
- ``fmr``: impostor comparisons per second of ``scale.count_impostors`` (every pair of
  ``--fingers`` synthetic fingers and the real prints against each of them);
- ``search``: comparisons per second of ``scale.run_search`` on a gallery of ``--search-gallery``
  entries (the real fingers' first impressions and synthetic fingers), searched by the real
  prints' other impressions (mated) and ``--nonmated`` synthetic impressions.

The synthetic records of ``fmr`` and ``search`` come from a gallery file (``--gallery``, default
TAVRO_BENCH_GALLERY; ``scripts/make-gallery.sh N``), or are made here when none is named. Each
figure is the best of ``--repeats`` runs, taken in turns (the machine is shared: other work only
slows a run). Writes a JSON file and prints the figures.

Usage (from the repository, with the module built, e.g. by scripts/test-python.sh):
  PYTHONPATH=build/test-python/python /usr/bin/python3 bench/scale_throughput.py \\
      --gallery "$(scripts/make-gallery.sh 100000)" --threads 4 --out build/scale-throughput

Not part of CI (scripts/test-python.sh runs it on a tiny set, unchecked).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

from tavro import gallery_file, scale

sys.path.insert(0, str(Path(__file__).resolve().parent))
from distributed_identify import REPOSITORY, best_times, default_gallery, shared_records  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=4, help="threads (0: one per core; default 4)")
    parser.add_argument("--make", type=int, default=200, help="fingers made and extracted (default 200)")
    parser.add_argument("--fingers", type=int, default=1000,
                        help="synthetic fingers of fmr: N (N - 1) / 2 pairs and N per real print "
                             "(default 1000)")
    parser.add_argument("--search-gallery", type=int, default=10_000,
                        help="entries of the search's gallery (default 10000)")
    parser.add_argument("--nonmated", type=int, default=40, help="synthetic non-mated searches (default 40)")
    parser.add_argument("--repeats", type=int, default=2, help="runs of each measurement (best kept)")
    parser.add_argument("--seed", type=int, default=1, help="the seed of the fingers made here")
    parser.add_argument("--data", type=Path,
                        default=Path(os.environ.get("TAVRO_DATA_DIR", REPOSITORY / "data")),
                        help="the data folder (default: TAVRO_DATA_DIR, else the repository's data/)")
    parser.add_argument("--gallery", type=Path, default=default_gallery(),
                        help="a gallery file of synthetic fingers (default: TAVRO_BENCH_GALLERY; "
                             "none: made here)")
    parser.add_argument("--out", type=Path, default=Path("scale-throughput"))
    args = parser.parse_args()
    if args.threads < 0 or min(args.make, args.fingers, args.search_gallery, args.repeats) < 1 \
            or args.nonmated < 0:
        parser.error("--threads must be 0 or more, --nonmated 0 or more, the other counts 1 or more")
    real = shared_records(args.data)
    if not real:
        parser.error(f"no prints in {args.data / 'fvc2002-db1b'} or {args.data / 'fvc2004-db1b'}")
    mates = [v[0] for v in real.values()]
    mated = [(r, k) for k, v in enumerate(real.values()) for r in v[1:]]
    real_prints = [r for v in real.values() for r in v]
    wanted = max(args.fingers, args.search_gallery - len(mates)) + args.nonmated
    if args.gallery is not None:
        try:
            synthetic = gallery_file.read(args.gallery).gallery(wanted)[1]
        except (OSError, ValueError) as e:
            parser.error(str(e))
        if len(synthetic) < wanted:
            parser.error(f"{args.gallery} holds {len(synthetic)} synthetic entries, fewer than the "
                         f"{wanted} asked for (scripts/make-gallery.sh {wanted})")
    else:
        synthetic = scale.synthetic_templates(args.seed, range(wanted), 0, threads=args.threads,
                                              progress=False)
    fmr_set = synthetic[:args.fingers]
    entries = mates + synthetic[:args.search_gallery - len(mates)]
    # Non-mated probes: fingers beyond the gallery's.
    nonmated = synthetic[len(synthetic) - args.nonmated:] if args.nonmated else []
    fmr_comparisons = len(fmr_set) * (len(fmr_set) - 1) // 2 + len(real_prints) * len(fmr_set)
    search_comparisons = (len(mated) + len(nonmated)) * len(entries)

    best = best_times({
        "make": lambda: scale.synthetic_templates(args.seed, range(args.make), 0,
                                                  threads=args.threads, progress=False),
        "fmr": lambda: scale.count_impostors(fmr_set, real_prints, args.threads, progress=False),
        "search": lambda: scale.run_search(entries, mated, nonmated, args.threads, progress=False),
    }, args.repeats)
    threads = args.threads or os.cpu_count() or 1
    results = {
        "threads": threads, "cores": os.cpu_count(), "gallery_file": str(args.gallery),
        "load_before": os.getloadavg(),
        "make": {"fingers": args.make, "seconds": best["make"], "fingers_per_s": args.make / best["make"],
                 "fingers_per_s_per_thread": args.make / best["make"] / threads},
        "fmr": {"fingers": len(fmr_set), "real_prints": len(real_prints), "comparisons": fmr_comparisons,
                "seconds": best["fmr"], "comparisons_per_s": fmr_comparisons / best["fmr"],
                "comparisons_per_s_per_thread": fmr_comparisons / best["fmr"] / threads},
        "search": {"gallery": len(entries), "mated": len(mated), "nonmated": len(nonmated),
                   "comparisons": search_comparisons, "seconds": best["search"],
                   "comparisons_per_s": search_comparisons / best["search"],
                   "comparisons_per_s_per_thread": search_comparisons / best["search"] / threads},
    }
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "scale_throughput.json").write_text(json.dumps(results, indent=2) + "\n")
    print(f"{threads} threads: making {results['make']['fingers_per_s']:.1f} fingers/s, "
          f"fmr {results['fmr']['comparisons_per_s']:.0f} comparisons/s "
          f"({fmr_comparisons} in {best['fmr']:.1f} s), search "
          f"{results['search']['comparisons_per_s']:.0f} comparisons/s "
          f"({search_comparisons} in {best['search']:.1f} s)", file=sys.stderr)
    print(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
