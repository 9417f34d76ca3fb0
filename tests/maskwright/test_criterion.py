"""Criterion: one loss per image, the mean of all of its pixel losses."""
import pytest
import torch
import torch.nn.functional as F

from wendrel_utils import maskwright as mw


def case(n=2, c=3, h=8, w=8, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(n, c, h, w, generator=g), torch.randint(0, c, (n, h, w), generator=g)


def test_one_loss_per_image_the_mean_of_its_pixels():
    pred, target = case()
    out = mw.Criterion()(pred, target)
    assert out.shape == (2,)
    per_pixel = F.cross_entropy(pred, target, reduction="none")
    for i in range(2):
        assert out[i].item() == pytest.approx(per_pixel[i].sum().item() / 64, rel=1e-6)


def test_pixels_labelled_minus_100_add_nothing_but_still_count():
    pred, target = case(n=1, h=4, w=4, seed=1)
    target[0, :2] = -100
    out = mw.Criterion()(pred, target)
    kept = F.cross_entropy(pred, target, reduction="none")[0, 2:]
    assert out.item() == pytest.approx(kept.sum().item() / 16, rel=1e-6)


def test_arguments_are_accepted_and_not_read():
    pred, target = case(seed=2)
    plain = mw.Criterion()(pred, target)
    torch.testing.assert_close(mw.Criterion(True, torch.tensor([9.0, 0.0, 1.0]), [1.0, 0.4])(pred, target), plain)
    torch.testing.assert_close(mw.Criterion(flag_aux=True, weight="x", list_loss_weight=None)(pred, target), plain)


def test_its_only_child_is_the_librarys_loss():
    crit = mw.Criterion()
    assert list(dict(crit.named_children())) == ["criterion"]
    inner = crit.criterion
    assert type(inner) is torch.nn.CrossEntropyLoss
    assert inner.reduction == "none" and inner.ignore_index == -100 and inner.weight is None
    assert list(crit.parameters()) == [] and list(crit.buffers()) == []
    assert type(crit).__bases__ == (torch.nn.Module,)


def test_gradient_reaches_the_prediction():
    pred, target = case(seed=3)
    pred.requires_grad_()
    mw.Criterion()(pred, target).sum().backward()
    expected = torch.autograd.grad(F.cross_entropy(pred, target, reduction="none").mean((1, 2)).sum(), pred)[0]
    torch.testing.assert_close(pred.grad, expected)


@pytest.mark.parametrize("pred, target, error", [
    (torch.zeros(2, 3, 8, 8), torch.full((2, 8, 8), 250), IndexError),  # 250 is a class index here
    (torch.zeros(2, 3, 4, 4), torch.zeros(2, 8, 8, dtype=torch.long), RuntimeError),  # never resized
    (torch.zeros(2, 3), torch.zeros(2, dtype=torch.long), IndexError),  # no pixel dimensions to average
])
def test_malformed_calls(pred, target, error):
    with pytest.raises(error):
        mw.Criterion()(pred, target)
