"""Tests of the documentation harness itself (scripts/doc_examples.py): what it takes from the
Markdown, how it wraps fragments, and that a failing block fails."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import doc_examples as de  # noqa: E402

PAGE = """\
# A page

```sh
echo top
```

- In a list item, indented:

  <!-- not run: needs three machines -->

  ```Python
  print("indented")
      print("deeper")
  ```

<!-- run with: postgres -->
```sh
echo "$STORE"
```

```
a listing, not an example
```
"""


def test_blocks_their_lines_languages_and_directives(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(PAGE)
    blocks = de.extract_blocks(page)
    assert [(b.line, b.lang, b.not_run, b.run_with) for b in blocks] == [
        (3, "sh", None, None),
        (11, "python", "needs three machines", None),
        (17, "sh", None, "postgres"),
        (21, "", None, None),
    ]
    # The list item's indentation is taken off, the code's own kept.
    assert blocks[1].code == 'print("indented")\n    print("deeper")\n'
    assert blocks[1].where == f"{page}:11"


def test_a_block_left_open_is_named(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("text\n\n```c\nint x;\n")
    with pytest.raises(SystemExit, match=r"page.md:3: code block not closed"):
        de.extract_blocks(page)


@pytest.mark.parametrize("code, fragment", [
    ("int main(void) { return 0; }\n", False),
    ("int main(int argc, char** argv) {\n  return argc;\n}\n", False),
    ("#include <tavroapi.h>\nint domain = 1;\nreturn domain;\n", True),
])
def test_fragments_are_told_from_programs(code, fragment):
    assert de.has_main(code) is not fragment


def test_a_fragment_keeps_its_includes_on_top():
    includes, body = de.split_fragment('#include <stdio.h>\nint n = 1;\n  #include "x.h"\nreturn n;\n')
    assert includes.splitlines() == ["#include <stdio.h>", '  #include "x.h"']
    assert body.splitlines() == ["  int n = 1;", "  return n;"]


def runner(tmp_path):
    fixtures = tmp_path / "fixtures"
    fixtures.mkdir()
    (fixtures / "given.txt").write_text("a fixture\n")
    return de.Runner(tmp_path, tmp_path / "repo", tmp_path / "build", fixtures, tmp_path, 1)


@pytest.mark.parametrize("code, ok, says", [
    ("print(open('given.txt').read())\n", True, "a fixture"),
    ("raise SystemExit(3)\n", False, "exit status 3"),
    ("print(undefined)\n", False, "NameError"),
])
def test_a_python_block_runs_in_a_fresh_folder_and_its_failure_counts(tmp_path, code, ok, says):
    result, output, _ = runner(tmp_path).run(de.Block("page.md", 1, "python", code))
    assert result is ok
    assert says in output


def test_a_block_that_hangs_is_stopped(tmp_path, monkeypatch):
    monkeypatch.setitem(de.TIMEOUT_SECONDS, "python", 2)
    result, output, _ = runner(tmp_path).run(
        de.Block("page.md", 1, "python", "import time\ntime.sleep(60)\n"))
    assert not result
    assert "timed out" in output


def test_a_language_without_a_runner_fails(tmp_path):
    result, output, _ = runner(tmp_path).run(de.Block("page.md", 1, "cmake", "add_library(x)\n"))
    assert not result
    assert "no runner" in output
