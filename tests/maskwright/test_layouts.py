"""cross_entropy2d on predictions of every memory layout a training step hands it, with and
without a resize, at one and at several threads: the plain steps' loss and gradient, and the
same bits whatever the thread count."""
import pytest
import torch
from torch import nn

from wendrel_utils import maskwright as mw


@pytest.fixture(params=[1, 4], ids=["1-thread", "4-threads"])
def threads(request):
    before = torch.get_num_threads()
    torch.set_num_threads(request.param)
    yield request.param
    torch.set_num_threads(before)


def _randn(*shape, seed=0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed))


# name -> (prediction of that layout, built from leaf values that may require a gradient)
LAYOUTS = {
    "channels_last": lambda: _randn(2, 4, 8, 8).to(memory_format=torch.channels_last),
    "permuted_nhwc": lambda: _randn(2, 8, 8, 4).permute(0, 3, 1, 2),
    "one_class": lambda: _randn(2, 1, 8, 8),  # contiguous and channels-last at once
    "one_pixel": lambda: _randn(2, 4, 1, 1),
    "expanded": lambda: _randn(1, 4, 8, 8).expand(2, 4, 8, 8),
    "expanded_rows": lambda: _randn(2, 4, 1, 8).expand(2, 4, 8, 8),
    "sliced": lambda: _randn(2, 6, 8, 16)[:, 1:5, :, ::2],
    "offset_window": lambda: _randn(3, 4, 10, 10)[1:, :, 1:9, 2:],
    "contiguous": lambda: _randn(2, 4, 8, 8),
}


def _leaf(pred):
    """The same memory layout as a leaf that records its gradient."""
    if 0 in pred.stride():  # an expanded tensor stays a view of its small source
        return pred.detach().requires_grad_()
    leaf = torch.empty_strided(pred.shape, pred.stride())
    leaf.copy_(pred)
    return leaf.requires_grad_()


def _target(pred, resized, seed=1):
    n, c, h, w = pred.shape
    shape = (n, 2 * h + 1, 2 * w + 3) if resized else (n, h, w)
    t = torch.randint(0, c, shape, generator=torch.Generator().manual_seed(seed))
    t.view(-1)[::5] = 250
    return t


@pytest.mark.parametrize("reduction", ["none", "mean", "sum"])
@pytest.mark.parametrize("resized", [False, True], ids=["same-size", "resized"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_every_layout_gives_the_plain_loss_and_gradient(ref, threads, layout, resized, reduction):
    pred = LAYOUTS[layout]()
    target = _target(pred, resized)
    weight = torch.linspace(0.5, 2.0, pred.shape[1])
    for w in (None, weight):
        mine_in, plain_in = _leaf(pred), pred.detach().contiguous().requires_grad_()
        assert mine_in.stride() == pred.stride()
        mine = mw.cross_entropy2d(mine_in, target, w, reduction)
        plain = ref.cross_entropy2d(plain_in, target, w, reduction)
        torch.testing.assert_close(mine, plain, rtol=1e-5, atol=1e-6)
        g = torch.rand(plain.shape, generator=torch.Generator().manual_seed(2))
        (mine * g).sum().backward()
        (plain * g).sum().backward()
        torch.testing.assert_close(mine_in.grad, plain_in.grad, rtol=1e-4, atol=1e-6)
        same_layout = _leaf(pred)
        ref.cross_entropy2d(same_layout, target, w, reduction).backward(g)
        # the gradient's layout as well
        for layout in (torch.contiguous_format, torch.channels_last):
            assert mine_in.grad.is_contiguous(memory_format=layout) == \
                same_layout.grad.is_contiguous(memory_format=layout)


def _spiked(pred, spots, value):
    """A copy of pred in the same memory layout (expanded dimensions included), with `value` at
    the scores of `spots` (n, c, y, x), each taken modulo the shape; an expanded score is every
    pixel that shares its memory."""
    n = pred.untyped_storage().nbytes() // pred.element_size()
    flat = pred.detach().as_strided((n,), (1,), 0).clone()
    for spot in spots:
        at = pred.storage_offset() + sum((i % size) * step for i, size, step in zip(spot, pred.shape, pred.stride()))
        flat[at] = value
    return flat.as_strided(pred.shape, pred.stride(), pred.storage_offset())


VALUES = [float("inf"), float("-inf"), float("nan")]


@pytest.mark.parametrize("reduction", ["none", "mean", "sum"])
@pytest.mark.parametrize("value", VALUES, ids=["inf", "-inf", "nan"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_non_finite_scores_without_a_resize_follow_the_plain_steps(ref, threads, layout, value, reduction):
    """+inf makes its pixel's loss NaN, -inf only where it is the label's score, NaN its
    pixel's loss; the gradient of each such pixel, an ignored one's included, as the plain
    steps give it."""
    base = LAYOUTS[layout]()
    target = _target(base, False)
    flat = target.view(-1)
    h, w = base.shape[2:]
    ignored = int((flat == 250).nonzero()[0])
    kept = int((flat != 250).nonzero()[0])
    label = int(flat[kept])
    spots = [(kept // (h * w), label, kept // w % h, kept % w),  # the label's score
             (kept // (h * w), label + 1, kept // w % h, kept % w),  # another class of the same pixel
             (ignored // (h * w), 0, ignored // w % h, ignored % w),  # an ignored pixel
             (1, 2, h - 1, w - 1)]  # the last pixel: a run's last, partial vector
    pred = _spiked(base, spots, value)
    for weight in (None, torch.linspace(0.5, 2.0, base.shape[1])):
        mine_in = pred.detach().requires_grad_()
        plain_in = pred.detach().contiguous().requires_grad_()
        assert mine_in.stride() == base.stride()
        mine = mw.cross_entropy2d(mine_in, target, weight, reduction)
        plain = ref.cross_entropy2d(plain_in, target, weight, reduction)
        torch.testing.assert_close(mine, plain, rtol=1e-5, atol=1e-6, equal_nan=True)
        assert not plain.isfinite().all()
        g = torch.rand(plain.shape, generator=torch.Generator().manual_seed(2))
        mine.backward(g)
        plain.backward(g)
        torch.testing.assert_close(mine_in.grad, plain_in.grad, rtol=1e-4, atol=1e-6, equal_nan=True)


@pytest.mark.parametrize("value", VALUES, ids=["inf", "-inf", "nan"])
@pytest.mark.parametrize("target_size", [(4, 8), (8, 4), (4, 3), (3, 4)],
                         ids=["height-kept", "width-kept", "height-kept-shrunk", "width-kept-shrunk"])
@pytest.mark.parametrize("layout", ["contiguous", "channels_last"])
def test_a_one_sided_resize_keeps_a_non_finite_score_in_its_own_row(ref, threads, layout, target_size, value):
    """The kept axis reads only its own row: a neighbour's weight 0 still multiplies an
    infinity (inf * 0 is NaN). The loss and the gradient are non-finite where the plain
    steps' are, and equal elsewhere."""
    for where in [(0, 2, 1), (1, 0, 0), (0, 3, 3)]:  # a target class and not, inner and edge rows
        x = torch.zeros(1, 2, 4, 4)
        x[(0,) + where] = value
        if layout == "channels_last":
            x = x.contiguous(memory_format=torch.channels_last)
        target = torch.zeros((1,) + target_size, dtype=torch.long)
        target[..., 1::2] = 1
        for reduction in ("none", "sum"):
            mine_in, plain_in = _leaf(x), x.detach().contiguous().requires_grad_()
            mine = mw.cross_entropy2d(mine_in, target, reduction=reduction)
            plain = ref.cross_entropy2d(plain_in, target, reduction=reduction)
            torch.testing.assert_close(mine, plain, rtol=1e-5, atol=1e-6, equal_nan=True)
            mine.backward(torch.ones_like(mine))
            plain.backward(torch.ones_like(plain))
            torch.testing.assert_close(mine_in.grad, plain_in.grad, rtol=1e-4, atol=1e-6, equal_nan=True)
            if reduction == "none":  # the case of the fault: a non-finite loss in one row only
                assert (~plain.isfinite()).any()


@pytest.mark.parametrize("reduction", ["none", "mean", "sum"])
@pytest.mark.parametrize("resized", [False, True], ids=["same-size", "resized"])
def test_a_channels_last_model_trains_on_it(ref, threads, resized, reduction):
    """The output of a channels-last convolution, inside the graph of its weights."""
    def model():
        torch.manual_seed(3)
        return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 5, 1)).to(
            memory_format=torch.channels_last)
    images = _randn(2, 3, 12, 10, seed=4).to(memory_format=torch.channels_last)
    mine_net, plain_net = model(), model()
    out = mine_net(images)
    assert out.is_contiguous(memory_format=torch.channels_last) and not out.is_contiguous()
    target = _target(out, resized)
    mine = mw.cross_entropy2d(out, target, reduction=reduction)
    plain = ref.cross_entropy2d(plain_net(images), target, reduction=reduction)
    torch.testing.assert_close(mine, plain, rtol=1e-5, atol=1e-6)
    mine.sum().backward()
    plain.sum().backward()
    for a, b in zip(mine_net.parameters(), plain_net.parameters()):
        torch.testing.assert_close(a.grad, b.grad, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("shape, target_shape", [
    ((8, 21, 64, 96), (8, 64, 96)),  # several blocks in every image
    ((3, 5, 40, 33), (3, 81, 70)),  # resized
    ((5, 3, 300, 7), (5, 300, 7)),  # narrow rows
], ids=["same-size", "resized", "narrow"])
@pytest.mark.parametrize("layout", ["contiguous", "channels_last", "sliced"])
def test_results_do_not_depend_on_the_thread_count(shape, target_shape, layout):
    g = torch.Generator().manual_seed(6)
    base = torch.randn(shape[0], shape[1], shape[2], 2 * shape[3], generator=g)
    pred = {"contiguous": base[..., :shape[3]].contiguous(),
            "channels_last": base[..., :shape[3]].contiguous(memory_format=torch.channels_last),
            "sliced": base[..., ::2]}[layout]
    target = torch.randint(0, shape[1], target_shape, generator=g)
    target.view(-1)[::3] = 250
    weight = torch.rand(shape[1], generator=g)
    before = torch.get_num_threads()
    results = []
    try:
        for n in (1, 4):
            torch.set_num_threads(n)
            outcome = []
            for reduction in ("none", "mean", "sum"):
                x = _leaf(pred)
                loss = mw.cross_entropy2d(x, target, weight, reduction)
                loss.backward(torch.ones_like(loss))
                outcome += [loss.detach(), x.grad]
            results.append(outcome)
    finally:
        torch.set_num_threads(before)
    for one, four in zip(*results):
        assert torch.equal(one, four)
