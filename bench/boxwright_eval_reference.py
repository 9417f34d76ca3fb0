"""Detection evaluation written twice: in plain Python and NumPy step for step (the cost of
a pure-Python build of these functions, and an independent check of their results), and as
a competent NumPy user vectorises it with the same outputs (the benchmarks' references)."""
from collections import Counter

import numpy as np


def is_overlapped(bbox1, bbox2):
    if bbox1[0] > bbox2[2]:
        return False
    if bbox2[0] > bbox1[2]:
        return False
    if bbox1[3] < bbox2[1]:
        return False
    if bbox1[1] > bbox2[3]:
        return False
    return True


def calc_area(bbox):
    return (bbox[2] - bbox[0] + 1) * (bbox[3] - bbox[1] + 1)


def calc_inter(bbox1, bbox2):
    xmin, ymin = max(bbox1[0], bbox2[0]), max(bbox1[1], bbox2[1])
    xmax, ymax = min(bbox1[2], bbox2[2]), min(bbox1[3], bbox2[3])
    return (xmax - xmin + 1) * (ymax - ymin + 1)


def calc_union(bbox1, bbox2, inter):
    return float(calc_area(bbox1) + calc_area(bbox2) - inter)


def calc_iou(bbox1, bbox2):
    if not is_overlapped(bbox1, bbox2):
        return 0
    inter = calc_inter(bbox1, bbox2)
    return inter / calc_union(bbox1, bbox2, inter)


def eleven_point_ap(rec, prec):
    mrec, mpre = list(rec), list(prec)
    recall_values = list(np.linspace(0, 1, 11)[::-1])
    rho, valid = [], []
    for r in recall_values:
        found = np.argwhere(mrec[:] >= r)
        pmax = 0
        if found.size != 0:
            pmax = max(mpre[found.min():])
        valid.append(r)
        rho.append(pmax)
    ap = sum(rho) / 11
    rvals = [valid[0]] + valid + [0]
    pvals = [0] + rho + [0]
    cc = []
    for i in range(len(rvals)):
        for p in ((rvals[i], pvals[i - 1]), (rvals[i], pvals[i])):
            if p not in cc:
                cc.append(p)
    return [ap, [i[1] for i in cc], [i[0] for i in cc], None]


def every_point_ap(rec, prec):
    mrec = [0] + list(rec) + [1]
    mpre = [0] + list(prec) + [0]
    for i in range(len(mpre) - 1, 0, -1):
        mpre[i - 1] = max(mpre[i - 1], mpre[i])
    ii = [i + 1 for i in range(len(mrec) - 1) if mrec[i + 1] != mrec[i]]
    ap = 0
    for i in ii:
        ap = ap + np.sum((mrec[i] - mrec[i - 1]) * mpre[i])
    return [ap, mpre[0:len(mpre) - 1], mrec[0:len(mpre) - 1], ii]


def every_point_ap_numpy(rec, prec):
    """The every-point AP as a NumPy user builds it with the same outputs, for curves of equal
    length: the envelope by a reversed running maximum, the changes by one comparison, the
    area by a running sum (the loop's order of additions). The lists hold the items of the
    inputs: the scalars of an array (`list(array)`), the objects of any other sequence. Curves
    without NaN or negative zeros (the envelope then keeps the builtin max's values)."""
    r = np.asarray(rec, np.float64)
    p = np.asarray(prec, np.float64)
    mrec = np.concatenate(([0.0], r, [1.0]))
    mpre = np.concatenate(([0.0], p, [0.0]))
    env = np.maximum.accumulate(mpre[::-1])[::-1]
    ii = np.flatnonzero(mrec[1:] != mrec[:-1]) + 1
    ap = np.cumsum((mrec[ii] - mrec[ii - 1]) * env[ii])[-1]
    if isinstance(prec, np.ndarray):
        envelope = list(env[:-1])
        # slots whose largest value is 0 hold a sentinel's int 0, unless an item equal to 0
        # comes first
        for k in np.flatnonzero(env[:-1] == 0):
            if k == 0 or not (p[k - 1:] == 0).any():
                envelope[k] = 0
    else:
        slots = [0] + list(prec) + [0]
        envelope = [slots[k] for k in _envelope_sources(mpre)[:-1]]
    return [ap, envelope, [0] + list(rec), ii.tolist()]


def _envelope_sources(mpre):
    """For each k, the position whose value the reversed running maximum holds at k: the
    first position of the largest value from k on (max keeps its first argument on a tie)."""
    n = mpre.size
    rev = mpre[::-1]
    run = np.maximum.accumulate(rev)
    # a position starts a new maximum where its value exceeds everything after it
    new = np.empty(n, bool)
    new[0] = True
    new[1:] = rev[1:] >= run[:-1]
    starts = np.where(new, np.arange(n), 0)
    return (n - 1 - np.maximum.accumulate(starts))[::-1]


RECALL_POINTS = np.linspace(0, 1, 11)[::-1]


def eleven_point_ap_numpy(rec, prec):
    """The 11-point AP as a NumPy user builds it with the same outputs: the first position
    reaching each recall point by a search on the running maximum of the recalls, the largest
    precision after it by a reversed running maximum (for an array, its scalar; for another
    sequence, its own item at the first position of that maximum), the distinct pairs of the
    plotted curve through a set of their values. Curves without NaN."""
    r = np.asarray(rec, np.float64)
    p = np.asarray(prec, np.float64)
    valid = list(RECALL_POINTS)
    rho = [0] * 11
    if r.size:
        first = np.searchsorted(np.maximum.accumulate(r), RECALL_POINTS, side="left")
        if isinstance(prec, np.ndarray):
            tail = np.maximum.accumulate(p[::-1])[::-1]
            rho = [tail[k] if k < r.size else 0 for k in first]
        else:
            rho = [prec[k + int(np.argmax(p[k:]))] if k < r.size else 0 for k in first]
    ap = sum(rho) / 11
    rvals = [valid[0]] + valid + [0]
    pvals = [0] + rho + [0]
    cc, seen = [], set()
    for i in range(len(rvals)):
        for pair in ((rvals[i], pvals[i - 1]), (rvals[i], pvals[i])):
            key = (float(pair[0]), float(pair[1]))
            if key not in seen:
                seen.add(key)
                cc.append(pair)
    return [ap, [i[1] for i in cc], [i[0] for i in cc], None]


def _eleven_point_ap_value(rec, prec):
    """The first item of the 11-point AP of float64 curves."""
    rho = [0] * 11
    if rec.size:
        first = np.searchsorted(np.maximum.accumulate(rec), RECALL_POINTS, side="left")
        tail = np.maximum.accumulate(prec[::-1])[::-1]
        rho = [tail[k] if k < rec.size else 0 for k in first]
    return sum(rho) / 11


def iou_matrix(a, b):
    """calc_iou of every box of a [n, 4] with every box of b [m, 4] (inclusive pixels, 0
    where two boxes do not overlap), the same operations in the same order."""
    ax1, ay1, ax2, ay2 = (a[:, k, None] for k in range(4))
    bx1, by1, bx2, by2 = (b[None, :, k] for k in range(4))
    inter = (np.minimum(ax2, bx2) - np.maximum(ax1, bx1) + 1) * (np.minimum(ay2, by2) - np.maximum(ay1, by1) + 1)
    union = (ax2 - ax1 + 1) * (ay2 - ay1 + 1) + (bx2 - bx1 + 1) * (by2 - by1 + 1) - inter
    apart = (ax1 > bx2) | (bx1 > ax2) | (ay2 < by1) | (ay1 > by2)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(apart, 0.0, inter / union)


def calc_map_numpy(y_true, y_pred, num_classes, threshold_iou=0.5, threshold_cfd=0.3):
    """calc_map as a NumPy user builds it: one IoU matrix per image, the classes picked by
    masks, the predictions ranked by a stable sort, the greedy matching over the rows of the
    class's matrix, the curves by running sums and the 11-point AP by a search. Finite boxes."""
    t = np.asarray(y_true, np.float64).reshape(-1, 6)
    p = np.asarray(y_pred, np.float64)
    p = p.reshape(-1, 6) if p.size else np.zeros((0, 6))
    classes = np.unique(np.concatenate([t[:, 0], p[:, 0]]))
    classes = classes[classes >= 0]
    iou = iou_matrix(p[:, 2:6], t[:, 2:6])
    aps, mious, precs, recs = [], [], [], []
    cnt_valid = 0
    for c in classes:
        ti = np.flatnonzero(t[:, 0] == c)
        pi = np.flatnonzero(p[:, 0] == c)
        pi = pi[np.argsort(-p[pi, 1], kind="stable")]
        pi = pi[p[pi, 1] > threshold_cfd]
        tp = np.zeros(pi.size)
        iou_sum = 0.0
        if ti.size and pi.size:
            m = iou[np.ix_(pi, ti)]
            best = m.argmax(1)
            best_iou = m[np.arange(pi.size), best]
            checked = np.zeros(ti.size, bool)
            for i in range(pi.size):
                v, j = best_iou[i], best[i]
                if v > 0 and v >= threshold_iou and not checked[j]:
                    checked[j] = True
                    tp[i] = 1
                    iou_sum += v
        n_tp = np.sum(tp)
        mious.append(iou_sum / n_tp if n_tp > 0 else 0.0)
        ctp, cfp = np.cumsum(tp), np.cumsum(1 - tp)
        prec = ctp / (ctp + cfp)
        rec = ctp / (ti.size + 1e-7)
        aps.append(_eleven_point_ap_value(rec, prec))
        precs.append(prec)
        recs.append(rec)
        if ti.size > 0:
            cnt_valid += 1
    m_ap = np.sum(aps) / cnt_valid if cnt_valid > 0 else 0
    if not len(classes):
        return m_ap, 0, 0, 0
    m_iou = np.sum(mious) / len(classes)
    prec_means = [np.mean(x) for x in precs if len(x) > 0]
    rec_means = [np.mean(x) for x in recs if len(x) > 0]
    return (m_ap, m_iou, np.sum(prec_means) / (len(prec_means) + 1e-6),
            np.sum(rec_means) / (len(rec_means) + 1e-6))


def metric_scores_numpy(label, pred, num_classes, threshold_iou):
    """metric in scoring mode over calc_map_numpy."""
    sums = [0.0, 0.0, 0.0, 0.0]
    for _ in range(len(label) - len(pred)):
        pred.append(np.zeros((0, 5)))
    for i in range(len(label)):
        r = calc_map_numpy(label[i], pred[i], num_classes, threshold_iou)
        sums = [s + v for s, v in zip(sums, r)]
    return sums


def calc_map(y_true, y_pred, num_classes, threshold_iou=0.5, threshold_cfd=0.3):
    classes = np.unique([r[0] for r in y_true] + [r[0] for r in y_pred])
    classes = sorted(classes[classes >= 0].tolist())
    results = []
    cnt_valid = 0
    for c in classes:
        temp_true = [r for r in y_true if r[0] == c]
        temp_pred = sorted([r for r in y_pred if r[0] == c], key=lambda r: r[1], reverse=True)
        temp_pred = [r for r in temp_pred if r[1] > threshold_cfd]
        tp, fp = np.zeros(len(temp_pred)), np.zeros(len(temp_pred))
        iou_sum = 0.0
        checked = {k: np.zeros(v) for k, v in Counter([r[0] for r in temp_true]).items()}
        for i, p in enumerate(temp_pred):
            max_iou, selected = 0.0, None
            for j, t in enumerate(temp_true):
                iou = calc_iou(p[2:], t[2:])
                if iou > max_iou:
                    max_iou, selected = iou, j
            if max_iou >= threshold_iou and selected is not None and checked[p[0]][selected] == 0:
                checked[p[0]][selected] = 1
                tp[i] = 1
                iou_sum += max_iou
            else:
                fp[i] = 1
        miou = iou_sum / np.sum(tp) if np.sum(tp) > 0 else 0.0
        tp, fp = np.cumsum(tp), np.cumsum(fp)
        prec = tp / (tp + fp)
        rec = tp / (len(temp_true) + 1e-7)
        ap, _, _, _ = eleven_point_ap(rec, prec)
        results.append({"AP": ap, "mIoU": miou, "Precision": prec, "Recall": rec,
                        "num_of_positives": len(temp_true)})
        if results[-1]["num_of_positives"] > 0:
            cnt_valid += 1
    m_ap = np.sum([r["AP"] for r in results]) / cnt_valid if cnt_valid > 0 else 0
    m_iou = np.sum([r["mIoU"] for r in results]) / len(results) if results else 0
    if results:
        precs = [np.mean(r["Precision"]) for r in results if len(r["Precision"]) > 0]
        recs = [np.mean(r["Recall"]) for r in results if len(r["Recall"]) > 0]
        precision = np.sum(precs) / (len(precs) + 1e-6)
        recall = np.sum(recs) / (len(recs) + 1e-6)
    else:
        precision = recall = 0
    return m_ap, m_iou, precision, recall


def metric_scores(label, pred, num_classes, threshold_iou):
    sums = [0.0, 0.0, 0.0, 0.0]
    for _ in range(len(label) - len(pred)):
        pred.append(np.zeros((0, 5)))
    for i in range(len(label)):
        r = calc_map(label[i], pred[i], num_classes, threshold_iou)
        sums = [s + v for s, v in zip(sums, r)]
    return sums


def random_image(rng, n_pred, n_true, n_classes, size=200.0):
    """Ground-truth rows [n_true, 6] (float64, a padding row at the end) and prediction
    rows (a list of lists) of one image, with boxes near the ground truth."""
    def boxes(n):
        xy = rng.uniform(0, size, (n, 2))
        wh = rng.uniform(5, size / 4, (n, 2))
        return np.concatenate([xy, xy + wh], axis=1).round(1)

    gt = np.concatenate([rng.integers(0, n_classes, (n_true, 1)).astype(float), -np.ones((n_true, 1)),
                         boxes(n_true)], axis=1)
    gt[-1] = -1
    pick = rng.integers(0, n_true, n_pred)
    jitter = rng.normal(0, 4, (n_pred, 4))
    near = gt[pick, 2:] + jitter
    far = boxes(n_pred)
    box = np.where(rng.random((n_pred, 1)) < 0.7, near, far)
    cls = np.where(rng.random(n_pred) < 0.8, gt[pick, 0], rng.integers(0, n_classes, n_pred))
    cls[cls < 0] = 0
    conf = rng.random(n_pred).round(2)
    pred = np.concatenate([cls[:, None], conf[:, None], box], axis=1)
    return gt, pred.tolist()
