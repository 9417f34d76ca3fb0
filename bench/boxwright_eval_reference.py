"""Detection evaluation written in plain Python and NumPy, step for step: the cost that a
pure-Python build of these functions has, and an independent check of their results."""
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
    """The every-point AP vectorised, returning the same outputs: the envelope by a reversed
    running maximum, the changes by one comparison, the area by a sequential running sum (the
    loop's order of additions); the lists hold the items of the inputs (NumPy scalars for
    arrays, the given objects for lists)."""
    items_r, items_p = list(rec), list(prec)
    r = np.asarray(rec, np.float64)
    mrec = np.concatenate([[0.0], r, [1.0]])
    mpre = np.concatenate([[0.0], np.asarray(prec, np.float64), [0.0]])
    env = np.maximum.accumulate(mpre[::-1])[::-1]
    ii = np.flatnonzero(mrec[1:] != mrec[:-1]) + 1
    steps = (mrec[ii] - mrec[ii - 1]) * env[ii]
    ap = np.cumsum(steps)[-1] if steps.size else 0
    # each envelope value is the item of the first position that holds it, at or after k
    slots = [0] + items_p + [0]
    pos = _envelope_sources(mpre)
    return [ap, [slots[k] for k in pos[:-1]], [0] + items_r, ii.tolist()]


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


def eleven_point_ap_numpy(rec, prec):
    """The 11-point AP vectorised, the same outputs: the first position reaching each recall
    point by a search on the running maximum of the recalls, the largest precision after it by
    a reversed running maximum."""
    mrec, mpre = list(rec), list(prec)
    r = np.asarray(rec, np.float64)
    p = np.asarray(prec, np.float64)
    points = np.linspace(0, 1, 11)[::-1]
    valid = list(points)
    if r.size:
        first = np.searchsorted(np.maximum.accumulate(r), points, side="left")
        tail = np.maximum.accumulate(p[::-1])[::-1]
        # the builtin max keeps the first of equal items: the item at the first position of
        # the tail's maximum
        rho = []
        for k in first:
            if k >= r.size:
                rho.append(0)
            else:
                rho.append(mpre[k + int(np.argmax(p[k:] == tail[k]))])
    else:
        rho = [0] * 11
    ap = sum(rho) / 11
    rvals = [valid[0]] + valid + [0]
    pvals = [0] + rho + [0]
    cc = []
    for i in range(len(rvals)):
        for pair in ((rvals[i], pvals[i - 1]), (rvals[i], pvals[i])):
            if pair not in cc:
                cc.append(pair)
    return [ap, [i[1] for i in cc], [i[0] for i in cc], None]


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
