"""The README's examples, run as a reader would paste them: every ```python block of README.md, in
order, in one namespace. A ```text block right after a ```python block is what that block prints."""

import contextlib
import io
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"
FENCE = re.compile(r"^```([\w-]*)\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def fenced_blocks(text):
    """(language, code, first line of the code, text between the previous block and this one)."""
    blocks, end = [], 0
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start(2)) + 1
        blocks.append((match.group(1), match.group(2), line, text[end : match.start()]))
        end = match.end()
    return blocks


def examples(text):
    """(python code, its line, the output the README shows for it or None), in order."""
    blocks = fenced_blocks(text)
    out = []
    for k, (language, code, line, _) in enumerate(blocks):
        if language != "python":
            continue
        shown = None
        if k + 1 < len(blocks):
            next_language, next_code, _, between = blocks[k + 1]
            if next_language == "text" and not between.strip():
                shown = next_code
        out.append((code, line, shown))
    return out


def test_the_readme_examples_run_in_order_and_print_what_it_shows():
    found = examples(README.read_text(encoding="utf-8"))
    assert found, "README.md has no ```python block"
    namespace = {"__name__": "__readme__"}
    for code, line, shown in found:
        # Blank lines in front keep README.md's line numbers in tracebacks.
        program = compile("\n" * (line - 1) + code, str(README), "exec")
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(program, namespace)
        if shown is not None:
            assert printed.getvalue() == shown, f"README.md line {line}: the block prints something else"


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("```python\nprint(1)\n```\n\n```text\n1\n```\n", [("print(1)\n", 2, "1\n")]),
        ("```python\nx = 1\n```\nSome words.\n```text\nnot its output\n```\n", [("x = 1\n", 2, None)]),
        ("```sh\nmake test\n```\n```python\npass\n```\n", [("pass\n", 5, None)]),
    ],
    ids=["output right after", "words in between", "other languages skipped"],
)
def test_examples_are_read_with_the_output_shown_right_after_them(text, expected):
    assert examples(text) == expected
