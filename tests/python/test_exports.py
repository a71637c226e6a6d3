"""The exports of the with-snapshots functions: column order, the three layouts, leaf names."""

import struct

import numpy as np
import pytest

from conftest import KF_SNAP, RF_SNAP, WRF_SNAP, call, random_trees

SNAPSHOT_FUNCTIONS = pytest.mark.parametrize(
    "function", [RF_SNAP, WRF_SNAP, KF_SNAP], ids=["rf", "wrf", "kf"])

FIVE = ["((A:1,B:2):3,C:4,(D:5,E:6):7);", "((A,C),B,(D,E));"]


def test_five_leaf_presence_and_clades():
    names, matrix, leaves, n_bip, presence, clades = call(RF_SNAP, FIVE)
    assert names == ["t0", "t1"]
    assert leaves == ["A", "B", "C", "D", "E"]
    assert n_bip == 8
    assert clades == bytes([0x01, 0x02, 0x04, 0x08, 0x10, 0x18, 0x1A, 0x1C])
    assert presence == bytes([1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0])
    assert np.frombuffer(matrix, dtype="<u4").tolist() == [0, 2, 2, 0]


@pytest.mark.parametrize("function", [WRF_SNAP, KF_SNAP], ids=["wrf", "kf"])
def test_five_leaf_branch_lengths(function):
    _, _, _, n_bip, lengths, clades = call(function, FIVE)
    rows = np.frombuffer(lengths, dtype="<f8").reshape(2, n_bip)
    assert rows[0].tolist() == [1, 2, 4, 5, 6, 7, 0.0, 3]
    assert rows[1].tolist() == [0.0] * 8  # tree 1 holds splits but writes no length
    assert clades == bytes([0x01, 0x02, 0x04, 0x08, 0x10, 0x18, 0x1A, 0x1C])


def test_rooted_clades_are_the_clades_themselves():
    _, _, leaves, n_bip, presence, clades = call(RF_SNAP, ["((A,B),C);", "(A,(B,C));"],
                                                 rooted=True)
    assert leaves == ["A", "B", "C"]
    assert n_bip == 5
    assert clades == bytes([0x01, 0x02, 0x03, 0x04, 0x06])  # A, B, AB, C, BC in bitset order
    assert presence == bytes([1, 1, 1, 1, 0, 1, 1, 0, 1, 1])


@SNAPSHOT_FUNCTIONS
def test_sizes_follow_trees_columns_and_leaves(function):
    trees = random_trees(5, 9, 11)
    _, matrix, leaves, n_bip, columns, clades = call(function, trees + trees[:1],
                                                     names=[f"t{i}" for i in range(12)],
                                                     indices=[0] * 12)
    n = 10  # the iterator ends before the names do
    cell = 1 if function is RF_SNAP else 8
    assert len(matrix) == (4 if function is RF_SNAP else 8) * n * n
    assert n_bip >= len(leaves) == 11
    assert len(columns) == n * n_bip * cell
    assert len(clades) == n_bip * ((11 + 7) // 8)
    # Every pendant column is held by every tree; unrooted rows never hold leaf 0 but in its
    # own pendant column.
    width = (len(leaves) + 7) // 8
    rows = np.unpackbits(np.frombuffer(clades, np.uint8).reshape(n_bip, width), axis=1,
                         bitorder="little")[:, :len(leaves)]
    assert rows[:, 0].sum() == 1 and rows[0].tolist() == [1] + [0] * 10
    if function is RF_SNAP:
        table = np.frombuffer(columns, np.uint8).reshape(n, n_bip)
        pendant = rows.sum(axis=1) == 1
        assert np.all(table[:, pendant] == 1)


@SNAPSHOT_FUNCTIONS
def test_export_order_ignores_tree_order(function):
    trees = random_trees(9, 8, 10)
    first = call(function, trees)
    second = call(function, trees[::-1])
    assert first[2] == second[2] == sorted(first[2], key=str.encode)
    assert first[3] == second[3]
    assert first[5] == second[5]
    cell = 1 if function is RF_SNAP else 8
    width = first[3] * cell
    rows_first = [first[4][i * width:(i + 1) * width] for i in range(len(trees))]
    rows_second = [second[4][i * width:(i + 1) * width] for i in range(len(trees))]
    assert rows_first == rows_second[::-1]


def test_leaf_names_sorted_byte_wise_and_returned_equal():
    trees = ["((é,b),Z,(a,ü));", "((b,é),a,(Z,ü));"]
    names, _, leaves, *_ = call(RF_SNAP, trees, names=["één", "twee"])
    assert names == ["één", "twee"]
    assert leaves == sorted(["é", "b", "Z", "a", "ü"], key=str.encode)


def test_lengths_exported_bit_for_bit():
    trees = ["((A:-0.0,B:nan),C:inf,(D,E));", "((A,B),C,(D,E));"]
    _, _, _, n_bip, lengths, _ = call(WRF_SNAP, trees)
    values = [struct.unpack("<Q", lengths[8 * k:8 * k + 8])[0] for k in range(n_bip)]
    assert values[0] == 0x8000000000000000  # -0.0 kept
    assert values[2] == 0x7FF0000000000000  # +inf
    nan = values[1]
    assert nan & 0x7FF0000000000000 == 0x7FF0000000000000 and nan & 0xFFFFFFFFFFFFF


def test_nine_leaves_take_two_bytes_per_clade():
    taxa = [f"L{k}" for k in range(9)]
    tree = "(" + ",".join(taxa) + ");"
    _, _, leaves, n_bip, _, clades = call(RF_SNAP, [tree, tree])
    assert n_bip == 9
    assert len(clades) == 18
    assert clades[16:18] == bytes([0x00, 0x01])  # leaf 8 is bit 0 of the second byte


def test_matrices_follow_from_the_exported_table():
    # 600 trees: every matrix is over a MiB, large enough to be converted in parallel pieces.
    trees = random_trees(13, 600, 8)
    n = len(trees)
    _, rf_bytes, _, n_bip, presence_bytes, _ = call(RF_SNAP, trees)
    presence = np.frombuffer(presence_bytes, np.uint8).reshape(n, n_bip).astype(np.int64)
    expected_rf = presence @ (1 - presence).T + (1 - presence) @ presence.T
    assert np.array_equal(np.frombuffer(rf_bytes, dtype="<u4").reshape(n, n), expected_rf)

    _, wrf_bytes, _, n_bip, length_bytes, _ = call(WRF_SNAP, trees)
    lengths = np.frombuffer(length_bytes, dtype="<f8").reshape(n, n_bip)
    wrf = np.frombuffer(wrf_bytes, dtype="<f8").reshape(n, n)
    for i in range(0, n, 37):
        assert np.array_equal(wrf[i], np.abs(lengths - lengths[i]).sum(axis=1))
    kf = np.frombuffer(call(KF_SNAP, trees)[1], dtype="<f8").reshape(n, n)
    for i in range(0, n, 37):
        expected = np.sqrt(((lengths - lengths[i]) ** 2).sum(axis=1))
        assert np.allclose(kf[i], expected, rtol=1e-12, atol=1e-12)
