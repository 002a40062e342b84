#!/usr/bin/python3
"""Runs the examples of the documentation as written.

Every fenced block of README.md, docs/*.md, python/README.md, data/README.md and
examples/README.md whose language is sh, console, c, cpp or python is an example; a block of no
language or "text" is not, and one of any other language fails unless it is marked as not run.
Each example runs in a fresh folder against a build of this tree (the library, its header, the
tool on the PATH, the Python package importable by /usr/bin/python3), with the sample prints and
records under the names the documentation uses (see make_fixtures).

- sh and console blocks run with `bash -e -o pipefail` in a fresh copy of the repository (its
  files as they are in the working tree, data/ linked, build/release the prebuilt tree), with the
  fixtures beside them; HOME is a fresh folder, and DESTDIR is set, so that an install into
  /usr/local lands in the block's folder. In a console block the lines starting with "$ " are
  the commands.
- python blocks run as a script of their own, with Debian's interpreter, /usr/bin/python3.
- c blocks are compiled as C99 with -Wall -Wextra -Werror and AddressSanitizer and linked with
  the shared library; cpp blocks are built as a target of this tree's CMake build, linked with
  tavro_cxx. A block without a main function is a fragment: its #include lines stay at the top,
  the rest becomes the body of a function the harness supplies and calls. A C fragment's
  function is `int example(const uint8_t* image, int32_t width, int32_t height)`, with the
  sample print examples/101_1.pgm as image; a C++ fragment's is main. A fragment that returns
  non-zero fails.

An HTML comment on the line before a block changes how it runs:
  <!-- not run: REASON -->   the block needs what a test machine does not have (several
                             machines, hours); the reason is shown in the list of blocks not run
  <!-- run with: postgres --> the block runs under scripts/with-postgres.sh, with STORE naming the
                             throw-away server's database

Usage: doc_examples.py [--work DIR] [--jobs N] [--only FILE:LINE ...] [--list]
A block that fails (a command's status, a compiler error, a sanitizer report, a timeout) is
named FILE:LINE with its output, and the run exits 1.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"
DOCUMENTS = ["README.md", "docs/*.md", "python/README.md", "data/README.md", "examples/README.md"]
RUN_LANGUAGES = {"sh", "console", "c", "cpp", "python"}
# Blocks that are not examples: output, listings, synopses. Any other language (cmake, say) has
# no runner here, and a block of it fails unless it is marked as not run.
TEXT_LANGUAGES = {"", "text"}
# Generous: the longest blocks build the Python module with pip or run an evaluation.
TIMEOUT_SECONDS = {"sh": 1800, "console": 1800, "c": 120, "cpp": 600, "python": 300}

FENCE = re.compile(r"^(?P<indent> *)```(?P<lang>[A-Za-z0-9_+-]*)\s*$")
DIRECTIVE = re.compile(r"^\s*<!--\s*(?P<key>not run|run with)\s*:\s*(?P<value>.*?)\s*-->\s*$")


@dataclasses.dataclass
class Block:
    path: str      # relative to the repository
    line: int      # of the opening fence
    lang: str
    code: str
    not_run: str | None = None
    run_with: str | None = None

    @property
    def where(self) -> str:
        return f"{self.path}:{self.line}"


def extract_blocks(path: Path) -> list[Block]:
    """The fenced blocks of one Markdown file, with the directive of the line before each."""
    rel = path.relative_to(REPO).as_posix() if path.is_relative_to(REPO) else str(path)
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks: list[Block] = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent = len(m.group("indent"))
        start = i
        body: list[str] = []
        i += 1
        while i < len(lines) and not re.match(r"^ *```\s*$", lines[i]):
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        if i == len(lines):
            raise SystemExit(f"{rel}:{start + 1}: code block not closed")
        i += 1
        block = Block(rel, start + 1, m.group("lang").lower(), "\n".join(body) + "\n")
        before = start - 1
        while before >= 0 and lines[before].strip() == "":
            before -= 1
        if before >= 0 and (d := DIRECTIVE.match(lines[before])):
            if d.group("key") == "not run":
                block.not_run = d.group("value")
            else:
                block.run_with = d.group("value")
        blocks.append(block)
    return blocks


def documents() -> list[Path]:
    out: list[Path] = []
    for pattern in DOCUMENTS:
        out.extend(sorted(REPO.glob(pattern)))
    return out


# ---------------------------------------------------------------------------------------------
# The fixtures: the names the examples use, made once from examples/ and data/.

def make_fixtures(folder: Path, tool: Path, data: Path) -> None:
    folder.mkdir(parents=True)
    samples = REPO / "examples"
    tif = data / "fvc2002-db1b"
    prints = ["101_1", "101_2", "102_1"]
    for name in prints:
        shutil.copy(samples / f"{name}.pgm", folder / f"{name}.pgm")
        shutil.copy(tif / f"{name}.tif", folder / f"{name}.tif")
    (folder / "prints").mkdir()
    for name in prints:
        shutil.copy(samples / f"{name}.pgm", folder / "prints" / f"{name}.pgm")
    subprocess.run([str(tool), "extract", "prints/", "-o", "records/"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    # PNG copies of the sample prints, pixel for pixel (PIL comes with Debian's matplotlib).
    subprocess.run([PYTHON, "-c", textwrap.dedent("""
        import sys
        from PIL import Image
        for name in sys.argv[1:]:
            Image.open(name + ".pgm").convert("L").save(name + ".png")
        """), *prints], cwd=folder, check=True)
    copies = {
        "101_1.iso": "records/101_1.iso", "101_2.iso": "records/101_2.iso",
        "102_1.iso": "records/102_1.iso",
        "a.iso": "records/101_1.iso", "b.iso": "records/101_2.iso", "b.png": "101_2.png",
        "finger.tif": "101_1.tif", "finger.png": "101_1.png", "finger.iso": "records/101_1.iso",
        "probe.png": "101_2.png", "probe.iso": "records/101_2.iso",
        "probe2.iso": "records/102_1.iso", "alice-1.png": "101_1.png",
    }
    for name, source in copies.items():
        shutil.copy(folder / source, folder / name)
    shutil.copytree(folder / "records", folder / "gallery")
    # A record of another extractor, larger than the 510 bytes of one this library writes.
    foreign = data / "interop" / "fingerjetfx" / "fvc2004-db1b" / "110_1.ist"
    shutil.copy(foreign, folder / "enrolled.iso")
    shutil.copy(data / "interop" / "formats" / "iso2005-twoviews" / "101_1.iso", folder / "two.iso")


def copy_fixtures(fixtures: Path, folder: Path) -> None:
    for entry in fixtures.iterdir():
        target = folder / entry.name
        if entry.is_dir():
            shutil.copytree(entry, target, dirs_exist_ok=True)
        else:
            shutil.copy(entry, target)


# ---------------------------------------------------------------------------------------------
# The repository copy the shell blocks run in; its build/release is built once and kept.

KEPT_BUILDS = {"release"}


def tracked_files() -> list[str]:
    """The repository's files (without data/): git's list, or, in a copy without git, every file
    outside build/ and .git/."""
    try:
        out = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             cwd=REPO, check=True, capture_output=True).stdout.decode()
        files = out.split("\0")
    except (OSError, subprocess.CalledProcessError):
        files = [p.relative_to(REPO).as_posix() for p in REPO.rglob("*") if p.is_file()]
        files = [f for f in files if not f.startswith(("build/", ".git/"))]
    return [f for f in files if f and not f.startswith("data/")]


def refresh_repository(root: Path, data: Path) -> None:
    """Makes root a fresh copy of the working tree, keeping only the prebuilt trees."""
    root.mkdir(parents=True, exist_ok=True)
    for entry in root.iterdir():
        if entry.name == "build":
            for b in entry.iterdir():
                if b.name not in KEPT_BUILDS:
                    remove(b)
        else:
            remove(entry)
    for f in tracked_files():
        source = REPO / f
        if not source.is_file():
            continue            # deleted in the working tree
        target = root / f
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)    # modification times kept: the kept build stays current
    (root / "data").symlink_to(data)


def remove(p: Path) -> None:
    if p.is_symlink() or p.is_file():
        p.unlink()
    else:
        shutil.rmtree(p)


CXX_HOOK = """\
# A target of this tree's build for the C++ examples, defined after the tree's own targets (as a
# CMakeLists.txt of the tree would): linked with tavro_cxx and including "tavro/tavro.h".
function(tavro_doc_example)
  add_executable(doc_example "{source}")
  target_link_libraries(doc_example PRIVATE tavro_cxx)
  target_compile_options(doc_example PRIVATE -Wall -Wextra -Wpedantic -Werror)
  set_target_properties(doc_example PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${{CMAKE_BINARY_DIR}}/doc-examples")
endfunction()
cmake_language(DEFER CALL tavro_doc_example)
"""


def build_tree(root: Path, work: Path, jobs: int) -> Path:
    """The release build (library, tool, Python module) in root/build/release, with a target for
    the C++ examples."""
    cxx = work / "cxx"
    cxx.mkdir(exist_ok=True)
    (cxx / "example.cc").write_text("int main() { return 0; }\n")   # until a C++ block runs
    (work / "cxx-hook.cmake").write_text(CXX_HOOK.format(source=cxx / "example.cc"))
    build = root / "build" / "release"
    for cmd in (["cmake", "--preset", "release", "-DTAVRO_BUILD_PYTHON=ON",
                 f"-DPython_EXECUTABLE={PYTHON}",
                 f"-DCMAKE_PROJECT_TavroApi_INCLUDE={work / 'cxx-hook.cmake'}"],
                ["cmake", "--build", str(build), "-j", str(jobs)]):
        done = subprocess.run(cmd, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            sys.stderr.write(done.stdout.decode(errors="replace"))
            raise SystemExit(f"doc_examples: {' '.join(cmd)} failed")
    return build


# ---------------------------------------------------------------------------------------------
# Running one block.

C_WRAPPER = """\
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
{includes}
static int example(const uint8_t* image, int32_t width, int32_t height) {{
  (void)image; (void)width; (void)height;
{body}
  return 0;
}}

/* The sample print 101_1.pgm (binary PGM, 8-bit grey) as image, width and height. */
int main(void) {{
  FILE* f = fopen("101_1.pgm", "rb");
  int w = 0, h = 0, maxval = 0;
  if (f == NULL || fscanf(f, "P5 %d %d %d", &w, &h, &maxval) != 3 || fgetc(f) == EOF) return 90;
  uint8_t* pixels = malloc((size_t)w * (size_t)h);
  if (pixels == NULL || fread(pixels, 1, (size_t)w * (size_t)h, f) != (size_t)w * (size_t)h)
    return 91;
  fclose(f);
  const int result = example(pixels, w, h);
  free(pixels);
  return result;
}}
"""
CXX_WRAPPER = """\
{includes}
int main() {{
{body}
  return 0;
}}
"""


def split_fragment(code: str) -> tuple[str, str]:
    includes, body = [], []
    for line in code.splitlines():
        (includes if line.lstrip().startswith("#include") else body).append(line)
    return "\n".join(includes), textwrap.indent("\n".join(body), "  ")


def has_main(code: str) -> bool:
    return re.search(r"\bint\s+main\s*\(", code) is not None


def console_commands(code: str) -> str:
    return "\n".join(line[2:] for line in code.splitlines() if line.startswith("$ ")) + "\n"


class Runner:
    def __init__(self, work: Path, root: Path, build: Path, fixtures: Path, data: Path, jobs: int):
        self.work, self.root, self.build, self.fixtures, self.data = work, root, build, fixtures, data
        self.jobs = jobs

    def environment(self, folder: Path) -> dict[str, str]:
        env = dict(os.environ)
        home = folder / ".home"
        home.mkdir(exist_ok=True)
        env.update({
            "HOME": str(home),
            "PATH": f"{self.build / 'tools'}{os.pathsep}{env.get('PATH', '')}",
            "PYTHONPATH": str(self.build / "python"),
            "DESTDIR": str(folder / ".destdir"),
            "CMAKE_BUILD_PARALLEL_LEVEL": str(self.jobs),
            "TAVRO_DATA_DIR": str(self.data),
        })
        return env

    def fresh_folder(self, block: Block) -> Path:
        if block.lang in ("sh", "console"):
            refresh_repository(self.root, self.data)
            folder = self.root
        else:
            folder = Path(tempfile.mkdtemp(prefix="block-", dir=self.work))
        copy_fixtures(self.fixtures, folder)
        return folder

    def command(self, block: Block, folder: Path) -> list[str]:
        if block.lang in ("sh", "console"):
            script = folder / ".example.sh"
            script.write_text(console_commands(block.code) if block.lang == "console" else block.code)
            return ["bash", "-e", "-o", "pipefail", str(script)]
        if block.lang == "python":
            script = folder / "example.py"
            script.write_text(block.code)
            return [PYTHON, str(script)]
        if block.lang == "c":
            source = folder / "example.c"
            if has_main(block.code):
                source.write_text(block.code)
            else:
                includes, body = split_fragment(block.code)
                source.write_text(C_WRAPPER.format(includes=includes, body=body))
            exe = folder / "example"
            lib = self.build / "src"
            compile_ = ["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-g",
                        "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
                        f"-I{REPO / 'include'}", str(source), f"-L{lib}", "-ltavroapi",
                        f"-Wl,-rpath,{lib}", "-o", str(exe)]
            return ["bash", "-c", '"$@" && exec ./example', "compile", *compile_]
        if block.lang == "cpp":
            source = self.work / "cxx" / "example.cc"
            if has_main(block.code):
                source.write_text(block.code)
            else:
                includes, body = split_fragment(block.code)
                source.write_text(CXX_WRAPPER.format(includes=includes, body=body))
            exe = self.build / "doc-examples" / "doc_example"
            return ["bash", "-c", '"$@" && exec "' + str(exe) + '"', "build",
                    "cmake", "--build", str(self.build), "--target", "doc_example", "-j",
                    str(self.jobs)]
        raise AssertionError(block.lang)

    def run(self, block: Block) -> tuple[bool, str, float]:
        if block.lang not in RUN_LANGUAGES:
            return False, (f"no runner for a '{block.lang}' block: write it as sh, console, c, cpp "
                           "or python, as text, or mark it <!-- not run: REASON -->"), 0.0
        folder = self.fresh_folder(block)
        env = self.environment(folder)
        cmd = self.command(block, folder)
        if block.run_with == "postgres":
            cmd = [str(REPO / "scripts" / "with-postgres.sh"), "bash", "-c",
                   'export STORE="$TAVRO_TEST_POSTGRES_URL"; exec "$@"', "store", *cmd]
        elif block.run_with is not None:
            return False, f"unknown directive 'run with: {block.run_with}'", 0.0
        start = time.monotonic()
        proc = subprocess.Popen(cmd, cwd=folder, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            output, _ = proc.communicate(timeout=TIMEOUT_SECONDS[block.lang])
            ok = proc.returncode == 0
            note = "" if ok else f"\n(exit status {proc.returncode})"
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            output, _ = proc.communicate()
            ok, note = False, f"\n(timed out after {TIMEOUT_SECONDS[block.lang]} s)"
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)    # what the block left running
            except ProcessLookupError:
                pass
        text = output.decode(errors="replace") + note
        if folder != self.root:
            shutil.rmtree(folder, ignore_errors=True)
        return ok, text, time.monotonic() - start


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--work", type=Path, default=REPO / "build" / "test-docs",
                    help="working folder (kept between runs: its build is reused)")
    ap.add_argument("--jobs", type=int, default=4, help="build jobs (default 4)")
    ap.add_argument("--only", nargs="*", default=None, metavar="FILE:LINE",
                    help="run these blocks alone (FILE alone: every block of it)")
    ap.add_argument("--list", action="store_true", help="list the blocks and what runs them")
    ap.add_argument("--verbose", action="store_true", help="show the output of the blocks that pass")
    args = ap.parse_args()

    blocks = [b for doc in documents() for b in extract_blocks(doc)]
    examples = [b for b in blocks if b.lang not in TEXT_LANGUAGES]
    if args.only is not None:
        wanted = set(args.only)
        examples = [b for b in examples if b.where in wanted or b.path in wanted]
        if not examples:
            print(f"doc_examples: no block at {' '.join(args.only)}", file=sys.stderr)
            return 2
    not_run = [b for b in examples if b.not_run]
    to_run = [b for b in examples if not b.not_run]
    if args.list:
        for b in examples:
            how = f"not run: {b.not_run}" if b.not_run else b.lang + (f", with {b.run_with}" if b.run_with else "")
            print(f"{b.where}  {how}")
        return 0

    data = Path(os.environ.get("TAVRO_DATA_DIR", REPO / "data")).resolve()
    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    root = work / "repo"
    print("== the tree the examples run against, in", root / "build" / "release", file=sys.stderr)
    refresh_repository(root, data)
    build = build_tree(root, work, args.jobs)
    fixtures = work / "fixtures"
    if fixtures.exists():
        shutil.rmtree(fixtures)
    make_fixtures(fixtures, build / "tools" / "tavro", data)

    runner = Runner(work, root, build, fixtures, data, args.jobs)
    failed: list[Block] = []
    for b in to_run:
        print(f"-- {b.where} ({b.lang})", file=sys.stderr, flush=True)
        ok, output, seconds = runner.run(b)
        if ok:
            print(f"ok   {b.where} ({seconds:.1f} s)", flush=True)
            if args.verbose:
                print(textwrap.indent(output, "     | "), flush=True)
        else:
            failed.append(b)
            print(f"FAIL {b.where} ({seconds:.1f} s)\n{textwrap.indent(output[-6000:], '     | ')}",
                  flush=True)
    print(f"\n{len(to_run) - len(failed)} of {len(to_run)} examples ran as written; "
          f"{len(not_run)} not run:")
    for b in not_run:
        print(f"  {b.where}: {b.not_run}")
    if failed:
        print("failed: " + " ".join(b.where for b in failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
