"""Quantity charts: the class histogram and the per-image target counts, for the whole
selection and per class, on a fixture whose counts are known."""
import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import seaborn as sns
from natsort import natsorted

from wendrel_utils import tallyscope as ts

NAMES = {0: "car", 1: "person", 2: "bike"}
# a: car x2, person; b: car; c: bike x3, person; d: car
ROWS = [("c.png", 2), ("a.png", 0), ("a.png", 0), ("b.png", 0), ("c.png", 2), ("a.png", 1), ("c.png", 2),
        ("c.png", 1), ("d.png", 0)]


def frame(rows=ROWS):
    return pd.DataFrame(rows, columns=["img_name", "class_idx"])


def titles(rec):
    return [(args[0], kwargs) for args, kwargs in rec.calls]


@pytest.fixture
def charts(files, saved, record):
    return {"title": record(plt, "title"), "figure": record(plt, "figure"), "bar": record(plt, "bar"),
            "text": record(plt, "text"), "xticks": record(plt, "xticks"), "xlim": record(plt, "xlim"),
            "ylim": record(plt, "ylim"), "axvline": record(plt, "axvline"), "displot": record(sns, "displot"),
            "plot": record(plt, "plot"), "saved": saved}


def test_whole_selection_titles_files_and_counts(charts):
    c = ts.Computer(None, "QT", "OD", NAMES)
    assert c.compute_1d(frame(), "out/run.png") is None
    assert titles(charts["title"]) == [
        ("Histogram of Target Class - (4 image / 9 Bbox)", {"fontsize": 16, "y": 1.03}),
        ("Sorted Count", {"fontsize": 16, "y": 1.03}),
        ("Distribution of Number of Targets per Image - (4 image / 9 Bbox)", {"fontsize": 16}),
    ]
    assert [args[0] for args, _ in charts["saved"].landed] == [
        "out/run_histogram_of_target_classes.png", "out/run_target_count_on_image_sorted.png",
        "out/run_target_count_on_image.png"]
    assert c.dict_possible_cls_cnt_on_one_img == {0: [2, 1, 1], 1: [1, 1], 2: [3]}

    (x, heights), kw = charts["bar"].calls[0]
    assert list(x) == [0, 1, 2] and [int(h) for h in heights] == [4, 2, 3]
    assert kw == {"align": "center", "color": "#2f7408"}
    assert charts["figure"].calls[0][1] == {"figsize": (16, 12)}
    (tx, ty, label), kw = charts["text"].calls[0]
    assert (tx, int(ty), label) == (0, 4, "max: 4\n")
    assert kw == {"fontsize": 14, "color": "red", "horizontalalignment": "center", "verticalalignment": "bottom"}
    (positions,), kw = charts["xticks"].calls[0]
    assert list(positions) == list(range(-3, 6)) and kw["rotation"] == 90
    assert kw["labels"] == ["", "", "", "[0] car", "[1] person", "[2] bike", "", "", ""]
    assert charts["xlim"].calls[0][0] == pytest.approx((-0.24, 2.16))
    assert charts["ylim"].calls[0][0] == pytest.approx((0, 4.32))

    # sorted counts [1, 1, 3, 4]: the dot chart and its max label
    (dots, marker), _ = charts["plot"].calls[0]
    assert list(dots) == [1, 1, 3, 4] and marker == "."
    assert charts["text"].calls[1][0][:3] == (3, 4, "max: 4\n")
    # distribution: stride 1 for 4, ticks -7..7, 4 bins; only the 90 % mark exists (at 4)
    (data,), kw = charts["displot"].calls[0]
    assert list(data) == [1, 1, 3, 4]
    assert kw == {"stat": "probability", "kde": True, "bins": 4, "color": "#2f7408", "height": 10, "aspect": 1.2}
    (ticks,), kw = charts["xticks"].calls[1]
    assert list(ticks) == [v + 0.5 for v in range(-7, 8)]
    assert kw["labels"] == [""] * 7 + [str(v) for v in range(8)]
    assert [(a, k) for a, k in charts["axvline"].calls] == [((4,), {"color": "b", "ls": "--"})]
    assert charts["xlim"].calls[1][0] == pytest.approx((-0.2, 4.2))
    assert matplotlib.rcParams["font.family"] == ["Malgun Gothic"]


def test_per_class_charts_read_the_whole_selection(charts):
    c = ts.Computer(None, "QT", "OD", NAMES)
    c.compute_1d(frame(), "out/image-wise/run.png")
    charts["title"].calls.clear()
    charts["saved"].calls.clear()
    # the per-class call's own rows only enter the row count of the title
    c.compute_1d(frame(ROWS[:4]), "out/image-wise/run.png", 0)
    assert titles(charts["title"]) == [
        ("Sorted Count - car (4/4  -  100.00%)", {"fontsize": 16, "y": 1.05}),
        ("Distribution of Number of Targets Appearning in One Image per Class - car (4/4  -  100.00%)",
         {"fontsize": 16, "y": 1.05}),
    ]
    assert [args[0] for args, _ in charts["saved"].landed] == [
        "out/class-wise/000_car_target_count_on_image_per_class_sorted.png",
        "out/class-wise/000_car_target_count_on_image_per_class.png"]
    # class 0 counts [1, 1, 2]: the 90 % mark at 2
    assert charts["axvline"].calls == [((4,), {"color": "b", "ls": "--"}), ((2,), {"color": "b", "ls": "--"})]
    c.compute_1d(frame(), "out/image-wise/run.png", 1)
    assert charts["title"].calls[-1][0][0].endswith("person (2/9  -  22.22%)")
    assert len(charts["axvline"].calls) == 2  # counts [1, 1] are all the same: no marks


def test_per_class_on_a_fresh_computer_builds_from_its_rows(charts):
    c = ts.Computer(None, "QT", "C", {i: f"k{i}" for i in range(6)})
    only_3 = frame([("a", 3), ("b", 3), ("b", 3)])
    c.compute_1d(only_3, "run.png", 3)
    assert c.dict_possible_cls_cnt_on_one_img == {0: [], 1: [], 2: [], 3: [1, 2], 4: [], 5: []}
    assert titles(charts["title"])[0] == ("Sorted Count - k3 (3/3  -  100.00%)", {"fontsize": 16, "y": 1.05})
    n_saved = len(charts["saved"].calls)
    assert c.compute_1d(frame([("a", 5)]), "run.png", 5) is None  # the attribute exists: class 5 has no counts
    assert len(charts["saved"].calls) == n_saved


def test_an_application_grouping_is_used_when_present(charts):
    c = ts.Computer(None, "QT", "OD", NAMES)
    c.dict_cls_cnt_group_by_img_name = {("x", 1): 5, ("y", 1): 2, ("y", 0): 1}
    c.compute_1d(frame(), "run.png", 1)
    assert c.dict_possible_cls_cnt_on_one_img == {0: [1], 1: [5, 2], 2: []}
    assert list(charts["plot"].calls[0][0][0]) == [2, 5]


def test_a_class_without_counts_draws_nothing(files, saved):
    matplotlib.rcParams["font.family"] = ["sans-serif"]
    c = ts.Computer(None, "QT", "OD", NAMES)
    c.compute_1d(frame([("a", 0)]), "run.png", 2)
    assert saved.calls == [] and matplotlib.rcParams["font.family"] == ["sans-serif"]
    with pytest.raises(KeyError):
        c.compute_1d(frame(), "run.png", 9)


@pytest.mark.parametrize("n, size", [(10, (16, 12)), (64, (16, 12)), (65, (17, 13)), (80, (20, 14)),
                                     (100, (25, 17)), (144, (36, 22)), (200, (36, 28))])
def test_histogram_figure_size(charts, n, size):
    c = ts.Computer(None, "QT", "C", {i: str(i) for i in range(n)})
    c.compute_1d(frame([("a", 0), ("b", 1)]), "run.png")
    assert charts["figure"].calls[0][1] == {"figsize": size}


def test_segmentation_sets_skip_the_background_bar(charts):
    c = ts.Computer(None, "QT", "SS", NAMES)
    c.compute_1d(frame([("a", 0), ("a", 0), ("a", 0), ("a", 1), ("b", 2)]), "run.png")
    (x, heights), _ = charts["bar"].calls[0]
    assert list(x) == [1, 2] and [int(h) for h in heights] == [1, 1]
    assert charts["text"].calls[0][0][:3] == (0, 3, "max: 3\n")  # class 0 still counts for the largest
    assert charts["xlim"].calls[0][0] == pytest.approx((1 - 0.24, 2.16))
    assert titles(charts["title"])[0][0] == "Histogram of Target Class - (2 image / 5 Blob)"
    assert charts["text"].calls[1][0][:2] == (2, 4)  # one unit right of the last dot


def test_detection_names_not_starting_at_zero_fail_before_the_histogram_is_saved(files, saved):
    c = ts.Computer(None, "QT", "OD", {1: "a", 2: "b"})
    with pytest.raises((IndexError, KeyError)):
        c.compute_1d(frame([("a", 1)]), "run.png")
    assert saved.calls == []


@pytest.mark.parametrize("bad", [3, -1, -7])
def test_a_class_outside_the_names_fails_before_drawing_and_keeps_the_earlier_counts(files, saved, bad):
    c = ts.Computer(None, "QT", "OD", NAMES)
    c.compute_1d(frame(), "run.png")
    before = c.dict_possible_cls_cnt_on_one_img
    saved.calls.clear()
    with pytest.raises((IndexError, KeyError)):
        c.compute_1d(frame(ROWS + [("e.png", bad)]), "run.png")
    assert saved.calls == [] and c.dict_possible_cls_cnt_on_one_img is before


def test_an_empty_selection_saves_the_histogram_then_fails(files, saved):
    c = ts.Computer(None, "QT", "OD", NAMES)
    with pytest.raises(ValueError):
        c.compute_1d(frame([]), "run.png")
    assert [args[0] for args, _ in saved.landed] == ["run_histogram_of_target_classes.png"]
    assert c.dict_possible_cls_cnt_on_one_img == {0: [], 1: [], 2: []}


@pytest.mark.parametrize("convert", [
    lambda df: df.astype({"class_idx": object}),
    lambda df: df.astype({"img_name": "string"}),
    lambda df: df.astype({"class_idx": "int8"}),
])
def test_other_column_types_count_the_same(files, saved, convert):
    rng = np.random.default_rng(1)
    rows = [(f"im{rng.integers(0, 40)}", int(rng.integers(0, 3))) for _ in range(300)]
    plain, other = ts.Computer(None, "QT", "OD", NAMES), ts.Computer(None, "QT", "OD", NAMES)
    plain.compute_1d(frame(rows), "a.png")
    other.compute_1d(convert(frame(rows)), "b.png")
    assert plain.dict_possible_cls_cnt_on_one_img == other.dict_possible_cls_cnt_on_one_img


def test_counts_match_pandas_on_random_rows(files, saved):
    rng = np.random.default_rng(2)
    names = [f"img_{i}" for i in rng.permutation(500)] + ["Ä", "a", "B", "é", "z10", "z9"]
    rows = [(names[rng.integers(0, len(names))], int(rng.integers(0, 12))) for _ in range(4000)]
    df = frame(rows)
    c = ts.Computer(None, "QT", "OD", {i: f"k{i}" for i in range(12)})
    c.compute_1d(df, "run.png")
    expected = {i: [] for i in range(12)}
    for (_, cls), count in df.groupby("img_name")["class_idx"].value_counts().items():
        expected[cls].append(count)
    assert c.dict_possible_cls_cnt_on_one_img == expected
    c2 = ts.Computer(None, "QT", "OD", {i: f"k{i}" for i in range(12)})
    c2.compute_2d(df, "run.png")
    lists = df.groupby("img_name")["class_idx"].unique().apply(natsorted).to_dict()
    assert list(c2.dict_cls_comb_group_by_img_name) == list(lists)
    assert c2.dict_cls_comb_group_by_img_name == {k: [int(v) for v in vs] for k, vs in lists.items()}
