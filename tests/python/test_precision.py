"""Weighted cells against exact rational arithmetic: nearly equal trees, whose expanded sums
cancel, pairs just outside the zone that is summed directly, and the share settings."""

import json
import math
import os
import random
import sys
import textwrap
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy as np
import pytest

from conftest import KF_PLAIN, KF_SNAP, WRF_PLAIN, WRF_SNAP, call, reference_splits, run_child

# The README's bounds, relative to the exact distance of the lengths as read: every cell, and a
# pair whose exact distance is below 2^-20 (KF) or 2^-19 (WRF) of its norms, always summed
# directly.
BOUND = 2.0 ** -33
DIRECT = 2.0 ** -51
ZONE = {"kf": 2.0 ** -20, "wrf": 2.0 ** -19}
FUNCTIONS = {"kf": (KF_PLAIN, KF_SNAP), "wrf": (WRF_PLAIN, WRF_SNAP)}


def exact_sums(metric, a, b):
    """The exact distance of two trees' splits (KF: squared) and the exact sum of their norms."""
    return exact_of_splits(metric, reference_splits(a, False), reference_splits(b, False))


def exact_distance(metric, distance):
    """The exact distance, to 60 digits, from exact_sums' first value (KF: its square)."""
    with localcontext() as context:
        context.prec = 60
        value = Decimal(distance.numerator) / Decimal(distance.denominator)
        return value if metric == "wrf" else value.sqrt()


def relative_error(metric, got, distance):
    if metric == "wrf":
        return float(abs(Fraction(got) - distance) / distance)
    root = exact_distance(metric, distance)
    with localcontext() as context:
        context.prec = 60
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


# Outside the conditions, what the README says a cell holds: KF squares that underflow, WRF
# norms that overflow and cancel, KF squared differences whose sum overflows.
OUTSIDE = [
    pytest.param("kf", star([1e-200] * 3), star([2e-200] * 3), 0.0, "1.73e-200",
                 id="kf-lengths-of-1e-200-against-2e-200"),
    pytest.param("wrf", star([6e307] * 3), star([5e307] * 3), 0.0, "3.00e+307",
                 id="wrf-stars-near-6e307"),
    pytest.param("kf", star([4e153] * 3), star([-4e153] * 3), math.inf, "1.39e+154",
                 id="kf-stars-of-4e153-against-minus-4e153"),
]


@pytest.mark.parametrize("metric, a, b, cell, exact", OUTSIDE)
def test_outside_the_conditions_as_the_readme_says(metric, a, b, cell, exact):
    plain, snapshots = FUNCTIONS[metric]
    cells = call(plain, [a, b])[1]
    assert np.array(cells).tobytes() == call(snapshots, [a, b])[1]
    assert cells[1] == cells[2] == cell
    assert f"{exact_distance(metric, exact_sums(metric, a, b)[0]):.2e}" == exact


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
    out = run_child([sys.executable, "-c", script], capture_output=True, text=True,
                    env=dict(os.environ, KESTROVA_WEIGHTED_DENSE_SHARE=share))
    assert out.returncode == 0, out.stderr
    kf, wrf = json.loads(out.stdout)
    trees = near_copies()
    check_matrix("kf", trees, kf)
    check_matrix("wrf", trees, wrf)


class Built:
    """A tree built bottom-up over leaves L0000, L0001, ... (leaf i is leaf number i): its Newick
    text and its unrooted splits (bit masks without leaf 0) with their lengths, without the
    recursion of the reference parser, which trees of 4,000 leaves would exhaust."""

    def __init__(self, leaves):
        self.leaves = leaves
        self.text = {("leaf", i): f"L{i:04d}" for i in range(leaves)}
        self.mask = {("leaf", i): 1 << i for i in range(leaves)}
        self.splits = {}
        self.joined = 0

    def join(self, children, lengths):
        node = ("node", self.joined)
        self.joined += 1
        full = (1 << self.leaves) - 1
        self.mask[node] = 0
        for child, length in zip(children, lengths):
            mask = self.mask[child]
            self.mask[node] |= mask
            key = full ^ mask if mask & 1 else mask
            self.splits[key] = self.splits.get(key, 0.0) + length
        self.text[node] = "(" + ",".join(
            f"{self.text.pop(c)}:{x!r}" for c, x in zip(children, lengths)) + ")"
        return node

    def done(self, root):
        return self.text[root] + ";", self.splits


def built_star(lengths):
    tree = Built(len(lengths))
    return tree.done(tree.join([("leaf", i) for i in range(len(lengths))], lengths))


def built_caterpillar(order, pendant, internal):
    """The innermost cherry first, so that internal[0] opens each tree's run of the internal
    lengths; three edges at the root."""
    tree = Built(len(order))
    node = tree.join([("leaf", order[0]), ("leaf", order[1])], [pendant[k] for k in order[:2]])
    for k, leaf in enumerate(order[2:-2]):
        node = tree.join([node, ("leaf", leaf)], [internal[k], pendant[leaf]])
    root = tree.join([node, ("leaf", order[-2]), ("leaf", order[-1])],
                     [internal[len(order) - 4], pendant[order[-2]], pendant[order[-1]]])
    return tree.done(root)


def built_random(leaves, pendant, internal, rng):
    """Random joins of two subtrees down to three at the root; internal() draws the lengths of
    the inner edges."""
    tree = Built(leaves)
    pool = [("leaf", i) for i in range(leaves)]

    def length(node):
        return pendant[node[1]] if node[0] == "leaf" else internal()

    while len(pool) > 3:
        pair = rng.sample(range(len(pool)), 2)
        children = [pool[k] for k in pair]
        pool = [node for k, node in enumerate(pool) if k not in pair]
        pool.append(tree.join(children, [length(c) for c in children]))
    return tree.done(tree.join(pool, [length(c) for c in pool]))


# Just outside the zone, where the expanded form is used: KF over three columns, and stars of
# 400 and 4,000 leaves whose eight lanes open with 1.0 and continue with lengths just under
# (one tree) and just over (the other) half a unit of 1.0, so that each tree's lane rounds
# every step the same way and min(x, y) repeats the first tree's roundings. Found by a search
# and built; they reach 2.5e-11 and 4.6e-11 / 5.7e-11.
def kf_three_columns(metric):
    return (built_star([169785865294197.97, 9127020023203748.0, 110013318404113.44]),
            built_star([157085590787379.16, 9148361931614646.0, 73358279035490.62]))


def wrf_star_just_outside(columns):
    def build(metric):
        under, over = 2.0 ** -53 * (1 - 2.0 ** -20), 2.0 ** -53 * (1 + 2.0 ** -20)
        share = (math.ceil(columns / 8) + 11) * 2.0 ** -19
        gap = 1.001 * 16 * share / (1 - share)
        return (built_star([1.0] * 8 + [under] * (columns - 8)),
                built_star([1.0 + gap] + [1.0] * 7 + [over] * (columns - 8)))
    return build


# Inside the zone, summed directly. Random topologies with the same pendant lengths near 1e7
# and inner edges of up to 1e3 (a radiation dated in years): every inner split is one tree's
# own, so the cell is the two trees' private sums, which a plain running sum left 5.1e-16 (KF)
# and 6.4e-16 (WRF) off.
def random_400_leaves(metric):
    rng = random.Random({"kf": 21, "wrf": 1}[metric])
    pendant = [1e7 + rng.uniform(0, 1e5) for _ in range(400)]
    return tuple(built_random(400, pendant, lambda: rng.uniform(0, 1e3), rng) for _ in range(2))


# Each run opens with 1.0 and continues with terms just over half a unit of it, which a plain
# sum rounds up at every step: 4,000 leaves in two orders (the inner splits are each tree's
# own, a private run of 3,996 terms, left 2.2e-13 / 4.4e-13 off), or in one order with the
# pendant lengths apart (32 dense lanes of 250 terms, left 6.8e-15 / 1.4e-14 off).
def small_term(metric):
    term = 2.0 ** -53 * (1 + 2.0 ** -20)
    return term if metric == "wrf" else math.sqrt(term)


def caterpillars_private(metric):
    order = list(range(4000))
    shuffled = order[:]
    random.Random(1).shuffle(shuffled)
    internal = [1.0] + [small_term(metric)] * 3996
    return (built_caterpillar(order, [1e7] * 4000, internal),
            built_caterpillar(shuffled, [1e7] * 4000, internal))


def caterpillars_dense(metric):
    order = list(range(4000))
    return (built_caterpillar(order, [1e7 + 1] * 32 + [small_term(metric)] * 3968, [1e7] * 3997),
            built_caterpillar(order, [1e7] * 32 + [0.0] * 3968, [1e7] * 3997))


def exact_of_splits(metric, a, b):
    """exact_sums of two trees given as maps from split to length."""
    distance = norms = Fraction(0)
    for split in set(a) | set(b):
        x, y = Fraction(a.get(split, 0.0)), Fraction(b.get(split, 0.0))
        distance += (x - y) ** 2 if metric == "kf" else abs(x - y)
        norms += x * x + y * y if metric == "kf" else x + y
    return distance, norms


BUILT = [
    pytest.param("kf", kf_three_columns, id="kf-three-columns-just-outside-the-zone"),
    pytest.param("wrf", wrf_star_just_outside(400), id="wrf-star-of-400-just-outside-the-zone"),
    pytest.param("wrf", wrf_star_just_outside(4000), id="wrf-star-of-4000-just-outside-the-zone"),
] + [
    pytest.param(metric, build, id=f"{metric}-{name}")
    for metric in ("kf", "wrf")
    for name, build in [("random-400-leaf-topologies-pendants-near-1e7", random_400_leaves),
                        ("caterpillars-of-4000-private-runs", caterpillars_private),
                        ("caterpillars-of-4000-dense-lanes", caterpillars_dense)]
]


@pytest.mark.parametrize("metric, build", BUILT)
def test_built_pairs_within_the_stated_bounds(metric, build):
    (a, splits_a), (b, splits_b) = build(metric)
    plain, snapshots = FUNCTIONS[metric]
    cells = call(plain, [a, b])[1]
    assert np.array(cells).tobytes() == call(snapshots, [a, b])[1]
    distance, norms = exact_of_splits(metric, splits_a, splits_b)
    error = relative_error(metric, cells[1], distance)
    # Of two trees, the splits both hold are dense and the others each tree's own; the zone is
    # L units wide, L = ceil(dense / 8) + the longer private run + 11. Well inside it, the cell
    # is summed directly.
    shared = len(splits_a.keys() & splits_b.keys())
    run = max(len(splits_a) - shared, len(splits_b) - shared)
    width = math.ceil(shared / 8) + run + 11
    allowed = DIRECT if distance < 0.5 * width * ZONE[metric] * norms else BOUND
    assert error <= allowed, (error, float(distance / norms))
