"""Fixtures of the tavro package's tests: the shared prints, the C exports and the tool.

The prints are the repository's data/ folder (TAVRO_DATA_DIR names another copy); the C
library and the tool are those of the build the test script made (TAVRO_LIBRARY, TAVRO_CLI).
"""

from __future__ import annotations

import ctypes
import os
import subprocess
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
DATA = Path(os.environ.get("TAVRO_DATA_DIR", REPOSITORY / "data"))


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


def pytest_report_header(config):
    import tavro

    return f"tavro package: {Path(tavro.__file__).parent}"
