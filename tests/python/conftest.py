"""Shared fixtures of the Python test suite: the six functions, small tree sets, a reference."""

import itertools
import math
import os
import random
import re
import subprocess
import time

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


def loaded_sanitizer():
    """The sanitizer whose runtime this process has loaded, "address" or "thread", or None.

    A module built with a sanitizer runs in the uninstrumented interpreter with the runtime
    preloaded, and the children that the tests start inherit it."""
    try:
        with open("/proc/self/maps") as maps:
            loaded = maps.read()
    except OSError:
        loaded = os.environ.get("LD_PRELOAD", "")
    for sanitizer, runtimes in (("address", ("libasan", "libclang_rt.asan")),
                                ("thread", ("libtsan", "libclang_rt.tsan"))):
        if any(runtime in loaded for runtime in runtimes):
            return sanitizer
    return None


SANITIZER = loaded_sanitizer()

def sanitizer_option(name):
    """The value that the running sanitizer's options give `name`, or None."""
    variable = {"address": "ASAN_OPTIONS", "thread": "TSAN_OPTIONS"}.get(SANITIZER)
    for option in re.split(r"[\s:,]+", os.environ.get(variable, "") if variable else ""):
        key, _, value = option.partition("=")
        if key == name:
            return value
    return None


# A sanitizer maps address space of its own as it goes (shadow memory, a quarantine of freed
# blocks, its stack depot) and ends the process, or hangs, when a mapping is refused: a cap a few
# MB above what is mapped, or a fixed cap below the shadow it reserved at the start, is soon hit
# by the sanitizer itself.
address_space_caps = pytest.mark.skipif(
    SANITIZER is not None,
    reason=f"caps the address space, which the {SANITIZER} sanitizer's own mappings outgrow")

# With a cap far above what is mapped the sanitizer has room, but its allocator ends the process
# where malloc would return null unless told otherwise.
allocator_may_fail = pytest.mark.skipif(
    SANITIZER is not None and sanitizer_option("allocator_may_return_null") not in ("1", "true"),
    reason=f"the {SANITIZER} sanitizer's allocator ends the process on a refused allocation "
           "unless its options set allocator_may_return_null=1")

# A child that hangs (a deadlock, or a sanitizer stuck under a cap) must fail its test, not stall
# the suite; ten minutes is far more than any child takes, even under a sanitizer.
CHILD_TIMEOUT = 600


def run_child(args, timeout=CHILD_TIMEOUT, **options):
    """subprocess.run with a deadline: a child still running then is killed, and the test fails."""
    try:
        return subprocess.run(args, timeout=timeout, **options)
    except subprocess.TimeoutExpired as expired:
        stderr = text_of(expired.stderr)
    pytest.fail(f"child process killed after {timeout} s: {child_name(args)}\n{stderr}",
                pytrace=False)


def run_children(commands, timeout=CHILD_TIMEOUT):
    """Runs (args, env) pairs side by side; their (returncode, stdout) once all have ended, all
    within one deadline, after which those still running are killed and the test fails."""
    running = [subprocess.Popen(args, stdout=subprocess.PIPE, text=True, env=env)
               for args, env in commands]
    deadline = time.monotonic() + timeout
    try:
        outputs = [process.communicate(timeout=max(0.0, deadline - time.monotonic()))[0]
                   for process in running]
        return [(process.returncode, output) for process, output in zip(running, outputs)]
    except subprocess.TimeoutExpired as expired:
        late = expired.cmd
    for process in running:
        process.kill()
        process.communicate()
    pytest.fail(f"child process killed after {timeout} s: {child_name(late)}", pytrace=False)


def child_name(args):
    # A script given with -c would fill the message: its first line names it well enough.
    args = [str(arg) for arg in args]
    if "-c" in args[:-1]:
        position = args.index("-c") + 1
        lines = args[position].strip().splitlines() or [""]
        args[position] = repr(lines[0] + (" ..." if len(lines) > 1 else ""))
    return " ".join(args)


def text_of(output):
    if output is None:
        return ""
    return output.decode(errors="replace") if isinstance(output, bytes) else output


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
