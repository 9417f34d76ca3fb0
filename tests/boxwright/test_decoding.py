"""Decoding offsets against anchors and the one-sided clipping of boxes."""
import math

import pytest
import torch

from wendrel_utils import boxwright as bw

ANCHOR = [10.0, 20.0, 50.0, 100.0]  # y1, x1, y2, x2


@pytest.mark.parametrize("offsets, box", [
    ((0, 0, 0, 0), (20, 10, 100, 50)),
    ((0.1, -0.2, math.log(2), 0), (4, -6, 84, 74)),
    ((0, 0, 0, math.log(0.5)), (40, 10, 80, 50)),
])
def test_decoding_known_boxes(offsets, box):
    out = bw.regressBoxes(torch.tensor([[ANCHOR]]), torch.tensor([[offsets]], dtype=torch.float32))
    assert out.dtype == torch.float32 and out.shape == (1, 1, 4)
    torch.testing.assert_close(out[0, 0], torch.tensor(box, dtype=torch.float32))


def test_one_anchor_set_serves_every_image_and_inputs_stay():
    anchors = torch.tensor([[ANCHOR, [0.0, 0.0, 10.0, 10.0]]])
    regression = torch.randn(3, 2, 4, dtype=torch.float64)
    kept_a, kept_r = anchors.clone(), regression.clone()
    out = bw.regressBoxes(anchors, regression)
    assert out.shape == (3, 2, 4) and out.dtype == torch.float64
    for b in range(3):
        torch.testing.assert_close(out[b], bw.regressBoxes(anchors, regression[b:b + 1])[0])
    assert torch.equal(anchors, kept_a) and torch.equal(regression, kept_r)


def test_negative_extent_anchor_decodes_swapped_edges():
    out = bw.regressBoxes(torch.tensor([[[10.0, 10.0, 0.0, 0.0]]]), torch.zeros(1, 1, 4))
    assert out[0, 0].tolist() == [10.0, 10.0, 0.0, 0.0]


@pytest.mark.parametrize("box, shape, clipped", [
    ((4, -6, 84, 74), (1, 3, 60, 64), (4, 0, 63, 59)),
    ((500, 10, 600, 20), (1, 3, 50, 100), (500, 10, 99, 20)),
    ((-30, -5, -10, -1), (1, 3, 50, 100), (0, 0, -10, -1)),
])
def test_clipping_is_one_sided_and_in_place(box, shape, clipped):
    boxes = torch.tensor([[box]], dtype=torch.float32)
    out = bw.clipBoxes(boxes, torch.zeros(shape))
    assert out is boxes
    assert boxes[0, 0].tolist() == list(clipped)


def test_clipping_reads_only_the_shape():
    class Batch:
        shape = (2, 3, 10, 20)
    boxes = torch.tensor([[[-1.0, -1.0, 30.0, 30.0]], [[5.0, 5.0, 6.0, 6.0]]])
    bw.clipBoxes(boxes, Batch())
    assert boxes.tolist() == [[[0, 0, 19, 9]], [[5, 5, 6, 6]]]


def test_clipping_a_batch_shape_of_wrong_length_leaves_boxes():
    boxes = torch.tensor([[[-1.0, -1.0, 30.0, 30.0]]])
    with pytest.raises(ValueError):
        bw.clipBoxes(boxes, torch.zeros(3, 10, 20))
    assert boxes.tolist() == [[[-1.0, -1.0, 30.0, 30.0]]]


def test_decoding_is_differentiable():
    regression = torch.zeros(1, 1, 4, dtype=torch.float64, requires_grad=True)
    anchors = torch.tensor([[ANCHOR]], dtype=torch.float64)
    assert torch.autograd.gradcheck(lambda r: bw.regressBoxes(anchors, r), (regression,))
