"""The enrolment store on both back ends: entries, shards, refusals, checksums, bound parameters,
passwords kept out of messages, crash safety and concurrent writers.

The PostgreSQL cases run on the session's throw-away server (conftest.py's ``postgres``).
Without PostgreSQL they skip, unless TAVRO_REQUIRE_POSTGRES=1 (as in CI) makes that a failure.
"""

from __future__ import annotations

import glob
import hashlib
import json
import os
import pickle
import re
import signal
import sqlite3
import stat
import subprocess
import sys
import textwrap
import time
import traceback
import urllib.parse
import warnings

import numpy as np
import pytest

import tavro
from conftest import PASSWORD, REPOSITORY, _free_port
from tavro import store as ts
from tavro.store._url import redact, url_secrets

BACKENDS = ["sqlite", "postgresql"]


@pytest.fixture(params=BACKENDS)
def url(request, tmp_path) -> str:
    if request.param == "sqlite":
        return str(tmp_path / "store.db")
    return request.getfixturevalue("postgres").new_database()


def _sql(url: str, statement: str, params: tuple = ()) -> list:
    """Runs one statement on the store's database directly, past the store."""
    if url.startswith("postgresql://"):
        import psycopg2

        conn = psycopg2.connect(url)
        try:
            with conn, conn.cursor() as cur:
                cur.execute(statement.replace("?", "%s"), params)
                return cur.fetchall() if cur.description else []
        finally:
            conn.close()
    conn = sqlite3.connect(url)
    try:
        with conn:
            return conn.execute(statement, params).fetchall()
    finally:
        conn.close()


# --- the shared prints -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def images(data):
    folder = data / "fvc2002-db1b" / "pgm"
    return [tavro.load_image(folder / f"{finger}_1.pgm") for finger in range(101, 107)]


@pytest.fixture(scope="module")
def records(images):
    return [tavro.extract(image) for image in images]


# Ids that sort differently bytewise and by a language's rules (upper case, accents, digits).
IDS = ["Zoe", "alice", "\u00c9mile", "_bob", "10", "9", "zed", "Ada"]


def test_entries_are_stored_got_removed_and_iterated_in_id_order(url, records, images):
    with ts.open(url) as store:
        for k, id in enumerate(IDS[:-1]):
            store.enroll(id, records[k % len(records)], finger=k % 11 or None,
                         label=f"label {k}" if k % 2 else None)
        made = store.enroll(IDS[-1], images[0], finger=0, label="from an image")
        assert made.template == records[0]  # an image is extracted first
        assert len(store) == len(IDS)
        assert [e.id for e in store] == sorted(IDS, key=lambda i: i.encode("utf-8"))

    with ts.open(url) as store:  # everything is there after a reopen
        entry = store.get("alice")
        template = tavro.read_template(records[1])
        assert entry.template == records[1]
        assert (entry.outcome, entry.format, entry.minutiae) == \
               (tavro.ReaderOutcome.ISO_PLAIN, template.format, len(template))
        assert (entry.finger, entry.label) == (1, "label 1")
        assert entry.sha256 == hashlib.sha256(records[1]).hexdigest() and entry.intact
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", entry.enrolled_at)
        assert (store.get("Zoe").finger, store.get("Zoe").label) == (None, None)
        assert store.get("Ada") == made

        store.remove("alice")
        assert len(store) == len(IDS) - 1 and "alice" not in store and "Zoe" in store
        for missing in (store.get, store.remove):
            with pytest.raises(KeyError):
                missing("alice")
        # Reads and writes between the entries an iteration gives.
        for k, entry in enumerate(store):
            assert len(store) == len(IDS) - 1 - k
            store.remove(entry.id)
        assert len(store) == 0


def test_shards_split_every_id_once_by_the_stable_hash(url, records, monkeypatch):
    ids = [f"person-{k:03d}" for k in range(60)]
    # A shard's templates fetched a few ids at a time: the batches keep the id order.
    monkeypatch.setattr(ts, "_SHARD_BATCH", 7)
    with ts.open(url) as store:
        store.enroll_many([(id, records[k % len(records)]) for k, id in enumerate(ids)])
        whole = store.load()
        assert list(whole.ids) == ids and len(whole) == len(ids)
        # A search's index names the id the gallery gives back.
        best = whole.search(records[2], top=1)[0]
        assert store.get(whole.ids[best.index]).template == records[2]

        shards = [store.load(shard=k, shards=3) for k in range(3)]
        seen = [id for gallery in shards for id in gallery.ids]
        assert sorted(seen) == ids and len(seen) == len(set(seen))
        for k, gallery in enumerate(shards):
            assert list(gallery.ids) == sorted(gallery.ids)
            for index, id in enumerate(gallery.ids):
                digest = hashlib.sha256(id.encode("utf-8")).digest()
                assert int.from_bytes(digest[:8], "big") % 3 == k == ts.shard_of(id, 3)
                assert gallery.template_bytes(index) == store.get(id).template
        for shard, shards_ in [(3, 3), (-1, 2), (0, 0)]:
            with pytest.raises(ValueError):
                store.load(shard=shard, shards=shards_)

    again = pickle.loads(pickle.dumps(shards[1]))
    assert again.ids == shards[1].ids and len(again) == len(shards[1])
    # The hash itself, fixed for every machine and both languages.
    assert [ts.shard_of(i, 7) for i in ("a", "person-000", "\u00c9mile")] == \
           [int.from_bytes(hashlib.sha256(i.encode()).digest()[:8], "big") % 7
            for i in ("a", "person-000", "\u00c9mile")]


def test_a_shard_is_read_from_one_state_of_the_store(url, records, monkeypatch):
    ids = [f"person-{k:03d}" for k in range(40)]
    with ts.open(url) as store:
        store.enroll_many([(id, records[k % len(records)]) for k, id in enumerate(ids)])
        expected = list(store.load(shard=1, shards=2).ids)
    # Another client removes the shard's last entry and adds one to it while the first batch of
    # its templates is being read: the load gives the shard as it was when it began.
    added = next(f"new-{k}" for k in range(100) if ts.shard_of(f"new-{k}", 2) == 1)
    monkeypatch.setattr(ts, "_SHARD_BATCH", 3)
    rows = ts.Store._shard_rows

    def meddled(read, shard, shards):
        for k, row in enumerate(rows(read, shard, shards)):
            if k == 0:
                with ts.open(url) as other:
                    other.remove(expected[-1])
                    other.enroll(added, records[0])
            yield row

    monkeypatch.setattr(ts.Store, "_shard_rows", staticmethod(meddled))
    with ts.open(url) as store:
        assert list(store.load(shard=1, shards=2).ids) == expected
        monkeypatch.setattr(ts.Store, "_shard_rows", staticmethod(rows))
        assert added in store.load(shard=1, shards=2).ids and expected[-1] not in store


def test_a_gallery_gives_back_the_ids_of_the_templates_it_kept(records):
    gallery = tavro.Gallery([records[0], b"not a template", records[1]], ids=["a", "b", "c"],
                            skip_refused=True)
    assert gallery.ids == ("a", "c")
    again = pickle.loads(pickle.dumps(gallery))
    assert again.ids == ("a", "c") and again.template_bytes(1) == records[1]
    assert tavro.Gallery(records[:2]).ids is None
    with pytest.raises(ValueError, match="1 ids for 2 templates"):
        tavro.Gallery(records[:2], ids=["a"])


@pytest.mark.parametrize("bad, code, words", [
    (b"", -3, "shorter than its header"),
    (b"FMR\x00 20\x00\x00\x01\x00", -3, "shorter than its header"),
    (b"x" * 256, -1, "neither a standard record"),
    (np.full((300, 300), 200, np.uint8), tavro.NO_FINGER, "no finger"),
])
def test_refused_templates_are_not_stored(url, records, bad, code, words):
    with ts.open(url) as store:
        store.enroll("kept", records[0])
        with pytest.raises(ts.StoreError, match=words) as e:
            store.enroll("bad", bad)
        assert e.value.code == code and "'bad'" in str(e.value)
        # One bad item refuses the whole batch.
        with pytest.raises(ts.StoreError, match=words):
            store.enroll_many([(f"n{k}", records[1]) for k in range(700)] + [("bad", bad)])
        assert [e.id for e in store] == ["kept"]


@pytest.mark.parametrize("threads", [1, 3])
def test_a_batch_of_images_is_extracted_in_order(tmp_path, images, records, threads):
    blank = np.full((300, 300), 200, np.uint8)
    items = [(f"p{k}", image, k) for k, image in enumerate(images)]
    with ts.open(tmp_path / "s.db") as store:
        with pytest.raises(ts.StoreError, match="'blank' not enrolled: extraction failed"):
            store.enroll_many(items[:3] + [("blank", blank)] + items[3:], threads=threads)
        assert len(store) == 0
        assert store.enroll_many(items + [("t", records[0])], threads=threads) == len(items) + 1
        assert [(e.id, e.template, e.finger) for e in store][:-1] == \
               [(f"p{k}", r, k) for k, r in enumerate(records)]


@pytest.mark.parametrize("args, kwargs, error, words", [
    (("", b""), {}, ValueError, "empty"),
    ((7, b""), {}, TypeError, "must be a string"),
    (("a\x00b", b""), {}, ValueError, "NUL"),
    (("a", "print.png"), {}, TypeError, "tavro.load_image"),
    (("a", None), {"finger": 11}, ValueError, "finger"),
    (("a", None), {"label": b"bytes"}, TypeError, "label"),
])
def test_wrong_arguments_are_refused_before_anything_is_written(tmp_path, args, kwargs, error,
                                                               words):
    with ts.open(tmp_path / "s.db") as store:
        with pytest.raises(error, match=words):
            store.enroll(*args, **kwargs)
        assert len(store) == 0


def test_an_existing_id_is_refused_unless_replaced(url, records):
    with ts.open(url) as store:
        store.enroll("a", records[0], label="first")
        with pytest.raises(ts.StoreError, match="id exists: 'a'"):
            store.enroll("a", records[1])
        with pytest.raises(ts.StoreError, match="id exists: 'a'"):
            store.enroll_many([("b", records[1]), ("a", records[1])])
        with pytest.raises(ts.StoreError, match="'c' given twice"):
            store.enroll_many([("c", records[1]), ("c", records[2])], replace=True)
        assert [(e.id, e.template, e.label) for e in store] == [("a", records[0], "first")]

        store.enroll("a", records[1], replace=True)
        assert store.get("a").template == records[1] and store.get("a").label is None
        assert store.enroll_many([("a", records[2]), ("b", records[3])], replace=True) == 2
        assert [(e.id, e.template) for e in store] == [("a", records[2]), ("b", records[3])]


def test_an_entry_whose_bytes_changed_is_left_out_and_named(url, records):
    with ts.open(url) as store:
        store.enroll_many([(f"e{k}", r) for k, r in enumerate(records[:4])])
    # Another valid record in place of e1's bytes, and e3's bytes cut short.
    _sql(url, "UPDATE tavro_templates SET template = ? WHERE id = ?", (records[5], "e1"))
    _sql(url, "UPDATE tavro_templates SET template = ? WHERE id = ?", (records[3][:40], "e3"))
    with ts.open(url) as store:
        assert not store.get("e1").intact
        with pytest.warns(ts.StoreWarning, match=r"'e1': checksum mismatch.*'e3': checksum"):
            gallery = store.load()
    assert gallery.ids == ("e0", "e2")
    assert [id for id, _why in gallery.left_out] == ["e1", "e3"]
    top = gallery.search(records[5], top=len(gallery))
    assert all(gallery.template_bytes(c.index) != records[5] for c in top)
    # A shard's load names the changed entries of that shard only.
    with ts.open(url) as store, warnings.catch_warnings():
        warnings.simplefilter("ignore", ts.StoreWarning)
        halves = [store.load(shard=k, shards=2) for k in range(2)]
    for k, half in enumerate(halves):
        assert list(half.ids) == [i for i in ("e0", "e2") if ts.shard_of(i, 2) == k]
        assert [id for id, _why in half.left_out] == \
               [i for i in ("e1", "e3") if ts.shard_of(i, 2) == k]


def test_shards_loaded_in_one_pass_equal_their_single_loads(url, records, monkeypatch):
    ids = [f"p{k:02d}" for k in range(40)]
    monkeypatch.setattr(ts, "_SHARD_BATCH", 7)
    with ts.open(url) as store:
        store.enroll_many([(id, records[k % len(records)]) for k, id in enumerate(ids)])
    # One entry's bytes changed under its checksum, one entry's bytes (and checksum) replaced by
    # bytes the reader refuses.
    _sql(url, "UPDATE tavro_templates SET template = ? WHERE id = ?", (records[5], "p03"))
    _sql(url, "UPDATE tavro_templates SET template = ?, sha256 = ? WHERE id = ?",
         (b"junk", hashlib.sha256(b"junk").hexdigest(), "p10"))

    def loaded(load):
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            galleries = load()
        return galleries, [str(w.message) for w in said if w.category is ts.StoreWarning]

    with ts.open(url) as store:
        for wanted, of in [([3, 0, 2], 4), ([1], 4), (list(range(5)), 5), ([0], 1), ([], 3)]:
            together, said = loaded(lambda: store.load_shards(wanted, of=of))
            alone, said_alone = loaded(lambda: [store.load(shard=k, shards=of) for k in wanted])
            assert list(together) == wanted and said == said_alone
            for gallery, single in zip(together.values(), alone):
                assert gallery.ids == single.ids and gallery.left_out == single.left_out
                assert [gallery.template_bytes(i) for i in range(len(gallery))] == \
                       [single.template_bytes(i) for i in range(len(single))]
        with pytest.warns(ts.StoreWarning):
            everything = store.load_shards(range(4), of=4)
        assert sorted(i for g in everything.values() for i in g.ids) == \
               [i for i in ids if i not in ("p03", "p10")]
        bad = sorted(x for g in everything.values() for x in g.left_out)
        assert [id for id, _why in bad] == ["p03", "p10"]
        assert bad[0][1].startswith("checksum mismatch") and bad[1][1].startswith("template refused")
        for wanted, of in [([0, 0], 2), ([2], 2), ([-1], 2), ([True], 2), ([0], 0)]:
            with pytest.raises(ValueError):
                store.load_shards(wanted, of=of)


HOSTILE = ["x'); DROP TABLE tavro_templates; --", 'say "hi"', "?", "%s", "%(id)s", "a\\b",
           "line\nbreak", "\U0001f44d", " "]


def test_ids_and_labels_reach_the_database_verbatim(url, records):
    with ts.open(url) as store:
        for k, text in enumerate(HOSTILE):
            store.enroll(text, records[k % len(records)], label=text)
        store.enroll_many([(f"many {t}", records[0], None, t) for t in HOSTILE])
        assert len(store) == 2 * len(HOSTILE)
        for text in HOSTILE:
            assert store.get(text).label == text and store.get(f"many {text}").label == text
        store.remove(HOSTILE[0])
        assert HOSTILE[0] not in store and len(store) == 2 * len(HOSTILE) - 1
    assert _sql(url, "SELECT COUNT(*) FROM tavro_templates") == [(2 * len(HOSTILE) - 1,)]


def _everything_said(e: BaseException) -> str:
    return "".join(traceback.format_exception(type(e), e, e.__traceback__)) + repr(e)


def _what_the_error_holds(e: BaseException) -> str:
    """The messages and reprs of the error and of every exception chained to it."""
    said = []
    while e is not None:
        said += [str(e), repr(e)]
        e = e.__cause__ or e.__context__
    return "\n".join(said)


def test_a_password_never_appears_in_a_message(postgres):
    good = postgres.new_database()
    dbname = good.rsplit("/", 1)[1]
    closed = _free_port()
    cases = [
        (postgres.url(dbname, password="wrong-" + PASSWORD), "password authentication failed"),
        (f"postgresql://tavro:{urllib.parse.quote(PASSWORD)}x@127.0.0.1:{closed}/{dbname}",
         "cannot open store"),
        # A '%' the client library would refuse, quoting the password.
        (f"postgresql://tavro:{PASSWORD}x@127.0.0.1:{closed}/{dbname}",
         "a password holds a % without two hexadecimal digits"),
    ]
    for url, words in cases:
        with pytest.raises(ts.StoreError, match=words) as e:
            ts.open(url, timeout=2)
        said = _everything_said(e.value)
        assert "***" in str(e.value)
        for secret in (PASSWORD, "wrong-", "s3cr3t"):
            assert secret not in said
    with ts.open(good) as store:
        assert "s3cr3t" not in repr(store) + store.url and ":***@" in store.url
    # The password as a query parameter, its name percent-encoded or not: the client library
    # takes it, and nothing shows it.
    encoded = urllib.parse.quote(PASSWORD, safe="")
    at = f"postgresql://tavro@127.0.0.1:{postgres.port}/{dbname}"
    for url in (f"{at}?pass%77ord={encoded}", f"{at}?sslmode=disable&password={encoded}"):
        with ts.open(url) as store:
            assert "s3cr3t" not in repr(store) + store.url and "=***" in store.url
        with pytest.raises(ts.StoreError, match="password authentication failed") as e:
            ts.open(url.replace(encoded, "wrong-" + encoded), timeout=2)
        assert "s3cr3t" not in _what_the_error_holds(e.value)


def test_the_tool_hides_a_password_in_every_form_the_client_library_takes(postgres, tool):
    dbname = postgres.new_database().rsplit("/", 1)[1]
    encoded = urllib.parse.quote(PASSWORD, safe="")
    at = f"postgresql://tavro@127.0.0.1:{postgres.port}/{dbname}"
    for url in (f"{at}?pass%77ord={encoded}", f"{at}?password%3D{encoded}",
                f"{at}?password={encoded}&password={encoded}"):
        for args in (("store-info", url), ("store-info", url, "--json")):
            done = tool(*args, check=False)
            said = done.stdout + done.stderr
            assert "s3cr3t" not in said and "***" in said, said


# The table the tool's tests read too: each URL's shown form, its passwords, and whether it is
# refused.
_URL_CASES = json.loads((REPOSITORY / "tests" / "tools" / "store_urls.json").read_text())["cases"]


@pytest.mark.parametrize("case", _URL_CASES, ids=[c["url"] for c in _URL_CASES])
def test_every_password_the_client_library_would_take_is_hidden(case, monkeypatch, tmp_path):
    url = case["url"]
    found = url_secrets(url)
    assert (found.shown, sorted(found.secrets)) == (case["shown"], sorted(case["secrets"]))
    for secret in found.secrets:
        assert secret not in found.shown
    postgres = url.lower().startswith(("postgresql://", "postgres://"))
    if case["refused"]:
        with pytest.raises(ts.StoreError) as e:
            ts.open(url)
        assert case["shown"] in str(e.value)
        said = _what_the_error_holds(e.value)
        for secret in found.secrets:
            assert secret not in said
    elif postgres:
        assert found.refusal == ""
    else:
        monkeypatch.chdir(tmp_path)
        ts.open(url).close()


def test_the_client_librarys_own_messages_are_cleaned():
    pytest.importorskip("psycopg2")
    # The library cannot read these URLs, and quotes them whole in its reason.
    for url in ("postgresql://ann:hunter2@[::1]x/tavro?password=hunter3",
                "postgresql://ann:hunt%65r2@[::1]x/tavro?pass%77ord=hunter3"):
        with pytest.raises(ts.StoreError, match="unexpected character") as e:
            ts.open(url)
        assert redact(url) in str(e.value)
        said = _what_the_error_holds(e.value)
        for secret in ("hunter2", "hunt%65r2", "hunter3"):
            assert secret not in said
    # Options psycopg2 cannot give back as text: a StoreError too, naming no password.
    with pytest.raises(ts.StoreError, match="not UTF-8 text") as e:
        ts.open("postgresql://ann:hunter2%ff@db/tavro")
    assert "hunter2" not in _what_the_error_holds(e.value)


def test_a_sqlite_store_is_readable_by_its_owner_only_at_every_url_form(tmp_path, monkeypatch,
                                                                       records):
    monkeypatch.chdir(tmp_path)
    old = os.umask(0)
    try:
        for url, path in [("plain.db", tmp_path / "plain.db"),
                          ("sqlite:///rel.db", tmp_path / "rel.db"),
                          (f"sqlite:///{tmp_path}/abs.db", tmp_path / "abs.db")]:
            with ts.open(url) as store:
                store.enroll("a", records[0])
                assert store.backend == "sqlite"
                for made in [path, *glob.glob(f"{path}-*")]:
                    assert os.stat(made).st_mode & 0o777 == 0o600, made
            with ts.open(path) as store:
                assert len(store) == 1
    finally:
        os.umask(old)
    for url in ("sqlite://host/x.db", "sqlite:///", "postgresql://tavro:s3cr3t/pw@127.0.0.1:1/x",
                f"mysql://tavro:{PASSWORD}@db.example/x"):
        with pytest.raises(ts.StoreError, match="URL") as e:
            ts.open(url)
        assert "s3cr3t" not in _everything_said(e.value)
    assert "tavro:***@db.example" in str(e.value) and "unknown scheme 'mysql'" in str(e.value)
    # A file that is no database is refused and left as it was.
    other = tmp_path / "notes.txt"
    other.write_bytes(b"not a database " * 100)
    with pytest.raises(ts.StoreError, match="not a database"):
        ts.open(other)
    assert other.read_bytes() == b"not a database " * 100


def test_a_path_that_is_no_file_is_refused_and_nothing_made_beside_it(tmp_path, records):
    # A store is a regular file, or a symbolic link to one (followed).
    folder = tmp_path / "special"
    folder.mkdir()
    os.mkfifo(folder / "fifo")
    (folder / "dangling").symlink_to("missing.db")
    refused = {"fifo": "not a regular file (a device, FIFO or socket), not a store",
               "dangling": "a symbolic link to a missing file, not a store"}
    try:  # a device like /dev/null, where the tests may make one (as root)
        os.mknod(folder / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        refused["null"] = refused["fifo"]
    except PermissionError:
        pass
    for name, words in refused.items():
        for url in (folder / name, f"sqlite:///{folder / name}"):
            with pytest.raises(ts.StoreError, match=re.escape(words)):
                ts.open(url)
    assert sorted(os.listdir(folder)) == sorted(refused)

    with ts.open(tmp_path / "store.db") as store:
        store.enroll("a", records[0])
    (tmp_path / "link.db").symlink_to(tmp_path / "store.db")
    with ts.open(tmp_path / "link.db") as store:
        assert [e.id for e in store] == ["a"]


@pytest.mark.parametrize("version_rows, column, words", [
    ([(2,)], "integer", "schema version 2, newer than this package reads"),
    ([(0,)], "integer", "schema version 0, which this package cannot migrate"),
    ([(1,), (1,)], "integer", "damaged schema version table"),
    # Read exactly, never truncated to 1 (a PostgreSQL column takes them once its type changes).
    ([(4294967297,)], "bigint", "schema version 4294967297, newer than this package reads"),
    ([(1.5,)], "numeric", "the version '1.5' is not an integer"),
])
def test_a_schema_version_this_package_does_not_read_is_refused(url, version_rows, column, words):
    ts.open(url).close()
    if url.startswith("postgresql://"):
        _sql(url, f"ALTER TABLE tavro_schema ALTER COLUMN version TYPE {column}")
    _sql(url, "DELETE FROM tavro_schema")
    for row in version_rows:
        _sql(url, "INSERT INTO tavro_schema (version) VALUES (?)", row)
    with pytest.raises(ts.StoreError, match=words):
        ts.open(url)


# A child that enrols a large batch and says when half of it is written.
_CHILD = textwrap.dedent("""
    import sys, time
    from tavro import store as ts
    url, count, pause = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "pause"
    record = open(sys.argv[4], "rb").read()
    said = False
    def progress(done, total):
        global said
        if not said and done >= total // 2:
            said = True
            print("half", flush=True)
            if pause:
                time.sleep(120)
    with ts.open(url) as store:
        store.enroll_many([(f"batch-{k:06d}", record) for k in range(count)], progress=progress)
    """)


def _run_child(args: list[str]) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", _CHILD, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("pause", ["pause", "run"])
def test_a_batch_killed_midway_leaves_the_store_before_or_after(url, records, tmp_path, pause):
    count = 20000
    with ts.open(url) as store:
        store.enroll_many([(f"old-{k}", r) for k, r in enumerate(records)])
    record = tmp_path / "record.iso"
    record.write_bytes(records[0])
    child = _run_child([url, str(count), pause, str(record)])
    assert child.stdout.readline() == "half\n", child.stderr.read()
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=60)
    assert child.returncode == -signal.SIGKILL
    with ts.open(url, timeout=30) as store:
        n = len(store)
        assert n in (len(records), len(records) + count)
        if pause == "pause":
            assert n == len(records)
        assert all(entry.intact for entry in store)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert len(store.load()) == n


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_writer_waits_for_another_then_says_the_store_is_busy(backend, tmp_path, records,
                                                               request):
    if backend == "sqlite":
        url = str(tmp_path / "store.db")
        ts.open(url).close()
        holder = sqlite3.connect(url, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
    else:
        import psycopg2

        url = request.getfixturevalue("postgres").new_database()
        ts.open(url).close()
        holder = psycopg2.connect(url)
        holder.cursor().execute("LOCK TABLE tavro_templates IN EXCLUSIVE MODE")
    with ts.open(url, timeout=0.3) as store:
        start = time.monotonic()
        with pytest.raises(ts.StoreError, match="store is busy"):
            store.enroll("a", records[0])
        assert time.monotonic() - start >= 0.25
        holder.rollback() if backend == "postgresql" else holder.execute("ROLLBACK")
        store.enroll("a", records[0])
        assert len(store) == 1
    holder.close()


def test_clients_creating_one_new_store_at_once_all_succeed(url, records, tmp_path):
    record = tmp_path / "record.iso"
    record.write_bytes(records[0])
    script = ("import sys; from tavro import store as ts; "
              "s = ts.open(sys.argv[1], timeout=60); "
              "s.enroll(sys.argv[2], open(sys.argv[3], 'rb').read()); s.close()")
    clients = [subprocess.Popen([sys.executable, "-c", script, url, f"c{k}", str(record)],
                                stderr=subprocess.PIPE, text=True) for k in range(4)]
    errors = [c.communicate(timeout=120)[1] for c in clients]
    assert [c.returncode for c in clients] == [0] * 4, "\n".join(errors)
    with ts.open(url) as store:
        assert [e.id for e in store] == ["c0", "c1", "c2", "c3"]
    assert _sql(url, "SELECT version FROM tavro_schema") == [(1,)]


_WRITER = textwrap.dedent("""
    import sys
    from tavro import store as ts
    url, prefix, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
    record = open(sys.argv[4], "rb").read()
    try:
        with ts.open(url, timeout=timeout) as store:
            for batch in range(5):
                store.enroll_many([(f"{prefix}-{batch}-{k}", record) for k in range(2000)])
        print("ok")
    except ts.StoreError as e:
        print(e)
    """)


@pytest.mark.parametrize("timeout", [60.0, 0.0])
def test_two_processes_enrolling_at_once_both_succeed_or_one_is_busy(tmp_path, records, timeout):
    url = str(tmp_path / "store.db")
    ts.open(url).close()
    record = tmp_path / "record.iso"
    record.write_bytes(records[0])
    writers = [subprocess.Popen([sys.executable, "-c", _WRITER, url, name, str(timeout),
                                 str(record)], stdout=subprocess.PIPE, text=True)
               for name in ("first", "second")]
    said = [w.communicate(timeout=120)[0].strip() for w in writers]
    assert all(s == "ok" or s.startswith("store is busy") for s in said), said
    if timeout:
        assert said == ["ok", "ok"]
    with ts.open(url) as store:
        # Each writer's batches are all there up to the one that was busy, none half.
        names = [e.id.rsplit("-", 1)[0] for e in store]
        for batch in set(names):
            assert names.count(batch) == 2000


def test_the_tool_and_the_package_read_each_others_stores(url, records, tool, tmp_path):
    # The tool enrols files (ids from their names), the package adds entries of its own.
    names = IDS[:4]
    for name, record in zip(names, records):
        (tmp_path / f"{name}.iso").write_bytes(record)
    done = tool("enroll", url, *(tmp_path / f"{n}.iso" for n in names), "--id-from-name",
                "--finger", "3", "--label", "by the tool")
    assert "4 files, 4 stored, 0 refused" in done.stdout
    with ts.open(url) as store:
        store.enroll_many([(id, r, None, "by the package") for id, r in zip(IDS[4:], records[4:])])
        entries = list(store)
        gallery = store.load()
    assert [e.id for e in entries] == sorted(IDS[:len(records)], key=lambda i: i.encode("utf-8"))
    for name, record in zip(names, records):
        e = next(e for e in entries if e.id == name)
        template = tavro.read_template(record)
        assert (e.template, e.outcome, e.format, e.minutiae) == \
               (record, template.outcome, template.format, len(template))
        assert (e.finger, e.label, e.intact) == (3, "by the tool", True)
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", e.enrolled_at)

    # The tool searches what both wrote and ranks it as the package does.
    for probe in records[:2]:
        (tmp_path / "probe.iso").write_bytes(probe)
        found = json.loads(tool("identify", tmp_path / "probe.iso", "--store", url, "--top", "20",
                                "--json").stdout)
        expected = gallery.search(probe, top=len(gallery))
        assert [(c["template"], c["score"]) for c in found["candidates"]] == \
               [(gallery.ids[c.index], c.score) for c in expected]
    info = json.loads(tool("store-info", url, "--json").stdout)
    assert (info["entries"], info["formats"], info["schema_version"]) == \
           (len(records), {"iso": len(records)}, 1)
    assert tool("remove", url, IDS[5], IDS[0]).returncode == 0
    with ts.open(url) as store:
        assert len(store) == len(records) - 2 and IDS[5] not in store and IDS[0] not in store


# --- rows changed past the store ---------------------------------------------------------------

# Rows written past the store, one thing wrong with each (in a table remade without its column
# types and NOT NULLs where SQLite needs that): how the row is written from a good entry's row
# ("{id}", "{template}", "{sha}"), how it is named and why it is left out (None: it loads).
# TEXT ids, templates and checksums can be set on PostgreSQL too (its schema types the rest).
TAMPERED = [
    # (id as written, template as written, checksum as written, named as, reason, PostgreSQL)
    ("'text template'", "CAST({template} AS TEXT)", "{sha}", "text template", None, False),
    ("'null template'", "NULL", "{sha}", "null template", "the template is NULL", True),
    ("'null checksum'", "{template}", "NULL", "null checksum", "the checksum is NULL", True),
    ("'wrong checksum'", "{template}", "'" + "0" * 64 + "'", "wrong checksum",
     "checksum mismatch", True),
    ("'number template'", "5", "{sha}", "number template",
     "the template is an INTEGER, not bytes", False),
    ("'blob checksum'", "{template}", "CAST({sha} AS BLOB)", "blob checksum",
     "the checksum is a BLOB, not text", False),
    ("x'626c6f62'", "{template}", "{sha}", "x'626c6f62'", "the id is a BLOB, not text", False),
    ("7", "{template}", "{sha}", "7", "the id is an INTEGER, not text", False),
    ("2.5", "{template}", "{sha}", "2.5", "the id is a REAL, not text", False),
    ("CAST(x'6261648f' AS TEXT)", "{template}", "{sha}", "bad\\x8f", "the id is not UTF-8 text",
     False),
]
GOOD = ["a", "b", "c", "d"]


def _tamper(url: str, records) -> tuple[list[str], list[tuple[str, str]]]:
    """A store of the good entries and the tampered rows of its back end: the ids that load, in
    order, and the (name, reason) of the rows left out."""
    postgres = url.startswith("postgresql://")
    rows = [t for t in TAMPERED if t[5] or not postgres]
    with ts.open(url) as store:
        store.enroll_many([(id, records[k]) for k, id in enumerate(GOOD)])
        store.enroll("template", records[4])
    if postgres:
        _sql(url, "ALTER TABLE tavro_templates ALTER COLUMN template DROP NOT NULL, "
                  "ALTER COLUMN sha256 DROP NOT NULL")
    else:
        _sql(url, "ALTER TABLE tavro_templates RENAME TO was")
        _sql(url, "CREATE TABLE tavro_templates (id PRIMARY KEY, template, outcome, format, "
                  "minutiae, enrolled_at, finger, label, sha256)")
        _sql(url, "INSERT INTO tavro_templates SELECT * FROM was")
        _sql(url, "DROP TABLE was")
    for id, template, sha, *_ in rows:
        _sql(url, f"INSERT INTO tavro_templates SELECT {id}, "
                  f"{template.format(template='template')}, outcome, format, minutiae, "
                  f"enrolled_at, finger, label, {sha.format(sha='sha256')} "
                  "FROM tavro_templates WHERE id = 'template'")
    _sql(url, "DELETE FROM tavro_templates WHERE id = 'template'")
    loads = sorted(GOOD + [named for _i, _t, _s, named, why, _p in rows if why is None],
                   key=lambda i: i.encode("utf-8"))
    bad = sorted((named, why) for _i, _t, _s, named, why, _p in rows if why is not None)
    return loads, bad


def _said(call):
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in said if w.category is ts.StoreWarning]


def _reasons_match(found, bad) -> bool:
    return len(found) == len(bad) and all(
        named == n and why.startswith(w) for (named, why), (n, w) in zip(sorted(found), bad))


def test_a_tampered_row_is_left_out_by_every_reader_and_the_rest_load(url, records):
    loads, bad = _tamper(url, records)
    with ts.open(url) as store:
        gallery, said = _said(store.load)
        assert list(gallery.ids) == loads and _reasons_match(gallery.left_out, bad)
        assert len(said) == 1 and all(repr(named) in said[0] for named, _why in bad)
        # The template stored as TEXT is its bytes, and it is found.
        if "text template" in loads:
            k = loads.index("text template")
            assert gallery.template_bytes(k) == records[4]
            assert gallery.search(records[4], top=1)[0].index == k

        # Shards: each row in exactly one shard, loaded alone or together.
        halves, _ = _said(lambda: [store.load(k, 2) for k in range(2)])
        together, _ = _said(lambda: store.load_shards([1, 0], of=2))
        for k, half in enumerate(halves):
            assert half.ids == together[k].ids and half.left_out == together[k].left_out
        assert sorted((i for h in halves for i in h.ids), key=lambda i: i.encode()) == loads
        assert _reasons_match([x for h in halves for x in h.left_out], bad)
        assert all(type(i) is str for g in (gallery, *halves) for i in g.ids)

        # Iteration and get: the rows that hold an entry come back (a wrong checksum says so
        # in .intact), the others are named.
        entries, said = _said(lambda: list(store))
        no_entry = [(n, w) for n, w in bad if not w.startswith("checksum mismatch")]
        assert [e.id for e in entries] == sorted(loads + ["wrong checksum"] * ("wrong checksum" in
                                                 dict(bad)), key=lambda i: i.encode())
        assert [e.intact for e in entries] == [e.id != "wrong checksum" for e in entries]
        assert len(said) == len(no_entry) and all(
            any(f"entry {n!r} left out: {w}" in s for s in said) for n, w in no_entry)
        for named, why in no_entry:
            if named in ("null template", "null checksum", "number template", "blob checksum"):
                with pytest.raises(ts.StoreError, match=re.escape(why)):
                    store.get(named)
        if "text template" in loads:
            assert store.get("text template").template == records[4]


def test_the_tool_leaves_out_the_tampered_rows_the_package_leaves_out(url, records, tool, tmp_path):
    loads, bad = _tamper(url, records)
    probe = tmp_path / "probe.iso"
    probe.write_bytes(records[1])
    text = tool("identify", probe, "--store", url, "--top", "20", check=False)
    found = json.loads(tool("identify", probe, "--store", url, "--top", "20", "--json",
                            check=False).stdout)
    assert text.returncode == 1  # entries were left out
    said = re.findall(r"^tavro identify: (.*?): (.*) \(left out\)$", text.stderr, re.M)
    assert _reasons_match(said, bad)
    listed = re.findall(r"^ *\d+  (.*?) +\d+  (?:no )?match$", text.stdout, re.M)
    assert sorted(listed, key=str.encode) == loads and listed[0] == "b"
    assert sorted(c["template"] for c in found["candidates"]) == sorted(loads)
    # JSON holds the names as text: bytes that are not UTF-8 become U+FFFD.
    named = [x["template"].replace("\ufffd", "\\x8f") for x in found["left_out"]]
    assert sorted(named) == [n for n, _why in bad]
    info = json.loads(tool("store-info", url, "--json").stdout)
    assert info["entries"] == len(loads) + len(bad)
