"""The demo's heat map: an RF matrix as RGB pixels with a labelled colour bar, and a PNG writer.

NumPy, zlib and struct only. The colour scale runs from 0 to a cap that the caller chooses (the
demo takes a high percentile of the pairs): on a long run most pairs lie close together, and a
scale up to the largest cell would paint them all alike and hide a burn-in. Cells above the cap
take the top colour, and the bar's top value and label say so.
"""

import math
import os
import struct
import zlib

import numpy as np

# Anchor colours of a perceptually even dark-blue-to-yellow scale.
ANCHORS = np.array([(68, 1, 84), (59, 82, 139), (33, 145, 140), (94, 201, 98), (253, 231, 37)],
                   dtype=float)
WHITE = (255, 255, 255)
INK = (32, 32, 32)
GAP = 8  # between the matrix and the bar
BAR = 24
TICK = 4  # the tick marks right of the bar, then 3 pixels to their values


def palette():
    x = np.linspace(0.0, len(ANCHORS) - 1, 256)
    return np.stack([np.interp(x, np.arange(len(ANCHORS)), ANCHORS[:, c]) for c in range(3)],
                    axis=1).round().astype(np.uint8)


def ticks(cap, capped):
    """(value, text) of the bar's ticks from 0 up, the cap last; "≥" marks a capped top."""
    raw = cap / 6
    unit = 10 ** math.floor(math.log10(raw))
    step = max(1, next(m * unit for m in (1, 2, 5, 10) if m * unit >= raw))
    # A tick closer than half a step to the top would print its value over the top one.
    marks = [(v, f"{v:g}") for v in np.arange(0, cap - step / 2, step).tolist()]
    return marks + [(cap, f"{'≥' if capped else ''}{cap:g}")]


def bar_label(cap, capped, largest, share):
    if not capped:
        return "Robinson-Foulds distance"
    return (f"Robinson-Foulds distance, capped at the {ordinal(share * 100)} percentile "
            f"(largest: {largest:g})")


def ordinal(number):
    k = round(number)
    suffix = "th" if 10 <= k % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(k % 10, "th")
    return f"{k}{suffix}"


def heat_map(rf, cap, share, most=720, least=360):
    """The RGB pixels of the heat map: the matrix, a gap, the colour bar and its labels.

    Colours run from 0 to `cap` (at least 1), the share of pairs at or below it being `share`;
    larger cells take the top colour."""
    n = len(rf)
    if n > most:
        # Average blocks of trees; every pixel stands for a rectangle of pairs.
        edges = np.linspace(0, n, most + 1).astype(int)[:-1]
        cells = np.add.reduceat(np.add.reduceat(rf, edges, axis=0, dtype=np.float64), edges,
                                axis=1)
        counts = np.diff(np.append(edges, n))
        cells /= np.outer(counts, counts)
    else:
        scale = max(1, least // n)
        cells = np.kron(rf.astype(np.float64), np.ones((scale, scale)))
    largest = float(rf.max())
    cap = max(cap, 1)
    capped = largest > cap
    colours = palette()
    image = colours[np.clip(cells / cap * 255, 0, 255).round().astype(np.uint8)]
    side = len(image)
    bar = colours[np.linspace(255, 0, side).round().astype(np.uint8)]
    legend = bar_legend(side, ticks(cap, capped), cap, bar_label(cap, capped, largest, share))
    gap = np.full((side, GAP, 3), 255, dtype=np.uint8)
    return np.concatenate([image, gap, np.repeat(bar[:, None, :], BAR, axis=1), legend], axis=1)


def bar_legend(side, marks, cap, label):
    """The strip right of the bar: a tick and its value per mark, and the label turned up."""
    scale = 2 if side >= 300 else 1
    height = 7 * scale
    texts = [(round((1 - value / cap) * (side - 1)), text_mask(text, scale))
             for value, text in marks]
    numbers_at = TICK + 3
    numbers_width = max(mask.shape[1] for _, mask in texts)
    turned = np.rot90(text_block(label, side, scale))
    label_at = numbers_at + numbers_width + 6 * scale
    strip = np.zeros((side, label_at + turned.shape[1] + 4 * scale), dtype=bool)
    for row, mask in texts:
        strip[row, :TICK] = True
        top = min(max(row - height // 2, 0), side - height)
        strip[top:top + height, numbers_at:numbers_at + mask.shape[1]] = mask
    top = (side - turned.shape[0]) // 2
    strip[top:top + turned.shape[0], label_at:label_at + turned.shape[1]] = turned
    return np.where(strip[:, :, None], np.array(INK, np.uint8), np.array(WHITE, np.uint8))


# ---------------------------------------------------------------------------------------------
# Text: a 5 x 7 pixel font, one glyph a line, rows from the top

FONT = {
    " ": "..... ..... ..... ..... ..... ..... .....",
    "0": ".###. #...# #..## #.#.# ##..# #...# .###.",
    "1": "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###.",
    "2": ".###. #...# ....# ...#. ..#.. .#... #####",
    "3": "##### ...#. ..#.. ...#. ....# #...# .###.",
    "4": "...#. ..##. .#.#. #..#. ##### ...#. ...#.",
    "5": "##### #.... ####. ....# ....# #...# .###.",
    "6": "..##. .#... #.... ####. #...# #...# .###.",
    "7": "##### ....# ...#. ..#.. .#... .#... .#...",
    "8": ".###. #...# #...# .###. #...# #...# .###.",
    "9": ".###. #...# #...# .#### ....# ...#. .##..",
    ".": "..... ..... ..... ..... ..... .##.. .##..",
    ",": "..... ..... ..... ..... ..... ..#.. .#...",
    ":": "..... .##.. .##.. ..... .##.. .##.. .....",
    "-": "..... ..... ..... .###. ..... ..... .....",
    "(": "...#. ..#.. .#... .#... .#... ..#.. ...#.",
    ")": ".#... ..#.. ...#. ...#. ...#. ..#.. .#...",
    "%": "##... ##..# ...#. ..#.. .#... #..## ...##",
    # Every digit inks the top and the bottom row; the sign keeps off both, so that the capped
    # top value ("≥22") never reads as one more digit ("222").
    "≥": "..... ##... ..##. ##... ..... ####. .....",
    "F": "##### #.... #.... ####. #.... #.... #....",
    "R": "####. #...# #...# ####. #.#.. #..#. #...#",
    "a": "..... ..... .###. ....# .#### #...# .####",
    "b": "#.... #.... #.##. ##..# #...# #...# ####.",
    "c": "..... ..... .###. #.... #.... #...# .###.",
    "d": "....# ....# .##.# #..## #...# #...# .####",
    "e": "..... ..... .###. #...# ##### #.... .###.",
    "f": "..##. .#..# .#... ###.. .#... .#... .#...",
    "g": "..... .#### #...# #...# .#### ....# .###.",
    "h": "#.... #.... #.##. ##..# #...# #...# #...#",
    "i": "..#.. ..... .##.. ..#.. ..#.. ..#.. .###.",
    "j": "...#. ..... ..##. ...#. ...#. #..#. .##..",
    "k": "#.... #.... #..#. #.#.. ##... #.#.. #..#.",
    "l": ".##.. ..#.. ..#.. ..#.. ..#.. ..#.. .###.",
    "m": "..... ..... ##.#. #.#.# #.#.# #...# #...#",
    "n": "..... ..... #.##. ##..# #...# #...# #...#",
    "o": "..... ..... .###. #...# #...# #...# .###.",
    "p": "..... ..... ####. #...# ####. #.... #....",
    "q": "..... ..... .##.# #..## .#### ....# ....#",
    "r": "..... ..... #.##. ##..# #.... #.... #....",
    "s": "..... ..... .###. #.... .###. ....# ####.",
    "t": ".#... .#... ###.. .#... .#... .#..# ..##.",
    "u": "..... ..... #...# #...# #...# #..## .##.#",
    "v": "..... ..... #...# #...# #...# .#.#. ..#..",
    "w": "..... ..... #...# #...# #.#.# #.#.# .#.#.",
    "x": "..... ..... #...# .#.#. ..#.. .#.#. #...#",
    "y": "..... ..... #...# #...# .#### ....# .###.",
    "z": "..... ..... ##### ...#. ..#.. .#... #####",
}
GLYPHS = {c: np.array([[p == "#" for p in row] for row in rows.split()])
          for c, rows in FONT.items()}


def text_mask(text, scale):
    """The pixels of one line of text, True where ink goes; glyphs 5 wide with 1 between."""
    mask = np.zeros((7, 6 * len(text) - 1), dtype=bool)
    for k, character in enumerate(text):
        mask[:, 6 * k:6 * k + 5] = GLYPHS[character]
    return np.kron(mask, np.ones((scale, scale), dtype=bool)).astype(bool)


def text_block(text, width, scale):
    """The text broken at spaces into lines no wider than `width` pixels, stacked."""
    per_line = max(1, (width + scale) // (6 * scale))
    lines = [""]
    for word in text.split():
        joined = f"{lines[-1]} {word}" if lines[-1] else word
        if len(joined) <= per_line or not lines[-1]:
            lines[-1] = joined
        else:
            lines.append(word)
    masks = [text_mask(line, scale) for line in lines]
    block = np.zeros((9 * scale * len(masks) - 2 * scale, max(m.shape[1] for m in masks)),
                     dtype=bool)
    for k, mask in enumerate(masks):
        block[9 * scale * k:9 * scale * k + mask.shape[0], :mask.shape[1]] = mask
    return block


# ---------------------------------------------------------------------------------------------
# PNG

def write_png(path, rgb):
    height, width, _ = rgb.shape
    rows = np.concatenate([np.zeros((height, 1), dtype=np.uint8), rgb.reshape(height, -1)],
                          axis=1)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                  + chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)) + chunk(b"IEND", b""))
