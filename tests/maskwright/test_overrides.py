"""Tensors that ask for the torch-function protocol: cross_entropy2d and Criterion take the
library's steps for them, so that an override's refusal is the plain steps' error and a
recording override sees the plain steps' calls; nn.Parameter keeps the fused pass."""
import pytest
import torch
from torch import nn

from wendrel_utils import maskwright as mw
from tensor_overrides import Counting, Recording, Refused, Refusing


def inputs(resized):
    g = torch.Generator().manual_seed(0)
    pred = torch.randn(2, 3, 4, 4, generator=g)
    target = torch.randint(0, 3, (2, 8, 8) if resized else (2, 4, 4), generator=g)
    target.view(-1)[::3] = 250
    return pred, target, torch.tensor([0.5, 1.0, 2.0])


def call(fn, which, cls, resized, reduction, aux=False):
    """fn on the inputs with the argument `which` of type cls."""
    pred, target, weight = inputs(resized)
    args = {"pred": pred, "target": target, "weight": weight}
    args[which] = args[which].as_subclass(cls)
    if aux:
        return fn([args["pred"], pred * 2], args["target"], args["weight"], reduction, True, [1.0, 0.5])
    return fn(args["pred"], args["target"], args["weight"], reduction)


def outcome(fn, *args):
    try:
        return "value", fn(*args)
    except Exception as e:  # noqa: BLE001 - the outcome is the exception
        return type(e), str(e)


CASES = [(which, resized, reduction, aux) for which in ("pred", "target", "weight") for resized in (False, True)
         for reduction in ("none", "mean") for aux in (False, True)]


@pytest.mark.parametrize("which, resized, reduction, aux", CASES)
def test_a_refusing_tensor_gets_the_plain_steps_error(ref, which, resized, reduction, aux):
    mine = outcome(call, mw.cross_entropy2d, which, Refusing, resized, reduction, aux)
    plain = outcome(call, ref.cross_entropy2d, which, Refusing, resized, reduction, aux)
    assert plain[0] is Refused and mine == plain


@pytest.mark.parametrize("which, resized, reduction, aux", CASES)
def test_a_recording_tensor_sees_the_plain_steps_calls(ref, which, resized, reduction, aux):
    Recording.calls = []
    mine = call(mw.cross_entropy2d, which, Recording, resized, reduction, aux)
    seen, Recording.calls = Recording.calls, []
    plain = call(ref.cross_entropy2d, which, Recording, resized, reduction, aux)
    assert seen == Recording.calls and "cross_entropy" in seen
    assert type(mine) is type(plain)
    torch.testing.assert_close(mine.as_subclass(torch.Tensor), plain.as_subclass(torch.Tensor))


def test_a_torch_function_mode_sees_the_calls(ref):
    pred, target, weight = inputs(True)
    with Counting() as mode:
        mine = mw.cross_entropy2d(pred, target, weight, "mean")
    with Counting() as plain_mode:
        plain = ref.cross_entropy2d(pred, target, weight, "mean")
    assert mode.calls == plain_mode.calls and "interpolate" in mode.calls
    torch.testing.assert_close(mine, plain)


@pytest.mark.parametrize("resized", [False, True])
def test_a_parameter_keeps_the_fused_pass(resized):
    pred, target, weight = inputs(resized)
    param = nn.Parameter(pred.clone())
    plain = pred.clone().requires_grad_()
    mine = mw.cross_entropy2d(param, target, weight, "mean")
    same = mw.cross_entropy2d(plain, target, weight, "mean")
    assert "FusedCrossEntropy" in mine.grad_fn.name()
    mine.backward()
    same.backward()
    assert torch.equal(mine, same) and torch.equal(param.grad, plain.grad)


def test_criterion_takes_the_mean_through_the_maps_method(ref):
    g = torch.Generator().manual_seed(1)
    pred, target = torch.randn(2, 3, 4, 4, generator=g), torch.randint(0, 3, (2, 4, 4), generator=g)
    Recording.calls = []
    out = mw.Criterion()(pred.as_subclass(Recording), target)
    assert Recording.calls[-1] == "mean" and type(out) is Recording
    torch.testing.assert_close(out.as_subclass(torch.Tensor), ref.criterion(pred, target))
    with pytest.raises(RuntimeError, match="refused cross_entropy"):
        mw.Criterion()(pred.as_subclass(Refusing), target)
