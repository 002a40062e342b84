"""Builds the tavro package's compiled module with the repository's CMake build.

The module (tavro._tavro) is the CMake target tavro_python of the C++ tree: the repository this
folder sits in or, in a source distribution, the copy of the C++ sources the sdist command puts
in its cpp/ folder. It is configured for the interpreter that runs the build. Nothing is
downloaded: CMake, a C++20 compiler, pybind11 and the library's own dependencies come from the
system (scripts/deps.sh python). Extra CMake arguments (for example scramble keys) may be given in
TAVRO_CMAKE_ARGS. The package's version is the C++ project's, read from its CMakeLists.txt.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent
# Where a source distribution keeps the C++ sources of the module.
BUNDLED = HERE / "cpp"
# What the module's CMake build reads, relative to the C++ tree (files and whole folders).
CPP_SOURCES = ["CMakeLists.txt", "LICENSE", "cmake", "include", "src", "python/CMakeLists.txt",
               "python/bindings"]
PROJECT_VERSION = re.compile(r"project\(\s*TavroApi\b[^)]*?\bVERSION\s+([0-9]+(?:\.[0-9]+)*)")


def is_cpp_tree(folder: Path) -> bool:
    top = folder / "CMakeLists.txt"
    return top.is_file() and PROJECT_VERSION.search(top.read_text(encoding="utf-8")) is not None


def cpp_tree() -> Path:
    for folder in (BUNDLED, HERE.parent):
        if is_cpp_tree(folder):
            return folder
    raise RuntimeError(f"no TavroApi C++ sources in {BUNDLED} or {HERE.parent}: build from the "
                       "repository's python/ folder or from a source distribution")


def project_version() -> str:
    match = PROJECT_VERSION.search((cpp_tree() / "CMakeLists.txt").read_text(encoding="utf-8"))
    assert match is not None
    return match.group(1)


class SdistWithSources(sdist):
    """The source distribution with the C++ sources the module is built from (in cpp/) and the
    licence file."""

    def make_release_tree(self, base_dir: str, files: list[str]) -> None:
        super().make_release_tree(base_dir, files)
        tree = cpp_tree()
        target = Path(base_dir) / "cpp"
        for relative in CPP_SOURCES:
            source = tree / relative
            if source.is_dir():
                shutil.copytree(source, target / relative, dirs_exist_ok=True,
                                ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
            else:
                (target / relative).parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(source, target / relative)
        shutil.copyfile(tree / "LICENSE", Path(base_dir) / "LICENSE")


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        tree = cpp_tree()
        if shutil.which("cmake") is None:
            raise RuntimeError("cmake is not installed (scripts/deps.sh installs what the build needs)")
        build_dir = Path(self.build_temp).resolve() / "cmake"
        args = [
            "-S", str(tree), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTAVRO_BUILD_PYTHON=ON",
            "-DTAVRO_BUILD_TOOLS=OFF",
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


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("tavro._tavro")],
    cmdclass={"build_ext": CMakeBuild, "sdist": SdistWithSources},
)
