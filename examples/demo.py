"""kestrova demo: what a posterior sample of trees looks like through its distance matrices.

    python examples/demo.py [TREES] [--rooted | --unrooted] [--png PATH]

Reads a NEXUS or Newick tree file (the bundled synthetic examples/posterior.nex by default; a
MrBayes .t, a BEAST .trees, a RevBayes or RAxML tree file works as well), computes the
Robinson-Foulds, weighted Robinson-Foulds and Kuhner-Felsenstein matrices with a progress line
polled from the main thread while each call runs in a worker thread, prints what a
phylogeneticist reads off them (RF spread, burn-in, split frequencies) and writes a PNG heat map
of the RF matrix in sampling order.
"""

import argparse
import os
import re
import shutil
import sys
import threading
import time
from contextlib import closing

import numpy as np

import kestrova
from heatmap import heat_map, ordinal, write_png
from nexus import holds_tree, is_nexus, pairwise_arguments, read_trees

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TREES = os.path.join(HERE, "posterior.nex")
DEFAULT_PNG = os.path.join(HERE, os.pardir, "build", "demo", "rf_heatmap.png")
# The heat map's colour scale ends at this quantile of the pairs' RF counts.
CAP_SHARE = 0.99


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("trees", nargs="?", default=DEFAULT_TREES,
                        help="NEXUS or Newick tree file (default: the bundled posterior.nex)")
    rooting = parser.add_mutually_exclusive_group()
    rooting.add_argument("--rooted", dest="rooted", action="store_const", const=True,
                         help="compare clades (BEAST, RevBayes and other rooted output)")
    rooting.add_argument("--unrooted", dest="rooted", action="store_const", const=False,
                         help="compare bipartitions")
    parser.add_argument("--png", default=DEFAULT_PNG, help="where to write the heat map")
    options = parser.parse_args(argv)
    width = min(shutil.get_terminal_size((100, 24)).columns, 100)

    started = time.perf_counter()
    trees = list(read_trees(options.trees))
    args = pairwise_arguments(trees)
    n = len(trees)
    if n < 2:
        why = f"{no_trees_reason(options.trees)}; " if n == 0 else ""
        sys.exit(f"{options.trees}: {n} tree(s) read: {why}the demo needs at least 2")
    rooted, why = rooting_of(options.rooted, args.rooted)
    print(f"kestrova demo: {shown(options.trees)}")
    print(f"  {n:,} trees read in {time.perf_counter() - started:.2f} s; {why}")

    print("distances")
    call = (args.names, args.newicks, args.translate_maps, args.map_indices, rooted)
    _, rf_bytes, leaf_names, n_columns, presence_bytes, clade_bytes = run(
        "Robinson-Foulds", kestrova.pairwise_rf_with_snapshots_from_newick_iter, call, width)
    # The RF matrix is summed up before the weighted calls run, so that a large file never
    # holds an RF and a weighted matrix at once.
    rf = np.frombuffer(rf_bytes, dtype="<u4").reshape(n, n)
    n_leaves = len(leaf_names)
    counts = pair_counts(rf)
    low, median, mean, rf_high = rf_spread(counts)
    report = [f"Robinson-Foulds, {n_leaves} taxa "
              f"(at most {2 * (n_leaves - (2 if rooted else 3))} for two binary trees)",
              f"  per pair: min {low}, median {median:g}, mean {mean:.2f}, max {rf_high}"]
    if n >= 20:
        report.append("  mean RF to the last half of the sample, by tenth of the run (burn-in "
                      "shows as a\n  higher start): "
                      + " ".join(f"{v:.1f}" for v in burn_in(rf)))
    cap = max(quantile(counts, CAP_SHARE), 1)
    image = heat_map(rf, cap, CAP_SHARE)
    del rf, rf_bytes
    split_report = splits(presence_bytes, clade_bytes, leaf_names, n, n_columns, rooted, width)
    del presence_bytes, clade_bytes

    lengths_seen = None
    for label, function in (("weighted RF", kestrova.pairwise_wrf_with_snapshots_from_newick_iter),
                            ("Kuhner-Felsenstein",
                             kestrova.pairwise_kf_with_snapshots_from_newick_iter)):
        result = run(label, function, call, width)
        low, mean, high = weighted_spread(np.frombuffer(result[1], dtype="<f8").reshape(n, n))
        if lengths_seen is None:  # both calls export the same lengths
            lengths_seen = bool(np.frombuffer(result[4], dtype="<f8").any())
        del result
        report.append(f"{label}: min {low:.4g}, mean {mean:.4g}, max {high:.4g}")
    if not lengths_seen:
        # A missing length counts as 0, so a topology-only file has only zero weighted cells.
        report.append("  all branch lengths are 0: weighted RF and KF are 0"
                      if any(map(writes_lengths, args.newicks))
                      else "  no branch lengths: weighted RF and KF are 0")

    print("\n".join(report + split_report))
    write_png(options.png, image)
    scale = f"dark 0 to yellow {cap}"
    if cap < rf_high:
        scale += (f" and above\n  (the colour scale is capped at the {ordinal(CAP_SHARE * 100)} "
                  f"percentile of the pairs; the largest is {rf_high})")
    print(f"heat map of the RF matrix, trees in sampling order, {scale}:")
    print(f"  {shown(os.path.abspath(options.png))}")


# A branch length as kestrova reads it: a ':' outside comments and double-quoted runs (the
# reader writes quoted labels anew between double quotes), then, past white space and comments,
# a token that is not empty. Comments and quoted runs are matched only to be stepped over, so
# that a ':' inside them is never taken for one.
LENGTH = re.compile(r'''\[[^\]]*+\]?|"[^"]*+"?|:(?:[\t\n\f\r ]|\[[^\]]*+\])*+([^(),:;\[\]])?''')


def writes_lengths(newick):
    """Whether a Newick text gives any branch length, zero or not."""
    return any(match.group(1) for match in LENGTH.finditer(newick))


def no_trees_reason(path):
    """Why the reader finds no tree in the file, for the message that stops the demo; None when
    it finds one. The reader's own tests decide, so the reason names no rule it does not
    follow."""
    with open(path, encoding="utf-8-sig") as handle:
        lines = (line for line in handle if line.strip())
        first = next(lines, None)
        if first is None:
            return "the file is empty"
        if is_nexus(first):
            with closing(read_trees(path)) as trees:
                return None if next(trees, None) is not None else "no tree in a trees block"
        if holds_tree(first) or any(map(holds_tree, lines)):
            return None
    return "no line begins with '(' and no #NEXUS header"


def rooting_of(option, from_file):
    if option is not None:
        return option, "rooted (clades), as asked" if option else "unrooted, as asked"
    if from_file is not None:
        return from_file, ("rooted (clades), as [&R] says" if from_file
                           else "unrooted (bipartitions), as [&U] says")
    return False, "unrooted: the file does not say (--rooted compares clades)"


def shown(path):
    """The path relative to the working directory when it lies below it."""
    relative = os.path.relpath(path)
    return path if relative.startswith(os.pardir) else relative


def run(label, function, call, width):
    """Runs one pairwise call in a worker thread and draws its progress until it returns."""
    names, newicks, maps, indices, rooted = call
    counter = kestrova.ProgressCounter()
    outcome = {}

    def work():
        try:
            outcome["result"] = function(names, iter(newicks), maps, indices, rooted=rooted,
                                         progress=counter)
        except BaseException as error:  # re-raised on the main thread
            outcome["error"] = error

    started = time.perf_counter()
    # A daemon, so that Ctrl-C on the main thread ends the demo without waiting for the call.
    worker = threading.Thread(target=work, daemon=True)
    worker.start()
    live = sys.stdout.isatty()
    bar_width = max(10, width - 60)
    while worker.is_alive():
        worker.join(0.1)
        if live and worker.is_alive():
            print("\r" + progress_line(label, counter, bar_width, started), end="", flush=True)
    if "error" in outcome:
        if live:
            print()
        raise with_tree_name(outcome["error"], names)
    print(("\r" if live else "") + progress_line(label, counter, bar_width, started))
    return outcome["result"]


# The forms in which kestrova's messages name a refused tree by its 0-based index.
TREE_INDEX = re.compile(r"(?:Failed to parse newick at index |Tree )(\d+)\b")


def with_tree_name(error, names):
    """The error, with the name in the file of the tree that its message names by index."""
    match = TREE_INDEX.match(str(error)) if isinstance(error, ValueError) else None
    if match is None or int(match.group(1)) >= len(names):
        return error
    index = int(match.group(1))
    named = ValueError(f"{error} (tree {index} is {names[index]!r} in the file)")
    named.__cause__ = error
    return named


def progress_line(label, counter, bar_width, started):
    elapsed = time.perf_counter() - started
    if counter.total() == 0:
        return f"  {label:<19} reading trees ... {elapsed:6.2f} s"
    fraction = counter.fraction()
    filled = int(fraction * bar_width)
    return (f"  {label:<19} [{'#' * filled}{'.' * (bar_width - filled)}] "
            f"{fraction:4.0%} of {counter.total():,} pairs {elapsed:6.2f} s")


# Matrices are summarised a block of rows at a time, so that a file of many thousands of trees
# needs no copy of its n x n matrix.
ROWS = 512


def row_blocks(n):
    return ((start, min(start + ROWS, n)) for start in range(0, n, ROWS))


def pair_counts(rf):
    """How many pairs of distinct trees lie at each RF count."""
    n = len(rf)
    counts = np.zeros(int(rf.max()) + 1, dtype=np.int64)
    for start, stop in row_blocks(n):
        counts += np.bincount(rf[start:stop].ravel(), minlength=len(counts))
    counts[0] -= n  # the diagonal; every other cell stands for its pair twice
    counts //= 2
    return counts


def quantile(counts, share):
    """The least RF count at or below which lie `share` of the pairs."""
    cumulative = np.cumsum(counts)
    return int(np.searchsorted(cumulative, share * cumulative[-1]))


def rf_spread(counts):
    """(min, median, mean, max) of the RF counts over the pairs, from `pair_counts`."""
    values = np.flatnonzero(counts)
    cumulative = np.cumsum(counts)
    pairs = int(cumulative[-1])
    median = (np.searchsorted(cumulative, (pairs - 1) // 2 + 1)
              + np.searchsorted(cumulative, pairs // 2 + 1)) / 2
    mean = float((counts * np.arange(len(counts))).sum()) / pairs
    return int(values[0]), float(median), mean, int(values[-1])


def weighted_spread(matrix):
    """(min, mean, max) over the pairs of distinct trees."""
    n = len(matrix)
    low, high, total = np.inf, -np.inf, 0.0
    for start, stop in row_blocks(n):
        rows = matrix[start:stop].copy()
        total += float(rows.sum()) - float(np.trace(rows, offset=start))
        high = max(high, float(rows.max()))
        rows[np.arange(stop - start), np.arange(start, stop)] = np.inf
        low = min(low, float(rows.min()))
    return low, total / (n * (n - 1)), high


def burn_in(rf):
    """Mean RF of the trees of each tenth of the run to those of the last half, each tree's
    distance to itself left out."""
    n = len(rf)
    half = n // 2
    bounds = [n * k // 10 for k in range(11)]
    means = []
    for a, b in zip(bounds, bounds[1:]):
        block = rf[a:b, half:]
        own = max(0, b - max(a, half))  # trees of the tenth that lie in the last half
        total = float(block.sum(dtype=np.float64)) - float(np.trace(block, offset=a - half))
        means.append(total / (block.size - own))
    return means


def splits(presence_bytes, clade_bytes, leaf_names, n, n_columns, rooted, width):
    n_leaves = len(leaf_names)
    presence = np.frombuffer(presence_bytes, dtype=np.uint8).reshape(n, n_columns)
    support = presence.sum(axis=0, dtype=np.int64)
    stride = (n_leaves + 7) // 8
    members = np.unpackbits(np.frombuffer(clade_bytes, dtype=np.uint8).reshape(n_columns, stride),
                            axis=1, count=n_leaves, bitorder="little").astype(bool)
    sizes = members.sum(axis=1)
    if not rooted:
        # The canonical side is the one without the first taxon; show the smaller one.
        flip = sizes > n_leaves - sizes
        members[flip] = ~members[flip]
        sizes = np.where(flip, n_leaves - sizes, sizes)
    real = np.flatnonzero(sizes >= 2)
    lines = [f"splits: {len(real):,} distinct non-trivial "
          f"{'clades' if rooted else 'bipartitions'} "
          f"(and {n_columns - len(real):,} pendant edges, counted apart)"]
    if len(real) == 0:
        return lines
    frequency = support[real] / n
    bins = [(1.0, 1.01, "in every tree"), (0.95, 1.0, "95-100%"), (0.5, 0.95, "50-95%"),
            (0.05, 0.5, "5-50%"), (0.0, 0.05, "under 5%")]
    lines.append("  by frequency: " + ", ".join(
        f"{label} {int(((frequency >= a) & (frequency < b)).sum()):,}" for a, b, label in bins))
    # Ties broken by size and then column, so the lists do not depend on anything but the trees.
    order = sorted(range(len(real)), key=lambda k: (-support[real[k]], sizes[real[k]], real[k]))
    uncertain = [k for k in order if frequency[k] < 1.0]
    # Nearest an even split of the trees first: |2 x support - n| counts in whole trees.
    contested = sorted(uncertain, key=lambda k: abs(2 * int(support[real[k]]) - n))
    room = width - 13
    shape = "the clade" if rooted else "the smaller side"
    lines.append(f"  most certain splits that not every tree holds ({shape}):")
    lines += [f"    {frequency[k]:7.2%}  {side(members[real[k]], leaf_names, room)}"
              for k in uncertain[:3]]
    lines.append("  most contested splits (frequency nearest 50%):")
    lines += [f"    {frequency[k]:7.2%}  {side(members[real[k]], leaf_names, room)}"
              for k in contested[:3]]
    return lines


def side(mask, leaf_names, room):
    names = [leaf_names[i] for i in np.flatnonzero(mask)]
    text = ""
    for k, name in enumerate(names):
        more = f" ... (+{len(names) - k})"
        if len(text) + len(name) + 1 + (len(more) if k + 1 < len(names) else 0) > room:
            return text + more
        text += ("" if k == 0 else " ") + name
    return text


if __name__ == "__main__":
    try:
        main()
    except ValueError as error:  # an unreadable file, or trees kestrova rejects
        sys.stdout.flush()
        sys.exit(f"demo: {error}")
