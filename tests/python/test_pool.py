"""The thread pool seen from Python: calls at once, a small call beside a large one, a forked
child's calls, address-space limits, thread settings.

Each case but the calls at once runs in a fresh interpreter, since what is under test is the
pool's first use, a fork of the whole process, or a limit that would starve the test process
itself.
"""

import json
import os
import sys
import threading

import pytest

import kestrova
from conftest import (KF_PLAIN, RF_PLAIN, WRF_PLAIN, address_space_caps, call, random_trees,
                      run_child)
from digest import digest, result_digest

TESTS = os.path.dirname(os.path.abspath(__file__))

# Run by every script below: the tests directory is the first argument.
PRELUDE = r"""
import sys
sys.path.insert(0, sys.argv[1])
from conftest import RF_PLAIN, call, random_trees
from digest import digest
"""

@pytest.mark.parametrize("function", [RF_PLAIN, WRF_PLAIN], ids=lambda f: f.__name__)
@pytest.mark.parametrize("counters", [
    pytest.param(True, id="interpreter-lock-released"),
    pytest.param(False, id="interpreter-lock-held"),
])
def test_calls_at_once_from_python_threads_give_the_bytes_of_one_call(function, counters):
    trees = random_trees(17, 300, 25)
    expected = result_digest(call(function, trees))
    start = threading.Barrier(4)
    seen = []

    def caller():
        start.wait()
        for _ in range(3):
            progress = kestrova.ProgressCounter() if counters else None
            seen.append(result_digest(call(function, trees, progress=progress)))

    callers = [threading.Thread(target=caller) for _ in range(4)]
    for thread in callers:
        thread.start()
    for thread in callers:
        thread.join()
    assert seen == [expected] * 12


def test_a_small_call_does_not_wait_for_a_large_one_computing_beside_it():
    large, small = random_trees(8, 3000, 100), random_trees(9, 10, 8)
    expected = result_digest(call(KF_PLAIN, small))
    counter = kestrova.ProgressCounter()
    runner = threading.Thread(target=call, args=(KF_PLAIN, large), kwargs={"progress": counter})
    runner.start()
    while runner.is_alive() and (not counter.total() or counter.fraction() < 0.05):
        pass
    before = counter.value()
    # The small call holds the interpreter lock throughout: were it to wait for the large call's
    # matrix, that would be done by the time it returns, and no Python thread could have polled
    # the counter meanwhile.
    got = result_digest(call(KF_PLAIN, small))
    after = counter.value()
    seen = set()
    while runner.is_alive():
        seen.add(counter.value())
    runner.join()
    assert got == expected
    assert before < counter.total(), "the large call ended before the small one began"
    assert after < counter.total(), "the small call waited for the large call's matrix"
    assert any(after < value < counter.total() for value in seen)


# argv: tests directory, when to fork ("fresh": before the first call, "idle": after one, "busy":
# during a call, once its share of pairs done has passed each of the given shares). For every fork
# prints the child's exit code (None: hung and killed), whether the parent's call was computing
# at the fork, and whether the child's results were the parent's.
FORK_SCRIPT = PRELUDE + r"""
import os, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running is the point
import kestrova

when, shares = sys.argv[2], [float(s) for s in sys.argv[3:]]
SMALL = random_trees(11, 40, 9)

def fork_child():
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.write(write_end, digest(SMALL).encode())
        os.close(write_end)
        sys.exit(0)  # the interpreter's own exit: static destructors run in the child as well
    os.close(write_end)
    return pid, read_end

def wait_child(pid, read_end):
    for _ in range(1500):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            seen = os.read(read_end, 100).decode()
            os.close(read_end)
            return os.waitstatus_to_exitcode(status), seen
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(read_end)
    return None, ""

forks = []
if when == "idle":
    digest(SMALL)
if when != "busy":
    forks.append((fork_child(), False))
else:
    BIG = random_trees(3, 3000, 40)
    for attempt in range(5):  # a busy machine may finish the call before the first fork
        counter = kestrova.ProgressCounter()
        runner = threading.Thread(target=call, args=(RF_PLAIN, BIG), kwargs={"progress": counter})
        runner.start()
        for share in shares:
            while runner.is_alive() and (not counter.total()
                                         or counter.value() < share * counter.total()):
                pass
            computing = counter.total() > 0 and counter.value() < counter.total()
            forks.append((fork_child(), computing))
        runner.join()
        if any(computing for _, computing in forks) or attempt == 4:
            break
        for child, _ in forks:
            wait_child(*child)
        forks = []
expected = digest(SMALL)
for child, computing in forks:
    code, seen = wait_child(*child)
    print(code, computing, seen == expected)
"""


def run_script(script, *args, env=None):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVA_")}
    environment.update(env or {})
    done = run_child([sys.executable, "-c", script, TESTS, *map(str, args)],
                     capture_output=True, text=True, env=environment)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize("when, shares", [
    pytest.param("fresh", [], id="before-the-first-call"),
    pytest.param("idle", [], id="idle-pool"),
    pytest.param("busy", [0.0, 0.2, 0.4, 0.6, 0.8], id="busy-pool"),
])
def test_forked_child_computes_the_same_and_exits(when, shares):
    out = run_script(FORK_SCRIPT, when, *shares)
    forks = [tuple(out[k:k + 3]) for k in range(0, len(out), 3)]
    assert len(forks) == max(1, len(shares))
    assert [code for code, _, _ in forks] == ["0"] * len(forks), "a child failed or hung"
    assert all(same == "True" for _, _, same in forks)
    assert any(computing == "True" for _, computing, _ in forks) == (when == "busy")


# argv: tests directory, and who makes the first call: a thread pinned to one processor, or the
# main thread once an OpenMP runtime with OMP_PROC_BIND=true has bound it in a parallel region.
# Prints, as JSON, the processors of the process, those the first caller was confined to, and
# those of each pool thread, and the pool's digest of a set of trees against the expected one.
PINNED_SCRIPT = PRELUDE + r"""
import ctypes, json, os, threading

def allowed(tid="thread-self"):
    path = "/proc/thread-self/status" if tid == "thread-self" else f"/proc/self/task/{tid}/status"
    with open(path) as status:
        line = next(line for line in status if line.startswith("Cpus_allowed_list:"))
    return line.split(":", 1)[1].strip()

process = allowed()
SMALL = random_trees(3, 20, 8)
before = set(os.listdir("/proc/self/task"))
confined = []
if sys.argv[2] == "pinned-thread":
    def first_call():
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        confined.append(allowed())
        call(RF_PLAIN, SMALL)
    first = threading.Thread(target=first_call)
    first.start()
    first.join()
else:
    gomp = ctypes.CDLL("libgomp.so.1")
    region = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda data: None)
    gomp.GOMP_parallel(region, None, 0, 0)
    before = set(os.listdir("/proc/self/task"))
    confined.append(allowed())
    call(RF_PLAIN, SMALL)
pool = [allowed(tid) for tid in set(os.listdir("/proc/self/task")) - before]
trees = random_trees(4, 200, 30)
print(json.dumps([process, confined[0], pool, digest(trees)]))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors")
@pytest.mark.parametrize("first_caller, env", [
    pytest.param("pinned-thread", {}, id="pinned-thread"),
    pytest.param("openmp", {"OMP_PROC_BIND": "true"}, id="openmp-bound-main-thread"),
])
def test_a_pinned_first_caller_neither_shrinks_nor_confines_the_pool(first_caller, env):
    if first_caller == "openmp" and not os.path.exists("/usr/lib/x86_64-linux-gnu/libgomp.so.1"):
        pytest.skip("no OpenMP runtime")
    out = run_script(PINNED_SCRIPT, first_caller, env=env)
    process, confined, pool, got = json.loads(out[0] if len(out) == 1 else " ".join(out))
    assert confined != process, "the first caller was not confined"
    assert pool == [process] * (len(os.sched_getaffinity(0)) - 1)
    assert got == digest(random_trees(4, 200, 30))


# argv: tests directory, address-space limit in MiB, MiB of it to leave free by holding the rest
# before the first call (-1: hold nothing), and the tree count and leaf count of the tree set.
# Prints the digest twice (two rounds of calls), or "unlimitable" when the limit cannot be set.
LIMIT_SCRIPT = PRELUDE + r"""
import mmap, resource
limit_mib, free_mib, count, leaves = map(int, sys.argv[2:6])
try:
    resource.setrlimit(resource.RLIMIT_AS,
                       (limit_mib << 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
except (ValueError, OSError):
    print("unlimitable")
    sys.exit(0)
TREES = random_trees(5, count, leaves)
if free_mib >= 0:
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    held = mmap.mmap(-1, max(1, (limit_mib << 20) - mapped - (free_mib << 20)))
print(digest(TREES), digest(TREES))
"""


@address_space_caps
@pytest.mark.parametrize("limit_mib, free_mib, trees, env", [
    pytest.param(1024, -1, (300, 30), {"KESTROVA_NUM_THREADS": "100"}, id="1GiB-100-threads"),
    pytest.param(1024, -1, (300, 30), {"KESTROVA_NUM_THREADS": "2147483647"},
                 id="1GiB-int-max-threads"),
    pytest.param(1024, -1, (300, 30), {"KESTROVA_THREADS": "100000000"},
                 id="1GiB-alias-1e8-threads"),
    pytest.param(2048, 28, (60, 12), {}, id="2GiB-all-but-28MiB-held-default-threads"),
])
def test_address_space_limit_never_ends_the_process(limit_mib, free_mib, trees, env):
    out = run_script(LIMIT_SCRIPT, limit_mib, free_mib, *trees, env=env)
    if out == ["unlimitable"]:
        pytest.skip("the address-space limit cannot be set here")
    expected = digest(random_trees(5, *trees))
    assert out == [expected, expected]
