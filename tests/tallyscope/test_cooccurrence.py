"""Class co-occurrence: per-image class lists, the relations between classes, the heat
map and "duplicated.csv"."""
import os

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import seaborn as sns

from wendrel_utils import tallyscope as ts

NAMES = {0: "bg", 1: "person", 2: "car", 3: "bus", 4: "unused", 5: "bike"}
ROWS = [("b.png", 5), ("a.png", 2), ("b.png", 2), ("c.png", 1), ("a.png", 2)]


def frame(rows=ROWS):
    return pd.DataFrame(rows, columns=["img_name", "class_idx"])


def ones(n, cells):
    m = np.zeros(n)
    for cell in cells:
        m[cell] = 1.0
    return m


@pytest.fixture
def heat(files, saved, record):
    return {"heatmap": record(sns, "heatmap"), "title": record(plt, "title"), "subplots": record(plt, "subplots"),
            "saved": saved}


def test_whole_set_matrix_labels_and_duplicated_csv(heat):
    os.makedirs("out")
    c = ts.Computer(None, "QT", "C", NAMES)
    assert c.compute_2d(frame(), "out/run.png") is None
    assert c.dict_cls_comb_group_by_img_name == {"a.png": [2], "b.png": [2, 5], "c.png": [1]}
    assert list(c.dict_cls_comb_group_by_img_name) == ["a.png", "b.png", "c.png"]
    assert c.dict_cls_comb == {0: [], 1: [(1,)], 2: [(2,), (2, 5)], 3: [], 4: [], 5: [(2, 5)]}
    assert {k: sorted(v) for k, v in c.dict_cls_with.items()} == {0: [], 1: [1], 2: [2, 5], 3: [], 4: [], 5: [2, 5]}
    with open("out/duplicated.csv", "rb") as f:
        assert f.read() == b'img_name,cls_indices\nb.png,"[2, 5]"\n'

    (matrix,), kw = heat["heatmap"].calls[0]
    expected = ones((6, 6), [(1, 1), (2, 2), (2, 5), (5, 2), (5, 5)])
    assert matrix.dtype == np.float64 and np.array_equal(matrix, expected)
    names = ["bg", "person", "car", "bus", "unused", "bike"]
    assert kw.pop("cmap") is not None
    assert kw == {"mask": None, "vmax": 1.0, "center": 0, "square": True, "linewidths": 0.5, "cbar": False,
                  "xticklabels": names, "yticklabels": names}
    assert heat["title"].calls == [(("Correlations",), {"fontsize": 16, "x": 0.5, "y": 1.08})]  # "person", "unused"
    assert heat["subplots"].calls[0][1] == {"figsize": (12, 12)}
    assert heat["saved"].landed[0][0][0] == "out/run__possible_target_comb.png"
    assert matplotlib.rcParams["font.family"] == ["Malgun Gothic"]
    assert matplotlib.rcParams["axes.facecolor"] == "white" and matplotlib.rcParams["axes.grid"] is False


def test_one_class_row_and_its_place(heat):
    os.makedirs("out/image-wise")
    c = ts.Computer(None, "QT", "C", NAMES)
    c.compute_2d(frame(), "out/image-wise/run.png", 2)
    (row,), kw = heat["heatmap"].calls[0]
    assert np.array_equal(row, ones((1, 6), [(0, 2), (0, 5)]))
    assert kw["yticklabels"] == ["car"] and kw["xticklabels"][0] == "bg"
    assert heat["title"].calls == [(("Correlations",), {"fontsize": 16, "x": 0.5, "y": 1.3})]
    assert heat["saved"].landed[0][0][0] == "out/class-wise/002_car__possible_target_comb.png"
    assert os.path.exists("out/image-wise/duplicated.csv")  # beside save_name, not in the class-wise folder
    c.compute_2d(frame(), "out/image-wise/run.png", 4)  # a named class without rows: an all-zero row
    assert not heat["heatmap"].calls[1][0][0].any()
    with pytest.raises(KeyError):
        c.compute_2d(frame(), "out/image-wise/run.png", 9)
    assert len(heat["subplots"].calls) == 2  # the unknown class fails before its figure


def test_segmentation_sets_never_chart_the_background(heat):
    c = ts.Computer(None, "QT", "SS", NAMES)
    c.compute_2d(frame([("a", 0), ("a", 1), ("b", 3)]), "run.png")
    (matrix,), kw = heat["heatmap"].calls[0]
    assert matrix.shape == (5, 5) and np.array_equal(matrix, ones((5, 5), [(0, 0), (2, 2)]))
    assert kw["xticklabels"] == ["person", "car", "bus", "unused", "bike"]
    c.compute_2d(frame(), "run.png", 1)
    row = heat["heatmap"].calls[1][0][0]
    assert np.array_equal(row, ones((1, 5), [(0, 0)]))  # class 1 met class 0, which is not drawn
    assert not os.path.exists("duplicated.csv")


def test_the_first_call_rows_stay_for_the_life_of_the_computer(heat):
    c = ts.Computer(None, "QT", "OD", NAMES)
    c.compute_2d(frame([("a", 3)]), "run.png", 3)
    c.compute_2d(frame(), "run.png")
    assert np.array_equal(heat["heatmap"].calls[1][0][0], ones((6, 6), [(3, 3)]))
    assert c.dict_cls_comb_group_by_img_name == {"a": [3]}
    with pytest.raises(KeyError):  # the grouping itself still runs on every call
        c.compute_2d(pd.DataFrame({"img": ["a"], "class_idx": [1]}), "run.png")


def test_relations_are_attached_only_when_built_whole(heat):
    c = ts.Computer(None, "QT", "OD", {0: "a", 1: "b"})
    with pytest.raises(KeyError):
        c.compute_2d(frame([("x", 0), ("y", 1), ("y", 7)]), "run.png")
    assert not hasattr(c, "dict_cls_comb") and not hasattr(c, "dict_cls_with")
    assert heat["heatmap"].calls == []


@pytest.mark.parametrize("n, side", [(10, 12), (50, 12), (51, 13), (54, 14), (58, 14), (141, 35), (142, 36),
                                     (300, 36)])
def test_figure_side(heat, n, side):
    ts.Computer(None, "QT", "OD", {i: "n" for i in range(n)}).compute_2d(frame([("a", 0)]), "run.png")
    assert heat["subplots"].calls[0][1] == {"figsize": (side, side)}


@pytest.mark.parametrize("longest, y", [(1, 1.04), (5, 1.04), (6, 1.08), (10, 1.08), (25, 1.2)])
def test_title_height_follows_the_longest_charted_name(heat, longest, y):
    names = {0: "x" * 40, 1: "ab", 2: "y" * longest}
    ts.Computer(None, "QT", "SS", names).compute_2d(frame([("a", 1)]), "run.png")  # class 0 is not charted
    assert heat["title"].calls[0][1]["y"] == pytest.approx(y)


def test_without_a_folder_everything_stays_in_the_current_directory(files, saved):
    c = ts.Computer(None, "QT", "C", NAMES)
    c.compute_2d(frame(), "run.png")
    c.compute_2d(frame(), "run.png", 5)
    assert os.path.exists("duplicated.csv")
    assert [args[0] for args, _ in saved.landed] == ["run__possible_target_comb.png", "005_bike__possible_target_comb.png"]


def test_an_empty_selection(heat):
    c = ts.Computer(None, "QT", "C", NAMES)
    c.compute_2d(frame([]), "run.png")
    assert open("duplicated.csv").read() == "img_name,cls_indices\n"
    assert not heat["heatmap"].calls[0][0][0].any()


def test_detection_sets_write_no_list(heat):
    ts.Computer(None, "QT", "OD", NAMES).compute_2d(frame(), "run.png")
    assert not os.path.exists("duplicated.csv")


def test_a_real_chart_is_written(files):
    c = ts.Computer(None, "QT", "C", NAMES)
    c.compute_2d(frame(), "real.png")
    with open("real__possible_target_comb.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
