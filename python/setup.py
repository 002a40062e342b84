"""Builds the tavro package's compiled module with the repository's CMake build.

The module (tavro._tavro) is the CMake target tavro_python of the repository this folder sits
in, configured for the interpreter that runs the build. Nothing is downloaded: CMake, a C++20
compiler, pybind11 and the library's own dependencies come from the system (scripts/deps.sh).
Extra CMake arguments (for example scramble keys) may be given in TAVRO_CMAKE_ARGS.
"""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

REPOSITORY = Path(__file__).resolve().parent.parent


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        if not (REPOSITORY / "CMakeLists.txt").is_file():
            raise RuntimeError(f"{REPOSITORY} is not the TavroApi repository: install from its python/ folder")
        if shutil.which("cmake") is None:
            raise RuntimeError("cmake is not installed (scripts/deps.sh installs what the build needs)")
        build_dir = Path(self.build_temp).resolve() / "cmake"
        args = [
            "-S", str(REPOSITORY), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTAVRO_BUILD_PYTHON=ON",
            "-DTAVRO_BUILD_TESTS=OFF",
            "-DTAVRO_BUILD_BENCH=OFF",
            "-DTAVRO_FAULT_INJECTION=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            args += ["-G", "Ninja"]
        args += shlex.split(os.environ.get("TAVRO_CMAKE_ARGS", ""))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(8, os.cpu_count() or 1))
        subprocess.run(["cmake", *args], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "tavro_python", "-j", jobs], check=True)
        built = sorted((build_dir / "python" / "tavro").glob("_tavro*.so"))
        if not built:
            raise RuntimeError(f"the build made no module in {build_dir / 'python' / 'tavro'}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(ext_modules=[CMakeExtension("tavro._tavro")], cmdclass={"build_ext": CMakeBuild})
