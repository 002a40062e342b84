"""Accuracy at scale: the exact binomial bounds, the streamed impostor counts against a
brute-force count, the 1:N figures on searches with known ranks, and small runs of the command."""

from __future__ import annotations

import json
import math
import re
import shutil
import struct
from pathlib import Path

import numpy as np
import pytest

import tavro
import tavro.synth
from tavro import gallery_file as gf
from tavro import scale


@pytest.mark.parametrize("k, n, low, high", [
    # Reference values of the exact (Clopper-Pearson) 95 % interval.
    (0, 10, 0.0, 0.3084971),
    (1, 10, 0.0025286, 0.4450161),
    (5, 10, 0.1870860, 0.8129140),
    (10, 10, 0.6915029, 1.0),
    (3, 100, 0.0062300, 0.0851761),
    (50, 100, 0.3983211, 0.6016789),
    # No event in n trials: the upper bound is 1 - 0.025^(1/n) (about 3.69 / n).
    (0, 10**8, 0.0, 1 - 0.025 ** (1 / 10**8)),
])
def test_clopper_pearson_known_values(k, n, low, high):
    lo, hi = scale.clopper_pearson(k, n)
    assert lo == pytest.approx(low, rel=1e-5, abs=1e-9)
    assert hi == pytest.approx(high, rel=1e-5)
    if n <= 100:
        # The defining tails, summed exactly: k or more events at the lower bound, k or fewer at
        # the upper, each 2.5 % (where the bound is not 0 or 1).
        def tail(p, events):
            return math.fsum(math.comb(n, i) * p**i * (1 - p) ** (n - i) for i in events)
        if 0 < k:
            assert tail(lo, range(k, n + 1)) == pytest.approx(0.025, rel=1e-9)
        if k < n:
            assert tail(hi, range(k + 1)) == pytest.approx(0.025, rel=1e-9)


def test_binomial_tail_paths_agree(monkeypatch):
    # Large counts go through the incomplete beta function, small ones through the sum: both
    # must give the same tail where either applies.
    k, n, p = 2500, 100_000, 0.0251
    summed = scale.binomial_cdf(k, n, p)
    monkeypatch.setattr(scale, "_DIRECT_SUM_LIMIT", 10)
    assert scale.binomial_cdf(k, n, p) == pytest.approx(summed, rel=1e-9)
    lo, hi = scale.clopper_pearson(5000, 10**7)
    assert lo < 5e-4 < hi and hi - lo == pytest.approx(2 * 1.96 * math.sqrt(5e-4 / 1e7), rel=0.02)


@pytest.mark.parametrize("k, n", [(-1, 10), (11, 10), (0, 0)])
def test_clopper_pearson_refuses_impossible_counts(k, n):
    with pytest.raises(ValueError):
        scale.clopper_pearson(k, n)


@pytest.fixture(scope="module")
def templates():
    return scale.synthetic_templates(7, range(14), progress=False)


def test_streamed_counts_equal_a_brute_force_count(templates):
    synthetic, real = templates[:11], templates[11:]
    # A chunk smaller than the set: pairs across and inside chunks are all met once.
    counts = scale.count_impostors(synthetic, real, threads=3, progress=False, chunk=4)
    expected_synthetic = [tavro.match(a, b).score for k, a in enumerate(synthetic)
                          for b in synthetic[k + 1:]]
    expected_real = [tavro.match(r, s).score for r in real for s in synthetic]
    for name, expected in (("synthetic", expected_synthetic), ("real", expected_real)):
        c = counts[name]
        assert c.count == len(expected)
        assert c.sparse() == {str(min(s, scale.HISTOGRAM_CAP)): n
                              for s, n in zip(*np.unique(expected, return_counts=True))}
        for lv in c.levels():
            assert lv["false_matches"] == sum(s >= lv["threshold"] for s in expected)


def test_search_metrics_on_known_ranks():
    # Five mated searches: mate scores and ranks; four non-mated searches' top scores.
    mate = [900, 800, 300, 100, 50]
    ranks = [1, 1, 2, 1, 3]
    top = [700, 200, 90, 10]
    r = scale.search_metrics(mate, ranks, top, fpirs=(0.0, 0.25, 0.5), max_rank=3)
    assert r["rank1"]["rate"] == pytest.approx(3 / 5)
    assert r["cmc"] == pytest.approx([3 / 5, 4 / 5, 1.0])
    by_target = {a["fpir_target"]: a for a in r["at_fpir"]}
    # FPIR 0: threshold above every non-mated top (701); only 900 and 800 at rank 1 reach it.
    assert (by_target[0.0]["threshold"], by_target[0.0]["fnir"]) == (701, pytest.approx(3 / 5))
    # FPIR 1/4 allows the 700: threshold 201; the rank-1 mates 900, 800 pass, 100 does not.
    assert (by_target[0.25]["threshold"], by_target[0.25]["fnir"]) == (201, pytest.approx(3 / 5))
    # FPIR 1/2 allows 700 and 200: threshold 91; the rank-1 mate 100 now passes.
    assert (by_target[0.5]["threshold"], by_target[0.5]["fnir"]) == (91, pytest.approx(2 / 5))
    # Ties count against the mate.
    assert list(scale.ranks_of_mates(np.array([5, 5]), [np.array([5, 1]), np.array([4, 1])])) \
        == [2, 1]


def test_search_ranks_the_mates_of_a_small_gallery(templates):
    # Each gallery finger searched with its second impression; the gallery's mates are known.
    second = scale.synthetic_templates(7, range(4), impression=1, progress=False)
    gallery = templates[:4] + templates[6:]
    r = scale.run_search(gallery, [(t, k) for k, t in enumerate(second)], templates[4:6],
                         threads=2, progress=False, max_rank=len(gallery))
    ranks = []
    for k, probe in enumerate(second):
        s = [tavro.match(probe, g).score for g in gallery]
        ranks.append(1 + sum(v >= s[k] for j, v in enumerate(s) if j != k))
    assert r["cmc"][0] == pytest.approx(sum(x == 1 for x in ranks) / 4)
    assert r["mated"] == 4 and r["nonmated"] == 4 + 2 and r["gallery"] == len(gallery)


def test_command_line_small_runs(tmp_path, data, capsys):
    real = tmp_path / "real"
    real.mkdir()
    for name in ("101_1", "101_2", "102_1"):
        shutil.copy(data / "fvc2002-db1b" / f"{name}.tif", real)
    out = tmp_path / "out"
    assert scale.main(["fmr", "--fingers", "5", "--real", str(real), "-o", str(out),
                       "--quiet"]) == 0
    report = json.loads((out / "fmr.json").read_text())
    assert report["synthetic"]["comparisons"] == 10 and report["real"]["comparisons"] == 15
    assert [lv["comparisons"] for lv in report["levels"]] == [25] * 8
    assert (out / "fmr.png").stat().st_size > 0 and "| 8 | 230 |" in capsys.readouterr().out
    assert scale.main(["search", "--gallery", "4", "--gallery", "6", "--nonmated", "2",
                       "--real", str(real), "-o", str(out), "--quiet"]) == 0
    reports = json.loads((out / "search.json").read_text())
    # Two real fingers enrolled; 101_2 the one mated search, non-mated as well with 2 synthetic.
    assert [r["gallery"] for r in reports] == [4, 6]
    assert all(r["mated"] == 1 and r["nonmated"] == 3 for r in reports)
    assert (out / "search.png").stat().st_size > 0
    # Records named as tavro synth names them (finger and impression from 1), one missing.
    records = tmp_path / "records"
    records.mkdir()
    made = scale.synthetic_templates(7, range(4), progress=False)
    for n, t in enumerate(made[:3]):
        (records / f"{tavro.synth.file_stem(n, 0)}.iso").write_bytes(t)
    (records / f"{tavro.synth.file_stem(3, 1)}.iso").write_bytes(made[3])
    assert scale.main(["fmr", "--fingers", "4", "--records", str(records), "--real", str(real),
                       "-o", str(out), "--quiet"]) == 0
    report = json.loads((out / "fmr.json").read_text())
    assert report["synthetic"]["comparisons"] == 3 and report["real"]["comparisons"] == 9
    synthetic = scale.ScoreCounts()
    synthetic.add([tavro.match(a, b).score for k, a in enumerate(made[:3]) for b in made[k + 1:3]])
    assert report["synthetic"]["histogram"] == synthetic.sparse()
    with pytest.raises(SystemExit):
        scale.main(["fmr", "--fingers", "1", "--real", str(real), "--quiet"])
    with pytest.raises(SystemExit):
        scale.main(["search", "--gallery", "3", "--real", str(tmp_path / "none")])


def test_the_default_real_prints_are_found_or_their_absence_said(tmp_path, monkeypatch, capsys):
    # The repository's prints are found from the module's place (source or build tree); where
    # they are not, the run stops and says how to name them, instead of measuring synthetic
    # fingers alone as if no real print existed.
    monkeypatch.delenv("TAVRO_DATA_DIR", raising=False)
    repository = Path(__file__).resolve().parents[2]
    if repository in Path(scale.__file__).resolve().parents:  # the source or a build tree
        assert [p.name for p in scale._default_real()] == ["fvc2002-db1b", "fvc2004-db1b"]
    monkeypatch.setenv("TAVRO_DATA_DIR", str(tmp_path))
    with pytest.raises(SystemExit):
        scale.main(["fmr", "--fingers", "2", "--quiet"])
    assert "--real FOLDER" in capsys.readouterr().err


def test_progress_lines_name_the_program(tmp_path, data, capsys):
    real = tmp_path / "real"
    real.mkdir()
    shutil.copy(data / "fvc2002-db1b" / "101_1.tif", real)
    assert scale.main(["fmr", "--fingers", "3", "--real", str(real), "-o", str(tmp_path / "out")]) == 0
    err = capsys.readouterr().err
    assert "tavro.scale: impostor comparisons:" in err and "tavro.eval: impostor" not in err


# Synthetic fingers whose impression 0 fails to enrol in the runs below: more of them than the
# two real fingers, so that a gallery made of fingers 0 .. N - 1 alone would fall short.
NOT_ENROLLING = {1, 2, 3}


@pytest.fixture(scope="module")
def real(tmp_path_factory, data) -> Path:
    folder = tmp_path_factory.mktemp("real")
    for name in ("101_1", "101_2", "102_1"):
        shutil.copy(data / "fvc2002-db1b" / f"{name}.tif", folder)
    return folder


@pytest.fixture
def made(monkeypatch) -> list:
    """The (finger, impression) of every synthetic impression made, NOT_ENROLLING failing."""
    calls = []
    make = tavro.synth.impression

    def impression(seed, finger, number, size=tavro.synth.DEFAULT_SIZE):
        calls.append((finger, number))
        if number == 0 and finger in NOT_ENROLLING:
            raise tavro.TavroError("too few minutiae", -4)
        return make(seed, finger, number, size)

    monkeypatch.setattr(tavro.synth, "impression", impression)
    return calls


def _run(*argv) -> int:
    return scale.main([*map(str, argv), "--threads", "2", "--quiet"])


def test_search_fills_each_gallery_past_fingers_that_fail_to_enrol(tmp_path, real, made):
    assert _run("search", "--gallery", 4, "--gallery", 6, "--nonmated", 2, "--real", real,
                "-o", tmp_path) == 0
    reports = json.loads((tmp_path / "search.json").read_text())
    assert [r["gallery"] for r in reports] == [4, 6]
    assert all(r["nonmated"] == 1 + 2 for r in reports)
    # Fingers 0, 4, 5, 6 fill the gallery of 6 beside the 2 real fingers; the non-mated
    # searches are the next two, 7 and 8, and nothing else is made.
    assert sorted(set(made)) == [(n, 0) for n in range(9)]


def test_a_gallery_file_gives_the_figures_of_making_the_fingers(tmp_path, real, made):
    path = tmp_path / "g.tvg"
    gf.build(path, 6, 0, seed=5, threads=2, progress=False)
    assert gf.read(path).gallery()[0] == [0, 4, 5, 6, 7, 8]
    runs = {"search": ["--gallery", 4, "--gallery", 6, "--nonmated", 2], "fmr": ["--fingers", 5]}
    for command, argv in runs.items():
        assert _run(command, *argv, "--seed", 5, "--real", real, "-o", tmp_path / "made") == 0
        made.clear()
        # The seed and size are the file's.
        assert _run(command, *argv, "--gallery-file", path, "--real", real,
                    "-o", tmp_path / "file") == 0
        assert made == []
        name = f"{command}.json"
        assert (tmp_path / "file" / name).read_text() == (tmp_path / "made" / name).read_text()
    assert json.loads((tmp_path / "file" / "fmr.json").read_text())["fingers"] == 5


@pytest.mark.parametrize("argv, message", [
    # 2 gallery fingers beside the 2 real ones, then 2 non-mated: 4 of the file's 3.
    (["search", "--gallery", 4, "--nonmated", 2], "holds 3 gallery entries .* needs at least 4"),
    (["fmr", "--fingers", 4], "holds 3 gallery entries .* needs at least 4"),
    (["fmr", "--fingers", 2, "--seed", 2], "--seed 2 conflicts with .*--seed 1"),
    (["fmr", "--fingers", 2, "--size", "640x480"], "--size 640x480 conflicts with .*388x374"),
    (["fmr", "--fingers", 2, "--old"], "version 1; .*make it again"),
])
def test_a_gallery_file_that_does_not_fit_the_run_is_refused(tmp_path, real, argv, message,
                                                             capsys):
    path = tmp_path / "g.tvg"
    gf.build(path, 3, 0, seed=1, progress=False)
    if "--old" in argv:
        argv.remove("--old")
        data = path.read_bytes()
        path.write_bytes(data[:8] + struct.pack(">IQ", 1, 1) + data[24:])
    assert _run(*argv, "--gallery-file", path, "--real", real, "-o", tmp_path / "out") == 1
    err = capsys.readouterr().err
    assert re.search(message, err) and err.startswith("tavro.scale: error:")
    assert not (tmp_path / "out").exists()


def test_a_gallery_file_takes_the_seed_and_size_given_to_it_and_no_records(tmp_path, real):
    path = tmp_path / "g.tvg"
    gf.build(path, 2, 0, seed=1, progress=False)
    assert _run("fmr", "--fingers", 2, "--gallery-file", path, "--seed", 1, "--size", "388x374",
                "--real", real, "-o", tmp_path / "out") == 0
    with pytest.raises(SystemExit):
        _run("fmr", "--fingers", 2, "--gallery-file", path, "--records", tmp_path,
             "--real", real)
