"""tavro.synth: fingers and impressions the same as the tool's, ranges of them, bad arguments,
and extracted minutiae paired with true ones."""

from __future__ import annotations

import json
import threading

import numpy as np
import pytest

import tavro
import tavro.synth as synth


def test_impressions_are_the_tools_bytes(tool, tmp_path):
    tool("synth", tmp_path / "tool", "--fingers", 2, "--impressions", 2, "--seed", 21, "-q")
    for imp in synth.impressions(21, range(2), 2):
        stem = synth.file_stem(imp.finger, imp.number)
        imp.save(tmp_path / "py")
        assert (tmp_path / "py" / f"{stem}.png").read_bytes() == (tmp_path / "tool" / f"{stem}.png").read_bytes()
        assert (tmp_path / "py" / f"{stem}.truth.json").read_bytes() == \
            (tmp_path / "tool" / f"{stem}.truth.json").read_bytes()
        # The image reads back as tavro.load_image reads the tool's.
        assert np.array_equal(tavro.load_image(tmp_path / "tool" / f"{stem}.png"), imp.image)


def test_a_finger_or_impression_alone_and_on_threads():
    f = synth.finger(3, 5)
    assert f.finger_class in {"arch", "tented_arch", "left_loop", "right_loop", "whorl"}
    first = f.impression(1)
    assert first.image.dtype == np.uint8 and first.image.shape == (374, 388)
    assert (first.seed, first.finger, first.number, first.finger_class) == (3, 5, 1, f.finger_class)
    assert first.truth == json.loads(first.truth_text)
    again = synth.impression(3, 5, 1)
    assert np.array_equal(again.image, first.image) and again.truth_text == first.truth_text
    wide = f.impression(1, size=(640, 480))
    assert wide.image.shape == (480, 640)
    assert not np.array_equal(f.impression(2).image, first.image)
    # Impressions of one master made on several threads at once are the same as made alone.
    made = [None] * 4
    threads = [threading.Thread(target=lambda k=k: made.__setitem__(k, f.impression(k))) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert np.array_equal(made[1].image, first.image)
    assert [m.number for m in made] == [0, 1, 2, 3]


def test_a_range_yields_finger_by_finger():
    got = [(i.finger, i.number) for i in synth.impressions(8, range(10, 13), count=2, size=(300, 300))]
    assert got == [(10, 0), (10, 1), (11, 0), (11, 1), (12, 0), (12, 1)]


@pytest.mark.parametrize("call, error", [
    (lambda: synth.finger(-1, 0), ValueError),
    (lambda: synth.finger(2**64, 0), ValueError),
    (lambda: synth.finger(0, 2**32), ValueError),
    (lambda: synth.finger(0, 1.5), TypeError),
    (lambda: synth.finger(True, 0), TypeError),
    (lambda: synth.impression(0, 0, -1), ValueError),
    (lambda: synth.impression(0, 0, 0, size=(388,)), ValueError),
    (lambda: synth.impression(0, 0, 0, size=(4, 4)), ValueError),
    (lambda: synth.compare_minutiae([(1, 2)], []), ValueError),
    (lambda: synth.compare_minutiae([], [], distance=-1), ValueError),
])
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call()


def test_precision_and_recall_on_known_minutiae():
    truth = [(50, 50, 10, 1), (100, 50, 100, 2), (150, 80, 200, 1), (200, 200, 300, 2)]
    found = [(52, 49, 14, 1), (99, 53, 95, 1), (150, 80, 110, 1), (203, 196, 320, 2), (20, 300, 0, 1)]
    a = synth.compare_minutiae(truth, found)
    assert (a.truth, a.found, a.paired, a.same_kind) == (4, 5, 3, 2)
    assert a.pairs == [(0, 0), (1, 1), (3, 3)]
    assert a.precision == pytest.approx(0.6) and a.recall == pytest.approx(0.75)
    assert synth.compare_minutiae(truth, found, distance=4).paired == 2
    assert synth.compare_minutiae([], []).precision == 0.0


def test_measure_pairs_the_extractors_minutiae_with_the_true_ones():
    imp = synth.impression(1, 3, 0)
    a = synth.measure(imp)
    assert a is not None
    record = tavro.extract(imp.image)
    assert a.found == record[27] and a.truth == len(imp.minutiae)
    # Each pair lies within the tolerance.
    extracted = synth.record_minutiae(record)
    for t, f in a.pairs:
        (tx, ty, ta, _), (fx, fy, fa, _) = imp.minutiae[t], extracted[f]
        assert (tx - fx) ** 2 + (ty - fy) ** 2 <= 12 ** 2
        assert min(abs(ta - fa) % 360, 360 - abs(ta - fa) % 360) <= 30
    # The truth against itself is all paired.
    assert synth.compare_minutiae(imp.minutiae, imp.minutiae).recall == 1.0


@pytest.mark.parametrize("a, b, distance", [
    ([1, 2, 3], [1, 2, 3], 0.0),
    ([1, 2, 3], [10, 20], 1.0),
    ([1, 2, 3, 4], [3, 4, 5, 6], 0.5),
    ([0, 0, 1], [0, 1, 1], 1 / 3),
])
def test_ks_distance(a, b, distance):
    from tavro.realism import ks_distance

    assert ks_distance(a, b) == pytest.approx(distance)
    assert ks_distance(b, a) == pytest.approx(distance)


def test_realism_report_of_a_small_set(tool, data, tmp_path):
    from tavro.realism import realism

    tool("synth", tmp_path / "syn", "--fingers", 3, "--impressions", 3, "--seed", 2, "--records", "-q")
    # An impression without a record is one the extractor refused: a failure to enrol.
    (tmp_path / "syn" / "records" / "3_3.iso").unlink()
    report = realism(tmp_path / "syn", [data / "fvc2002-db1b"], tmp_path / "out", progress=False)
    s, t = report["synthetic"], report["truth"]
    assert (s["samples"], s["failure_to_enrol"], s["genuine"], s["impostor"], s["image_size"]) == \
        (9, 1, 7, 21, [388, 374])
    assert report["real"][0]["impostor"] == 2880
    assert t["impressions"] == 9 and sum(t["generated_classes"].values()) == 9
    # The pooled precision and recall are those of each impression's own comparison.
    paired = truth = found = 0
    for png in sorted((tmp_path / "syn").glob("*.png")):
        imp_truth = json.loads(png.with_suffix(".truth.json").read_text())
        record_path = tmp_path / "syn" / "records" / f"{png.stem}.iso"
        record = record_path.read_bytes() if record_path.exists() else tavro.extract(tavro.load_image(png))
        true = [(m["x"], m["y"], m["angle"]) for m in imp_truth["minutiae"]]
        a = synth.compare_minutiae(true, synth.record_minutiae(record))
        paired, truth, found = paired + a.paired, truth + a.truth, found + a.found
    assert t["precision"] == pytest.approx(paired / found) and t["recall"] == pytest.approx(paired / truth)
    assert set(report["targets"]) == {"ks_impostor", "minutiae_mean", "eer", "class_found"}
    assert all(isinstance(x["met"], bool) for x in report["targets"].values())
    for name in ("report.json", "summary.md", "realism.png", "grid.png"):
        assert (tmp_path / "out" / name).is_file()


def test_found_class_of_an_impression_and_of_no_finger():
    cls, points = synth.found_class(synth.impression(1, 4, 0).image)
    assert cls in {"arch", "tented_arch", "left_loop", "right_loop", "whorl", None}
    assert all(kind in {"core", "delta"} for kind, _x, _y in points)
    # A blank capture is refused before the detection: no points, and not an arch.
    assert synth.found_class(np.full((374, 388), 255, np.uint8)) == (None, [])
