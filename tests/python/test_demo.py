"""examples/demo.py: its summary and the heat map it writes."""

import pathlib
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import demo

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
    run = subprocess.run([sys.executable, str(EXAMPLES / "demo.py"), str(trees), "--png",
                          str(png), *arguments], capture_output=True, text=True, check=True)
    for line in lines:
        assert line in run.stdout
    assert str(png) in run.stdout
    pixels = read_png(png)
    # Four trees drawn 90 pixels each, then an 8 pixel gap and a 24 pixel colour bar.
    assert (len(pixels), len(pixels[0])) == (360, 360 + 8 + 24)
    dark, yellow = (68, 1, 84), (253, 231, 37)
    assert pixels[45][45] == pixels[45][135] == dark  # trees a and b are equal
    assert pixels[45][225] == yellow  # RF 4 between trees a and c, the largest cell
    assert pixels[0][-1] == yellow and pixels[-1][-1] == dark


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
    assert demo.rf_spread(rf) == (pairs.min(), np.median(pairs), pytest.approx(pairs.mean()),
                                  pairs.max())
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
    image = demo.heat_map(rf)
    assert image.shape == (side, side + 8 + 24, 3)
    dark, yellow = (68, 1, 84), (253, 231, 37)
    assert tuple(image[side // 6, side // 6]) == dark
    assert tuple(image[side // 6, side - side // 6]) == yellow
    assert tuple(image[side - side // 6, side // 6]) == yellow
    assert tuple(image[side - 1, side - 1]) == dark
    # Where the block ends: the last pixel of early trees, then the first of later ones.
    assert tuple(image[0, last_early]) == dark and tuple(image[0, last_early + 1]) == yellow
