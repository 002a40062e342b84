"""Accuracy evaluation: ``python -m tavro.eval INPUT [-o REPORT_DIR]``.

INPUT is a folder of images or templates named ``FINGER_IMPRESSION.ext`` (the FVC convention,
for example ``101_3.tif``), or the CSV score matrix written by ``tavro identify --matrix``.

Comparisons follow the FVC protocol: every pair of impressions of the same finger is a genuine
comparison (the lower impression number as the first template), and the first impression of
each finger against the first impression of every later finger is an impostor comparison; with
``--all-impostors`` every pair of impressions of different fingers is. An image that cannot be
extracted, or a template the reader refuses, is a failure to enrol: it is counted, and each of
its comparisons scores 0 (a non-match), as the FVC protocol counts them.

The report folder receives ``report.json`` (every figure and every score), ``summary.md`` (the
tables) and three pictures: the DET curve, the genuine and impostor score histograms with the
eight security levels' thresholds, and the lowest-scoring genuine comparison with the minutiae
drawn on both prints. Progress goes to standard error.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import csv
import dataclasses
import json
import re
import sys
import time
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from . import (
    SECURITY_THRESHOLDS,
    TavroError,
    Template,
    _template_file_data,
    draw_minutiae,
    load_image,
    looks_like_image,
    match,
    read_template,
)
from ._report import _figure, _percent, _Progress, _workers

_NAME = re.compile(r"^(?P<finger>.+)_(?P<impression>\d+)$")


def parse_name(stem: str) -> Optional[tuple[str, int]]:
    """The finger and impression of an FVC-style name (``101_3`` gives ``("101", 3)``)."""
    m = _NAME.match(stem)
    if m is None:
        return None
    return m.group("finger"), int(m.group("impression"))


def _finger_key(finger: str) -> tuple:
    return (0, int(finger), "") if finger.isdigit() else (1, 0, finger)


@dataclasses.dataclass
class Sample:
    """One impression: where it came from and its template, or why it failed to enrol."""

    name: str
    finger: str
    impression: int
    path: Optional[Path] = None
    template: Optional[Template] = None
    failure: Optional[str] = None
    code: Optional[int] = None

    @property
    def enrolled(self) -> bool:
        return self.template is not None


# ---------------------------------------------------------------------------------------------
# Inputs


def samples_from_folder(folder: Path, threads: int = 0, progress: bool = True) -> list[Sample]:
    """Every ``FINGER_IMPRESSION.ext`` file of the folder (not its subfolders), extracted or read.

    Other files are left out with a note on standard error; two files of one impression are an
    error.
    """
    samples: dict[tuple[str, int], Sample] = {}
    skipped = []
    for path in sorted(p for p in folder.iterdir() if p.is_file()):
        parsed = parse_name(path.stem)
        if parsed is None:
            skipped.append(path.name)
            continue
        if parsed in samples:
            raise ValueError(f"{path} and {samples[parsed].path} are both impression "
                             f"{parsed[1]} of finger {parsed[0]}")
        samples[parsed] = Sample(path.stem, parsed[0], parsed[1], path=path)
    if skipped:
        print(f"tavro.eval: {len(skipped)} file(s) not named FINGER_IMPRESSION.ext left out: "
              f"{', '.join(skipped[:5])}{' ...' if len(skipped) > 5 else ''}", file=sys.stderr)
    ordered = sorted(samples.values(), key=lambda s: (_finger_key(s.finger), s.impression))

    def enrol(sample: Sample) -> None:
        assert sample.path is not None
        try:
            sample.template = read_template(_template_file_data(sample.path))
        except TavroError as e:
            sample.failure, sample.code = str(e), e.code
        except (OSError, ValueError) as e:
            sample.failure = str(e)

    bar = _Progress("enrolling", len(ordered), progress)
    with concurrent.futures.ThreadPoolExecutor(_workers(threads)) as pool:
        for _ in concurrent.futures.as_completed([pool.submit(enrol, s) for s in ordered]):
            bar.step()
    bar.close()
    return ordered


@dataclasses.dataclass
class ScoreMatrix:
    """The scores of ``tavro identify --matrix``: row i against column j is template i as the
    first and template j as the second of the pair."""

    names: list[str]
    scores: np.ndarray


def read_matrix(path: Path) -> ScoreMatrix:
    """Reads and checks a CSV score matrix (a header row of names, then one row a template)."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    if not rows or len(rows[0]) < 2:
        raise ValueError(f"{path}: not a score matrix (no header row of template names)")
    names = rows[0][1:]
    body = [r for r in rows[1:] if r]
    if len(body) != len(names):
        raise ValueError(f"{path}: {len(names)} columns but {len(body)} rows")
    scores = np.zeros((len(names), len(names)), dtype=np.int64)
    for i, row in enumerate(body):
        if len(row) != len(names) + 1 or row[0] != names[i]:
            raise ValueError(f"{path}: row {i + 2} does not match the header")
        try:
            scores[i] = [int(v) for v in row[1:]]
        except ValueError:
            raise ValueError(f"{path}: row {i + 2} holds a value that is not a score") from None
    return ScoreMatrix(names, scores)


def samples_from_matrix(matrix: ScoreMatrix) -> tuple[list[Sample], list[int]]:
    """The impressions a matrix names, each with its row (the first row of a name that appears
    twice, as the probe of ``tavro identify`` may)."""
    seen: dict[tuple[str, int], int] = {}
    skipped = []
    for row, name in enumerate(matrix.names):
        parsed = parse_name(Path(name).stem)
        if parsed is None:
            skipped.append(name)
        elif parsed not in seen:
            seen[parsed] = row
    if skipped:
        print(f"tavro.eval: {len(skipped)} template(s) not named FINGER_IMPRESSION.ext left out",
              file=sys.stderr)
    keys = sorted(seen, key=lambda k: (_finger_key(k[0]), k[1]))
    samples = [Sample(Path(matrix.names[seen[k]]).stem, k[0], k[1],
                      path=Path(matrix.names[seen[k]])) for k in keys]
    return samples, [seen[k] for k in keys]


# ---------------------------------------------------------------------------------------------
# Protocol and error rates


def protocol_pairs(samples: Sequence[Sample], all_impostors: bool = False
                   ) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
    """Genuine and impostor comparisons as (first, second) indices into ``samples``, which are
    ordered by finger, then impression."""
    by_finger: dict[str, list[int]] = {}
    for k, s in enumerate(samples):
        by_finger.setdefault(s.finger, []).append(k)
    fingers = sorted(by_finger, key=_finger_key)
    genuine = [(a, b) for f in fingers for i, a in enumerate(by_finger[f])
               for b in by_finger[f][i + 1:]]
    if all_impostors:
        impostor = [(a, b) for a in range(len(samples)) for b in range(a + 1, len(samples))
                    if samples[a].finger != samples[b].finger]
    else:
        firsts = [by_finger[f][0] for f in fingers]
        impostor = [(a, b) for i, a in enumerate(firsts) for b in firsts[i + 1:]]
    return genuine, impostor


def _rates(genuine: np.ndarray, impostor: np.ndarray, thresholds: np.ndarray
           ) -> tuple[np.ndarray, np.ndarray]:
    """FMR (impostor scores at or above t) and FNMR (genuine scores below t) at each t."""
    g, i = np.sort(genuine), np.sort(impostor)
    fnmr = np.searchsorted(g, thresholds, side="left") / len(g)
    fmr = 1.0 - np.searchsorted(i, thresholds, side="left") / len(i)
    return fmr, fnmr


def error_rates(genuine: Sequence[int], impostor: Sequence[int]) -> dict:
    """EER (the FVC definition), FMR100, FMR1000 and ZeroFMR of two score lists, with the DET
    curve's points.

    A comparison is a match when its score reaches the threshold. The EER is the middle of the
    interval [EER_low, EER_high] where the FMR and FNMR curves cross (FVC2000); FMR100, FMR1000
    and ZeroFMR are the lowest FNMR at an FMR of at most 1 %, 0.1 % and 0.
    """
    g = np.asarray(genuine, dtype=np.int64)
    i = np.asarray(impostor, dtype=np.int64)
    if len(g) == 0 or len(i) == 0:
        raise ValueError("the error rates need genuine and impostor comparisons")
    # The rates change only at a score or just above one: these thresholds give every value,
    # each at the lowest threshold that gives it.
    thresholds = np.unique(np.concatenate([g, i, g + 1, i + 1, [0]]))
    fmr, fnmr = _rates(g, i, thresholds)
    t1 = int(np.nonzero(fnmr <= fmr)[0].max())  # the last threshold before the curves cross
    t2 = int(np.nonzero(fnmr >= fmr)[0].min())  # the first one after
    if fnmr[t1] + fmr[t1] <= fmr[t2] + fnmr[t2]:
        low, high, at = fnmr[t1], fmr[t1], thresholds[t1]
    else:
        low, high, at = fmr[t2], fnmr[t2], thresholds[t2]

    def lowest_fnmr(limit: float) -> dict:
        k = int(np.nonzero(fmr <= limit + 1e-12)[0].min())  # FNMR only grows with t
        return {"fnmr": float(fnmr[k]), "fmr": float(fmr[k]), "threshold": int(thresholds[k])}

    return {
        "eer": {"value": float((low + high) / 2), "low": float(low), "high": float(high),
                "threshold": int(at)},
        "fmr100": lowest_fnmr(0.01),
        "fmr1000": lowest_fnmr(0.001),
        "zero_fmr": lowest_fnmr(0.0),
        "det": {"thresholds": thresholds.tolist(), "fmr": fmr.tolist(), "fnmr": fnmr.tolist()},
    }


def level_rates(genuine: Sequence[int], impostor: Sequence[int]) -> list[dict]:
    """The FMR and FNMR at each security level's threshold."""
    g = np.asarray(genuine, dtype=np.int64)
    i = np.asarray(impostor, dtype=np.int64)
    out = []
    for level, threshold in SECURITY_THRESHOLDS.items():
        false_matches = int(np.count_nonzero(i >= threshold))
        false_non_matches = int(np.count_nonzero(g < threshold))
        out.append({"level": level, "threshold": threshold,
                    "fmr": false_matches / len(i), "fnmr": false_non_matches / len(g),
                    "false_matches": false_matches, "false_non_matches": false_non_matches})
    return out


# ---------------------------------------------------------------------------------------------
# Scores


def score_pairs(samples: Sequence[Sample], pairs: Sequence[tuple[int, int]], rotations: bool,
                threads: int = 0, progress: bool = True, what: str = "matching") -> list[int]:
    """The score of each pair (0 where either impression failed to enrol), on a thread pool."""
    scores = [0] * len(pairs)
    todo = [k for k, (a, b) in enumerate(pairs) if samples[a].enrolled and samples[b].enrolled]
    workers = _workers(threads)
    chunks = [todo[c::workers * 4] for c in range(min(len(todo), workers * 4))]

    def run(chunk: list[int]) -> int:
        for k in chunk:
            a, b = pairs[k]
            scores[k] = match(samples[a].template, samples[b].template,
                              rotations=rotations).score
        return len(chunk)

    bar = _Progress(what, len(todo), progress)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for done in concurrent.futures.as_completed([pool.submit(run, c) for c in chunks]):
            bar.step(done.result())
    bar.close()
    return scores


# ---------------------------------------------------------------------------------------------
# Pictures


def _level_colour(level: int):
    from matplotlib import cm

    return cm.viridis((level - 1) / 7)


def draw_det(path: Path, rates: dict, levels: list[dict], n_genuine: int, n_impostor: int,
             title: str) -> None:
    """The DET curve (FNMR against FMR, both log axes) with each level's operating point; rates
    of 0 are drawn on the axis floor."""
    floor = 0.5 / max(n_genuine, n_impostor)
    fmr = np.maximum(np.asarray(rates["det"]["fmr"]), floor)
    fnmr = np.maximum(np.asarray(rates["det"]["fnmr"]), floor)
    fig = _figure(7.6, 5.0)
    ax = fig.add_subplot()
    # The points in threshold order: each step changes the FMR, the FNMR or both.
    ax.plot(fmr, fnmr, color="black", linewidth=1.5, label="DET")
    ax.plot([floor, 1], [floor, 1], color="grey", linewidth=0.8, linestyle=":", label="FMR = FNMR")
    eer = rates["eer"]["value"]
    if eer > 0:
        ax.plot([eer], [eer], "o", color="red", markersize=6, label=f"EER {100 * eer:.2f} %")
    for lv in levels:
        ax.plot([max(lv["fmr"], floor)], [max(lv["fnmr"], floor)], "s", markersize=6,
                color=_level_colour(lv["level"]),
                label=f"level {lv['level']} ({lv['threshold']})")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlim(floor * 0.8, 1.05)
    ax.set_ylim(floor * 0.8, 1.05)
    ax.set_xlabel(f"FMR ({n_impostor} impostor comparisons; 0 drawn at {floor:.1g})")
    ax.set_ylabel(f"FNMR ({n_genuine} genuine comparisons; 0 drawn at {floor:.1g})")
    ax.set_title(title)
    ax.grid(True, which="both", linewidth=0.3)
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.02, 1.0))
    fig.tight_layout()
    fig.savefig(path)


def draw_histograms(path: Path, genuine: Sequence[int], impostor: Sequence[int], title: str) -> None:
    """Genuine and impostor score histograms (each as a share of its comparisons) on a
    symmetric-log axis, with the eight thresholds marked."""
    fig = _figure(7.0, 4.0)
    ax = fig.add_subplot()
    bins = np.concatenate([[0, 25, 50, 75], np.logspace(2, 5, 46)])
    for scores, colour, label in ((impostor, "tab:red", "impostor"),
                                  (genuine, "tab:blue", "genuine")):
        s = np.asarray(scores, dtype=float)
        ax.hist(s, bins=bins, weights=np.full(len(s), 1.0 / max(len(s), 1)), alpha=0.55,
                color=colour, label=f"{label} ({len(s)})")
    for level, threshold in SECURITY_THRESHOLDS.items():
        ax.axvline(threshold, color=_level_colour(level), linewidth=1, linestyle="--")
        ax.text(threshold, 1.0, f"{level}", transform=ax.get_xaxis_transform(), fontsize=7,
                ha="center", va="bottom", color=_level_colour(level))
    ax.set_xscale("symlog", linthresh=100, linscale=0.5)
    ax.set_xlim(0, 100000)
    ax.set_xlabel("match score (security levels 1..8 dashed at their thresholds)")
    ax.set_ylabel("share of comparisons")
    ax.set_title(title, pad=14)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)


def _image_of(sample: Sample) -> Optional[Path]:
    """The print's image: the sample's own file, or an image of the same name next to it."""
    p = sample.path
    if p is None:
        return None
    if p.is_file() and looks_like_image(p):
        return p
    if p.parent.is_dir():
        for other in sorted(p.parent.glob(p.stem + ".*")):
            if other != p and looks_like_image(other):
                return other
    return None


def _verdict(score: int) -> str:
    missed = [lv for lv, t in SECURITY_THRESHOLDS.items() if score < t]
    if not missed:
        return "a match at every level"
    if len(missed) == 8:
        return "no match at any level"
    return f"no match at levels 1..{max(missed)}, a match at {max(missed) + 1}..8"


def _crop(grey: np.ndarray, drawn: np.ndarray, margin: int = 12) -> np.ndarray:
    """The drawn print cut to its ridges and minutiae (prints often sit on a wide blank
    background, which would leave the minutiae too small to see)."""
    marked = (grey < 160) | (drawn[:, :, 0] != drawn[:, :, 1]) | (drawn[:, :, 1] != drawn[:, :, 2])
    rows, cols = np.nonzero(marked)
    if len(rows) == 0:
        return drawn
    top, bottom = max(rows.min() - margin, 0), min(rows.max() + margin + 1, grey.shape[0])
    left, right = max(cols.min() - margin, 0), min(cols.max() + margin + 1, grey.shape[1])
    return drawn[top:bottom, left:right]


def draw_pair(path: Path, first: Sample, second: Sample, score: int) -> bool:
    """The two prints of a comparison side by side with their minutiae; false when either image
    cannot be found."""
    images = [_image_of(first), _image_of(second)]
    if None in images:
        return False
    fig = _figure(8.0, 5.0, dpi=90)
    for k, (sample, image) in enumerate(zip((first, second), images)):
        grey = load_image(image)
        drawn = draw_minutiae(grey, sample.template)
        ax = fig.add_subplot(1, 2, k + 1)
        ax.imshow(_crop(grey, drawn), interpolation="nearest")
        ax.set_title(f"{sample.name} ({'first' if k == 0 else 'second'}, "
                     f"{len(sample.template)} minutiae)", fontsize=9)
        ax.set_axis_off()
    fig.suptitle(f"lowest genuine score: {score}, {_verdict(score)}\n"
                 "ridge endings red, bifurcations blue, others green", fontsize=9)
    fig.tight_layout()
    fig.savefig(path)
    return True


# ---------------------------------------------------------------------------------------------
# The report


def summary_markdown(report: dict) -> str:
    """The report's tables as Markdown."""
    r = report
    fte = r["failure_to_enrol"]
    lines = [
        f"# Accuracy of {r['name']}",
        "",
        f"{r['samples']} impressions of {r['fingers']} fingers ({r['input_kind']}); "
        f"{r['genuine']['count']} genuine and {r['impostor']['count']} impostor comparisons "
        f"({r['protocol']}); scores of {r['score']}.",
        "",
        "| measure | value | threshold |",
        "|---|---|---|",
    ]
    if fte["count"] is None:
        lines.append("| failure to enrol | not known from a score matrix | |")
    else:
        lines.append(f"| failure to enrol | {fte['count']} of {r['samples']} "
                     f"({_percent(fte['rate'])}) | |")
    eer = r["eer"]
    lines.append(f"| EER | {_percent(eer['value'])} (between {_percent(eer['low'])} and "
                 f"{_percent(eer['high'])}) | {eer['threshold']} |")
    for key, label in (("fmr100", "FMR100"), ("fmr1000", "FMR1000"), ("zero_fmr", "ZeroFMR")):
        lines.append(f"| {label} | {_percent(r[key]['fnmr'])} | {r[key]['threshold']} |")
    lines += [
        "",
        "| security level | threshold | FMR | FNMR | false matches | false non-matches |",
        "|---|---|---|---|---|---|",
    ]
    for lv in r["levels"]:
        lines.append(f"| {lv['level']} | {lv['threshold']} | {_percent(lv['fmr'])} | "
                     f"{_percent(lv['fnmr'])} | {lv['false_matches']} of "
                     f"{r['impostor']['count']} | {lv['false_non_matches']} of "
                     f"{r['genuine']['count']} |")
    n_imp = r["impostor"]["count"]
    note = ("FMR100, FMR1000 and ZeroFMR are the lowest FNMR at an FMR of at most 1 %, 0.1 % "
            "and 0.")
    unresolved = [label for label, limit in (("FMR100", 0.01), ("FMR1000", 0.001))
                  if 1 / n_imp > limit]
    if unresolved:
        note += (f" With {n_imp} impostor comparisons the smallest FMR above 0 is "
                 f"{_percent(1 / n_imp)}, so {' and '.join(unresolved)} "
                 f"{'are' if len(unresolved) > 1 else 'is'} measured at an FMR of 0.")
    lines += ["", note]
    w = r["worst_genuine_miss"]
    if w is not None:
        lines += ["", f"Lowest genuine score: {w['first']} against {w['second']}, score "
                  f"{w['score']} ({_verdict(w['score'])})."]
    lines += ["", "![DET curve](det.png)", "", "![score histograms](histograms.png)"]
    if w is not None and w.get("picture"):
        lines += ["", f"![lowest genuine score]({w['picture']})"]
    return "\n".join(lines) + "\n"


def evaluate(input_path: Path, output: Path, all_impostors: bool = False, rotations: bool = False,
             threads: int = 0, progress: bool = True) -> dict:
    """Runs the evaluation and writes the report folder; returns the report."""
    start = time.monotonic()
    if input_path.is_dir():
        samples = samples_from_folder(input_path, threads, progress)
        kinds = {"image" if s.path and looks_like_image(s.path) else "template" for s in samples}
        input_kind = " and ".join(sorted(k + "s" for k in kinds)) or "nothing"
        rows = None
    elif input_path.is_file():
        matrix = read_matrix(input_path)
        samples, rows = samples_from_matrix(matrix)
        input_kind = "score matrix"
    else:
        raise FileNotFoundError(2, "no such folder or file", str(input_path))
    if not samples:
        raise ValueError(f"{input_path}: no impressions named FINGER_IMPRESSION.ext")

    genuine_pairs, impostor_pairs = protocol_pairs(samples, all_impostors)
    if not genuine_pairs or not impostor_pairs:
        raise ValueError(f"{input_path}: the protocol needs two impressions of a finger and two "
                         "fingers at least")
    if rows is None:
        g = score_pairs(samples, genuine_pairs, rotations, threads, progress, "genuine comparisons")
        i = score_pairs(samples, impostor_pairs, rotations, threads, progress, "impostor comparisons")
        failures = [s for s in samples if not s.enrolled]
        fte = {"count": len(failures), "rate": len(failures) / len(samples),
               "samples": [{"name": s.name, "code": s.code, "reason": s.failure} for s in failures]}
        score_kind = "FP_CodeMatchEx (rotations)" if rotations else "FP_CodeMatch"
    else:
        g = [int(matrix.scores[rows[a], rows[b]]) for a, b in genuine_pairs]
        i = [int(matrix.scores[rows[a], rows[b]]) for a, b in impostor_pairs]
        fte = {"count": None, "rate": None, "samples": []}
        score_kind = "the score matrix"

    rates = error_rates(g, i)
    levels = level_rates(g, i)
    output.mkdir(parents=True, exist_ok=True)
    name = input_path.name if input_path.is_dir() else input_path.stem
    title = f"{name}: EER {_percent(rates['eer']['value'])}"
    draw_det(output / "det.png", rates, levels, len(g), len(i), title)
    draw_histograms(output / "histograms.png", g, i, f"{name}: score distributions")

    # The lowest genuine score among impressions that both enrolled (else the first of them).
    enrolled = [k for k, (a, b) in enumerate(genuine_pairs)
                if rows is not None or (samples[a].enrolled and samples[b].enrolled)]
    worst = None
    if enrolled:
        k = min(enrolled, key=lambda k: (g[k], k))
        a, b = genuine_pairs[k]
        worst = {"first": samples[a].name, "second": samples[b].name, "score": g[k],
                 "picture": None}
        if rows is not None:
            for s in (samples[a], samples[b]):
                s.template = _template_of(s)
        if samples[a].enrolled and samples[b].enrolled and \
                draw_pair(output / "worst-genuine-miss.png", samples[a], samples[b], g[k]):
            worst["picture"] = "worst-genuine-miss.png"

    def pairs_of(pairs, scores):
        return [{"first": samples[a].name, "second": samples[b].name, "score": s}
                for (a, b), s in zip(pairs, scores)]

    report = {
        "name": name,
        "input": str(input_path),
        "input_kind": input_kind,
        "protocol": "every cross-finger pair as impostor" if all_impostors
                    else "FVC: first impressions as impostors",
        "score": score_kind,
        "rotations": rotations,
        "samples": len(samples),
        "fingers": len({s.finger for s in samples}),
        "failure_to_enrol": fte,
        "genuine": {"count": len(g), "comparisons": pairs_of(genuine_pairs, g)},
        "impostor": {"count": len(i), "comparisons": pairs_of(impostor_pairs, i)},
        "eer": rates["eer"],
        "fmr100": rates["fmr100"],
        "fmr1000": rates["fmr1000"],
        "zero_fmr": rates["zero_fmr"],
        "levels": levels,
        "det": rates["det"],
        "worst_genuine_miss": worst,
        "pictures": {"det": "det.png", "histograms": "histograms.png",
                     "worst_genuine_miss": worst["picture"] if worst else None},
        "seconds": round(time.monotonic() - start, 3),
    }
    (output / "report.json").write_text(json.dumps(report, indent=2) + "\n")
    (output / "summary.md").write_text(summary_markdown(report))
    return report


def _template_of(sample: Sample) -> Optional[Template]:
    """A matrix row's template, read from its file (or extracted from its image), for drawing."""
    if sample.path is None or not sample.path.is_file():
        return None
    try:
        return read_template(_template_file_data(sample.path))
    except (TavroError, OSError, ValueError):
        return None


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tavro.eval",
        description="Accuracy of the library on prints named FINGER_IMPRESSION.ext (FVC "
                    "protocol): EER, FMR100, FMR1000, ZeroFMR and each security level's FMR "
                    "and FNMR, with a DET curve, score histograms and the worst genuine miss.")
    parser.add_argument("input", type=Path,
                        help="a folder of images or templates, or a CSV score matrix written by "
                             "tavro identify --matrix")
    parser.add_argument("-o", "--output", type=Path,
                        help="report folder (default: tavro-eval-NAME in the current folder)")
    parser.add_argument("--all-impostors", action="store_true",
                        help="every pair of impressions of different fingers as an impostor "
                             "comparison (default: first impressions only)")
    parser.add_argument("--rotations", action="store_true",
                        help="scores of FP_CodeMatchEx: the first template also tried turned")
    parser.add_argument("--threads", type=int, default=0,
                        help="worker threads (default 0: one per core)")
    parser.add_argument("--quiet", action="store_true", help="no progress on standard error")
    args = parser.parse_args(argv)
    if args.threads < 0:
        parser.error("--threads must be 0 or more")
    name = args.input.name if args.input.is_dir() else args.input.stem
    output = args.output or Path(f"tavro-eval-{name or 'input'}")
    try:
        report = evaluate(args.input, output, args.all_impostors, args.rotations, args.threads,
                          not args.quiet)
    except (OSError, ValueError) as e:
        print(f"tavro.eval: error: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(summary_markdown(report))
    print(f"\nreport in {output}/ (report.json, summary.md, det.png, histograms.png"
          f"{', worst-genuine-miss.png' if report['pictures']['worst_genuine_miss'] else ''})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
