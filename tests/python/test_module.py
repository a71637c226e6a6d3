"""The module as Python sees it: names, order, signatures, docstrings, the panic exception, and
imports into sub-interpreters."""

import doctest
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

import kestrova
from conftest import all_functions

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
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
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


PANIC_SCRIPT = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, {tests!r})
    import kestrova
    from conftest import KF_PLAIN, call, random_trees
    trees = random_trees(1, 1500, 6)
    call(KF_PLAIN, trees)  # the pool and the allocator's arenas exist from here on
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
    # Room for the native matrix, not for the 2.25 million floats of the result list.
    limit = size * 1024 + 60 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        call(KF_PLAIN, trees)
    except kestrova.PanicException as error:
        print("panic:", error)
""")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer needs more address space than the limit")
def test_result_object_failure_raises_the_panic_exception():
    done = subprocess.run([sys.executable, "-c",
                           PANIC_SCRIPT.format(tests=os.path.dirname(__file__))],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    # The exception carries the failure text alone; the location goes to standard error.
    assert done.stdout == "panic: the interpreter could not create a result object\n"
    assert "kestrova: internal error: the interpreter could not create a result object, at " \
        in done.stderr
