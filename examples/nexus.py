"""Reads tree files into what kestrova takes: NEXUS trees blocks and plain Newick files.

    from nexus import read_trees, pairwise_arguments

    trees = list(read_trees("run1.trees"))
    args = pairwise_arguments(trees)
    _, rf = kestrova.pairwise_rf_from_newick_iter(args.names, iter(args.newicks),
                                                  args.translate_maps, args.map_indices,
                                                  rooted=True)

Standard library only. A file is NEXUS when it begins with "#NEXUS"; every `trees` block in it
is read (keywords in any case, TRANSLATE entries with quoted names, comments anywhere,
`tree` and `tree *` lines, `[&R]`/`[&U]` before the tree, END or ENDBLOCK). Any other file is
plain Newick: a tree starts on a line that begins with "(" (or with a comment and holds one)
and runs to its ';' outside comments and quotes, over as many lines as it takes (PHYLIP
`outtree`, pretty-printed trees); blank lines and lines that hold no tree (the header of a
RevBayes tab-separated log, a line of words) are skipped. A tab-separated line whose first
field holds no tree is one row of a log: its tree is the last field that holds one, ends on
that line, and the line's first field names it. A file saved with a UTF-8 byte-order mark
reads as one without. `is_nexus` and `holds_tree` are the tests the reader itself makes (which
kind of file, which lines start a tree), for a program that tells why a file gave no tree.

Every `Tree.newick` is a text kestrova reads as it stands, and `Tree.translate` maps each leaf
label as kestrova reads it to the taxon name. Most trees are passed on untouched with their
block's TRANSLATE map. A tree whose labels are quoted is written out anew, because kestrova
keeps single quotes as ordinary bytes and drops white space inside labels: each of its leaves
becomes the taxon name between double quotes (a name holding a double quote gets a short
generated label), comments and inner node labels are dropped, and its map sends those labels
to the names. Names are kept as written; an underscore is not turned into a space. In a block
with a TRANSLATE table the trees are expected to use its labels, as MrBayes and BEAST write
them; a tree whose leaves are written as taxon names is read right only when it quotes them.
"""

import os
import re
from typing import Iterable, Iterator, NamedTuple


class Tree(NamedTuple):
    """One tree of a file, ready for kestrova."""

    name: str
    """The tree's name: the NEXUS tree name, the first field of a tab-separated line, or
    "line_{n}" in a plain Newick file, n being the 1-based line the tree starts on (the k-th
    tree to start on one line, from the second on: "line_{n}.{k}")."""
    newick: str
    """Newick text ending in ';', as kestrova reads it."""
    translate: dict[str, str]
    """Leaf label as written in `newick` to taxon name; empty when labels are the names. Trees
    that share a map share the same dict object: do not change it."""
    rooted: bool | None
    """True for a tree written after [&R], False after [&U], None when neither was given."""


class Arguments(NamedTuple):
    """The arguments of a kestrova pairwise call for a list of trees."""

    names: list[str]
    newicks: list[str]
    translate_maps: list[dict[str, str]]
    map_indices: list[int]
    rooted: bool | None
    """True or False when every tree says so alike, else None."""


class NexusError(ValueError):
    """A tree file that cannot be read; the message names the line."""


def read_trees(path: str | os.PathLike) -> Iterator[Tree]:
    """read_trees(path) -> iterator of Tree

    Yields the trees of a NEXUS or plain Newick file in file order. The file is read lazily,
    in text mode with universal newlines (CRLF files read as LF), as UTF-8 with or without a
    byte-order mark."""
    with open(path, encoding="utf-8-sig", newline=None) as handle:
        yield from read_lines(handle)


def read_text(text: str) -> Iterator[Tree]:
    """read_text(text) -> iterator of Tree

    As `read_trees`, from the text of a file."""
    return read_lines(text.splitlines(keepends=True))


def read_lines(lines: Iterable[str]) -> Iterator[Tree]:
    """read_lines(lines) -> iterator of Tree

    As `read_trees`, from the lines of a file (each with or without its line end)."""
    lines = iter(lines)
    for number, first in enumerate(lines, start=1):
        if number == 1:
            first = first.removeprefix("\ufeff")  # text decoded as UTF-8 keeps the mark
        if first.strip():
            break
    else:
        return
    if is_nexus(first):
        start = first.upper().index("#NEXUS") + len("#NEXUS")
        yield from _nexus_trees(_chain([first[start:]], lines), number)
    else:
        yield from _newick_lines(_chain([first], lines), number)


def is_nexus(line: str) -> bool:
    """is_nexus(line) -> bool

    Whether a file whose first line that is not blank is `line` is read as NEXUS."""
    return line.lstrip().upper().startswith("#NEXUS")


def holds_tree(line: str) -> bool:
    """holds_tree(line) -> bool

    Whether a tree starts on this line of a plain Newick file (a line outside the trees that
    began on earlier lines): it begins with "(", or with a comment and holds a "(", or it is a
    row of a tab-separated log with a tree in a field after the first. The reader skips every
    other line."""
    text = line.strip()
    return _holds_tree(text) or _log_row(text) is not None


def pairwise_arguments(trees: Iterable[Tree]) -> Arguments:
    """pairwise_arguments(trees) -> Arguments

    The names, Newick texts, translate maps and map indices of a kestrova call on these trees;
    trees that share a map object share one entry of `translate_maps`."""
    names, newicks, maps, indices = [], [], [], []
    slot_of = {}
    rootings = set()
    for tree in trees:
        slot = slot_of.get(id(tree.translate))
        if slot is None:
            slot = slot_of[id(tree.translate)] = len(maps)
            maps.append(tree.translate)
        names.append(tree.name)
        newicks.append(tree.newick)
        indices.append(slot)
        rootings.add(tree.rooted)
    if not maps:
        maps.append({})
    rooted = rootings.pop() if len(rootings) == 1 else None
    return Arguments(names, newicks, maps, indices, rooted)


def _chain(*parts):
    for part in parts:
        yield from part


# ---------------------------------------------------------------------------------------------
# Plain Newick files

def _holds_tree(field):
    return field[:1] == "(" or (field[:1] == "[" and "(" in field)


def _log_row(text):
    """(name, tree field) of a row of a tab-separated log, whose first field holds no tree: its
    tree is the last field that holds one, and its first field names it. None for any other
    line."""
    if "\t" not in text:
        return None
    fields = [f.strip() for f in text.split("\t")]
    trees = [k for k, f in enumerate(fields) if _holds_tree(f)]
    if not trees or trees[0] == 0:
        return None
    return fields[0], fields[trees[-1]]


def _newick_lines(lines, first_number):
    labels = _Labels()
    parts = []  # the lines read so far of a tree that has not ended yet
    start = count = 0  # the line the latest tree starts on, and how many trees start there
    for number, line in enumerate(lines, start=first_number):
        if parts:
            parts.append(line)
            if ";" not in line:
                continue
        else:
            if not holds_tree(line):
                continue  # a blank line, a line of words, or a header of a log
            row = _log_row(line.strip())
            if row is not None:
                name, field = row
                end = _tree_end(field, 0)
                if end is None:
                    raise NexusError(f"line {number}: the tree does not end in ';' "
                                     "(a cut-off file?)")
                yield _tree(name, field[:end], labels, number)
                continue
            parts = [line.lstrip()]
            start, count = number, 0
        text = "".join(parts)
        position = 0
        while (end := _tree_end(text, position)) is not None:
            count += 1
            name = f"line_{start}" if count == 1 else f"line_{start}.{count}"
            yield _tree(name, text[position:end], labels, start)
            rest = text[end:].lstrip()
            position = len(text) - len(rest)
            if not _holds_tree(rest):
                break  # nothing more on the line, or words after the tree
            if start != number:
                start, count = number, 0
        else:
            parts = [text[position:]]
            continue
        parts = []
    if parts:
        raise NexusError(f"line {start}: the file ends inside the tree that starts on this line "
                         "(a cut-off file, a missing ';', or an unclosed comment or quote)")


def _tree_end(text, position):
    """Where the tree that starts at `position` ends, just past its ';'; None when it does not."""
    end = text.find(";", position) + 1
    if end == 0:
        return None
    if any(text.find(c, position, end) >= 0 for c in "['\""):
        match = _COMMAND.match(text, position)
        return None if match is None else match.end()
    return end


# ---------------------------------------------------------------------------------------------
# NEXUS files

# One command, or one plain Newick tree: everything up to a ';' outside comments and quotes.
# The possessive quantifiers keep a text that is not complete yet from backtracking.
_COMMAND = re.compile(r"""(?:[^;'"\[]++|\[[^\]]*+\]|'[^']*+'|"[^"]*+")*+;""")
# One word after white space and comments: quoted, or a run of ordinary characters.
_WORD = re.compile(r"""(?:\s++|\[[^\]]*+\])*+([^\s\[\]'"=;,]++|'(?:[^']|'')*+'|"(?:[^"]|"")*+")""")
_GAP = re.compile(r"""(?:\s++|\[[^\]]*+\])*+""")
_ENTRY = re.compile(r"""(?:[^,'"\[]++|\[[^\]]*+\]|'[^']*+'|"[^"]*+")*+""")
_ROOTING = re.compile(r"\[&([RU])\]", re.IGNORECASE)


def _commands(lines, first_number):
    """(line number, command text without its ';') of every command, in file order."""
    pending = ""
    pending_line = first_number  # the line of pending[0]
    for number, line in enumerate(lines, start=first_number):
        if not pending:
            pending_line = number
        pending += line
        if ";" not in line:
            continue
        position = 0
        while (match := _COMMAND.match(pending, position)) is not None:
            command = match.group()[:-1]
            start = position + len(command) - len(command.lstrip())
            yield pending_line + pending.count("\n", 0, start), command
            position = match.end()
        pending_line += pending.count("\n", 0, position)
        pending = pending[position:]
    if pending.strip():
        start = len(pending) - len(pending.lstrip())
        raise NexusError(f"line {pending_line + pending.count(chr(10), 0, start)}: the file "
                         "ends inside a command (a missing ';', or an unclosed comment or quote)")


def _unquote(word):
    if word[:1] in ("'", '"') and len(word) >= 2 and word[-1] == word[0]:
        quote = word[0]
        return word[1:-1].replace(quote * 2, quote)
    return word


def _nexus_trees(lines, first_number):
    block = None
    labels = _Labels()
    for line, command in _commands(lines, first_number):
        match = _WORD.match(command)
        if match is None:
            continue
        keyword = match.group(1).lower()
        rest = command[match.end():]
        if keyword == "begin":
            word = _WORD.match(rest)
            block = word.group(1).lower() if word else ""
            labels = _Labels()
        elif keyword in ("end", "endblock"):
            block = None
        elif block != "trees":
            continue
        elif keyword == "translate":
            labels = _Labels(_translate(rest, line))
        elif keyword == "tree":
            yield _tree_command(rest, labels, line)


def _translate(text, line):
    entries = {}
    position = 0
    while True:
        entry = _ENTRY.match(text, position).group()
        words = []
        at = 0
        while (match := _WORD.match(entry, at)) is not None:
            words.append(_unquote(match.group(1)))
            at = match.end()
        if _GAP.fullmatch(entry, at) is None:
            raise NexusError(f"line {line}: cannot read the TRANSLATE entry {entry.strip()!r}")
        if len(words) == 2:
            entries[words[0]] = words[1]
        elif words:  # no words at all: a comma at the end
            raise NexusError(f"line {line}: the TRANSLATE entry {entry.strip()!r} is not "
                             "one label and one name")
        position += len(entry)
        if position >= len(text):
            return entries
        if text[position] != ",":
            raise NexusError(f"line {line}: an unclosed comment or quote in TRANSLATE")
        position += 1


def _tree_command(text, labels, line):
    match = _WORD.match(text)
    if match is None:
        raise NexusError(f"line {line}: a tree command without a tree name")
    word = match.group(1)
    if word == "*":  # the default tree of the block
        match = _WORD.match(text, match.end())
        if match is None:
            raise NexusError(f"line {line}: a tree command without a tree name")
        word = match.group(1)
    elif word.startswith("*"):
        word = word[1:]
    name = _unquote(word)
    position = _GAP.match(text, match.end()).end()
    if text[position:position + 1] != "=":
        raise NexusError(f"line {line}: tree {name!r} has no '=' after its name")
    return _tree(name, text[position + 1:].strip() + ";", labels, line)


def _tree(name, newick, labels, line):
    head = _GAP.match(newick).end()
    rooting = [m.group(1).upper() for m in _ROOTING.finditer(newick, 0, head)]
    rooted = (rooting[-1] == "R") if rooting else None
    if "'" in newick or '"' in newick:
        rewritten = _rewrite(newick, labels, name, line)
        if rewritten is not None:
            return Tree(name, rewritten[0], rewritten[1], rooted)
    return Tree(name, newick, labels.translate, rooted)


# ---------------------------------------------------------------------------------------------
# Trees with quoted labels

class _Labels:
    """The TRANSLATE map of a block, and the labels and maps of its rewritten trees."""

    def __init__(self, translate=None):
        self.translate = {} if translate is None else translate
        self.key_of = {}  # taxon name -> label written for it
        self.maps = {}  # frozenset of labels -> the one map object for them

    def key(self, taxon):
        key = self.key_of.get(taxon)
        if key is None:
            # A generated label never starts with a double quote, so it meets no other label.
            key = f'"{taxon}"' if '"' not in taxon else f"q{len(self.key_of)}"
            self.key_of[taxon] = key
        return key

    def shared(self, leaf_map):
        return self.maps.setdefault(frozenset(leaf_map.items()), leaf_map)


_NEWICK_TOKEN = re.compile(
    r"""\s++|\[[^\]]*+\]|[(),:;]|'(?:[^']|'')*+'|"(?:[^"]|"")*+"|[^\s\[\]'"(),:;]++""")


def _rewrite(newick, labels, name, line):
    """(Newick text, map) with every leaf written as its taxon name between double quotes, or
    None when no quote stands outside a comment."""
    tokens = []
    position = 0
    while position < len(newick):
        match = _NEWICK_TOKEN.match(newick, position)
        if match is None:
            raise NexusError(f"line {line}: tree {name!r} has an unclosed quote or comment")
        token = match.group()
        if not token[0].isspace() and token[0] != "[":
            tokens.append(token)
        position = match.end()
    if not any(t[0] in ("'", '"') for t in tokens):
        return None
    out = []
    leaf_map = {}
    expect_leaf = True  # at the start, and after '(' or ','
    length_next = False
    for token in tokens:
        if token in ("(", ")", ",", ";", ":"):
            out.append(token)
            expect_leaf = token in ("(", ",")
            length_next = token == ":"
        elif length_next:
            out.append(_unquote(token))
            length_next = False
        elif expect_leaf:
            label = _unquote(token)
            taxon = labels.translate.get(label, label)
            key = labels.key(taxon)
            leaf_map[key] = taxon
            out.append(key)
            expect_leaf = False
        # else: an inner node's label, or a second word after a leaf; kestrova ignores both
    return "".join(out), labels.shared(leaf_map)
