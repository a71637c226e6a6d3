"""SHA-256 digests of the six functions' results on the benchmark sets, at several thread counts.

    python bench/digest_sets.py [--threads 1,3,8] [--sets NAME,...] [--functions NAME,...]
                                [--rooting unrooted,rooted]

Run it with the interpreter that has the module installed (build/venv/bin/python after
`make venv`). Each result is computed in a subprocess of its own with KESTROVA_NUM_THREADS set,
on the sets of bench_python.py (generated the same way, seeded), and hashed whole: the matrix,
the exports and the lists, each item with its kind and length, floats as little-endian doubles.
The output has one line per set, rooting and function with the digest that every thread count
gave, and a combined digest per set; it is the same text on every build whose bytes are the
same, so two builds compare with `diff`. The exit status is 1 when thread counts disagree.
The plain weighted functions on 10,000 trees build 10^8 Python floats (some 5 GB): the
subprocesses run one at a time.
"""

import argparse
import array
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_python  # noqa: E402  (the sets and their generator)

DEFAULT_SETS = ["posterior-10000x50", "posterior-2000x200", "random-1000x500"]
FLOATS_PER_CHUNK = 1 << 20


def digest(result):
    """The SHA-256 of a result tuple, item by item."""
    whole = hashlib.sha256()
    for item in result:
        if isinstance(item, bytes):
            whole.update(b"bytes %d\n" % len(item))
            whole.update(item)
        elif isinstance(item, int):
            text = str(item).encode()
            whole.update(b"int %d\n" % len(text))
            whole.update(text)
        elif item and isinstance(item[0], str):
            text = "\0".join(item).encode()
            whole.update(b"str %d %d\n" % (len(item), len(text)))
            whole.update(text)
        else:
            whole.update(b"float %d\n" % len(item))
            for start in range(0, len(item), FLOATS_PER_CHUNK):
                chunk = array.array("d", item[start:start + FLOATS_PER_CHUNK])
                if sys.byteorder == "big":
                    chunk.byteswap()
                whole.update(chunk.tobytes())
    return whole.hexdigest()


def measure(function_name, path, rooted):
    import kestrova

    names, trees, maps, indices, _ = bench_python.load(path)
    result = getattr(kestrova, function_name)(names, iter(trees), maps, indices, rooted=rooted)
    print(digest(result))


def run_child(function_name, path, rooting, threads):
    env = dict(os.environ, KESTROVA_NUM_THREADS=str(threads))
    env.pop("KESTROVA_THREADS", None)
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", function_name,
                           path, rooting], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        return "failed: " + (lines[-1] if lines else f"status {done.returncode}")
    return done.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="1,3,8", help="comma-separated thread counts")
    parser.add_argument("--sets", default=",".join(DEFAULT_SETS),
                        help="comma-separated sets of bench_python.py")
    parser.add_argument("--functions", default=",".join(bench_python.FUNCTIONS),
                        help="comma-separated functions")
    parser.add_argument("--rooting", default="unrooted,rooted", help="unrooted, rooted or both")
    parser.add_argument("--measure", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        function_name, path, rooting = args.measure
        measure(function_name, path, rooting == "rooted")
        return

    thread_counts = [int(t) for t in args.threads.split(",")]
    agree = True
    with tempfile.TemporaryDirectory(prefix="kestrova-digest-") as directory:
        print(f"threads {','.join(map(str, thread_counts))}")
        for name in args.sets.split(","):
            path = bench_python.data_file(directory, name)
            combined = hashlib.sha256()
            for rooting in args.rooting.split(","):
                for function_name in args.functions.split(","):
                    found = {t: run_child(function_name, path, rooting, t) for t in thread_counts}
                    digests = set(found.values())
                    if len(digests) == 1 and not next(iter(digests)).startswith("failed"):
                        shown = next(iter(digests))
                    else:
                        agree = False
                        shown = "DIFFER " + " ".join(f"{t}:{d}" for t, d in found.items())
                    combined.update(shown.encode())
                    print(f"{name:<20} {rooting:<9} {function_name:<45} {shown}", flush=True)
            print(f"{name:<20} {'all':<9} {'(the digests above, combined)':<45} "
                  f"{combined.hexdigest()}", flush=True)
    sys.exit(0 if agree else 1)


if __name__ == "__main__":
    main()
