"""Detector output of a batch to per-image detection records."""
import numpy as np
import pytest
import torch

from wendrel_utils import boxwright as bw

IMAGE = torch.zeros(1, 3, 100, 100)


def output(anchors, probs, offsets=None):
    """Detector output of one image: zero offsets decode every anchor to itself."""
    probs = torch.tensor([probs], dtype=torch.float32)
    n = probs.shape[1]
    reg = torch.zeros(1, n, 4) if offsets is None else torch.tensor([offsets], dtype=torch.float32)
    return [reg, probs, torch.tensor([anchors], dtype=torch.float32), ["features"]]


# Two anchors (y1, x1, y2, x2) overlapping with IoU 0.8, and a third far away.
A0, A1, A2 = [10.0, 10.0, 50.0, 50.0], [10.0, 14.0, 50.0, 50.0], [60.0, 60.0, 90.0, 90.0]


def assert_empty(record):
    assert list(record) == ["rois", "class_ids", "scores"]
    for v in record.values():
        assert isinstance(v, np.ndarray) and v.shape == (0,) and v.dtype == np.float64


def test_same_class_overlap_keeps_the_higher_score():
    (record,) = bw.postprocess(IMAGE, output([A0, A1, A2], [[0.9, 0.1], [0.8, 0.1], [0.1, 0.6]]), 0.3, 0.5, None, None)
    assert list(record) == ["rois", "class_ids", "scores"]
    assert record["class_ids"].dtype == np.int64 and record["class_ids"].tolist() == [0, 1]
    assert record["scores"].dtype == np.float32
    np.testing.assert_allclose(record["scores"], [0.9, 0.6])
    assert record["rois"].dtype == np.float32
    np.testing.assert_array_equal(record["rois"], [[10, 10, 50, 50], [60, 60, 90, 90]])


def test_different_classes_do_not_suppress_each_other():
    (record,) = bw.postprocess(IMAGE, output([A0, A1], [[0.9, 0.1], [0.1, 0.8]]), 0.3, 0.5, "meta", True)
    assert record["class_ids"].tolist() == [0, 1]
    np.testing.assert_array_equal(record["rois"], [[10, 10, 50, 50], [14, 10, 50, 50]])


def test_threshold_is_strict_and_empty_record_is_float64():
    pred = output([A0, A2], [[0.5, 0.25], [0.25, 0.5]])
    assert_empty(bw.postprocess(IMAGE, pred, 0.5, 0.5, None, None)[0])
    assert_empty(bw.postprocess(IMAGE, pred, 1.0, 0.5, None, None)[0])
    (record,) = bw.postprocess(IMAGE, pred, 0.4999, 0.5, None, None)
    assert record["class_ids"].tolist() == [0, 1]


def test_boxes_are_decoded_clipped_and_records_own_their_memory():
    pred = output([[-10.0, -10.0, 50.0, 120.0]], [[0.9]])
    (record,) = bw.postprocess(torch.zeros(1, 3, 40, 100), pred, 0.3, 0.5, None, None)
    np.testing.assert_array_equal(record["rois"], [[0, 0, 99, 39]])
    record["rois"][0, 0] = 123.0
    assert pred[0].abs().sum() == 0 and pred[2][0, 0, 1] == -10.0


def test_batch_order_and_image_count():
    probs = torch.tensor([[[0.9], [0.1]], [[0.1], [0.1]], [[0.2], [0.7]]])
    pred = [torch.zeros(3, 2, 4), probs, torch.tensor([[A0, A2]]), []]
    out = bw.postprocess(torch.zeros(3, 3, 100, 100), pred, 0.3, 0.5, None, None)
    assert isinstance(out, list) and len(out) == 3
    assert out[0]["scores"].tolist() == pytest.approx([0.9])
    assert_empty(out[1])
    np.testing.assert_array_equal(out[2]["rois"], [[60, 60, 90, 90]])
    assert len(bw.postprocess(torch.zeros(2, 3, 100, 100), pred, 0.3, 0.5, None, None)) == 2
    assert bw.postprocess(torch.zeros(0, 3, 100, 100), pred, 0.3, 0.5, None, None) == []
    with pytest.raises(IndexError):
        bw.postprocess(torch.zeros(4, 3, 100, 100), pred, 0.3, 0.5, None, None)


def test_scores_descend_over_many_candidates():
    g = torch.Generator().manual_seed(1)
    xy = torch.rand(1, 200, 2, generator=g) * 80
    anchors = torch.cat([xy, xy + 15], 2)
    pred = [torch.randn(1, 200, 4, generator=g) * 0.1, torch.rand(1, 200, 5, generator=g), anchors, []]
    (record,) = bw.postprocess(IMAGE, pred, 0.5, 0.3, None, None)
    scores = record["scores"]
    assert len(scores) > 1 and np.all(np.diff(scores) <= 0)
    assert record["rois"].shape == (len(scores), 4)


def test_cleanup_on_the_processor_returns_the_records_and_collects(monkeypatch):
    calls = []

    class Gc:
        @staticmethod
        def collect():
            calls.append("collect")

    monkeypatch.setattr(bw, "gc", Gc)
    out = bw.postprocess(IMAGE, output([A0], [[0.9]]), 0.3, 0.5, None, None)
    assert calls == ["collect"] and len(out) == 1 and out[0]["class_ids"].tolist() == [0]


def test_no_graph_is_recorded():
    pred = output([A0], [[0.9]])
    pred[0].requires_grad_()
    pred[1].requires_grad_()
    seen = []
    monkey = bw.regressBoxes.register_forward_hook(lambda m, args, out: seen.append(out.requires_grad))
    try:
        bw.postprocess(IMAGE, pred, 0.3, 0.5, None, None)
    finally:
        monkey.remove()
    assert seen == [False]
