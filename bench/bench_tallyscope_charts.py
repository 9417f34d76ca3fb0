"""tallyscope: the size and aspect-ratio charts and the density score, against the same steps
written with NumPy, pandas, SciPy and scikit-learn.

pyplot and seaborn are replaced on both sides by a stand-in that draws nothing and keeps the
titles and the plotted data, so the lines time the statistics, the grouping and the sampling;
both sides are checked to hand the stand-in the same titles and points first. The density
score has two references: the NumPy build a user writes (argsort, then the largest less the
smallest of the selected positions) and the plain pair loop over them. Everything runs on one
thread."""
import math
import os
from itertools import combinations

import numpy as np
import pandas as pd
from scipy.stats import norm
from sklearn.linear_model import LinearRegression

from bench_tallyscope import NoDrawing, one_thread
from timing import report
from wendrel_utils import tallyscope as ts

NAMES = {i: f"class {i}" for i in range(10)}


class Recording(NoDrawing):
    """Draws nothing; while `on`, keeps the titles and the data of every plot and density call."""

    def __init__(self):
        self.on, self.titles, self.points = False, [], []

    def title(self, text, **kwargs):
        if self.on:
            self.titles.append(text)

    def plot(self, *args, **kwargs):
        if self.on:
            self.points.append([np.asarray(a).tolist() for a in args])

    def kdeplot(self, **kwargs):
        if self.on:
            self.points.append([np.asarray(kwargs["x"]).tolist(), np.asarray(kwargs["y"]).tolist()])

    def displot(self, x, **kwargs):
        if self.on:
            self.points.append([np.asarray(x).tolist()])
        return self


def shares_text(counts):
    rate = counts / (counts.sum() + 1e-15)
    return f"{rate[:3].sum() * 100:.2f}%) - " + " / ".join(f"{r * 100:.2f}%" for r in rate)


# ---- the references: the steps one by one -------------------------------------------------------------
def reference_size_1d(comp, column, col_name, save_name, plt, sns):
    x = np.sort(column.values)
    std = x.std()
    d = np.abs((x - x.mean()) / (std if std != 0 else 20))
    counts = np.array([(d <= 1).sum(), ((1 < d) & (d <= 2)).sum(), ((2 < d) & (d <= 3)).sum(), (3 < d).sum()])
    sns.displot(x, stat="probability", kde=True, bins=36, color="#601080").fig.set_size_inches(12, 10)
    plt.title(col_name + " (" + shares_text(counts))
    plt.xlabel("Size of Bbox")
    plt.savefig(save_name, bbox_inches="tight")


def reference_size_2d(comp, df, wcol, hcol, xmean, ymean, xsigma, ysigma, save_name, plt):
    labels = comp.df_labels
    high_x, high_y = labels["width_image"].max() * 1.05, labels["height_image"].max() * 1.05
    w, h = df[wcol].values, df[hcol].values
    group = np.full(len(df), 3)
    if comp.type_range == "box":
        plt.figure(figsize=(12, 10))
        for k in (3, 2, 1):
            inside = (xmean - k * xsigma <= w) & (w <= xmean + k * xsigma) & \
                     (ymean - k * ysigma <= h) & (h <= ymean + k * ysigma)
            group[inside] = k - 1
    else:
        fig, ax = plt.subplots(1)
        matrix = w.reshape(-1, 1)
        fitter = LinearRegression().fit(matrix, df[hcol])
        plt.plot(df[wcol], fitter.predict(matrix), "m--")
        angle = math.atan(fitter.coef_[0]) * 180 / math.pi
        cos_a, sin_a = np.cos(np.radians(180 - angle)), np.sin(np.radians(180 - angle))
        xc, yc = w - xmean, h - ymean
        xct, yct = xc * cos_a - yc * sin_a, xc * sin_a + yc * cos_a
        for k in (3, 2, 1):
            ew, eh = k * xsigma, k * ysigma
            width, height = 2 * max(ew, eh), 2 * min(ew, eh)
            group[xct ** 2 / (width / 2.) ** 2 + yct ** 2 / (height / 2.) ** 2 <= 1] = k - 1
    counts = np.bincount(group, minlength=4)
    plt.title(f"Bbox ({counts.sum()}) (" + shares_text(counts))
    plt.xticks(np.arange(0, high_x, 50.0))
    plt.yticks(np.arange(0, high_y, 50.0))
    for g, marker in enumerate(["r.", "g.", "b.", "k."]):
        rows = df.iloc[np.where(group == g)[0]]
        if len(rows):
            plt.plot(rows[wcol].values, rows[hcol].values, marker)
    plt.plot(xmean, ymean, "y*", markersize=15)
    plt.savefig(os.path.splitext(save_name)[0] + "_static" + os.path.splitext(save_name)[1], bbox_inches="tight")


def reference_aspect_1d(comp, df, numer, denom, save_name, plt):
    valid = df[(df[numer] != 0) & (df[denom] != 0)]
    ratio = valid[numer].values / (valid[denom].values + 1e-15)
    over_mask = ratio >= 0.99999999
    if not over_mask.any():
        return
    s_all = ratio.std()
    pdf = norm.pdf((ratio - ratio.mean()) / (s_all if s_all != 0 else 20))[over_mask]
    over = ratio[over_mask]
    m, s = over.mean(), over.std()
    group = np.zeros(len(over), np.int32)
    group[over > m + 3 * s] = 1
    group[over > m + 4 * s] = 2
    p0, p1 = round(np.mean(group == 0) * 100, 2), round(np.mean(group == 1) * 100, 2)
    p = (p0, p1, 100 - (p0 + p1))
    plt.figure(figsize=(12, 12))
    plt.title("Bbox " + "  /  ".join(f"({int((group == g).sum())}, {p[g]:.2f}%)" for g in range(3)), fontsize=16)
    for g, fmt in enumerate(["g.", "y.", "r."]):
        plt.plot(over[group == g], pdf[group == g], fmt)
    max_asp = math.ceil(over.max())
    t = np.arange(0, max_asp * 2, comp.get_best_stride(max_asp))
    plt.xticks(np.concatenate((-t[1:][::-1], t)), labels=[""] * (len(t) - 1) + [str(int(v)) for v in t])
    plt.savefig(save_name, bbox_inches="tight")


def reference_aspect_2d(comp, df, numer, denom, save_name, plt, sns):
    valid = df[(df[numer] != 0) & (df[denom] != 0)]
    num, den = valid[numer].values, valid[denom].values
    xy, yx = num / (den + 1e-15), den / (num + 1e-15)
    t_xy, t_yx = xy[xy >= 0.99999999], yx[yx >= 0.99999999]
    if len(t_xy) == 0 or len(t_yx) == 0:
        return
    l_xy, l_yx = math.ceil(t_xy.mean() + 3 * t_xy.std()), math.ceil(t_yx.mean() + 3 * t_yx.std())
    limit = max(l_xy, l_yx)
    slicer = np.ones(len(xy), bool)
    slicer[np.concatenate((np.where(xy > l_xy)[0], np.where(yx > l_yx)[0]))] = False
    x, y = yx[slicer], xy[slicer]
    prob = round(np.mean(slicer == True) * 100.0, 2)  # noqa: E712
    plt.figure(figsize=(12, 12))
    plt.title(f"Bbox (<= {limit:.1f})  -  ({slicer.sum()}, {prob:.2f}%)  /  ({(~slicer).sum()}, {100 - prob:.2f}%)",
              fontsize=16)
    guide = np.arange(1 / limit, limit, 0.05)
    plt.plot(guide, 1 / guide, "m--")
    if len(x) > comp.n_samples:
        tick = 100 / comp.n_samples
        ranks = np.rint(np.percentile(np.arange(len(x)), np.arange(0, 100 + tick, tick))).astype(np.int32)
        rows = np.argsort(x)[ranks]
        x, y = x[rows], y[rows]
    sns.kdeplot(x=x, y=y, fill=True, cmap=sns.color_palette("rocket_r", as_cmap=True), warn_singular=False)
    plt.xticks(np.arange(limit + 1))
    plt.savefig(save_name, bbox_inches="tight")


def numpy_density(hist_x, hist_y, rate):
    n = int(round(len(hist_x) * rate))
    pool = hist_x[np.argsort(hist_y.astype("int32"))[-n:]]
    return hist_y.sum() * (90 - (pool.max() - pool.min())) / 90


def pairs_density(hist_x, hist_y, rate):
    n = int(round(len(hist_x) * rate))
    pool = hist_x[np.argsort(hist_y.astype("int32"))[-n:]].tolist()
    return hist_y.sum() * (90 - max(abs(a - b) for a, b in combinations(pool, 2))) / 90


# ---- inputs ------------------------------------------------------------------------------------------
def box_table(rng, rows):
    """Detection rows: tall and wide boxes in 640 x 480 images, with a few far out and some zeros."""
    tall = rng.random(rows) < 0.4
    w = np.where(tall, rng.normal(60, 12, rows), rng.normal(150, 30, rows)).clip(0, 640).round()
    h = np.where(tall, w * rng.normal(2.4, 0.3, rows), w * rng.normal(0.6, 0.08, rows)).clip(0, 480).round()
    w[rng.integers(0, rows, rows // 500)] = 0
    return pd.DataFrame({"class_idx": rng.integers(0, 10, rows), "width_image": 640, "height_image": 480,
                         "width_mbr": w, "height_mbr": h, "size_mbr": w * h})


def same(project, reference, stand_in):
    """Both sides give the stand-in the same titles and points."""
    stand_in.on = True
    try:
        stand_in.titles, stand_in.points = [], []
        project()
        got = stand_in.titles, stand_in.points
        stand_in.titles, stand_in.points = [], []
        reference()
        assert got == (stand_in.titles, stand_in.points), "project and reference charts differ"
    finally:
        stand_in.on, stand_in.titles, stand_in.points = False, [], []


def run(quick):
    with one_thread():
        _run(quick)


def _run(quick):
    rounds = 3 if quick else 7
    rng = np.random.default_rng(11)
    rows = 20_000 if quick else 100_000
    df = box_table(rng, rows)
    stand_in = Recording()
    saved = ts.plt, ts.sns
    ts.plt, ts.sns = stand_in, stand_in
    try:
        lines = []
        comp = ts.Computer(df, "SZ", "OD", NAMES)
        lines.append((f"tallyscope.Computer.compute_size_1d bands, {rows // 1000}k rows",
                      lambda: comp.compute_1d(df["size_mbr"], "size_mbr", "charts/run.png"),
                      lambda: reference_size_1d(comp, df["size_mbr"], "size_mbr", "charts/run.png", stand_in,
                                                stand_in)))
        w, h = df["width_mbr"], df["height_mbr"]
        centre = (w.mean(), h.mean(), w.std(ddof=0), h.std(ddof=0))
        for rule in ("elps", "box"):
            c = ts.Computer(df, "SZ", "OD", NAMES)
            c.type_range = rule
            lines.append((f"tallyscope.Computer.compute_size_2d {rule} grouping, {rows // 1000}k rows",
                          lambda c=c: c.compute_2d(df, "width_mbr", "height_mbr", *centre, "charts/run.png", False,
                                                   False, True),
                          lambda c=c: reference_size_2d(c, df, "width_mbr", "height_mbr", *centre, "charts/run.png",
                                                        stand_in)))
        ar = ts.Computer(df, "AR", "OD", NAMES)
        lines.append((f"tallyscope.Computer.compute_aspect_ratio_1d groups, {rows // 1000}k rows",
                      lambda: ar.compute_1d(df, "width_mbr", "height_mbr", "charts/run.png"),
                      lambda: reference_aspect_1d(ar, df, "width_mbr", "height_mbr", "charts/run.png", stand_in)))
        lines.append((f"tallyscope.Computer.compute_aspect_ratio_2d limits and sampling, {rows // 1000}k rows",
                      lambda: ar.compute_2d(df, "height_mbr", "width_mbr", "charts/run.png"),
                      lambda: reference_aspect_2d(ar, df, "height_mbr", "width_mbr", "charts/run.png", stand_in,
                                                  stand_in)))
        for name, project, reference in lines:
            same(project, reference, stand_in)
            report(name, project, reference, repeat=rounds)
    finally:
        ts.plt, ts.sns = saved

    bins, rate = 10_000, (0.05 if quick else 0.2)
    hist_x = np.arange(bins) * 0.5
    hist_y = rng.permutation(bins) * 7 + rng.integers(0, 7, bins)  # distinct counts: one selection
    comp = ts.Computer(df, "SZ", "OD", NAMES)
    assert comp.get_density(hist_x, hist_y, rate) == pairs_density(hist_x, hist_y, rate) \
        == numpy_density(hist_x, hist_y, rate)
    report(f"tallyscope.Computer.get_density {bins // 1000}k bins, rate {rate} vs numpy argsort + max - min",
           lambda: comp.get_density(hist_x, hist_y, rate), lambda: numpy_density(hist_x, hist_y, rate),
           repeat=rounds, number=20)
    report(f"tallyscope.Computer.get_density {bins // 1000}k bins, rate {rate} vs the pair loop",
           lambda: comp.get_density(hist_x, hist_y, rate), lambda: pairs_density(hist_x, hist_y, rate),
           repeat=rounds)
