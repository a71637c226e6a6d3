"""The README's Python examples run as written."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_examples_run(capsys):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    assert blocks
    namespace = {}
    for block in blocks:
        exec(compile(block, str(README), "exec"), namespace)
    assert namespace["rf"].tolist() == [[0, 2, 0], [2, 0, 2], [0, 2, 0]]
    assert namespace["labels"] == ["A", "B", "C", "D", "E", "D|E", "B|D|E", "C|D|E"]
    assert namespace["counter"].fraction() == 1.0
