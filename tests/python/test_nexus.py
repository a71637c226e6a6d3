"""examples/nexus.py: tree files of the common programs, read into kestrova calls."""

import re
import struct

import pytest

from conftest import KF_SNAP, RF_SNAP, WRF_SNAP
from nexus import NexusError, pairwise_arguments, read_lines, read_text, read_trees

SNAKES = ["Antaresia childreni", "Aspidites melanocephalus", "Liasis olivaceus",
          "Morelia spilota", "Python regius"]
SNAKES_ = [name.replace(" ", "_") for name in SNAKES]

# Unrooted: {1,2}|{4,5}, {1,3}|{4,5}, {1,2}|{3,5} with 1..5 = Antaresia, Morelia, Python,
# Aspidites, Liasis.
UNROOTED_RF = [[0, 2, 2], [2, 0, 4], [2, 4, 0]]
# Rooted: (((1,2),3),(4,5)), (((1,3),2),(4,5)), ((1,2),((3,4),5)).
ROOTED_RF = [[0, 2, 4], [2, 0, 6], [4, 6, 0]]

MRBAYES_T = """#NEXUS
[ID: 9409050143]
[Param: tree]
begin trees;
   translate
       1 Antaresia_childreni,
       2 Morelia_spilota,
       3 Python_regius,
       4 Aspidites_melanocephalus,
       5 Liasis_olivaceus;
   tree gen.0 = [&U] ((2:1.0e-01,1:1.0e-01):5.0e-02,3:2.0e-01,(4:1.0e-01,5:1.0e-01):5.0e-02);
   tree gen.1000 = [&U] ((1:0.1,3:0.1):0.05,2:0.2,(4:0.1,5:0.1):0.05);
   tree gen.2000 = [&U] ((1:0.1,2:0.1):0.05,4:0.2,(3:0.1,5:0.1):0.05);
end;
"""

SNAKE_TAXA_BLOCK = """Begin taxa;
	Dimensions ntax=5;
		Taxlabels
			'Antaresia childreni'
			'Morelia spilota'
			'Python regius'
			'Aspidites melanocephalus'
			'Liasis olivaceus'
			;
End;
"""

SNAKE_TRANSLATE = """	Translate
		   1 'Antaresia childreni',
		   2 'Morelia spilota',
		   3 'Python regius',
		   4 'Aspidites melanocephalus',
		   5 'Liasis olivaceus'
;
"""

BEAST1 = ("#NEXUS\n\n" + SNAKE_TAXA_BLOCK + "\nBegin trees;\n" + SNAKE_TRANSLATE + """\
tree STATE_0 [&lnP=-1234.5,posterior=-1240.125] = [&R] (((1:[&rate=1.02]0.1,2:[&rate=0.98]0.1):[&rate=1.0]0.2,3:[&rate=1.1]0.3):[&rate=0.9]0.1,(4:[&rate=1.0]0.2,5:[&rate=1.0]0.2):[&rate=1.0]0.2);
tree STATE_10000 [&lnP=-1200.25,posterior=-1205.0] = [&R] (((1:[&rate=1.0]0.1,3:[&rate=1.0]0.1):[&rate=1.0]0.2,2:[&rate=1.0]0.3):[&rate=1.0]0.1,(4:[&rate=1.0]0.2,5:[&rate=1.0]0.2):[&rate=1.0]0.2);
tree STATE_20000 [&lnP=-1199.75,posterior=-1204.5] = [&R] ((1:[&rate=1.0]0.3,2:[&rate=1.0]0.3):[&rate=1.0]0.1,((3:[&rate=1.0]0.1,4:[&rate=1.0]0.1):[&rate=1.0]0.1,5:[&rate=1.0]0.2):[&rate=1.0]0.2);
End;
""")

BEAST2 = ("#NEXUS\n\n" + SNAKE_TAXA_BLOCK + "Begin trees;\n" + SNAKE_TRANSLATE + """\
tree STATE_0 = (((1:0.1,2:0.1)[&height=0.3]:0.2,3:0.3)[&height=0.5]:0.1,(4:0.2,5:0.2):0.2):0.0;
tree STATE_5000 = (((1[&rate=0.5]:0.1,3:0.1):0.2,2:0.3):0.1,(4:0.2,5:0.2):0.2):0.0;
tree STATE_10000 = ((1:0.3,2:0.3):0.1,((3:0.1,4:0.1):0.1,5:0.2):0.2):0.0;
End;
""")

REVBAYES_TSV = """Iteration	Replicate_ID	Posterior	Likelihood	Prior	psi
0	1	-1350.1	-1340.2	-9.9	((Antaresia_childreni:0.1,Morelia_spilota:0.1):0.05,Python_regius:0.2,(Aspidites_melanocephalus:0.1,Liasis_olivaceus:0.1):0.05);
10	1	-1320.5	-1311.0	-9.5	((Antaresia_childreni:0.1,Python_regius:0.1):0.05,Morelia_spilota:0.2,(Aspidites_melanocephalus:0.1,Liasis_olivaceus:0.1):0.05);
20	1	-1318.0	-1308.75	-9.25	((Antaresia_childreni:0.1,Morelia_spilota:0.1):0.05,Aspidites_melanocephalus:0.2,(Python_regius:0.1,Liasis_olivaceus:0.1):0.05);
"""

RAXML_BOOTSTRAP = """((Antaresia_childreni:0.1,Morelia_spilota:0.1):0.05,Python_regius:0.2,(Aspidites_melanocephalus:0.1,Liasis_olivaceus:0.1):0.05);

((Antaresia_childreni:0.1,Python_regius:0.1):0.05,Morelia_spilota:0.2,(Aspidites_melanocephalus:0.1,Liasis_olivaceus:0.1):0.05);


((Antaresia_childreni:0.1,Morelia_spilota:0.1):0.05,Aspidites_melanocephalus:0.2,(Python_regius:0.1,Liasis_olivaceus:0.1):0.05);

"""

# Written by PHYLIP's neighbor: a tree runs on over the next line wherever it is long.
PHYLIP_OUTTREE = """((Morelia:0.17139,Liasis:0.17271):0.14266,(Python:0.42627,
Aspidites:0.21043):0.14361,Antaresia:0.10934);
(((Aspidites:0.12837,Python:0.08623):0.12035,Morelia:0.51135):0.04855,
Liasis:0.23025,Antaresia:0.08505);
(Morelia:0.35093,(Aspidites:0.32449,(Liasis:0.41804,Python:0.07476):0.10881):0.25216,Antaresia:0.14987);
"""
GENERA = ["Antaresia", "Aspidites", "Liasis", "Morelia", "Python"]
PHYLIP_RF = [[0, 2, 4], [2, 0, 4], [4, 4, 0]]

# Two blocks whose translate tables number the taxa differently: label 1 is another taxon in
# each, so a reader that kept the first table would get the second block's trees wrong.
TWO_BLOCKS = """#NEXUS
BEGIN TREES;
  TRANSLATE 1 Antaresia_childreni, 2 Morelia_spilota, 3 Python_regius,
            4 Aspidites_melanocephalus, 5 Liasis_olivaceus;
  TREE first = ((1,2),3,(4,5));
ENDBLOCK;
begin Trees;
  translate 5 Antaresia_childreni, 4 Morelia_spilota, 3 Python_regius,
            2 Aspidites_melanocephalus, 1 Liasis_olivaceus;
  tree second = ((5,3),4,(2,1));
  tree * third = ((5,4),2,(3,1));
end;
"""

# Quoted names straight in the trees, no translate table: white space, a comma, parentheses
# and a doubled quote inside names, a double-quoted name, and a comment holding quotes.
QUOTED_LABELS = """#NEXUS
begin trees;
  tree one = (('Antaresia childreni':0.1,'Morelia spilota':0.1)'inner, label':0.05,'Python regius':0.2,("Aspidites melanocephalus":0.1,'Liasis olivaceus'[&note="x, y"]:0.1):0.05);
  tree two = (('Antaresia childreni','Python regius'),'Morelia spilota',('Aspidites melanocephalus','Liasis olivaceus'));
  tree three = (('Antaresia childreni','Morelia spilota'),'Aspidites melanocephalus',('Python regius','Liasis olivaceus'));
end;
"""


def matrix(buffer, n, code="<I"):
    size = struct.calcsize(code)
    cells = [struct.unpack_from(code, buffer, k * size)[0] for k in range(n * n)]
    return [cells[i * n:(i + 1) * n] for i in range(n)]


def write(tmp_path, text, line_end="\n"):
    path = tmp_path / "trees.txt"
    path.write_bytes(text.replace("\n", line_end).encode("utf-8"))
    return path


@pytest.mark.parametrize(("text", "line_end", "names", "rootings", "rooted", "leaves", "rf", "maps"), [
    pytest.param(MRBAYES_T, "\n", ["gen.0", "gen.1000", "gen.2000"], [False] * 3, False,
                 sorted(SNAKES_), UNROOTED_RF, 1, id="mrbayes_t"),
    pytest.param(MRBAYES_T, "\r\n", ["gen.0", "gen.1000", "gen.2000"], [False] * 3, False,
                 sorted(SNAKES_), UNROOTED_RF, 1, id="mrbayes_t_crlf"),
    pytest.param(BEAST1, "\n", ["STATE_0", "STATE_10000", "STATE_20000"], [True] * 3, True,
                 SNAKES, ROOTED_RF, 1, id="beast1"),
    pytest.param(BEAST2, "\r\n", ["STATE_0", "STATE_5000", "STATE_10000"], [None] * 3, True,
                 SNAKES, ROOTED_RF, 1, id="beast2_crlf"),
    pytest.param(BEAST2, "\n", ["STATE_0", "STATE_5000", "STATE_10000"], [None] * 3, False,
                 SNAKES, UNROOTED_RF, 1, id="beast2_read_unrooted"),
    pytest.param(REVBAYES_TSV, "\n", ["0", "10", "20"], [None] * 3, False, sorted(SNAKES_),
                 UNROOTED_RF, 1, id="revbayes_tsv"),
    pytest.param(RAXML_BOOTSTRAP, "\n", ["line_1", "line_3", "line_6"], [None] * 3, False,
                 sorted(SNAKES_), UNROOTED_RF, 1, id="raxml_bootstrap_blank_lines"),
    pytest.param(TWO_BLOCKS, "\n", ["first", "second", "third"], [None] * 3, False,
                 sorted(SNAKES_), UNROOTED_RF, 2, id="two_blocks_two_numberings"),
    pytest.param(QUOTED_LABELS, "\n", ["one", "two", "three"], [None] * 3, False, SNAKES,
                 UNROOTED_RF, 1, id="quoted_labels_in_trees"),
    pytest.param(PHYLIP_OUTTREE, "\n", ["line_1", "line_3", "line_5"], [None] * 3, False,
                 GENERA, PHYLIP_RF, 1, id="phylip_outtree_over_lines"),
    pytest.param(PHYLIP_OUTTREE, "\r\n", ["line_1", "line_3", "line_5"], [None] * 3, False,
                 GENERA, PHYLIP_RF, 1, id="phylip_outtree_crlf"),
    # Windows editors save UTF-8 with a byte-order mark in front of "#NEXUS" or the first tree.
    pytest.param("\ufeff" + MRBAYES_T, "\r\n", ["gen.0", "gen.1000", "gen.2000"], [False] * 3,
                 False, sorted(SNAKES_), UNROOTED_RF, 1, id="mrbayes_t_byte_order_mark"),
    pytest.param("\ufeff" + RAXML_BOOTSTRAP, "\n", ["line_1", "line_3", "line_6"], [None] * 3,
                 False, sorted(SNAKES_), UNROOTED_RF, 1, id="newick_byte_order_mark"),
])
def test_file_shapes_give_names_and_matrices(tmp_path, text, line_end, names, rootings, rooted,
                                             leaves, rf, maps):
    trees = list(read_trees(write(tmp_path, text, line_end)))
    assert [t.name for t in trees] == names
    assert [t.rooted for t in trees] == rootings
    args = pairwise_arguments(trees)
    assert len(args.translate_maps) == maps
    result = RF_SNAP(args.names, iter(args.newicks), args.translate_maps, args.map_indices,
                     rooted=rooted)
    assert result[2] == leaves
    assert matrix(result[1], len(trees)) == rf


MRBAYES_CON = """#NEXUS
[ID: 9409050143]
begin taxa;
   dimensions ntax=5;
   taxlabels
      Antaresia_childreni
      Morelia_spilota
      Python_regius
      Aspidites_melanocephalus
      Liasis_olivaceus
      ;
end;
begin trees;
   translate
      1	Antaresia_childreni,
      2	Morelia_spilota,
      3	Python_regius,
      4	Aspidites_melanocephalus,
      5	Liasis_olivaceus;
   tree con_50_majrule = [&U] ((1[&prob=1.00e+00,prob_stddev=0.00e+00,prob_range={1.00e+00,1.00e+00},prob(percent)="100",prob+-sd="100+-0"]:1.25e-01[&length_mean=1.25e-01,length_median=1.25e-01,length_95%HPD={1.0e-01,1.5e-01}],2[&prob=1.00e+00,prob(percent)="100"]:2.5e-01[&length_mean=2.5e-01])[&prob=6.7e-01,prob(percent)="67",prob+-sd="67+-0"]:5.0e-01[&length_mean=5.0e-01],3[&prob=1.00e+00,prob(percent)="100"]:7.5e-01,(4[&prob=1.0]:1.0e+00,5[&prob=1.0]:1.25e+00)[&prob=1.00e+00,prob(percent)="100"]:1.5e+00);
end;
"""


def test_consensus_tree_keeps_lengths_behind_quoted_comments():
    (con,) = read_text(MRBAYES_CON)
    assert (con.name, con.rooted) == ("con_50_majrule", False)
    plain = ("((Antaresia_childreni:0.125,Morelia_spilota:0.25):0.5,Python_regius:0.75,"
             "(Aspidites_melanocephalus:1,Liasis_olivaceus:1.25):1.5);")
    longer = plain.replace("Python_regius:0.75", "Python_regius:1")
    result = KF_SNAP(["con", "plain", "longer"], iter([con.newick, plain, longer]),
                     [con.translate, {}], [0, 1, 1])
    assert result[2] == sorted(SNAKES_)
    assert matrix(result[1], 3, "<d")[0] == pytest.approx([0.0, 0.0, 0.25], abs=1e-12)


def test_quoted_labels_keep_their_branch_lengths():
    quoted, _, _ = read_text(QUOTED_LABELS)
    plain = ("((A:0.1,M:0.1):0.05,P:0.2,(S:0.1,L:0.1):0.05);", {
        "A": "Antaresia childreni", "M": "Morelia spilota", "P": "Python regius",
        "S": "Aspidites melanocephalus", "L": "Liasis olivaceus"})
    shorter = plain[0].replace("P:0.2", "P:0.1")
    result = WRF_SNAP(["quoted", "plain", "shorter"], iter([quoted.newick, plain[0], shorter]),
                      [quoted.translate, plain[1]], [0, 1, 1])
    assert result[2] == SNAKES
    assert matrix(result[1], 3, "<d")[0] == pytest.approx([0.0, 0.0, 0.1], abs=1e-12)


def translate_of(body):
    (tree,) = read_text(f"#NEXUS\nbegin trees;\n  translate {body};\n  tree t = (1,2,3);\nend;\n")
    return tree.translate


@pytest.mark.parametrize(("body", "expected"), [
    pytest.param("1 'Antaresia childreni', 2 'Morelia spilota'",
                 {"1": "Antaresia childreni", "2": "Morelia spilota"}, id="single_quotes_spaces"),
    pytest.param("""1 'It''s', 2 "say ""hi\"\"\"""", {"1": "It's", "2": 'say "hi"'},
                 id="doubled_quotes_inside"),
    pytest.param("1 'a, b', 2 \"c, (d)\"", {"1": "a, b", "2": "c, (d)"}, id="commas_inside"),
    pytest.param("1 [first, with a comma] A, [x] 2 B [last]", {"1": "A", "2": "B"},
                 id="comments_between_entries"),
    pytest.param("1 A, 2 B,", {"1": "A", "2": "B"}, id="trailing_comma"),
    pytest.param("'1' A, \"2\" B", {"1": "A", "2": "B"}, id="quoted_labels"),
    pytest.param("\n\t1\tA,\n\t2\tB\n", {"1": "A", "2": "B"}, id="tabs_and_newlines"),
    pytest.param("1 'semi; colon', 2 '[not a comment]'",
                 {"1": "semi; colon", "2": "[not a comment]"}, id="delimiters_inside_quotes"),
])
def test_translate_entries(body, expected):
    assert translate_of(body) == expected


@pytest.mark.parametrize(("command", "name", "rooted", "newick"), [
    pytest.param("tree t1 = (A,B,C);", "t1", None, "(A,B,C);", id="plain"),
    pytest.param("tree * t1 = [&U] (A,B,C);", "t1", False, "[&U] (A,B,C);", id="star"),
    pytest.param("TREE *t1=[&R](A,B,C);", "t1", True, "[&R](A,B,C);", id="star_attached"),
    pytest.param("tree STATE_0 [&lnP=-1234.5] = [&R] (A,B,C);", "STATE_0", True,
                 "[&R] (A,B,C);", id="comment_before_equals"),
    pytest.param("tree t = [&r] (A,B,C);", "t", True, "[&r] (A,B,C);", id="lower_case_rooting"),
    pytest.param("tree t = [&W 1] [&U] (A,B,C);", "t", False, "[&W 1] [&U] (A,B,C);",
                 id="rooting_after_another_comment"),
    pytest.param("tree t = (A,B,C)[&R];", "t", None, "(A,B,C)[&R];", id="rooting_not_in_front"),
    pytest.param("tree 'run 1, gen 5' = (A,B,C);", "run 1, gen 5", None, "(A,B,C);",
                 id="quoted_name"),
    pytest.param("tree t [a;b] = (A[x;y],B,C);", "t", None, "(A[x;y],B,C);",
                 id="semicolons_in_comments"),
    pytest.param("tree t =\n  (A,\n  B,C);", "t", None, "(A,\n  B,C);", id="over_lines"),
])
def test_tree_commands(command, name, rooted, newick):
    (tree,) = read_text(f"#NEXUS\nBegin Trees;\n  {command}\nEnd;\n")
    assert (tree.name, tree.rooted, tree.newick, tree.translate) == (name, rooted, newick, {})


@pytest.mark.parametrize(("text", "names"), [
    pytest.param("#NEXUS\nbegin taxa; taxlabels A B C; end;\nbegin trees; tree t = (A,B,C); end;",
                 ["t"], id="other_block_first"),
    pytest.param("#nexus\nbegin sets; tree x = (A,B,C); end;\nbegin trees; tree t = (A,B,C);\n"
                 "endblock;\ntree y = (A,B,C);", ["t"], id="tree_outside_trees_block"),
    pytest.param("\n\n  #NEXUS [written by hand]\nBEGIN TREES; TREE t = (A,B,C); END;", ["t"],
                 id="blank_lines_before_header"),
    pytest.param("#NEXUS\nbegin trees;\nend;\n", [], id="empty_block"),
    pytest.param("", [], id="empty_file"),
    pytest.param("Iteration\tPosterior\n\n", [], id="tsv_header_only"),
    pytest.param("\n[ID: 12]\ntrees of run 1\n(A,B,C);\n[&U] (A,B,C);\n(A,B,C);\tx\n",
                 ["line_4", "line_5", "line_6"], id="newick_lines_of_words_skipped"),
])
def test_which_trees_are_read(text, names):
    assert [t.name for t in read_text(text)] == names


@pytest.mark.parametrize(("text", "trees"), [
    pytest.param("(A,\n B,\n C);\n(A,B,C);\n", [("line_1", "(A,\n B,\n C);"),
                                                 ("line_4", "(A,B,C);")], id="over_lines"),
    pytest.param("(\n  (A,B),\n  C\n);\n", [("line_1", "(\n  (A,B),\n  C\n);")],
                 id="pretty_printed"),
    pytest.param("\t((A:1,\tB:1),\n\tC:1);\n", [("line_1", "((A:1,\tB:1),\n\tC:1);")],
                 id="tabs_inside_a_tree"),
    pytest.param("(A[x;\ny],B[;],C);\n", [("line_1", "(A[x;\ny],B[;],C);")],
                 id="semicolons_in_comments"),
    # A tree with a quoted label is written out anew, every leaf between double quotes.
    pytest.param("(A,'B;\nb',C);\n", [("line_1", '("A","B;\nb","C");')],
                 id="semicolon_in_a_quoted_label"),
    pytest.param("[&U] (A,\r\nB,C);\r\n", [("line_1", "[&U] (A,\r\nB,C);")], id="crlf_text"),
    pytest.param("(A,B,C);(A,C,B);\n(A,\nB,C); (B,A,C); [end]\n",
                 [("line_1", "(A,B,C);"), ("line_1.2", "(A,C,B);"), ("line_2", "(A,\nB,C);"),
                  ("line_3", "(B,A,C);")], id="several_on_a_line"),
    pytest.param("\ufeff(A,B,C);\n", [("line_1", "(A,B,C);")], id="byte_order_mark"),
    pytest.param("it\t0\n5\t(A,B,C);\t-3.5\n(B,\tA,C);\n",
                 [("5", "(A,B,C);"), ("line_3", "(B,\tA,C);")], id="tab_separated_row"),
])
def test_plain_newick_trees(text, trees):
    assert [(t.name, t.newick) for t in read_text(text)] == trees


def test_byte_order_mark_before_nexus_header():
    assert [t.name for t in read_text("\ufeff#NEXUS\nbegin trees; tree t = (A,B,C); end;")] == ["t"]


@pytest.mark.parametrize(("text", "message"), [
    pytest.param("#NEXUS\nbegin trees;\n  tree t = (A,B,C)\n", "line 3: the file ends inside",
                 id="missing_semicolon"),
    pytest.param("#NEXUS\nbegin trees;\n [note\n tree t = (A,B,C);\nend;\n",
                 "line 3: the file ends inside", id="unclosed_comment"),
    pytest.param("#NEXUS\nbegin trees;\n tree t = ('A,B,C);\nend;\n",
                 "line 3: the file ends inside", id="unclosed_quote"),
    pytest.param("#NEXUS\nbegin trees;\n\n translate 1 A B, 2 C;\nend;\n",
                 "line 4: the TRANSLATE entry '1 A B' is not one label and one name",
                 id="translate_three_words"),
    pytest.param("#NEXUS\nbegin trees;\n tree t (A,B,C);\nend;\n",
                 "line 3: tree 't' has no '=' after its name", id="tree_without_equals"),
    pytest.param("(A,B,C);\n(A,B", "line 2: the file ends inside the tree that starts on this "
                 "line (a cut-off file, a missing ';', or an unclosed comment or quote)",
                 id="cut_off_line"),
    pytest.param("(A,B,C);\n(A,\nB,\n", "line 2: the file ends inside the tree",
                 id="cut_off_over_lines"),
    pytest.param("(A,'B,C);\n(A,B,C);\n", "line 1: the file ends inside the tree",
                 id="plain_unclosed_quote"),
    pytest.param("(A,B,C);\n[ (\n(A,B,C);\n", "line 2: the file ends inside the tree",
                 id="plain_unclosed_comment"),
    pytest.param("it\tpsi\n0\t(A,B,C);\n10\t(A,B", "line 3: the tree does not end in ';' "
                 "(a cut-off file?)", id="cut_off_row"),
    pytest.param("\n\n#NEXUS\nbegin trees;\n tree t = (A,B,C)\n",
                 "line 5: the file ends inside", id="lines_counted_from_the_top"),
    pytest.param("\n\n(A,B,C);\n(A,B", "line 4: the file ends inside the tree",
                 id="plain_lines_counted_from_the_top"),
])
def test_unreadable_files_name_the_line(text, message):
    with pytest.raises(NexusError, match="^" + re.escape(message)):
        list(read_text(text))


@pytest.mark.parametrize(("head", "name"), [
    pytest.param(["#NEXUS\n", "begin trees;\n", "tree a = (A,B,C);\n"], "a", id="nexus"),
    pytest.param(["(A,\n", "B,C);\n"], "line_1", id="newick_over_lines"),
])
def test_trees_are_read_lazily(head, name):
    def lines():
        yield from head
        raise AssertionError("read past the first tree")

    assert next(read_lines(lines())).name == name


def test_pairwise_arguments_rooting_is_none_when_mixed():
    text = "#NEXUS\nbegin trees;\ntree a = [&R] (A,B,C);\ntree b = [&U] (A,B,C);\nend;\n"
    args = pairwise_arguments(read_text(text))
    assert (args.names, args.map_indices, args.rooted) == (["a", "b"], [0, 0], None)
    assert pairwise_arguments(list(read_text(text))[:1]).rooted is True


def test_quoted_labels_with_translate_and_names_holding_quotes():
    text = """#NEXUS
begin trees;
  translate 1 'say "hi"', 2 "It's", 3 'a b';
  tree one = (('1':1,"2":2):3,'3':4,D:5);
  tree two = (('1':1,'3':2):3,'2':4,"D":5);
end;
"""
    trees = list(read_text(text))
    args = pairwise_arguments(trees)
    assert len(args.translate_maps) == 1
    result = WRF_SNAP(args.names, iter(args.newicks), args.translate_maps, args.map_indices)
    assert result[2] == ["D", "It's", "a b", 'say "hi"']
    # Unrooted over four leaves: the one inner split differs (3 each), pendants 2 and 4 swap.
    assert matrix(result[1], 2, "<d")[0][1] == pytest.approx(3 + 3 + 2 + 2)
