"""The package against the C exports and the tool on the shared prints, its refusals of bad
input, and its use from several Python threads."""

from __future__ import annotations

import errno
import itertools
import json
import pickle
import struct
import threading
import time

import numpy as np
import pytest

import tavro

PRINTS = [("fvc2002-db1b", "101_1"), ("fvc2002-db1b", "101_2"), ("fvc2002-db1b", "101_5"),
          ("fvc2002-db1b", "102_1"), ("fvc2004-db1b", "103_2"), ("fvc2004-db1b", "103_4"),
          ("fvc2004-db1b", "104_1")]


@pytest.fixture(scope="module")
def images(data):
    return {name: tavro.load_image(data / s / f"{name}.tif") for s, name in PRINTS}


@pytest.fixture(scope="module")
def records(images):
    return {name: tavro.extract(image) for name, image in images.items()}


def test_images_and_records_equal_the_c_export(data, images, records, capi):
    for s, name in PRINTS:
        pgm = tavro.load_image(data / s / "pgm" / f"{name}.pgm")
        assert np.array_equal(pgm, images[name]), name
        assert images[name].dtype == np.uint8 and images[name].ndim == 2
        code, record = capi.extract(images[name])
        assert code == 0, name
        assert records[name] == record, name
        # A strided view of the same pixels is read as its values.
        wide = np.zeros((images[name].shape[0], 2 * images[name].shape[1]), np.uint8)
        wide[:, ::2] = images[name]
        assert tavro.extract(wide[:, ::2]) == record


def test_scores_equal_the_c_exports(records, capi):
    for (a, ra), (b, rb) in itertools.product(records.items(), repeat=2):
        for level in (1, 4, 8):
            plain = tavro.match(ra, rb, level)
            assert plain.code == capi.code_match(ra, rb, level), (a, b, level)
            assert plain.matched == (plain.code == 0)
            assert plain.outcomes == (tavro.ReaderOutcome.ISO_PLAIN,) * 2
            turned = tavro.match(tavro.read_template(ra), tavro.read_template(rb), level,
                                 rotations=True)
            assert (turned.code, turned.score) == capi.code_match_ex(ra, rb, level), (a, b, level)
            assert turned.score >= plain.score


def test_templates_read_as_the_tool_inspects_them(records, tool, tmp_path):
    iso = tmp_path / "a.iso"
    iso.write_bytes(records["101_1"])
    forms = {"iso": (tavro.ReaderOutcome.ISO_PLAIN, "iso"),
             "scrambled": (tavro.ReaderOutcome.ISO_KEY_A, "iso"),
             "compact": (tavro.ReaderOutcome.COMPACT_KEY_A, "compact")}
    for to, (outcome, fmt) in forms.items():
        path = tmp_path / f"{to}.tpl"
        # The print's minutiae spread beyond a compact template's frame: scaled on request.
        tool("convert", iso, path, "--to", to, *(["--scale"] if to == "compact" else []))
        t = tavro.read_template(path.read_bytes())
        shown = json.loads(tool("inspect", path, "--json").stdout)
        assert t.outcome == outcome and t.format == fmt
        assert t.outcome == shown["reader_outcome"]
        assert t.description == shown["format"]
        assert len(t) == len(shown["minutiae"]) == len(t.minutiae)
        kinds = {"other": 0, "ending": 1, "bifurcation": 2, "reserved": 3}
        expected = [(m["x"], m["y"], m["angle"], kinds[m["kind"]], m["quality"])
                    for m in shown["minutiae"]]
        assert t.minutiae.tolist() == expected
        assert t.minutiae.dtype == tavro.MINUTIA_DTYPE and not t.minutiae.flags.writeable
        if fmt == "iso":
            assert (t.width, t.height) == (shown["header"]["width"], shown["header"]["height"])
            # Every minutia kept: the same score as the record it came from.
            assert tavro.match(t, records["101_2"]).score == \
                tavro.match(records["101_1"], records["101_2"]).score
    assert pickle.loads(pickle.dumps(t)).minutiae.tolist() == t.minutiae.tolist()


def test_minutiae_drawn_as_the_tool_draws_them(data, images, records, tool, tmp_path):
    matplotlib_image = pytest.importorskip("matplotlib.image")
    iso = tmp_path / "a.iso"
    iso.write_bytes(records["103_2"])
    picture = tmp_path / "a.png"
    tool("draw", data / "fvc2004-db1b" / "103_2.tif", iso, "-o", picture)
    drawn = tavro.draw_minutiae(images["103_2"], records["103_2"])
    expected = np.rint(matplotlib_image.imread(picture)[:, :, :3] * 255).astype(np.uint8)
    assert drawn.shape == images["103_2"].shape + (3,) and drawn.dtype == np.uint8
    assert np.array_equal(drawn, expected)


BAD_IMAGES = [
    (np.zeros((40, 40), np.float32), TypeError, "uint8"),
    (np.zeros((40, 40), np.int8), TypeError, "uint8"),
    (np.zeros((40, 40, 3), np.uint8), ValueError, "2-dimensional"),
    (np.zeros(40, np.uint8), ValueError, "2-dimensional"),
    ([[0] * 40] * 40, TypeError, "numpy"),
]


@pytest.mark.parametrize("image, error, words", BAD_IMAGES)
def test_extract_refuses_what_is_not_a_grey_image(image, error, words):
    with pytest.raises(error, match=words):
        tavro.extract(image)


@pytest.mark.parametrize("shape, code", [((3, 3), -10), ((2, 500), -10), ((0, 0), -10),
                                         ((30000, 6), -10)])
def test_unsupported_sizes_carry_the_library_code(shape, code):
    with pytest.raises(tavro.TavroError) as raised:
        tavro.extract(np.full(shape, 255, np.uint8))
    assert raised.value.code == code
    assert "size" in str(raised.value)


def test_a_capture_without_a_finger_is_refused_as_no_finger(images):
    blot = np.full((300, 300), 255, np.uint8)
    blot[140:160, 140:160] = 40
    for blank in (np.full((300, 300), 255, np.uint8), np.full((300, 300), 250, np.uint8), blot,
                  np.tile(np.linspace(250, 255, 300).astype(np.uint8), (300, 1))):
        with pytest.raises(tavro.TavroError, match="no finger") as raised:
            tavro.extract(blank)
        assert raised.value.code == tavro.NO_FINGER == -11
        assert not tavro.finger_presence(blank).present
    # The shared prints pass with a margin: the measure says how close an image comes.
    for name, image in images.items():
        p = tavro.finger_presence(image)
        assert p.present and p.textured_percent >= 8 and p.tail_spread >= 12, name
        assert p.blocks > p.textured_blocks > 0
    # A faint capture (the greys mapped into 236..255) passes on its faint ridge texture alone.
    for name, image in images.items():
        faint = (image.astype(np.uint16) * 20 // 256 + 236).astype(np.uint8)
        p = tavro.finger_presence(faint)
        assert p.present and p.faint_percent >= 7 and p.textured_blocks == 0, name
        assert len(tavro.extract(faint)) > 30, name
    with pytest.raises(tavro.TavroError, match="size") as raised:
        tavro.finger_presence(np.zeros((3, 3), np.uint8))
    assert raised.value.code == -10


def test_a_print_without_minutiae_fails_with_its_code(capi):
    blank = np.full((120, 120), 255, np.uint8)
    with pytest.raises(tavro.TavroError) as raised:
        tavro.extract(blank)
    assert raised.value.code == capi.extract(blank)[0] < 0
    again = pickle.loads(pickle.dumps(raised.value))
    assert (again.code, str(again)) == (raised.value.code, str(raised.value))


def test_bad_templates_and_arguments_raise_with_the_reason(records):
    good = records["101_1"]
    refused = [
        (b"", -3, "shorter"),
        (good[:60], -3, "shorter"),
        (b"FMR\0" + bytes(40), -2, "resolution"),
        (bytes(range(256)), -1, "neither"),
        (bytes(300), -1, "neither"),
    ]
    for data, code, words in refused:
        with pytest.raises(tavro.TavroError, match=words) as raised:
            tavro.read_template(data)
        assert raised.value.code == code, data[:8]
        with pytest.raises(tavro.TavroError):
            tavro.match(good, data)
        with pytest.raises(tavro.TavroError, match="item 1"):
            tavro.Gallery([good, data])
    for level in (0, 9, -1, 65537, True, 4.0):
        with pytest.raises(ValueError, match="security level"):
            tavro.match(good, good, level)
    with pytest.raises(TypeError):
        tavro.read_template("101_1.iso")
    with pytest.raises(TypeError):
        tavro.match(good, None)
    with pytest.raises(TypeError, match="item 0"):
        tavro.Gallery([3])
    gallery = tavro.Gallery([good])
    with pytest.raises(ValueError, match="top"):
        gallery.search(good, -1)
    with pytest.raises(ValueError, match="threads"):
        gallery.search(good, threads=-2)
    with pytest.raises(IndexError):
        gallery.template_bytes(1)


def test_wrong_arguments_raise_a_clear_type_or_value_error(records):
    good = records["101_1"]
    strided = memoryview(good + good)[::2]  # every other byte: no template's bytes in a row
    gallery = tavro.Gallery([good])
    cases = [
        (lambda: tavro.read_template(strided), ValueError, "contiguous"),
        (lambda: tavro.match(good, strided), ValueError, "contiguous"),
        (lambda: tavro.Gallery([good, strided]), ValueError, "gallery item 1 .*contiguous"),
        (lambda: tavro.convert(strided, "iso2011"), ValueError, "contiguous"),
        (lambda: tavro.convert(good, "iso2011", view=2**40), ValueError, "view"),
        (lambda: tavro.convert(good, "iso2011", view=1.0), TypeError, "view"),
        (lambda: gallery.search(good, 1.5), TypeError, "top"),
        (lambda: gallery.search(good, threads=2**40), ValueError, "threads"),
        (lambda: gallery.scores(good, threads="4"), TypeError, "threads"),
    ]
    for call, error, words in cases:
        with pytest.raises(error, match=words):
            call()
    # Contiguous buffers of the bytes are templates as bytes are; a top past the end is all.
    as_array = memoryview(np.frombuffer(good, dtype=np.uint8))
    assert tavro.read_template(as_array).data == tavro.read_template(memoryview(good)[:]).data
    assert tavro.convert(memoryview(good), "iso2011") == tavro.convert(good, "iso2011")
    assert len(gallery.search(good, 2**70)) == 1


def _entry_outside_frame(record: bytes, k: int) -> bytes:
    """The record with minutia entry k's x one past the declared width."""
    r = bytearray(record)
    x = int.from_bytes(r[14:16], "big") + 1
    e = 28 + 6 * k
    r[e] = (r[e] & 0xC0) | (x >> 8)
    r[e + 1] = x & 0xFF
    return bytes(r)


def test_a_block_failing_every_check_is_named_and_holds_no_phantom_minutiae(records, tool,
                                                                            tmp_path):
    # A real record with one middle entry past the width fails plain, with key A and with key B:
    # outcome 8 as before, flagged, and only the key-B entries read (none here) are taken.
    damaged = {name: _entry_outside_frame(r, r[27] // 2) for name, r in records.items()}
    for name, data in damaged.items():
        t = tavro.read_template(data)
        assert t.outcome == tavro.ReaderOutcome.ISO_KEY_B and t.damaged, name
        assert "damaged, or scrambled with another key" in t.description
        assert "damaged=True" in repr(t)
        path = tmp_path / f"{name}.iso"
        path.write_bytes(data)
        shown = json.loads(tool("inspect", path, "--json").stdout)
        assert (shown["damaged"], shown["format"]) == (True, t.description)
        assert len(t) == len(shown["minutiae"]) < data[27] // 2
        assert not tavro.read_template(records[name]).damaged
    for (a, da), (b, db) in itertools.combinations(damaged.items(), 2):
        for rotations in (False, True):
            result = tavro.match(da, db, 1, rotations=rotations)
            assert not result.matched and result.score == 0, (a, b, rotations)
    # Nothing read at all: an empty set, as any, which scores 0.
    empty = _entry_outside_frame(records["101_1"], 0)
    assert len(tavro.read_template(empty)) == 0
    result = tavro.match(empty, records["101_1"])
    assert (result.score, result.matched, result.code) == (0, False, 1)
    gallery = tavro.Gallery([empty, records["101_1"]])
    assert [c.score for c in gallery.search(empty, 2)] == [0, 0]


def test_a_gallery_can_leave_refused_templates_out(records):
    good = list(records.values())
    items = [b"", good[0], bytes(300), tavro.read_template(good[1]), good[2][:60]] + good[2:]
    gallery = tavro.Gallery(items, skip_refused=True)
    assert [(k, e.code) for k, e in gallery.refused] == [(0, -3), (2, -1), (4, -3)]
    assert all("refused" in str(e) for _, e in gallery.refused)
    assert len(gallery) == len(good)
    assert [gallery.template_bytes(k) for k in range(len(gallery))] == good
    plain = tavro.Gallery(good)
    assert gallery.search(good[3], 100, level=6) == plain.search(good[3], 100, level=6)
    again = pickle.loads(pickle.dumps(gallery))
    assert again.refused == [] and len(again) == len(good)
    assert tavro.Gallery(good[:1]).nbytes > len(good[0])
    assert plain.nbytes > tavro.Gallery(good[:1]).nbytes + sum(map(len, good[1:]))


def test_a_compact_gallery_gives_the_same_searches_in_less_memory(records):
    good = list(records.values())
    fast, compact = tavro.Gallery(good), tavro.Gallery(good, compact=True)
    assert (fast.compact, compact.compact) == (False, True)
    for probe, rotations in ((good[0], False), (good[5], True)):
        assert compact.search(probe, len(good), rotations=rotations) == \
            fast.search(probe, len(good), rotations=rotations)
        assert (compact.scores(probe, rotations=rotations) ==
                fast.scores(probe, rotations=rotations)).all()
    assert compact.nbytes < fast.nbytes
    again = pickle.loads(pickle.dumps(compact))
    assert again.compact and again.search(good[1], 10) == fast.search(good[1], 10)


def test_unreadable_image_files_raise_with_the_reason(tmp_path, data):
    with pytest.raises(FileNotFoundError):
        tavro.load_image(tmp_path / "none.png")
    with pytest.raises(IsADirectoryError):
        tavro.load_image(tmp_path)
    cases = {"text.pgm": b"not an image at all", "empty.png": b"",
             "cut.pgm": b"P5\n64 64\n255\n" + bytes(100),
             "cut.tif": (data / "fvc2002-db1b" / "101_1.tif").read_bytes()[:4000]}
    for name, content in cases.items():
        (tmp_path / name).write_bytes(content)
        with pytest.raises(ValueError, match=name):
            tavro.load_image(tmp_path / name)
    assert not tavro.looks_like_image(tmp_path / "text.pgm")
    assert tavro.looks_like_image(data / "fvc2002-db1b" / "101_1.tif")


def _bmp(width: int, height: int, pixels: bytes) -> bytes:
    """An 8-bit grey BMP, bottom-up, with its palette; `pixels` may be fewer than declared."""
    header = b"BM" + struct.pack("<IHHI", 54 + 1024 + len(pixels), 0, 0, 54 + 1024)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, 0, 2835, 2835, 256, 0)
    return header + info + bytes(v for i in range(256) for v in (i, i, i, 0)) + pixels


def _tiff(width: int, height: int, pixels: bytes) -> bytes:
    """An 8-bit grey TIFF with one uncompressed strip declared to hold width x height bytes."""
    entries = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 1), (262, 3, 1),
               (273, 4, 8 + 2 + 9 * 12 + 4), (277, 3, 1), (278, 4, height), (279, 4, width * height)]
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", t, k, 1, v) for t, k, v in entries)
    return b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + pixels


def test_hostile_image_files_are_refused_by_their_headers(tmp_path):
    side = 16384  # 16384 x 16384 would take a gigabyte to decode
    rows = bytes((x * 7 + y * 3) & 0xFF for y in range(64) for x in range(64))
    cases = {
        "huge.bmp": (_bmp(side, side, bytes(1024)), "16384 x 16384 pixels: too small or too large"),
        "huge.tif": (_tiff(side, side, b""), "16384 x 16384 pixels: too small or too large"),
        "cut.bmp": (_bmp(64, 64, rows[:2000]), "pixel data end before the declared size"),
        "cut.tif": (_tiff(64, 64, rows[:2000]), "cannot decode the TIFF image data"),
        "dot.gif": (b"GIF89a\x01\0\x01\0\x80\0\0\xff\xff\xff\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02D\x01\0;",
                    "GIF images are not read"),
        "grey.tga": (struct.pack("<BBBHHBHHHHBB", 0, 0, 3, 0, 0, 0, 0, 0, 64, 64, 8, 0) + rows,
                     "not an image in a supported format"),
        "noise.hdr": (b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 64\n" + rows[:3000],
                      "Radiance HDR images are not read"),
    }
    for name, (content, message) in cases.items():
        (tmp_path / name).write_bytes(content)
        with pytest.raises(ValueError, match=f"{name}: .*{message}"):
            tavro.load_image(tmp_path / name)
    # The same pixels whole are read.
    for name, content in {"whole.bmp": _bmp(64, 64, rows), "whole.tif": _tiff(64, 64, rows)}.items():
        (tmp_path / name).write_bytes(content)
        image = tavro.load_image(tmp_path / name)
        assert image.shape == (64, 64), name
    assert np.array_equal(tavro.load_image(tmp_path / "whole.tif").ravel(), np.frombuffer(rows, np.uint8))
    # A symbolic link loop raises its own error, not "no such file".
    (tmp_path / "loop-a").symlink_to(tmp_path / "loop-b")
    (tmp_path / "loop-b").symlink_to(tmp_path / "loop-a")
    with pytest.raises(OSError) as loop:
        tavro.load_image(tmp_path / "loop-a")
    assert loop.value.errno == errno.ELOOP
    assert not tavro.looks_like_image(tmp_path / "loop-a")

def test_template_files_are_read_and_refused_as_the_library_loads_them(records, tmp_path):
    good = records["101_1"]
    (tmp_path / "trailing.iso").write_bytes(good + b"trailing bytes")
    assert tavro.read_template_file(tmp_path / "trailing.iso") == good

    def declaring(length: int, size: int) -> bytes:
        return good[:8] + length.to_bytes(4, "big") + bytes(size - 12)

    refused = {
        "length-0.iso": (declaring(0, 64), "declares 0 bytes, fewer than the 30"),
        "length-11.iso": (declaring(11, 64), "declares 11 bytes, fewer than the 30"),
        "length-29.iso": (declaring(29, 64), "declares 29 bytes"),
        "oversize.iso": (declaring(67096, 67096), "declares 67096 bytes, more than the 67095"),
        "header-cut.iso": (good[:11], "shorter than 12 bytes"),
        "cut.iso": (good[:-1], f"declares {len(good)} bytes but ends before them"),
    }
    for name, (content, reason) in refused.items():
        (tmp_path / name).write_bytes(content)
        with pytest.raises(ValueError, match=f"{name}: {reason}"):
            tavro.read_template_file(tmp_path / name)
    with pytest.raises(FileNotFoundError):
        tavro.read_template_file(tmp_path / "none.iso")
    with pytest.raises(IsADirectoryError):
        tavro.read_template_file(tmp_path)
    # An endless file gives a compact template's 256 bytes, which the reader then refuses.
    started = time.monotonic()
    zeros = tavro.read_template_file("/dev/zero")
    assert zeros == bytes(256) and time.monotonic() - started < 5
    with pytest.raises(tavro.TavroError, match="neither"):
        tavro.read_template(zeros)


def test_search_ranks_as_the_pairwise_scores(records):
    names = list(records)
    templates = [tavro.read_template(records[n]) for n in names]
    # Twice over, bytes and read templates mixed, so that equal scores rank by index.
    gallery = tavro.Gallery([records[n] for n in names] + templates)
    assert len(gallery) == 2 * len(names)
    for probe, rotations in itertools.product(names[:3], (False, True)):
        expected = [tavro.match(records[probe], gallery.template_bytes(k), rotations=rotations)
                    for k in range(len(gallery))]
        order = sorted(range(len(gallery)), key=lambda k: (-expected[k].score, k))
        for threads in (1, 3, 0):
            ranked = gallery.search(records[probe], 5, rotations=rotations, threads=threads)
            assert [c.index for c in ranked] == order[:5]
            assert [c.score for c in ranked] == [expected[k].score for k in order[:5]]
            assert [c.matched for c in ranked] == [expected[k].matched for k in order[:5]]
        assert gallery.scores(records[probe], rotations=rotations).tolist() == \
            [e.score for e in expected]
        assert tavro.identify(templates[names.index(probe)], list(records.values()), top=100,
                              rotations=rotations) == \
            tavro.identify(records[probe], tavro.Gallery(list(records.values())), top=100,
                           rotations=rotations)
    again = pickle.loads(pickle.dumps(gallery))
    assert again.search(records[names[4]], 20, level=7) == gallery.search(records[names[4]], 20, level=7)
    assert tavro.Gallery([]).search(records[names[0]]) == []
    assert gallery.search(records[names[0]], 0) == []


def test_python_threads_get_the_same_scores(records):
    names = list(records)
    gallery = tavro.Gallery(list(records.values()))
    pairs = list(itertools.product(names, repeat=2))
    expected_pairs = [tavro.match(records[a], records[b], rotations=True).score for a, b in pairs]
    expected_search = [gallery.search(records[n], 10, threads=1) for n in names]
    results: dict[int, list] = {}

    def work(k: int) -> None:
        got = []
        for _ in range(3):
            got.append([tavro.match(records[a], records[b], rotations=True).score for a, b in pairs])
            got.append([gallery.search(records[n], 10, threads=2) for n in names])
        results[k] = got

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4
    for got in results.values():
        for k, run in enumerate(got):
            assert run == (expected_pairs if k % 2 == 0 else expected_search)


def test_other_python_threads_run_while_a_search_works(records):
    # A search of a good fraction of a second on one thread. With the GIL released, a Python
    # thread runs all along; with the GIL held it would stand still for the whole search, so
    # its longest pause would be about the search's time.
    gallery = tavro.Gallery(list(records.values()) * 400)
    probe = tavro.read_template(records["101_1"])
    longest = 0.0
    stop = threading.Event()

    def counter() -> None:
        nonlocal longest
        last = time.monotonic()
        while not stop.is_set():
            now = time.monotonic()
            longest = max(longest, now - last)
            last = now

    t = threading.Thread(target=counter)
    t.start()
    try:
        start = time.monotonic()
        gallery.search(probe, 3, threads=1, rotations=True)
        took = time.monotonic() - start
    finally:
        stop.set()
        t.join()
    assert took > 0.1, "the search is too short to tell"
    assert longest < took / 2, (longest, took)
