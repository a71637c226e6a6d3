"""Memory a call cannot get: MemoryError, and what a given ProgressCounter holds after it."""

import json
import os
import sys
import textwrap

import pytest

from conftest import FUNCTION_IDS, address_space_caps, run_child

# The address space is capped at what the warmed-up process maps plus HEADROOM, and each case
# asks for a result object that cannot be made in it while everything before (the arguments'
# native copies, the trees) fits with room to spare:
# - "names": 40 names of 1 MiB each, three trees read: their native copy takes 40 MiB, the str
#   objects of the result another 40 MiB;
# - "floats": n * n cells with 8 n^2 = 0.32 HEADROOM, so that the list's item array fits and
#   its float objects (24 bytes each, more with the allocator's rounding) do not.
HEADROOM = 64 << 20
FLOATS_N = int((0.04 * HEADROOM) ** 0.5)
WEIGHTED_PLAIN = ["pairwise_wrf_from_newick_iter", "pairwise_kf_from_newick_iter"]

CASES = ([pytest.param("names", name, id=f"names-{name}") for name in FUNCTION_IDS] +
         [pytest.param("floats", name, id=f"floats-{name}") for name in WEIGHTED_PLAIN])

SCRIPT = textwrap.dedent("""
    import json, resource, sys
    sys.path.insert(0, {tests!r})
    import kestrova
    from conftest import ALL_FUNCTIONS, call

    TREE = "(A:1,B:2,(C:3,D:4):5);"
    SMALL = [TREE, "((A:1,C:2):3,B:4,D:5);", "(A:1,(B:2,C:3):4,D:5);", "(A:2,B:1,(C:4,D:3):5);"]

    def mapped():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))

    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    before = [call(function, SMALL) for function in ALL_FUNCTIONS]
    long_names = ["%02d" % k + "x" * (1 << 20) for k in range(40)]
    outcomes = {{}}
    for stage, name in {cases!r}:
        function = getattr(kestrova, name)
        if stage == "names":
            names, trees = long_names, SMALL[:3]
        else:
            trees = [TREE] * {floats_n}
            names = ["t%d" % k for k in range(len(trees))]
        counter = kestrova.ProgressCounter()
        call(function, SMALL, progress=counter)
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + {headroom}, hard))
        try:
            call(function, trees, names=names, progress=counter)
            raised = None
        except BaseException as error:
            raised = [type(error).__name__, isinstance(error, Exception)]
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        del names, trees
        outcomes[stage + "-" + name] = [raised, counter.value(), counter.total()]
    outcomes["after"] = [call(function, SMALL) for function in ALL_FUNCTIONS] == before
    print(json.dumps(outcomes))
""")


@pytest.fixture(scope="module")
def outcomes():
    cases = [tuple(case.values) for case in CASES]
    script = SCRIPT.format(tests=os.path.dirname(__file__), cases=cases, floats_n=FLOATS_N,
                           headroom=HEADROOM)
    # One allocator arena for every thread, so that a worker's first allocation does not
    # reserve address space of its own inside the cap.
    done = run_child([sys.executable, "-c", script], capture_output=True, text=True,
                     env=dict(os.environ, KESTROVA_NUM_THREADS="4", MALLOC_ARENA_MAX="1"))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the address space")
@address_space_caps
@pytest.mark.parametrize("stage, name", CASES)
def test_result_object_out_of_memory_raises_memory_error_before_the_computation(
        outcomes, stage, name):
    # A MemoryError (an Exception, unlike the panic exception), and the counter keeps the
    # numbers of the call before (four trees, six pairs): nothing was computed.
    assert outcomes[f"{stage}-{name}"] == [["MemoryError", True], 6, 6]
    assert outcomes["after"] is True


# A call may fail wherever its memory runs out. With the address space capped at what is mapped
# plus a few MB, the lowest cap that lets the call through is found by halving, and the caps just
# below it, where the call gets furthest before it fails, are then tried in small steps. A fixed
# allocator threshold makes every large block map address space of its own and give it back when
# freed, so that a cap refuses the largest blocks live at the call's peak:
# - "exports": rooted RF with snapshots, whose peak comes before the computation. The large
#   blocks after it (the export order, were it found there) would be the ones refused, leaving
#   value T as well as total T.
# - "engine": plain KF over 50 trees of 200 leaves, each read three times, with every length
#   column dense: the engine's dense rows take some 12 MB, the trees read before them well under
#   one, so the cap is met inside the computation, where the counter has its total T.
SWEEP_SCRIPT = textwrap.dedent("""
    import json, random, resource, sys
    sys.path.insert(0, {tests!r})
    import kestrova
    from conftest import KF_PLAIN, RF_SNAP, call, random_trees

    def random_tree(rng, leaves):
        nodes = ["L%d" % k for k in range(leaves)]
        while len(nodes) > 1:
            a = nodes.pop(rng.randrange(len(nodes)))
            b = nodes.pop(rng.randrange(len(nodes)))
            nodes.append("(%s,%s)" % (a, b))
        return nodes[0] + ";"

    def mapped():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))

    if {case!r} == "exports":
        rng = random.Random(20)
        function, rooted, trees = RF_SNAP, True, [random_tree(rng, 500) for _ in range(300)]
        small = ["((A,B),(C,D));", "((A,C),(B,D));", "((A,D),(B,C));", "(((A,B),C),D);"]
    else:
        function, rooted, trees = KF_PLAIN, False, random_trees(20, 50, 200) * 3
        small = random_trees(21, 4, 5)
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    expected = call(function, trees, rooted=rooted)
    counter = kestrova.ProgressCounter()
    outcomes = []

    def passes(megabytes):
        call(function, small, rooted=rooted, progress=counter)
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + int(megabytes * (1 << 20)), hard))
        try:
            same = call(function, trees, rooted=rooted, progress=counter) == expected
        except MemoryError:
            same = None
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        outcomes.append([megabytes, same, counter.value(), counter.total()])
        return same is not None

    low, high = {low}, 90.0
    if not passes(low) and passes(high):
        while high - low > 0.25:
            middle = (low + high) / 2
            if passes(middle):
                high = middle
            else:
                low = middle
        for step in range(29):
            passes(high - 6 + 0.25 * step)
    print(json.dumps([len(trees) * (len(trees) - 1) // 2, outcomes]))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the address space")
@address_space_caps
@pytest.mark.parametrize("case, low, env", [
    pytest.param("exports", 20.0, {}, id="exports-rf-snapshots"),
    pytest.param("engine", 2.0, {"KESTROVA_WEIGHTED_DENSE_SHARE": "0"}, id="engine-kf"),
])
def test_a_memory_error_leaves_the_counter_by_where_it_was_met(case, low, env):
    script = SWEEP_SCRIPT.format(tests=os.path.dirname(__file__), case=case, low=low)
    done = run_child(
        [sys.executable, "-c", script], capture_output=True, text=True,
        env=dict(os.environ, KESTROVA_NUM_THREADS="4", MALLOC_MMAP_THRESHOLD_="131072", **env))
    assert done.returncode == 0, done.stderr
    pairs, outcomes = json.loads(done.stdout)
    failed = [outcome for outcome in outcomes if outcome[1] is None]
    assert failed and any(same for _, same, *_ in outcomes), outcomes  # the sweep met the edge
    assert all(same is not False for _, same, *_ in outcomes), outcomes
    # The small call before each capped one counted six pairs. A MemoryError before the
    # computation leaves them; one inside it leaves the pairs added so far and the call's total,
    # nothing put back over what another call sharing the counter may have written meanwhile.
    # The engine counts a chunk of rows once its cells are written and allocates nothing after
    # its last chunk, so value T with total T would be a failure after the computation.
    before = [outcome for outcome in failed if outcome[2:] == [6, 6]]
    inside = [outcome for outcome in failed if outcome[3] == pairs and 0 <= outcome[2] < pairs]
    assert len(before) + len(inside) == len(failed), [
        outcome for outcome in failed if outcome not in before + inside]
    if case == "engine":
        assert inside, f"no MemoryError was met inside the computation: {outcomes}"
