"""cross_entropy2d's gradient and sums against a float64 truth (long double for float64 scores),
from scores near zero to scores near 1e30, beside the plain steps' own error on the same
inputs: a fixed tolerance at small scores would hide an error that grows with them."""
import numpy as np
import pytest
import torch
import torch.nn.functional as F

from wendrel_utils import maskwright as mw


def _scores(shape, offset, dtype, seed=0):
    """offset + a multiple of 16 roundings of the offset's scale, spread over about +-2 (only
    ties and gaps of 16 roundings where the offset leaves no finer step): every bilinear weight
    of a twofold resize is a sixteenth, so the resize is exact in any order and the truth can
    start from the scores themselves."""
    np_dtype = np.float32 if dtype == torch.float32 else np.float64
    step = 16 * float(np.spacing(np_dtype(max(offset, 2.0))))
    spread = max(1, int(2 / step))
    g = torch.Generator().manual_seed(seed)
    j = torch.randint(-spread, spread + 1, shape, generator=g, dtype=torch.float64)
    return (offset + step * j).to(dtype)


# name -> (prediction from [N, C, H, W] scores, resized): the paths a prediction takes
PATHS = {
    "planes": (lambda x: x, False),  # the vector kernels, one run per block
    "planes-window": (lambda x: F.pad(x, (1, 2, 0, 0))[..., 1:-2], False),  # the kernels, a run per row
    "rows": (lambda x: x.contiguous(memory_format=torch.channels_last), False),  # each pixel's scores side by side
    "strided": (lambda x: x.repeat_interleave(2, 3)[..., ::2], False),  # read through the strides
    "resize": (lambda x: x, True),
}
OFFSETS = [0.0, 2.0 ** 6, 2.0 ** 10, 2.0 ** 17, 2.0 ** 23, 2.0 ** 57, 2.0 ** 100]


def _truth(x, target, weight, reduction, grad_out, resized_to):
    """The gradient and the loss in float64, or long double for float64 scores, through an exact
    resize."""
    if x.dtype == torch.float32:
        leaf = x.detach().double().requires_grad_()
        scores = F.interpolate(leaf, size=resized_to, mode="bilinear", align_corners=False) if resized_to else leaf
        scores = scores.permute(0, 2, 3, 1).reshape(-1, x.shape[1])
        w = None if weight is None else weight.double()
        loss = F.cross_entropy(scores, target.view(-1), w, reduction=reduction, ignore_index=250)
        loss.backward(grad_out.double())
        return leaf.grad.numpy().astype(np.longdouble), loss.detach().numpy().astype(np.longdouble)
    leaf = x.detach().requires_grad_()
    resized = F.interpolate(leaf, size=resized_to, mode="bilinear", align_corners=False) if resized_to else leaf
    c = x.shape[1]
    s = resized.detach().permute(0, 2, 3, 1).reshape(-1, c).numpy().astype(np.longdouble)
    t = target.view(-1).numpy()
    keep = t != 250
    e = np.exp(s - s.max(1, keepdims=True))
    p = e / e.sum(1, keepdims=True)
    w = np.ones(c, np.longdouble) if weight is None else weight.numpy().astype(np.longdouble)
    pixel_w = np.where(keep, w[np.where(keep, t, 0)], 0)
    log_p = (s - s.max(1, keepdims=True)) - np.log(e.sum(1, keepdims=True))
    pixel_loss = -log_p[np.arange(len(t)), np.where(keep, t, 0)] * pixel_w
    loss = {"none": pixel_loss, "sum": pixel_loss.sum(), "mean": pixel_loss.sum() / pixel_w.sum()}[reduction]
    g_out = grad_out.numpy().astype(np.longdouble)
    scale = g_out * pixel_w if reduction == "none" else g_out * (pixel_w / pixel_w.sum() if reduction == "mean"
                                                                  else pixel_w)
    p[np.arange(len(t)), np.where(keep, t, 0)] -= 1
    g = p * scale[:, None]
    if not resized_to:
        return g.reshape(resized.shape[0], *resized.shape[2:], c).transpose(0, 3, 1, 2), loss
    # the resize's own gradient: its weights are sixteenths, each product exact
    back = torch.from_numpy(g.astype(np.float64)).view(resized.shape[0], *resized.shape[2:], c).permute(0, 3, 1, 2)
    resized.backward(back)
    return leaf.grad.numpy().astype(np.longdouble), loss


def _roundings(got, truth, dtype):
    """The largest error over the largest value (of the gradient, or of the losses), in roundings
    of the dtype."""
    return float(np.abs(got.detach().numpy().astype(np.longdouble) - truth).max() / np.abs(truth).max()
                 / torch.finfo(dtype).eps)


@pytest.mark.parametrize("reduction, weighted", [("none", False), ("mean", True)], ids=["none", "weighted-mean"])
@pytest.mark.parametrize("offset", OFFSETS, ids=lambda o: f"2^{int(np.log2(o))}" if o else "0")
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=["float32", "float64"])
@pytest.mark.parametrize("path", list(PATHS))
def test_the_gradient_and_loss_are_within_a_few_roundings_at_every_scale(ref, path, dtype, offset, reduction,
                                                                         weighted):
    """The softmax of the backward step is the exponential of (x - max) - log_sum, rounded at
    the scale of x - max: a log-sum-exp kept as one number rounds at the scale of x itself, a
    thousand roundings off at 1000 and a softmax of 1 in every class of equal scores. The loss
    is held to the same bound."""
    if dtype == torch.float32 and offset > 2.0 ** 100:
        pytest.skip("past float32's range")
    layout, resized = PATHS[path]
    base = _scores((2, 5, 6, 7), offset, dtype)
    pred = layout(base)
    assert torch.equal(pred, base)
    size = (12, 14) if resized else (6, 7)
    g = torch.Generator().manual_seed(1)
    target = torch.randint(0, 5, (2,) + size, generator=g)
    target.view(-1)[::7] = 250
    weight = (torch.rand(5, generator=g, dtype=torch.float64) + 0.5).to(dtype) if weighted else None
    grad_out = (torch.rand(target.numel(), generator=g, dtype=torch.float64).to(dtype) if reduction == "none"
                else torch.tensor(0.75, dtype=dtype))
    truth, truth_loss = _truth(base, target, weight, reduction, grad_out, size if resized else None)
    errors = []
    for loss_fn in (mw.cross_entropy2d, ref.cross_entropy2d):
        x = pred.detach().requires_grad_()
        loss = loss_fn(x, target, weight, reduction)
        loss.backward(grad_out)
        errors.append((_roundings(x.grad, truth, dtype), _roundings(loss, truth_loss, dtype)))
    (mine, mine_loss), (plain, plain_loss) = errors
    assert mine <= max(4.0, 2 * plain), (mine, plain)
    assert mine_loss <= max(4.0, 2 * plain_loss), (mine_loss, plain_loss)


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("dtype, value", [(torch.float32, 1e30), (torch.float32, 2.0 ** 23), (torch.float64, 1e17),
                                          (torch.float64, 1e300)], ids=["float32-1e30", "float32-2^23",
                                                                        "float64-1e17", "float64-1e300"])
def test_equal_scores_share_the_probability(path, dtype, value):
    """Three equal scores, label 0: the softmax is 1/3 in each class, whatever their size."""
    layout, resized = PATHS[path]
    x = layout(torch.full((1, 3, 2, 2), value, dtype=dtype)).detach().requires_grad_()
    size = (4, 4) if resized else (2, 2)
    mw.cross_entropy2d(x, torch.zeros((1,) + size, dtype=torch.long), reduction="sum").backward()
    per_pixel = 4 if resized else 1  # each source score feeds four resized pixels' worth of weight
    expected = torch.tensor([-2 / 3, 1 / 3, 1 / 3], dtype=torch.float64) * per_pixel
    torch.testing.assert_close(x.grad.double().mean((2, 3)).view(-1), expected, rtol=4 * torch.finfo(dtype).eps,
                               atol=0)


def _float64_case(kind, offset):
    """Scores, labels and weights whose sums drift when added one by one: 8192 pixels of equal
    scores `offset` (each loss log 2, or log 3) and weights that are no binary fraction."""
    n = 8192
    if kind == "two-classes":
        x = torch.full((2, 2, 64, 64), offset, dtype=torch.float64)
        labels = torch.zeros(2, 64, 64, dtype=torch.long)
        weight = torch.tensor([0.1, 0.3], dtype=torch.float64)
    else:
        x = torch.full((2, 3, 64, 64), offset, dtype=torch.float64).contiguous(memory_format=torch.channels_last)
        labels = (torch.arange(n) % 3).view(2, 64, 64)
        weight = torch.tensor([0.1, 0.7, 0.3], dtype=torch.float64)
    return x, labels, weight


def _long_double_truth(x, labels, weight, reduction):
    c = x.shape[1]
    lab = labels.view(-1).numpy()
    loss = np.full(lab.shape, np.log(np.longdouble(c)))  # equal scores: log C each
    w = weight.numpy().astype(np.longdouble)[lab] if weight is not None else np.ones(lab.shape, np.longdouble)
    total, total_w = (loss * w).sum(), w.sum()
    value = total if reduction == "sum" else total / total_w
    grad = np.full((len(lab), c), np.longdouble(1) / c)
    grad[np.arange(len(lab)), lab] -= 1
    grad *= (w if reduction == "sum" else w / total_w)[:, None]
    return value, grad


@pytest.mark.parametrize("reduction", ["sum", "mean"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("offset", [0.0, 50.0, 1e3, 1e5, 1e30])
@pytest.mark.parametrize("kind", ["two-classes", "three-classes-channels-last"])
def test_float64_sums_and_means_are_within_a_rounding(ref, kind, offset, weighted, reduction):
    x, labels, weight = _float64_case(kind, offset)
    weight = weight if weighted else None
    value, grad = _long_double_truth(x, labels, weight, reduction)
    eps = np.longdouble(torch.finfo(torch.float64).eps)
    errors = []
    for loss_fn in (mw.cross_entropy2d, ref.cross_entropy2d):
        leaf = x.detach().requires_grad_()
        loss = loss_fn(leaf, labels, weight, reduction)
        loss.backward()
        got = leaf.grad.permute(0, 2, 3, 1).reshape(-1, x.shape[1]).numpy().astype(np.longdouble)
        errors.append((float(abs(np.longdouble(loss.item()) - value) / abs(value) / eps),
                       float(np.abs(got - grad).max() / np.abs(grad).max() / eps)))
    (mine, mine_grad), (plain, plain_grad) = errors
    assert mine <= max(2.0, 2 * plain), (mine, plain)
    assert mine_grad <= max(4.0, 2 * plain_grad), (mine_grad, plain_grad)


@pytest.mark.parametrize("layout", ["planes", "rows", "resize"])
def test_a_float32_sum_past_the_range_is_infinite(ref, layout):
    """Two pixels of loss 3e38 each: the float32 sum is inf, as the plain steps give it; their
    mean is within the range."""
    x = torch.tensor([0.0, 3e38]).view(1, 2, 1, 1).expand(1, 2, 1, 2).contiguous()
    size = (1, 2)
    if layout == "rows":
        x = x.contiguous(memory_format=torch.channels_last)
    elif layout == "resize":
        x, size = x[..., :1], (2, 2)
    target = torch.zeros((1,) + size, dtype=torch.long)
    total = mw.cross_entropy2d(x, target, reduction="sum")
    assert total.dtype == torch.float32 and total.item() == float("inf")
    assert ref.cross_entropy2d(x, target, reduction="sum").item() == float("inf")
    assert mw.cross_entropy2d(x, target, reduction="mean").item() == pytest.approx(3e38, rel=1e-6)
    assert mw.cross_entropy2d(-x, target, reduction="sum").item() == 0.0  # the label's score is the largest
