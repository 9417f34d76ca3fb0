"""Aspect-ratio charts: the over-one ratios on the normal density with their three- and
four-deviation groups, and the reciprocal-ratio density with its outlier limits and its
deterministic sampling; worked examples with known titles, cross-checked against NumPy."""
import inspect
import math
import os

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import seaborn as sns
from scipy.stats import norm

from wendrel_utils import tallyscope as ts

NAMES = {0: "dog", 2: "car", 5: "traffic Light"}


def computer(kind="OD", names=NAMES):
    return ts.Computer(None, "AR", kind, dict(names))


def boxes(rows, numer="height_mbr", denom="width_mbr"):
    return pd.DataFrame(rows, columns=[numer, denom])


@pytest.fixture
def charts(files, saved, record):
    return {"title": record(plt, "title"), "plot": record(plt, "plot"), "figure": record(plt, "figure"),
            "xticks": record(plt, "xticks"), "yticks": record(plt, "yticks"), "xlim": record(plt, "xlim"),
            "ylim": record(plt, "ylim"), "xlabel": record(plt, "xlabel"), "ylabel": record(plt, "ylabel"),
            "cla": record(plt, "cla"), "kdeplot": record(sns, "kdeplot", passthrough=False), "saved": saved}


def title_of(rec):
    (text,), kwargs = rec.calls[-1]
    assert kwargs == {"fontsize": 16}
    return text


def test_the_aspect_methods_and_their_binding():
    for name in ("compute_aspect_ratio_1d", "compute_aspect_ratio_2d"):
        assert str(inspect.signature(getattr(ts.Computer, name))) == \
            "(self, df_selected, numer_col_name, denom_col_name, save_name, class_idx=-1)"
    c = computer()
    assert c.compute_1d == c.compute_aspect_ratio_1d and c.compute_2d == c.compute_aspect_ratio_2d


# ---- the distribution -----------------------------------------------------------------------
def distribution_reference(numer, denom):
    """Points and title numbers of the distribution, from the steps with NumPy and SciPy."""
    numer, denom = np.asarray(numer, float), np.asarray(denom, float)
    valid = (numer != 0) & (denom != 0)
    ratio = numer[valid] / (denom[valid] + 1e-15)
    over = ratio[ratio >= 0.99999999]
    s_all = ratio.std()
    pdf = norm.pdf((over - ratio.mean()) / (s_all if s_all != 0 else 20))
    m, s = over.mean(), over.std()
    group = np.zeros(len(over), np.int32)
    group[over > m + 3 * s] = 1
    group[over > m + 4 * s] = 2
    p0 = round(np.mean(group == 0) * 100, 2)
    p1 = round(np.mean(group == 1) * 100, 2)
    counts = [int((group == g).sum()) for g in range(3)]
    return over, pdf, group, counts, (p0, p1, 100 - (p0 + p1))


def test_three_hundred_ratios(charts):
    ratios = np.r_[np.linspace(1, 1.2, 299), 9.0]  # one beyond four deviations, none between
    df = boxes(np.c_[ratios * 20, np.full(300, 20)], "width_mbr", "height_mbr")
    assert computer().compute_1d(df, "width_mbr", "height_mbr", "out.png") is None
    assert title_of(charts["title"]) == "Bbox (299, 99.67%)  /  (0, 0.00%)  /  (1, 0.33%)"
    calls = charts["plot"].calls
    assert [a[2] for a, _ in calls] == ["g.", "y.", "r."] and all(kw == {} for _, kw in calls)
    assert [len(a[0]) for a, _ in calls] == [299, 0, 1]
    over, pdf, group, _, _ = distribution_reference(df["width_mbr"], df["height_mbr"])
    for g, (args, _) in enumerate(calls):
        np.testing.assert_array_equal(args[0], over[group == g])
        np.testing.assert_array_equal(args[1], pdf[group == g])
    assert charts["figure"].calls == [((), {"figsize": (12, 12)})]
    assert charts["saved"].landed == [(("out.png",), {"bbox_inches": "tight", "format": "png"})] and charts["cla"].calls == []


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_distribution_matches_the_steps(charts, seed):
    rng = np.random.default_rng(seed)
    w = rng.integers(0, 60, 2000)  # zeros are dropped
    h = np.maximum(rng.integers(1, 40, 2000) * rng.choice([1, 1, 1, 3], 2000), 1)
    computer().compute_1d(boxes(np.c_[w, h], "width_mbr", "height_mbr"), "width_mbr", "height_mbr", "out.png")
    over, pdf, group, counts, p = distribution_reference(w, h)
    assert title_of(charts["title"]) == "Bbox " + "  /  ".join(f"({c}, {v:.2f}%)" for c, v in zip(counts, p))
    for g, (args, _) in enumerate(charts["plot"].calls):
        np.testing.assert_array_equal(args[0], over[group == g])
        np.testing.assert_array_equal(args[1], pdf[group == g])


def test_a_square_counts_in_both_orientations(charts):
    df = boxes([(2, 2), (4, 2), (0, 5)], "width_mbr", "height_mbr")
    c = computer()
    c.compute_1d(df, "width_mbr", "height_mbr", "a.png")
    c.compute_1d(df, "height_mbr", "width_mbr", "b.png")
    firsts = [args[0] for args, _ in charts["plot"].calls[0::3]]
    assert [len(x) for x in firsts] == [2, 1]
    assert firsts[1][0] == pytest.approx(1) and firsts[1][0] < 1  # 2 / (2 + 1e-15)
    assert [a[0] for a, _ in charts["xlabel"].calls] == ["Width/Height", "Height/Width"]


def test_heights_use_all_ratios_and_groups_the_over_one_ratios(charts):
    df = boxes([(10, 20), (10, 20), (20, 20), (40, 20)], "width_mbr", "height_mbr")  # 0.5, 0.5, 1, 2
    computer().compute_1d(df, "width_mbr", "height_mbr", "out.png")
    (x, y, _), _ = charts["plot"].calls[0]
    all_ratios = np.array([0.5, 0.5, 1, 2]) / (1 + 1e-15 / 20)
    z = (x - all_ratios.mean()) / np.array([0.5, 0.5, 1, 2]).std()
    np.testing.assert_allclose(y, norm.pdf(z))
    assert np.array([0.5, 0.5, 1, 2]).std() == pytest.approx(0.6124, abs=1e-4)
    assert len(x) == 2  # mean 1.5, deviation 0.5: both in group 0


def test_images_of_one_size(charts):
    df = pd.DataFrame({"width_image": [640] * 5, "height_image": [480] * 5})
    c = computer()
    c.compute_1d(df, "width_image", "height_image", "out.png")
    assert title_of(charts["title"]) == "Image (5, 100.00%)  /  (0, 0.00%)  /  (0, 0.00%)"
    r = 640 / (480 + 1e-15)
    assert [(a, kw) for a, kw in charts["plot"].calls] == [
        ((r, norm.pdf(0), "y*"), {"markersize": 24}), ((r, norm.pdf(0), "g."), {"markersize": 10})]
    assert charts["xlim"].calls[0][0] == pytest.approx((-0.06, 2.06))
    assert charts["ylim"].calls[0][0] == pytest.approx((-0.06, 2.06))
    charts["saved"].calls.clear()
    assert c.compute_1d(df, "height_image", "width_image", "out.png") is None  # no ratio of one or more
    assert charts["saved"].calls == []


def test_ticks_and_limits_from_the_largest_ratio(charts):
    df = boxes([(24, 10), (10, 10), (11, 10)], "width_mbr", "height_mbr")  # largest 2.4: ceiling 3
    computer().compute_1d(df, "width_mbr", "height_mbr", "out.png")
    (ticks,), kwargs = charts["xticks"].calls[0]
    assert list(ticks) == list(range(-5, 6))  # stride 1 for 3, up to 2 x 3 exclusive
    assert kwargs == {"labels": [""] * 5 + [str(v) for v in range(6)]}
    assert charts["xlim"].calls == [((pytest.approx(-0.09), pytest.approx(3.09)), {})]
    assert charts["ylim"].calls == []


def test_a_failing_axis_layout_is_passed_over(charts):
    df = boxes([(np.inf, 1), (2, 1)], "width_mbr", "height_mbr")  # no ceiling of an infinite ratio
    computer().compute_1d(df, "width_mbr", "height_mbr", "out.png")
    assert charts["xticks"].calls == [] and charts["saved"].landed[0][0] == ("out.png",)


@pytest.mark.parametrize("kind, numer, class_idx, prefix, label", [
    ("OD", "height_mbr", -1, "Bbox", "Height/Width"), ("SS", "width_mar", -1, "MAR", "Width/Height"),
    ("SS", "height_mbr", -1, "MBR", "Height/Width"), ("OD", "width_image", -1, "Image", "Width/Height"),
    ("SS", "height_image", -1, "Image", "Height/Width"), ("OD", "height_mbr", 2, "Car", "Height/Width"),
    ("OD", "height_mbr", 5, "Traffic light", "Height/Width"), ("C", "height_mbr", -1, "Image", "Height/Width"),
])
def test_distribution_prefix_and_label(charts, kind, numer, class_idx, prefix, label):
    computer(kind).compute_1d(boxes([(30, 10), (20, 10)], numer, "d"), numer, "d", "out.png", class_idx)
    assert title_of(charts["title"]).startswith(prefix + " (2, 100.00%)")
    assert charts["xlabel"].calls == [((label,), {})]
    assert charts["ylabel"].calls == [(("Probability Density",), {})]


@pytest.mark.parametrize("rows", [[], [(0, 5), (5, 0)], [(1, 2), (3, 7)]])
def test_distribution_of_nothing_writes_nothing(files, saved, rows):
    figures = plt.get_fignums()
    assert computer().compute_1d(boxes(rows), "height_mbr", "width_mbr", "out.png") is None
    assert saved.calls == [] and plt.get_fignums() == figures


# ---- the scatter ----------------------------------------------------------------------------
def test_scatter_example(charts):
    df = boxes([(20, 20)] * 15 + [(100, 10)])
    assert computer().compute_2d(df, "height_mbr", "width_mbr", "out.png") is None
    assert title_of(charts["title"]) == "Bbox (<= 9.0)  -  (15, 93.75%)  /  (1, 6.25%)"
    (guide_x, guide_y, fmt), kwargs = charts["plot"].calls[0]
    np.testing.assert_array_equal(guide_x, np.arange(1 / 9, 9, 0.05))
    np.testing.assert_array_equal(guide_y, 1 / np.arange(1 / 9, 9, 0.05))
    assert fmt == "m--" and kwargs == {}
    (), kde = charts["kdeplot"].calls[0]
    assert set(kde) == {"x", "y", "fill", "cmap", "warn_singular"}
    assert kde["fill"] is True and kde["warn_singular"] is False and kde["cmap"].name == "rocket_r"
    np.testing.assert_array_equal(kde["x"], np.full(15, 20 / (20 + 1e-15)))
    for axis in ("xticks", "yticks"):
        (ticks,), _ = charts[axis].calls[0]
        assert list(ticks) == list(range(10))
    assert charts["xlim"].calls == [((pytest.approx(-0.27), pytest.approx(9.27)), {})]
    assert charts["ylim"].calls == charts["xlim"].calls
    assert charts["xlabel"].calls == [(("Width/Height",), {"fontsize": 12})]
    assert charts["ylabel"].calls == [(("Height/Width",), {"fontsize": 12})]
    assert charts["figure"].calls == [((), {"figsize": (12, 12)})]
    assert charts["saved"].landed == [(("out.png",), {"bbox_inches": "tight", "format": "png"})] and charts["cla"].calls == []


def test_one_square_box(charts):
    computer().compute_2d(boxes([(30, 30)]), "height_mbr", "width_mbr", "out.png")
    assert title_of(charts["title"]) == "Bbox (<= 1.0)  -  (1, 100.00%)  /  (0, 0.00%)"
    assert len(charts["plot"].calls[0][0][0]) == 0  # the guide runs from 1 to 1: empty
    assert list(charts["xticks"].calls[0][0][0]) == [0, 1]
    assert charts["xlim"].calls == [((pytest.approx(-0.03), pytest.approx(1.03)), {})]
    assert charts["saved"].landed[0][0] == ("out.png",)


def test_square_images_of_one_size(charts):
    df = pd.DataFrame({"height_image": [256] * 3, "width_image": [256] * 3})
    computer().compute_2d(df, "height_image", "width_image", "out.png")
    assert title_of(charts["title"]) == "Image (<= 1.0)  -  (3, 100.00%)  /  (0, 0.00%)"
    r = 256 / (256 + 1e-15)
    assert [(a, kw) for a, kw in charts["plot"].calls[1:]] == [
        ((r, r, "y*"), {"markersize": 24}), ((r, r, "g."), {"markersize": 10}),
        ((r, r, "y*"), {"markersize": 24}), ((r, r, "g."), {"markersize": 10})]
    assert charts["kdeplot"].calls == []
    assert list(charts["xticks"].calls[0][0][0]) == [0, 1] and list(charts["yticks"].calls[0][0][0]) == [0, 1]
    # square images of several sizes take the density
    computer().compute_2d(pd.DataFrame({"height_image": [256, 128], "width_image": [256, 128]}), "height_image",
                          "width_image", "out.png")
    assert len(charts["kdeplot"].calls) == 1


@pytest.mark.parametrize("rows", [[], [(0, 3), (4, 0)], [(20, 10)], [(10, 20), (5, 30)]])
def test_scatter_of_nothing_writes_nothing(files, saved, rows):
    figures = plt.get_fignums()
    assert computer().compute_2d(boxes(rows), "height_mbr", "width_mbr", "out.png") is None
    assert saved.calls == [] and plt.get_fignums() == figures
    # images of one size that is not square: one side is empty
    df = pd.DataFrame({"height_image": [480] * 2, "width_image": [640] * 2})
    assert computer().compute_2d(df, "height_image", "width_image", "out.png") is None


def test_limits_per_side(charts):
    # a ratio equal to its side's limit stays: 64 / (32 + 1e-15) is exactly 2
    rows = [(32, 32)] * 100 + [(32, 64)]
    computer().compute_2d(boxes(rows), "height_mbr", "width_mbr", "a.png")
    assert title_of(charts["title"]) == "Bbox (<= 2.0)  -  (101, 100.00%)  /  (0, 0.00%)"
    # a ratio above its own side's limit (2) is removed, though below the larger limit (6)
    rows = [(10, 10)] * 100 + [(4, 10)] + [(60, 10)] * 10
    computer().compute_2d(boxes(rows), "height_mbr", "width_mbr", "b.png")
    assert title_of(charts["title"]) == "Bbox (<= 6.0)  -  (110, 99.10%)  /  (1, 0.90%)"


def scatter_reference(numer, denom):
    numer, denom = np.asarray(numer, float), np.asarray(denom, float)
    valid = (numer != 0) & (denom != 0)
    xy = numer[valid] / (denom[valid] + 1e-15)
    yx = denom[valid] / (numer[valid] + 1e-15)
    t_xy, t_yx = xy[xy >= 0.99999999], yx[yx >= 0.99999999]
    l_xy, l_yx = math.ceil(t_xy.mean() + 3 * t_xy.std()), math.ceil(t_yx.mean() + 3 * t_yx.std())
    keep = ~((xy > l_xy) | (yx > l_yx))
    return yx[keep], xy[keep], max(l_xy, l_yx), round(np.mean(keep) * 100.0, 2), int((~keep).sum())


@pytest.mark.parametrize("seed", [0, 1])
def test_scatter_matches_the_steps(charts, seed):
    rng = np.random.default_rng(seed)
    h, w = rng.integers(0, 90, 3000), rng.integers(0, 50, 3000)
    computer().compute_2d(boxes(np.c_[h, w]), "height_mbr", "width_mbr", "out.png")
    x, y, limit, prob, removed = scatter_reference(h, w)
    assert title_of(charts["title"]) == \
        f"Bbox (<= {limit:.1f})  -  ({len(x)}, {prob:.2f}%)  /  ({removed}, {100 - prob:.2f}%)"
    (), kde = charts["kdeplot"].calls[0]
    np.testing.assert_array_equal(kde["x"], x)
    np.testing.assert_array_equal(kde["y"], y)


def long_selection(n):
    """n boxes, all kept, with distinct ratios in [1, 1.1) in shuffled order."""
    numer = 1000 + np.random.default_rng(n).permutation(n) * (100 / n)
    return boxes(np.c_[numer, np.full(n, 1000)])


@pytest.mark.parametrize("n, every", [(20000, None), (20001, 1), (40001, 2)])
def test_density_sampling(charts, n, every):
    df = long_selection(n)
    computer().compute_2d(df, "height_mbr", "width_mbr", "out.png")
    assert title_of(charts["title"]).endswith(f"({n}, 100.00%)  /  (0, 0.00%)")
    (), kde = charts["kdeplot"].calls[0]
    x = 1000 / (df["height_mbr"].values + 1e-15)
    y = df["height_mbr"].values / (1000 + 1e-15)
    if every is None:  # not more than n_samples: every row, in row order
        np.testing.assert_array_equal(kde["x"], x)
        np.testing.assert_array_equal(kde["y"], y)
    else:  # by rank of x, smallest first, first and last included
        order = np.argsort(x)[::every]
        assert len(kde["x"]) == 20001
        np.testing.assert_array_equal(kde["x"], x[order])
        np.testing.assert_array_equal(kde["y"], y[order])


@pytest.mark.parametrize("n_samples, n, rows", [(7000, 14001, 7001), (3, 7, 4), (10, 10, 10)])
def test_density_sampling_follows_n_samples(charts, n_samples, n, rows):
    c = computer()
    c.n_samples = n_samples  # 7000 gives one percentile level above 100: left out
    df = long_selection(n)
    c.compute_2d(df, "height_mbr", "width_mbr", "out.png")
    (), kde = charts["kdeplot"].calls[0]
    assert len(kde["x"]) == rows
    x = np.sort(1000 / (df["height_mbr"].values + 1e-15))
    if n > n_samples:
        assert kde["x"][0] == x[0] and kde["x"][-1] == x[-1]


@pytest.mark.parametrize("n_samples, n", [(20000, 30001), (20000, 33333), (20000, 54321), (3, 10), (7, 101),
                                        (6, 1000), (11, 2 ** 16 + 3)])
def test_density_sampling_is_numpys_percentile_of_the_ranks(charts, n_samples, n):
    c = computer()
    c.n_samples = n_samples
    df = long_selection(n)
    c.compute_2d(df, "height_mbr", "width_mbr", "out.png")
    (), kde = charts["kdeplot"].calls[0]
    x = 1000 / (df["height_mbr"].values + 1e-15)
    tick = 100 / n_samples
    levels = np.arange(0, 100 + tick, tick)
    ranks = [round(v) for v in np.percentile(np.arange(n), levels[levels <= 100])]  # halves to even
    np.testing.assert_array_equal(kde["x"], x[np.argsort(x)[np.array(ranks, np.int32)]])


def test_scatter_prefix_and_errors(charts):
    df = boxes([(30, 10), (10, 20)], "height_mar", "width_mar")
    computer("SS").compute_2d(df, "height_mar", "width_mar", "out.png")
    assert title_of(charts["title"]).startswith("MAR (<= ")
    computer("SS").compute_2d(df, "height_mar", "width_mar", "out.png", 2)
    assert title_of(charts["title"]).startswith("Car (<= ")
    figures = plt.get_fignums()
    with pytest.raises(KeyError):  # before any figure
        computer().compute_2d(df, "height_mar", "width_mar", "out.png", 9)
    with pytest.raises(KeyError):
        computer().compute_2d(df, "height_mbr", "width_mar", "out.png")
    with pytest.raises(KeyError):
        computer().compute_1d(df, "height_mar", "width_mar", "out.png", 9)
    assert plt.get_fignums() == figures


def test_a_missing_folder_reaches_the_caller(files):
    df = boxes([(30, 10), (10, 20)])
    for method in ("compute_1d", "compute_2d"):
        with pytest.raises(FileNotFoundError):
            getattr(computer(), method)(df, "height_mbr", "width_mbr", "missing/out.png")
    assert not os.path.exists("missing")
