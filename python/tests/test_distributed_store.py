"""The distributed search over galleries the workers load from an enrolment store, against the
single-machine search over the same entries: loading, a shard lost and loaded again, changes
while searching, galleries published by name, the shell command. The loading and the changes
run on both back ends (PostgreSQL on the store tests' throw-away server)."""

from __future__ import annotations

import concurrent.futures
import json
import pickle
import subprocess
import sys
import urllib.parse

import pytest
from distributed import Client

import tavro
import tavro.store
from tavro import distributed as td
from tavro.distributed import _shards
from tavro._synthetic import moved_copies, moved_record
# The cluster of three workers and the records of the shared prints, as the distributed tests
# make them (imported fixtures are this module's own, one of each for the module).
from test_distributed import TIMEOUT, _cluster, _kill_during_search, client, prints  # noqa: F401
from conftest import PASSWORD
from test_store import _sql

CORRUPT = "2002-105_3-02"  # its bytes are changed in the store behind its checksum


@pytest.fixture(scope="module")
def entries(prints):
    """About 1300 (id, template) pairs: every shared record and 7 turned and shifted copies."""
    out = {}
    for k, (name, record) in enumerate(prints.items()):
        out[f"{name}-00"] = record
        out.update((f"{name}-{j:02d}", c) for j, c in enumerate(moved_copies(record, 7, k), 1))
    return out


def make_store(url, entries) -> str:
    """A store of the entries, one of them (CORRUPT) with its stored bytes changed."""
    with tavro.store.open(url) as store:
        store.enroll_many(list(entries.items()))
    changed = moved_record(entries[CORRUPT], 3, 1, 1)
    _sql(url.removeprefix("sqlite:///"), "UPDATE tavro_templates SET template = ? WHERE id = ?",
         (changed, CORRUPT))
    return url


def new_store(request, backend, path, entries) -> str:
    if backend == "sqlite":
        return make_store(f"sqlite:///{path}", entries)
    return make_store(request.getfixturevalue("postgres").new_database(), entries)


@pytest.fixture(scope="module")
def store_url(entries, tmp_path_factory):
    return make_store(f"sqlite:///{tmp_path_factory.mktemp('store') / 'gallery.db'}", entries)


def expected(entries, probe, top, level=4, rotations=False):
    """The single-machine ranking of the entries (CORRUPT left out), equal scores by id."""
    ids = sorted(i for i in entries if i != CORRUPT)
    g = tavro.Gallery([entries[i] for i in ids])
    every = g.search(probe, len(g), level=level, rotations=rotations, threads=4)
    ranked = sorted(((ids[c.index], c.score, c.matched) for c in every), key=lambda c: (-c[1], c[0]))
    return [td.Candidate(*c) for c in ranked[:top]]


def probes_of(prints):
    names = list(prints)
    return [prints[names[3]], prints[names[100]], moved_record(prints[names[40]], -8, 6, -4)]


def balanced(client, gallery) -> bool:
    """No worker holds more than one shard per thread above the least loaded one."""
    threads = client.nthreads()
    load = {w: 0 for w in threads}
    for holders in gallery.placement:
        for w in holders:
            load[w] += 1
    per_thread = [load[w] / threads[w] for w in threads]
    return max(per_thread) - min(per_thread) <= 1


@pytest.mark.parametrize("backend, shards, replicas, compact",
                         [("sqlite", None, 1, False), ("postgresql", 5, 2, True)])
def test_store_loaded_top_k_equals_the_single_machine_search(request, client, store_url, entries,
                                                              prints, backend, shards,
                                                              replicas, compact):
    if backend != "sqlite":
        store_url = new_store(request, backend, None, entries)
    with pytest.warns(UserWarning, match=CORRUPT):  # the client's own look at the store
        tavro.store.open(store_url).load()
    gallery = td.Gallery.from_store(client, store_url, shards, replicas=replicas, timeout=TIMEOUT,
                                    compact=compact)
    assert gallery.shards == (shards or 3) and len(gallery) == len(entries) - 1
    assert [i for i, _ in gallery.left_out] == [CORRUPT] and "checksum" in gallery.left_out[0][1]
    assert all(len(set(h)) == replicas for h in gallery.placement) and balanced(client, gallery)
    probes = probes_of(prints) + [entries[CORRUPT]]
    for level, rotations, top in [(4, False, 10), (8, True, 25), (1, False, 3000)]:
        found = gallery.identify_many(probes, top, level, rotations, timeout=TIMEOUT)
        assert found == [expected(entries, p, top, level, rotations) for p in probes]
    assert CORRUPT not in {c.id for c in found[-1]}  # every entry but the changed one
    assert gallery.store in repr(gallery) and gallery.store == tavro.store.open(store_url).url
    shown = repr(gallery) + gallery.store
    assert PASSWORD not in shown and urllib.parse.quote(PASSWORD, safe="") not in shown
    gallery.close()


def test_a_shard_lost_mid_search_is_loaded_again_from_the_store(store_url, entries, prints):
    probes = list(prints.values())[::16]  # 10 probes, several tasks per shard
    want = [expected(entries, p, 5) for p in probes]
    with _cluster(3) as cluster, Client(cluster) as c:
        c.wait_for_workers(3, timeout=TIMEOUT)
        gallery = td.Gallery.from_store(c, store_url, replicas=1, timeout=TIMEOUT)
        counts = [len(gallery)] + [s.count for s in gallery._shards]
        victim = gallery.placement[1][0]
        loaded = gallery._shards[1].copies[0].future.key
        assert _kill_during_search(c, gallery, probes, victim) == want
        assert gallery._shards[1].copies[0].future.key != loaded  # read again from the store
        assert victim not in {w for h in gallery.placement for w in h}
        assert all(len(h) == 1 for h in gallery.placement)
        assert [len(gallery)] + [s.count for s in gallery._shards] == counts
        # The nanny's new worker joins: the next search evens the placement out again.
        c.wait_for_workers(3, timeout=TIMEOUT)
        assert gallery.identify_many(probes[:3], 5, timeout=TIMEOUT) == want[:3]
        assert balanced(c, gallery)


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_changes_during_a_batch_of_searches(request, client, entries, prints, tmp_path, backend):
    url = new_store(request, backend, tmp_path / "live.db", entries)
    gallery = td.Gallery.from_store(client, url, replicas=2, timeout=TIMEOUT)
    names = list(prints)
    probes = [prints[n] for n in names[::4]]  # 40 probes
    before = set(entries) - {CORRUPT}
    added = {f"new-{k:02d}": moved_copies(prints[names[k * 7]], 1, 500 + k)[0] for k in range(12)}
    removed = [f"{names[k * 9]}-00" for k in range(12)]
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        batch = pool.submit(gallery.identify_many, probes, 8, timeout=TIMEOUT)
        for (new, template), old in zip(added.items(), removed):
            gallery.add(new, template)
            # A search started after the call returns sees the change.
            seen = {c.id: c.score for c in gallery.identify(template, 10 ** 6, timeout=TIMEOUT)}
            assert seen[new] == tavro.match(template, template).score
            gallery.remove(old)
            assert old not in {c.id for c in gallery.identify(entries[old], 10 ** 6)}
        found = batch.result(timeout=TIMEOUT)
    for got in found:  # each answer ranked, from the entries there were or were added
        assert {c.id for c in got} <= before | set(added)
        assert got == sorted(got, key=lambda c: (-c.score, c.id))
    now = {i: t for i, t in {**entries, **added}.items() if i not in removed}
    assert gallery.identify_many(probes[:6], 8, timeout=TIMEOUT) == \
        [expected(now, p, 8) for p in probes[:6]]
    # A replacement; and what the store refuses changes neither the store nor the shards.
    replaced = entries[names[60] + "-00"]
    gallery.add("new-00", replaced, replace=True)
    seen = {c.id: c.score for c in gallery.identify(replaced, 10 ** 6)}
    assert seen["new-00"] == seen[names[60] + "-00"] == tavro.match(replaced, replaced).score
    for call, error, words in [
        (lambda: gallery.add("new-01", entries[names[61] + "-00"]), tavro.store.StoreError, "id exists"),
        (lambda: gallery.add("bad", b"FMR\0" + bytes(40)), tavro.store.StoreError, "refused|shorter"),
        (lambda: gallery.remove(removed[0]), KeyError, removed[0]),
    ]:
        with pytest.raises(error, match=words):
            call()
    now["new-00"] = entries[names[60] + "-00"]
    assert len(gallery) == len(now) - 1 == len(tavro.store.open(url)) - 1
    # The changes are in the store: a gallery loaded afresh gives the same answers.
    again = td.Gallery.from_store(client, url, 4, timeout=TIMEOUT)
    want = [expected(now, p, 8) for p in probes[:6]]
    assert again.identify_many(probes[:6], 8) == want == gallery.identify_many(probes[:6], 8)
    with pytest.raises(RuntimeError, match="from a store"):
        td.Gallery.scatter(client, [entries[names[0] + "-00"]], ["a"]).add("b", entries[names[1] + "-00"])
    again.close()
    gallery.close()


def test_a_change_made_while_a_shard_is_loaded_again_reaches_the_new_copy(client, entries, prints,
                                                                          tmp_path):
    url = make_store(f"sqlite:///{tmp_path / 'reload.db'}", entries)
    gallery = td.Gallery.from_store(client, url, timeout=TIMEOUT)
    new, template = "reload-new", moved_copies(list(prints.values())[5], 1, 77)[0]
    k = tavro.store.shard_of(new, gallery.shards)
    old = gallery._shards[k].copies[0]
    target = next(w for w in sorted(client.nthreads()) if w != old.worker)
    read = tmp_path / "read"

    def slow(dask_worker):  # the store read, then a pause before the shard is handed over
        import time as _time

        import tavro.store as _store

        load = _store.Store.load

        def slowly(self, *args, **kwargs):
            gallery = load(self, *args, **kwargs)
            read.touch()
            _time.sleep(3)
            return gallery

        _store.Store.load, _store.Store.quick_load = slowly, load

    def restore(dask_worker):
        import tavro.store as _store

        _store.Store.load = _store.Store.quick_load

    client.run(slow, workers=[target])
    try:
        old.alive = False  # as when its worker is lost
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            loading = pool.submit(gallery._rebuild, k, None, target)
            while not read.exists():
                assert not loading.done(), loading.result()
            gallery.add(new, template)  # the store is written after the load read it
            copy = loading.result(timeout=TIMEOUT)
    finally:
        client.run(restore, workers=[target])
    assert copy.worker == target and gallery._shards[k].copies == [copy]
    assert new in {c.id for c in gallery.identify(template, 10 ** 6, timeout=TIMEOUT)}
    gallery.close()


# Changes to one shard against a gallery made of the same entries; with a threshold of 3
# changes the shard folds its changes into a new base part way through.
@pytest.mark.parametrize("fold_at", [None, 3])
def test_a_shard_takes_changes_as_a_gallery_of_the_same_entries(entries, prints, monkeypatch,
                                                                 fold_at):
    if fold_at is not None:
        monkeypatch.setattr(_shards, "_FOLD_AT_LEAST", fold_at)
        monkeypatch.setattr(_shards, "_FOLD_FRACTION", 10 ** 6)
    ids = sorted(entries)[:200]
    held = {i: entries[i] for i in ids}
    base = tavro.Gallery([held[i] for i in ids])
    shard = _shards._Shard(base, ids, [])
    probe = tavro.read_template(entries[ids[20]])
    extra = list(prints.values())
    steps = [("add", "000-first", extra[1]), ("remove", ids[20], None), ("add", ids[21], extra[2]),
             ("remove", "000-first", None), ("add", "zzz-last", extra[3]), ("remove", "absent", None),
             ("add", ids[20], entries[ids[20]]), ("remove", ids[0], None)]
    for what, i, t in steps:
        if what == "add":
            shard.change([(i, t)], [])
            held[i] = t
        else:
            shard.change([], [i])
            held.pop(i, None)
        order = sorted(held)
        local = tavro.Gallery([held[k] for k in order])
        for top in (1, 7, 300):
            want = [(order[c.index], c.score, c.matched) for c in local.search(probe, top)]
            assert shard.search(probe, top, 4, False, 2) == want, (what, i, top)
        assert len(shard) == len(held)
        moved = pickle.loads(pickle.dumps(shard))  # as when Dask moves it to another worker
        assert moved.search(probe, 300, 4, False, 2) == shard.search(probe, 300, 4, False, 2)
    assert (shard.state.base is not base) == (fold_at == 3)


def test_a_published_gallery_is_found_by_a_later_client(store_url, entries, prints):
    probes = probes_of(prints)
    want = [expected(entries, p, 6) for p in probes]
    with _cluster(2) as cluster:
        with Client(cluster) as first:
            gallery = td.Gallery.from_store(first, store_url, timeout=TIMEOUT)
            gallery.publish("enrolled")
            with pytest.raises(ValueError, match="already published"):
                gallery.publish("enrolled")
            assert gallery.name == "enrolled"
        with Client(cluster) as later:  # the first client has gone, its gallery stays
            found = td.Gallery.attach(later, "enrolled")
            assert len(found) == len(entries) - 1 and found.store == store_url
            assert found.identify_many(probes, 6, timeout=TIMEOUT) == want
            assert [i for i, _ in found.left_out] == [CORRUPT]
            with pytest.raises(LookupError, match="no gallery is published as 'other'"):
                td.Gallery.attach(later, "other")
            later.publish_dataset([1, 2], name="numbers")
            with pytest.raises(LookupError, match="not a tavro gallery"):
                td.Gallery.attach(later, "numbers")
            found.unpublish()
            with pytest.raises(LookupError):
                td.Gallery.attach(later, "enrolled")


def test_the_shell_command_with_a_store(client, store_url, entries, prints, tmp_path):
    probe = tmp_path / "probe.iso"
    record = list(prints.values())[30]
    probe.write_bytes(record)
    address = client.scheduler.address

    def run(*args):
        return subprocess.run([sys.executable, "-m", "tavro.distributed", "identify", *map(str, args)],
                              capture_output=True, text=True, timeout=TIMEOUT)

    want = [(c.id, c.score, c.matched) for c in expected(entries, record, 5)]
    for args in [("--store", store_url), ("--store", store_url, "--name", "cli"), ("--name", "cli")]:
        done = run("--scheduler", address, probe, *args, "--top", "5", "--json")
        assert done.returncode == 0, done.stderr
        report = json.loads(done.stdout)
        assert [(c["template"], c["score"], c["match"]) for c in report["candidates"]] == want
        assert report["gallery"] == len(entries) - 1 and report["shards"] == 3
        assert [x["template"] for x in report["left_out"]] == [CORRUPT]
    assert "it stays on the cluster" not in done.stderr and "searching the gallery published" in done.stderr
    assert td.Gallery.attach(client, "cli").identify(record, 5) == expected(entries, record, 5)
    for args, status, words in [
        (("--name", "none"), 1, "no gallery is published as 'none'"),
        ((), 2, "give a gallery folder"),
        ((tmp_path, "--store", store_url), 2, "only one"),
        (("--name", "cli", "--store", f"sqlite:///{tmp_path / 'other.db'}"), 1, "holds the store"),
        (("--store", "mysql://u:secret@h/db"), 1, "mysql"),
    ]:
        done = run("--scheduler", address, probe, *args)
        assert done.returncode == status and words in done.stderr, done.stderr
        assert "secret" not in done.stderr
    client.unpublish_dataset("cli")


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_the_workers_leave_out_tampered_rows_and_load_the_rest(request, client, prints, tmp_path,
                                                              backend):
    from test_store import _reasons_match, _tamper

    url = str(tmp_path / "tampered.db") if backend == "sqlite" else \
        request.getfixturevalue("postgres").new_database()
    records = list(prints.values())[::8][:6]  # six fingers
    loads, bad = _tamper(url, records)
    gallery = td.Gallery.from_store(client, url, 3, timeout=TIMEOUT)
    assert len(gallery) == len(loads) and _reasons_match(gallery.left_out, bad)
    found = gallery.identify_many(records[:4], 1, timeout=TIMEOUT)
    assert [c[0].id for c in found] == ["a", "b", "c", "d"]
    gallery.close()


def test_the_shell_command_escapes_ids_in_its_text_output(client, prints, tmp_path):
    url = str(tmp_path / "hostile.db")
    records = list(prints.values())[::8][:3]
    hostile = {"forged\n  1  line": "forged\\n  1  line", "esc\x1b[2J": "esc\\x1b[2J",
               "back\\slash\u009b": "back\\\\slash\\xc2\\x9b"}
    with tavro.store.open(url) as store:
        store.enroll_many(list(zip(hostile, records)))
    probe = tmp_path / "probe.iso"
    probe.write_bytes(records[0])
    done = subprocess.run([sys.executable, "-m", "tavro.distributed", "identify", "--scheduler",
                           client.scheduler.address, str(probe), "--store", url, "--top", "3"],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 4 and lines[0].split()[1:3] == ["forged\\n", "1"]
    assert sorted(line[5:55].rstrip() for line in lines[:3]) == sorted(hostile.values())
    assert not any(c < " " and c != "\n" or "\x7f" <= c <= "\x9f" for c in done.stdout)
