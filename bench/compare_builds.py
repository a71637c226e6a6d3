"""Warm call times of two builds of the module, run in turn on bench_python.py's sets.

    python bench/compare_builds.py OTHER_PYTHON [--threads 8,1] [--runs K] [--calls C]
                                   [--cases SET:FUNCTION,...]

This interpreter (A) and OTHER_PYTHON (B), each with its own build of the module installed
(two checkouts' build/venv/bin/python), take turns, A B A B ..., on the same measurement of
bench_python.py: a subprocess reads the set, makes one small warm-up call and times the next C
calls, their median being the run's figure. The table gives each side's median over K runs with
its range and the ratio A/B taken pair by pair, so that a drift in the machine's speed touches
both sides alike. Passing this same interpreter as OTHER_PYTHON shows the noise of the machine.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_python  # noqa: E402  (the sets and the measuring subprocess)

DEFAULT_CASES = [
    "posterior-10000x50:pairwise_rf_from_newick_iter",
    "posterior-2000x200:pairwise_kf_with_snapshots_from_newick_iter",
    "random-1000x500:pairwise_rf_with_snapshots_from_newick_iter",
    "random-1000x500:pairwise_kf_with_snapshots_from_newick_iter",
]


def run(python, function_name, path, threads, calls):
    env = dict(os.environ, KESTROVA_NUM_THREADS=str(threads))
    done = subprocess.run([python, bench_python.__file__, "--measure", function_name, path,
                           "warm", str(calls)], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{python} failed on {function_name}:\n{done.stderr}")
    return json.loads(done.stdout)["seconds"]


def span(values, width, scale=1000, digits=1):
    """The median and the range of the values, times scale."""
    values = [v * scale for v in values]
    rng = f"{min(values):.{digits}f}-{max(values):.{digits}f}"
    return f"{statistics.median(values):{width}.{digits}f} {rng:>{width + 6}}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("other_python", help="the interpreter of the other build (B)")
    parser.add_argument("--threads", default="8,1", help="comma-separated KESTROVA_NUM_THREADS")
    parser.add_argument("--runs", type=int, default=5, help="runs of each side")
    parser.add_argument("--calls", type=int, default=5, help="timed calls in each run")
    parser.add_argument("--cases", default=",".join(DEFAULT_CASES),
                        help="comma-separated SET:FUNCTION pairs")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kestrova-builds-") as directory:
        print(f"A: {sys.executable}\nB: {args.other_python}\n"
              f"median of {args.runs} runs of {args.calls} warm calls each, range beside; "
              f"load {os.getloadavg()[0]:.1f}")
        print(f"{'set':<19} {'function':<44} {'thr':>3} {'A ms':>9} {'range':>15} "
              f"{'B ms':>9} {'range':>15} {'A/B':>6} {'range':>12}")
        for case in args.cases.split(","):
            name, function_name = case.split(":")
            path = bench_python.data_file(directory, name)
            for threads in (int(t) for t in args.threads.split(",")):
                a, b = [], []
                for _ in range(args.runs):
                    a.append(run(sys.executable, function_name, path, threads, args.calls))
                    b.append(run(args.other_python, function_name, path, threads, args.calls))
                ratios = [x / y for x, y in zip(a, b)]
                print(f"{name:<19} {function_name:<44} {threads:>3} {span(a, 9)} {span(b, 9)} "
                      f"{span(ratios, 6, 1, 2)}  load {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
