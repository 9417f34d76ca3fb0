"""Per-image mean average precision and the two-mode batch metric."""
import copy

import numpy as np
import pytest
import torch

import boxwright_eval_reference as ref
from wendrel_utils import boxwright as bw

PAD = [-1.0] * 6


def gt(*rows):
    return np.array([list(r) for r in rows] + [PAD], dtype=np.float64)


def same(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert type(g) is type(w) and g == w, (got, want)


# ---------------------------------------------------------------------------------------
# calc_map
# ---------------------------------------------------------------------------------------
def test_perfect_match_stays_under_one():
    got = bw.calc_map(gt([2, -1, 0, 0, 9, 9]), [[2.0, 0.9, 0, 0, 9, 9]], 3)
    assert type(got) is tuple
    same(got, (np.float64(10 / 11), np.float64(1.0), np.float64(1.0) / (1 + 1e-6),
               np.float64(1 / (1 + 1e-7)) / (1 + 1e-6)))


@pytest.mark.parametrize("y_true, y_pred, want", [
    (np.full((3, 6), -1.0), [], (0, 0, 0, 0)),  # padding only: no class visited
    ([], np.zeros((0, 5)), (0, 0, 0, 0)),
    (gt([1, -1, 0, 0, 9, 9]), np.zeros((0, 5)), (np.float64(0.0),) * 4),  # nothing predicted
    (gt(), [[1.0, 0.9, 0, 0, 9, 9]], (0, np.float64(0.0), np.float64(0.0), np.float64(0.0))),  # no ground truth
    (gt([1, -1, 0, 0, 9, 9]), [[1.0, 0.3, 0, 0, 9, 9]], (np.float64(0.0),) * 4),  # confidence == threshold
])
def test_degenerate_images(y_true, y_pred, want):
    same(bw.calc_map(y_true, y_pred, 3), want)


def test_duplicate_detection_is_a_false_positive():
    # The second prediction's best row is already taken; the other row it overlaps (IoU 0.5)
    # is not tried instead.
    y_true = gt([0, -1, 0, 0, 9, 9], [0, -1, 0, 0, 9, 4])
    y_pred = [[0.0, 0.9, 0, 0, 9, 9], [0.0, 0.8, 0, 0, 9, 9]]
    m_ap, m_iou, precision, recall = bw.calc_map(y_true, y_pred, 1)
    rec = np.array([1, 1]) / (2 + 1e-7)
    assert m_iou == 1.0
    assert precision == np.mean([1.0, 0.5]) / (1 + 1e-6)
    assert recall == np.mean(rec) / (1 + 1e-6)
    assert m_ap == 5 / 11  # recall 1 / (2 + 1e-7) reaches the points 0.0 to 0.4 only


def test_equal_confidences_keep_input_order():
    y_true = gt([0, -1, 0, 0, 9, 9])
    exact, partial = [0.0, 0.5, 0, 0, 9, 9], [0.0, 0.5, 0, 0, 9, 4]  # IoU 1.0 and exactly 0.5
    assert bw.calc_map(y_true, [partial, exact], 1)[1] == 0.5
    assert bw.calc_map(y_true, [exact, partial], 1)[1] == 1.0


def test_integer_and_float_class_values_are_one_class():
    same(bw.calc_map(gt([2.0, -1, 0, 0, 9, 9]), [[2, 0.9, 0, 0, 9, 9]], 3),
         bw.calc_map(gt([2.0, -1, 0, 0, 9, 9]), [[2.0, 0.9, 0, 0, 9, 9]], 3))


def test_iou_threshold_is_inclusive():
    y_true = gt([0, -1, 0, 0, 9, 9])
    assert bw.calc_map(y_true, [[0.0, 0.9, 0, 0, 9, 4]], 1, 0.5)[1] == 0.5
    assert bw.calc_map(y_true, [[0.0, 0.9, 0, 0, 9, 4]], 1, 0.5000001)[1] == 0.0


@pytest.mark.parametrize("threshold", [0.0, -1.0])
def test_non_positive_iou_threshold_matches_nothing_without_overlap(threshold):
    # Class 0: one hit, then a prediction that overlaps nothing; class 1 has no ground truth.
    y_true = gt([0, -1, 0, 0, 9, 9])
    y_pred = [[0.0, 0.9, 0, 0, 9, 9], [0.0, 0.8, 50, 50, 60, 60], [1.0, 0.7, 0, 0, 9, 9]]
    got = bw.calc_map(y_true, y_pred, 2, threshold)
    same(got, bw.calc_map(y_true, y_pred, 2, 1e-9))
    assert got[1] == 0.5  # mean of class 0's IoU 1.0 and class 1's 0.0


def numbers_as_objects(monkeypatch):
    own = bw.calc_iou
    monkeypatch.setattr(bw, "calc_iou", lambda b1, b2: own(b1, b2))


@pytest.mark.parametrize("threshold_iou, threshold_cfd", [(0.5, 0.3), (0.3, 0.0), (0.75, 0.5), (0.0, 0.3)])
@pytest.mark.parametrize("road", ["doubles", "objects"])
def test_random_images_match_the_python_steps(monkeypatch, road, threshold_iou, threshold_cfd):
    if road == "objects":
        numbers_as_objects(monkeypatch)
    rng = np.random.default_rng(int(threshold_iou * 100 + threshold_cfd * 10))
    for _ in range(40):
        y_true, y_pred = ref.random_image(rng, int(rng.integers(0, 50)), int(rng.integers(1, 20)), 6)
        same(bw.calc_map(y_true, y_pred, 6, threshold_iou, threshold_cfd),
             ref.calc_map(y_true, y_pred, 6, threshold_iou, threshold_cfd))


def test_other_row_kinds_give_the_same_result():
    rng = np.random.default_rng(5)
    y_true, y_pred = ref.random_image(rng, 30, 10, 4)
    want = bw.calc_map(y_true, y_pred, 4)
    same(bw.calc_map(y_true.tolist(), np.array(y_pred), 4), want)
    same(bw.calc_map([tuple(r) for r in y_true], [np.array(r) for r in y_pred], 4), want)
    narrow_true, narrow_pred = y_true.astype(np.float32), np.array(y_pred, dtype=np.float32)
    same(bw.calc_map(narrow_true, narrow_pred, 4), ref.calc_map(narrow_true, narrow_pred, 4))


def test_helpers_are_read_at_call_time(monkeypatch):
    y_true, y_pred = gt([0, -1, 0, 0, 9, 9]), [[0.0, 0.9, 0, 0, 9, 9]]
    monkeypatch.setattr(bw, "ElevenPointInterpolatedAP", lambda rec, prec: [0.25, None, None, None])
    assert bw.calc_map(y_true, y_pred, 1)[0] == 0.25
    monkeypatch.setattr(bw, "ElevenPointInterpolatedAP", lambda rec, prec: [0.25, None, None])
    with pytest.raises(ValueError):
        bw.calc_map(y_true, y_pred, 1)
    monkeypatch.undo()
    monkeypatch.delattr(bw, "Counter")
    with pytest.raises(NameError):
        bw.calc_map(y_true, y_pred, 1)
    same(bw.calc_map(gt(), [], 1), (0, 0, 0, 0))  # no class visited: Counter is never needed


def test_short_rows_fail_only_where_read():
    with pytest.raises(IndexError):
        bw.calc_map(gt([0, -1, 0, 0, 9, 9]), [[0.0, 0.9, 0, 0]], 1)
    # A prediction row below the confidence threshold is never paired.
    same(bw.calc_map(gt([0, -1, 0, 0, 9, 9]), [[0.0, 0.1]], 1), (np.float64(0.0),) * 4)


# ---------------------------------------------------------------------------------------
# metric
# ---------------------------------------------------------------------------------------
def detector_output(anchors_xyxy, probs):
    """Zero offsets over the given anchors (stored as y1, x1, y2, x2), so the decoded
    boxes are the anchors themselves."""
    a = torch.tensor(anchors_xyxy, dtype=torch.float32)[:, [1, 0, 3, 2]]
    probs = torch.tensor(probs, dtype=torch.float32)
    b, n = probs.shape[:2]
    return [torch.zeros(b, n, 4), probs, a[None], [torch.zeros(b, 8, 4, 4)]]


def test_preparation_then_scoring_round_trip():
    boxes = [[10, 10, 40, 40], [60, 60, 90, 90]]
    probs = [[[0.9, 0.05], [0.1, 0.8]],   # image 0: both boxes
             [[0.1, 0.1], [0.2, 0.1]],    # image 1: nothing above 0.3
             [[0.05, 0.7], [0.1, 0.1]]]   # image 2: box 0 as class 1
    label = torch.tensor([[[10, 10, 40, 40, 0], [60, 60, 90, 90, 1]],
                          [[10, 10, 40, 40, 1], [-1, -1, -1, -1, -1]],
                          [[10, 10, 40, 40, 1], [-1, -1, -1, -1, -1]]], dtype=torch.float32)
    image = torch.zeros(3, 3, 100, 100)
    prepared = bw.metric(image, label, detector_output(boxes, probs), 2, 0.5, 0.3, None, True)
    assert type(prepared) is tuple and len(prepared) == 2
    y_true, y_pred = prepared
    assert y_true.dtype == np.float64 and y_true.shape == (3, 2, 6)
    assert y_true[1, 1].tolist() == PAD and y_true[0, 1].tolist() == [1.0, -1.0, 60, 60, 90, 90]
    assert len(y_pred) == 3 and y_pred[1].shape == (0, 5) and y_pred[1].dtype == np.float64
    assert y_pred[0][0][:2] == [0.0, float(np.float32(0.9))] and y_pred[2][0][:2] == [1.0, float(np.float32(0.7))]
    sums = bw.metric(None, y_true, y_pred, 2, 0.5, 0.3, None, False)
    assert type(sums) is list
    per_image = [bw.calc_map(y_true[i], y_pred[i], 2, 0.5) for i in range(3)]
    assert sums == [0.0 + sum(r[k] for r in per_image) for k in range(4)]
    assert sums[0] == 2 * 10 / 11  # images 0 and 2 match perfectly, image 1 finds nothing


def test_preparation_rows_from_records(monkeypatch):
    records = [{"rois": np.array([[10, 20, 30, 40]], dtype=np.float32), "class_ids": np.array([2]),
                "scores": np.array([0.9], dtype=np.float32)}]
    seen = []
    monkeypatch.setattr(bw, "postprocess", lambda *args: seen.append(args) or records)
    label = torch.full((2, 3, 5), -1.0)
    label[0, 0] = torch.tensor([10, 20, 30, 40, 2])
    pred = [torch.zeros(1, 1, 4, requires_grad=True), torch.zeros(1, 1, 3), torch.zeros(1, 1, 4), ["features"]]
    y_true, y_pred = bw.metric(torch.zeros(1, 3, 8, 8), label, pred, 3, 0.4, 0.2, "meta", 1)
    assert y_pred == [[[2.0, 0.8999999761581421, 10.0, 20.0, 30.0, 40.0]]]
    assert y_true[0, 0].tolist() == [2.0, -1.0, 10.0, 20.0, 30.0, 40.0]
    assert (y_true.reshape(-1, 6)[1:] == -1).all()
    _, handed, cfd, iou, meta, debug = seen[0]
    assert (cfd, iou, meta, debug) == (0.2, 0.4, "meta", False)
    assert type(handed) is tuple and not handed[0].requires_grad and handed[3] == ["features"]


def test_scoring_pads_the_callers_list_and_sums(monkeypatch):
    calls = []
    monkeypatch.setattr(bw, "calc_map", lambda *args: calls.append(args) or (0.5, 0.8, 0.6, 0.4))
    pred = [[[0.0, 0.9, 0, 0, 9, 9]]]
    label = [gt(), gt(), gt()]
    assert bw.metric(None, label, pred, 7, 0.45, 0.05, None, False) == [1.5, 0.8 * 3, 0.6 * 3, 0.4 * 3]
    assert len(pred) == 3 and pred[2].shape == (0, 5) and pred[1] is not pred[2]
    assert [len(c) for c in calls] == [4, 4, 4] and calls[0][2:] == (7, 0.45)


def test_scoring_edge_cases(monkeypatch):
    y_true = [gt([0, -1, 0, 0, 9, 9])]
    # calc_map keeps its own confidence threshold of 0.3 whatever the caller passes.
    assert bw.metric(None, y_true, [[[0.0, 0.2, 0, 0, 9, 9]]], 1, 0.5, 0.05, None, False) == [0.0] * 4
    extra = [[[0.0, 0.9, 0, 0, 9, 9]], "never read"]
    assert bw.metric(None, y_true, extra, 1, 0.5, 0.3, None, False)[0] == 10 / 11
    with pytest.raises(AttributeError):
        bw.metric(None, y_true, (), 1, 0.5, 0.3, None, False)
    with pytest.raises(ValueError):
        bw.metric(None, y_true, [], 1, 0.5, 0.3, None, np.array([1, 0]))
    monkeypatch.setattr(bw, "calc_map", lambda *args: pytest.fail("scored an image"))
    assert bw.metric(None, [], [], 1, 0.5, 0.3, None, False) == [0.0] * 4
