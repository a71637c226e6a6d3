"""ProgressCounter: the class, its methods, and what a polling thread sees during a call."""

import json
import os
import sys
import textwrap
import threading
import weakref

import pytest

import kestrova
from conftest import (FUNCTION_IDS, RF_PLAIN, all_functions, allocator_may_fail, call,
                      random_trees, run_child)

Counter = kestrova.ProgressCounter


def test_new_counter():
    counter = Counter()
    assert (counter.value(), counter.total(), counter.fraction()) == (0, 0, 0.0)
    assert repr(counter) == "ProgressCounter(value=0, total=0)"
    assert str(counter) == repr(counter)
    assert counter.reset() is None


CONSTRUCTOR_FAULTS = [
    pytest.param((1,), {}, "ProgressCounter.__new__() takes 0 positional arguments but 1 was given",
                 id="one-positional"),
    pytest.param((1, 2), {},
                 "ProgressCounter.__new__() takes 0 positional arguments but 2 were given",
                 id="two-positional"),
    pytest.param((), {"start": 0},
                 "ProgressCounter.__new__() got an unexpected keyword argument 'start'",
                 id="keyword"),
]


@pytest.mark.parametrize("args, kwargs, message", CONSTRUCTOR_FAULTS)
def test_constructor_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        Counter(*args, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize("method", ["value", "total", "fraction", "reset"])
def test_methods_take_no_arguments(method):
    with pytest.raises(TypeError):
        getattr(Counter(), method)(1)


def test_class_is_closed():
    with pytest.raises(TypeError):
        type("Sub", (Counter,), {})
    counter = Counter()
    with pytest.raises(AttributeError):
        counter.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(counter)
    assert not hasattr(counter, "__dict__")
    assert Counter.__bases__ == (object,)


@pytest.mark.parametrize("attribute, value", [
    pytest.param("__new__", staticmethod(lambda cls: object.__new__(cls)), id="new"),
    pytest.param("value", lambda self: 0, id="method"),
    pytest.param("extra", 1, id="new-attribute"),
])
def test_class_is_immutable(attribute, value):
    with pytest.raises(TypeError):
        setattr(Counter, attribute, value)
    assert Counter().value() == 0


# An instance can only be made by the class's own constructor, so every method and every call
# can rely on its counter cells. Each way around it that Python offers either is refused or
# goes through that constructor; an instance without its cells would end the process.
BYPASS_SCRIPT = textwrap.dedent(r"""
    import copy, json, pickle, kestrova
    Counter = kestrova.ProgressCounter

    class Slotted:
        __slots__ = ("a", "b")

    def reclassed(instance, cls):
        instance.__class__ = cls
        return instance

    attempts = {
        "object-new": lambda: object.__new__(Counter),
        "new-with-argument": lambda: Counter.__new__(Counter, 1),
        "class-assigned-to-other": lambda: reclassed(Slotted(), Counter),
        "class-assigned-from-counter": lambda: reclassed(Counter(), Slotted),
        "copy": lambda: copy.copy(Counter()),
        "deepcopy": lambda: copy.deepcopy(Counter()),
        "pickle": lambda: pickle.dumps(Counter()),
        "pickle-protocol-0": lambda: pickle.dumps(Counter(), 0),
        "unpickle-reconstructor": lambda: pickle.loads(
            b"ccopyreg\n_reconstructor\n(ckestrova\nProgressCounter\ncbuiltins\nobject\nNtR."),
        "unpickle-newobj": lambda: pickle.loads(b"\x80\x02ckestrova\nProgressCounter\n)\x81."),
    }
    outcomes = {}
    for name, attempt in attempts.items():
        try:
            made = attempt()
        except TypeError:
            outcomes[name] = "TypeError"
        else:
            outcomes[name] = repr(made)
    print(json.dumps(outcomes))
""")


@pytest.fixture(scope="module")
def bypass_outcomes():
    done = run_child([sys.executable, "-c", BYPASS_SCRIPT], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("attempt, outcome", [
    pytest.param(name, "TypeError", id=name) for name in (
        "object-new", "new-with-argument", "class-assigned-to-other",
        "class-assigned-from-counter", "copy", "deepcopy", "pickle", "pickle-protocol-0",
        "unpickle-reconstructor")
] + [
    pytest.param("unpickle-newobj", "ProgressCounter(value=0, total=0)", id="unpickle-newobj"),
])
def test_constructor_cannot_be_bypassed(bypass_outcomes, attempt, outcome):
    assert bypass_outcomes[attempt] == outcome


@pytest.mark.parametrize("trees, pairs", [(2, 1), (3, 3), (6, 15)])
def test_call_sets_value_and_total(trees, pairs):
    counter = Counter()
    call(RF_PLAIN, random_trees(1, trees, 6), progress=counter)
    assert (counter.value(), counter.total(), counter.fraction()) == (pairs, pairs, 1.0)
    assert repr(counter) == f"ProgressCounter(value={pairs}, total={pairs})"
    counter.reset()
    assert (counter.value(), counter.total(), counter.fraction()) == (0, 0, 0.0)


@all_functions
def test_second_call_sets_anew_and_matrix_is_the_same(function):
    counter = Counter()
    trees = random_trees(2, 5, 7)
    with_counter = call(function, trees, progress=counter)
    call(function, trees[:3], progress=counter)
    assert (counter.value(), counter.total()) == (3, 3)
    assert call(function, trees) == with_counter


BIG = random_trees(3, 3000, 40)


def poll_during(function, on_sample):
    """Runs function on BIG with a counter while a second thread polls it; returns samples."""
    counter = Counter()
    total = 3000 * 2999 // 2
    start = threading.Barrier(2)
    done = threading.Event()
    samples = []

    def poll():
        start.wait()
        while not done.is_set():
            value, seen_total = counter.value(), counter.total()
            if not done.is_set():
                samples.append((value, seen_total))
                on_sample(counter, value, seen_total)

    poller = threading.Thread(target=poll)
    poller.start()
    start.wait()
    try:
        call(function, BIG, progress=counter)
    finally:
        done.set()
        poller.join()
    return counter, total, samples


def test_polling_thread_sees_the_value_grow():
    # The computation takes milliseconds, so on a busy machine one run may end before the poller
    # is scheduled; a few runs give it the chance without making the test depend on timing.
    for _ in range(5):
        counter, total, samples = poll_during(RF_PLAIN, lambda *_: None)
        assert (counter.value(), counter.total()) == (total, total)
        during = [value for value, seen_total in samples if seen_total == total and value < total]
        assert during == sorted(during)
        if len(set(during)) > 1:
            break
    # The poller ran while the call computed: it saw the new total with the value short of it,
    # and more than one value on the way.
    assert len(set(during)) > 1, "no run was sampled while its computation ran"


def test_reset_during_a_run():
    resets = []

    def reset_once(counter, value, seen_total):
        if not resets and seen_total > 0 and value < seen_total // 2:
            counter.reset()
            resets.append(value)

    for _ in range(5):  # see test_polling_thread_sees_the_value_grow
        counter, total, _ = poll_during(RF_PLAIN, reset_once)
        if resets:
            break
    assert resets, "the computation ended before the poller could reset it"
    assert (counter.value(), counter.total(), counter.fraction()) == (total, 0, 0.0)


# A result that cannot be allocated fails before the computation, as a failed read does: the
# counter keeps the numbers of the call before. The address space is capped a little above
# what the warmed-up process maps, so that 30,000 tiny trees read fine but their matrix (3.6 GB
# of Robinson-Foulds cells, 7.2 GB of floats) cannot be made.
MEMORY_SCRIPT = textwrap.dedent("""
    import json, resource, sys
    sys.path.insert(0, {tests!r})
    import kestrova
    from conftest import ALL_FUNCTIONS, call

    small = ["(A,B,(C,D));", "((A,C),B,D);", "(A,(B,C),D);"]
    tiny = ["(A,B,(C,D));"] * 30_000
    before = [call(function, small) for function in ALL_FUNCTIONS]
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped * 1024 + (1 << 30), hard))
    outcomes = {{}}
    for function in ALL_FUNCTIONS:
        counter = kestrova.ProgressCounter()
        call(function, small, progress=counter)
        try:
            call(function, tiny, progress=counter)
            raised = None
        except BaseException as error:
            raised = type(error).__name__
        outcomes[function.__name__] = [raised, counter.value(), counter.total()]
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    outcomes["after"] = [call(function, small) for function in ALL_FUNCTIONS] == before
    print(json.dumps(outcomes))
""")


@pytest.fixture(scope="module")
def outcomes_without_memory():
    script = MEMORY_SCRIPT.format(tests=os.path.dirname(__file__))
    done = run_child([sys.executable, "-c", script], capture_output=True, text=True,
                     env=dict(os.environ, KESTROVA_NUM_THREADS="4"))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the address space")
@allocator_may_fail
@pytest.mark.parametrize("name", FUNCTION_IDS)
def test_unallocatable_result_raises_memory_error_and_leaves_the_counter(
        outcomes_without_memory, name):
    assert outcomes_without_memory[name] == ["MemoryError", 3, 3]
    # The module still works once memory is back.
    assert outcomes_without_memory["after"] is True
