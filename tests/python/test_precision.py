"""Weighted cells against exact rational arithmetic: nearly equal trees, whose expanded sums
cancel, pairs just outside the zone that is summed directly, and the share settings."""

import json
import math
import os
import random
import subprocess
import sys
import textwrap
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy as np
import pytest

from conftest import KF_PLAIN, KF_SNAP, WRF_PLAIN, WRF_SNAP, call, reference_splits

# The README's bounds, relative to the exact distance of the lengths as read: every cell, and a
# pair whose exact distance is below 2^-20 (KF) or 2^-19 (WRF) of its norms, always summed
# directly.
BOUND = 1.2e-10
DIRECT = 2.0 ** -51
ZONE = {"kf": 2.0 ** -20, "wrf": 2.0 ** -19}
FUNCTIONS = {"kf": (KF_PLAIN, KF_SNAP), "wrf": (WRF_PLAIN, WRF_SNAP)}


def exact_sums(metric, a, b):
    """The exact distance of two trees' splits (KF: squared) and the exact sum of their norms."""
    ta, tb = reference_splits(a, False), reference_splits(b, False)
    distance = norms = Fraction(0)
    for split in set(ta) | set(tb):
        x, y = Fraction(ta.get(split, 0.0)), Fraction(tb.get(split, 0.0))
        distance += (x - y) ** 2 if metric == "kf" else abs(x - y)
        norms += x * x + y * y if metric == "kf" else x + y
    return distance, norms


def relative_error(metric, got, distance):
    if metric == "wrf":
        return float(abs(Fraction(got) - distance) / distance)
    with localcontext() as context:
        context.prec = 60
        root = (Decimal(distance.numerator) / Decimal(distance.denominator)).sqrt()
        return float(abs(Decimal(got) - root) / root)


def check_cell(metric, got, a, b):
    """The bound that applies to the pair: DIRECT inside the zone, BOUND anywhere."""
    distance, norms = exact_sums(metric, a, b)
    assert distance > 0 and got > 0.0
    error = relative_error(metric, got, distance)
    allowed = DIRECT if distance < ZONE[metric] * norms else BOUND
    assert error <= allowed, (metric, got, error, float(distance / norms))


def star(lengths):
    return "(" + ",".join(f"L{k}:{x!r}" for k, x in enumerate(lengths)) + ");"


def raised(leaves, at, value):
    return star([value if k == at else 1.0 for k in range(leaves)])


NEAR_EQUAL = [
    pytest.param(star([1e8] * 3), star([1e8, 1e8, 100000001.0]), id="three-leaves-at-1e8"),
    # C one unit in the last place longer: the expanded weighted sum cancelled to 0.0.
    pytest.param(star([1e8] * 3), star([1e8, 1e8, math.nextafter(1e8, math.inf)]),
                 id="one-ulp-at-1e8"),
    # The expanded KF sum cancels just above 2^-20 of the norms and gave 0.023414537917406164.
    pytest.param(star([16.92761680977921, 0.13370735345069554, 0.6905829965029842]),
                 star([16.951013787372, 0.1338672949875351, 0.69147543353312]),
                 id="three-columns-at-2^-20"),
    pytest.param(raised(200, 0, 1.0), raised(200, 117, 1.0000001), id="star-of-200-raised-by-1e-7"),
    pytest.param("(A:1e8,B:1e8,C:1e8,D:1e8);", "((A:1e8,B:1e8):1,C:1e8,D:1e8);",
                 id="split-of-its-own-at-1e8"),
]


@pytest.mark.parametrize("metric", ["kf", "wrf"])
@pytest.mark.parametrize("a, b", NEAR_EQUAL)
def test_near_equal_pairs_within_the_stated_bounds(a, b, metric):
    plain, snapshots = FUNCTIONS[metric]
    cells = np.array(call(plain, [a, b, a])[1]).reshape(3, 3)
    assert cells.tobytes() == call(snapshots, [a, b, a])[1]
    check_cell(metric, cells[0, 1], a, b)
    assert cells[1, 0] == cells[0, 1] == cells[1, 2]
    assert cells[0, 2] == 0.0 and math.copysign(1.0, cells[0, 2]) > 0


def test_one_ulp_apart_gives_that_ulp():
    a, b = star([1e8] * 3), star([1e8, 1e8, math.nextafter(1e8, math.inf)])
    for metric in ("kf", "wrf"):
        assert call(FUNCTIONS[metric][0], [a, b])[1][1] == 2.0 ** -26


def near_copies(count=40, leaves=12, seed=5):
    """Copies of one tree with long branches, most of them moved by a few units in the last
    place on one to three branches, some by up to a relative 1e-2: distinct trees whose
    expanded sums cancel, and some around the edge of the zone."""
    rng = random.Random(seed)
    base = [rng.uniform(0.5e8, 2e8) for _ in range(leaves)]
    trees = []
    for i in range(count):
        lengths = list(base)
        for k in rng.sample(range(leaves), i % 3 + 1):
            if i % 7 == 6:
                lengths[k] *= 1 + rng.uniform(-1e-2, 1e-2)
            for _ in range(i % 5):
                lengths[k] = math.nextafter(lengths[k], math.inf)
        trees.append(star(lengths))
    return trees


def check_matrix(metric, trees, flat):
    cells = np.array(flat).reshape(len(trees), len(trees))
    for r in range(len(trees)):
        for t in range(r + 1, len(trees)):
            if trees[r] == trees[t]:
                assert cells[r, t] == 0.0
            else:
                check_cell(metric, cells[r, t], trees[r], trees[t])


@pytest.mark.parametrize("metric", ["kf", "wrf"])
def test_near_copies_of_distinct_trees_are_never_zero(metric):
    trees = near_copies()
    check_matrix(metric, trees, call(FUNCTIONS[metric][0], trees)[1])


SETTINGS_SCRIPT = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, {tests!r})
    from conftest import KF_PLAIN, WRF_PLAIN, call
    from test_precision import near_copies
    trees = near_copies()
    print(json.dumps([call(KF_PLAIN, trees)[1], call(WRF_PLAIN, trees)[1]]))
""")


# Every column dense, or every column in the postings: the cells move within the bounds only.
@pytest.mark.parametrize("share", ["0", "2"], ids=["all-dense", "all-sparse"])
def test_share_settings_keep_the_bounds(share):
    script = SETTINGS_SCRIPT.format(tests=os.path.dirname(__file__))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True, env=dict(os.environ, KESTROVA_WEIGHTED_DENSE_SHARE=share))
    kf, wrf = json.loads(out.stdout)
    trees = near_copies()
    check_matrix("kf", trees, kf)
    check_matrix("wrf", trees, wrf)
