"""Distance matrices: hand-computed goldens, a set-based reference, plain against snapshots,
and the same bytes for every thread count."""

import gc
import json
import math
import os
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kestrova
from conftest import (KF_PLAIN, KF_SNAP, RF_PLAIN, RF_SNAP, WRF_PLAIN, WRF_SNAP, call,
                      random_trees, reference_matrices, reference_splits, run_child,
                      run_children)


def rf_matrix(trees, rooted=False, function=RF_PLAIN):
    result = call(function, trees, rooted=rooted)
    n = len(trees)
    return np.frombuffer(result[1], dtype="<u4").reshape(n, n).tolist()


def weighted_matrix(function, trees, rooted=False):
    result = call(function, trees, rooted=rooted)
    n = len(trees)
    if isinstance(result[1], list):
        return np.array(result[1]).reshape(n, n)
    return np.frombuffer(result[1], dtype="<f8").reshape(n, n)


# Four trees on A..E: splits AB|CDE, DE|ABC (t0), AC|BDE, DE|ABC (t1), AD|BCE, BE|ACD (t2),
# and a star (t3) with no split at all.
FOUR = ["((A:1,B:1):1,C:1,(D:1,E:1):1);", "((A:1,C:1):2,B:1,(D:1,E:1):1);",
        "((A:1,D:1):1,C:1,(B:1,E:1):1);", "(A:1,B:1,C:1,D:1,E:1);"]

RF_GOLDENS = [
    pytest.param(FOUR, False, [[0, 2, 4, 2], [2, 0, 4, 2], [4, 4, 0, 2], [2, 2, 2, 0]],
                 id="unrooted-four"),
    # Rooted: ((A,B),C) has clade AB, (A,(B,C)) has BC, ((A,C),B) has AC.
    pytest.param(["((A,B),C);", "(A,(B,C));", "((A,C),B);"], True,
                 [[0, 2, 2], [2, 0, 2], [2, 2, 0]], id="rooted-three"),
    # Unrooted, the three are one tree: a three-leaf tree has no split.
    pytest.param(["((A,B),C);", "(A,(B,C));", "((A,C),B);"], False,
                 [[0, 0, 0], [0, 0, 0], [0, 0, 0]], id="unrooted-three-leaves"),
    # A degree-two root: its two sides are one split, counted once.
    pytest.param(["((A,B),(C,D));", "((A,C),(B,D));", "(A,B,(C,D));"], False,
                 [[0, 2, 0], [2, 0, 2], [0, 2, 0]], id="degree-two-root"),
]


@pytest.mark.parametrize("trees, rooted, expected", RF_GOLDENS)
@pytest.mark.parametrize("function", [RF_PLAIN, RF_SNAP], ids=["plain", "snapshots"])
def test_rf_golden(trees, rooted, expected, function):
    assert rf_matrix(trees, rooted, function) == expected


# t0 against t1: the AB and AC splits (length 1 and 2) differ, DE and the pendants agree.
WEIGHTED_GOLDENS = [
    pytest.param(FOUR[:2], "wrf", [[0.0, 3.0], [3.0, 0.0]], id="wrf-two"),
    pytest.param(FOUR[:2], "kf", [[0.0, math.sqrt(5.0)], [math.sqrt(5.0), 0.0]], id="kf-two"),
    # Against the star, t0 differs in AB (1) and DE (1): WRF 2, KF sqrt(2).
    pytest.param([FOUR[0], FOUR[3]], "wrf", [[0.0, 2.0], [2.0, 0.0]], id="wrf-star"),
    pytest.param([FOUR[0], FOUR[3]], "kf", [[0.0, math.sqrt(2.0)], [math.sqrt(2.0), 0.0]],
                 id="kf-star"),
    # Missing lengths count as 0.0; pendant edges take part.
    pytest.param(["(A:3,B:4,C:0);", "(A,B,C);"], "kf", [[0.0, 5.0], [5.0, 0.0]],
                 id="kf-pendants"),
    pytest.param(["(A:3,B:4,C:0);", "(A,B,C);"], "wrf", [[0.0, 7.0], [7.0, 0.0]],
                 id="wrf-pendants"),
]

WEIGHTED = {"wrf": [WRF_PLAIN, WRF_SNAP], "kf": [KF_PLAIN, KF_SNAP]}


@pytest.mark.parametrize("trees, metric, expected", WEIGHTED_GOLDENS)
@pytest.mark.parametrize("form", [0, 1], ids=["plain", "snapshots"])
def test_weighted_golden(trees, metric, expected, form):
    matrix = weighted_matrix(WEIGHTED[metric][form], trees)
    assert np.allclose(matrix, expected, rtol=1e-15, atol=0.0)
    assert np.all(np.diag(matrix) == 0.0)


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
@pytest.mark.parametrize("seed, count, taxa", [(1, 12, 9), (2, 7, 4), (3, 20, 15)])
def test_against_set_reference(seed, count, taxa, rooted):
    trees = random_trees(seed, count, taxa)
    rf, wrf, kf = reference_matrices(trees, rooted)
    assert rf_matrix(trees, rooted) == rf
    assert rf_matrix(trees, rooted, RF_SNAP) == rf
    # Lengths are multiples of 1/4, so the weighted Robinson-Foulds sums are exact.
    for function in (WRF_PLAIN, WRF_SNAP):
        assert weighted_matrix(function, trees, rooted).tolist() == wrf
    for function in (KF_PLAIN, KF_SNAP):
        assert np.allclose(weighted_matrix(function, trees, rooted), kf, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("rooted", [False, True], ids=["unrooted", "rooted"])
def test_plain_and_snapshots_agree_bit_for_bit(rooted):
    trees = random_trees(7, 40, 12)
    assert call(RF_PLAIN, trees, rooted)[1] == call(RF_SNAP, trees, rooted)[1]
    for plain, snap in ((WRF_PLAIN, WRF_SNAP), (KF_PLAIN, KF_SNAP)):
        flat = call(plain, trees, rooted)[1]
        assert np.array(flat, dtype="<f8").tobytes() == call(snap, trees, rooted)[1]


def test_rf_bytes_layout():
    # Two trees at distance 2 in a 16-byte buffer; a cell of 256 or more spans two bytes.
    _, data = call(RF_PLAIN, FOUR[:2])
    assert data == bytes([0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0])
    taxa = [f"L{k}" for k in range(140)]
    comb = "(" * 139 + taxa[0] + "".join(f",{t})" for t in taxa[1:139]) + f",{taxa[139]});"
    comb_reversed = "(" * 139 + taxa[139] + "".join(f",{t})" for t in taxa[138:0:-1]) + \
        f",{taxa[0]});"
    _, data = call(RF_PLAIN, [comb, comb_reversed], rooted=True)
    cell = int.from_bytes(data[4:8], "little")
    assert cell >= 256 and data[5] != 0


THREAD_SCRIPT = textwrap.dedent("""
    import random, re, sys
    sys.path.insert(0, {tests!r})
    import kestrova
    from conftest import ALL_FUNCTIONS, call, random_trees
    from digest import result_digest as digest

    def real_valued(trees, seed):
        # Lengths with full mantissas, whose sums round differently in another order; the
        # multiples of 1/4 of random_trees add up exactly in any.
        rng = random.Random(seed)
        return [re.sub(r":[0-9.]+", lambda _: f":{{rng.uniform(0.0, 2.0)!r}}", tree)
                for tree in trees]

    for lengths in ("quarters", "real"):
        small, wide = random_trees(11, 300, 24), random_trees(12, 40, 150)
        if lengths == "real":
            small, wide = real_valued(small, 11), real_valued(wide, 12)
        # The second set spans three blocks of leaves, so export columns often agree on their
        # first words; a long comment in front of its first tree makes the batches 8 trees long
        # at 1, 2 and 8 threads alike, so its 40 trees are read in five batches that reuse one
        # another's buffers.
        wide[0] = "[" + "x" * 2_000_000 + "]" + wide[0]
        for trees in (small, wide):
            for rooted in (False, True):
                for function in ALL_FUNCTIONS:
                    result = call(function, trees, rooted=rooted)
                    print(lengths, function.__name__, rooted, digest(result))
    # Results of more than 8 MiB (huge-page advice, many mirror bands and row pieces), filled
    # with the interpreter lock released because a counter is given.
    large = real_valued(random_trees(12, 1500, 10), 13)
    for function in ALL_FUNCTIONS:
        counter = kestrova.ProgressCounter()
        result = call(function, large, progress=counter)
        print("real", function.__name__, "large", digest(result), counter.value(),
              counter.total())
""")


THREAD_SETTINGS = [{"KESTROVA_NUM_THREADS": "1"}, {"KESTROVA_NUM_THREADS": "2"},
                   {"KESTROVA_NUM_THREADS": "8"}]
# The dense-share settings move columns between dense rows and postings lists, and so which
# terms of a weighted cell go through the dense lanes: its last bits may change with them. RF
# results may not, nor weighted ones whose terms sum exactly in any order.
SHARE_SETTINGS = [{"KESTROVA_RF_DENSE_SHARE": "0", "KESTROVA_WEIGHTED_DENSE_SHARE": "0"},
                  {"KESTROVA_RF_DENSE_SHARE": " 1 ", "KESTROVA_WEIGHTED_DENSE_SHARE": "1"}]


def share_independent(output):
    return [line for line in output.splitlines()
            if not (line.startswith("real ") and ("_wrf_" in line or "_kf_" in line))]


def test_results_do_not_depend_on_threads_or_settings():
    script = THREAD_SCRIPT.format(tests=os.path.dirname(__file__))
    settings = THREAD_SETTINGS + SHARE_SETTINGS
    done = run_children([([sys.executable, "-c", script], dict(os.environ, **setting))
                         for setting in settings])
    assert [code for code, _ in done] == [0] * len(settings)
    outputs = [output for _, output in done]
    assert outputs[0].count("\n") == 54
    threads, shares = outputs[:len(THREAD_SETTINGS)], outputs[len(THREAD_SETTINGS):]
    assert all(output == outputs[0] for output in threads)
    assert len(share_independent(outputs[0])) == 34
    assert all(share_independent(output) == share_independent(outputs[0]) for output in shares)


# A call's result objects exist, with the interpreter lock released, while the distances are
# computed into them. No other thread may reach them before they are complete: floats and bytes
# are immutable, and a hash taken meanwhile would be cached stale. One thread in a process of its
# own keeps the computation long and the search of the collector's lists short.
UNFINISHED_SCRIPT = textwrap.dedent("""
    import gc, json, random, sys, threading, time
    import kestrova
    from conftest import call, random_trees

    function = getattr(kestrova, sys.argv[1])
    trees = random_trees(21, 2000, 100)
    side = len(trees)
    pairs = side * (side - 1) // 2
    sizes = {4 * side * side, 8 * side * side}

    def unfinished(candidate):
        if type(candidate) is list:
            return len(candidate) == side * side
        return type(candidate) is tuple and any(
            type(item) is bytes and len(item) in sizes for item in candidate)

    # Once the looking thread has the lock it keeps it until it has searched, so the call cannot
    # finish meanwhile; it sleeps while it waits, so the call is not held up before.
    sys.setswitchinterval(1.0)
    counter = kestrova.ProgressCounter()
    seen = []

    def look():
        while counter.total() != pairs:
            time.sleep(0.0002)
        found = sum(1 for candidate in gc.get_objects() if unfinished(candidate))
        seen.append([found, counter.value() < pairs])

    looker = threading.Thread(target=look)
    looker.start()
    result = call(function, trees, progress=counter)
    looker.join()
    done = unfinished(result if type(result[1]) is bytes else result[1])
    print(json.dumps({"seen": seen[0], "complete": gc.is_tracked(result) and done}))
""")


@pytest.mark.parametrize("function", [RF_PLAIN, KF_SNAP, WRF_PLAIN, KF_PLAIN],
                         ids=["rf", "kf_snapshots", "wrf", "kf"])
def test_an_unfinished_result_is_out_of_reach(function):
    env = dict(os.environ, KESTROVA_NUM_THREADS="1",
               PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    for _ in range(5):  # a busy machine may end the computation before the thread looks
        done = run_child([sys.executable, "-c", UNFINISHED_SCRIPT, function.__name__],
                         capture_output=True, text=True, env=env)
        assert done.returncode == 0, done.stderr
        report = json.loads(done.stdout)
        (found, during), complete = report["seen"], report["complete"]
        if during:
            break
    assert during, "no run was seen before its computation ended"
    assert found == 0
    assert complete


def test_a_matrix_of_rows_too_long_to_hand_out_in_groups_is_whole_and_symmetric():
    # 16,017 trees: a group of sixteen Robinson-Foulds rows is more work than the pool hands out at
    # once, so rows go to the threads one by one and a group is mirrored by whichever thread ends
    # its last row; the first, a middle and the last rows against every tree, and every pair by
    # symmetry.
    trees = random_trees(31, 16_017, 10)
    n = len(trees)
    counter = kestrova.ProgressCounter()
    _, matrix_bytes = call(RF_PLAIN, trees, progress=counter)
    matrix = np.frombuffer(matrix_bytes, dtype="<u4").reshape(n, n)
    assert counter.value() == counter.total() == n * (n - 1) // 2
    assert not matrix.diagonal().any()
    assert np.array_equal(matrix, matrix.T)
    sets = [set(reference_splits(text, False)) for text in trees]
    for r in [0, 1, 15, 16, 17, n // 2, n - 2, n - 1]:
        want = [len(sets[r] ^ other) for other in sets]
        assert matrix[r].tolist() == want, f"row {r}"
