"""stress_calls.py [--module-dir DIR] [--rounds N] [--seed S]
--

Eight Python threads, started behind a barrier, each make a shuffled mix of calls of the six
functions on small and medium tree sets, rooted and unrooted. Half the calls are given a
ProgressCounter that a ninth thread polls throughout (the calling thread's own, a new one, or one
shared by all threads that the ninth resets now and then); calls on a set holding a tree with a
foreign leaf or a Newick text that does not parse must raise the ValueError of the same call made
alone. Every result must equal that of the same call made alone, and every counter not shared
must end at the call's pairs (or, after a read error, where it was). Exits 1 on a difference,
after all threads have ended.

Plainly, against the normal build:

    build/venv/bin/python scripts/stress_calls.py

Under ThreadSanitizer: configure a build of the module with it, then load that module in the
(uninstrumented) interpreter with the sanitizer's runtime preloaded:

    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
      -DKESTROVA_SANITIZE=thread -DKESTROVA_BUILD_PYTHON=ON \\
      -DPython_EXECUTABLE="$(cat build/python314.path)"
    cmake --build build-tsan -j
    LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" \\
      TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=tsan" \\
      build/venv/bin/python scripts/stress_calls.py --module-dir build-tsan/src --rounds 6

The interpreter needs no suppressions: it is not instrumented, and its locks are seen through the
runtime's interceptors. Reports go to tsan.<pid>; none means the run was clean. --module-dir puts
that directory first on the import path; the module loaded is printed.
KESTROVA_NUM_THREADS is 8 unless the environment sets it.
"""

import argparse
import os
import random
import sys
import threading
import traceback

os.environ.setdefault("KESTROVA_NUM_THREADS", "8")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "python"))

THREADS = 8


def parse_arguments():
    parser = argparse.ArgumentParser(description="Eight threads calling the six functions at once.")
    parser.add_argument("--module-dir", help="directory to import kestrova from, first")
    parser.add_argument("--rounds", type=int, default=20,
                        help="passes of each thread over its task list (default 20)")
    parser.add_argument("--seed", type=int, default=1)
    return parser.parse_args()


def tree_sets(random_trees):
    """Named lists of Newick texts: small and medium sets, and two that fail when read."""
    small = random_trees(101, 6, 8)
    medium = random_trees(102, 300, 40)
    foreign = list(medium[:200])
    foreign[150] = foreign[150].replace("T7", "X7", 1)
    unparsable = list(medium[:200])
    unparsable[120] = unparsable[120].rstrip(";")
    return {
        "small": small,
        "small-wide": random_trees(103, 40, 60),
        "medium": medium,
        "foreign-leaf": foreign,
        "bad-newick": unparsable,
    }


def outcome(call, function, trees, rooted, progress=None):
    """("ok", result) or ("ValueError", message): what the call gave."""
    try:
        return ("ok", call(function, trees, rooted=rooted, progress=progress))
    except ValueError as error:
        return ("ValueError", str(error))


def main():
    arguments = parse_arguments()
    if arguments.module_dir:
        sys.path.insert(0, os.path.abspath(arguments.module_dir))
    import kestrova
    from conftest import ALL_FUNCTIONS, call, random_trees

    print(f"kestrova from {kestrova.__file__}, "
          f"KESTROVA_NUM_THREADS={os.environ['KESTROVA_NUM_THREADS']}", flush=True)
    sets = tree_sets(random_trees)
    tasks = [(function, name, rooted)
             for function in ALL_FUNCTIONS for name in sets for rooted in (False, True)]
    alone = {(f.__name__, name, rooted): outcome(call, f, sets[name], rooted)
             for f, name, rooted in tasks}
    failing = {key for key, (kind, _) in alone.items() if kind != "ok"}
    expected_failing = {key for key in alone if key[1] in ("foreign-leaf", "bad-newick")}
    if failing != expected_failing:
        print(f"alone, these failed: {sorted(failing)}; expected {sorted(expected_failing)}")
        return 1

    start = threading.Barrier(THREADS + 1)
    done = threading.Event()
    live = []  # counters of calls under way, polled by the ninth thread
    # Given to calls of several threads at once, and reset now and then by the ninth thread: its
    # numbers are not checked, only that the calls given it compute what they compute alone.
    shared = kestrova.ProgressCounter()
    live_lock = threading.Lock()
    faults = []
    stats = {"calls": 0, "raised": 0, "polls": 0}

    def fault(text):
        with live_lock:
            faults.append(text)

    def caller(index):
        rng = random.Random(arguments.seed * 1000 + index)
        counter = kestrova.ProgressCounter()  # reused: each call sets it anew
        start.wait()
        try:
            for _ in range(arguments.rounds):
                order = list(tasks)
                rng.shuffle(order)
                for function, name, rooted in order:
                    key = (function.__name__, name, rooted)
                    draw = rng.random()
                    progress = None
                    if draw < 0.2:
                        progress = counter
                    elif draw < 0.35:
                        progress = kestrova.ProgressCounter()
                    elif draw < 0.5:
                        progress = shared
                    if progress is not None and progress is not shared:
                        before = (progress.value(), progress.total())
                        with live_lock:
                            live.append(progress)
                    got = outcome(call, function, sets[name], rooted, progress)
                    if progress is not None and progress is not shared:
                        with live_lock:
                            live.remove(progress)
                        n = len(sets[name])
                        pairs = n * (n - 1) // 2
                        want = (pairs, pairs) if got[0] == "ok" else before
                        if (progress.value(), progress.total()) != want:
                            fault(f"{key}: counter at {progress!r}, expected {want}")
                    if got != alone[key]:
                        fault(f"{key}: differs from the call made alone: "
                              f"{got[0]} {str(got[1])[:200]}")
                    with live_lock:
                        stats["calls"] += 1
                        stats["raised"] += got[0] != "ok"
                    if faults:
                        return
        except BaseException:
            fault(f"thread {index}: {traceback.format_exc()}")

    def poller():
        start.wait()
        while not done.is_set():
            with live_lock:
                counters = list(live)
            for counter in counters + [shared]:
                counter.value(), counter.total()
                fraction, text = counter.fraction(), repr(counter)
                if not 0.0 <= fraction <= 1.0 or not text.startswith("ProgressCounter(value="):
                    fault(f"poll: {text} with fraction {fraction}")
                stats["polls"] += 1
                # Reset may come at any time, also while calls add to the counter.
                if stats["polls"] % 97 == 0:
                    shared.reset()

    threads = [threading.Thread(target=caller, args=(k,)) for k in range(THREADS)]
    watcher = threading.Thread(target=poller)
    for thread in threads + [watcher]:
        thread.start()
    for thread in threads:
        thread.join()
    done.set()
    watcher.join()
    print(f"{stats['calls']} calls ({stats['raised']} raised ValueError as alone), "
          f"{stats['polls']} polls of live counters")
    for text in faults[:20]:
        print("FAULT:", text)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
