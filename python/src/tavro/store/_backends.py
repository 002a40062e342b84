"""The store's two back ends behind one small interface: URL parsing, connections, transactions
and the mapping of each database's errors to StoreError.

Every statement is written once, in SQLite's dialect with ``?`` parameters; the PostgreSQL back
end turns the placeholders into ``%s``, the BLOB column into BYTEA and each ``ORDER BY id`` into
a bytewise order, so that both give the same rows in the same order.
"""

from __future__ import annotations

import contextlib
import functools
import math
import os
import re
import sqlite3
import stat
import time
import urllib.parse
from typing import Any, Iterator

from .._errors import TavroError
from ._url import redact, scrub, url_secrets


class StoreError(TavroError):
    """A store operation that failed: busy, an id that exists, a template refused at enrolment
    (``code`` is then the reader outcome or the extraction's code), a store that cannot be
    opened or whose schema this package does not read. Messages never hold a password."""

    def __init__(self, message: str, code: int | None = None) -> None:
        super().__init__(message, code)  # type: ignore[arg-type]

    def __repr__(self) -> str:
        return f"StoreError({str(self)!r}, code={self.code})"


SCHEMA_VERSION = 1

# The tables of schema version 1; {blob} is the byte-string column type of the back end.
_CREATE = (
    "CREATE TABLE tavro_schema (version INTEGER NOT NULL)",
    """CREATE TABLE tavro_templates (
      id          TEXT PRIMARY KEY,
      template    {blob} NOT NULL,
      outcome     INTEGER NOT NULL,
      format      TEXT NOT NULL,
      minutiae    INTEGER NOT NULL,
      enrolled_at TEXT NOT NULL,
      finger      INTEGER,
      label       TEXT,
      sha256      TEXT NOT NULL
    )""",
)

# The steps from each older schema version to the next one: version -> statements that make
# version + 1 of it. Empty while version 1 is the only one.
_MIGRATIONS: dict[int, tuple[str, ...]] = {}

_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")


class _Backend:
    """What the store needs of a database: the SQL dialect, transactions and error mapping."""

    name = ""
    url = ""  # the URL as shown: password replaced

    def sql(self, statement: str) -> str:
        return statement

    def ensure_schema(self) -> None:
        """Creates the tables when missing, migrates an older schema, refuses a newer one.

        A store already at this version is only read, so that opening one never waits for
        another client's writes; creating or migrating takes the write lock and looks again.
        """
        with self._errors():
            try:
                current = self._version(self._reader())
            finally:
                self._end_read()
        if current == SCHEMA_VERSION:
            return
        with self.write() as cur:
            self._lock_schema(cur)
            version = self._version(cur)
            if version is None:
                for statement in _CREATE:
                    cur.execute(statement.format(blob=self.blob))
                cur.execute("INSERT INTO tavro_schema (version) VALUES (?)", (SCHEMA_VERSION,))
                return
            while version < SCHEMA_VERSION:
                if version not in _MIGRATIONS:
                    raise StoreError(f"store {self.url} has schema version {version}, "
                                     "which this package cannot migrate")
                for statement in _MIGRATIONS[version]:
                    cur.execute(statement.format(blob=self.blob))
                version += 1
                cur.execute("UPDATE tavro_schema SET version = ?", (version,))

    def _version(self, cur) -> int | None:
        """The schema version (None: no tables yet); refuses a newer or a damaged one."""
        # Both tables looked up in one statement: one snapshot, which sees both or neither of
        # another client's new tables.
        tables = self._tables(cur, ("tavro_schema", "tavro_templates"))
        if "tavro_schema" not in tables:
            if "tavro_templates" in tables:
                raise StoreError(f"store {self.url} has a template table but no schema "
                                 "version: not a store this package made")
            return None
        cur.execute("SELECT version FROM tavro_schema")
        rows = cur.fetchall()
        if len(rows) != 1:
            raise StoreError(f"store {self.url} has a damaged schema version table "
                             f"({len(rows)} rows, one expected)")
        version = rows[0][0]
        if isinstance(version, bool) or not isinstance(version, int):
            raise StoreError(f"store {self.url} has a damaged schema version table (the "
                             f"version {str(version)!r} is not an integer)")
        if version > SCHEMA_VERSION:
            raise StoreError(f"store {self.url} has schema version {version}, newer than "
                             f"this package reads ({SCHEMA_VERSION}): update tavro")
        return version

    # Back-end parts.
    blob = "BLOB"

    def _lock_schema(self, cur) -> None:
        pass

    def _reader(self):
        """A cursor for reading outside a write transaction."""
        raise NotImplementedError

    def _end_read(self) -> None:
        pass

    @contextlib.contextmanager
    def _errors(self) -> Iterator[None]:
        yield

    def _tables(self, cur, names: tuple[str, ...]) -> set[str]:
        """Which of the tables named exist."""
        raise NotImplementedError

    @contextlib.contextmanager
    def write(self) -> Iterator[Any]:
        raise NotImplementedError
        yield

    def query(self, statement: str, params: tuple = ()) -> list[tuple]:
        raise NotImplementedError

    def stream(self, statement: str, params: tuple = ()) -> Iterator[tuple]:
        raise NotImplementedError
        yield

    @contextlib.contextmanager
    def snapshot(self) -> Iterator[Any]:
        """A function ``read(statement, params)`` giving the rows of each statement, all of
        them read in one transaction: one state of the store, whatever others write meanwhile."""
        raise NotImplementedError
        yield

    def template_bytes(self, value) -> bytes:
        return bytes(value)

    def is_conflict(self, error: BaseException) -> bool:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError


def _not_a_store_file(path: str) -> str | None:
    """Why the path is no store file, or None: a store is a regular file, or a symbolic link to
    one (followed, as SQLite follows it). Told before SQLite opens the path, which would make its
    journal beside a device or a FIFO."""
    try:
        info = os.stat(path)
    except OSError as e:
        if isinstance(e, FileNotFoundError) and os.path.islink(path):
            return "a symbolic link to a missing file, not a store"
        return e.strerror
    if stat.S_ISDIR(info.st_mode):
        return "a folder, not a store"
    if not stat.S_ISREG(info.st_mode):
        return "not a regular file (a device, FIFO or socket), not a store"
    return None


class _SQLite(_Backend):
    name = "sqlite"

    def __init__(self, path: str, url: str, timeout: float) -> None:
        self.url = url
        self.path = path
        self.timeout = timeout
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            raise StoreError(f"cannot open store {url}: no folder {folder}")
        # The file is made here, owner-only, before SQLite opens it (SQLite gives its WAL and
        # shared-memory files the database file's permissions). O_EXCL makes nothing through a
        # symbolic link.
        failure = None
        try:
            if not os.path.lexists(path):
                flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
                os.close(os.open(path, flags, 0o600))
        except FileExistsError:
            pass  # made by another client meanwhile: checked below as any other file
        except OSError as e:
            failure = e.strerror
        if failure is None:
            failure = _not_a_store_file(path)
        if failure is not None:
            raise StoreError(f"cannot open store {url}: {failure}")
        uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=rw"
        try:
            self.conn = sqlite3.connect(uri, uri=True, timeout=timeout, isolation_level=None,
                                        check_same_thread=False)
        except sqlite3.Error as e:
            raise StoreError(f"cannot open store {url}: {e}") from None
        # TEXT values that are not UTF-8 (written past this package) come back with their
        # bytes kept as surrogates, so that one such row is reported on its own instead of
        # failing the whole statement; a template stored as TEXT gives back its exact bytes.
        self.conn.text_factory = _lenient_text
        try:
            with self._errors():
                self.conn.execute(f"PRAGMA busy_timeout = {int(timeout * 1000)}")
                mode = self._wal()
                if mode != "wal":
                    raise StoreError(f"store {url}: cannot switch to WAL mode (got {mode})")
                self.conn.execute("PRAGMA synchronous = FULL")
            self.ensure_schema()
        except BaseException:
            self.conn.close()
            raise

    @contextlib.contextmanager
    def _errors(self) -> Iterator[None]:
        try:
            yield
        except sqlite3.OperationalError as e:
            if _sqlite_busy(e):
                raise StoreError(f"store is busy: {self.url} is locked by another writer "
                                 f"(waited {self.timeout:g} s)") from None
            raise StoreError(f"store {self.url}: {e}") from None
        except sqlite3.DatabaseError as e:
            if isinstance(e, sqlite3.IntegrityError):
                raise
            raise StoreError(f"store {self.url}: {e}") from None

    def _wal(self) -> str:
        """Switches the file to WAL mode (a no-op once it is). The switch takes the file's
        exclusive lock without waiting on the busy timeout, so it is tried again until then:
        several clients may be making one new store at once."""
        deadline = time.monotonic() + self.timeout
        pause = 0.001
        while True:
            try:
                return str(self.conn.execute("PRAGMA journal_mode = WAL").fetchone()[0]).lower()
            except sqlite3.OperationalError as e:
                if not _sqlite_busy(e) or time.monotonic() >= deadline:
                    raise
            time.sleep(pause)
            pause = min(pause * 2, 0.05)

    def _reader(self):
        return self.conn.cursor()

    def _tables(self, cur, names: tuple[str, ...]) -> set[str]:
        cur.execute(f"SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                    f"({', '.join('?' * len(names))})", names)
        return {row[0] for row in cur.fetchall()}

    @contextlib.contextmanager
    def write(self) -> Iterator[Any]:
        with self._errors():
            cur = self.conn.cursor()
            cur.execute("BEGIN IMMEDIATE")
            try:
                yield cur
            except BaseException:
                if self.conn.in_transaction:
                    self.conn.execute("ROLLBACK")
                raise
            cur.execute("COMMIT")

    def query(self, statement: str, params: tuple = ()) -> list[tuple]:
        with self._errors():
            return self.conn.execute(statement, params).fetchall()

    def _rows(self, statement: str, params: tuple = ()) -> Iterator[tuple]:
        """The statement's rows, fetched a thousand at a time; the cursor closed at the end."""
        cur = self.conn.execute(statement, params)
        try:
            while True:
                rows = cur.fetchmany(1000)
                if not rows:
                    return
                yield from rows
        finally:
            cur.close()

    def stream(self, statement: str, params: tuple = ()) -> Iterator[tuple]:
        with self._errors():
            yield from self._rows(statement, params)

    @contextlib.contextmanager
    def snapshot(self) -> Iterator[Any]:
        with self._errors():
            # A read transaction: in WAL mode it sees the store as of its first read.
            self.conn.execute("BEGIN")
            try:
                yield self._rows
            finally:
                if self.conn.in_transaction:
                    self.conn.execute("COMMIT")

    def is_conflict(self, error: BaseException) -> bool:
        return isinstance(error, sqlite3.IntegrityError)

    def close(self) -> None:
        self.conn.close()


_lenient_text = functools.partial(str, encoding="utf-8", errors="surrogateescape")


def _sqlite_busy(e: sqlite3.Error) -> bool:
    code = getattr(e, "sqlite_errorcode", None)
    if code is not None:
        return code & 0xFF in (5, 6)  # SQLITE_BUSY, SQLITE_LOCKED
    text = str(e).lower()
    return "locked" in text or "busy" in text


class _PostgreSQL(_Backend):
    name = "postgresql"
    blob = "BYTEA"

    def __init__(self, url: str, shown: str, timeout: float) -> None:
        self.url = shown
        self.timeout = timeout
        self._streams = 0
        self._secrets = url_secrets(url)
        self._raw_url = url
        if self._secrets.refusal:
            raise StoreError(f"store URL {shown}: {self._secrets.refusal}")
        try:
            import psycopg2
            import psycopg2.errors
            import psycopg2.extensions
        except ImportError:
            raise StoreError("a postgresql:// store needs psycopg2 (Debian: python3-psycopg2)") \
                from None
        self._pg = psycopg2
        # The client library reads the URL itself, as it does for the tool; its scheme in the
        # lower case the library looks for.
        scheme, rest = url.split("://", 1)
        failure = None
        try:
            params: dict[str, Any] = psycopg2.extensions.parse_dsn(f"{scheme.lower()}://{rest}")
        except psycopg2.Error as e:
            failure = self._scrub(e)
        except UnicodeError:  # psycopg2 reads the decoded options as UTF-8 text
            failure = "its percent-escapes decode to bytes that are not UTF-8 text"
        if failure is not None:  # raised here, so that no exception holding the URL is chained
            raise StoreError(f"store URL {shown}: {failure}")
        params.setdefault("connect_timeout", max(1, math.ceil(timeout)))
        params.setdefault("application_name", "tavro")
        try:
            self.conn = psycopg2.connect(**params)
        except psycopg2.Error as e:
            failure = self._scrub(e)
        if failure is not None:
            raise StoreError(f"cannot open store {shown}: {failure}")
        try:
            with self._errors():
                with self.conn.cursor() as cur:
                    # A writer waits this long for a lock held by another, then gives up.
                    cur.execute("SELECT set_config('lock_timeout', %s, false)",
                                (f"{max(1, int(timeout * 1000))}ms",))
                self.conn.commit()
            self.ensure_schema()
        except BaseException:
            self.conn.close()
            raise

    def _scrub(self, e: BaseException) -> str:
        return " ".join(scrub(str(e), self._raw_url, self._secrets).split())

    @contextlib.contextmanager
    def _errors(self) -> Iterator[None]:
        pg = self._pg
        try:
            yield
        except (pg.errors.LockNotAvailable, pg.errors.DeadlockDetected,
                pg.errors.SerializationFailure):
            raise StoreError(f"store is busy: {self.url} is locked by another writer "
                             f"(waited {self.timeout:g} s)") from None
        except pg.errors.UniqueViolation:
            raise
        except pg.Error as e:
            raise StoreError(f"store {self.url}: {self._scrub(e)}") from None

    def sql(self, statement: str) -> str:
        return statement.replace("?", "%s").replace("ORDER BY id", 'ORDER BY id COLLATE "C"')

    def _lock_schema(self, cur) -> None:
        # Two clients opening a new database at once: the second waits for the first's tables.
        cur.execute("SELECT pg_advisory_xact_lock(%s)", (0x7461_7672_6F53,))

    def _reader(self):
        return _Cursor(self.conn.cursor(), self.sql)

    def _end_read(self) -> None:
        self.conn.rollback()

    def _tables(self, cur, names: tuple[str, ...]) -> set[str]:
        # The catalog itself, read with this statement's snapshot: after the schema lock it
        # sees the tables another client has just made.
        cur.execute("SELECT tablename FROM pg_catalog.pg_tables "
                    "WHERE schemaname = current_schema() AND tablename = ANY(%s)", (list(names),))
        return {row[0] for row in cur.fetchall()}

    @contextlib.contextmanager
    def write(self) -> Iterator[Any]:
        with self._errors():
            cur = self.conn.cursor()
            try:
                yield _Cursor(cur, self.sql)
            except BaseException:
                self.conn.rollback()
                raise
            finally:
                cur.close()
            self.conn.commit()

    def query(self, statement: str, params: tuple = ()) -> list[tuple]:
        with self._errors():
            try:
                with self.conn.cursor() as cur:
                    cur.execute(self.sql(statement), params)
                    return cur.fetchall()
            finally:
                self.conn.rollback()

    def stream(self, statement: str, params: tuple = ()) -> Iterator[tuple]:
        with self._errors():
            self._streams += 1
            # A server-side cursor kept past its transaction (WITH HOLD), so that reads and
            # writes between the rows it gives end their own transactions without closing it.
            cur = self.conn.cursor(name=f"tavro_stream_{self._streams}", withhold=True)
            cur.itersize = 2000
            try:
                cur.execute(self.sql(statement), params)
                self.conn.commit()
                yield from cur
            finally:
                try:
                    cur.close()
                finally:
                    self.conn.rollback()

    @contextlib.contextmanager
    def snapshot(self) -> Iterator[Any]:
        def read(statement: str, params: tuple = ()) -> Iterator[tuple]:
            self._streams += 1
            cur = self.conn.cursor(name=f"tavro_snapshot_{self._streams}")
            cur.itersize = 2000
            try:
                cur.execute(self.sql(statement), params)
                yield from cur
            finally:
                cur.close()

        with self._errors():
            self.conn.rollback()
            try:
                with self.conn.cursor() as cur:
                    # One snapshot for every statement of the transaction.
                    cur.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY")
                yield read
            finally:
                self.conn.rollback()

    def template_bytes(self, value) -> bytes:
        return bytes(value)

    def is_conflict(self, error: BaseException) -> bool:
        return isinstance(error, self._pg.errors.UniqueViolation)

    def close(self) -> None:
        self.conn.close()


class _Cursor:
    """A PostgreSQL cursor that takes the store's statements as written (``?`` placeholders)."""

    def __init__(self, cur, sql) -> None:
        self._cur, self._sql = cur, sql

    def execute(self, statement: str, params: tuple = ()) -> None:
        self._cur.execute(self._sql(statement), params)

    def executemany(self, statement: str, rows) -> None:
        from psycopg2.extras import execute_batch

        execute_batch(self._cur, self._sql(statement), rows, page_size=500)

    def fetchone(self):
        return self._cur.fetchone()

    def fetchall(self):
        return self._cur.fetchall()

    @property
    def rowcount(self) -> int:
        return self._cur.rowcount


def connect(url: str | os.PathLike[str], timeout: float) -> _Backend:
    """The back end a store URL names: a file path or sqlite:///PATH (SQLite),
    postgresql:// or postgres:// (PostgreSQL)."""
    if isinstance(url, os.PathLike):
        url = os.fspath(url)
    if not isinstance(url, str):
        raise TypeError(f"a store URL must be a string or a path, not {type(url).__name__}")
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or \
            not timeout >= 0 or math.isinf(timeout):
        raise ValueError(f"timeout must be a number of seconds, 0 or more, not {timeout!r}")
    shown = redact(url)
    if not url:
        raise ValueError("the store URL is empty")
    m = _SCHEME.match(url)
    if not m:
        return _SQLite(url, shown, float(timeout))
    scheme = m.group(1).lower()
    if scheme == "sqlite":
        rest = url[m.end():]
        if not rest.startswith("/") or len(rest) < 2:
            raise StoreError(f"store URL {shown}: a SQLite URL is sqlite:///PATH "
                             "(sqlite:////abs/path.db for an absolute path)")
        return _SQLite(urllib.parse.unquote(rest[1:]), shown, float(timeout))
    if scheme in ("postgresql", "postgres"):
        return _PostgreSQL(url, shown, float(timeout))
    raise StoreError(f"store URL {shown}: unknown scheme {scheme!r} (a file path, "
                     "sqlite:///PATH or postgresql://user:password@host:port/dbname)")
