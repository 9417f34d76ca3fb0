"""Result-file statistics: PostProcess.calculate_stat_result reads the two result files,
matches detections with ground-truth boxes and averages per-category AP, precision and recall."""
import json

import numpy as np
import pytest
import torch

from wendrel_utils import boxwright as bw

EVAL, TRUTH = "evaluation_result.json", "ground_truth_val.json"
BOX = (0, 0, 99, 99)  # 100 x 100 pixels, edges included


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def cut(iou_percent, dx=0):
    """A box over BOX shifted by dx whose IoU with it is iou_percent / 100: same width, fewer rows."""
    return (dx, 0, dx + 99, iou_percent - 1)


def shifted(dx):
    return (dx, 0, dx + 99, 99)


def export(images):
    """images: [(detections [(class, box)], truths [(class, box)])] through update and export."""
    p = bw.PostProcess()
    for i, (dets, truths) in enumerate(images):
        rec = {"rois": np.array([b for _, b in dets], np.float32).reshape(-1, 4),
               "class_ids": np.array([c for c, _ in dets], np.int64),
               "scores": np.linspace(0.1, 0.9, len(dets)).astype(np.float32)}  # later ones score higher
        rows = [list(b) + [c] for c, b in truths] or [[-1.0] * 5]
        p.update(rec, torch.tensor([rows], dtype=torch.float32), i)
    p.export()
    return p


def stats(images):
    export(images)
    return bw.PostProcess().calculate_stat_result()


def write(det, gt):
    with open(EVAL, "w") as f:
        json.dump(det, f, indent=3)
    with open(TRUTH, "w") as f:
        json.dump(gt, f, indent=3)


# ----------------------------------------------------------------------------------------
# A plain reference of the rules
# ----------------------------------------------------------------------------------------
def reference(det, gt):
    def iou(a, b):
        a = [float(a[k]) for k in ("xmin", "ymin", "xmax", "ymax")]
        b = [float(b[k]) for k in ("xmin", "ymin", "xmax", "ymax")]
        w = min(a[2], b[2]) - max(a[0], b[0]) + 1
        h = min(a[3], b[3]) - max(a[1], b[1]) + 1
        if w <= 0 or h <= 0:
            return -1
        inter = w * h
        return inter / ((a[2] - a[0] + 1) * (a[3] - a[1] + 1) + (b[2] - b[0] + 1) * (b[3] - b[1] + 1) - inter)

    cats = set()
    for k, image in enumerate(det):
        for d in image["labels"]:
            cats.add(d["class"])
            best = (-1, -1, -1)
            for p, g in enumerate(gt[k]["labels"]):
                cats.add(g["class"])
                if "bbox" in g:
                    v = iou(d["bbox"], g["bbox"])
                    if v >= best[0] and v >= 0.5:
                        best = (v, g["class"], p)
            if best[0] != -1:
                d.update(iou_score=best[0], max_iou_cate=str(int(float(best[1]))), max_iou_index_from_truth=best[2])
    cats.discard("-1")
    out = {}
    for c in cats:
        prec, rec = [], []
        for t in np.arange(0.4, 0.9, 0.05):
            tp = npred = ngt = 0
            for k, image in enumerate(det):
                ngt += sum(g["class"] == c for g in gt[k]["labels"])
                claimed = set()
                for d in image["labels"]:
                    if d["class"] == c and d.get("max_iou_cate") == c and d["iou_score"] >= t and \
                            d["max_iou_index_from_truth"] not in claimed:
                        claimed.add(d["max_iou_index_from_truth"])
                        tp += 1
                    npred += d["class"] == c
            prec.append(tp / (npred + 1e-7))
            rec.append(tp / (ngt + 1e-7))
        envelope = np.maximum.accumulate(prec[::-1])[::-1]
        at = np.searchsorted(rec, np.linspace(0.0, 1.0, 11), side="left")
        out[c] = (np.mean([envelope[i] if i < 10 else 0 for i in at]), np.mean(prec), np.mean(rec))
    return out


def per_category(result):
    return {c: (result[3]["mAP"][c], result[3]["precision"][c], result[3]["recall"][c]) for c in result[3]["mAP"]}


def check_against_reference(result):
    with open(EVAL) as f:
        det = json.load(f)
    with open(TRUTH) as f:
        gt = json.load(f)
    expected = reference(det, gt)
    assert per_category(result) == expected
    assert list(result[3]) == ["mAP", "precision", "recall"]
    assert list(result[3]["mAP"]) == list(result[3]["precision"]) == list(result[3]["recall"])
    for k in range(3):
        assert type(result[k]) is float
        assert result[k] == pytest.approx(sum(v[k] for v in expected.values()) / len(expected), rel=1e-12)


# ----------------------------------------------------------------------------------------
# Worked results and the matching rules
# ----------------------------------------------------------------------------------------
def test_one_match_at_072():
    r = stats([([(1, cut(72))], [(1, BOX)])])
    expected = (10 / 11 / (1 + 1e-7), 0.7 / (1 + 1e-7), 0.7 / (1 + 1e-7))
    assert r[:3] == pytest.approx(expected, rel=1e-12)
    assert r[:3] == pytest.approx((0.9090908, 0.69999993, 0.69999993), abs=1e-7)
    assert per_category(r) == {"1": pytest.approx(expected, rel=1e-12)}
    check_against_reference(r)


def test_four_boxes_five_detections():
    truths = [(3, shifted(200 * k)) for k in range(4)]
    dets = [(3, cut(90, 0)), (3, cut(72, 200)), (3, cut(62, 400)), (3, cut(52, 600)), (3, shifted(5000))]
    r = stats([(dets, truths)])
    counts = np.array([4, 4, 4, 3, 3, 2, 2, 1, 1, 1])
    expected = (5 / 11 * 4 / (5 + 1e-7), np.mean(counts / (5 + 1e-7)), np.mean(counts / (4 + 1e-7)))
    assert r[:3] == pytest.approx(expected, rel=1e-12)
    assert r[:3] == pytest.approx((0.36363636, 0.49999999, 0.62499998), abs=1e-8)
    check_against_reference(r)


@pytest.mark.parametrize("det_box, passing", [
    (cut(50), 3),                        # IoU exactly 0.5: matched, passes 0.4, 0.45 and 0.5
    ((0, 0, 99, 48.99), 0),              # just below 0.5: no match at all
    ((1, 0, 4, 3), 5),                   # with BOX4 below: 12 / 20 = 0.6 exactly, passes 0.6
    ((0, 0, 0, 0), 10),                  # one pixel on one pixel: IoU 1
])
def test_inclusive_extents_and_thresholds_that_are_met_exactly(det_box, passing):
    truth = (0, 0, 3, 3) if det_box[2] == 4 else (0, 0, 0, 0) if det_box[2] == 0 else BOX
    r = stats([([(0, det_box)], [(0, truth)])])
    assert r[1] == pytest.approx(passing / 10 / (1 + 1e-7), rel=1e-12)  # mean precision counts the passes
    check_against_reference(r)


def test_the_matching_pass_ignores_classes():
    # The detection of class 1 overlaps a box of class 2 best: that is its match, so it is no
    # true positive of class 1, though a box of class 1 overlaps it at 0.6.
    r = stats([([(1, cut(95))], [(2, BOX), (1, cut(60))])])
    assert per_category(r) == {"1": (0.0, 0.0, 0.0), "2": (0.0, 0.0, 0.0)}
    # Alone, the box of class 1 would have been found.
    r = stats([([(1, cut(95))], [(1, cut(60))])])
    assert r[1] > 0
    check_against_reference(r)


def test_first_matched_detection_claims_the_box():
    # Two detections on one box at IoU 0.8: one true positive at each of the nine thresholds
    # up to 0.8 (the ninth is 0.7999999999999999); the later one has the higher score and is
    # still not the one that counts.
    p = export([([(1, cut(80)), (1, cut(80))], [(1, BOX)])])
    with open(EVAL) as f:
        det = json.load(f)
    assert [float(d["score"]) for d in det[0]["labels"]] == pytest.approx([0.1, 0.9])
    r = bw.PostProcess().calculate_stat_result()
    assert r[1] == pytest.approx(9 / 10 / (2 + 1e-7), rel=1e-12) and r[2] == pytest.approx(0.9 / (1 + 1e-7))
    check_against_reference(r)
    # The first claims at the thresholds it passes; above them the second one does.
    r = stats([([(1, cut(60)), (1, cut(90))], [(1, BOX)])])
    assert r[2] == pytest.approx(1 / (1 + 1e-7), rel=1e-12)
    check_against_reference(r)
    del p


def test_categories_from_detections_and_from_truths_of_images_with_detections():
    r = stats([([(1, cut(80))], [(1, BOX), (4, shifted(500))]),   # class 4: truth only, image has detections
               ([], [(7, BOX)])])                                  # class 7: only in an image without detections
    assert set(r[3]["mAP"]) == {"1", "4"} and per_category(r)["4"] == (0.0, 0.0, 0.0)
    check_against_reference(r)


def test_truths_in_images_without_detections_lower_the_recall():
    alone = stats([([(1, cut(80))], [(1, BOX)])])
    more = stats([([(1, cut(80))], [(1, BOX)]), ([], [(1, BOX)])])
    assert more[2] == pytest.approx(alone[2] * (1 + 1e-7) / (2 + 1e-7), rel=1e-12)


# ----------------------------------------------------------------------------------------
# Mends: padding rows are no category, no category gives zeros
# ----------------------------------------------------------------------------------------
def test_padding_class_is_no_category():
    images = [([(1, cut(72))], [(1, BOX)]), ([(1, shifted(900))], [])]  # second image: padding only
    r = stats(images)
    with open(TRUTH) as f:
        assert json.load(f)[1]["labels"][0]["class"] == "-1"  # the files keep the padding rows
    assert set(r[3]["mAP"]) == {"1"}
    assert r[0] == r[3]["mAP"]["1"] and r[1] == r[3]["precision"]["1"] and r[2] == r[3]["recall"]["1"]
    check_against_reference(r)


@pytest.mark.parametrize("images", [[], [([], [(1, BOX)]), ([], [])]])
def test_no_category_gives_zeros(images):
    r = stats(images)
    assert r == (0.0, 0.0, 0.0, {"mAP": {}, "precision": {}, "recall": {}})
    assert all(type(v) is float for v in r[:3])


def test_only_padding_categories_give_zeros():
    write([{"index": "0", "labels": [{"class": "-1", "bbox": {"xmin": "0", "ymin": "0", "xmax": "9", "ymax": "9"}}]}],
          [{"index": "0", "labels": [{"class": "-1", "bbox": {"xmin": "0", "ymin": "0", "xmax": "9", "ymax": "9"}}]}])
    assert bw.PostProcess().calculate_stat_result() == (0.0, 0.0, 0.0, {"mAP": {}, "precision": {}, "recall": {}})


# ----------------------------------------------------------------------------------------
# The files, not the lists; both readings agree
# ----------------------------------------------------------------------------------------
def random_images(rng, n_images, n_classes=5):
    images = []
    for _ in range(n_images):
        truths = [(int(rng.integers(n_classes)), tuple(float(v) for v in rng.integers(0, 60, 4).cumsum()))
                  for _ in range(rng.integers(0, 6))]
        dets = []
        for _ in range(rng.integers(0, 8)):
            if truths and rng.random() < 0.7:
                c, b = truths[rng.integers(len(truths))]
                b = tuple(v + float(rng.integers(-6, 7)) for v in b)
                c = c if rng.random() < 0.8 else int(rng.integers(n_classes))
            else:
                c, b = int(rng.integers(n_classes)), tuple(float(v) for v in rng.integers(0, 60, 4).cumsum())
            dets.append((c, b))
        images.append((dets, truths))
    return images


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_random_files_against_the_reference(seed):
    r = stats(random_images(np.random.default_rng(seed), 60))
    check_against_reference(r)


def test_statistics_come_from_the_files_and_leave_them_unchanged():
    p = export(random_images(np.random.default_rng(9), 20))
    with open(EVAL) as f:
        before = f.read()
    first = p.calculate_stat_result()
    p._result.clear()
    p._gt_label.append("not read")
    assert p.calculate_stat_result() == first == bw.PostProcess().calculate_stat_result()
    with open(EVAL) as f:
        assert f.read() == before


def numbers_in(entries):
    for image in entries:
        for e in image["labels"]:
            e["bbox"] = {k: float(v) for k, v in e["bbox"].items()}


@pytest.mark.parametrize("change", [
    numbers_in,                                                                  # JSON numbers
    lambda entries: [e["bbox"].update(xmin=" " + e["bbox"]["xmin"] + " ") for i in entries for e in i["labels"]],
    lambda entries: [i.update(labels=i["labels"]) for i in entries],             # unchanged: same reading
])
def test_files_of_other_values_read_like_texts(change):
    export(random_images(np.random.default_rng(4), 30))
    plain = bw.PostProcess().calculate_stat_result()
    with open(EVAL) as f:
        det = json.load(f)
    with open(TRUTH) as f:
        gt = json.load(f)
    change(det)
    change(gt)
    write(det, gt)
    r = bw.PostProcess().calculate_stat_result()
    assert per_category(r) == per_category(plain)
    assert r[:3] == pytest.approx(plain[:3], rel=1e-12)


def test_truth_entries_without_box_count_but_never_match():
    write([{"labels": [{"class": "1", "bbox": {"xmin": "0", "ymin": "0", "xmax": "9", "ymax": "9"}}]}],
          [{"labels": [{"class": "1"}, {"class": "2"}]}])
    r = bw.PostProcess().calculate_stat_result()
    assert per_category(r) == {"1": (0.0, 0.0, 0.0), "2": (0.0, 0.0, 0.0)}


def test_keys_already_in_a_detection_entry_are_kept_without_a_match():
    far = {"xmin": "500", "ymin": "500", "xmax": "600", "ymax": "600"}
    box = {"xmin": "0", "ymin": "0", "xmax": "9", "ymax": "9"}
    write([{"labels": [{"class": "1", "bbox": far, "iou_score": 0.9, "max_iou_cate": "1",
                        "max_iou_index_from_truth": 0}]}],
          [{"labels": [{"class": "1", "bbox": box}]}])
    r = bw.PostProcess().calculate_stat_result()
    assert r[1] == pytest.approx(1 / (1 + 1e-7), rel=1e-12)


def test_a_rebound_json_module_reads_the_files(monkeypatch):
    export([([(1, cut(72))], [(1, BOX)])])
    expected = bw.PostProcess().calculate_stat_result()
    loads = []

    class Reader:
        @staticmethod
        def load(f):
            loads.append(f.name)
            return json.load(f)
    monkeypatch.setattr(bw, "json", Reader)
    assert bw.PostProcess().calculate_stat_result() == expected and loads == [EVAL, TRUTH]


# ----------------------------------------------------------------------------------------
# Failures
# ----------------------------------------------------------------------------------------
def box(*v):
    return dict(zip(["xmin", "ymin", "xmax", "ymax"], map(str, v)))


@pytest.mark.parametrize("det, gt, error", [
    ([{"labels": []}, {"labels": []}], [{"labels": []}], IndexError),
    ([{"index": "0"}], [{"labels": []}], KeyError),
    ([{"labels": [{"bbox": box(0, 0, 9, 9)}]}], [{"labels": []}], KeyError),
    ([{"labels": [{"class": "1"}]}], [{"labels": [{"class": "1", "bbox": box(0, 0, 9, 9)}]}], KeyError),
    ([{"labels": [{"class": "1", "bbox": box(0, 0, 9, "x")}]}], [{"labels": [{"class": "1", "bbox": box(0, 0, 9, 9)}]}],
     ValueError),
    ([{"labels": [{"class": "1", "bbox": box(0, 0, 9, 9)}]}], [{"labels": [{"class": "one", "bbox": box(0, 0, 9, 9)}]}],
     ValueError),
    ([{"labels": [{"class": "1", "bbox": box(0, 0, 9, 9)}]}], [{"labels": [{"class": "inf", "bbox": box(0, 0, 9, 9)}]}],
     OverflowError),
    ([{"labels": [{"class": "1", "bbox": box(0, 0, 9, 9)}]}], [{"labels": [{"class": [1], "bbox": box(0, 0, 9, 9)}]}],
     TypeError),
])
def test_malformed_files(det, gt, error):
    write(det, gt)
    with pytest.raises(error):
        bw.PostProcess().calculate_stat_result()


def test_missing_and_broken_files():
    with pytest.raises(FileNotFoundError):
        bw.PostProcess().calculate_stat_result()
    with open(EVAL, "w") as f:
        f.write("[]")
    with pytest.raises(FileNotFoundError):
        bw.PostProcess().calculate_stat_result()
    with open(TRUTH, "w") as f:
        f.write("[")
    with pytest.raises(json.JSONDecodeError):
        bw.PostProcess().calculate_stat_result()
    with open(EVAL, "w") as f:
        f.write("[1,]")
    with pytest.raises(json.JSONDecodeError):  # the first file fails before the second is read
        bw.PostProcess().calculate_stat_result()


def test_deeply_nested_file_fails_as_json_fails():
    with open(EVAL, "w") as f:
        f.write("[" * 100000 + "]" * 100000)
    with open(TRUTH, "w") as f:
        f.write("[]")
    with pytest.raises(RecursionError):
        bw.PostProcess().calculate_stat_result()


def test_takes_no_arguments():
    with pytest.raises(TypeError):
        bw.PostProcess().calculate_stat_result(1)
