"""kestrova demo: distance matrices of a posterior sample of trees read from a NEXUS file.

    python examples/demo.py examples/posterior.nex

Reads the translate block and the trees itself, computes the Robinson-Foulds and
Kuhner-Felsenstein matrices, summarises them through NumPy views of the returned bytes, and
polls a ProgressCounter from a second thread while a larger call runs.
"""

import re
import sys
import threading
import time

import numpy as np

import kestrova


def read_nexus(path):
    """(translate map, tree names, Newick strings) of a NEXUS trees block."""
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    block = re.search(r"begin trees;(.*?)end;", text, re.IGNORECASE | re.DOTALL).group(1)
    translate = {}
    table = re.search(r"translate(.*?);", block, re.IGNORECASE | re.DOTALL)
    if table:
        for entry in table.group(1).split(","):
            label, name = entry.split()
            translate[label] = name
    names, trees = [], []
    for match in re.finditer(r"tree\s+(\S+)\s*=\s*([^;]*;)", block, re.IGNORECASE):
        names.append(match.group(1))
        trees.append(match.group(2).strip())  # a leading [&U] comment is read as a comment
    return translate, names, trees


def summary(label, matrix):
    off_diagonal = matrix[~np.eye(len(matrix), dtype=bool)]
    print(f"  {label}: mean {off_diagonal.mean():.4f}, min {off_diagonal.min():.4f}, "
          f"max {off_diagonal.max():.4f}")


def main(path):
    translate, names, trees = read_nexus(path)
    n = len(trees)
    indices = [0] * n

    (_, rf_bytes, leaf_names, n_splits, presence_bytes, clade_bytes) = (
        kestrova.pairwise_rf_with_snapshots_from_newick_iter(names, iter(trees), [translate],
                                                             indices))
    rf = np.frombuffer(rf_bytes, dtype="<u4").reshape(n, n)
    print(f"{path}: {n} trees, {len(leaf_names)} leaves, {n_splits} distinct splits")
    summary("Robinson-Foulds", rf.astype(float))

    _, kf_bytes, *_ = kestrova.pairwise_kf_with_snapshots_from_newick_iter(
        names, iter(trees), [translate], indices)
    summary("Kuhner-Felsenstein", np.frombuffer(kf_bytes, dtype="<f8").reshape(n, n))

    # The most frequent splits that not every tree holds, from the presence matrix and the
    # clade bitsets (column j of one is row j of the other).
    presence = np.frombuffer(presence_bytes, dtype=np.uint8).reshape(n, n_splits)
    width = (len(leaf_names) + 7) // 8
    members = np.unpackbits(np.frombuffer(clade_bytes, dtype=np.uint8).reshape(n_splits, width),
                            axis=1, bitorder="little")[:, :len(leaf_names)].astype(bool)
    support = presence.sum(axis=0)
    print("  least certain splits held by more than half of the trees:")
    contested = [j for j in np.argsort(support) if n // 2 < support[j] < n]
    for j in contested[:3]:
        side = np.array(leaf_names)[members[j]]
        print(f"    {support[j] / n:5.1%}  {' '.join(side)}")

    # A larger call, with a second thread polling the counter while the lock is released.
    copies = 10
    counter = kestrova.ProgressCounter()
    seen = []
    done = threading.Event()

    def poll():
        while not done.is_set():
            seen.append(counter.fraction())
            time.sleep(0.002)

    poller = threading.Thread(target=poll)
    poller.start()
    started = time.perf_counter()
    kestrova.pairwise_rf_from_newick_iter([f"{name}.{c}" for c in range(copies) for name in names],
                                          iter(trees * copies), [translate], indices * copies,
                                          progress=counter)
    elapsed = time.perf_counter() - started
    done.set()
    poller.join()
    partial = sorted({round(f, 2) for f in seen if 0.0 < f < 1.0})
    print(f"progress: {n * copies} trees, {counter.total()} pairs in {elapsed:.3f} s; "
          f"polled {len(seen)} times, fractions seen mid-call: "
          f"{', '.join(f'{f:.2f}' for f in partial[:8]) or 'none (the call was too quick)'}")
    print(f"  after the call: {counter!r}, fraction {counter.fraction()}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/posterior.nex")
