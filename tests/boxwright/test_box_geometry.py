"""Box overlap under the inclusive pixel convention: exact values and Python result types."""
import numpy as np
import pytest

from wendrel_utils import boxwright as bw

PAIRS = [
    # bbox1, bbox2, overlapped, inter, union, iou
    ([0, 0, 9, 9], [0, 0, 9, 9], True, 100, 100.0, 1.0),
    ([0, 0, 9, 9], [9, 0, 19, 9], True, 10, 200.0, 0.05),
    ([0, 0, 9, 9], [0, 0, 19, 19], True, 100, 400.0, 0.25),
    ([5, 5, 5, 5], [5, 5, 5, 5], True, 1, 1.0, 1.0),
    ([0, 0, 9, 9], [10, 0, 19, 9], False, 0, 200.0, 0),
    ([0, 0, 9, 9], [20, 20, 29, 29], False, 100, 100.0, 0),
]


@pytest.mark.parametrize("b1, b2, overlapped, inter, union, iou", PAIRS)
def test_pairs_give_exact_values_and_types(b1, b2, overlapped, inter, union, iou):
    assert bw.is_overlapped(b1, b2) is overlapped
    got_inter = bw.calc_inter(b1, b2)
    assert got_inter == inter and type(got_inter) is int  # integer boxes, integer areas, no clamping
    got_union = bw.calc_union(b1, b2, got_inter)
    assert got_union == union and type(got_union) is float
    got = bw.calc_iou(b1, b2)
    assert got == iou and type(got) is (float if overlapped else int)
    assert bw.calc_iou(b2, b1) == got


def test_area_counts_both_edges_and_ignores_extra_elements():
    assert bw.calc_area([0, 0, 9, 9]) == 100
    assert bw.calc_area([0, 0, 9, 9, 3, 0.7]) == 100
    assert bw.calc_area([5, 5, 5, 5]) == 1
    assert type(bw.calc_area([0.0, 0, 9, 9])) is float


def test_numpy_rows_keep_numpy_arithmetic():
    row = np.array([0, 0, 9, 9], dtype=np.float32)
    area = bw.calc_area(row)
    assert type(area) is type(row[2] - row[0] + 1) and area == 100
    inter = bw.calc_inter(row, np.array([9, 0, 19, 9], dtype=np.int64))
    assert type(inter) is type(row[2] - np.int64(9) + 1) and inter == 10
    assert bw.calc_iou(row, np.array([9.0, 0, 19, 9])) == 10 / 200.0


def test_errors_reach_the_caller():
    with pytest.raises(IndexError):
        bw.calc_area([0, 0, 9])
    # A box that stays apart on the first test is never read further.
    assert bw.is_overlapped([20, 0], [0, 0, 9, 9]) is False
    # Malformed boxes that pass the overlap test can have a zero union.
    with pytest.raises(ZeroDivisionError):
        bw.calc_iou([-2, -2, -2, 0], [-2, 0, 1, -2])
    with pytest.raises(TypeError):
        bw.calc_iou([0, 0, 9, 9])


def test_calc_iou_reads_its_helpers_at_call_time(monkeypatch):
    monkeypatch.setattr(bw, "calc_inter", lambda b1, b2: 50)
    assert bw.calc_iou([0, 0, 9, 9], [0, 0, 9, 9]) == 50 / 150.0
    monkeypatch.setattr(bw, "is_overlapped", lambda b1, b2: False)
    assert bw.calc_iou([0, 0, 9, 9], [0, 0, 9, 9]) == 0
    monkeypatch.delattr(bw, "is_overlapped")
    with pytest.raises(NameError):
        bw.calc_iou([0, 0, 9, 9], [0, 0, 9, 9])
