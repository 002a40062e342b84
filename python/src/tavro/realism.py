"""How real a synthetic set looks to the library: its minutiae, scores and classes side by side
with real sets'.

``python -m tavro.realism SYNTHETIC REAL [REAL ...] -o OUT`` takes a folder made by ``tavro
synth`` (its ``records/`` when it has them, else its images) and folders of real prints named
FINGER_IMPRESSION.ext, runs each through the library's extractor and matcher as
:mod:`tavro.eval` with ``--all-impostors`` does (every pair of impressions of different fingers
an impostor comparison; ``--fvc-impostors`` for first impressions only), and writes
``OUT/report.json``, ``OUT/summary.md``, ``OUT/realism.png`` and ``OUT/grid.png``:

- minutiae per record (mean and spread) of every set;
- the genuine and impostor score distributions, the EER and each security level's FMR and FNMR;
- the Kolmogorov-Smirnov distance of the synthetic impostor scores to the real sets' (pooled);
- the share of synthetic impressions whose generated class the library's singular-point
  detection finds again (:func:`tavro.synth.found_class`);
- the extractor's precision and recall against the true minutiae (:func:`tavro.synth.compare_minutiae`);
- each of the targets (KS at most 0.15, minutiae-count mean within 20 % of the real set of the
  same image size, EER between the real sets' or within a factor of 2 of one, class found again
  for 90 % at least) met or not.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import sys
import time
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from . import TavroError, extract, load_image, synth
from .eval import (
    Sample,
    draw_det,
    draw_histograms,
    error_rates,
    level_rates,
    protocol_pairs,
    samples_from_folder,
    score_pairs,
)
from ._report import _figure, _percent, _workers

# The targets a synthetic set is held to.
KS_TARGET = 0.15
MINUTIAE_MEAN_TARGET = 0.20    # relative to the real set of the same image size
EER_FACTOR_TARGET = 2.0
CLASS_FOUND_TARGET = 0.90

_RECORDS = "records"
_TRUTH_SUFFIX = ".truth.json"


def ks_distance(a: Sequence[float], b: Sequence[float]) -> float:
    """The two-sample Kolmogorov-Smirnov statistic: the largest gap between the two empirical
    distribution functions."""
    x = np.sort(np.asarray(a, dtype=float))
    y = np.sort(np.asarray(b, dtype=float))
    if len(x) == 0 or len(y) == 0:
        raise ValueError("the KS distance needs two non-empty samples")
    at = np.concatenate([x, y])
    fx = np.searchsorted(x, at, side="right") / len(x)
    fy = np.searchsorted(y, at, side="right") / len(y)
    return float(np.max(np.abs(fx - fy)))


def _set_of(folder: Path, threads: int, progress: bool, all_impostors: bool = True) -> dict:
    """One set through the extractor and the matcher: its samples, scores, rates and minutiae."""
    samples = samples_from_folder(folder, threads, progress)
    if not samples:
        raise ValueError(f"{folder}: no impressions named FINGER_IMPRESSION.ext")
    genuine, impostor = protocol_pairs(samples, all_impostors)
    if not genuine or not impostor:
        raise ValueError(f"{folder}: the protocol needs two impressions of a finger and two fingers")
    g = score_pairs(samples, genuine, False, threads, progress, "genuine comparisons")
    i = score_pairs(samples, impostor, False, threads, progress, "impostor comparisons")
    counts = [len(s.template.minutiae) for s in samples if s.enrolled]
    rates = error_rates(g, i)
    return {"folder": folder, "samples": samples, "genuine": g, "impostor": i,
            "minutiae": counts, "rates": rates, "levels": level_rates(g, i)}


def _image_size(folder: Path, samples: Sequence[Sample]) -> Optional[tuple[int, int]]:
    for s in samples:
        if s.path is not None:
            try:
                img = load_image(s.path)
            except (OSError, ValueError):
                continue
            return img.shape[1], img.shape[0]
    return None


def _synthetic_truth(folder: Path, threads: int) -> dict:
    """The classes found again and the precision and recall of the synthetic set, from each
    impression's ground truth, image and (when written) record."""
    truths = sorted(folder.glob("*" + _TRUTH_SUFFIX))
    if not truths:
        raise ValueError(f"{folder}: no ground truth (*{_TRUTH_SUFFIX}): not a folder of tavro synth")

    def one(path: Path) -> dict:
        stem = path.name[: -len(_TRUTH_SUFFIX)]
        truth = json.loads(path.read_text(encoding="utf-8"))
        image = load_image(folder / f"{stem}.png")
        found_class, _points = synth.found_class(image)
        record_path = folder / _RECORDS / f"{stem}.iso"
        found = None
        if record_path.is_file():
            found = synth.record_minutiae(record_path.read_bytes())
        else:
            try:
                found = synth.record_minutiae(extract(image))
            except TavroError:  # an impression the extractor refuses has no minutiae to compare
                found = None
        true_minutiae = [(m["x"], m["y"], m["angle"], 1 if m["kind"] == "ending" else 2)
                         for m in truth["minutiae"]]
        agreement = synth.compare_minutiae(true_minutiae, found) if found is not None else None
        return {"class": truth["class"], "found_class": found_class,
                "truth": len(true_minutiae), "found": agreement.found if agreement else 0,
                "paired": agreement.paired if agreement else 0, "extracted": agreement is not None}

    with concurrent.futures.ThreadPoolExecutor(_workers(threads)) as pool:
        rows = list(pool.map(one, truths))
    classes: dict[str, dict[str, int]] = {}
    for r in rows:
        row = classes.setdefault(r["class"], {})
        key = r["found_class"] or "none"
        row[key] = row.get(key, 0) + 1
    extracted = [r for r in rows if r["extracted"]]
    truth_total = sum(r["truth"] for r in extracted)
    found_total = sum(r["found"] for r in extracted)
    paired_total = sum(r["paired"] for r in extracted)
    first = json.loads(truths[0].read_text(encoding="utf-8"))
    return {
        "image_size": [first["width"], first["height"]],
        "impressions": len(rows),
        "class_found": sum(r["class"] == r["found_class"] for r in rows) / len(rows),
        "class_confusion": classes,
        "generated_classes": {c: sum(v.values()) for c, v in classes.items()},
        "precision": paired_total / found_total if found_total else 0.0,
        "recall": paired_total / truth_total if truth_total else 0.0,
        "true_minutiae": truth_total,
        "extracted_minutiae": found_total,
        "paired_minutiae": paired_total,
        "tolerance": {"distance_px": synth.DEFAULT_TOLERANCE[0], "angle_deg": synth.DEFAULT_TOLERANCE[1]},
    }


def _summary_of(name: str, s: dict, size: Optional[tuple[int, int]]) -> dict:
    m = np.asarray(s["minutiae"], dtype=float)
    return {
        "name": name,
        "folder": str(s["folder"]),
        "image_size": list(size) if size else None,
        "samples": len(s["samples"]),
        "failure_to_enrol": sum(not x.enrolled for x in s["samples"]),
        "minutiae_mean": float(m.mean()) if len(m) else 0.0,
        "minutiae_sd": float(m.std()) if len(m) else 0.0,
        "genuine": len(s["genuine"]),
        "impostor": len(s["impostor"]),
        "eer": s["rates"]["eer"]["value"],
        "levels": [{k: lv[k] for k in ("level", "threshold", "fmr", "fnmr")} for lv in s["levels"]],
    }


def _draw(path: Path, sets: list[tuple[str, dict]]) -> None:
    fig = _figure(13.0, 4.0)
    axes = [fig.add_subplot(1, 3, k + 1) for k in range(3)]
    for name, s in sets:
        m = np.asarray(s["minutiae"])
        axes[0].hist(m, bins=np.arange(0, 92, 4), density=True, histtype="step", linewidth=1.4, label=name)
        for ax, key in ((axes[1], "genuine"), (axes[2], "impostor")):
            x = np.sort(np.asarray(s[key], dtype=float))
            ax.plot(np.maximum(x, 1), np.arange(1, len(x) + 1) / len(x), linewidth=1.4, label=name)
    axes[0].set_title("minutiae per record")
    axes[0].set_xlabel("minutiae")
    axes[1].set_title("genuine scores (distribution function)")
    axes[2].set_title("impostor scores (distribution function)")
    for ax in axes[1:]:
        ax.set_xscale("log")
        ax.set_xlabel("score (0 drawn at 1)")
    for ax in axes:
        ax.grid(True, linewidth=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path)


def _draw_grid(path: Path, synthetic: Sequence[Path], real: Sequence[Path], seed: int = 1) -> list[str]:
    """Synthetic and real impressions mixed in a grid, each cropped to the same window; returns
    the key (which tile is which), row by row."""
    tiles = [(p, "synthetic") for p in synthetic] + [(p, "real") for p in real]
    order = np.random.default_rng(seed).permutation(len(tiles))
    columns = 4
    rows = (len(tiles) + columns - 1) // columns
    fig = _figure(2.2 * columns, 2.3 * rows, dpi=72)
    key = []
    for k, t in enumerate(order):
        p, kind = tiles[t]
        img = load_image(p)
        side = min(img.shape[0], img.shape[1], 360)
        y0, x0 = (img.shape[0] - side) // 2, (img.shape[1] - side) // 2
        ax = fig.add_subplot(rows, columns, k + 1)
        ax.imshow(img[y0:y0 + side, x0:x0 + side], cmap="gray", vmin=0, vmax=255)
        ax.set_title(chr(ord("A") + k), fontsize=9)
        ax.axis("off")
        key.append(f"{chr(ord('A') + k)}: {kind} ({p.name})")
    fig.tight_layout()
    fig.savefig(path)
    return key


def realism(synthetic: Path, real: Sequence[Path], output: Path, threads: int = 0,
            progress: bool = True, all_impostors: bool = True) -> dict:
    """Measures the synthetic set against the real ones and writes the report folder. The
    impostor comparisons are every pair of impressions of different fingers (with
    ``all_impostors`` false, the FVC protocol's first impressions only)."""
    start = time.monotonic()
    records = synthetic / _RECORDS
    syn_input = records if records.is_dir() and any(records.iterdir()) else synthetic
    syn = _set_of(syn_input, threads, progress, all_impostors)
    truth = _synthetic_truth(synthetic, threads)
    syn_size = tuple(truth.pop("image_size")) if truth.get("image_size") else None
    reals = []
    for folder in real:
        s = _set_of(folder, threads, progress, all_impostors)
        reals.append((folder.name, s, _image_size(folder, s["samples"])))

    pooled_impostor = np.concatenate([np.asarray(s["impostor"]) for _, s, _ in reals])
    ks = ks_distance(syn["impostor"], pooled_impostor)
    syn_summary = _summary_of(synthetic.name, syn, syn_size)
    if syn_input is records:
        # The records folder holds the impressions the extractor took: the others failed to enrol.
        syn_summary["samples"] = truth["impressions"]
        syn_summary["failure_to_enrol"] = truth["impressions"] - len(syn["samples"])
    real_summaries = [_summary_of(n, s, size) for n, s, size in reals]
    same_size = [r for r in real_summaries if syn_size and r["image_size"] == list(syn_size)]
    reference = same_size[0] if same_size else None
    reference_mean = reference["minutiae_mean"] if reference else \
        float(np.mean([r["minutiae_mean"] for r in real_summaries]))
    mean_gap = syn_summary["minutiae_mean"] / reference_mean - 1 if reference_mean else float("inf")
    real_eers = [r["eer"] for r in real_summaries]
    eer = syn_summary["eer"]
    eer_ok = (min(real_eers) <= eer <= max(real_eers)) or any(
        e > 0 and e / EER_FACTOR_TARGET <= eer <= e * EER_FACTOR_TARGET for e in real_eers)
    targets = {
        "ks_impostor": {"value": ks, "target": f"<= {KS_TARGET}", "met": ks <= KS_TARGET},
        "minutiae_mean": {"value": mean_gap, "against": reference["name"] if reference else "the real sets pooled",
                          "target": f"within +-{MINUTIAE_MEAN_TARGET:.0%}", "met": abs(mean_gap) <= MINUTIAE_MEAN_TARGET},
        "eer": {"value": eer, "real": real_eers, "target": "between the real sets' or within a factor of 2 of one",
                "met": bool(eer_ok)},
        "class_found": {"value": truth["class_found"], "target": f">= {CLASS_FOUND_TARGET:.0%}",
                        "met": truth["class_found"] >= CLASS_FOUND_TARGET},
    }

    output.mkdir(parents=True, exist_ok=True)
    named = [(synthetic.name, syn)] + [(n, s) for n, s, _ in reals]
    _draw(output / "realism.png", named)
    for name, s in named:
        draw_det(output / f"det-{name}.png", s["rates"], s["levels"], len(s["genuine"]), len(s["impostor"]),
                 f"{name}: EER {_percent(s['rates']['eer']['value'])}")
        draw_histograms(output / f"histograms-{name}.png", s["genuine"], s["impostor"], f"{name}: score distributions")
    syn_images = sorted(synthetic.glob("*_1.png"))[:4]
    real_images = [s.path for _, st, _ in reals for s in st["samples"] if s.path and s.impression == 1][:4]
    key = _draw_grid(output / "grid.png", syn_images, [p for p in real_images if p is not None])
    report = {
        "synthetic": syn_summary,
        "real": real_summaries,
        "truth": truth,
        "protocol": "every cross-finger pair as impostor" if all_impostors
                    else "FVC: first impressions as impostors",
        "targets": targets,
        "grid_key": key,
        "seconds": round(time.monotonic() - start, 3),
    }
    (output / "report.json").write_text(json.dumps(report, indent=2) + "\n")
    (output / "summary.md").write_text(summary_markdown(report))
    return report


def summary_markdown(report: dict) -> str:
    sets = [report["synthetic"]] + report["real"]
    lines = ["# Realism of " + report["synthetic"]["name"], "",
             f"Every set scored alike ({report['protocol']}; FP_CodeMatch scores).", "",
             "| set | size | impressions | FTE | minutiae per record | genuine | impostor | EER |",
             "|---|---|---|---|---|---|---|---|"]
    for s in sets:
        size = "x".join(map(str, s["image_size"])) if s["image_size"] else "?"
        lines.append(f"| {s['name']} | {size} | {s['samples']} | {s['failure_to_enrol']} | "
                     f"{s['minutiae_mean']:.1f} ± {s['minutiae_sd']:.1f} | {s['genuine']} | {s['impostor']} | "
                     f"{_percent(s['eer'])} |")
    lines += ["", "| level | " + " | ".join(f"{s['name']} FMR / FNMR" for s in sets) + " |",
              "|---|" + "---|" * len(sets)]
    for k in range(len(sets[0]["levels"])):
        cells = [f"{_percent(s['levels'][k]['fmr'])} / {_percent(s['levels'][k]['fnmr'])}" for s in sets]
        lines.append(f"| {sets[0]['levels'][k]['level']} | " + " | ".join(cells) + " |")
    t = report["truth"]
    lines += ["", f"Extraction against the true minutiae (within {t['tolerance']['distance_px']:g} px and "
              f"{t['tolerance']['angle_deg']:g}°): precision {_percent(t['precision'])}, recall "
              f"{_percent(t['recall'])} ({t['paired_minutiae']} pairs of {t['true_minutiae']} true and "
              f"{t['extracted_minutiae']} extracted minutiae).", "",
              "| generated class | impressions | found as |", "|---|---|---|"]
    for c, row in sorted(t["class_confusion"].items()):
        lines.append(f"| {c} | {sum(row.values())} | " +
                     ", ".join(f"{k} {v}" for k, v in sorted(row.items())) + " |")
    lines += ["", "| target | value | wanted | met |", "|---|---|---|---|"]
    for name, tg in report["targets"].items():
        v = tg["value"]
        shown = f"{v:.3f}" if name == "ks_impostor" else _percent(v) if name != "minutiae_mean" else f"{v:+.1%}"
        lines.append(f"| {name} | {shown} | {tg['target']} | {'yes' if tg['met'] else 'no'} |")
    lines += ["", "![minutiae and scores](realism.png)", "", "![synthetic and real prints](grid.png)", "",
              "Grid key: " + "; ".join(report["grid_key"]) + "."]
    return "\n".join(lines) + "\n"


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tavro.realism",
        description="A synthetic set (made by tavro synth) beside real sets: minutiae per record, score "
                    "distributions, EER and each level's FMR and FNMR, the KS distance of the impostor "
                    "scores, the class found again and the extractor's precision and recall.")
    parser.add_argument("synthetic", type=Path, help="the folder tavro synth wrote")
    parser.add_argument("real", type=Path, nargs="+", help="folders of real prints named FINGER_IMPRESSION.ext")
    parser.add_argument("-o", "--output", type=Path, default=Path("tavro-realism"), help="report folder")
    parser.add_argument("--fvc-impostors", action="store_true",
                        help="impostor comparisons of first impressions only (the FVC protocol); by "
                             "default every pair of impressions of different fingers")
    parser.add_argument("--threads", type=int, default=0, help="worker threads (default 0: one per core)")
    parser.add_argument("--quiet", action="store_true", help="no progress on standard error")
    args = parser.parse_args(argv)
    if args.threads < 0:
        parser.error("--threads must be 0 or more")
    try:
        report = realism(args.synthetic, args.real, args.output, args.threads, not args.quiet,
                         not args.fvc_impostors)
    except (OSError, ValueError) as e:
        print(f"tavro.realism: error: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(summary_markdown(report))
    print(f"\nreport in {args.output}/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
