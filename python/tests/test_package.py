"""The package's identity: its version is the C++ project's, in the module and in the installed
metadata, and the metadata carry the licence."""

from __future__ import annotations

import importlib.metadata
import re
from pathlib import Path

import tavro

REPOSITORY = Path(__file__).resolve().parents[2]


def project_version() -> str:
    text = (REPOSITORY / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*TavroApi\b[^)]*?\bVERSION\s+([0-9.]+)", text)
    assert match, "no project(TavroApi VERSION ...) in CMakeLists.txt"
    return match.group(1)


def test_the_version_is_the_projects_in_the_module_and_the_metadata():
    assert tavro.__version__ == project_version()
    assert tavro._tavro.__version__ == tavro.__version__
    try:
        metadata = importlib.metadata.metadata("tavro")
    except importlib.metadata.PackageNotFoundError:
        return  # the build tree's package, imported from PYTHONPATH, has no metadata
    assert metadata["Version"] == project_version()
    assert metadata["License"] == "BSD-2-Clause"
