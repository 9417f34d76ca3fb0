"""Size charts: the distribution with its sigma-band shares, the width-height scatter grouped
by ellipses or boxes, and the density score of a histogram; worked examples with known
titles, groups checked against a NumPy build of the same steps."""
import inspect
import math
import os
from itertools import combinations

import matplotlib.pyplot as plt
from matplotlib.colors import to_rgb
import numpy as np
import pandas as pd
import pytest
import seaborn as sns
from sklearn.linear_model import LinearRegression

from wendrel_utils import tallyscope as ts

NAMES = {0: "dog", 2: "car", 5: "traffic Light"}
LABELS = pd.DataFrame({"width_image": [640, 320, 500], "height_image": [480, 200, 300]})


def computer(kind="OD", analysis="SZ", labels=LABELS, names=NAMES):
    return ts.Computer(labels, analysis, kind, dict(names))


def title_of(rec):
    (text,), kwargs = rec.calls[-1]
    assert kwargs == {}
    return text


def bands_reference(values):
    """The sigma-band shares as NumPy computes them: population mean and std, divisor 20 for
    a zero spread."""
    x = np.sort(np.asarray(values, dtype=np.float64))
    std = x.std()
    d = np.abs((x - x.mean()) / (std if std != 0 else 20))
    counts = np.array([(d <= 1).sum(), ((d > 1) & (d <= 2)).sum(), ((d > 2) & (d <= 3)).sum(), (d > 3).sum()])
    rate = counts / (counts.sum() + 1e-15)
    return f"{rate[:3].sum() * 100:.2f}%) - " + " / ".join(f"{r * 100:.2f}%" for r in rate)


@pytest.fixture
def charts(files, saved, record):
    return {"title": record(plt, "title"), "xlabel": record(plt, "xlabel"), "displot": record(sns, "displot"),
            "plot": record(plt, "plot"), "figure": record(plt, "figure"), "xticks": record(plt, "xticks"),
            "yticks": record(plt, "yticks"), "xlim": record(plt, "xlim"), "ylim": record(plt, "ylim"),
            "cla": record(plt, "cla"), "saved": saved}


def test_the_size_methods_join_the_class_in_order():
    names = [k for k, v in vars(ts.Computer).items() if callable(v)]
    at = names.index("compute_quantity_2d")
    assert names[at + 1:at + 6] == ["compute_size_1d", "compute_size_2d", "compute_aspect_ratio_1d",
                                    "compute_aspect_ratio_2d", "get_density"]
    sig = {
        "compute_size_1d": "(self, df_selected, col_name, save_name, class_idx=-1)",
        "compute_size_2d": "(self, df_selected, width_col_name, height_col_name, xmean, ymean, xsigma, ysigma, "
                           "save_name, flag_relative_rate, flag_about_original_image, flag_static_lim, class_idx=-1)",
        "get_density": "(self, hist_x, hist_y, rate)",
    }
    for name, text in sig.items():
        assert str(inspect.signature(getattr(ts.Computer, name))) == text
    c = computer()
    assert c.compute_1d == c.compute_size_1d and c.compute_2d == c.compute_size_2d


# ---- the distribution -----------------------------------------------------------------------
@pytest.mark.parametrize("values, class_idx, title", [
    ([10] * 9 + [40], -1, "size_mbr (100.00%) - 90.00% / 0.00% / 10.00% / 0.00%"),  # exactly 3 std: band 2
    ([0] * 15 + [40], -1, "size_mbr (93.75%) - 93.75% / 0.00% / 0.00% / 6.25%"),
    ([7, 7, 7, 7], -1, "size_mbr (100.00%) - 100.00% / 0.00% / 0.00% / 0.00%"),  # std 0: divisor 20
    ([3.5], 2, "Car (100.00%) - 100.00% / 0.00% / 0.00% / 0.00%"),
    ([0, 0, 0, 3], 5, "Traffic light (100.00%) - 75.00% / 25.00% / 0.00% / 0.00%"),  # population std 1.299
    ([1.0, np.nan, 2.0], -1, "size_mbr (0.00%) - 0.00% / 0.00% / 0.00% / 0.00%"),  # NaN: no value in a band
    # missing values of an object column are NaN too, sorted last
    (pd.Series([100, None, 300, 250], dtype=object), -1, "size_mbr (0.00%) - 0.00% / 0.00% / 0.00% / 0.00%"),
    (pd.Series([100, pd.NA, 300], dtype=object), -1, "size_mbr (0.00%) - 0.00% / 0.00% / 0.00% / 0.00%"),
    (pd.Series([100, pd.NA, 300], dtype="Int64"), -1, "size_mbr (0.00%) - 0.00% / 0.00% / 0.00% / 0.00%"),
])
def test_distribution_titles(charts, values, class_idx, title):
    c = computer()
    assert c.compute_1d(pd.Series(values), "size_mbr", "out.png", class_idx) is None
    assert title_of(charts["title"]) == title
    (data,), kwargs = charts["displot"].calls[0]
    np.testing.assert_array_equal(data, np.sort(pd.Series(values).to_numpy(np.float64, na_value=np.nan)))
    assert kwargs == {"stat": "probability", "kde": True, "bins": 36, "color": "#601080"}
    assert charts["saved"].landed[0] == (("out.png",), {"bbox_inches": "tight", "format": "png"})  # no suffix, also per class
    assert len(charts["cla"].calls) == 1


def test_distribution_figure_is_12_by_10(files, saved, monkeypatch):
    sizes = []
    monkeypatch.setattr(plt, "clf", lambda: sizes.append(tuple(plt.gcf().get_size_inches())))
    computer().compute_1d(pd.Series([1, 2, 3]), "size_mbr", "out.png")
    assert sizes == [(12.0, 10.0)]


@pytest.mark.parametrize("seed, n", [(0, 50), (1, 1000), (2, 20000), (3, 7)])
def test_distribution_bands_match_numpy(charts, seed, n):
    rng = np.random.default_rng(seed)
    values = np.round(rng.lognormal(3, 1, n), 1)  # skewed: every band holds values
    computer().compute_1d(pd.Series(values), "size_mbr", "out.png")
    assert title_of(charts["title"]) == "size_mbr (" + bands_reference(values)


@pytest.mark.parametrize("kind, col_name, label", [
    ("OD", "size_mbr", "Size of Bbox"), ("OD", "size_mar", "Size of Bbox"),
    ("SS", "size_mar_rate", "Size of MAR"), ("SS", "size_blob", "Size of Blob"), ("SS", "size_mbr", "Size of MBR"),
    ("SS", "size_blob_mar", "Size of MAR"), ("SS", "Size_MAR", "Size of MBR"),  # case-sensitive, "mar" first
    ("C", "width_image", "Size of Image"),
])
def test_distribution_axis_label(charts, kind, col_name, label):
    computer(kind).compute_1d(pd.Series([1, 2, 3]), col_name, "out.png")
    assert charts["xlabel"].calls == [((label,), {})]


def test_distribution_of_nothing_writes_nothing(files, saved):
    figures = plt.get_fignums()
    assert computer().compute_1d(pd.Series([], dtype=float), "size_mbr", "out.png") is None
    assert saved.calls == [] and plt.get_fignums() == figures


def test_distribution_unknown_class_and_missing_folder(files):
    with pytest.raises(KeyError):
        computer().compute_1d(pd.Series([1, 2]), "size_mbr", "out.png", 9)
    assert os.listdir(".") == []
    with pytest.raises(FileNotFoundError):
        computer().compute_1d(pd.Series([1, 2]), "size_mbr", "missing/out.png")


# ---- the scatter ----------------------------------------------------------------------------
ELLIPSE_ROWS = [(100, 50), (104, 50), (96, 50), (100, 57), (100, 43), (100, 64), (100, 36), (135, 50), (65, 50)]
BOX_ROWS = [(100, 50), (110, 55), (115, 50), (100, 62), (135, 50)]


def sizes(rows, w="width_mbr", h="height_mbr"):
    return pd.DataFrame(rows, columns=[w, h])


def scatter(c, df, save_name="out/run.png", xmean=100, ymean=50, xsigma=10, ysigma=5, relative=False, about_image=False,
            static=True, class_idx=-1, w="width_mbr", h="height_mbr"):
    return c.compute_2d(df, w, h, xmean, ymean, xsigma, ysigma, save_name, relative, about_image, static, class_idx)


def point_groups(rec):
    """The plotted groups as {marker: [(w, h), ...]}, and the order of the markers."""
    groups, order = {}, []
    for args, kwargs in rec.calls:
        if len(args) == 3 and args[2] in ("r.", "g.", "b.", "k.", "y*"):
            order.append(args[2])
            groups[args[2]] = list(zip(np.atleast_1d(args[0]).tolist(), np.atleast_1d(args[1]).tolist()))
    return groups, order


def test_ellipse_example(charts):
    os.mkdir("out")
    c = computer()
    assert scatter(c, sizes(ELLIPSE_ROWS)) is None
    assert title_of(charts["title"]) == "Bbox (9) (77.78%) - 33.33% / 22.22% / 22.22% / 22.22%"
    groups, order = point_groups(charts["plot"])
    assert order == ["r.", "g.", "b.", "k.", "y*"]  # the centre star comes last
    assert groups == {"r.": ELLIPSE_ROWS[0:3], "g.": ELLIPSE_ROWS[3:5], "b.": ELLIPSE_ROWS[5:7],
                      "k.": ELLIPSE_ROWS[7:9], "y*": [(100, 50)]}
    assert charts["plot"].calls[-1][1] == {"markersize": 15}
    assert charts["plot"].calls[0][0][2] == "m--"  # the fitted line first
    assert charts["saved"].landed == [(("out/run_static.png",), {"bbox_inches": "tight", "format": "png"})]


def test_ellipses_lie_along_the_fitted_line(files, saved, monkeypatch):
    patches = []
    monkeypatch.setattr(plt, "clf", lambda: patches.extend(plt.gca().patches))
    rows = [(0, 10), (10, 30), (20, 50), (30, 70)]  # slope 2
    scatter(computer(), sizes(rows), xmean=15, ymean=40, xsigma=5, ysigma=10)
    angle = math.atan(2) * 180 / math.pi
    got = [(p.width, p.height, p.angle) + p.get_edgecolor()[:3] for p in patches]
    # colour letters as the library reads them now (a seaborn theme set earlier in the process remaps them)
    # one approx per ellipse: approx takes no nested sequences
    assert got == [pytest.approx((60, 30, angle) + to_rgb("b")), pytest.approx((40, 20, angle) + to_rgb("g")),
                   pytest.approx((20, 10, angle) + to_rgb("r"))]
    assert all(not p.fill and p.get_linewidth() == 2 for p in patches)


@pytest.mark.parametrize("rule, rows, xsigma, ysigma, groups", [
    # the long axis follows the line, not the larger spread: 7 right of the centre is inside
    ("elps", [(93, 50), (100, 50), (107, 50)], 5, 10, [0, 0, 0]),
    ("elps", [(90, 50), (110, 50), (100, 50)], 10, 5, [0, 0, 0]),  # on the ellipse: inside
    ("elps", [(100, 50)], 10, 5, [0]),
    ("box", [(100, 50)], 10, 5, [0]),
    ("box", BOX_ROWS, 10, 5, [0, 0, 1, 2, 3]),  # (110, 55) on the first box's corner counts inside
    # a spread of 0 is taken as 20: width bounds 80-120, 60-140, 40-160
    ("box", [(80, 50), (79.9, 50), (140, 50), (160, 50), (160.1, 50), (np.nan, 50)], 0, 5, [0, 1, 1, 2, 3, 3]),
    ("elps", [(100, 50), (101, 50)], float("nan"), 5, [3, 3]),  # an ellipse of NaN size holds no row
    ("box", [(100, 50), (101, 50)], 10, float("nan"), [3, 3]),
])
def test_scatter_groups(charts, rule, rows, xsigma, ysigma, groups):
    c = computer()
    c.type_range = rule
    scatter(c, sizes(rows), xsigma=xsigma, ysigma=ysigma)
    got, _ = point_groups(charts["plot"])
    markers = ["r.", "g.", "b.", "k."]
    expected = {}
    for row, g in zip(rows, groups):
        expected.setdefault(markers[g], []).append(row)
    got.pop("y*")
    assert {k: [tuple(np.nan_to_num(p, nan=-1)) for p in v] for k, v in got.items()} == \
        {k: [tuple(np.nan_to_num(p, nan=-1)) for p in v] for k, v in expected.items()}


def test_box_example_title_and_no_outline(charts):
    c = computer()
    c.type_range = "box"
    scatter(c, sizes(BOX_ROWS))
    assert title_of(charts["title"]) == "Bbox (5) (80.00%) - 40.00% / 20.00% / 20.00% / 20.00%"
    assert not plt.gca().patches and charts["figure"].calls == [((), {"figsize": (12, 10)})]


def groups_reference(df, rule, xmean, ymean, xsigma, ysigma):
    """The group of every row, built from the steps with NumPy, pandas and scikit-learn."""
    w, h = df["width_mbr"].values, df["height_mbr"].values
    if rule == "box":
        out = np.full(len(df), 3)
        for k in (3, 2, 1):
            inside = (xmean - k * xsigma <= w) & (w <= xmean + k * xsigma) & \
                     (ymean - k * ysigma <= h) & (h <= ymean + k * ysigma)
            out[inside] = k - 1
        return out
    fit = LinearRegression().fit(w.reshape(-1, 1), df["height_mbr"])
    angle = math.atan(fit.coef_[0]) * 180 / math.pi
    out = np.full(len(df), 3)
    for k in (3, 2, 1):
        ew, eh = k * xsigma, k * ysigma
        width, height = 2 * max(ew, eh), 2 * min(ew, eh)
        cos_a, sin_a = np.cos(np.radians(180 - angle)), np.sin(np.radians(180 - angle))
        xc, yc = w - xmean, h - ymean
        xct, yct = xc * cos_a - yc * sin_a, xc * sin_a + yc * cos_a
        out[xct ** 2 / (width / 2.) ** 2 + yct ** 2 / (height / 2.) ** 2 <= 1] = k - 1
    return out


@pytest.mark.parametrize("rule", ["elps", "box"])
@pytest.mark.parametrize("seed", [0, 1])
def test_scatter_groups_match_the_steps(charts, monkeypatch, rule, seed):
    rng = np.random.default_rng(seed)
    w = rng.normal(120, 30, 3000).round()
    df = sizes(np.c_[w, (0.6 * w + rng.normal(0, 12, 3000)).round()])
    xmean, ymean, xsigma, ysigma = df.mean().tolist() + df.std(ddof=0).tolist()
    c = computer()
    c.type_range = rule
    scatter(c, df, xmean=xmean, ymean=ymean, xsigma=xsigma, ysigma=ysigma)
    expected = groups_reference(df, rule, xmean, ymean, xsigma, ysigma)
    got, _ = point_groups(charts["plot"])
    for g, marker in enumerate(["r.", "g.", "b.", "k."]):
        rows = df[expected == g]
        assert got.get(marker, []) == list(zip(rows["width_mbr"].tolist(), rows["height_mbr"].tolist()))
    counts = np.bincount(expected, minlength=4)
    rate = counts / (counts.sum() + 1e-15)
    assert title_of(charts["title"]) == (f"Bbox (3000) ({rate[:3].sum() * 100:.2f}%) - " +
                                         " / ".join(f"{r * 100:.2f}%" for r in rate))


@pytest.fixture
def drawing(charts, monkeypatch):
    """drawing(c, df) is what a scatter draws: every plot call (arrays as their dtype kind and
    values, NaN as -1), the title and the ellipses."""
    patches = []
    monkeypatch.setattr(plt, "clf", lambda: patches.extend(plt.gca().patches))

    def plain(value):
        if isinstance(value, str):
            return value
        a = np.asarray(value)
        return a.dtype.kind, (np.nan_to_num(a, nan=-1) if a.dtype.kind == "f" else a).tolist()

    def draw(c, df):
        charts["plot"].calls.clear()
        patches.clear()
        scatter(c, df)
        calls = [(tuple(plain(v) for v in args), kwargs) for args, kwargs in charts["plot"].calls]
        return calls, title_of(charts["title"]), [(p.center, p.width, p.height, p.angle) for p in patches]
    return draw


# The ellipse example with a missing width and a missing height.
MISSING_ROWS = ELLIPSE_ROWS[:4] + [(None, 50)] + ELLIPSE_ROWS[4:] + [(120, None)]


def cleaned(rows):
    return sizes([[np.nan if v is None else float(v) for v in row] for row in rows])


@pytest.mark.parametrize("rule", ["elps", "box"])
@pytest.mark.parametrize("column", [
    lambda v: pd.Series(v, dtype=object),  # None
    lambda v: pd.Series([pd.NA if x is None else x for x in v], dtype=object),
    lambda v: pd.Series(v, dtype="Int64"),
    lambda v: pd.Series([None if x is None else str(x) for x in v], dtype=object),  # numbers stored as text
], ids=["object-None", "object-NA", "Int64-NA", "text"])
def test_scatter_reads_its_columns_as_float64(drawing, rule, column):
    os.mkdir("out")
    c = computer()
    c.type_range = rule
    widths, heights = zip(*MISSING_ROWS)
    got = drawing(c, pd.DataFrame({"width_mbr": column(list(widths)), "height_mbr": column(list(heights))}))
    assert got == drawing(c, cleaned(MISSING_ROWS))
    assert got[1].startswith("Bbox (11) (")


def test_ellipse_rule_fits_the_rows_with_both_sizes(drawing):
    # A missing size has no place on the line: the line and the ellipses are those of the
    # complete rows, and a row with a missing size, inside no ellipse, counts beyond three
    # spreads (as under the box rule).
    os.mkdir("out")
    c = computer()
    lines, title, ellipses = drawing(c, cleaned(MISSING_ROWS))
    whole_lines, whole_title, whole_ellipses = drawing(c, sizes(ELLIPSE_ROWS))
    assert lines[0] == whole_lines[0] and lines[0][0][2] == "m--"
    assert ellipses == whole_ellipses and len(ellipses) == 3
    assert whole_title == "Bbox (9) (77.78%) - 33.33% / 22.22% / 22.22% / 22.22%"
    assert title == "Bbox (11) (63.64%) - 27.27% / 18.18% / 18.18% / 36.36%"
    black = {args[2]: args[:2] for args, _ in lines[1:]}["k."]
    assert black == (("f", [-1.0, 135.0, 65.0, 120.0]), ("f", [50.0, 50.0, 50.0, -1.0]))  # in row order


def test_images_of_one_size(charts):
    labels = pd.DataFrame({"width_image": [640] * 4, "height_image": [480] * 4})
    c = computer(labels=labels)
    df = pd.DataFrame({"width_image": [640] * 4, "height_image": [480] * 4, "width_mbr": [1, 2, 3, 400],
                       "height_mbr": [1, 2, 3, 5]})
    # the spreads play no part: not even read as numbers
    scatter(c, df, w="width_image", h="height_image", about_image=True, xmean=0, ymean=0, xsigma="n/a", ysigma=1)
    assert title_of(charts["title"]) == "Image (4) (100.00%) - 100.00% / 0.00% / 0.00% / 0.00%"
    groups, order = point_groups(charts["plot"])
    assert order == ["y*", "r."] and groups["r."] == [(640, 480)] * 4
    assert [a[2] for a, _ in charts["plot"].calls] == ["y*", "r."]  # no line, no ellipse
    assert not plt.gca().patches
    # the same table on the box columns is not the same-size case
    charts["plot"].calls.clear()
    scatter(c, df, about_image=True)
    assert charts["plot"].calls[0][0][2] == "m--"


def test_unknown_range_type_prints_and_saves_an_empty_chart(charts, capsys):
    c = computer()
    c.type_range = "circle"
    scatter(c, sizes(BOX_ROWS), static=False)
    assert capsys.readouterr().out == "No way, this is fucking weired. Please check the circle\n"
    assert title_of(charts["title"]) == "Bbox (0) (0.00%) - 0.00% / 0.00% / 0.00% / 0.00%"
    assert [a[2] for a, _ in charts["plot"].calls] == ["y*"]
    assert charts["saved"].landed[0][0] == ("out/run_dynamic.png",)


@pytest.mark.parametrize("relative, xticks, yticks, xlim, ylim", [
    (False, np.arange(0, 651, 50), np.arange(0, 501, 50), (-20.16, 692.16), (-15.12, 519.12)),
    (True, np.arange(0, 11) / 10, np.arange(0, 11) / 10, (-0.0315, 1.0815), (-0.0315, 1.0815)),
])
def test_scatter_axes(charts, relative, xticks, yticks, xlim, ylim):
    c = computer()
    for class_idx in (-1, 2):  # the same axes for every class: they come from the whole table
        scatter(c, sizes(BOX_ROWS), relative=relative, class_idx=class_idx)
    for call in charts["xticks"].calls:
        np.testing.assert_allclose(call[0][0], xticks)
    for call in charts["yticks"].calls:
        np.testing.assert_allclose(call[0][0], yticks)
    assert [c[0] for c in charts["xlim"].calls] == [pytest.approx(xlim)] * 2
    assert [c[0] for c in charts["ylim"].calls] == [pytest.approx(ylim)] * 2


@pytest.mark.parametrize("save_name, static, path", [
    ("out/run.png", True, "out/run_static.png"), ("out/run.png", False, "out/run_dynamic.png"),
    ("out/run", True, "out/run_static.png"),  # savefig's default format names a file without an extension
    ("out/image-wise/run.jpg", False, "out/image-wise/run_dynamic.jpg"),
])
def test_scatter_file_names(charts, save_name, static, path):
    scatter(computer(), sizes(BOX_ROWS), save_name=save_name, static=static, class_idx=2)
    assert charts["saved"].landed[0][0] == (path,)


@pytest.mark.parametrize("kind, w, about_image, class_idx, prefix", [
    ("OD", "width_mbr", False, 2, "Car"), ("OD", "width_mbr", False, 5, "Traffic light"),
    ("SS", "width_mar_rate", False, -1, "MAR"), ("SS", "width_mbr", False, -1, "MBR"),
    ("OD", "width_mar", False, -1, "Bbox"), ("OD", "width_mbr", True, -1, "Image"),
    ("C", "width_mbr", False, -1, "Image"),
])
def test_scatter_prefix(charts, kind, w, about_image, class_idx, prefix):
    scatter(computer(kind), sizes(BOX_ROWS, w=w), w=w, about_image=about_image, class_idx=class_idx)
    assert title_of(charts["title"]).startswith(prefix + " (5) (")


@pytest.mark.parametrize("rule", ["elps", "box", "other"])
def test_scatter_of_nothing_writes_nothing(files, saved, rule):
    c = computer()
    c.type_range = rule
    figures = plt.get_fignums()
    assert scatter(c, sizes([])) is None
    assert saved.calls == [] and plt.get_fignums() == figures


def test_scatter_errors(files):
    os.mkdir("out")
    c = computer()
    with pytest.raises(KeyError):
        scatter(c, sizes(BOX_ROWS), class_idx=9)
    assert os.listdir("out") == []
    with pytest.raises(KeyError):
        scatter(c, sizes(BOX_ROWS), w="width_mar")
    with pytest.raises(KeyError):  # the image sizes come from the whole table
        scatter(computer(labels=pd.DataFrame({"w": [1]})), sizes(BOX_ROWS))
    with pytest.raises(ValueError):  # no row with both sizes: no line to fit
        scatter(c, sizes([(1, np.nan), (np.nan, 3)]))
    with pytest.raises(FileNotFoundError):
        scatter(c, sizes(BOX_ROWS), save_name="missing/run.png")


# ---- the density score ----------------------------------------------------------------------
POSITIONS, COUNTS = np.array([0, 10, 20, 30, 40]), np.array([1, 5, 2, 9, 3])


@pytest.mark.parametrize("rate, density", [
    (0.4, 20 * 70 / 90), (0.6, 20 * 60 / 90), (0.0, 20 * 50 / 90), (0.5, 20 * 70 / 90),  # 2.5 rounds to 2
    (1.0, 20 * 50 / 90), (2.0, 20 * 50 / 90),
    (0.2, 20.0),  # one bin: no pair, distance 0
])
def test_density_examples(rate, density):
    assert computer().get_density(POSITIONS, COUNTS, rate) == pytest.approx(density, abs=0)


def test_density_of_one_bin_and_of_none():
    c = computer()
    assert c.get_density(np.array([7.5]), np.array([4]), 1.0) == 4.0
    assert c.get_density(np.array([], float), np.array([], int), 0.5) == 0.0
    assert c.get_density(hist_x=np.array([3, 200]), hist_y=np.array([1, 2]), rate=1) == 3 * (90 - 197) / 90


def pairs_density(hist_x, hist_y, rate):
    """The score with every pair of the selected positions, as the plain steps take it."""
    n = int(round(len(hist_x) * rate))
    chosen = np.argsort(hist_y.astype("int32"))[-n:]
    pool = hist_x[chosen].tolist()
    distance = max(abs(a - b) for a, b in combinations(pool, 2))
    return hist_y.sum() * (90 - distance) / 90


def positions_table():
    rng = np.random.default_rng(7)
    x = rng.normal(0, 40, 60)
    table = {"floats": x, "integers": rng.integers(-500, 500, 60), "uint8": rng.integers(0, 255, 60).astype(np.uint8),
             "float32": x.astype(np.float32), "objects": np.array([float(v) for v in x], dtype=object)}
    # With ascending counts the selection is the last n positions: a NaN at 0, 31 or 54 is in
    # the first pair for the rates 1.0, 0.5 and 0.1; elsewhere its distances are passed over.
    for at in (0, 31, 54, 57):
        table[f"nan at {at}"] = x.copy()
        table[f"nan at {at}"][at] = np.nan
    table["infinities"] = x.copy()
    table["infinities"][[33, 55]] = [np.inf, -np.inf]
    return table


@pytest.mark.parametrize("name", list(positions_table()))
@pytest.mark.parametrize("rate", [0.1, 0.5, 1.0])
def test_density_matches_every_pair(name, rate):
    x = positions_table()[name]
    for y in (np.arange(60) * 3 + 1, np.random.default_rng(3).permutation(60) * 3 + 1):  # distinct counts
        got, want = computer().get_density(x, y, rate), pairs_density(x, y, rate)
        if np.isnan(want):
            assert np.isnan(got)
        else:
            assert got == want and type(got) is type(want)


def test_density_needs_arrays():
    c = computer()
    with pytest.raises(AttributeError):
        c.get_density(POSITIONS, COUNTS.tolist(), 0.4)
    with pytest.raises(TypeError):
        c.get_density(POSITIONS, COUNTS, "0.4")
    with pytest.raises(TypeError):
        c.get_density(POSITIONS, COUNTS)
