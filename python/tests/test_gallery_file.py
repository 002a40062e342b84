"""Gallery files: built from the generator the same on any thread count, holding each finger's
records under its numbers and the number of entries asked for, and refused with a clear error
when damaged."""

from __future__ import annotations

import struct
from pathlib import Path

import pytest

import tavro
import tavro.synth
from tavro import gallery_file as gf

SEED = 3
FINGERS = 10
PROBES = 4


@pytest.fixture(scope="module")
def built(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("gallery")
    for threads in (1, 3):
        assert gf.main(["build", str(folder / f"t{threads}.tvg"), "--fingers", str(FINGERS),
                        "--probes", str(PROBES), "--seed", str(SEED), "--threads", str(threads),
                        "--quiet"]) == 0
    return folder


def test_build_is_the_same_on_any_thread_count_and_keeps_each_fingers_records(built):
    data = (built / "t1.tvg").read_bytes()
    assert (built / "t3.tvg").read_bytes() == data
    g = gf.read(built / "t1.tvg")
    assert (g.seed, g.size, g.generator) == (SEED, (388, 374), tavro.synth.OUTPUT_VERSION)
    fingers, records = g.gallery()
    probe_fingers, probes = g.probes()
    assert len(fingers) == FINGERS and fingers == sorted(set(fingers))
    assert set(probe_fingers) <= set(range(PROBES))
    for n in (fingers[0], fingers[-1]):
        want = tavro.extract(tavro.synth.impression(SEED, n, 0).image)
        assert records[fingers.index(n)] == want
    for n, probe in zip(probe_fingers, probes):
        assert probe == tavro.extract(tavro.synth.impression(SEED, n, 1).image)
        assert probe != records[fingers.index(n)]
    # A prefix is the gallery of fewer fingers.
    assert g.gallery(3) == (fingers[:3], records[:3])
    assert not list(built.glob(".*partial"))


def test_fingers_that_do_not_extract_are_passed_over_keeping_the_gallerys_size(tmp_path, monkeypatch):
    made = tavro.synth.impression

    def impression(seed, finger, number, size):
        if (finger, number) in {(1, 0), (2, 0), (1, 1)}:
            raise tavro.TavroError("too few minutiae", -4)
        return made(seed, finger, number, size)

    monkeypatch.setattr(tavro.synth, "impression", impression)
    counts = gf.build(tmp_path / "g.tvg", 4, 3, seed=SEED, threads=2, progress=False)
    g = gf.read(tmp_path / "g.tvg")
    assert g.gallery()[0] == [0, 3, 4, 5] and g.probes()[0] == [0, 2]
    assert (counts["gallery"], counts["probes"], counts["not_extracted"]) == (4, 2, 3)
    # Past a share no real generator misses, the build gives up instead of running on.
    monkeypatch.setattr(tavro.synth, "impression", lambda *a: impression(1, 1, 0, None))
    with pytest.raises(ValueError, match="only 0 of fingers"):
        gf.build(tmp_path / "h.tvg", 2, 0, progress=False)
    assert not (tmp_path / "h.tvg").exists()


def _file(entries, seed=1, generator=tavro.synth.OUTPUT_VERSION) -> bytes:
    header = struct.pack(">8sIIQHHI", b"TAVROGAL", 2, generator, seed, 388, 374, len(entries))
    return header + b"".join(struct.pack(">II", f, i) + r for f, i, r in entries)


def _version_1_file(entries) -> bytes:
    """A file as the first version wrote it: no generator version in its header."""
    header = struct.pack(">8sIQHHI", b"TAVROGAL", 1, 1, 388, 374, len(entries))
    return header + b"".join(struct.pack(">II", f, i) + r for f, i, r in entries)


@pytest.fixture(scope="module")
def record(built) -> bytes:
    return gf.read(built / "t1.tvg").records[0]


@pytest.mark.parametrize("damage, message", [
    (lambda r: _file([(0, 0, r)])[:10], "10 bytes, fewer than the 32 of the header"),
    (lambda r: _file([(0, 0, r)])[:28], "28 bytes, fewer than the 32 of the header"),
    (lambda r: b"TAVROGAX" + _file([(0, 0, r)])[8:], "it starts with"),
    (lambda r: _file([(0, 0, r)])[:8] + struct.pack(">I", 3) + _file([(0, 0, r)])[12:],
     "version 3; this reader knows version 2 .at byte 8"),
    # A whole file of the first version, and one made by another version of the generator:
    # their records are not those of today's fingers, and the message says to make it again.
    (lambda r: _version_1_file([(0, 0, r)]), "version 1; .* make it again"),
    (lambda r: _file([(0, 0, r)], generator=tavro.synth.OUTPUT_VERSION + 1),
     f"made by version {tavro.synth.OUTPUT_VERSION + 1} of the generator's output, not .* "
     f"version {tavro.synth.OUTPUT_VERSION}.*make it again"),
    (lambda r: _file([(0, 0, r)])[:28] + struct.pack(">I", 10**6) + _file([(0, 0, r)])[32:],
     "1000000 entries declared"),
    (lambda r: _file([(0, 0, r), (1, 0, r)])[:-5], "entry 1's record of"),
    (lambda r: _file([(0, 0, r)]) + b"\0", "1 bytes after the last"),
    (lambda r: _file([(4, 0, r), (2, 1, r), (4, 0, r)]), "entry 2's finger 4 is not above"),
    (lambda r: _file([(0, 0, b"XMR\0" + r[4:])]), "entry 0 does not hold an ISO record"),
    (lambda r: _file([(0, 0, r[:8] + struct.pack(">I", 29) + r[12:])]), "a record of 29 bytes"),
    (lambda r: _file([(0, 0, r[:8] + struct.pack(">I", 10**6) + r[12:])]),
     "a record of 1000000 bytes"),
])
def test_a_damaged_file_is_refused_naming_the_fault(tmp_path, record, damage, message):
    path = tmp_path / "bad.tvg"
    path.write_bytes(damage(record))
    with pytest.raises(gf.GalleryFileError, match=message) as refused:
        gf.read(path)
    assert str(path) in str(refused.value)


def test_written_entries_read_back_and_a_failed_write_leaves_the_target_as_it_was(tmp_path, record, capsys):
    path = tmp_path / "g.tvg"
    gf.write(path, 2**64 - 1, (640, 480), [(7, 0, record), (7, 1, record)])
    g = gf.read(path)
    assert (g.seed, g.size, g.fingers, g.impressions) == (2**64 - 1, (640, 480), [7, 7], [0, 1])
    before = path.read_bytes()
    with pytest.raises(ValueError, match="finger 8 impression 0: not a whole ISO record"):
        gf.write(path, 1, (388, 374), [(1, 0, record), (8, 0, record[:-1])])
    assert path.read_bytes() == before and [p.name for p in tmp_path.iterdir()] == ["g.tvg"]
    # The command line gives a one-line error and status 1.
    (tmp_path / "x.tvg").write_bytes(b"not a gallery")
    assert gf.main(["info", str(tmp_path / "x.tvg")]) == 1
    assert "tavro.gallery_file: error:" in capsys.readouterr().err
