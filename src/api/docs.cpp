// Docstrings of the six pairwise functions. The examples are run by the Python test suite.
#include "api/docs.hpp"

namespace kestrova::api::docs {

namespace {

// A signature line followed by "--" and a blank line is the form CPython turns into
// __text_signature__, so inspect.signature and help() show the parameters while __doc__ keeps only
// the text after it. The two defaults leave four parameters required, matching kPairwiseRequired.
// Every macro argument is joined by adjacent-literal concatenation and must be a string literal.
// The namespace does not scope these macros; the #undef lines at the end of the file do.
#define KESTROVA_SIGNATURE(name) \
  name "(names, newick_iter, translate_maps, map_indices, rooted=False, progress=None)\n--\n\n"

// The text deliberately ends after "thread." with no newline. Each user appends its own sentence
// about the interpreter lock on that same indented line and closes the section with "\n\n". Only
// pairwise_rf_from_newick_iter uses this macro directly; every other docstring takes it through
// KESTROVA_ARGS_REFER.
#define KESTROVA_ARGS_COMMON                                                                   \
  "Args:\n"                                                                                    \
  "    names: tree identifiers, one per Newick string.\n"                                      \
  "    newick_iter: a Python iterator yielding Newick strings; it is read once, lazily.\n"     \
  "    translate_maps: list of translate maps (dict of str to str) from the leaf label\n"      \
  "        written in the Newick text to the taxon name; an empty dict means labels are\n"     \
  "        taxon names.\n"                                                                     \
  "    map_indices: per-tree index into translate_maps.\n"                                     \
  "    rooted: True compares clades, False bipartitions (default False).\n"                    \
  "    progress: an optional kestrova.ProgressCounter whose value, total and fraction\n"       \
  "        show live progress to another Python thread."

// This continues the progress entry and sends the reader to pairwise_rf_from_newick_iter for the
// full account of the lock, so that docstring must keep that explanation.
#define KESTROVA_ARGS_REFER                                                                    \
  KESTROVA_ARGS_COMMON                                                                         \
  " The interpreter lock is released for\n"                                                    \
  "        the pairwise computation only when a counter is given (see\n"                       \
  "        pairwise_rf_from_newick_iter).\n\n"

// This macro comes last in every docstring, so each docstring ends with this one newline. Tree
// positions are 0-based: the first tree read is tree 0.
#define KESTROVA_RAISES                                                                        \
  "Raises:\n"                                                                                  \
  "    ValueError: fewer than two trees, differing leaf sets, mismatched argument lengths\n"   \
  "        (or any other fault of the Newick text, naming the tree by its 0-based\n"           \
  "        position in reading order).\n"

// The weighted kernels' bound, in the words of distances/weighted.hpp and the README.
#define KESTROVA_WEIGHTED_PRECISION                                                            \
  "Each distance is within 2^-33 (1.16e-10) of the exact distance of the branch lengths,\n"    \
  "relative, and within 2^-51 (4.44e-16) where it is summed term by term, as it is whenever\n" \
  "it is below 2^-19 of the sum of the two trees' lengths (Kuhner-Felsenstein: its square\n"   \
  "below 2^-20 of the sum of their squared lengths). This holds for finite lengths\n"          \
  "(non-negative ones for weighted Robinson-Foulds) on trees of fewer than 8 million splits\n" \
  "whose lengths (Kuhner-Felsenstein: squared lengths) sum to less than 2e307 per tree,\n"     \
  "every Kuhner-Felsenstein length being 0 or at least 1e-138 in magnitude.\n\n"

// The matrix argument is pasted twice, once in the tuple and once in its description. With
// "rf_matrix_bytes" and "presence_bytes" the tuple reads (tree_names, rf_matrix_bytes, leaf_names,
// n_bipartitions, presence_bytes, bipartition_clade_bytes), the order the examples unpack.
// "Described above" refers to the layout paragraphs written before this macro in each docstring.
#define KESTROVA_SNAPSHOT_RETURNS(matrix, kind, count, column, column_kind)                    \
  "Returns:\n"                                                                                 \
  "    (tree_names, " matrix ", leaf_names, " count ", " column ",\n"                          \
  "    bipartition_clade_bytes): tree_names is a new list of every given name; " matrix "\n"   \
  "    holds the n x n matrix as " kind ", row-major; leaf_names are the\n"                    \
  "    sorted leaf names; " count " is the number of split columns; " column "\n"              \
  "    and bipartition_clade_bytes are laid out as described above (" column_kind ").\n\n"

}  // namespace

// In the example, t0 has the splits AB|CDE and DE|ABC, t1 has AC|BDE and DE|ABC, and t2 has AD|BCE
// and BE|ACD. t0 and t1 share DE and each has one split the other lacks, giving 2; t2 shares
// nothing with either, giving 4. The single map [{}] is picked by index 0 for every tree, so the
// labels are the taxon names. The dtype "<u4" matches the little-endian 32-bit cells.
const char* const pairwise_rf_from_newick_iter =
    KESTROVA_SIGNATURE("pairwise_rf_from_newick_iter")
    "Robinson-Foulds distances between all pairs of trees read from a lazy Python iterator\n"
    "of Newick strings.\n\n"
    KESTROVA_ARGS_COMMON
    " With a counter the interpreter lock is\n"
    "        released for the pairwise computation, so a polling thread runs unhindered;\n"
    "        without one the lock stays held for the whole call.\n\n"
    "Returns:\n"
    "    (tree_names, rf_matrix_bytes): tree_names is a new list of every given name;\n"
    "    rf_matrix_bytes holds the n x n matrix (n = trees read) as unsigned 32-bit\n"
    "    little-endian values, row-major.\n\n"
    "    >>> import kestrova\n"
    "    >>> import numpy as np\n"
    "    >>> trees = [\"((A,B),C,(D,E));\", \"((A,C),B,(D,E));\", \"((A,D),C,(B,E));\"]\n"
    "    >>> names, rf_bytes = kestrova.pairwise_rf_from_newick_iter(\n"
    "    ...     [\"t0\", \"t1\", \"t2\"], iter(trees), [{}], [0, 0, 0])\n"
    "    >>> np.frombuffer(rf_bytes, dtype=\"<u4\").reshape(3, 3).tolist()\n"
    "    [[0, 2, 4], [2, 0, 4], [4, 4, 0]]\n\n"
    KESTROVA_RAISES;

// In the example, the five pendant columns A to E and the column D|E are present in both trees. A
// is the first sorted leaf, so t0's AB|CDE is stored as C|D|E (column 7) and t1's AC|BDE as B|D|E
// (column 6). Hence only t1 holds column 6 and only t0 holds column 7. The width is (5 + 7) // 8 =
// 1 byte per row.
const char* const pairwise_rf_with_snapshots_from_newick_iter =
    KESTROVA_SIGNATURE("pairwise_rf_with_snapshots_from_newick_iter")
    "Robinson-Foulds distances between all pairs of trees from a lazy Python iterator of\n"
    "Newick strings, with the split table of the tree set exported in the same pass.\n\n"
    "Presence matrix: shape (n_trees, n_bipartitions), one unsigned byte per cell,\n"
    "row-major; cell (i, j) is 1 when tree i holds split column j. The column order is\n"
    "deterministic: the same in every call on the same tree set.\n\n"
    "Clade bytes: shape (n_bipartitions, ceil(n_leaves / 8)), row-major, least significant\n"
    "bit first within each byte; bit i of row j is set when leaf_names[i] lies on the\n"
    "canonical side of column j. The column order is that of the presence matrix. For\n"
    "unrooted trees the canonical side of a split of two or more leaves is the side without\n"
    "the first of the sorted leaf names; a pendant column holds its one leaf.\n\n"
    "    >>> import kestrova\n"
    "    >>> import numpy as np\n"
    "    >>> trees = [\"((A,B),C,(D,E));\", \"((A,C),B,(D,E));\"]\n"
    "    >>> (tree_names, rf_matrix_bytes, leaf_names, n_bipartitions, presence_bytes,\n"
    "    ...  bipartition_clade_bytes) = kestrova.pairwise_rf_with_snapshots_from_newick_iter(\n"
    "    ...     [\"t0\", \"t1\"], iter(trees), [{}], [0, 0])\n"
    "    >>> presence = np.frombuffer(presence_bytes, dtype=np.uint8).reshape(\n"
    "    ...     len(trees), n_bipartitions)\n"
    "    >>> width = (len(leaf_names) + 7) // 8\n"
    "    >>> clades = np.frombuffer(bipartition_clade_bytes, dtype=np.uint8).reshape(\n"
    "    ...     n_bipartitions, width)\n"
    "    >>> members = np.unpackbits(clades, axis=1, bitorder=\"little\")[:, :len(leaf_names)]\n"
    "    >>> labels = [\"|\".join(np.array(leaf_names)[row.astype(bool)]) for row in members]\n"
    "    >>> labels\n"
    "    ['A', 'B', 'C', 'D', 'E', 'D|E', 'B|D|E', 'C|D|E']\n"
    "    >>> presence.tolist()\n"
    "    [[1, 1, 1, 1, 1, 1, 0, 1], [1, 1, 1, 1, 1, 1, 1, 0]]\n\n"
    KESTROVA_ARGS_REFER
    KESTROVA_SNAPSHOT_RETURNS("rf_matrix_bytes", "unsigned 32-bit little-endian values",
                              "n_bipartitions", "presence_bytes", "one byte per cell")
    KESTROVA_RAISES;

// Tracing t0's row [1, 2, 4, 5, 6, 7, 0, 3]: the pendant lengths of A to E are 1, 2, 4, 5 and 6;
// D|E is 7; B|D|E is absent, so 0; C|D|E is 3, from (A:1,B:2):3. t1 has 1 everywhere except column
// 7. The absolute differences 0, 1, 3, 4, 5, 6, 1, 3 sum to 23.
const char* const pairwise_wrf_with_snapshots_from_newick_iter =
    KESTROVA_SIGNATURE("pairwise_wrf_with_snapshots_from_newick_iter")
    "Weighted Robinson-Foulds distances between all pairs of trees from a lazy Python\n"
    "iterator of Newick strings, with the split table of the tree set exported in the same\n"
    "pass.\n\n"
    "Branch-length matrix: shape (n_trees, n_bip), 64-bit little-endian floats, row-major;\n"
    "cell (i, j) is the branch length of split column j in tree i, or 0.0 when the tree\n"
    "lacks the split. Pendant columns are present in every tree. The column order is that\n"
    "of the clade bytes (laid out as for pairwise_rf_with_snapshots_from_newick_iter) and\n"
    "is stable across calls on the same tree set. Every tree's weighted Robinson-Foulds and\n"
    "Kuhner-Felsenstein distance to a reference tree follow from its rows:\n\n"
    "    >>> import kestrova\n"
    "    >>> import numpy as np\n"
    "    >>> trees = [\"((A:1,B:2):3,C:4,(D:5,E:6):7);\", \"((A:1,C:1):1,B:1,(D:1,E:1):1);\"]\n"
    "    >>> (tree_names, wrf_matrix_bytes, leaf_names, n_bip, branch_length_bytes,\n"
    "    ...  bipartition_clade_bytes) = kestrova.pairwise_wrf_with_snapshots_from_newick_iter(\n"
    "    ...     [\"t0\", \"t1\"], iter(trees), [{}], [0, 0])\n"
    "    >>> lengths = np.frombuffer(branch_length_bytes, dtype=\"<f8\").reshape(len(trees), n_bip)\n"
    "    >>> lengths.tolist()\n"
    "    [[1.0, 2.0, 4.0, 5.0, 6.0, 7.0, 0.0, 3.0], [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0]]\n"
    "    >>> reference = lengths[0]\n"
    "    >>> wrf_to_reference = np.abs(lengths - reference).sum(axis=1)\n"
    "    >>> kf_to_reference = np.sqrt(((lengths - reference) ** 2).sum(axis=1))\n"
    "    >>> wrf_to_reference.tolist(), kf_to_reference.round(6).tolist()\n"
    "    ([0.0, 23.0], [0.0, 9.848858])\n"
    "    >>> wrf = np.frombuffer(wrf_matrix_bytes, dtype=\"<f8\").reshape(len(trees), len(trees))\n"
    "    >>> bool(np.allclose(wrf[0], wrf_to_reference))\n"
    "    True\n\n"
    KESTROVA_WEIGHTED_PRECISION
    KESTROVA_ARGS_REFER
    KESTROVA_SNAPSHOT_RETURNS("wrf_matrix_bytes", "64-bit little-endian floats", "n_bip",
                              "branch_length_bytes", "8 bytes per cell")
    KESTROVA_RAISES;

// This uses the same trees as the weighted example. The squared differences 0, 1, 9, 16, 25, 36,
// 1, 9 sum to 97, so kf[0, 1] is sqrt(97), about 9.848858, and its rounded square is 97.0. Here
// the precision paragraph comes before the example rather than after it.
const char* const pairwise_kf_with_snapshots_from_newick_iter =
    KESTROVA_SIGNATURE("pairwise_kf_with_snapshots_from_newick_iter")
    "Kuhner-Felsenstein branch-score distances between all pairs of trees from a lazy\n"
    "Python iterator of Newick strings, with the split table of the tree set exported in the\n"
    "same pass.\n\n"
    "Equal to pairwise_wrf_with_snapshots_from_newick_iter but for the metric of the\n"
    "matrix, which is the Kuhner-Felsenstein branch score; the branch-length matrix and the\n"
    "clade bytes are the same in both.\n\n"
    KESTROVA_WEIGHTED_PRECISION
    "    >>> import kestrova\n"
    "    >>> import numpy as np\n"
    "    >>> trees = [\"((A:1,B:2):3,C:4,(D:5,E:6):7);\", \"((A:1,C:1):1,B:1,(D:1,E:1):1);\"]\n"
    "    >>> result = kestrova.pairwise_kf_with_snapshots_from_newick_iter(\n"
    "    ...     [\"t0\", \"t1\"], iter(trees), [{}], [0, 0])\n"
    "    >>> kf = np.frombuffer(result[1], dtype=\"<f8\").reshape(2, 2)\n"
    "    >>> round(float(kf[0, 1]) ** 2, 9)\n"
    "    97.0\n\n"
    KESTROVA_ARGS_REFER
    KESTROVA_SNAPSHOT_RETURNS("kf_matrix_bytes", "64-bit little-endian floats", "n_bip",
                              "branch_length_bytes", "8 bytes per cell")
    KESTROVA_RAISES;

// Unlike the snapshot variants, the matrix comes back as a list of floats, not bytes. For the two
// trees of the weighted example, position i * n + j gives 0.0 at 0 and 3 and 23.0 at 1 (trees 0
// and 1) and at 2 (trees 1 and 0).
const char* const pairwise_wrf_from_newick_iter =
    KESTROVA_SIGNATURE("pairwise_wrf_from_newick_iter")
    "Weighted Robinson-Foulds distances between all pairs of trees read from a lazy Python\n"
    "iterator of Newick strings.\n\n"
    KESTROVA_WEIGHTED_PRECISION
    KESTROVA_ARGS_REFER
    "Returns:\n"
    "    (tree_names, distance_matrix): tree_names is a new list of every given name;\n"
    "    distance_matrix is one flat list of n x n floats in row-major order (n = trees\n"
    "    read), the distance between trees i and j at position i * n + j.\n\n"
    "    >>> import kestrova\n"
    "    >>> trees = [\"((A:1,B:2):3,C:4,(D:5,E:6):7);\", \"((A:1,C:1):1,B:1,(D:1,E:1):1);\"]\n"
    "    >>> kestrova.pairwise_wrf_from_newick_iter([\"t0\", \"t1\"], iter(trees), [{}], [0, 0])\n"
    "    (['t0', 't1'], [0.0, 23.0, 23.0, 0.0])\n\n"
    KESTROVA_RAISES;

// Each tree has only the two pendant columns A and B, with differences 3 and 4, so the distance is
// sqrt(9 + 16) = 5.0 in both off-diagonal positions.
const char* const pairwise_kf_from_newick_iter =
    KESTROVA_SIGNATURE("pairwise_kf_from_newick_iter")
    "Kuhner-Felsenstein branch-score distances between all pairs of trees read from a lazy\n"
    "Python iterator of Newick strings.\n\n"
    KESTROVA_WEIGHTED_PRECISION
    KESTROVA_ARGS_REFER
    "Returns:\n"
    "    (tree_names, distance_matrix): tree_names is a new list of every given name;\n"
    "    distance_matrix is one flat list of n x n floats in row-major order (n = trees\n"
    "    read), the distance between trees i and j at position i * n + j.\n\n"
    "    >>> import kestrova\n"
    "    >>> trees = [\"(A:3,B:4);\", \"(A:0,B:0);\"]\n"
    "    >>> kestrova.pairwise_kf_from_newick_iter([\"t0\", \"t1\"], iter(trees), [{}], [0, 0])\n"
    "    (['t0', 't1'], [0.0, 5.0, 5.0, 0.0])\n\n"
    KESTROVA_RAISES;

#undef KESTROVA_WEIGHTED_PRECISION
#undef KESTROVA_SIGNATURE
#undef KESTROVA_ARGS_COMMON
#undef KESTROVA_ARGS_REFER
#undef KESTROVA_RAISES
#undef KESTROVA_SNAPSHOT_RETURNS

}  // namespace kestrova::api::docs
