#!/usr/bin/env python3
"""Tables of tavro_extract_bench's JSON output (--benchmark_format=json).

Given one file: the per-image means, each stage's time and share, and the batch rates. Given
several files of builds run in turns (before, after, before, after, ...), the first build's
figures against the second's: the minimum over each build's files, and the ratio after / before.

    extract_table.py run.json
    extract_table.py --builds before,after b1.json a1.json b2.json a2.json
"""
import argparse
import json
import sys


def load(path):
    with open(path) as f:
        return {b["name"]: b for b in json.load(f)["benchmarks"]}


def stage_rows(bench):
    rows = [("per image", bench.get("per_image_ms"))]
    rows += [("  resampling alone", bench.get("resample_ms")), ("  finger test alone", bench.get("presence_ms"))]
    for key in sorted(k for k in bench if k.endswith("_ms") and k[:2].isdigit()):
        rows.append((key[:-3], bench[key]))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("files", nargs="+")
    ap.add_argument("--builds", default="", help="names of the builds, in the order of the files")
    a = ap.parse_args()
    names = a.builds.split(",") if a.builds else ["run"]
    runs = [load(p) for p in a.files]
    by_build = {n: runs[i::len(names)] for i, n in enumerate(names)}

    def best(build, bench, key, lower=True):
        vals = [r[bench][key] for r in by_build[build] if bench in r and key in r[bench]]
        if not vals:
            return None
        return min(vals) if lower else max(vals)

    head = " | ".join(names) + (" | ratio" if len(names) > 1 else "")
    benches = sorted({b for r in runs for b in r})
    for bench in benches:
        first = by_build[names[0]][0].get(bench) or runs[0][bench]
        if "per_image" in first:
            print(f"\n{bench}: ms per image | {head}")
            vals = [best(n, bench, "per_image") for n in names]
            vals = [v * 1e3 if v is not None else None for v in vals]
            print_row("per image", vals)
        elif "per_image_ms" in first:
            print(f"\n{bench}: ms per image (share of the first build) | {head}")
            total = best(names[0], bench, "per_image_ms")
            for label, _ in stage_rows(first):
                key = "per_image_ms" if label == "per image" else (
                    "resample_ms" if "resampling" in label else "presence_ms" if "finger" in label else label + "_ms")
                vals = [best(n, bench, key) for n in names]
                share = f" ({100 * vals[0] / total:4.1f} %)" if total and vals[0] is not None else ""
                print_row(label + share, vals)
        elif "prints_per_s" in first:
            print(f"\n{bench}: | {head}")
            for key in ("prints_per_s", "one_thread_per_s", "target_per_s", "scaling", "own_one_thread_per_s",
                        "own_scaling", "threads"):
                print_row(key, [best(n, bench, key, lower=False) for n in names], higher=True)
    return 0


def print_row(label, vals, higher=False):
    cells = " | ".join("-" if v is None else f"{v:.3f}" for v in vals)
    ratio = ""
    if len(vals) > 1 and vals[0] and vals[-1] is not None:
        ratio = f" | {vals[-1] / vals[0]:.2f}"
    print(f"{label:40s} | {cells}{ratio}")


if __name__ == "__main__":
    sys.exit(main())
