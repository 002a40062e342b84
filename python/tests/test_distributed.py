"""The distributed 1:N search against the single-machine search, on Dask clusters of worker
processes on this machine: rankings, ties, refused templates, workers killed mid-search, the
shell command."""

from __future__ import annotations

import concurrent.futures
import json
import logging
import os
import random
import subprocess
import sys
import time

import pytest
from distributed import Client, LocalCluster

import tavro
from tavro import distributed as td
from tavro._synthetic import moved_copies, moved_record

TIMEOUT = 120  # seconds for any one scatter or search: a hang fails the test instead


def _cluster(workers: int) -> LocalCluster:
    # Worker processes (each with a nanny that restarts it), ports chosen by the system.
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        dashboard_address=":0", silence_logs=logging.CRITICAL)


@pytest.fixture(scope="module")
def client():
    with _cluster(3) as cluster, Client(cluster) as c:
        c.wait_for_workers(3, timeout=TIMEOUT)
        yield c


@pytest.fixture(scope="module")
def prints(data):
    """The records of every shared print, by name."""
    paths = sorted((data / "fvc2002-db1b").glob("*.tif")) + sorted((data / "fvc2004-db1b").glob("*.tif"))

    def record(p):
        return f"{p.parent.name[3:7]}-{p.stem}", tavro.extract(tavro.load_image(p))

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return dict(pool.map(record, paths))


@pytest.fixture(scope="module")
def gallery_data(prints):
    """About 2600 templates: each shared record and 15 turned and shifted copies of it, in a
    shuffled order (so that gallery order is not id order), and two the reader refuses.
    Copies of one record often score alike, which gives many equal scores."""
    items = []
    for k, (name, record) in enumerate(prints.items()):
        items.append((f"{name}-00", record))
        items += [(f"{name}-{j:02d}", c) for j, c in enumerate(moved_copies(record, 15, k), 1)]
    random.Random(14).shuffle(items)
    items.insert(100, ("2002-bad-cut", items[0][1][:40]))
    items.insert(2000, ("2004-bad-text", bytes(300)))
    ids = [i for i, _ in items]
    templates = [t for _, t in items]
    return ids, templates


@pytest.fixture(scope="module")
def local(gallery_data):
    """The single-machine gallery of the accepted templates, in the same order, and their ids."""
    ids, templates = gallery_data
    g = tavro.Gallery(templates, skip_refused=True)
    left_out = {k for k, _ in g.refused}
    return g, [i for k, i in enumerate(ids) if k not in left_out]


def expected(local, probe, top, level, rotations):
    """The single-machine ranking of the whole gallery, equal scores by id, cut at top."""
    g, ids = local
    every = g.search(probe, len(g), level=level, rotations=rotations, threads=4)
    ranked = sorted(((ids[c.index], c.score, c.matched) for c in every), key=lambda c: (-c[1], c[0]))
    return [td.Candidate(*c) for c in ranked[:top]]


# Probes: two gallery records, a copy of one not in the gallery, a print of the other set.
def probes_of(prints):
    names = list(prints)
    return [prints[names[3]], prints[names[100]], moved_record(prints[names[40]], -8, 6, -4),
            prints[names[150]]]


SEARCHES = [  # level, rotations, top
    (4, False, 10),
    (8, True, 25),
    (1, False, 3000),  # more than the gallery holds: every accepted template once
]


@pytest.mark.parametrize("shards, replicas, compact", [(None, 1, False), (7, 2, True)])
def test_top_k_equals_the_single_machine_search(client, gallery_data, local, prints, capi,
                                                 shards, replicas, compact):
    ids, templates = gallery_data
    gallery = td.Gallery.scatter(client, templates, ids, shards, replicas=replicas, timeout=TIMEOUT,
                                 compact=compact)
    assert gallery.shards == (shards or 3) and len(gallery) == len(local[1])
    assert all(len(set(h)) == replicas for h in gallery.placement)
    probes = probes_of(prints)
    ties = 0
    for level, rotations, top in SEARCHES:
        found = gallery.identify_many(probes, top, level, rotations, timeout=TIMEOUT)
        assert found[0] == gallery.identify(probes[0], top, level, rotations, timeout=TIMEOUT)
        for probe, got in zip(probes, found):
            want = expected(local, probe, top, level, rotations)
            assert got == want, (level, rotations, top)
            # The same scores as the library's own top K on one machine.
            single = tavro.identify(probe, local[0], min(top, len(local[1])), threads=4,
                                    level=level, rotations=rotations)
            assert [c.score for c in got] == [c.score for c in single]
            ties += sum(a.score == b.score for a, b in zip(got, got[1:]))
        if rotations:  # the scores are those of FP_CodeMatchEx for the pair
            by_id = dict(zip(ids, templates))
            for c in found[1][:5]:
                assert capi.code_match_ex(probes[1], by_id[c.id], level) == \
                    (0 if c.matched else -1, c.score)
    assert ties > 50  # the cases above rank many equal scores by id
    gallery.close()


def test_batches_are_answered_in_order_with_progress(client, gallery_data, local, prints, capsys):
    ids, templates = gallery_data
    gallery = td.Gallery.scatter(client, templates, ids, timeout=TIMEOUT)
    names = list(prints)
    probes = [prints[names[k]] for k in range(0, 160, 13)]  # 13 probes: three tasks per shard
    found = gallery.identify_many(probes, 5, progress=True, timeout=TIMEOUT)
    assert found == [expected(local, p, 5, 4, False) for p in probes]
    assert "13 / 13 probes searched" in capsys.readouterr().err
    assert gallery.identify_many([], 5) == []
    assert gallery.identify_many(probes[:2], 0) == [[], []]
    gallery.close()


def test_refused_templates_are_reported_and_nothing_else_is_left_out(client, gallery_data):
    ids, templates = gallery_data
    gallery = td.Gallery.scatter(client, templates, ids, 5, timeout=TIMEOUT)
    assert [(r.id, r.code) for r in gallery.refused] == [("2002-bad-cut", -3), ("2004-bad-text", -1)]
    assert "shorter" in gallery.refused[0].reason
    everything = gallery.identify(templates[1], 10 ** 6, level=1, timeout=TIMEOUT)
    assert sorted(c.id for c in everything) == sorted(set(ids) - {"2002-bad-cut", "2004-bad-text"})
    assert gallery.nbytes > sum(map(len, templates))
    gallery.close()


def test_bad_arguments_raise_with_the_reason(client, prints):
    good = list(prints.values())[:4]
    cases = [
        (lambda: td.Gallery.scatter(client, good, ["a", "b", "c"]), ValueError, "3 ids"),
        (lambda: td.Gallery.scatter(client, good, ["a", "b", "a", "c"]), ValueError, "'a' is given twice"),
        (lambda: td.Gallery.scatter(client, good, ["a", 1, "b", 2]), TypeError, "comparable"),
        (lambda: td.Gallery.scatter(client, good, "abcd", replicas=4), ValueError, "replicas"),
        (lambda: td.Gallery.scatter(client, good, "abcd", shards=0), ValueError, "shards"),
        (lambda: td.Gallery.scatter(client, [good[0], 5], "ab"), TypeError, "template 1"),
    ]
    for call, error, words in cases:
        with pytest.raises(error, match=words):
            call()
    gallery = td.Gallery.scatter(client, good, "abcd", timeout=TIMEOUT)
    for call, error, words in [
        (lambda: gallery.identify(good[0], level=9), ValueError, "security level"),
        (lambda: gallery.identify(good[0], top=-1), ValueError, "top"),
        (lambda: gallery.identify("101_1.iso"), TypeError, "probe 0"),
        (lambda: gallery.identify_many([good[0], b"FMR\0" + bytes(40)]), tavro.TavroError, "probe 1"),
    ]:
        with pytest.raises(error, match=words):
            call()
    # Fewer templates than shards: no empty shard.
    assert gallery.shards == 3 and td.Gallery.scatter(client, good[:2], "ab").shards == 2
    empty = td.Gallery.scatter(client, [], [])
    assert len(empty) == 0 and empty.identify(good[0]) == []
    with gallery:
        pass
    with pytest.raises(RuntimeError, match="closed"):
        gallery.identify(good[0])


def _kill_during_search(client, gallery, probes, victim):
    """Arms the victim worker to end its own process as soon as it runs a task, then searches."""

    def arm(dask_worker):
        import os as _os
        import threading
        import time as _time

        def watch():
            deadline = _time.monotonic() + 60
            while dask_worker.state.executing_count == 0 and _time.monotonic() < deadline:
                _time.sleep(0.001)
            _os._exit(1)

        threading.Thread(target=watch, daemon=True).start()

    client.run(arm, workers=[victim])
    return gallery.identify_many(probes, 5, timeout=TIMEOUT)


@pytest.mark.parametrize("how, replicas", [("kill", 1), ("kill", 2), ("retire", 1)])
def test_a_worker_lost_during_a_search(gallery_data, local, prints, how, replicas):
    ids, templates = gallery_data
    probes = list(prints.values())[::16]  # 10 probes, two tasks per shard
    with _cluster(3) as cluster, Client(cluster) as c:
        c.wait_for_workers(3, timeout=TIMEOUT)
        gallery = td.Gallery.scatter(c, templates, ids, replicas=replicas, timeout=TIMEOUT)
        victim = gallery.placement[1][0]
        if how == "retire":
            # A worker retired mid-search hands its shard to another one, which answers for it.
            def retire():
                busy = lambda dask_worker: dask_worker.state.executing_count  # noqa: E731
                while not c.run(busy, workers=[victim])[victim]:
                    time.sleep(0.002)
                return time.monotonic(), c.retire_workers([victim])

            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                retired = pool.submit(retire)
                found = gallery.identify_many(probes, 5, timeout=TIMEOUT)
                ended = time.monotonic()
                started, workers = retired.result(timeout=TIMEOUT)
            assert started < ended and victim in workers
        elif replicas == 1:
            with pytest.raises(td.ShardLostError) as lost:
                _kill_during_search(c, gallery, probes, victim)
            assert (lost.value.shard, lost.value.worker) == (1, victim)
            assert "shard 1 of 3" in str(lost.value) and victim in str(lost.value)
            # Later searches fail the same way at once, while the shards left still answer.
            with pytest.raises(td.ShardLostError, match="shard 1 of 3"):
                gallery.identify(probes[0], timeout=TIMEOUT)
            assert gallery.placement[1] == [] and all(gallery.placement[k] for k in (0, 2))
            return
        else:
            found = _kill_during_search(c, gallery, probes, victim)
        assert found == [expected(local, p, 5, 4, False) for p in probes]
        assert victim not in {w for h in gallery.placement for w in h}
        assert gallery.identify(probes[1], 5, timeout=TIMEOUT) == found[1]


def test_the_shell_command(client, prints, data, tmp_path):
    folder = tmp_path / "gallery"
    folder.mkdir()
    names = list(prints)[:30]
    for n in names[:26]:
        (folder / f"{n}.iso").write_bytes(prints[n])
    for n in ("101_1", "101_2"):  # images are turned into records
        (folder / f"{n}.tif").write_bytes((data / "fvc2002-db1b" / f"{n}.tif").read_bytes())
    (folder / "SHA256SUMS").write_text("not a template\n")
    probe = tmp_path / "probe.tif"
    probe.write_bytes((data / "fvc2002-db1b" / "101_3.tif").read_bytes())
    env = dict(os.environ)

    def run(*args):
        return subprocess.run([sys.executable, "-m", "tavro.distributed", *map(str, args)],
                              capture_output=True, text=True, timeout=TIMEOUT, env=env)

    done = run("identify", "--scheduler", client.scheduler.address, probe, folder, "--top", "6",
               "--json")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    files = sorted(p.name for p in folder.iterdir() if p.name != "SHA256SUMS")
    reference = tavro.Gallery([p.read_bytes() if p.suffix == ".iso" else
                               tavro.extract(tavro.load_image(p)) for p in sorted(folder.iterdir())
                               if p.name != "SHA256SUMS"])
    record = tavro.extract(tavro.load_image(probe))
    want = sorted(((files[c.index], c.score, c.matched) for c in reference.search(record, 100)),
                  key=lambda c: (-c[1], c[0]))[:6]
    assert [(c["template"], c["score"], c["match"]) for c in report["candidates"]] == want
    assert report["gallery"] == 28 and report["shards"] == 3
    assert report["left_out"] == [{"template": "SHA256SUMS",
                                   "reason": report["left_out"][0]["reason"]}]
    assert "SHA256SUMS: refused" in done.stderr

    text = run("identify", "--scheduler", client.scheduler.address, probe, folder, "--top", "2")
    assert text.returncode == 0, text.stderr
    lines = text.stdout.splitlines()
    assert lines[0].split() == ["1", want[0][0], str(want[0][1])] + \
        (["match"] if want[0][2] else ["no", "match"])
    assert lines[-1].startswith("28 comparisons on 3 shards (3 workers)")

    unreachable = run("identify", "--scheduler", "tcp://127.0.0.1:9", probe, folder,
                      "--connect-timeout", "2")
    assert unreachable.returncode == 1 and "cannot reach the scheduler" in unreachable.stderr
    missing = run("identify", "--scheduler", client.scheduler.address, probe, tmp_path / "none")
    assert missing.returncode == 1 and "not a folder" in missing.stderr
    assert run("identify", probe, folder).returncode == 2  # no --scheduler


def test_moved_records_keep_their_minutiae_in_the_frame(prints):
    record = next(iter(prints.values()))
    assert moved_record(record, 0, 0, 0) == record
    t = tavro.read_template(record)
    shifted = tavro.read_template(moved_record(record, 0, 7, -3))
    inside = [(x + 7, y - 3) for x, y in t.minutiae[["x", "y"]].tolist()
              if 0 <= x + 7 < t.width and 0 <= y - 3 < t.height]
    assert shifted.minutiae[["x", "y"]].tolist() == inside
    far = tavro.read_template(moved_record(record, 0, t.width, 0))
    assert len(far) == 0
    turned = tavro.read_template(moved_record(record, 90, 0, 0))
    assert len(turned) <= len(t) and (turned.width, turned.height) == (t.width, t.height)
    assert [int(a) for a in turned.minutiae["angle"][:1]] != [int(a) for a in t.minutiae["angle"][:1]]
    assert len(moved_copies(record, 3, 1)) == 3 and moved_copies(record, 3, 1) == moved_copies(record, 3, 1)
    with pytest.raises(ValueError):
        moved_record(b"not a record" * 4, 5, 0, 0)
