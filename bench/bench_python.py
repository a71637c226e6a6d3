"""End-to-end timings of the six kestrova functions from Python, with peak memory.

    python bench/bench_python.py [--threads N] [--sets posterior-10000x50,...] [--skip-lists]
                                 [--functions NAME,...] [--repeat K] [--warm [--calls C]]
                                 [--files PATH,...]

Each measurement runs in a subprocess of its own, so its peak resident memory (ru_maxrss)
belongs to that one call: reading the Newick strings, computing, and converting the result.
With --warm the subprocess first imports the module and makes one small call of the same
function (the thread pool and the module's one-time set-up are then done), and only the call
after it is timed, in-process; with --calls C the next C calls are timed in that process and
their median is its figure (the steady state of a program that makes call after call). Times
are the median of --repeat runs, with the fastest beside.
The tree sets are generated here, seeded, and written once to a temporary directory:
posterior-like sets (small NNI perturbations of one tree, jittered lengths) and random trees.
Reading throughput is measured on a call whose last tree has a foreign leaf: every tree is
parsed and interned, and the call fails before any distance is computed.
With --files, the given tree files (NEXUS from MrBayes, BEAST or RevBayes, or one Newick tree
per line) are measured instead, read with examples/nexus.py as a user's program would.
"""

import argparse
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

FUNCTIONS = [
    "pairwise_rf_from_newick_iter",
    "pairwise_rf_with_snapshots_from_newick_iter",
    "pairwise_wrf_with_snapshots_from_newick_iter",
    "pairwise_kf_with_snapshots_from_newick_iter",
    "pairwise_wrf_from_newick_iter",
    "pairwise_kf_from_newick_iter",
]
SETS = {
    "posterior-10000x50": ("posterior", 10_000, 50),
    "posterior-40000x50": ("posterior", 40_000, 50),  # a 6.4 GB matrix: run it on purpose
    "posterior-2000x200": ("posterior", 2_000, 200),
    "random-1000x500": ("random", 1_000, 500),
}
HEAVY_SETS = {"posterior-40000x50"}


# --- tree generation -------------------------------------------------------------------------

def random_topology(rng, leaves):
    """Nested lists over the leaves, binary, with a root of degree three."""
    nodes = list(leaves)
    while len(nodes) > 3:
        a = nodes.pop(rng.randrange(len(nodes)))
        b = nodes.pop(rng.randrange(len(nodes)))
        nodes.append([a, b])
    return nodes


def clone(node):
    return [clone(c) for c in node] if isinstance(node, list) else node


def nni(rng, root):
    """Swaps a child of an inner node with a sibling of that node."""
    parents = []
    stack = [root]
    while stack:
        node = stack.pop()
        for child in node:
            if isinstance(child, list):
                parents.append((node, child))
                stack.append(child)
    if not parents:
        return
    upper, lower = rng.choice(parents)
    i = rng.choice([k for k, c in enumerate(upper) if c is not lower])
    j = rng.randrange(len(lower))
    upper[i], lower[j] = lower[j], upper[i]


def write(node, rng, out):
    if isinstance(node, list):
        out.append("(")
        for k, child in enumerate(node):
            if k:
                out.append(",")
            write(child, rng, out)
        out.append(f"):{rng.uniform(0.005, 0.2):.5f}")
    else:
        out.append(f"{node}:{rng.uniform(0.01, 0.3):.5f}")


def newick(root, rng):
    out = ["("]
    for k, child in enumerate(root):
        if k:
            out.append(",")
        write(child, rng, out)
    out.append(");")
    return "".join(out)


def generate(kind, n_trees, n_leaves, seed=20261215):
    rng = random.Random(seed)
    labels = [str(k + 1) for k in range(n_leaves)]
    base = random_topology(rng, labels)
    trees = []
    for _ in range(n_trees):
        if kind == "posterior":
            tree = clone(base)
            for _ in range(rng.choice([0, 1, 1, 2, 3])):
                nni(rng, tree)
        else:
            tree = random_topology(rng, labels)
        trees.append(newick(tree, rng))
    return trees


def data_file(directory, name):
    path = os.path.join(directory, name + ".nwk")
    if not os.path.exists(path):
        kind, n_trees, n_leaves = SETS[name]
        with open(path, "w") as out:
            out.write("\n".join(generate(kind, n_trees, n_leaves)) + "\n")
    return path


# --- one measurement, in its own process -------------------------------------------------------

def warm_up(kestrova, function_name, trees, maps, indices):
    """One small call of the measured function, so that only the measured call is timed."""
    function = kestrova.pairwise_rf_from_newick_iter if function_name == "reading" else \
        getattr(kestrova, function_name)
    few = trees[:4]
    function([f"w{i}" for i in range(len(few))], iter(few), maps, indices[:len(few)])


def load(path):
    """Names, Newick texts, translate maps, map indices and rooting of the trees of a file."""
    if path.endswith(".nwk"):  # a generated set: numbered labels, one tree per line
        with open(path) as handle:
            trees = handle.read().split("\n")[:-1]
        n_leaves = (trees[0].count(":") + 3) // 2  # 2n - 3 edges, every one with a length
        translate = {str(k + 1): f"taxon_{k + 1}" for k in range(n_leaves)}
        return [f"tree_{i}" for i in range(len(trees))], trees, [translate], [0] * len(trees), False
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
    import nexus

    read = nexus.pairwise_arguments(nexus.read_trees(path))
    return read.names, read.newicks, read.translate_maps, read.map_indices, bool(read.rooted)


def measure(function_name, path, warm, calls=1):
    names, trees, maps, indices, rooted = load(path)
    import kestrova

    if warm and function_name != "none":
        warm_up(kestrova, function_name, trees, maps, indices)
    if function_name == "none":
        seconds = 0.0
    elif function_name == "reading":
        trees.append("(foreign_1,foreign_2);")
        names.append("foreign")
        indices.append(0)
        started = time.perf_counter()
        try:
            kestrova.pairwise_rf_from_newick_iter(names, iter(trees), maps, indices,
                                                  rooted=rooted)
        except ValueError as error:
            seconds = time.perf_counter() - started
            if not str(error).startswith(f"Tree {len(trees) - 1} "):
                raise
        else:
            raise SystemExit("the foreign tree was accepted")
    else:
        function = getattr(kestrova, function_name)
        times = []
        for _ in range(calls):
            started = time.perf_counter()
            result = function(names, iter(trees), maps, indices, rooted=rooted)
            times.append(time.perf_counter() - started)
            del result
        seconds = statistics.median(times)
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    text_bytes = sum(len(t) for t in trees)
    print(json.dumps({"seconds": seconds, "peak_kib": peak_kib, "text_bytes": text_bytes}))


def run_child(function_name, path, threads, warm, calls=1):
    env = dict(os.environ)
    if threads:
        env["KESTROVA_NUM_THREADS"] = str(threads)
    done = subprocess.run([sys.executable, __file__, "--measure", function_name, path,
                           "warm" if warm else "cold", str(calls)],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1:] or ["failed"]}
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=0, help="KESTROVA_NUM_THREADS (0: default)")
    parser.add_argument("--sets", default=",".join(s for s in SETS if s not in HEAVY_SETS),
                        help="comma-separated set names (the heavy ones only when named)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs per measurement; the median is reported, the fastest beside")
    parser.add_argument("--warm", action="store_true",
                        help="time a call made after one small warm-up call in the same process")
    parser.add_argument("--calls", type=int, default=1,
                        help="with --warm: calls timed in each process, their median its figure")
    parser.add_argument("--functions", default="reading," + ",".join(FUNCTIONS),
                        help="comma-separated functions to measure ('reading': the reading "
                             "throughput)")
    parser.add_argument("--skip-lists", action="store_true",
                        help="skip the plain weighted functions (n*n Python floats) on sets of "
                             "more than 2,000 trees")
    parser.add_argument("--files", default="",
                        help="comma-separated tree files (NEXUS or Newick) to measure in place "
                             "of the generated sets")
    parser.add_argument("--measure", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        function_name, path, mode, calls = args.measure
        measure(function_name, path, mode == "warm", int(calls))
        return

    with tempfile.TemporaryDirectory(prefix="kestrova-bench-") as directory:
        print(f"threads: {args.threads or 'default (one per logical processor)'}; "
              f"{'warm' if args.warm else 'cold'} calls"
              f"{f' ({args.calls} per process)' if args.warm and args.calls > 1 else ''}; "
              f"median of {args.repeat}")
        print(f"{'set':<20} {'measurement':<46} {'median s':>9} {'min s':>9} {'peak MiB':>9} "
              f"{'extra':>12}")
        named = ([(os.path.basename(f), os.path.abspath(f)) for f in args.files.split(",")]
                 if args.files else
                 [(name, data_file(directory, name)) for name in args.sets.split(",")])
        for name, path in named:
            base = run_child("none", path, args.threads, False)
            print(f"{name:<20} {'(strings loaded, no call)':<46} {'':>9} {'':>9} "
                  f"{base['peak_kib'] / 1024:9.0f}")
            for function_name in args.functions.split(","):
                if (args.skip_lists and function_name in FUNCTIONS[4:]
                        and name in SETS and SETS[name][1] > 2_000):
                    print(f"{name:<20} {function_name:<46} {'skipped':>9}")
                    continue
                runs = [run_child(function_name, path, args.threads, args.warm,
                                  args.calls if args.warm else 1)
                        for _ in range(args.repeat)]
                good = [r for r in runs if "error" not in r]
                if not good:
                    print(f"{name:<20} {function_name:<46} failed: {runs[0]['error']}")
                    continue
                median = statistics.median(r["seconds"] for r in good)
                fastest = min(r["seconds"] for r in good)
                extra = ""
                if function_name == "reading":
                    extra = f"{good[0]['text_bytes'] / median / 1e6:8.1f} MB/s"
                print(f"{name:<20} {function_name:<46} {median:9.3f} {fastest:9.3f} "
                      f"{statistics.median(r['peak_kib'] for r in good) / 1024:9.0f} "
                      f"{extra:>12}", flush=True)


if __name__ == "__main__":
    main()
