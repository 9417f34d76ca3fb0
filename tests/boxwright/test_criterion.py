"""The per-image focal and smooth-L1 training criterion and its entry point."""
import math
import pathlib
import sys

import pytest
import torch

from wendrel_utils import boxwright as bw

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import boxwright_training_reference as ref  # noqa: E402
from timing import torch_threads

SQUARE = [0.0, 0.0, 10.0, 10.0]  # anchor y1, x1, y2, x2


def run(probs, anchors, annotations, offsets=None, dtype=torch.float32):
    cls = torch.tensor(probs, dtype=dtype)
    if cls.dim() == 2:
        cls = cls.unsqueeze(0)
    n = cls.shape[1]
    reg = torch.zeros(cls.shape[0], n, 4, dtype=dtype) if offsets is None else torch.tensor(offsets, dtype=dtype)
    anchors = torch.tensor(anchors, dtype=dtype)
    annotations = torch.tensor(annotations, dtype=dtype)
    return bw.criterion(cls, reg, anchors, annotations)


def bg(p):
    return 0.75 * p ** 2 * -math.log(1 - p)


def fg(p):
    return 0.25 * (1 - p) ** 2 * -math.log(p)


@pytest.mark.parametrize("offsets, reg_loss", [
    ([[[0, 0, 0, 0]]], 0.0),
    ([[[0.1, 0, 0, 0]]], 0.5625),
    ([[[0.5, 0, 0, 0]]], 50 * (0.5 - 0.5 / 9) / 4),
])
def test_one_positive_anchor_worked_values(offsets, reg_loss):
    cls_loss, reg = run([[0.9, 0.2]], [[SQUARE]], [[[0, 0, 10, 10, 0]]], offsets)
    assert cls_loss.shape == reg.shape == (1,)
    assert cls_loss.item() == pytest.approx(fg(0.9) + bg(0.2), rel=1e-5)
    assert cls_loss.item() == pytest.approx(0.006958, abs=1e-6)
    assert reg.item() == pytest.approx(reg_loss, rel=1e-5, abs=1e-7)


def test_image_without_boxes_sums_background_terms_undivided():
    cls_loss, reg = run([[0.5] * 3] * 2, [[SQUARE, SQUARE]], [[[-1] * 5, [-1] * 5]])
    assert cls_loss.item() == pytest.approx(6 * 0.75 * 0.25 * math.log(2), rel=1e-6)
    assert cls_loss.item() == pytest.approx(0.7798, abs=1e-4)
    assert reg.item() == 0.0


@pytest.mark.parametrize("box_width, cls_loss, reg_loss", [
    # best IoU 0.5: positive for class 1; offsets 0 against (dy, dx, dh, dw) = (0, -0.25, 0, ln 0.5)
    (5, bg(0.3) + fg(0.6), 50 * ((0.25 - 0.5 / 9) + (math.log(2) - 0.5 / 9)) / 4),
    (4, 0.0, 0.0),               # best IoU 0.4: ignored, not background, not positive
    (3, bg(0.3) + bg(0.6), 0.0),  # below 0.4: background, divided by the floor 1
])
def test_iou_bands(box_width, cls_loss, reg_loss):
    out_cls, out_reg = run([[0.3, 0.6]], [[SQUARE]], [[[0, 0, box_width, 10, 1]]])
    assert out_cls.item() == pytest.approx(cls_loss, rel=1e-5, abs=1e-8)
    assert out_reg.item() == pytest.approx(reg_loss, rel=1e-5, abs=1e-8)


def test_narrow_box_centre_from_true_width_and_width_floor():
    anchor = [[[0.0, 0.0, 10.0, 0.8]]]
    box = [[[0.0, 0.0, 0.5, 10.0, 0.0]]]
    exact = [[[0.0, -0.1875, 0.0, math.log(1 / 0.8)]]]
    _, reg = run([[0.5]], anchor, box, exact, dtype=torch.float64)
    assert reg.item() == pytest.approx(0.0, abs=1e-12)
    _, reg = run([[0.5]], anchor, box, dtype=torch.float64)
    expected = 50 * ((0.1875 - 0.5 / 9) + (math.log(1 / 0.8) - 0.5 / 9)) / 4
    assert reg.item() == pytest.approx(expected, rel=1e-12)


def test_several_positives_divide_the_classification_sum():
    # Two anchors positive for one box (IoU 1 and 0.5), one background anchor.
    anchors = [[SQUARE, [0.0, 0.0, 10.0, 20.0], [50.0, 50.0, 60.0, 60.0]]]
    probs = [[0.9, 0.1], [0.7, 0.4], [0.2, 0.3]]
    cls_loss, _ = run(probs, anchors, [[[0, 0, 10, 10, 0]]])
    expected = (fg(0.9) + bg(0.1) + fg(0.7) + bg(0.4) + bg(0.2) + bg(0.3)) / 2
    assert cls_loss.item() == pytest.approx(expected, rel=1e-5)


def test_padding_rows_are_dropped_by_class_only():
    base = run([[0.9, 0.2]], [[SQUARE]], [[[0, 0, 10, 10, 0]]])
    padded = run([[0.9, 0.2]], [[SQUARE]], [[[-1] * 5, [0, 0, 10, 10, 0], [-1] * 5]])
    assert [t.item() for t in padded] == [t.item() for t in base]
    # A row with a -1 coordinate but a real class is a box: it takes the anchor (IoU 10/11).
    kept = run([[0.9, 0.2]], [[SQUARE]], [[[-1, 0, 10, 10, 1], [0, 0, 10, 8, 0]]])
    assert kept[0].item() == pytest.approx(bg(0.9) + fg(0.2), rel=1e-5)


def test_every_image_uses_the_first_anchor_set():
    probs = torch.tensor([[[0.9, 0.2]], [[0.4, 0.7]]])
    reg = torch.tensor([[[0.1, 0.0, 0.0, 0.0]], [[0.0, 0.2, 0.0, 0.0]]])
    ann = torch.tensor([[[0.0, 0.0, 10.0, 10.0, 0.0]], [[0.0, 0.0, 10.0, 10.0, 1.0]]])
    same = bw.criterion(probs, reg, torch.tensor([[SQUARE]]), ann)
    other = bw.criterion(probs, reg, torch.tensor([[SQUARE], [[99.0, 99.0, 0.0, 0.0]]]), ann)
    for a, b in zip(same, other):
        assert torch.equal(a, b)
    assert same[0].shape == (2,)
    assert same[0][1].item() == pytest.approx(bg(0.4) + fg(0.7), rel=1e-5)


@pytest.mark.parametrize("p", [0.0, 1.0])
def test_probabilities_at_the_bounds_stay_finite(p):
    cls_loss, reg = run([[p, p]], [[SQUARE]], [[[0, 0, 10, 10, 0]]])
    assert math.isfinite(cls_loss.item()) and cls_loss.item() > 0


def test_entry_point_adds_weighted_regression_and_ignores_keywords():
    cls = torch.tensor([[[0.9, 0.2]]], requires_grad=True)
    reg = torch.tensor([[[0.1, 0.0, 0.0, 0.0]]], requires_grad=True)
    anchors = torch.tensor([[SQUARE]])
    label = torch.tensor([[[0.0, 0.0, 10.0, 10.0, 0.0]]])
    loss = bw.__criterion((reg, cls, anchors, ["features"]), label, phase="train", epoch=3)
    assert loss.shape == (1,)
    assert loss.item() == pytest.approx(0.006958 + 0.5625, abs=1e-5)
    loss.sum().backward()
    assert cls.grad is not None and reg.grad is not None
    assert reg.grad[0, 0, 0].item() == pytest.approx(50 * 4.5 * 2 * 0.1 / 4, rel=1e-5)
    # From a generator of four items, as an unpacking reads it.
    again = bw.__criterion(iter([reg, cls, anchors, None]), label)
    assert again.item() == loss.item()


@pytest.mark.parametrize("pred, kwargs, error", [
    ((1, 2, 3), {}, ValueError),
    ((1, 2, 3, 4, 5), {}, ValueError),
    (None, {"anchors": 1}, TypeError),
])
def test_entry_point_errors(pred, kwargs, error):
    four = (torch.zeros(1, 1, 4), torch.zeros(1, 1, 2), torch.tensor([[SQUARE]]), [])
    with pytest.raises(error):
        bw.__criterion(pred if pred is not None else four, torch.zeros(1, 1, 5), **kwargs)


def test_gradcheck_in_float64():
    anchors = torch.tensor([[SQUARE, [0.0, 0.0, 10.0, 20.0], [30.0, 30.0, 40.0, 45.0]]], dtype=torch.float64)
    ann = torch.tensor([[[0.0, 0.0, 10.0, 10.0, 1.0], [-1.0] * 5], [[28.0, 31.0, 46.0, 40.0, 0.0], [0, 0, 9, 9, 1]]],
                       dtype=torch.float64)
    g = torch.Generator().manual_seed(0)
    cls = (torch.rand(2, 3, 2, generator=g, dtype=torch.float64) * 0.8 + 0.1).requires_grad_()
    reg = (torch.rand(2, 3, 4, generator=g, dtype=torch.float64) * 0.6 - 0.3).requires_grad_()

    def total(c, r):
        return bw.__criterion((r, c, anchors, []), ann)

    assert torch.autograd.gradcheck(total, (cls, reg))


def random_batch(seed, dtype, bounds=True):
    g = torch.Generator().manual_seed(seed)
    yx = torch.rand(1, 400, 2, generator=g, dtype=torch.float64) * 60
    anchors = torch.cat([yx, yx + torch.rand(1, 400, 2, generator=g, dtype=torch.float64) * 20 + 4], 2)
    xy = torch.rand(3, 6, 2, generator=g, dtype=torch.float64) * 55
    ann = torch.cat([xy, xy + torch.rand(3, 6, 2, generator=g, dtype=torch.float64) * 20 + 4,
                     torch.randint(0, 7, (3, 6, 1), generator=g).double()], 2)
    ann[1, 3:] = -1  # padding rows
    ann[2, :] = -1   # an image without boxes
    cls = torch.rand(3, 400, 7, generator=g, dtype=torch.float64)
    if bounds:  # at and past the probability bounds
        cls[0, :5] = torch.tensor([0.0, 1.0, 1e-4, 1 - 1e-4, 0.5], dtype=torch.float64)[:, None]
    else:
        cls = cls * 0.9 + 0.05
    reg = torch.randn(3, 400, 4, generator=g, dtype=torch.float64) * 0.2
    return [t.to(dtype) for t in (cls, reg, anchors, ann)]


# bfloat16 takes the plain tensor expression (its bound 1 - 1e-4 rounds to 1, hence no bounds).
@pytest.mark.parametrize("dtype, rel, bounds", [
    (torch.float64, 1e-10, True), (torch.float32, 1e-5, True), (torch.bfloat16, 5e-2, False),
])
def test_random_batches_against_the_written_out_behaviour(dtype, rel, bounds):
    cls, reg, anchors, ann = random_batch(7, dtype, bounds)
    cls.requires_grad_()
    reg.requires_grad_()
    got = bw.criterion(cls, reg, anchors, ann)
    (got[0].sum() + got[1].sum()).backward()
    # The reference runs in the same type, so that the bounds fall on the same values.
    ref_type = torch.float64 if dtype == torch.bfloat16 else dtype
    ref_cls = cls.detach().to(ref_type).requires_grad_()
    ref_reg = reg.detach().to(ref_type).requires_grad_()
    want = ref.criterion(ref_cls, ref_reg, anchors.to(ref_type), ann.to(ref_type))
    (want[0].sum() + want[1].sum()).backward()
    assert want[1][0] > 0 and want[0][2] > 0  # positives in image 0, an empty image 2
    for g_, w_ in zip(got, want):
        torch.testing.assert_close(g_.to(ref_type), w_, rtol=rel, atol=rel)
    if dtype != torch.bfloat16:
        torch.testing.assert_close(cls.grad, ref_cls.grad, rtol=rel, atol=rel * 1e-2)
        torch.testing.assert_close(reg.grad, ref_reg.grad, rtol=rel, atol=rel * 1e-2)


def far_boxes(rows, anchors, batch=1, dtype=torch.float32):
    """Detector rows and anchors that disagree in number, with a box no anchor reaches."""
    cls = torch.full((batch, rows, 2), 0.5, dtype=dtype)
    return (cls, torch.zeros(batch, rows, 4, dtype=dtype), torch.tensor([[SQUARE] * anchors], dtype=dtype),
            torch.tensor([[[50.0, 50.0, 60.0, 60.0, 0.0]]] * batch, dtype=dtype))


# Every probability type, the fast path's and the plain expression's alike.
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.bfloat16])
@pytest.mark.parametrize("rows, anchors, batch", [(4, 3, 1), (100_000, 1, 1), (2, 3, 2), (0, 3, 1)])
def test_detector_rows_must_match_the_anchors(rows, anchors, batch, dtype):
    with pytest.raises(IndexError, match=f"classifications: {rows} rows for {anchors} anchors"):
        bw.criterion(*far_boxes(rows, anchors, batch, dtype))


def test_rows_and_anchors_may_differ_in_images_without_boxes():
    cls, reg, anchors, _ = far_boxes(4, 3)
    cls_loss, reg_loss = bw.criterion(cls, reg, anchors, torch.full((1, 1, 5), -1.0))
    assert cls_loss.item() == pytest.approx(8 * bg(0.5), rel=1e-6) and reg_loss.item() == 0


def test_regression_rows_must_match_the_anchors_of_positives():
    cls = torch.tensor([[[0.9, 0.2]]])
    with pytest.raises(IndexError, match="regressions: 2 rows for 1 anchors"):
        bw.criterion(cls, torch.zeros(1, 2, 4), torch.tensor([[SQUARE]]), torch.tensor([[[0, 0, 10, 10, 0.0]]]))


@pytest.mark.parametrize("change, error, words", [
    (lambda c, r, a, n: (c, r, a[:, :, :3], n), IndexError, "anchors: index 3 is out of bounds"),
    (lambda c, r, a, n: (c, r, a[:0], n), IndexError, "anchors: index 0 is out of bounds"),
    (lambda c, r, a, n: (c, r, a, n[:, :, :4]), IndexError, "annotations: index 4 is out of bounds"),
    (lambda c, r, a, n: (c, r[:0], a, n), IndexError, "regressions: index 0 is out of bounds"),
    (lambda c, r, a, n: (c, r, a, n[0]), IndexError, "annotations: too many indices"),
    (lambda c, r, a, n: (c[0, 0, 0], r, a, n), IndexError, "classifications"),
    (lambda c, r, a, n: (c.tolist(), r, a, n), TypeError, "classifications must be a Tensor"),
])
def test_malformed_arguments_are_named(change, error, words):
    args = change(torch.tensor([[[0.9, 0.2]]]), torch.zeros(1, 1, 4), torch.tensor([[SQUARE]]),
                  torch.tensor([[[0, 0, 10, 10, 0.0]]]))
    with pytest.raises(error, match=words):
        bw.criterion(*args)


def second_order_batch():
    # Image 0: a positive (IoU 1), an ignored (IoU 100/240) and a background anchor; image 1
    # holds only padding; image 2 a box that no anchor reaches.
    anchors = torch.tensor([[SQUARE, [0.0, 0.0, 10.0, 24.0], [30.0, 30.0, 40.0, 45.0]]], dtype=torch.float64)
    ann = torch.tensor([[[0, 0, 10, 10, 1.0]], [[-1.0] * 5], [[90, 90, 99, 99, 0.0]]], dtype=torch.float64)
    g = torch.Generator().manual_seed(4)
    cls = (torch.rand(3, 3, 2, generator=g, dtype=torch.float64) * 0.8 + 0.1).requires_grad_()
    reg = torch.rand(3, 3, 4, generator=g, dtype=torch.float64) * 0.2
    return cls, reg, anchors, ann


def test_second_derivatives_with_respect_to_the_probabilities():
    cls, reg, anchors, ann = second_order_batch()

    def classification_losses(c):
        return bw.criterion(c, reg, anchors, ann)[0]

    assert torch.autograd.gradgradcheck(classification_losses, (cls,))
    # A graph of the gradient is recorded only when asked for; its values are the plain ones.
    first = torch.autograd.grad(classification_losses(cls).sum(), cls)[0]
    graphed = torch.autograd.grad(classification_losses(cls).sum(), cls, create_graph=True)[0]
    assert not first.requires_grad and graphed.requires_grad
    torch.testing.assert_close(graphed.detach(), first, rtol=1e-12, atol=1e-14)
    # The second derivative of the focal terms of one entry, against its closed form.
    hessian_row = torch.autograd.grad(graphed[0, 2, 0], cls)[0]
    p = cls[0, 2, 0].item()  # a background entry: 0.75 d2/dp2 of p^2 * -log(1 - p)
    expected = 0.75 * (-2 * math.log(1 - p) + 4 * p / (1 - p) + p * p / (1 - p) ** 2)
    assert hessian_row[0, 2, 0].item() == pytest.approx(expected, rel=1e-10)
    assert torch.count_nonzero(hessian_row).item() == 1


def at_threads(n, call):
    with torch_threads(n):
        return call()


def large_batch(dtype):
    """Enough anchors, images and classes for several blocks of the threads in every step."""
    g = torch.Generator().manual_seed(12)
    yx = torch.rand(1, 9000, 2, generator=g, dtype=torch.float64) * 300
    anchors = torch.cat([yx, yx + torch.rand(1, 9000, 2, generator=g, dtype=torch.float64) * 40 + 8], 2)
    xy = torch.rand(2, 10, 2, generator=g, dtype=torch.float64) * 280
    ann = torch.cat([xy, xy + torch.rand(2, 10, 2, generator=g, dtype=torch.float64) * 40 + 8,
                     torch.randint(0, 20, (2, 10, 1), generator=g).double()], 2)
    cls = torch.rand(2, 9000, 20, generator=g, dtype=torch.float64)
    reg = torch.randn(2, 9000, 4, generator=g, dtype=torch.float64) * 0.2
    return [t.to(dtype) for t in (cls, reg, anchors, ann)]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_same_bits_at_every_thread_count(dtype):
    def losses_and_slopes():
        cls, reg, anchors, ann = large_batch(dtype)
        cls.requires_grad_()
        reg.requires_grad_()
        c, r = bw.criterion(cls, reg, anchors, ann)
        (c.sum() + r.sum()).backward()
        return c.detach(), r.detach(), cls.grad, reg.grad

    one = at_threads(1, losses_and_slopes)
    assert (one[1] > 0).all()  # positives in both images
    for n in (2, 4):
        for got, want in zip(at_threads(n, losses_and_slopes), one):
            assert torch.equal(got, want)


def test_a_positive_takes_the_first_of_equally_overlapping_boxes():
    # Two boxes on the anchor, classes 1 and 0: the first one's class is the positive column.
    probs = [[0.3, 0.6]]
    first = run(probs, [[SQUARE]], [[[0, 0, 10, 10, 1], [0, 0, 10, 10, 0]]])
    second = run(probs, [[SQUARE]], [[[0, 0, 10, 10, 0], [0, 0, 10, 10, 1]]])
    assert first[0].item() == pytest.approx(bg(0.3) + fg(0.6), rel=1e-5)
    assert second[0].item() == pytest.approx(fg(0.3) + bg(0.6), rel=1e-5)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_an_undefined_overlap_leaves_the_anchor_ignored(dtype):
    # Infinite extents on both sides make the union inf - inf: no number, neither background
    # nor positive, as the tensor comparisons read it; the other anchors are labelled as usual.
    inf = math.inf
    anchors = torch.tensor([[[-inf, -inf, inf, inf], SQUARE, [50.0, 50.0, 60.0, 60.0]]], dtype=dtype)
    ann = torch.tensor([[[-inf, -inf, inf, inf, 1.0], [0, 0, 10, 10, 0]]], dtype=dtype)
    cls = torch.tensor([[[0.3, 0.6], [0.9, 0.2], [0.2, 0.3]]], dtype=dtype)
    reg = torch.zeros(1, 3, 4, dtype=dtype)
    got = bw.criterion(cls, reg, anchors, ann)
    want = ref.criterion(cls, reg, anchors, ann)
    assert got[0].item() == pytest.approx(fg(0.9) + bg(0.2) + bg(0.2) + bg(0.3), rel=1e-5)
    for g_, w_ in zip(got, want):  # sums in another order
        torch.testing.assert_close(g_, w_, rtol=1e-5 if dtype == torch.float32 else 1e-12, atol=0)
