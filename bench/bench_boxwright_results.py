"""Detection result files and the library-backed metric: PostProcess.update over a validation
set, export of the two JSON files, and the result-file statistics, each against the build a
competent user writes (the texts of whole arrays at once, one json.dumps, json.load with the
overlaps, matches and counts as NumPy arrays) and against the same steps in plain Python;
Metric.update and compute against the library's own metric, whose time is most of it (the
lines after it say how much), at 1 and 4 PyTorch threads; the rest on one thread."""
import json
import os
import tempfile
import time

import numpy as np
import torch

from timing import report, torch_threads
from wendrel_utils import boxwright

EVAL, TRUTH = "evaluation_result.json", "ground_truth_val.json"


# ----------------------------------------------------------------------------------------
# The plain-Python steps
# ----------------------------------------------------------------------------------------
class PlainPostProcess:
    def __init__(self):
        self._result = []
        self._gt_label = []

    def update(self, post_pred, label, i):
        pred_rois, pred_cls, pred_scores = post_pred["rois"], post_pred["class_ids"], post_pred["scores"]
        if len(pred_cls) != len(pred_rois):
            print("ERROR ----------------------")
            raise SystemExit(1)
        each_detect_res = {"index": str(i), "labels": []}
        for idx in range(len(pred_rois)):
            rois = list(pred_rois[idx])
            each_detect_res["labels"].append({
                "class": str(pred_cls[idx]),
                "bbox": {"xmin": str(rois[0]), "ymin": str(rois[1]), "xmax": str(rois[2]), "ymax": str(rois[3])},
                "score": str(pred_scores[idx])})
        each_gt_val = {"index": str(i), "labels": []}
        for idx, val in enumerate(label[0].tolist()):
            each_gt_val["labels"].append({
                "bbox_index": str(idx),
                "bbox": {"xmin": str(val[0]), "ymin": str(val[1]), "xmax": str(val[2]), "ymax": str(val[3])},
                "class": str(int(float(val[4])))})
        self._result.append(each_detect_res)
        self._gt_label.append(each_gt_val)

    def export(self):
        with open(EVAL, "w") as f:
            json.dump(self._result, f, indent=3)
        with open(TRUTH, "w") as f:
            json.dump(self._gt_label, f, indent=3)

    @staticmethod
    def calculate_stat_result():
        def calculate_iou(a, b):
            w = min(float(a["xmax"]), float(b["xmax"])) - max(float(a["xmin"]), float(b["xmin"])) + 1
            h = min(float(a["ymax"]), float(b["ymax"])) - max(float(a["ymin"]), float(b["ymin"])) + 1
            if w <= 0 or h <= 0:
                return -1
            inter = w * h
            area_a = (float(a["xmax"]) - float(a["xmin"]) + 1) * (float(a["ymax"]) - float(a["ymin"]) + 1)
            area_b = (float(b["xmax"]) - float(b["xmin"]) + 1) * (float(b["ymax"]) - float(b["ymin"]) + 1)
            return inter / (area_a + area_b - inter)

        def find_most_similar_box(target_box, truth_boxes, iou_threshold=0.5):
            max_iou, max_class, max_index, classes = -1, -1, -1, set()
            for p, box in enumerate(truth_boxes):
                classes.add(box["class"])
                if "bbox" in box.keys():
                    iou = calculate_iou(target_box["bbox"], box["bbox"])
                    if iou >= max_iou and iou >= iou_threshold:
                        max_iou, max_class, max_index = iou, box["class"], p
            return max_iou, max_class, max_index, classes

        def ap_per_category(category, detections, truths):
            precision_list, recall_list = [], []
            for t in np.arange(0.4, 0.9, 0.05):
                tp = n_pred = n_gt = 0
                for k in range(len(detections)):
                    for g in truths[k]["labels"]:
                        if g["class"] == category:
                            n_gt += 1
                    claimed = set()
                    for d in detections[k]["labels"]:
                        if d["class"] == category and "max_iou_cate" in d and d["class"] == d["max_iou_cate"] \
                                and d["iou_score"] >= t and d["max_iou_index_from_truth"] not in claimed:
                            claimed.add(d["max_iou_index_from_truth"])
                            tp += 1
                        if d["class"] == category:
                            n_pred += 1
                precision_list.append(tp / (n_pred + 1e-7))
                recall_list.append(tp / (n_gt + 1e-7))
            i_pr = np.maximum.accumulate(precision_list[::-1])[::-1]
            rec_idx = np.searchsorted(recall_list, np.linspace(0.0, 1.0, 11), side="left")
            i_pr = [i_pr[r] if r < len(i_pr) else 0 for r in rec_idx]
            return np.mean(i_pr), np.mean(precision_list), np.mean(recall_list)

        with open(EVAL) as f:
            eval_result = json.load(f)
        with open(TRUTH) as f:
            gt_val = json.load(f)
        categories = set()
        for k in range(len(eval_result)):
            for entry in eval_result[k]["labels"]:
                categories.add(entry["class"])
                iou, cls, pos, classes = find_most_similar_box(entry, gt_val[k]["labels"])
                categories |= classes
                if iou != -1 and cls != -1 and pos != -1:
                    entry["iou_score"] = iou
                    entry["max_iou_cate"] = str(int(float(cls)))
                    entry["max_iou_index_from_truth"] = pos
        categories = [c for c in categories if c != "-1"]
        value_for_category = {"mAP": {}, "precision": {}, "recall": {}}
        sums = [0, 0, 0]
        for c in categories:
            values = ap_per_category(c, eval_result, gt_val)
            for k, name in enumerate(["mAP", "precision", "recall"]):
                value_for_category[name][c] = values[k]
                sums[k] += values[k]
        if not categories:
            return 0.0, 0.0, 0.0, value_for_category
        return (float(sums[0] / len(categories)), float(sums[1] / len(categories)), float(sums[2] / len(categories)),
                value_for_category)


class ArrayPostProcess(PlainPostProcess):
    """The same records and files, built from whole arrays: one text conversion per array,
    one json.dumps per file, and the statistics with NumPy."""

    def update(self, post_pred, label, i):
        pred_rois, pred_cls, pred_scores = post_pred["rois"], post_pred["class_ids"], post_pred["scores"]
        if len(pred_cls) != len(pred_rois):
            print("ERROR ----------------------")
            raise SystemExit(1)
        index = str(i)
        rois, classes = np.asarray(pred_rois).astype(str).tolist(), np.asarray(pred_cls).astype(str).tolist()
        scores = np.asarray(pred_scores).astype(str).tolist()
        self._result.append({"index": index, "labels": [
            {"class": c, "bbox": {"xmin": r[0], "ymin": r[1], "xmax": r[2], "ymax": r[3]}, "score": s}
            for r, c, s in zip(rois, classes, scores)]})
        truth = label[0].numpy().astype(np.float64)
        boxes = truth[:, :4].astype(str).tolist()
        truth_cls = np.trunc(truth[:, 4]).astype(np.int64).astype(str).tolist()
        self._gt_label.append({"index": index, "labels": [
            {"bbox_index": str(k), "bbox": {"xmin": b[0], "ymin": b[1], "xmax": b[2], "ymax": b[3]}, "class": c}
            for k, (b, c) in enumerate(zip(boxes, truth_cls))]})

    def export(self):
        for name, records in ((EVAL, self._result), (TRUTH, self._gt_label)):
            text = json.dumps(records, indent=3)
            with open(name, "w") as f:
                f.write(text)

    @staticmethod
    def calculate_stat_result():
        with open(EVAL) as f:
            eval_result = json.load(f)
        with open(TRUTH) as f:
            gt_val = json.load(f)
        sides = ("xmin", "ymin", "xmax", "ymax")
        categories, truth_classes = set(), []
        det_cls, det_ok, det_iou, det_key = [], [], [], []
        for k in range(len(eval_result)):
            dets, truths = eval_result[k]["labels"], gt_val[k]["labels"]
            t_cls = [b["class"] for b in truths]
            truth_classes += t_cls
            if not dets:
                continue
            d_cls = [d["class"] for d in dets]
            categories.update(d_cls)
            categories.update(t_cls)
            det_cls += d_cls
            with_box = [p for p, b in enumerate(truths) if "bbox" in b]
            if not with_box:
                det_ok.append(np.zeros(len(dets), bool))
                det_iou.append(np.zeros(len(dets)))
                det_key.append(np.zeros(len(dets), np.int64))
                continue
            a = np.array([[d["bbox"][s] for s in sides] for d in dets]).astype(np.float64)
            b = np.array([[truths[p]["bbox"][s] for s in sides] for p in with_box]).astype(np.float64)
            w = np.minimum(a[:, None, 2], b[None, :, 2]) - np.maximum(a[:, None, 0], b[None, :, 0]) + 1
            h = np.minimum(a[:, None, 3], b[None, :, 3]) - np.maximum(a[:, None, 1], b[None, :, 1]) + 1
            inter = w * h
            area_a = (a[:, 2] - a[:, 0] + 1) * (a[:, 3] - a[:, 1] + 1)
            area_b = (b[:, 2] - b[:, 0] + 1) * (b[:, 3] - b[:, 1] + 1)
            with np.errstate(divide="ignore", invalid="ignore"):
                iou = inter / (area_a[:, None] + area_b[None, :] - inter)
            # the last box of the highest overlap of at least 0.5 (boxes that do not touch: -1)
            iou = np.where((w <= 0) | (h <= 0) | ~(iou >= 0.5), -np.inf, iou)
            last = iou.shape[1] - 1 - np.argmax(iou[:, ::-1], axis=1)
            best = iou[np.arange(len(dets)), last]
            matched_cls = np.array([str(int(float(t_cls[with_box[j]]))) for j in last])
            det_ok.append((best >= 0.5) & (matched_cls == np.array(d_cls)))
            det_iou.append(best)
            det_key.append(np.array(with_box)[last])
        categories = [c for c in categories if c != "-1"]
        value_for_category = {"mAP": {}, "precision": {}, "recall": {}}
        if not categories:
            return 0.0, 0.0, 0.0, value_for_category
        det_cls = np.array(det_cls)
        ok, iou = np.concatenate(det_ok), np.concatenate(det_iou)
        # the matched truth box: its image and its position there
        key = np.concatenate([np.stack([np.full(len(x), i), x], 1) for i, x in enumerate(det_key)])
        truth_classes = np.array(truth_classes)
        thresholds = np.arange(0.4, 0.9, 0.05)
        recall_points = np.linspace(0.0, 1.0, 11)
        sums = [0, 0, 0]
        for c in categories:
            mine = det_cls == c
            n_pred, n_gt = int(mine.sum()), int((truth_classes == c).sum())
            rows = mine & ok
            # every truth box counts once, at the highest overlap of the detections matched to it
            _, group = np.unique(key[rows], axis=0, return_inverse=True)
            top = np.full(group.max(initial=-1) + 1, -np.inf)
            np.maximum.at(top, group.ravel(), iou[rows])
            tp = (top[None, :] >= thresholds[:, None]).sum(1)
            precision, recall = tp / (n_pred + 1e-7), tp / (n_gt + 1e-7)
            i_pr = np.maximum.accumulate(precision[::-1])[::-1]
            at = np.searchsorted(recall, recall_points, side="left")
            values = (np.mean([i_pr[r] if r < len(i_pr) else 0 for r in at]), np.mean(precision), np.mean(recall))
            for k, name in enumerate(["mAP", "precision", "recall"]):
                value_for_category[name][c] = values[k]
                sums[k] += values[k]
        return (float(sums[0] / len(categories)), float(sums[1] / len(categories)), float(sums[2] / len(categories)),
                value_for_category)


def plain_metric(list_pred, list_label, num_classes, info_class):
    metric = boxwright.MeanAveragePrecision(iou_thresholds=None, rec_thresholds=None, class_metrics=True).cpu()
    metric.update(list_pred, list_label)
    mapr = metric.compute()
    maps = mapr["map_per_class"].numpy()
    classes = metric._get_classes()
    by_name = {info_class[int(c)]: maps[k] for k, c in enumerate(classes)} if maps.ndim else \
        {info_class[int(classes[0])]: maps}
    ious = {c: [] for c in range(num_classes)}
    for idx in range(len(list_pred)):
        for c in range(num_classes):
            m = metric._compute_iou(idx, c, max_det=100)
            if len(m):
                ious[c].extend(m.amax(dim=1).tolist())
    rounded = {c: round(np.mean(v), 4) for c, v in ious.items() if v}
    iou_names = {info_class[c]: rounded.get(c, 0.0) for c in range(num_classes)}
    return [mapr["map"].numpy(), np.mean(list(rounded.values())), by_name, iou_names]


def plain_metric_update(preds, labels, list_pred, list_label):
    for i in range(len(labels)):
        rows = labels[i][labels[i][:, 4] != -1]
        list_label.append({"boxes": rows[:, :4].cpu(), "labels": rows[:, 4].cpu()})
    list_pred.extend({"boxes": torch.tensor(p["rois"]).cpu(), "scores": torch.tensor(p["scores"]).cpu(),
                      "labels": torch.tensor(p["class_ids"]).cpu()} for p in preds)


# ----------------------------------------------------------------------------------------
# Data
# ----------------------------------------------------------------------------------------
def images(rng, n_images, n_det, n_gt, n_classes):
    """Detection records near their image's boxes (float32, as a detector gives them) and
    annotation tensors [1, n_gt + 1, 5] with one padding row."""
    out = []
    for _ in range(n_images):
        xy = rng.uniform(0, 400, (n_gt, 2))
        wh = rng.uniform(20, 120, (n_gt, 2))
        gt = np.hstack([xy, xy + wh, rng.integers(0, n_classes, (n_gt, 1))])
        pick = rng.integers(0, n_gt, n_det)
        rois = gt[pick, :4] + rng.normal(0, 8, (n_det, 4))
        cls = np.where(rng.random(n_det) < 0.8, gt[pick, 4], rng.integers(0, n_classes, n_det)).astype(np.int64)
        label = torch.tensor(np.vstack([gt, -np.ones((1, 5))])[None], dtype=torch.float32)
        rec = {"rois": rois.astype(np.float32), "class_ids": cls,
               "scores": rng.random(n_det).astype(np.float32)}
        out.append((rec, label))
    return out


def same_result(a, b):
    return a[3] == b[3] and all(abs(x - y) <= 1e-12 * max(1.0, abs(y)) for x, y in zip(a[:3], b[:3]))


def run(quick):
    with torch_threads(1):
        _run(quick)


def _run(quick):
    rng = np.random.default_rng(0)
    n_images = 200 if quick else 5000
    data = images(rng, n_images, 20, 10, 20)
    repeat = 1 if quick else 3
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            project = boxwright.PostProcess()

            def fill(p):
                def go():
                    p._result, p._gt_label = [], []
                    for i, (rec, label) in enumerate(data):
                        p.update(rec, label, i)
                return go

            def files():
                out = []
                for name in (EVAL, TRUTH):
                    with open(name) as f:
                        out.append(f.read())
                return out
            size = f"{n_images} images x 20 detections x 10 boxes, 20 classes"
            fill(project)()
            project.export()
            text, ours = files(), project.calculate_stat_result()
            for reference, plain in ((ArrayPostProcess(), "whole arrays and NumPy"),
                                     (PlainPostProcess(), "plain Python")):
                fill(reference)()
                assert project._result == reference._result and project._gt_label == reference._gt_label
                reference.export()
                assert files() == text
                assert same_result(ours, reference.calculate_stat_result())
                times = [report(f"PostProcess.update {size} vs {plain}", fill(project), fill(reference), repeat=repeat),
                         report(f"PostProcess.export {size} vs {plain}", project.export, reference.export,
                                repeat=repeat),
                         report(f"PostProcess.calculate_stat_result {size} vs {plain}", project.calculate_stat_result,
                                reference.calculate_stat_result, repeat=1 if quick else 2)]
                x, y = (sum(t[k] for t in times) for k in range(2))
                print(f"update + export + calculate_stat_result {size} (sum of the medians) vs {plain}: "
                      f"project {x:.3f} ms, reference {y:.3f} ms, ratio {y / x:.2f}", flush=True)
        finally:
            os.chdir(here)

    n_images = 50 if quick else 500
    batches = [data[k:k + 10] for k in range(0, n_images, 10)]
    names = [f"class{k}" for k in range(20)]

    def gather_project():
        m = boxwright.Metric(20, names)
        for batch in batches:
            m.update([rec for rec, _ in batch], torch.cat([label for _, label in batch]))
        return m

    def gather_plain():
        list_pred, list_label = [], []
        for batch in batches:
            plain_metric_update([rec for rec, _ in batch], torch.cat([label for _, label in batch]),
                                list_pred, list_label)
        return list_pred, list_label

    m = gather_project()
    lists = gather_plain()
    ours, theirs = m.compute(), plain_metric(*lists, 20, names)
    assert ours[0] == theirs[0] and ours[2] == theirs[2] and ours[3] == theirs[3]
    size = f"{n_images} images x 20 detections, 20 classes"
    time_at = {}
    for threads in (1, 4):
        with torch_threads(threads):
            report(f"Metric.update {size} vs the library metric's inputs, {threads} thread(s)", gather_project,
                   gather_plain, repeat=repeat)
            time_at[threads], _ = report(f"Metric.compute {size} vs the library metric, {threads} thread(s)",
                                         m.compute, lambda: plain_metric(*lists, 20, names), repeat=1)

    # Where compute's time goes: the library's own scoring, and its IoU method called once
    # per image and class id.
    def library_scoring():
        metric = boxwright.MeanAveragePrecision(iou_thresholds=None, rec_thresholds=None, class_metrics=True)
        metric.update(m.list_pred, m.list_label)
        metric.compute()
        return metric
    t0 = time.perf_counter()
    metric = library_scoring()
    t1 = time.perf_counter()
    for idx in range(len(m.list_pred)):
        for c in range(20):
            metric._compute_iou(idx, c, max_det=100)
    t2 = time.perf_counter()
    print(f"# Metric.compute {size} at 1 thread: {time_at[1]:.0f} ms in all, of which the library's scoring "
          f"{(t1 - t0) * 1e3:.0f} ms and its {len(m.list_pred) * 20} IoU calls {(t2 - t1) * 1e3:.0f} ms",
          flush=True)

