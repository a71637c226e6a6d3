"""examples/demo.py: its summary and the heat map it writes."""

import pathlib
import struct
import sys
import zlib

import numpy as np
import pytest

import demo
import heatmap
import nexus
from conftest import RF_SNAP, run_child

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# Four trees over six taxa, two of them far from the other two, so the heat map has a block.
TREES = """#NEXUS
begin trees;
  translate 1 'Anolis carolinensis', 2 Bos_taurus, 3 Caiman_crocodilus, 4 Danio_rerio,
            5 Elaphe_guttata, 6 Felis_catus;
  tree a = [&U] (1:1,2:1,(3:1,(4:1,(5:1,6:1):1):1):1);
  tree b = [&U] (1:1,2:1,(3:1,(4:1,(5:1,6:1):1):1):1);
  tree c = [&U] (1:1,4:1,(3:1,(2:1,(5:1,6:1):1):1):1);
  tree d = [&U] (1:1,3:1,(4:1,(2:1,(6:1,5:1):1):1):1);
end;
"""

DARK, YELLOW = (68, 1, 84), (253, 231, 37)
INK = heatmap.INK


def read_png(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, chunks = 8, {}
    while position < len(data):
        (size,) = struct.unpack_from(">I", data, position)
        kind = data[position + 4:position + 8]
        body = data[position + 8:position + 8 + size]
        (crc,) = struct.unpack_from(">I", data, position + 8 + size)
        assert crc == zlib.crc32(kind + body)
        chunks[kind] = chunks.get(kind, b"") + body
        position += 12 + size
    width, height, depth, colour, _, _, _ = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert (depth, colour) == (8, 2)
    raw = zlib.decompress(chunks[b"IDAT"])
    stride = 1 + 3 * width
    assert len(raw) == stride * height and all(raw[r * stride] == 0 for r in range(height))
    return [[tuple(raw[r * stride + 1 + 3 * x:r * stride + 4 + 3 * x]) for x in range(width)]
            for r in range(height)]


@pytest.mark.parametrize(("arguments", "lines"), [
    pytest.param([], ["4 trees read", "unrooted (bipartitions), as [&U] says",
                      "per pair: min 0, median 4, mean 3.00, max 4",
                      "splits: 6 distinct non-trivial bipartitions (and 6 pendant edges",
                      "in every tree 1, 95-100% 0, 50-95% 3, 5-50% 2, under 5% 0",
                      "50.00%  Anolis carolinensis Bos_taurus"],
                 id="unrooted"),
    pytest.param(["--rooted"], ["rooted (clades), as asked",
                                "splits: 6 distinct non-trivial clades (and 6 pendant edges"],
                 id="rooted"),
])
def test_summary_and_heat_map(tmp_path, arguments, lines):
    trees = tmp_path / "four.nex"
    trees.write_text(TREES, encoding="utf-8")
    png = tmp_path / "map.png"
    run = run_child([sys.executable, str(EXAMPLES / "demo.py"), str(trees), "--png", str(png),
                     *arguments], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    for line in lines:
        assert line in run.stdout
    assert str(png) in run.stdout
    pixels = read_png(png)
    # Four trees drawn 90 pixels each, then an 8 pixel gap, a 24 pixel colour bar, its legend.
    assert len(pixels) == 360 and len(pixels[0]) > 360 + 8 + 24
    assert pixels[45][45] == pixels[45][135] == DARK  # trees a and b are equal
    assert pixels[45][225] == YELLOW  # RF 4 between trees a and c, the largest cell
    bar = 360 + 8 + 23
    assert pixels[0][bar] == YELLOW and pixels[-1][bar] == DARK
    assert INK in pixels[0][bar + 1:] and INK in pixels[-1][bar + 1:]  # the values 4 and 0


@pytest.mark.parametrize("n", [
    pytest.param(20, id="tenths_of_two"),
    pytest.param(23, id="uneven_tenths"),
])
def test_burn_in_leaves_out_each_trees_distance_to_itself(n):
    rf = (7 * (1 - np.eye(n, dtype=np.int64))).astype("<u4")
    assert demo.burn_in(rf) == [7.0] * 10


# Ten unrooted trees over six taxa: {C,D} in five of them, {A,B} in seven, {D,E,F} in three,
# {E,F} in nine, and six splits seen once.
CONTESTED = (["((A,B),(C,D),(E,F));"] * 5 + ["((A,B),C,(D,(E,F)));"] * 2
             + ["((A,C),B,(D,(E,F)));", "((A,D),B,(C,(E,F)));", "((A,E),B,(C,(D,F)));"])


def test_contested_splits_are_those_nearest_half_the_trees():
    n = len(CONTESTED)
    result = RF_SNAP([f"t{k}" for k in range(n)], iter(CONTESTED), [{}], [0] * n)
    lines = demo.splits(result[4], result[5], result[2], n, result[3], False, 100)
    heading = lines.index("  most contested splits (frequency nearest 50%):")
    assert [line.split() for line in lines[heading + 1:]] == [
        ["50.00%", "C", "D"], ["70.00%", "A", "B"], ["30.00%", "D", "E", "F"]]


@pytest.mark.parametrize(("tree", "message"), [
    pytest.param("(1:1,3:1,(2:1,5:1):1);",
                 "Tree 2 has a different leaf set than tree 0. All trees must share the same "
                 "taxa. (tree 2 is 'c' in the file)", id="leaf_set"),
    pytest.param("(1:1,3:1,(2:1,(5:1,6:1):1);",
                 "Failed to parse newick at index 2: ", id="syntax"),
])
def test_refused_tree_is_named_as_in_the_file(tmp_path, capsys, tree, message):
    path = tmp_path / "trees.nex"
    path.write_text(TREES.replace("(1:1,4:1,(3:1,(2:1,(5:1,6:1):1):1):1)", tree[:-1]),
                    encoding="utf-8")
    with pytest.raises(ValueError) as refused:
        demo.main([str(path), "--png", str(tmp_path / "map.png")])
    assert str(refused.value).startswith(message)
    assert str(refused.value).endswith(" (tree 2 is 'c' in the file)")


@pytest.mark.parametrize("n", [
    pytest.param(2, id="one_pair"),
    pytest.param(5, id="odd_pair_count_of_ten"),
    pytest.param(7, id="odd_pair_count"),
    pytest.param(600, id="several_row_blocks"),
])
def test_spreads_match_the_upper_triangle(n):
    rng = np.random.default_rng(n)
    upper = np.triu(rng.integers(0, 40, size=(n, n)), k=1)
    rf = (upper + upper.T).astype("<u4")
    pairs = rf[np.triu_indices(n, k=1)]
    counts = demo.pair_counts(rf)
    assert demo.rf_spread(counts) == (pairs.min(), np.median(pairs), pytest.approx(pairs.mean()),
                                      pairs.max())
    for share in (0.5, 0.99):
        assert demo.quantile(counts, share) == np.quantile(pairs, share, method="inverted_cdf")
    weighted = rf / 4.0 + 0.5 - np.eye(n) * 0.5
    lengths = weighted[np.triu_indices(n, k=1)]
    assert demo.weighted_spread(weighted) == pytest.approx(
        (lengths.min(), lengths.mean(), lengths.max()))


@pytest.mark.parametrize(("n", "side", "last_early"), [
    pytest.param(3, 360, 119, id="enlarged"),
    pytest.param(1440, 720, 239, id="two_trees_a_pixel"),
    pytest.param(1000, 720, 239, id="uneven_blocks"),
])
def test_heat_map_shows_a_block_of_distant_trees(n, side, last_early):
    # The first third of the trees is 9 away from the rest and 0 among itself.
    early = np.arange(n) < n // 3
    rf = np.where(early[:, None] != early[None, :], 9, 0).astype("<u4")
    image = heatmap.heat_map(rf, 9, 0.99)
    assert image.shape[0] == side
    assert tuple(image[side // 6, side // 6]) == DARK
    assert tuple(image[side // 6, side - side // 6]) == YELLOW
    assert tuple(image[side - side // 6, side // 6]) == YELLOW
    assert tuple(image[side - 1, side - 1]) == DARK
    # Where the block ends: the last pixel of early trees, then the first of later ones.
    assert tuple(image[0, last_early]) == DARK and tuple(image[0, last_early + 1]) == YELLOW


def test_capped_scale_saturates_and_labels_its_bar():
    rf = np.array([[0, 5, 10, 40], [5, 0, 2, 3], [10, 2, 0, 4], [40, 3, 4, 0]], dtype="<u4")
    image = heatmap.heat_map(rf, 10, 0.99)
    cell = 90  # four trees, 90 pixels each
    at = lambda i, j: tuple(image[i * cell + cell // 2, j * cell + cell // 2])  # noqa: E731
    assert at(0, 2) == at(0, 3) == YELLOW  # 10 and 40 both at the top of the scale
    assert at(0, 1) == tuple(heatmap.palette()[128])  # 5 halfway up
    assert heatmap.ticks(10, True) == [(0, "0"), (2, "2"), (4, "4"), (6, "6"), (8, "8"),
                                       (10, "≥10")]
    assert "capped at the 99th percentile (largest: 40)" in heatmap.bar_label(10, True, 40, 0.99)
    legend = image[:, 4 * cell + heatmap.GAP + heatmap.BAR:]
    for value, _ in heatmap.ticks(10, True):
        row = round((1 - value / 10) * (4 * cell - 1))
        assert (legend[max(row - 3, 0):row + 4] == INK).all(axis=2).any(), value


@pytest.mark.parametrize(("cap", "capped", "marks"), [
    pytest.param(1, True, ["0", "≥1"], id="least_cap"),
    pytest.param(12, False, ["0", "2", "4", "6", "8", "10", "12"], id="steps_of_two"),
    pytest.param(22, True, ["0", "5", "10", "15", "≥22"], id="top_tick_not_crowded"),
    pytest.param(44, False, ["0", "10", "20", "30", "44"], id="steps_of_ten"),
])
def test_bar_ticks(cap, capped, marks):
    assert [text for _, text in heatmap.ticks(cap, capped)] == marks


def test_burn_in_shows_on_a_long_run_of_close_trees():
    # A long run as BEAST 2 writes them: most pairs near 8.6, the first tenth near 13.3, and a
    # few far outliers that would stretch a scale up to the largest cell.
    rng = np.random.default_rng(1001)
    n, burn = 1001, 100
    mean = np.full((n, n), 8.6)
    mean[:burn, :] = mean[:, :burn] = 13.3
    upper = np.triu(rng.poisson(mean), k=1)
    upper[np.triu(rng.random((n, n)) < 0.005, k=1)] = 60
    rf = (upper + upper.T).astype("<u4")
    image = heatmap.heat_map(rf, demo.quantile(demo.pair_counts(rf), demo.CAP_SHARE),
                             demo.CAP_SHARE)
    block = 720 * burn // n

    def level(pixels):  # the median place on the colour scale of every fourth pixel
        sample = pixels[::4, ::4].reshape(-1, 1, 3).astype(int)
        return np.median(np.abs(sample - heatmap.palette()).sum(axis=2).argmin(axis=1))

    assert level(image[:block, block:720]) - level(image[block:720, block:720]) > 255 / 5


def test_glyphs_are_distinct_and_the_sign_cannot_pass_for_a_digit():
    glyphs = list(heatmap.GLYPHS.items())
    for k, (a, first) in enumerate(glyphs):
        for b, second in glyphs[k + 1:]:
            assert (first != second).any(), (a, b)
    # Every digit inks its top and bottom rows; a sign that ended in a bottom bar made the capped
    # top value "≥22" read as "222".
    digits = [heatmap.GLYPHS[d] for d in "0123456789"]
    assert all(glyph[0].any() and glyph[-1].any() for glyph in digits)
    sign = heatmap.GLYPHS["≥"]
    assert not sign[0].any() and not sign[-1].any()
    assert sign.any(axis=1).sum() >= 4  # still a chevron over a bar, not a dash


NO_LENGTHS = "no branch lengths: weighted RF and KF are 0"
ZERO_LENGTHS = "all branch lengths are 0: weighted RF and KF are 0"
# Topology only, with a ':' in a comment of tree a and in a taxon name that tree b quotes, which
# the reader writes between double quotes.
COLONS_ELSEWHERE = (TREES.replace(":1", "")
                    .replace("6 Felis_catus", "6 'Felis catus: cat'")
                    .replace("a = [&U] (1,", "a = [&U] (1[&note=a:b],")
                    .replace("b = [&U] (1,", "b = [&U] ('1',"))


@pytest.mark.parametrize(("text", "line"), [
    pytest.param(TREES, None, id="with_lengths"),
    pytest.param(TREES.replace(":1", ""), NO_LENGTHS, id="topology_only"),
    pytest.param(TREES.replace(":1", ":0"), ZERO_LENGTHS, id="all_lengths_zero"),
    pytest.param(TREES.replace(":1", ":").replace("(5:,6:):", "(5:,6:):0"), ZERO_LENGTHS,
                 id="one_zero_length_among_empty_ones"),
    pytest.param(COLONS_ELSEWHERE, NO_LENGTHS, id="colons_in_a_comment_and_a_quoted_name"),
])
def test_weighted_figures_of_a_file_without_lengths_are_marked(tmp_path, capsys, text, line):
    path = tmp_path / "trees.nex"
    path.write_text(text, encoding="utf-8")
    demo.main([str(path), "--png", str(tmp_path / "map.png")])
    out = capsys.readouterr().out
    assert [m for m in (NO_LENGTHS, ZERO_LENGTHS) if m in out] == ([line] if line else [])
    assert ("weighted RF: min 0, mean 0, max 0" in out) == (line is not None)


@pytest.mark.parametrize(("text", "reason"), [
    # A MrBayes .t whose #NEXUS line was lost: its tree lines begin with "tree", not "(".
    pytest.param("[ID: 9409050143]\n" + TREES.removeprefix("#NEXUS\n"),
                 "no line begins with '(' and no #NEXUS header", id="nexus_without_header"),
    pytest.param("#NEXUS\nbegin taxa;\n  dimensions ntax=2;\nend;\n", "no tree in a trees block",
                 id="nexus_without_trees"),
    pytest.param("\n\n", "the file is empty", id="empty"),
])
def test_a_file_without_trees_says_why(tmp_path, text, reason):
    path = tmp_path / "trees.t"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(SystemExit) as stopped:
        demo.main([str(path), "--png", str(tmp_path / "map.png")])
    assert stopped.value.code == f"{path}: 0 tree(s) read: {reason}; the demo needs at least 2"
    assert not (tmp_path / "map.png").exists()


# Files the reader finds trees in, from lines that do not begin with "(" as well.
@pytest.mark.parametrize("text", [
    pytest.param("(A,B,C);\n(A,C,B);\n", id="newick"),
    pytest.param("[&U] (A,B,C);\n[&U] (A,C,B);\n", id="comment_before_each_tree"),
    pytest.param("Iteration\tPosterior\tTree\n0\t-10.5\t(A,B,C);\n10\t-9.5\t(A,C,B);\n",
                 id="tab_separated_log"),
    pytest.param(TREES, id="nexus"),
])
def test_no_reason_is_given_for_a_file_with_trees(tmp_path, text):
    path = tmp_path / "trees.t"
    path.write_text(text, encoding="utf-8")
    assert len(list(nexus.read_trees(path))) >= 2
    assert demo.no_trees_reason(path) is None
