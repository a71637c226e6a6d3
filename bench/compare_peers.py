"""Side-by-side comparison of kestrova with RAxML 8, R phangorn and DendroPy on the same files.

    build/venv/bin/python bench/compare_peers.py [--repeat N] [--threads N] [--quick] [--keep DIR]

(`make compare` installs the three tools from Debian and runs this.) The tree sets are the
seeded posterior-like sets of bench/bench_python.py, written once as plain Newick files, one tree
per line, that every tool reads as they are. Each tool runs as a whole process of its own, from
reading the file to writing its matrix to a file; wall time is taken here, CPU time and peak
resident memory from /usr/bin/time (the kernel's accounting of that process). Every matrix a run
writes is compared with kestrova's cell for cell (Robinson-Foulds exactly, the weighted distances
to a relative 1e-9) before any time is printed; a mismatch ends the script with the first cells
that differ.

kestrova runs on --threads threads when it is given (a KESTROVA_NUM_THREADS or KESTROVA_THREADS
of the caller is then overridden, and the table says so), else on what the caller's setting or
the module's default gives; each kestrova run reports the threads its process had, the table
states that count, and RAxML gets as many.

DendroPy computes every pair in Python, so it runs on the first trees of each set only (see
--dendropy-rf-trees and --dendropy-weighted-trees); its rows say how many trees it was given.
"""

import argparse
import array
import itertools
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_python  # noqa: E402  (the seeded tree generators)

RAXML = "raxmlHPC-PTHREADS-AVX"
RSCRIPT = "Rscript"
SYSTEM_PYTHON = "/usr/bin/python3"
TIME = "/usr/bin/time"

# Relative tolerance of the weighted distances: the tools add the same doubles in other orders.
WEIGHTED_RTOL = 1e-9

METRICS = {
    # metric: (kestrova function, phangorn function, DendroPy treecompare function)
    "rf": ("pairwise_rf_from_newick_iter", "RF.dist", "symmetric_difference"),
    "kf": ("pairwise_kf_with_snapshots_from_newick_iter", "KF.dist", "euclidean_distance"),
    "wrf": ("pairwise_wrf_with_snapshots_from_newick_iter", "wRF.dist",
            "weighted_robinson_foulds_distance"),
}
METRIC_TITLES = {"rf": "Robinson-Foulds", "kf": "Kuhner-Felsenstein", "wrf": "weighted RF"}


# --- tree files ----------------------------------------------------------------------------------

def write_tree_file(path, n_trees, n_leaves):
    """The posterior-like set of bench_python.py with leaves named t1 .. tL.

    Bare numbers are valid Newick taxon names, but a letter in front keeps every reader from
    taking a leaf label for a number.
    """
    trees = bench_python.generate("posterior", n_trees, n_leaves)
    with open(path, "w") as out:
        for tree in trees:
            out.write(re.sub(r"(?<=[(,])(\d+)(?=:)", r"t\1", tree))
            out.write("\n")


def write_head(path, source, n_trees):
    with open(source) as handle, open(path, "w") as out:
        out.writelines(itertools.islice(handle, n_trees))


# --- the tools, each a whole process that writes its matrix ------------------------------------

def kestrova_child(function_name, tree_path, out_path):
    """Runs in a child process: what a user's script does, then the matrix bytes to a file and
    the number of threads of the process, the pool's, to another."""
    import kestrova

    with open(tree_path) as handle:
        trees = [line for line in handle.read().split("\n") if line]
    names = [f"tree_{i}" for i in range(len(trees))]
    result = getattr(kestrova, function_name)(names, iter(trees), [{}], [0] * len(trees))
    with open(out_path, "wb") as out:
        out.write(result[1])
    # The pool keeps its threads once made, and this process has no other thread than the
    # calling one, which the pool counts among its own.
    with open(out_path + ".threads", "w") as out:
        out.write(f"{len(os.listdir('/proc/self/task'))}\n")


THREAD_SETTINGS = ("KESTROVA_NUM_THREADS", "KESTROVA_THREADS")


def thread_environment(option, environ):
    """The environment of the runs for --threads `option` (None when not given), and where
    kestrova's thread count comes from, in words."""
    given = " and ".join(f"{name}={environ[name]}" for name in THREAD_SETTINGS if name in environ)
    if option is None:
        return dict(environ), f"the caller's {given}" if given else "one per logical processor"
    env = {k: v for k, v in environ.items() if k not in THREAD_SETTINGS}
    env["KESTROVA_NUM_THREADS"] = str(option)
    return env, f"--threads {option}" + (f", overriding the caller's {given}" if given else "")


def threads_used(out_path):
    with open(out_path + ".threads") as handle:
        return int(handle.read())


PHANGORN_SCRIPT = """\
suppressPackageStartupMessages(library(phangorn))
args <- commandArgs(trailingOnly = TRUE)
trees <- read.tree(args[2])
d <- {function}(trees)
# A dist object holds the lower triangle column by column: the upper triangle row by row.
con <- file(args[3], "wb")
writeBin(as.vector(d), con, size = 8, endian = "little")
close(con)
"""

DENDROPY_SCRIPT = """\
import array, sys
import dendropy
from dendropy.calculate import treecompare

trees = dendropy.TreeList.get(path=sys.argv[2], schema="newick", rooting="force-unrooted",
                              preserve_underscores=True)
for tree in trees:
    tree.encode_bipartitions()
distance = getattr(treecompare, sys.argv[1])
cells = array.array("d")
for i, a in enumerate(trees):
    for b in trees[i + 1:]:
        cells.append(distance(a, b, is_bipartitions_updated=True))
with open(sys.argv[3], "wb") as out:
    cells.tofile(out)
"""


def tool_command(tool, metric, tree_path, out_path, work, threads):
    """The command line of one run, and the file its matrix ends up in."""
    if tool == "kestrova":
        return [sys.executable, os.path.abspath(__file__), "--kestrova-child",
                METRICS[metric][0], tree_path, out_path], out_path
    if tool == "raxml":
        # RAxML refuses to overwrite a run, so every run gets a name of its own.
        name = os.path.basename(out_path)
        return [RAXML, "-f", "r", "-z", tree_path, "-m", "GTRCAT", "-n", name,
                "-T", str(threads), "-w", work], os.path.join(work, "RAxML_RF-Distances." + name)
    if tool == "phangorn":
        script = os.path.join(work, f"phangorn_{metric}.R")
        with open(script, "w") as out:
            out.write(PHANGORN_SCRIPT.format(function=METRICS[metric][1]))
        return [RSCRIPT, "--vanilla", script, "-", tree_path, out_path], out_path
    if tool == "dendropy":
        script = os.path.join(work, "dendropy_pairs.py")
        with open(script, "w") as out:
            out.write(DENDROPY_SCRIPT)
        return [SYSTEM_PYTHON, script, METRICS[metric][2], tree_path, out_path], out_path
    raise ValueError(tool)


def run_measured(command, env, log_path):
    """Wall seconds, CPU seconds and peak resident MiB of one whole process (and its children).

    The figures come from /usr/bin/time rather than from wait4 here: a child forked from this
    process starts its life as a copy of it, reference matrices included, and the kernel's peak
    of the child would count that copy.
    """
    usage_path = log_path + ".usage"
    with open(log_path, "wb") as log:
        started = time.perf_counter()
        done = subprocess.run([TIME, "-f", "%U %S %M", "-o", usage_path, "--"] + command,
                              stdout=log, stderr=subprocess.STDOUT, env=env)
        wall = time.perf_counter() - started
    if done.returncode != 0:
        with open(log_path, errors="replace") as log:
            tail = log.read()[-2000:]
        raise SystemExit(f"{' '.join(command)} failed with status {done.returncode}:\n{tail}")
    with open(usage_path) as handle:
        user, system, peak_kib = handle.read().split()[-3:]
    return {"wall": wall, "cpu": float(user) + float(system), "peak_mib": int(peak_kib) / 1024}


# --- reading the matrices back and comparing them ------------------------------------------------

def upper_rows(matrix, n, m):
    """Rows i < m of the upper triangle of the first m trees of a row-major n x n matrix."""
    for i in range(m):
        yield i, matrix[i * n + i + 1: i * n + m]


def read_raxml_rows(path, m):
    """Yields each row of RAxML's "i j: rf normalised" lines, checking the pair numbering."""
    with open(path, "rb") as handle:
        for i in range(m):
            tokens = b"".join(itertools.islice(handle, m - 1 - i)).split()
            if (len(tokens) != 4 * (m - 1 - i) or set(tokens[0::4]) - {str(i).encode()} or
                    tokens[1::4] != [f"{j}:".encode() for j in range(i + 1, m)]):
                raise SystemExit(f"{path}: row {i} is not the pairs ({i}, {i + 1} .. {m - 1})")
            yield list(map(int, tokens[2::4]))
        if handle.read().strip():
            raise SystemExit(f"{path}: more pairs than {m} trees have")


def read_double_rows(path, m):
    cells = array.array("d")
    with open(path, "rb") as handle:
        cells.frombytes(handle.read())
    if len(cells) != m * (m - 1) // 2:
        raise SystemExit(f"{path}: {len(cells)} cells, not the {m * (m - 1) // 2} of {m} trees")
    start = 0
    for i in range(m):
        yield cells[start: start + m - 1 - i]
        start += m - 1 - i


def compare(metric, reference, n, peer_rows, m, label):
    """Raises SystemExit with the first differing cells; returns the largest difference."""
    worst = 0.0
    bad = []
    for (i, ours), theirs in zip(upper_rows(reference, n, m), peer_rows):
        if metric == "rf":
            if list(ours) != list(theirs):
                bad += [(i, i + 1 + k, a, b) for k, (a, b) in enumerate(zip(ours, theirs))
                        if a != b]
            continue
        for k, (a, b) in enumerate(zip(ours, theirs)):
            difference = abs(a - b)
            worst = max(worst, difference)
            if not difference <= WEIGHTED_RTOL * max(1.0, abs(a)):
                bad.append((i, i + 1 + k, a, b))
        if len(bad) >= 5:
            break
    if bad:
        cells = "; ".join(f"({i}, {j}): kestrova {a!r}, {label} {b!r}" for i, j, a, b in bad[:5])
        raise SystemExit(f"{label} disagrees with kestrova on {metric}: {cells}")
    return worst


def read_kestrova(path, metric, n):
    matrix = array.array("I" if metric == "rf" else "d")
    with open(path, "rb") as handle:
        matrix.frombytes(handle.read())
    if sys.byteorder != "little":
        matrix.byteswap()
    if len(matrix) != n * n:
        raise SystemExit(f"{path}: {len(matrix)} cells, not {n} x {n}")
    return matrix


# --- the comparison ------------------------------------------------------------------------------

def load_average():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def versions():
    found = {"machine": f"{os.cpu_count()} logical processors"}
    try:
        with open("/proc/cpuinfo") as handle:
            model = next((line.split(":", 1)[1].strip() for line in handle
                          if line.startswith("model name")), "")
        found["machine"] += f", {model}" if model else ""
    except OSError:
        pass
    found["load"] = load_average()
    if not os.access(TIME, os.X_OK):
        raise SystemExit(f"{TIME} is missing: `make compare` installs it")
    for name, command in [
        ("RAxML", [RAXML, "-v"]),
        ("phangorn", [RSCRIPT, "--vanilla", "-e", 'cat(format(packageVersion("phangorn")))']),
        ("DendroPy", [SYSTEM_PYTHON, "-c", "import dendropy; print(dendropy.__version__)"]),
    ]:
        try:
            text = subprocess.run(command, capture_output=True, text=True).stdout
        except OSError:
            text = ""
        if not text.strip():
            raise SystemExit(f"{name} is missing ({' '.join(command)} printed nothing): "
                             f"`make compare` installs it")
        match = re.search(r"version (\S+)", text) if name == "RAxML" else None
        found[name] = match.group(1) if match else text.strip()
    return found


def plan(args):
    """(metric, set, tool, trees given to the tool) in the order they run."""
    rf_set, weighted_set = ("rf", args.rf_trees, args.rf_leaves), \
        ("weighted", args.weighted_trees, args.weighted_leaves)
    runs = []
    for tool in ["kestrova", "raxml", "phangorn", "dendropy"]:
        trees = min(args.dendropy_rf_trees, args.rf_trees) if tool == "dendropy" \
            else args.rf_trees
        runs.append(("rf", rf_set, tool, trees))
    for metric in ["kf", "wrf"]:
        for tool in ["kestrova", "phangorn", "dendropy"]:
            trees = min(args.dendropy_weighted_trees, args.weighted_trees) \
                if tool == "dendropy" else args.weighted_trees
            runs.append((metric, weighted_set, tool, trees))
    return runs


TOOL_TITLES = {"kestrova": "kestrova", "raxml": "RAxML", "phangorn": "phangorn",
               "dendropy": "DendroPy"}


def call_title(tool, metric, threads):
    if tool == "kestrova":
        return f"kestrova `{METRICS[metric][0]}`"
    if tool == "raxml":
        return f"RAxML `{RAXML} -f r -T {threads}`"
    if tool == "phangorn":
        return f"phangorn `{METRICS[metric][1]}`"
    return f"DendroPy `treecompare.{METRICS[metric][2]}`"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of every measurement; the table shows medians")
    parser.add_argument("--threads", type=int,
                        help="threads for kestrova and RAxML, overriding KESTROVA_NUM_THREADS "
                             "(default: the caller's KESTROVA_NUM_THREADS, else one per logical "
                             "processor; RAxML gets as many as kestrova used)")
    parser.add_argument("--rf-trees", type=int, default=10_000)
    parser.add_argument("--rf-leaves", type=int, default=50)
    parser.add_argument("--weighted-trees", type=int, default=2_000)
    parser.add_argument("--weighted-leaves", type=int, default=200)
    parser.add_argument("--dendropy-rf-trees", type=int, default=500,
                        help="DendroPy gets the first N trees of the Robinson-Foulds set")
    parser.add_argument("--dendropy-weighted-trees", type=int, default=200,
                        help="DendroPy gets the first N trees of the weighted set")
    parser.add_argument("--quick", action="store_true",
                        help="small sets (1,000 x 50 and 200 x 200), to see that everything runs")
    parser.add_argument("--keep", metavar="DIR", help="write the files to DIR and keep them")
    parser.add_argument("--json", metavar="FILE", help="also write every run's figures to FILE")
    parser.add_argument("--kestrova-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.kestrova_child:
        kestrova_child(*args.kestrova_child)
        return
    if args.quick:
        args.rf_trees, args.weighted_trees = 1_000, 200
        args.dendropy_rf_trees, args.dendropy_weighted_trees = 200, 100

    found = versions()
    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="kestrova-peers-")
    os.makedirs(work, exist_ok=True)
    env, found["threads_from"] = thread_environment(args.threads, os.environ)
    print(f"kestrova threads: {found['threads_from']}", file=sys.stderr, flush=True)
    try:
        rows = measure_all(args, work, env)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    found["threads"] = sorted({r["threads"] for row in rows for r in row["runs"] if "threads" in r})
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"versions": found, "rows": rows}, out, indent=1)
    found["load_end"] = load_average()
    print_table(args, found, rows)


def measure_all(args, work, env):
    files = {}
    references = {}
    rows = []
    threads = args.threads  # for RAxML: as many as the first kestrova run had
    for metric, (set_name, n_trees, n_leaves), tool, given in plan(args):
        tree_path = files.get((set_name, n_trees))
        if tree_path is None:
            tree_path = os.path.join(work, f"{set_name}_{n_trees}x{n_leaves}.nwk")
            write_tree_file(tree_path, n_trees, n_leaves)
            files[(set_name, n_trees)] = tree_path
        if given < n_trees:
            head = os.path.join(work, f"{set_name}_{n_trees}x{n_leaves}_first{given}.nwk")
            if not os.path.exists(head):
                write_head(head, tree_path, given)
            tree_path = head
        runs = []
        for k in range(args.repeat):
            out_path = os.path.join(work, f"{metric}_{tool}_{given}_{k}.bin")
            command, matrix_path = tool_command(tool, metric, tree_path, out_path, work,
                                                threads)
            print(f"running {tool} {metric} on {given} trees ({k + 1}/{args.repeat})",
                  file=sys.stderr, flush=True)
            runs.append(run_measured(command, env, out_path + ".log"))
            checked = time.perf_counter()
            if tool == "kestrova":
                runs[-1]["threads"] = threads_used(out_path)
                threads = threads or runs[-1]["threads"]
            if tool == "kestrova" and k == 0:
                references[metric] = read_kestrova(matrix_path, metric, n_trees)
            elif tool != "kestrova":
                reader = read_raxml_rows if tool == "raxml" else read_double_rows
                runs[-1]["max_difference"] = compare(
                    metric, references[metric], n_trees, reader(matrix_path, given), given,
                    TOOL_TITLES[tool])
            os.remove(matrix_path)
            print(f"  {runs[-1]['wall']:.2f} s; read back and compared in "
                  f"{time.perf_counter() - checked:.1f} s", file=sys.stderr, flush=True)
        row = {"metric": metric, "set": f"{n_trees:,} × {n_leaves}", "tool": tool,
               "trees": given, "runs": runs, "threads": threads if tool == "raxml" else None}
        for figure in ["wall", "cpu", "peak_mib"]:
            row[figure] = statistics.median(r[figure] for r in runs)
        rows.append(row)
    return rows


def print_table(args, found, rows):
    kestrova = " or ".join(str(t) for t in found["threads"])
    raxml = next((row["threads"] for row in rows if row["tool"] == "raxml"), None)
    threads = (f"kestrova and RAxML on {kestrova} threads" if [raxml] == found["threads"] else
               f"kestrova on {kestrova} threads, RAxML on {raxml}")
    print()
    print(f"Machine: {found['machine']}; load average {found['load']} at the start, "
          f"{found['load_end']} at the end. "
          f"RAxML {found['RAxML']}, phangorn {found['phangorn']}, DendroPy {found['DendroPy']}; "
          f"{threads} (kestrova's count: {found['threads_from']}), phangorn and DendroPy on one. "
          f"Whole processes, from reading the file to writing the matrix; "
          f"{'median of ' + str(args.repeat) + ' runs' if args.repeat > 1 else 'one run each'}.")
    print()
    print("| distance | tree set | tool | trees given | pairs | wall s | CPU s | peak MiB "
          "| µs per pair | agrees with kestrova |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---|")
    for row in rows:
        pairs = row["trees"] * (row["trees"] - 1) // 2
        if row["tool"] == "kestrova":
            agrees = "(reference)"
        elif row["metric"] == "rf":
            agrees = "every cell, exactly"
        else:
            worst = max(r["max_difference"] for r in row["runs"])
            agrees = f"every cell, largest difference {worst:.1e}"
        print(f"| {METRIC_TITLES[row['metric']]} | {row['set']} | "
              f"{call_title(row['tool'], row['metric'], row['threads'])} | "
              f"{row['trees']:,} | {pairs:,} | "
              f"{row['wall']:.2f} | {row['cpu']:.2f} | {row['peak_mib']:,.0f} | "
              f"{row['wall'] / pairs * 1e6:.3g} | {agrees} |")


if __name__ == "__main__":
    main()
