"""The README's Python examples run as written."""

import math
import pathlib
import re
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_examples_run(capsys, monkeypatch):
    monkeypatch.chdir(README.parent)  # the examples are run from the clone's top directory
    monkeypatch.setattr(sys, "path", list(sys.path))
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    assert blocks
    namespace = {}
    for block in blocks:
        exec(compile(block, str(README), "exec"), namespace)
    assert namespace["rf"].tolist() == [[0, 2, 0], [2, 0, 2], [0, 2, 0]]
    assert namespace["labels"] == ["A", "B", "C", "D", "E", "D|E", "B|D|E", "C|D|E"]
    assert namespace["counter"].fraction() == 1.0
    assert namespace["taxa"] == ["Antaresia childreni", "Aspidites melanocephalus",
                                 "Liasis olivaceus", "Morelia spilota", "Python regius"]
    # Six edges differ by 0.25 between the first two BEAST samples.
    assert namespace["kf_beast"].shape == (4, 4)
    assert math.isclose(namespace["kf_beast"][0, 1], math.sqrt(6 * 0.25 ** 2))
    assert namespace["rf_mrbayes"].tolist() == [[0, 2, 2], [2, 0, 4], [2, 4, 0]]
