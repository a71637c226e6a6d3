"""Writes posterior.nex: a seeded, posterior-like sample of trees in NEXUS form.

One random tree over 30 taxa is perturbed by a few nearest-neighbour interchanges per sample
and its branch lengths are jittered, as a Markov chain's samples around one topology look.
Run once; the output is committed beside this script.

    python examples/make_posterior.py examples/posterior.nex
"""

import random
import sys

TAXA = [
    "Anolis_carolinensis", "Bombina_orientalis", "Caiman_crocodilus", "Danio_rerio",
    "Elaphe_guttata", "Felis_catus", "Gallus_gallus", "Homo_sapiens", "Iguana_iguana",
    "Jaculus_jaculus", "Kinosternon_baurii", "Lacerta_viridis", "Mus_musculus",
    "Naja_naja", "Oryctolagus_cuniculus", "Python_regius", "Quiscalus_major",
    "Rana_temporaria", "Sphenodon_punctatus", "Takifugu_rubripes", "Uromastyx_aegyptia",
    "Varanus_komodoensis", "Xenopus_laevis", "Yarrowia_lipolytica", "Zootoca_vivipara",
    "Alligator_mississippiensis", "Bos_taurus", "Chelonia_mydas", "Dromaius_novaehollandiae",
    "Equus_caballus",
]
SAMPLES = 300


class Node:
    def __init__(self, children=(), leaf=None, length=0.1):
        self.children = list(children)
        self.leaf = leaf
        self.length = length


def random_tree(rng, leaves):
    nodes = [Node(leaf=leaf, length=rng.uniform(0.02, 0.3)) for leaf in leaves]
    while len(nodes) > 3:
        a = nodes.pop(rng.randrange(len(nodes)))
        b = nodes.pop(rng.randrange(len(nodes)))
        nodes.append(Node([a, b], length=rng.uniform(0.01, 0.2)))
    return Node(nodes)


def copy(node, rng, jitter):
    length = node.length * rng.lognormvariate(0.0, jitter)
    return Node([copy(c, rng, jitter) for c in node.children], node.leaf, length)


def internal_edges(node, parent=None, out=None):
    out = [] if out is None else out
    for child in node.children:
        if child.children:
            out.append((node, child))
            internal_edges(child, node, out)
    return out


def nni(rng, root):
    """Swaps a child of an internal edge's lower node with a sibling of that node."""
    edges = internal_edges(root)
    if not edges:
        return
    upper, lower = rng.choice(edges)
    siblings = [c for c in upper.children if c is not lower]
    sibling = rng.choice(siblings)
    moved = rng.randrange(len(lower.children))
    i = upper.children.index(sibling)
    upper.children[i], lower.children[moved] = lower.children[moved], sibling


def newick(node, labels):
    if node.leaf is not None:
        text = labels[node.leaf]
    else:
        text = "(" + ",".join(newick(c, labels) for c in node.children) + ")"
    return f"{text}:{node.length:.5f}"


def main(path):
    rng = random.Random(20261215)
    labels = {name: str(k + 1) for k, name in enumerate(TAXA)}
    base = random_tree(rng, TAXA)
    lines = ["#NEXUS", "", "begin trees;", "  translate"]
    lines += [f"    {k + 1} {name}{',' if k + 1 < len(TAXA) else ';'}"
              for k, name in enumerate(TAXA)]
    for sample in range(SAMPLES):
        tree = copy(base, rng, 0.15)
        for _ in range(rng.choice([0, 0, 1, 1, 1, 2, 3])):
            nni(rng, tree)
        body = "(" + ",".join(newick(c, labels) for c in tree.children) + ");"
        lines.append(f"  tree STATE_{sample * 1000} = [&U] {body}")
    lines += ["end;", ""]
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "posterior.nex")
