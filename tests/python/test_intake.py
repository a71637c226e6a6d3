"""Argument intake: matching faults, conversion faults with their note, and accepted forms."""

import numpy as np
import pytest

import kestrova
from conftest import RF_PLAIN, all_functions, odd_named

TREES = ["((A,B),C,(D,E));", "((A,C),B,(D,E));"]
STR_REFUSAL = "a 'str' cannot be converted into a list: pass a sequence (list or tuple)"


class Outer:
    class Inner:
        """Its qualified name, Outer.Inner, shows in type-mismatch messages."""


class FailingSequence:
    """Passes the sequence check but fails while it is iterated."""

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, index):
        raise LookupError("cannot iterate")


class Index:
    def __index__(self):
        return 0


def arguments(**changes):
    """Valid positional arguments with some replaced; returns (args, kwargs)."""
    values = {
        "names": ["t0", "t1"],
        "newick_iter": iter(TREES),
        "translate_maps": [{}],
        "map_indices": [0, 0],
    }
    keywords = {}
    for key, value in changes.items():
        if key in values:
            values[key] = value
        else:
            keywords[key] = value
    return list(values.values()), keywords


CONVERSION_FAULTS = [
    # (changes, exception type, message or None, parameter named by the note)
    pytest.param({"names": "ab"}, TypeError, STR_REFUSAL, "names", id="names-str"),
    pytest.param({"names": 5}, TypeError, "'int' object is not an instance of 'Sequence'",
                 "names", id="names-int"),
    pytest.param({"names": None}, TypeError, "'None' is not an instance of 'Sequence'",
                 "names", id="names-none"),
    pytest.param({"names": Outer.Inner()}, TypeError,
                 "'Outer.Inner' object is not an instance of 'Sequence'", "names",
                 id="names-qualname"),
    pytest.param({"names": {"t0": 1}}, TypeError, "'dict' object is not an instance of 'Sequence'",
                 "names", id="names-dict"),
    pytest.param({"names": ["t0", 1]}, TypeError, "'int' object is not an instance of 'str'",
                 "names", id="names-item-int"),
    pytest.param({"names": ["t0", "\ud800"]}, UnicodeEncodeError, None, "names",
                 id="names-lone-surrogate"),
    pytest.param({"names": FailingSequence()}, LookupError, "cannot iterate", "names",
                 id="names-iteration-raises"),
    pytest.param({"newick_iter": list(TREES)}, TypeError,
                 "'list' object is not an instance of 'Iterator'", "newick_iter",
                 id="iter-list"),
    pytest.param({"newick_iter": "((A,B),C);"}, TypeError,
                 "'str' object is not an instance of 'Iterator'", "newick_iter", id="iter-str"),
    pytest.param({"translate_maps": "ab"}, TypeError, STR_REFUSAL, "translate_maps",
                 id="maps-str"),
    pytest.param({"translate_maps": [["A"]]}, TypeError,
                 "'list' object is not an instance of 'dict'", "translate_maps",
                 id="maps-item-list"),
    pytest.param({"translate_maps": [{"1": 1}]}, TypeError,
                 "'int' object is not an instance of 'str'", "translate_maps",
                 id="maps-value-int"),
    pytest.param({"translate_maps": [{1: "A"}]}, TypeError,
                 "'int' object is not an instance of 'str'", "translate_maps",
                 id="maps-key-int"),
    pytest.param({"translate_maps": [{"\udcff": "A"}]}, UnicodeEncodeError, None,
                 "translate_maps", id="maps-key-surrogate"),
    pytest.param({"map_indices": "01"}, TypeError, STR_REFUSAL, "map_indices",
                 id="indices-str"),
    pytest.param({"map_indices": [0, -1]}, OverflowError, None, "map_indices",
                 id="indices-negative"),
    pytest.param({"map_indices": [0, 2**64]}, OverflowError, None, "map_indices",
                 id="indices-too-large"),
    pytest.param({"map_indices": [0, 0.0]}, TypeError,
                 "'float' object cannot be interpreted as an integer", "map_indices",
                 id="indices-float"),
    pytest.param({"rooted": None}, TypeError, "'None' is not an instance of 'bool'", "rooted",
                 id="rooted-none"),
    pytest.param({"rooted": 1}, TypeError, "'int' object is not an instance of 'bool'",
                 "rooted", id="rooted-one"),
    pytest.param({"rooted": 0}, TypeError, "'int' object is not an instance of 'bool'",
                 "rooted", id="rooted-zero"),
    pytest.param({"rooted": np.int64(1)}, TypeError,
                 "'int64' object is not an instance of 'bool'", "rooted", id="rooted-np-int"),
    pytest.param({"progress": 0}, TypeError,
                 "'int' object is not an instance of 'ProgressCounter'", "progress",
                 id="progress-zero"),
    pytest.param({"progress": kestrova.ProgressCounter}, TypeError,
                 "'type' object is not an instance of 'ProgressCounter'", "progress",
                 id="progress-class"),
    pytest.param({"names": odd_named()}, TypeError,
                 "'Odd\x00Name' object is not an instance of 'Sequence'", "names",
                 id="names-nul-in-type-name"),
    pytest.param({"rooted": odd_named()}, TypeError,
                 "'Odd\x00Name' object is not an instance of 'bool'", "rooted",
                 id="rooted-nul-in-type-name"),
    # Two faults at once: only the first parameter's is reported.
    pytest.param({"names": 5, "rooted": None}, TypeError,
                 "'int' object is not an instance of 'Sequence'", "names", id="first-of-two"),
    pytest.param({"map_indices": [-1], "progress": 0}, OverflowError, None, "map_indices",
                 id="first-of-two-later"),
]


@pytest.mark.parametrize("changes, error, message, parameter", CONVERSION_FAULTS)
def test_conversion_fault(changes, error, message, parameter):
    args, kwargs = arguments(**changes)
    with pytest.raises(error) as caught:
        RF_PLAIN(*args, **kwargs)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_conversion_fault_leaves_iterator_and_counter_alone(counting_iterator):
    trees = counting_iterator(TREES)
    counter = kestrova.ProgressCounter()
    with pytest.raises(TypeError):
        RF_PLAIN(["t0", "t1"], trees, [{}], [0, 0], rooted=None, progress=counter)
    assert trees.pulls == 0
    assert (counter.value(), counter.total()) == (0, 0)


NAME = "pairwise_rf_from_newick_iter()"
MATCHING_FAULTS = [
    pytest.param((1, 2, 3, 4, 5, 6, 7), {},
                 f"{NAME} takes from 4 to 6 positional arguments but 7 were given",
                 id="seven-positional"),
    pytest.param((["t0"], iter([]), [{}], [0]), {"colour": 1},
                 f"{NAME} got an unexpected keyword argument 'colour'", id="unexpected-keyword"),
    pytest.param((["t0"], iter([]), [{}], [0], False), {"rooted": True},
                 f"{NAME} got multiple values for argument 'rooted'", id="multiple-values"),
    pytest.param((["t0"], iter([])), {},
                 f"{NAME} missing 2 required positional arguments: "
                 "'translate_maps' and 'map_indices'", id="missing-two"),
    pytest.param((), {},
                 f"{NAME} missing 4 required positional arguments: "
                 "'names', 'newick_iter', 'translate_maps', and 'map_indices'", id="missing-four"),
    pytest.param(([],), {},
                 f"{NAME} missing 3 required positional arguments: "
                 "'newick_iter', 'translate_maps', and 'map_indices'", id="missing-three"),
    pytest.param(([], iter([]), []), {},
                 f"{NAME} missing 1 required positional argument: 'map_indices'",
                 id="missing-one"),
    pytest.param((), {"names": [], "map_indices": []},
                 f"{NAME} missing 2 required positional arguments: "
                 "'newick_iter' and 'translate_maps'", id="missing-with-keywords"),
    # Keywords are matched before required parameters are looked for.
    pytest.param((), {"colour": 1}, f"{NAME} got an unexpected keyword argument 'colour'",
                 id="unexpected-before-missing"),
    pytest.param((["t0"], iter([]), [{}], [0]), {"\udcff": 1},
                 f"{NAME} got an unexpected keyword argument '\udcff'",
                 id="unexpected-unencodable-keyword"),
    # Matching comes before any conversion.
    pytest.param(("not a list",), {"colour": 1},
                 f"{NAME} got an unexpected keyword argument 'colour'",
                 id="matching-before-conversion"),
]


@pytest.mark.parametrize("args, kwargs, message", MATCHING_FAULTS)
def test_matching_fault(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        RF_PLAIN(*args, **kwargs)
    assert str(caught.value) == message
    assert not hasattr(caught.value, "__notes__")


@all_functions
def test_matching_fault_names_each_function(function):
    with pytest.raises(TypeError) as caught:
        function()
    assert str(caught.value).startswith(f"{function.__name__}() missing 4 required")


class StrSubclass(str):
    pass


class DictSubclass(dict):
    pass


def generator():
    yield from TREES


def lying_list(huge):
    class LyingList(list):
        def __len__(self):
            return huge
    return LyingList


ACCEPTED = [
    pytest.param({"names": ("t0", "t1")}, id="names-tuple"),
    pytest.param({"names": [StrSubclass("t0"), "t1"]}, id="names-str-subclass"),
    pytest.param({"newick_iter": generator()}, id="iter-generator"),
    pytest.param({"translate_maps": (DictSubclass(),)}, id="maps-dict-subclass"),
    pytest.param({"map_indices": [True, False], "translate_maps": [{}, {}]}, id="indices-bool"),
    pytest.param({"map_indices": [np.int64(0), Index()]}, id="indices-index"),
    pytest.param({"rooted": False}, id="rooted-false"),
    pytest.param({"rooted": np.bool_(False)}, id="rooted-numpy-bool"),
    pytest.param({"progress": None}, id="progress-none"),
    # A length only reserves room: one that lies must not fail the call.
    pytest.param({"names": lying_list(2**62)(["t0", "t1"])}, id="names-lying-len"),
    pytest.param({"translate_maps": lying_list(2**40)([{}])}, id="maps-lying-len"),
    pytest.param({"map_indices": lying_list(2**62)([0, 0])}, id="indices-lying-len"),
    pytest.param({"progress": kestrova.ProgressCounter()}, id="progress-counter"),
]


@pytest.mark.parametrize("changes", ACCEPTED)
def test_accepted_forms(changes):
    args, kwargs = arguments(**changes)
    names, matrix = RF_PLAIN(*args, **kwargs)
    assert names == ["t0", "t1"]
    assert len(matrix) == 16


def test_numpy_true_means_rooted():
    # Rooted, ((A,B),C) and (A,(B,C)) differ in one clade each; unrooted they are one tree.
    trees = ["((A,B),C);", "(A,(B,C));"]
    for rooted, expected in [(np.bool_(True), 2), (np.bool_(False), 0), (True, 2)]:
        _, matrix = RF_PLAIN(["a", "b"], iter(trees), [{}], [0, 0], rooted=rooted)
        assert np.frombuffer(matrix, dtype="<u4")[1] == expected


def test_keywords_in_any_order():
    names, matrix = RF_PLAIN(map_indices=[0, 0], translate_maps=[{}], newick_iter=iter(TREES),
                             names=["t0", "t1"], progress=None, rooted=False)
    assert names == ["t0", "t1"]
    assert np.frombuffer(matrix, dtype="<u4").tolist() == [0, 2, 2, 0]


LEAK_CASES = [
    pytest.param(None, {}, id="success"),
    pytest.param(TypeError, {"rooted": None}, id="conversion-fault"),
    pytest.param(ValueError, {"indices": [0, 3]}, id="validation-fault"),
    pytest.param(ValueError, {"trees": [TREES[0], "((A,B),C,(D,F));"]}, id="reading-fault"),
    pytest.param(TypeError, {"trees": [TREES[0], 7]}, id="item-fault"),
]


@all_functions
@pytest.mark.parametrize("error, changes", LEAK_CASES)
def test_calls_keep_no_reference(function, error, changes):
    import sys

    trees = list(changes.get("trees", TREES))
    names, indices = ["t0", "t1"], changes.get("indices", [0, 0])
    maps = [{label: label.lower() for label in "ABCDE"}]
    counter, iterator = kestrova.ProgressCounter(), iter(trees)
    watched = [names, maps, maps[0], indices, counter, iterator, *names, *trees]
    before = [sys.getrefcount(x) for x in watched]
    rooted = changes.get("rooted", False)
    if error is None:
        function(names, iterator, maps, indices, rooted=rooted, progress=counter)
    else:
        with pytest.raises(error):
            function(names, iterator, maps, indices, rooted=rooted, progress=counter)
    assert [sys.getrefcount(x) for x in watched] == before
