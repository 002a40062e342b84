"""Standard records of every edition (data/interop/formats, written by an independent library):
read_template's views, convert, and the Gallery taking every edition."""

from __future__ import annotations

import json
import pickle

import numpy as np
import pytest

import tavro


@pytest.fixture(scope="module")
def formats(data):
    folder = data / "interop" / "formats"
    if not (folder / "minutiae.json").is_file():
        pytest.fail(f"test data missing: {folder}")
    return folder


@pytest.fixture(scope="module")
def expected(formats):
    return json.loads((formats / "minutiae.json").read_text())["files"]


EDITION_OF_FOLDER = {"iso2005": "iso2005", "iso2005-1000dpi": "iso2005", "iso2005-twoviews": "iso2005",
                     "iso2011": "iso2011", "ansi2004": "ansi2004", "ansi2009": "ansi2009"}


def test_read_template_gives_every_view_as_the_independent_reading(formats, expected):
    for entry in expected:
        t = tavro.read_template((formats / entry["file"]).read_bytes())
        assert t.edition == EDITION_OF_FOLDER[entry["file"].split("/")[0]], entry["file"]
        assert len(t.views) == len(entry["views"])
        for view, want in zip(t.views, entry["views"]):
            assert (view.finger_position, view.view_number) == (want["finger_position"], want["view_number"])
            assert (view.width, view.height) == (want["width"], want["height"])
            assert (view.x_resolution, view.y_resolution) == (want["resolution_x"], want["resolution_y"])
            m = view.minutiae
            assert list(m["x"]) == [w["x"] for w in want["minutiae"]]
            assert list(m["y"]) == [w["y"] for w in want["minutiae"]]
            assert list(m["kind"]) == [w["type_code"] for w in want["minutiae"]]
            # Whole degrees, truncated as the reader truncates them.
            assert list(m["angle"]) == [int(w["angle_deg"]) for w in want["minutiae"]]
        # The minutiae the matcher takes: the first view, at 500 dpi.
        assert len(t) == len(entry["views"][0]["minutiae"])


def test_records_the_reader_would_refuse_are_read_converted(formats):
    source = tavro.read_template((formats / "iso2005" / "101_1.iso").read_bytes())
    assert source.converted_from is None and source.format == "iso"
    for folder, converted_from, fmt in [("iso2005-1000dpi", "iso2005", "iso"), ("iso2011", "iso2011", "iso"),
                                        ("ansi2004", None, "ansi"), ("ansi2009", "ansi2009", "iso")]:
        suffix = "ansi" if folder.startswith("ansi") else "iso"
        t = tavro.read_template((formats / folder / f"101_1.{suffix}").read_bytes())
        assert t.converted_from == converted_from, folder
        assert t.format == fmt
        assert (t.width, t.height) == (source.width, source.height)
        assert np.array_equal(t.minutiae["x"], source.minutiae["x"])
        assert tavro.match(t, source, level=8).matched
        # Pickled, it is read again from its own bytes, converted again.
        assert pickle.loads(pickle.dumps(t)).converted_from == converted_from


def test_convert_writes_each_edition_as_the_independent_library(formats):
    source = (formats / "iso2005" / "101_1.iso").read_bytes()
    for edition, file in [("iso2005", "iso2005/101_1.iso"), ("iso2011", "iso2011/101_1.iso"),
                          ("ansi2004", "ansi2004/101_1.ansi"), ("ansi2009", "ansi2009/101_1.ansi")]:
        assert tavro.convert(source, to=edition) == (formats / file).read_bytes(), edition
    two = (formats / "iso2005-twoviews" / "101_1.iso").read_bytes()
    assert len(tavro.read_template(tavro.convert(two, to="iso2011", view=None)).views) == 2
    second = tavro.read_template(tavro.convert(two, to="ansi2009", view=1))
    assert [v.finger_position for v in second.views] == [3]
    with pytest.raises(tavro.TavroError, match="no view 2"):
        tavro.convert(two, to="iso2005", view=2)
    with pytest.raises(ValueError, match="iso2005"):
        tavro.convert(source, to="iso")
    with pytest.raises(ValueError, match="view"):
        tavro.convert(source, to="iso2011", view=-1)


def test_gallery_takes_every_edition(formats):
    probe = (formats / "iso2005" / "101_1.iso").read_bytes()
    entries = [(formats / "ansi2009" / "101_2.ansi").read_bytes(),
               tavro.read_template((formats / "iso2011" / "102_1.iso").read_bytes()),
               (formats / "iso2005-1000dpi" / "101_3.iso").read_bytes(),
               (formats / "ansi2004" / "103_1.ansi").read_bytes()]
    gallery = tavro.Gallery(entries)
    assert len(gallery) == 4
    ranked = gallery.search(probe, top=4, level=8)
    assert {ranked[0].index, ranked[1].index} == {0, 2}
    # Each entry scores as read on its own.
    for c in ranked:
        assert c.score == tavro.match(probe, entries[c.index], level=8).score
    # A pickled gallery keeps the bytes as given and reads them again.
    again = pickle.loads(pickle.dumps(gallery))
    assert again.template_bytes(0) == entries[0]
    assert [c.score for c in again.search(probe, top=4, level=8)] == [c.score for c in ranked]


def test_a_store_keeps_every_edition_as_given_and_searches_it_converted(formats, tmp_path):
    import tavro.store

    entries = {"a": (formats / "ansi2009" / "101_2.ansi").read_bytes(),
               "b": (formats / "iso2011" / "102_1.iso").read_bytes(),
               "c": (formats / "iso2005-1000dpi" / "101_3.iso").read_bytes()}
    probe = (formats / "iso2005" / "101_1.iso").read_bytes()
    with tavro.store.open(tmp_path / "g.db") as store:
        for id, data in entries.items():
            store.enroll(id, data)
        assert store.get("a").template == entries["a"]
        gallery = store.load()
    for c in gallery.search(probe, top=3, level=8):
        assert c.score == tavro.match(probe, entries[gallery.ids[c.index]], level=8).score
