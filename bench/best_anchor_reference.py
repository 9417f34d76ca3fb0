"""The anchor choice and the gallery evaluation of the best-anchor run written out pair by pair
in plain Python and NumPy: one compare call per pair, the counts per threshold by whole-array
operations. The tests check the recognizer against it and the benchmark times it.

`fp_table_by_product` and `pr_table_by_product` are what a competent user writes for speed:
every cosine from one normalised float32 matrix product, compare asked again only for the
pairs near a threshold (and for zero or non-finite vectors), the counts per threshold from
one histogram of threshold positions."""
import os

import numpy as np


def _pairs(compare, anchor, corres, same_of):
    sims = np.array([[compare(a[1], c[1]) for c in corres] for a in anchor], dtype=np.float64)
    same = np.array([[same_of(a, c) for c in corres] for a in anchor], dtype=bool)
    return sims.reshape(len(anchor), len(corres)), same.reshape(len(anchor), len(corres))


def fp_table(compare, anchor, corres, interval=0.01):
    """[[threshold, counts per candidate], ...], candidate names."""
    sims, same = _pairs(compare, anchor, corres, lambda a, c: a[0] == c[0])
    with np.errstate(invalid="ignore"):
        rows = [[t, np.sum((sims >= t) & np.invert(same), axis=1)] for t in np.arange(interval, 1.0, interval)]
    return rows, [a[2] for a in anchor]


def pr_table(compare, anchor, corres, interval=0.01):
    sims, same = _pairs(compare, anchor, corres, lambda a, c: os.path.splitext(a[0])[0] == c[0][1:])
    rows = []
    with np.errstate(invalid="ignore"):
        for t in np.arange(interval, 1.0, interval):
            positive, negative = sims >= t, sims < t
            tp, fp = np.sum(positive & same), np.sum(positive & ~same)
            tn, fn = np.sum(negative & ~same), np.sum(negative & same)
            rows.append([t, tp / (tp + fp + 1e-7), tp / (tp + fn + 1e-7), tp, fp, tn, fn])
    return np.array(rows, dtype=np.float64).reshape(-1, 7)


def best_over_p_or_highest(table, overP=0.99):
    kept = table[-1]
    for row in table[-2::-1]:
        if (row[1] < overP) if kept[1] >= overP else (row[1] < kept[1]):
            break
        kept = row
    return kept


def choose_anchors(compare, lists):
    """{class id: anchor file name} from the four lists of feature entries."""
    samples = lists[0] + lists[1] + lists[2] + lists[3]
    chosen = {}
    for cid in np.unique([e[0] for e in lists[0]]):
        rows, names = fp_table(compare, [e for e in lists[0] if e[0] == cid], samples)
        chosen[cid] = names[int(np.argmin(rows[0][1]))]
    return chosen


def report(compare, gallery, lists):
    """The text of the two performance blocks and the closing empty line."""
    tables = [pr_table(compare, gallery, entries) for entries in lists]
    th99 = max(best_over_p_or_highest(t)[0] for t in tables[:3])
    kept = tables[3][-1]
    for row in tables[3][-2::-1]:
        if row[4] > kept[4]:
            break
        kept = row
    th100 = kept[0]
    text = ""
    for th, label in ((th99, "99"), (th100, "100")):
        r = int(round(th * 100)) - 1
        text += f"\n===== Performance at Precision {label}% or Highest Precision  :  threshold({th:.2f}) =====\n"
        for name, t in zip(["train", "valid", "test_in_train"], tables[:3]):
            text += f"{name:>14}  :  Precision({t[r][1]:.4f})  /  Recall({t[r][2]:.4f})\n"
    return text + "\n"


# ---- the same tables from one matrix product -----------------------------------------------------
def _unit_rows(entries):
    """The even entries of every feature vector over their norm, in float32; and which rows
    only compare can answer (a zero or non-finite vector)."""
    evens = np.stack([np.asarray(e[1], np.float64)[::2] for e in entries])
    norms = np.linalg.norm(evens, axis=1)
    special = ~np.isfinite(norms) | (norms == 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        return (evens / norms[:, None]).astype(np.float32), special


def _sims_by_product(compare, anchor, corres, thresholds, near=1e-4):
    ua, sa = _unit_rows(anchor)
    uc, sc = _unit_rows(corres)
    sims = np.clip((ua @ uc.T).astype(np.float64), 0.0, 1.0)
    k = np.clip(np.searchsorted(thresholds, sims), 1, len(thresholds) - 1)
    gap = np.minimum(np.abs(sims - thresholds[k - 1]), np.abs(sims - thresholds[k]))
    for i, j in zip(*np.nonzero((gap < near) | sa[:, None] | sc[None, :])):
        sims[i, j] = compare(anchor[i][1], corres[j][1])
    return sims


def _at_or_above(sims, thresholds, rows):
    """counts[r, k]: the pairs of row r (rows: the row of every pair, -1 to leave it out)
    whose cosine is at or above thresholds[k]; a NaN reaches no threshold."""
    n = len(thresholds)
    position = np.searchsorted(thresholds, np.nan_to_num(sims, nan=-1.0), side="right")
    kept = rows >= 0
    hist = np.bincount(rows[kept] * (n + 1) + position[kept], minlength=(rows.max(initial=-1) + 1) * (n + 1))
    hist = hist.reshape(-1, n + 1)
    return np.cumsum(hist[:, ::-1], axis=1)[:, ::-1][:, 1:]


def fp_table_by_product(compare, anchor, corres, interval=0.01):
    thresholds = np.arange(interval, 1.0, interval)
    if not anchor or not corres:
        return fp_table(compare, anchor, corres, interval)
    sims = _sims_by_product(compare, anchor, corres, thresholds)
    other = np.array([a[0] for a in anchor])[:, None] != np.array([c[0] for c in corres])[None, :]
    rows = np.where(other, np.arange(len(anchor))[:, None], -1).ravel()
    counts = _at_or_above(sims.ravel(), thresholds, rows)
    counts = np.vstack([counts, np.zeros((len(anchor) - len(counts), len(thresholds)), counts.dtype)])
    return [[t, counts[:, k]] for k, t in enumerate(thresholds)], [a[2] for a in anchor]


def pr_table_by_product(compare, anchor, corres, interval=0.01):
    thresholds = np.arange(interval, 1.0, interval)
    if not anchor or not corres:
        return pr_table(compare, anchor, corres, interval)
    sims = _sims_by_product(compare, anchor, corres, thresholds).ravel()
    same = (np.array([os.path.splitext(a[0])[0] for a in anchor])[:, None]
            == np.array([c[0][1:] for c in corres])[None, :]).ravel()
    finite = ~np.isnan(sims)
    counts = _at_or_above(sims, thresholds, np.where(finite, same.astype(np.int64), -1))
    counts = np.vstack([counts, np.zeros((2 - len(counts), len(thresholds)), counts.dtype)])
    fp, tp = counts[0], counts[1]
    tn, fn = np.sum(finite & ~same) - fp, np.sum(finite & same) - tp
    rows = [thresholds, tp / (tp + fp + 1e-7), tp / (tp + fn + 1e-7), tp, fp, tn, fn]
    return np.column_stack(rows).astype(np.float64)
