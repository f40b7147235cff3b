"""Every ```python block of README.md runs as a file on its own and prints exactly the ```text
block that follows it (CONTRIBUTING.md states the convention).

A block that needs a module the test environment may lack says so on the line before it,
`<!-- readme: needs structlog -->`, and is skipped where that module cannot be imported; one
that cannot run here at all says `<!-- readme: not run: REASON -->`. Both are for the rare
block; the rest run everywhere the suite does.
"""

import dataclasses
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"

FENCE = re.compile(r"^```(?P<language>\S*)\s*$")
MARKER = re.compile(r"^<!-- readme: (?:needs (?P<needs>[\w., ]+)|not run: (?P<reason>.+)) -->$")


@dataclasses.dataclass
class Block:
    line: int  # of the opening fence, counted from 1
    heading: str
    code: str
    output: str | None  # the ```text block right after it, None when there is none
    needs: tuple[str, ...] = ()
    not_run: str | None = None

    @property
    def name(self):
        return f"README.md:{self.line} ({self.heading})"


def fenced_blocks(lines):
    """(language, first line index, body) of every fenced block, and the index after it."""
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if opening is None:
            index += 1
            continue
        end = index + 1
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        yield opening["language"], index, "".join(lines[index + 1 : end]), end + 1
        index = end + 1


def readme_blocks(text):
    lines = text.splitlines(keepends=True)
    blocks = list(fenced_blocks(lines))
    inside = {number for _, start, _, after in blocks for number in range(start, after)}
    headings = [
        (number, line.lstrip("#").strip())
        for number, line in enumerate(lines)
        if line.startswith("#") and number not in inside
    ]
    found = []
    for position, (language, start, body, after) in enumerate(blocks):
        if language != "python":
            continue
        following = blocks[position + 1] if position + 1 < len(blocks) else None
        output = None
        # Only blank lines may stand between the block and its output.
        if following is not None and following[0] == "text":
            if all(not line.strip() for line in lines[after : following[1]]):
                output = following[2]
        marker = MARKER.match(lines[start - 1].strip()) if start > 0 else None
        heading = next((title for number, title in reversed(headings) if number < start), "")
        found.append(
            Block(
                line=start + 1,
                heading=heading,
                code=body,
                output=output,
                needs=tuple(name.strip() for name in (marker["needs"] or "").split(",") if name)
                if marker
                else (),
                not_run=marker["reason"] if marker else None,
            )
        )
    return found


BLOCKS = readme_blocks(README.read_text(encoding="utf-8")) if README.exists() else []


def run_file(path, cwd):
    # The same interpreter and sys.path as this process, so the block sees the module under test.
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path)))
    environment.pop("PYTHONWARNINGS", None)
    return subprocess.run(
        [sys.executable, "-P", str(path)],
        capture_output=True,
        env=environment,
        cwd=cwd,
        timeout=120,
    )


@pytest.mark.skipif(not README.exists(), reason="the suite runs outside the checkout")
@pytest.mark.parametrize("block", BLOCKS, ids=[block.name for block in BLOCKS])
def test_readme_block_prints_the_text_block_after_it(block, tmp_path):
    assert block.output is not None, (
        f"{block.name}: a ```python block must be followed by a ```text block holding its output"
    )
    if block.not_run is not None:
        pytest.skip(f"marked not run: {block.not_run}")
    for module in block.needs:
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"needs {module}")
    script = tmp_path / "block.py"
    script.write_text(block.code, encoding="utf-8")
    finished = run_file(script, tmp_path)
    stderr = finished.stderr.decode(errors="replace")
    assert finished.returncode == 0, f"{block.name} exited {finished.returncode}:\n{stderr}"
    assert finished.stdout.decode() == block.output, stderr


SAMPLE = """\
# Title

```python
print("shown")
```

```text
shown
```

## Second

<!-- readme: needs structlog, numpy -->
```python
print(1)
```
Some words.
```text
1
```

```sh
echo not python
```

<!-- readme: not run: needs a database -->
```python
connect()
```
"""


def test_the_parser_pairs_blocks_with_their_output_and_markers():
    first, second, third = readme_blocks(SAMPLE)
    assert (first.line, first.heading, first.code, first.output) == (
        3,
        "Title",
        'print("shown")\n',
        "shown\n",
    )
    assert first.needs == () and first.not_run is None
    # Words between a block and a text block break the pair.
    assert (second.heading, second.output, second.needs) == ("Second", None, ("structlog", "numpy"))
    assert (third.output, third.not_run) == (None, "needs a database")
