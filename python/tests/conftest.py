"""Fixtures of the tavro package's tests: the shared prints, the C exports, the tool and a
throw-away PostgreSQL server.

The prints are the repository's data/ folder (TAVRO_DATA_DIR names another copy); the C
library and the tool are those of the build the test script made (TAVRO_LIBRARY, TAVRO_CLI).
The PostgreSQL server is started once for the whole session, by the first test that needs it
(initdb into a temporary folder, a free port of the loopback address, as the unprivileged
``postgres`` user when the tests run as root), and stopped at its end. Without PostgreSQL its
tests skip, unless TAVRO_REQUIRE_POSTGRES=1 (as in CI) makes that a failure.
"""

from __future__ import annotations

import ctypes
import glob
import itertools
import os
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
DATA = Path(os.environ.get("TAVRO_DATA_DIR", REPOSITORY / "data"))
# The password of the server's user: quotes and a percent sign, which a URL must escape.
PASSWORD = "s3cr3t-pw'%"


@pytest.fixture(scope="session")
def data() -> Path:
    for folder in (DATA / "fvc2002-db1b" / "pgm", DATA / "fvc2004-db1b" / "pgm"):
        if not folder.is_dir():
            pytest.fail(f"test data missing: {folder} (TAVRO_DATA_DIR names the data folder)")
    return DATA


class CExports:
    """FP_GetISOminutiaEx, FP_CodeMatch and FP_CodeMatchEx of libtavroapi.so."""

    HANDLE = 665

    def __init__(self, path: str) -> None:
        self.lib = ctypes.CDLL(path)
        i32, p = ctypes.c_int32, ctypes.c_void_p
        self.lib.FP_GetISOminutiaEx.argtypes = [i32, p, i32, i32, p]
        self.lib.FP_CodeMatch.argtypes = [i32, p, p, i32]
        self.lib.FP_CodeMatchEx.argtypes = [i32, p, p, i32, ctypes.POINTER(ctypes.c_uint32)]
        for f in (self.lib.FP_GetISOminutiaEx, self.lib.FP_CodeMatch, self.lib.FP_CodeMatchEx):
            f.restype = i32

    def extract(self, image) -> tuple[int, bytes]:
        record = ctypes.create_string_buffer(510)
        pixels = bytes(image.tobytes())
        code = self.lib.FP_GetISOminutiaEx(self.HANDLE, pixels, image.shape[1], image.shape[0], record)
        n = record.raw[27]
        return code, record.raw[: 30 + 6 * n] if code == 0 else b""

    def code_match(self, a: bytes, b: bytes, level: int) -> int:
        return self.lib.FP_CodeMatch(self.HANDLE, a, b, level)

    def code_match_ex(self, a: bytes, b: bytes, level: int) -> tuple[int, int]:
        score = ctypes.c_uint32(12345)
        code = self.lib.FP_CodeMatchEx(self.HANDLE, a, b, level, ctypes.byref(score))
        return code, score.value


@pytest.fixture(scope="session")
def capi() -> CExports:
    path = os.environ.get("TAVRO_LIBRARY")
    if not path:
        pytest.skip("TAVRO_LIBRARY does not name libtavroapi.so")
    return CExports(path)


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("TAVRO_CLI")
    if not path:
        pytest.skip("TAVRO_CLI does not name the tavro tool")

    def run(*args: str, check: bool = True) -> subprocess.CompletedProcess:
        return subprocess.run([path, *map(str, args)], capture_output=True, text=True, check=check,
                              timeout=120)

    return run


# --- the throw-away PostgreSQL cluster ---------------------------------------------------------

def _unavailable(reason: str):
    if os.environ.get("TAVRO_REQUIRE_POSTGRES") == "1":
        pytest.fail(f"PostgreSQL is required (TAVRO_REQUIRE_POSTGRES=1): {reason}")
    pytest.skip(reason)


def _server_bin() -> str | None:
    found = shutil.which("initdb")
    if found:
        return os.path.dirname(os.path.realpath(found))
    versions = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                      key=lambda p: int(p.split("/")[-3]))
    return os.path.dirname(versions[-1]) if versions else None


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Cluster:
    def __init__(self) -> None:
        bindir = _server_bin()
        if bindir is None:
            _unavailable("PostgreSQL is not installed (Debian: postgresql)")
        try:
            import psycopg2  # noqa: F401
        except ImportError:
            _unavailable("psycopg2 is not installed (Debian: python3-psycopg2)")
        self.bindir = bindir
        root = os.geteuid() == 0
        # Run as root, the server runs as the postgres user, who must reach its folder: the
        # temporary folder may lie below one only root can enter (a test run's own TMPDIR), so
        # the server's folder goes straight into /tmp then.
        self.folder = tempfile.mkdtemp(prefix="tavro-pg-", dir="/tmp" if root else None)
        self.as_user: list[str] = []
        if root:  # the server refuses to run as root
            import pwd

            try:
                user = pwd.getpwnam("postgres")
            except KeyError:
                _unavailable("running as root and there is no 'postgres' user to run the server")
            os.chown(self.folder, user.pw_uid, user.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self.data = os.path.join(self.folder, "data")
        pwfile = os.path.join(self.folder, "pw")
        with open(pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        if self.as_user:
            os.chown(pwfile, user.pw_uid, user.pw_gid)
        base = [*self.as_user, f"{bindir}/initdb", "-D", self.data, "-U", "tavro",
                "-A", "scram-sha-256", f"--pwfile={pwfile}", "-E", "UTF8"]
        # A default collation that is not bytewise where the server can have one, so that the
        # store's own bytewise order is what the tests see.
        for extra in (["--locale=C.UTF-8", "--locale-provider=icu", "--icu-locale=en"],
                      ["--locale=C.UTF-8"]):
            done = subprocess.run(base + extra, capture_output=True, text=True, cwd=self.folder)
            if done.returncode == 0:
                break
            shutil.rmtree(self.data, ignore_errors=True)
        else:
            pytest.fail(f"initdb failed: {done.stderr}")
        self.port = _free_port()
        options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -c unix_socket_directories='' "
                   "-c fsync=off -c max_connections=40")
        started = subprocess.run([*self.as_user, f"{bindir}/pg_ctl", "-D", self.data, "-w",
                                  "-t", "60", "-l", os.path.join(self.folder, "log"),
                                  "-o", options, "start"], capture_output=True, text=True,
                                 cwd=self.folder)
        if started.returncode != 0:
            with open(os.path.join(self.folder, "log")) as f:
                pytest.fail(f"the PostgreSQL server did not start: {started.stderr}{f.read()}")
        self.databases = itertools.count()

    def url(self, dbname: str, password: str = PASSWORD) -> str:
        from urllib.parse import quote

        return f"postgresql://tavro:{quote(password, safe='')}@127.0.0.1:{self.port}/{dbname}"

    def new_database(self) -> str:
        import psycopg2

        name = f"store{next(self.databases)}"
        conn = psycopg2.connect(host="127.0.0.1", port=self.port, user="tavro",
                                password=PASSWORD, dbname="postgres")
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(f'CREATE DATABASE "{name}"')
        conn.close()
        return self.url(name)

    def stop(self) -> None:
        subprocess.run([*self.as_user, f"{self.bindir}/pg_ctl", "-D", self.data, "-m",
                        "immediate", "-w", "stop"], capture_output=True, cwd=self.folder)
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres():
    cluster = _Cluster()
    yield cluster
    cluster.stop()


def pytest_report_header(config):
    import tavro

    return f"tavro package: {Path(tavro.__file__).parent}"
