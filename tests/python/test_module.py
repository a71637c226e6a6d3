"""The module as Python sees it: names, order, signatures, docstrings, the panic exception, and
imports into sub-interpreters."""

import doctest
import importlib.util
import os
import sys
import textwrap

import pytest

import kestrova
from conftest import KF_PLAIN, all_functions, call, run_child

EXPECTED_ALL = [
    "pairwise_rf_from_newick_iter",
    "pairwise_rf_with_snapshots_from_newick_iter",
    "pairwise_wrf_with_snapshots_from_newick_iter",
    "pairwise_kf_with_snapshots_from_newick_iter",
    "pairwise_wrf_from_newick_iter",
    "pairwise_kf_from_newick_iter",
    "ProgressCounter",
]

SIGNATURE = "(names, newick_iter, translate_maps, map_indices, rooted=False, progress=None)"


def test_all_lists_the_seven_names_in_order():
    assert kestrova.__all__ == EXPECTED_ALL


def test_module_doc():
    assert kestrova.__doc__ == "Python module definition"


@all_functions
def test_function_identity(function):
    assert function.__text_signature__ == SIGNATURE
    assert function.__module__ == "kestrova"
    assert getattr(kestrova, function.__name__) is function
    assert SIGNATURE not in function.__doc__
    assert not function.__doc__.startswith(function.__name__)


@all_functions
def test_docstring_sections_in_order(function):
    doc = function.__doc__
    positions = [doc.index(section) for section in ("Args:", "Returns:", "Raises:")]
    assert positions == sorted(positions)
    assert "ValueError" in doc[positions[2]:]


@all_functions
def test_docstring_examples_run(function):
    # The examples build their own inputs and state their results; running them checks both.
    parser = doctest.DocTestParser()
    test = parser.get_doctest(function.__doc__, {}, function.__name__, None, 0)
    assert test.examples, "every function documents an example"
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


def test_panic_exception_is_a_base_exception_outside_all():
    panic = kestrova.PanicException
    assert issubclass(panic, BaseException)
    assert not issubclass(panic, Exception)
    assert "PanicException" not in kestrova.__all__


def test_second_module_object_in_one_interpreter_shares_the_classes():
    spec = importlib.util.find_spec("kestrova")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not kestrova
    assert second.__all__ == EXPECTED_ALL
    assert second.ProgressCounter is kestrova.ProgressCounter
    assert second.PanicException is kestrova.PanicException
    assert second.pairwise_rf_from_newick_iter is not kestrova.pairwise_rf_from_newick_iter


@pytest.mark.parametrize(
    "method, signature",
    [pytest.param(m, "($self)", id=m) for m in ("value", "total", "fraction", "reset")],
)
def test_counter_method_signatures(method, signature):
    assert getattr(kestrova.ProgressCounter, method).__text_signature__ == signature


def test_counter_class_signature_and_methods_order():
    cls = kestrova.ProgressCounter
    assert cls.__text_signature__ == "()"
    assert cls.__module__ == "kestrova"
    assert cls.__qualname__ == "ProgressCounter"
    own = [name for name in vars(cls) if name in ("value", "total", "fraction", "reset")]
    assert own == ["value", "total", "fraction", "reset"]


# Every function with one counter on a small tree set, and what the interpreter's class holds.
SMALL_CALLS = textwrap.dedent("""
    import gc, kestrova
    trees = ["((A:1,B:2):3,(C:4,D:5):6,E:7);", "((A:1,C:2):3,(B:4,D:5):6,E:7);",
             "((A:2,B:1):1,(C:1,E:5):2,D:1);"]
    counter = kestrova.ProgressCounter()
    results = [getattr(kestrova, name)(["a", "b", "c"], iter(trees), [{}], [0, 0, 0],
                                       progress=counter)
               for name in kestrova.__all__[:-1]]
    outcome = repr((results, counter.value(), counter.total(),
                    sorted(vars(kestrova.ProgressCounter))))
    # The classes belong to this interpreter's collector, not to one that may be gone.
    owned = [any(o is cls for o in gc.get_objects())
             for cls in (kestrova.ProgressCounter, kestrova.PanicException)]
""")

# The first import of the process is the sub-interpreter's; the main interpreter imports once
# that interpreter is gone and its memory has been reused.
SUBINTERPRETER_SCRIPT = textwrap.dedent("""
    import _interpreters
    calls = {calls!r}
    interpreter = _interpreters.create(_interpreters.new_config({config!r}, **{options!r}))
    failure = _interpreters.run_string(interpreter, calls + "print('sub', outcome, flush=True)")
    _interpreters.destroy(interpreter)
    if failure is not None:
        print("sub", failure.type.__name__ + ":", failure.msg)
    junk = ["%05d" % k for k in range(100_000)]
    exec(calls)
    print("main", outcome)
    print("owned", owned)
""")


@pytest.fixture(scope="module")
def main_outcome():
    namespace = {}
    exec(SMALL_CALLS, namespace)
    return namespace["outcome"]


@pytest.mark.parametrize("config, options, imports", [
    pytest.param("isolated", {"gil": "shared"}, True, id="own-heap-shared-lock"),
    pytest.param("legacy", {}, True, id="legacy"),
    pytest.param("isolated", {}, False, id="own-lock"),
])
def test_sub_interpreter_import(main_outcome, config, options, imports):
    script = SUBINTERPRETER_SCRIPT.format(calls=SMALL_CALLS, config=config, options=options)
    # Without the small-object allocator every freed string is handed back at once.
    done = run_child([sys.executable, "-c", script], capture_output=True, text=True,
                     env=dict(os.environ, PYTHONMALLOC="malloc"))
    assert done.returncode == 0, done.stderr
    seen = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    assert seen["main"] == main_outcome
    assert seen["owned"] == "[True, True]"
    if imports:
        assert seen["sub"] == main_outcome
    else:
        assert seen["sub"] == ("ImportError: module kestrova does not support loading in "
                               "subinterpreters")


def leaf_keys(count):
    """The module's 128-bit leaf keys: SplitMix64 from its fixed seed, two words per leaf."""
    mask, state, words = (1 << 64) - 1, 0x243F6A8885A308D3, []
    for _ in range(2 * count):
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = ((state ^ (state >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        words.append(z ^ (z >> 31))
    return [words[2 * k] << 64 | words[2 * k + 1] for k in range(count)]


def colliding_clades(count):
    """Two disjoint leaf sets of one size whose keys XOR to the same split key. More than 128
    keys of 128 bits are linearly dependent; elimination over GF(2) finds an even dependency
    (two odd ones combined), which halves into the two sets."""
    basis, odd = {}, None
    for leaf, key in enumerate(leaf_keys(count)):
        combo = 1 << leaf
        while key and key.bit_length() - 1 in basis:
            pivot_key, pivot_combo = basis[key.bit_length() - 1]
            key, combo = key ^ pivot_key, combo ^ pivot_combo
        if key:
            basis[key.bit_length() - 1] = (key, combo)
        elif combo.bit_count() % 2 == 1 and odd is None:
            odd = combo
        else:
            combo ^= odd if combo.bit_count() % 2 == 1 else 0
            leaves = [k for k in range(count) if combo >> k & 1]
            return leaves[:len(leaves) // 2], leaves[len(leaves) // 2:]
    raise AssertionError("no dependency among the keys")


def test_broken_invariant_raises_the_panic_exception_with_the_text_alone(capfd):
    # Two trees that both hold the two colliding clades: their one split column is counted
    # twice per tree, more often than there are trees.
    count = 200
    first, second = colliding_clades(count)
    names = [f"L{k:03d}" for k in range(count)]

    def clade(leaves):
        return "(" + ",".join(names[k] + ":0.5" for k in leaves) + "):1"

    rest = [names[k] + ":1" for k in range(count) if k not in first + second]
    tree = "(" + ",".join([clade(first), clade(second)] + rest) + ");"
    with pytest.raises(kestrova.PanicException) as raised:
        call(KF_PLAIN, [tree, tree], rooted=True)
    # The exception carries the failure text alone; the location goes to standard error.
    assert str(raised.value) == "support above the tree count"
    assert "kestrova: internal error: support above the tree count, at " in capfd.readouterr().err
