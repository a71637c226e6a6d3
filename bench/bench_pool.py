"""Timings of the thread pool at its edges, each beside a reference measured the same way.

    python bench/bench_pool.py [--only NAME,...] [--repeat K] [--seconds S]

Run it with the interpreter that has the module installed (build/venv/bin/python after
`make venv`). Every figure comes from a fresh subprocess, and each case runs its variants in
turn (A B A B ...) so that the machine's drift touches both sides of a comparison alike; the
table gives the median of K runs with the range beside it, and the one-minute load average
before and after each case. The cases (--only takes their names):

  pinned      the first call is made from a Python thread pinned to two processors, then RF on
              3,000 random trees of 100 leaves from the unpinned main thread; reference: the
              same with an unpinned first caller. Also the threads the pool started (those
              the process has after the calls and had not before the import) and their
              processor masks.
  omp-bind    OMP_PROC_BIND=true, one OpenMP parallel region after `import kestrova` (a small C
              file compiled with `gcc -fopenmp` at run time, called through ctypes), then RF on
              3,000 random trees of 200 leaves; reference: the same without OMP_PROC_BIND.
  beside      RF on 1,500 random trees of 100 leaves alone, on one thread
              (KESTROVA_NUM_THREADS=1), and while another Python thread's RF call with a
              ProgressCounter computes the matrix of 25,000 random trees of 100 leaves: the
              small call, warm from one call on the same trees as the calls alone are, starts
              once the counter reads 5 %, and the counter's fraction at its start and end shows
              that it ran beside the computation.
  wakes       with-snapshots calls (the three in turn) on 10 trees of 8 leaves for S seconds:
              context switches (all, and the voluntary ones: sleeps) and CPU time (utime +
              stime, and schedstat's on-CPU time) of the threads other than the main one, per
              second; reference: the same stream on one thread.
  kf-stream   plain KF calls on 100 trees of 30 leaves and on 40 trees of 20 leaves for S
              seconds each: calls per second, processors used (CPU time over wall time), and
              the gain over the same stream on one thread.

"first RF" is the first call of that size in its process, "later RF" the median of the three
after it; "pool threads" counts the threads the pool started, beside its calling thread. The
trees come from bench_python.py's generator, seeded, written once to a temporary directory.
"""

import argparse
import collections
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_python  # noqa: E402  (the tree generator)

SNAPSHOT_FUNCTIONS = [
    "pairwise_rf_with_snapshots_from_newick_iter",
    "pairwise_wrf_with_snapshots_from_newick_iter",
    "pairwise_kf_with_snapshots_from_newick_iter",
]
CASES = ["pinned", "omp-bind", "beside", "wakes", "kf-stream"]

OMP_REGION_C = r"""
#include <omp.h>
int omp_region(void) {
  int threads = 0;
#pragma omp parallel
  {
#pragma omp single
    threads = omp_get_num_threads();
  }
  return threads;
}
"""


# --- the threads of this process -------------------------------------------------------------

def tasks():
    return {int(tid) for tid in os.listdir("/proc/self/task")}


def task_status(tid):
    """The fields of a thread's status file, or None once the thread has ended."""
    try:
        with open(f"/proc/self/task/{tid}/status") as handle:
            return dict(line.rstrip("\n").split(":\t", 1) for line in handle if ":\t" in line)
    except (FileNotFoundError, ProcessLookupError):
        return None


def task_counts(tid):
    """Voluntary and involuntary context switches, CPU seconds (utime + stime) and on-CPU seconds
    (schedstat) of a thread, or None once it has ended."""
    status = task_status(tid)
    try:
        with open(f"/proc/self/task/{tid}/stat") as handle:
            fields = handle.read().rsplit(")", 1)[1].split()
        with open(f"/proc/self/task/{tid}/schedstat") as handle:
            on_cpu_ns = int(handle.read().split()[0])
    except (FileNotFoundError, ProcessLookupError):
        return None
    if status is None:
        return None
    ticks = os.sysconf("SC_CLK_TCK")
    # After the command's closing parenthesis, utime and stime are the 12th and 13th fields.
    return (int(status["voluntary_ctxt_switches"]), int(status["nonvoluntary_ctxt_switches"]),
            (int(fields[11]) + int(fields[12])) / ticks, on_cpu_ns / 1e9)


def masks_of(tids):
    """The processor masks of the given threads, as 'mask xcount' in order of count."""
    masks = collections.Counter()
    for tid in tids:
        status = task_status(tid)
        if status is not None:
            masks[status["Cpus_allowed_list"]] += 1
    return ", ".join(f"{mask} x{count}" for mask, count in masks.most_common()) or "-"


def own_mask():
    return task_status(threading.get_native_id())["Cpus_allowed_list"]


# --- the cases, each run in a child process -----------------------------------------------------

def read_set(directory, name):
    with open(os.path.join(directory, name + ".nwk")) as handle:
        trees = handle.read().split("\n")[:-1]
    return [f"t{i}" for i in range(len(trees))], trees


def call(kestrova, function_name, names, trees, **options):
    return getattr(kestrova, function_name)(names, iter(trees), [{}], [0] * len(trees), **options)


def timed(kestrova, function_name, names, trees, **options):
    """The seconds of one call, the freeing of its result left out as bench_python.py does."""
    started = time.perf_counter()
    result = call(kestrova, function_name, names, trees, **options)
    seconds = time.perf_counter() - started
    del result
    return seconds


def child_pinned(directory, variant):
    names, trees = read_set(directory, "random-3000x100")
    before = tasks()
    import kestrova

    box = {}

    def first_call():
        if variant == "pinned":
            # Two processors the process may use; on Linux this pins the calling thread only.
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        box["mask"] = own_mask()
        call(kestrova, "pairwise_rf_from_newick_iter", names[:4], trees[:4])

    caller = threading.Thread(target=first_call)
    caller.start()
    caller.join()
    first = timed(kestrova, "pairwise_rf_from_newick_iter", names, trees)
    later = statistics.median(timed(kestrova, "pairwise_rf_from_newick_iter", names, trees)
                              for _ in range(3))
    # Whenever the pool starts its threads (at the import, the first call or the first large
    # one), they are the threads that this process has now and had not before the import: the
    # first caller has ended.
    pool = tasks() - before
    return {"first RF s": first, "later RF s": later, "pool threads": len(pool),
            "pool masks": masks_of(pool), "first caller mask": box["mask"],
            "main mask": own_mask()}


def child_omp_bind(directory, variant, library):
    names, trees = read_set(directory, "random-3000x200")
    before = tasks()
    import kestrova

    region = ctypes.CDLL(library).omp_region
    before_region = tasks()
    omp_threads = region()
    openmp = tasks() - before_region
    main_mask = own_mask()
    first = timed(kestrova, "pairwise_rf_from_newick_iter", names, trees)
    later = statistics.median(timed(kestrova, "pairwise_rf_from_newick_iter", names, trees)
                              for _ in range(3))
    pool = tasks() - before - openmp
    return {"first RF s": first, "later RF s": later, "pool threads": len(pool),
            "pool masks": masks_of(pool), "main mask after region": main_mask,
            "OpenMP threads": omp_threads}


def child_beside(directory, variant):
    import kestrova

    names, trees = read_set(directory, "random-1500x100")
    if variant != "beside":
        call(kestrova, "pairwise_rf_from_newick_iter", names[:4], trees[:4])
        return {"small RF s": statistics.median(
            timed(kestrova, "pairwise_rf_from_newick_iter", names, trees) for _ in range(3))}
    # Warm, as the calls alone are: the first large call of a process also grows its heap.
    call(kestrova, "pairwise_rf_from_newick_iter", names, trees)
    big_names, big_trees = read_set(directory, "random-25000x100")
    counter = kestrova.ProgressCounter()
    big = threading.Thread(target=call, args=(kestrova, "pairwise_rf_from_newick_iter",
                                              big_names, big_trees), kwargs={"progress": counter})
    big.start()
    while counter.fraction() < 0.05 and big.is_alive():
        time.sleep(0.0002)
    started_at = counter.fraction()
    seconds = timed(kestrova, "pairwise_rf_from_newick_iter", names, trees)
    ended_at = counter.fraction()
    big.join()
    return {"small RF s": seconds, "big call's fraction at start": started_at,
            "big call's fraction at end": ended_at}


def stream(seconds, make_call):
    """Calls make_call(k) for k = 0, 1, ... for about the given time; returns calls, wall, and
    the counts of the other threads and of the process over the stream."""
    main = threading.get_native_id()
    make_call(0)  # the pool's threads, if any, start before the counts are taken
    others = tasks() - {main}
    counts_before = {tid: task_counts(tid) for tid in others}
    cpu_before = os.times()
    started = time.perf_counter()
    calls = 0
    while time.perf_counter() - started < seconds:
        make_call(calls)
        calls += 1
    wall = time.perf_counter() - started
    cpu_after = os.times()
    # A thread that went to sleep counts a voluntary switch; one that yields while another
    # thread waits for its processor (a spin with sched_yield on a busy machine) or is preempted
    # counts an involuntary one. Either way the thread was scheduled again afterwards.
    voluntary = involuntary = thread_cpu = on_cpu = 0.0
    for tid in tasks() - {main}:
        after = task_counts(tid)
        if after is None:
            continue
        before = counts_before.get(tid) or (0, 0, 0.0, 0.0)
        voluntary += after[0] - before[0]
        involuntary += after[1] - before[1]
        thread_cpu += after[2] - before[2]
        on_cpu += after[3] - before[3]
    process_cpu = (cpu_after.user + cpu_after.system) - (cpu_before.user + cpu_before.system)
    return {"calls/s": calls / wall, "CPUs used": process_cpu / wall,
            "pool wakes/s": (voluntary + involuntary) / wall,
            "pool voluntary switches/s": voluntary / wall,
            "pool CPU ms/s": 1000 * thread_cpu / wall, "pool on-CPU ms/s": 1000 * on_cpu / wall,
            "pool threads": len(others)}


def child_wakes(directory, variant, seconds):
    import kestrova

    names, trees = read_set(directory, "random-10x8")
    return stream(seconds, lambda k: call(kestrova, SNAPSHOT_FUNCTIONS[k % 3], names, trees))


def child_kf_stream(directory, variant, seconds):
    import kestrova

    size = variant.split(":")[0]
    names, trees = read_set(directory, f"random-{size}")
    figures = stream(seconds, lambda k: call(kestrova, "pairwise_kf_from_newick_iter",
                                             names, trees))
    return {key: figures[key] for key in ("calls/s", "CPUs used")}


def run_child(args):
    case, variant, directory = args.child[:3]
    if case == "pinned":
        figures = child_pinned(directory, variant)
    elif case == "omp-bind":
        figures = child_omp_bind(directory, variant, os.path.join(directory, "omp_region.so"))
    elif case == "beside":
        figures = child_beside(directory, variant)
    elif case == "wakes":
        figures = child_wakes(directory, variant, args.seconds)
    else:
        figures = child_kf_stream(directory, variant, args.seconds)
    print(json.dumps(figures))


# --- the parent: data, interleaved runs, the table ---------------------------------------------

def make_set(directory, name):
    kind, shape = name.split("-")
    n_trees, n_leaves = (int(x) for x in shape.split("x"))
    path = os.path.join(directory, name + ".nwk")
    if not os.path.exists(path):
        with open(path, "w") as out:
            out.write("\n".join(bench_python.generate(kind, n_trees, n_leaves)) + "\n")


def make_omp_library(directory):
    source = os.path.join(directory, "omp_region.c")
    with open(source, "w") as out:
        out.write(OMP_REGION_C)
    subprocess.run(["gcc", "-O2", "-fopenmp", "-shared", "-fPIC", "-o",
                    os.path.join(directory, "omp_region.so"), source], check=True)


def variant_env(case, variant):
    env = dict(os.environ)
    for key in ("OMP_PROC_BIND", "OMP_PLACES", "KESTROVA_NUM_THREADS", "KESTROVA_THREADS"):
        env.pop(key, None)
    if variant.endswith(":one") or variant == "one":
        env["KESTROVA_NUM_THREADS"] = "1"
    if case == "omp-bind" and variant == "bind":
        env["OMP_PROC_BIND"] = "true"
    return env


def run_variant(case, variant, directory, seconds):
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", case, variant,
                           directory, "--seconds", str(seconds)],
                          env=variant_env(case, variant), capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{case} ({variant}) failed:\n{done.stderr}")
    return json.loads(done.stdout)


def spread(values, unit):
    scale, digits = {"s": (1000, 1), "x": (1, 2), "": (1, 2)}[unit]
    if all(isinstance(v, int) for v in values):
        digits = 0
    values = [v * scale for v in values]
    return (f"{statistics.median(values):10.{digits}f}",
            f"{min(values):.{digits}f}-{max(values):.{digits}f}")


def print_row(label, values, unit):
    if all(isinstance(v, (int, float)) for v in values):
        median, span = spread(values, unit)
        shown = {"s": "ms", "x": "x"}.get(unit, "")
        print(f"  {label:<44} {median} {shown:<3} {span}")
    else:
        kinds = collections.Counter(values).most_common()
        print(f"  {label:<44} " + "; ".join(f"{v} ({n} runs)" if len(kinds) > 1 else str(v)
                                             for v, n in kinds))


# Each case: its variants (run in this order, once per repeat), and the ratios to print, as
# (label, figure, numerator variant, denominator variant), taken pair by pair.
PLAN = {
    "pinned": (["pinned", "free"],
               [("first RF, pinned first caller / unpinned", "first RF s", "pinned", "free"),
                ("later RF, pinned first caller / unpinned", "later RF s", "pinned", "free")]),
    "omp-bind": (["bind", "free"],
                 [("first RF, OMP_PROC_BIND=true / unset", "first RF s", "bind", "free"),
                  ("later RF, OMP_PROC_BIND=true / unset", "later RF s", "bind", "free")]),
    "beside": (["alone", "beside", "one"],
               [("small RF beside / alone", "small RF s", "beside", "alone"),
                ("small RF beside / one thread", "small RF s", "beside", "one")]),
    "wakes": (["default", "one"],
              [("calls/s, default / one thread", "calls/s", "default", "one")]),
    "kf-stream": (["100x30:default", "100x30:one", "40x20:default", "40x20:one"],
                  [("100x30 calls/s, default / one thread", "calls/s", "100x30:default",
                    "100x30:one"),
                   ("40x20 calls/s, default / one thread", "calls/s", "40x20:default",
                    "40x20:one")]),
}
SETS = {"pinned": ["random-3000x100"], "omp-bind": ["random-3000x200"],
        "beside": ["random-1500x100", "random-25000x100"], "wakes": ["random-10x8"],
        "kf-stream": ["random-100x30", "random-40x20"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=",".join(CASES),
                        help="comma-separated cases: " + ", ".join(CASES))
    parser.add_argument("--repeat", type=int, default=5, help="runs of each variant")
    parser.add_argument("--seconds", type=float, default=2.0,
                        help="length of each stream of small calls")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(args)
        return
    cases = args.only.split(",")
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        parser.error(f"unknown case {', '.join(unknown)}; the cases are {', '.join(CASES)}")

    with tempfile.TemporaryDirectory(prefix="kestrova-pool-") as directory:
        print(f"{os.cpu_count()} logical processors, {len(os.sched_getaffinity(0))} usable; "
              f"median of {args.repeat} runs, range beside")
        for case in cases:
            for name in SETS[case]:
                make_set(directory, name)
            if case == "omp-bind":
                make_omp_library(directory)
            variants, ratios = PLAN[case]
            load_before = os.getloadavg()[0]
            runs = {v: [] for v in variants}
            for _ in range(args.repeat):
                for variant in variants:
                    runs[variant].append(run_variant(case, variant, directory, args.seconds))
            print(f"{case} (load {load_before:.1f} before, {os.getloadavg()[0]:.1f} after)")
            for variant in variants:
                for figure in runs[variant][0]:
                    unit = "s" if figure.endswith(" s") else ""
                    label = f"{variant}: {figure[:-2] if unit else figure}"
                    print_row(label, [r[figure] for r in runs[variant]], unit)
            for label, figure, top, bottom in ratios:
                print_row(label, [a[figure] / b[figure]
                                  for a, b in zip(runs[top], runs[bottom])], "x")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
