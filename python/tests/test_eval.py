"""The accuracy evaluation: its error rates on hand-made scores, the FVC pairs, and whole runs on
a folder of prints, on a folder of records and on the tool's score matrix."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tavro
from tavro import eval as ev


def test_error_rates_follow_the_fvc_definitions():
    # Genuine 10..60 and impostor 5..35: from t = 36 on FMR is 0 and FNMR 3/6; the curves cross
    # between t = 25 (FMR 2/4, FNMR 2/6) and t = 26 (FMR 1/4, FNMR 2/6), the lower sum.
    genuine = [10, 20, 30, 40, 50, 60]
    impostor = [5, 15, 25, 35]
    r = ev.error_rates(genuine, impostor)
    assert r["eer"]["low"] == pytest.approx(1 / 4)
    assert r["eer"]["high"] == pytest.approx(2 / 6)
    assert r["eer"]["value"] == pytest.approx((1 / 4 + 2 / 6) / 2)
    assert r["eer"]["threshold"] == 26
    assert r["zero_fmr"] == {"fnmr": pytest.approx(3 / 6), "fmr": 0.0, "threshold": 36}
    assert r["fmr100"]["fnmr"] == r["fmr1000"]["fnmr"] == r["zero_fmr"]["fnmr"]
    # Separated classes: no error at a threshold between them.
    r = ev.error_rates([500, 900], [0, 100, 499])
    assert r["eer"]["value"] == 0.0 and r["zero_fmr"]["fnmr"] == 0.0
    # Equal classes: every threshold errs on one side or the other.
    r = ev.error_rates([7, 7], [7, 7])
    assert r["eer"]["value"] == pytest.approx(0.5)
    # FMR100 on 200 impostors may accept two of them (1 %), not three.
    impostor = list(range(200))
    genuine = [197, 198, 199, 1000]
    r = ev.error_rates(genuine, impostor)
    assert r["fmr100"] == {"fnmr": pytest.approx(1 / 4), "fmr": pytest.approx(2 / 200),
                           "threshold": 198}
    assert r["zero_fmr"]["fnmr"] == pytest.approx(3 / 4)
    with pytest.raises(ValueError):
        ev.error_rates([], [1])


def test_levels_count_a_score_at_the_threshold_as_a_match():
    genuine = [999, 1000, 5000]
    impostor = [229, 230, 2499, 2500]
    levels = {lv["level"]: lv for lv in ev.level_rates(genuine, impostor)}
    assert [lv["threshold"] for lv in levels.values()] == [2500, 2000, 1500, 1000, 500, 400, 300, 230]
    assert (levels[1]["false_matches"], levels[1]["false_non_matches"]) == (1, 2)
    assert (levels[4]["false_matches"], levels[4]["false_non_matches"]) == (2, 1)
    assert (levels[8]["false_matches"], levels[8]["false_non_matches"]) == (3, 0)
    assert levels[8]["fmr"] == pytest.approx(3 / 4)


def test_fvc_pairs():
    full = [ev.Sample(f"{f}_{k}", str(f), k) for f in range(101, 111) for k in range(1, 9)]
    genuine, impostor = ev.protocol_pairs(full)
    assert (len(genuine), len(impostor)) == (280, 45)
    assert all(full[a].finger == full[b].finger and full[a].impression < full[b].impression
               for a, b in genuine)
    assert all(full[a].impression == full[b].impression == 1 and full[a].finger < full[b].finger
               for a, b in impostor)
    assert len(ev.protocol_pairs(full, all_impostors=True)[1]) == 2880
    # A finger without its first impression is represented by its lowest one.
    partial = [ev.Sample("9_2", "9", 2), ev.Sample("9_5", "9", 5), ev.Sample("10_1", "10", 1)]
    genuine, impostor = ev.protocol_pairs(partial)
    assert genuine == [(0, 1)] and impostor == [(0, 2)]
    assert ev.parse_name("101_3") == ("101", 3)
    assert ev.parse_name("left_thumb_12") == ("left_thumb", 12)
    assert ev.parse_name("SHA256SUMS.tif") is None and ev.parse_name("101") is None


def run_eval(*args):
    return subprocess.run([sys.executable, "-m", "tavro.eval", *map(str, args)],
                          capture_output=True, text=True, timeout=300)


def test_the_shared_set_gives_a_full_report(data, tmp_path):
    out = tmp_path / "report"
    run = run_eval(data / "fvc2002-db1b", "-o", out, "--threads", "4")
    assert run.returncode == 0, run.stderr
    report = json.loads((out / "report.json").read_text())
    assert (report["samples"], report["fingers"]) == (80, 10)
    assert (report["genuine"]["count"], report["impostor"]["count"]) == (280, 45)
    assert report["failure_to_enrol"]["count"] == 0
    assert [lv["threshold"] for lv in report["levels"]] == list(tavro.SECURITY_THRESHOLDS.values())
    assert 0 <= report["eer"]["low"] <= report["eer"]["value"] <= report["eer"]["high"] <= 1
    # The reported scores are the matches of the prints' records.
    some = report["genuine"]["comparisons"][::40] + report["impostor"]["comparisons"][::10]
    for c in some:
        a, b = (tavro.extract(tavro.load_image(data / "fvc2002-db1b" / f"{c[k]}.tif"))
                for k in ("first", "second"))
        assert c["score"] == tavro.match(a, b).score, c
    genuine = [c["score"] for c in report["genuine"]["comparisons"]]
    assert report["worst_genuine_miss"]["score"] == min(genuine)
    for picture in ("det.png", "histograms.png", "worst-genuine-miss.png"):
        assert (out / picture).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", picture
    summary = (out / "summary.md").read_text()
    assert "| EER |" in summary and "| 8 | 230 |" in summary and summary in run.stdout
    assert "enrolling" in run.stderr


# The other extractors' records of both shared sets, every impostor pair counted: EER bounds
# measured with this matcher. A fall below any of them is a regression in reading or matching
# records the library did not write.
@pytest.mark.parametrize("extractor, fvc2002, fvc2004", [
    ("fingerjetfx", 0.0075, 0.067),
    ("sourceafis", 0.0075, 0.071),
    ("mindtct", 0.015, 0.070),
])
def test_other_extractors_records_keep_their_error_rates(data, tmp_path, extractor, fvc2002, fvc2004):
    for name, bound in (("fvc2002-db1b", fvc2002), ("fvc2004-db1b", fvc2004)):
        out = tmp_path / name
        run = run_eval(data / "interop" / extractor / name, "-o", out, "--all-impostors", "--quiet")
        assert run.returncode == 0, run.stderr
        report = json.loads((out / "report.json").read_text())
        assert (report["samples"], report["failure_to_enrol"]["count"]) == (80, 0), name
        assert report["eer"]["value"] <= bound, (name, report["eer"])


@pytest.fixture(scope="module")
def small_set(data, tmp_path_factory):
    """Four impressions of three fingers as images, and a blank image that cannot enrol."""
    folder = tmp_path_factory.mktemp("prints")
    for finger in ("101", "102", "103"):
        for k in range(1, 5):
            shutil.copy(data / "fvc2002-db1b" / "pgm" / f"{finger}_{k}.pgm", folder)
    (folder / "104_1.pgm").write_bytes(b"P5\n96 96\n255\n" + bytes([255]) * 96 * 96)
    (folder / "notes.txt").write_text("not a print")
    return folder


def test_failures_to_enrol_are_counted_and_score_zero(small_set, tmp_path):
    run = run_eval(small_set, "-o", tmp_path / "r", "--all-impostors", "--quiet")
    assert run.returncode == 0, run.stderr
    report = json.loads((tmp_path / "r" / "report.json").read_text())
    fte = report["failure_to_enrol"]
    assert (fte["count"], report["samples"]) == (1, 13)
    assert fte["samples"][0]["name"] == "104_1" and fte["samples"][0]["code"] < 0
    assert report["impostor"]["count"] == 12 * 8 // 2 + 12  # 3 fingers x 4, plus 104_1 with each
    zero = [c for c in report["impostor"]["comparisons"] if "104_1" in (c["first"], c["second"])]
    assert len(zero) == 12 and all(c["score"] == 0 for c in zero)
    assert "notes.txt" in run.stderr and "enrolling" not in run.stderr


def test_a_score_matrix_gives_the_scores_of_its_folder(small_set, tool, tmp_path):
    records = tmp_path / "records"
    images = sorted(p for p in small_set.glob("10[123]_*.pgm"))
    tool("extract", *images, "-o", records)
    matrix = tmp_path / "scores.csv"
    # The probe appears twice in the matrix (first, and in the gallery): it is taken once.
    tool("identify", records / "101_1.iso", records, "--matrix", matrix)
    by_matrix = run_eval(matrix, "-o", tmp_path / "m", "--quiet")
    by_folder = run_eval(records, "-o", tmp_path / "f", "--quiet")
    assert by_matrix.returncode == 0 and by_folder.returncode == 0, by_matrix.stderr + by_folder.stderr
    m = json.loads((tmp_path / "m" / "report.json").read_text())
    f = json.loads((tmp_path / "f" / "report.json").read_text())
    for key in ("genuine", "impostor", "eer", "fmr100", "zero_fmr", "levels"):
        assert m[key] == f[key], key
    assert m["samples"] == 12 and m["failure_to_enrol"]["count"] is None
    assert f["input_kind"] == "templates"
    # Records have no images beside them: the report says so instead of drawing.
    assert m["worst_genuine_miss"]["picture"] is None
    assert not (tmp_path / "m" / "worst-genuine-miss.png").exists()


def test_bad_inputs_end_with_a_message(tmp_path, small_set):
    empty = tmp_path / "empty"
    empty.mkdir()
    twice = tmp_path / "twice"
    twice.mkdir()
    shutil.copy(small_set / "101_1.pgm", twice / "101_1.pgm")
    shutil.copy(small_set / "101_1.pgm", twice / "101_1.bin")
    one_finger = tmp_path / "one"
    one_finger.mkdir()
    for k in (1, 2):
        shutil.copy(small_set / f"101_{k}.pgm", one_finger)
    bad_csv = tmp_path / "bad.csv"
    bad_csv.write_text("template,a_1,b_1\na_1,0,x\nb_1,1,0\n")
    short_csv = tmp_path / "short.csv"
    short_csv.write_text("template,a_1,b_1\na_1,0,1\n")
    cases = [(tmp_path / "none", "no such"), (empty, "no impressions"), (twice, "both impression"),
             (one_finger, "two fingers"), (bad_csv, "not a score"), (short_csv, "rows")]
    for path, words in cases:
        run = run_eval(path, "-o", tmp_path / "out")
        assert run.returncode == 1, path
        assert words in run.stderr, (path, run.stderr)
        assert "Traceback" not in run.stderr
    assert run_eval(empty, "--threads", "-1").returncode == 2
