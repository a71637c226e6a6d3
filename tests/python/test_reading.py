"""Reading the trees: validation order, the zip with map indices, pulls, and reading faults."""

import sys

import numpy as np
import pytest

import kestrova
from conftest import (KF_PLAIN, KF_SNAP, RF_PLAIN, RF_SNAP, address_space_caps, all_functions,
                      call, odd_named, run_child)

NEED_TWO = "Need at least 2 trees to compute pairwise distances"
TREES = ["((A,B),C,(D,E));", "((A,C),B,(D,E));", "((A,D),C,(B,E));", "((A,B),D,(C,E));"]

VALIDATION_FAULTS = [
    pytest.param([], [0, 0], [{}], NEED_TWO, id="no-names"),
    pytest.param(["t0"], [], [{}], NEED_TWO, id="one-name-before-lengths"),
    pytest.param(["t0", "t1", "t2"], [0, 0], [{}],
                 "names length (3) must equal map_indices length (2)", id="lengths"),
    pytest.param(["t0", "t1"], [0, 0], [],
                 "map_indices[0] = 0 is out of bounds (only 0 translate maps provided)",
                 id="no-maps"),
    pytest.param(["t0", "t1", "t2"], [0, 5, 7], [{}, {}],
                 "map_indices[1] = 5 is out of bounds (only 2 translate maps provided)",
                 id="first-out-of-bounds"),
]


@pytest.mark.parametrize("names, indices, maps, message", VALIDATION_FAULTS)
def test_validation_fault_touches_nothing(names, indices, maps, message, counting_iterator):
    trees = counting_iterator(TREES)
    with pytest.raises(ValueError) as caught:
        RF_PLAIN(names, trees, maps, indices)
    assert str(caught.value) == message
    assert trees.pulls == 0


@all_functions
def test_reading_is_a_zip_with_two_surplus_pulls(function, counting_iterator):
    # Four strings but three map indices: three trees are read; once the indices are used up
    # the source pulls one item to end its batch and one more for the next (empty) batch.
    trees = counting_iterator(TREES)
    result = function(["t0", "t1", "t2"], trees, [{}], [0, 0, 0])
    assert trees.pulls == 5
    assert result[0] == ["t0", "t1", "t2"]
    side = 3
    if function is RF_PLAIN or function is RF_SNAP:
        assert len(result[1]) == 4 * side * side
    elif isinstance(result[1], list):
        assert len(result[1]) == side * side
    else:
        assert len(result[1]) == 8 * side * side


def test_exhausted_iterator_is_asked_again(counting_iterator):
    trees = counting_iterator(TREES[:2])
    RF_PLAIN(["t0", "t1"], trees, [{}], [0, 0])
    assert trees.pulls == 4  # two trees, then the end is seen by two batch pulls


def test_iterator_shorter_than_names_keeps_every_name():
    names, matrix = RF_PLAIN(["a", "b", "c", "d", "e"], iter(TREES[:3]), [{}], [0] * 5)
    assert names == ["a", "b", "c", "d", "e"]
    assert len(matrix) == 36


def test_each_tree_reads_its_own_map():
    maps = [{"1": "A", "2": "B", "3": "C", "4": "D"}, {"1": "D", "2": "C", "3": "B", "4": "A"}]
    trees = ["((1,2),(3,4));", "((1,2),(3,4));", "((1,3),(2,4));"]
    # Tree 1 reads ((D,C),(B,A)), the same split as tree 0; tree 2 reads ((A,C),(B,D)).
    _, matrix = RF_PLAIN(["t0", "t1", "t2"], iter(trees), maps, [0, 1, 0])
    assert np.frombuffer(matrix, dtype="<u4").reshape(3, 3).tolist() == [
        [0, 0, 2], [0, 0, 2], [2, 2, 0]]


class Boom(RuntimeError):
    pass


def test_iterator_error_is_raised_unchanged_and_ends_reading(counting_iterator):
    error = Boom("third item")
    # The second string is broken as well; the iterator's own error still wins.
    trees = counting_iterator([TREES[0], "((A,B),C", error, TREES[3]])
    with pytest.raises(Boom) as caught:
        RF_PLAIN(["t0", "t1", "t2", "t3"], trees, [{}], [0, 0, 0, 0])
    assert caught.value is error
    assert not hasattr(caught.value, "__notes__")
    assert trees.pulls == 3


def test_iterator_error_on_first_item(counting_iterator):
    error = Boom("first item")
    trees = counting_iterator([error, TREES[0], TREES[1]])
    with pytest.raises(Boom) as caught:
        KF_PLAIN(["t0", "t1", "t2"], trees, [{}], [0, 0, 0])
    assert caught.value is error
    assert trees.pulls == 1


ITEM_FAULTS = [
    pytest.param(3, TypeError, "'int' object is not an instance of 'str'", id="int"),
    pytest.param(b"(A,B);", TypeError, "'bytes' object is not an instance of 'str'", id="bytes"),
    pytest.param(None, TypeError, "'None' is not an instance of 'str'", id="none"),
    pytest.param(odd_named(), TypeError, "'Odd\x00Name' object is not an instance of 'str'",
                 id="nul-in-type-name"),
    pytest.param("((A,B),C,(D,\udce9));", UnicodeEncodeError, None, id="lone-surrogate"),
]


@pytest.mark.parametrize("item, error, message", ITEM_FAULTS)
def test_bad_item_at_position_three(item, error, message, counting_iterator):
    trees = counting_iterator(TREES[:3] + [item] + TREES[:2])
    with pytest.raises(error) as caught:
        RF_PLAIN([f"t{i}" for i in range(6)], trees, [{}], [0] * 6)
    if message is not None:
        assert str(caught.value) == message
    assert not hasattr(caught.value, "__notes__")
    assert trees.pulls == 4


class Label(str):
    pass


def test_str_subclass_item_reads_like_str():
    _, plain = RF_PLAIN(["a", "b"], iter(TREES[:2]), [{}], [0, 0])
    _, subclass = RF_PLAIN(["a", "b"], iter([Label(t) for t in TREES[:2]]), [{}], [0, 0])
    assert plain == subclass


READ_FAULTS = [
    pytest.param([], NEED_TWO, id="empty-iterator"),
    pytest.param(TREES[:1], NEED_TWO, id="one-tree"),
    pytest.param(["((A,B),C"], "Failed to parse newick at index 0: the tree does not end in ';'",
                 id="first-tree-parse-error-wins-over-count"),
    pytest.param([TREES[0], TREES[1], "((A,B),C,(D,F));"],
                 "Tree 2 has a different leaf set than tree 0. All trees must share the same taxa.",
                 id="leaf-set-at-index-2"),
    pytest.param([TREES[0], "((A,B),C,(D,E);"],
                 "Failed to parse newick at index 1: a '(' is never closed", id="syntax-at-1"),
    pytest.param(["((A,A),C,(D,E));", TREES[0]],
                 "Tree 0 has duplicate leaf names. All leaf names must be unique.",
                 id="duplicate-in-tree-0"),
]


@pytest.mark.parametrize("trees, message", READ_FAULTS)
def test_read_fault_keeps_counter(trees, message):
    counter = kestrova.ProgressCounter()
    call(RF_PLAIN, TREES[:3], progress=counter)
    assert (counter.value(), counter.total()) == (3, 3)
    with pytest.raises(ValueError) as caught:
        call(RF_PLAIN, trees, names=["t0", "t1", "t2"], progress=counter)
    assert str(caught.value) == message
    assert (counter.value(), counter.total()) == (3, 3)


@pytest.mark.parametrize(
    "fault",
    [pytest.param([3], id="non-str"), pytest.param([Boom("x")], id="iterator-raises")],
)
def test_python_error_while_reading_keeps_counter(fault, counting_iterator):
    counter = kestrova.ProgressCounter()
    call(RF_PLAIN, TREES[:2], progress=counter)
    with pytest.raises((TypeError, Boom)):
        RF_PLAIN(["t0", "t1", "t2"], counting_iterator(TREES[:2] + fault), [{}], [0, 0, 0],
                 progress=counter)
    assert (counter.value(), counter.total()) == (1, 1)


# A rooted caterpillar of 100,000 leaves has clades of 2 to 99,999 leaves: about 5e9 leaf
# numbers, more than 32-bit clade offsets address. They are counted before any is stored, so the
# call is refused at once inside an address space far smaller than they would need.
CATERPILLAR_IN_3_GB = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
import kestrova
n = 100_000
text = "(" * (n - 1) + "t0" + "".join(f",t{k})" for k in range(1, n)) + ";"
try:
    getattr(kestrova, sys.argv[1])(["a", "b"], iter([text, text]), [{}], [0, 0], rooted=True)
except ValueError as error:
    print(error)
"""


@address_space_caps
@pytest.mark.parametrize(
    "function", [pytest.param(RF_SNAP, id="rf"), pytest.param(KF_SNAP, id="kf")])
def test_clade_offset_limit_is_refused_before_the_clades_are_stored(function):
    done = run_child([sys.executable, "-c", CATERPILLAR_IN_3_GB, function.__name__],
                     capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        "Too many leaf numbers in the split table for 32-bit clade offsets.")
