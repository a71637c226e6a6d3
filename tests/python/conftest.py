"""Shared fixtures of the Python test suite: the six functions, small tree sets, a reference."""

import itertools
import math
import random

import pytest

import kestrova

RF_PLAIN = kestrova.pairwise_rf_from_newick_iter
RF_SNAP = kestrova.pairwise_rf_with_snapshots_from_newick_iter
WRF_SNAP = kestrova.pairwise_wrf_with_snapshots_from_newick_iter
KF_SNAP = kestrova.pairwise_kf_with_snapshots_from_newick_iter
WRF_PLAIN = kestrova.pairwise_wrf_from_newick_iter
KF_PLAIN = kestrova.pairwise_kf_from_newick_iter

ALL_FUNCTIONS = [RF_PLAIN, RF_SNAP, WRF_SNAP, KF_SNAP, WRF_PLAIN, KF_PLAIN]
FUNCTION_IDS = [f.__name__ for f in ALL_FUNCTIONS]


def all_functions(test):
    """Parametrizes a test over the six functions."""
    return pytest.mark.parametrize("function", ALL_FUNCTIONS, ids=FUNCTION_IDS)(test)


def call(function, trees, rooted=False, progress=None, names=None, maps=None, indices=None):
    """Calls one function on a list of Newick strings read with one empty translate map."""
    names = [f"t{i}" for i in range(len(trees))] if names is None else names
    maps = [{}] if maps is None else maps
    indices = [0] * len(names) if indices is None else indices
    return function(names, iter(trees), maps, indices, rooted=rooted, progress=progress)


def odd_named():
    """An instance of a class whose name holds a NUL byte: messages must keep what follows."""
    cls = type("Odd", (), {})
    cls.__qualname__ = "Odd\x00Name"
    return cls()


class CountingIterator:
    """Yields the given items (an exception instance is raised instead) and counts every pull."""

    def __init__(self, items):
        self.items = list(items)
        self.pulls = 0

    def __iter__(self):
        return self

    def __next__(self):
        position = self.pulls
        self.pulls += 1
        if position >= len(self.items):
            raise StopIteration
        item = self.items[position]
        if isinstance(item, BaseException):
            raise item
        return item


@pytest.fixture
def counting_iterator():
    return CountingIterator


# ---------------------------------------------------------------------------------------------
# A set-based reference: splits with summed lengths, straight from the definitions.


def parse_newick(text):
    """(children, lengths, labels) of a plain Newick text; node 0 is the root."""
    children, lengths, labels = [], [], []
    pos = 0

    def token(stops):
        nonlocal pos
        start = pos
        while text[pos] not in stops:
            pos += 1
        return text[start:pos]

    def node():
        nonlocal pos
        me = len(children)
        children.append([]), lengths.append(0.0), labels.append(None)
        if text[pos] == "(":
            pos += 1
            children[me].append(node())
            while text[pos] == ",":
                pos += 1
                children[me].append(node())
            pos += 1  # ")"
            token(",):;")  # an internal label is ignored
        else:
            labels[me] = token(",):;")
        if text[pos] == ":":
            pos += 1
            lengths[me] = float(token(",);"))
        return me

    node()
    return children, lengths, labels


def reference_splits(text, rooted):
    """{split: summed branch length}; pendant splits are frozensets of one leaf."""
    children, lengths, labels = parse_newick(text)
    below = {}

    def leaves(node):
        if labels[node] is not None:
            below[node] = frozenset([labels[node]])
        else:
            below[node] = frozenset().union(*(leaves(c) for c in children[node]))
        return below[node]

    everything = leaves(0)
    first = min(everything, key=lambda s: s.encode())
    splits = {}
    for node in range(1, len(children)):
        side = below[node]
        if rooted:
            if side == everything:
                continue
            key = side
        else:
            rest = everything - side
            if not side or not rest:
                continue
            if len(rest) == 1:
                key = rest
            elif len(side) == 1:
                key = side
            else:
                key = rest if first in side else side
        splits[key] = splits.get(key, 0.0) + lengths[node]
    return splits


def reference_matrices(trees, rooted):
    """(rf, wrf, kf) as lists of lists."""
    sets = [reference_splits(t, rooted) for t in trees]
    n = len(trees)
    rf = [[0] * n for _ in range(n)]
    wrf = [[0.0] * n for _ in range(n)]
    kf = [[0.0] * n for _ in range(n)]
    for i, j in itertools.product(range(n), repeat=2):
        a, b = sets[i], sets[j]
        rf[i][j] = len(set(a) ^ set(b))
        union = set(a) | set(b)
        wrf[i][j] = sum(abs(a.get(s, 0.0) - b.get(s, 0.0)) for s in union)
        kf[i][j] = math.sqrt(sum((a.get(s, 0.0) - b.get(s, 0.0)) ** 2 for s in union))
    return rf, wrf, kf


def random_tree(rng, taxa, with_lengths=True):
    """A random binary tree over taxa, written with a root of degree two or three."""
    nodes = [f"{name}{length(rng, with_lengths)}" for name in taxa]
    rng.shuffle(nodes)
    stop = rng.choice([2, 3])
    while len(nodes) > stop:
        a = nodes.pop(rng.randrange(len(nodes)))
        b = nodes.pop(rng.randrange(len(nodes)))
        nodes.append(f"({a},{b}){length(rng, with_lengths)}")
    return "(" + ",".join(nodes) + ");"


def length(rng, with_lengths):
    # Multiples of 1/4 keep the weighted Robinson-Foulds sums exact.
    return f":{rng.randrange(0, 17) / 4}" if with_lengths else ""


def random_trees(seed, count, n_taxa):
    rng = random.Random(seed)
    taxa = [f"T{k}" for k in range(n_taxa)]
    return [random_tree(rng, taxa) for _ in range(count)]
