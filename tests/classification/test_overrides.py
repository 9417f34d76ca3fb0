"""Tensors that ask for the torch-function protocol: IC (and XAI through it), mahalanobis and the
learner's statistics take the library's steps for them, so that an override's refusal is the
plain steps' error and a recording override sees the calls; nn.Parameter keeps the C++
paths with the same results."""
import types

import numpy as np
import pytest
import torch
from torch import nn

from wendrel_utils import classification as cl
from tensor_overrides import Recording, Refusing


STEPS = {"dot", "matmul", "sqrt", "bmm", "ones", "cat", "result_type"}


@pytest.fixture
def torch_reads(monkeypatch):
    """The functions that the module's own steps take from its `torch`: none on a C++ path."""
    seen = set()

    class Watched(types.ModuleType):
        def __getattr__(self, name):
            seen.add(name)
            return getattr(torch, name)
    monkeypatch.setattr(cl, "torch", Watched("torch"))
    return seen


def plain(t):
    return t.as_subclass(torch.Tensor)


def ic_inputs():
    g = torch.Generator().manual_seed(0)
    model = nn.Sequential(nn.Identity(), nn.Linear(4, 3))
    with torch.no_grad():
        model[1].weight.copy_(torch.randn(3, 4, generator=g))
    return model, torch.randn(2, 4, 3, 3, generator=g), torch.randn(2, 3, generator=g)


@pytest.mark.parametrize("which", ["feature", "pred"])
def test_ic_follows_overriding_inputs(which, torch_reads):
    model, feature, pred = ic_inputs()
    expected = cl.IC(model, (5, 7), feature=feature, pred=pred)
    assert not torch_reads & STEPS
    args = {"feature": feature, "pred": pred}
    with pytest.raises(RuntimeError, match="refused"):
        cl.IC(model, (5, 7), **dict(args, **{which: args[which].as_subclass(Refusing)}))
    Recording.calls = []
    got = cl.IC(model, (5, 7), **dict(args, **{which: args[which].as_subclass(Recording)}))
    assert {"bmm", "conv2d", "interpolate", "numpy"} | ({"argmax", "argmin"} if which == "pred" else {"reshape"}) \
        <= set(Recording.calls)
    # the same operations in the same order as the C++ path: the same bits
    assert type(got) is np.ndarray and np.array_equal(got, expected)


def test_ic_refusals_of_the_steps_keep_their_words():
    model, feature, pred = ic_inputs()
    for f, error in ((feature.double(), "expected scalar type Double but found Float"),
                     (feature.to("meta"), "same device")):
        with pytest.raises(RuntimeError, match=error):
            cl.IC(model, 4, feature=f, pred=pred)
        with pytest.raises(RuntimeError, match=error):
            cl.IC(model, 4, feature=f.as_subclass(Recording), pred=pred)


def test_ic_with_a_parameter_head_and_parameter_inputs_stays_in_cpp(torch_reads):
    model, feature, pred = ic_inputs()
    expected = cl.IC(model, 6, feature=feature, pred=pred)
    got = cl.IC(model, 6, feature=nn.Parameter(feature), pred=nn.Parameter(pred))
    assert np.array_equal(got, expected) and not torch_reads & STEPS


def test_xai_gets_the_refusal_of_its_map():
    model, feature, pred = ic_inputs()
    cfg = types.SimpleNamespace(input_size=4, dataset_mean=(0.5, 0.5, 0.5), dataset_std=(0.2, 0.2, 0.2))
    xai = cl.XAI(model, cfg)
    image = torch.rand(2, 3, 4, 4)
    with pytest.raises(RuntimeError, match="refused"):
        xai.get_cam(image, feature=feature.as_subclass(Refusing), pred=pred)
    with pytest.raises(RuntimeError, match="refused detach"):
        xai.get_cam(image.as_subclass(Refusing), feature=feature, pred=pred)
    Recording.calls = []
    got = xai.get_cam(image, feature=feature.as_subclass(Recording), pred=pred)
    assert "bmm" in Recording.calls
    expected = xai.get_cam(image, feature=feature, pred=pred)
    assert all(np.array_equal(a, b) for a, b in zip(got, expected))


def maha_inputs():
    g = torch.Generator().manual_seed(1)
    a = torch.randn(3, 3, generator=g)
    return torch.randn(3, generator=g), torch.randn(3, generator=g), a @ a.T


@pytest.mark.parametrize("which", [0, 1, 2])
@pytest.mark.parametrize("do_sqrt", [False, True])
def test_mahalanobis_follows_overriding_tensors(which, do_sqrt, torch_reads):
    al = cl.BaseAL(None, 0)
    args = list(maha_inputs())
    expected = al.mahalanobis(*args, do_sqrt)
    changed = list(args)
    changed[which] = args[which].as_subclass(Refusing)
    with pytest.raises(RuntimeError, match="refused"):
        al.mahalanobis(*changed, do_sqrt)
    changed[which] = args[which].as_subclass(Recording)
    Recording.calls = []
    got = al.mahalanobis(*changed, do_sqrt)
    assert {"dot", "matmul", "cpu", "item"} <= set(Recording.calls) and type(got) is float
    assert got == expected  # the library's dot and product on both roads
    assert ("sqrt" in Recording.calls) is do_sqrt
    torch_reads.clear()
    assert al.mahalanobis(*[nn.Parameter(a) for a in args], do_sqrt) == expected and not torch_reads & STEPS


class Maps(nn.Module):
    """Item 1 of the output is the given feature map of the images (batches are indices), as
    the subclass `cls`."""

    def __init__(self, maps, cls=None):
        super().__init__()
        self.maps, self.cls = maps, cls

    def forward(self, idx):
        out = self.maps[idx.long()]
        return None, out.as_subclass(self.cls) if self.cls else out


def learner(n=6, stats=None):
    idx = torch.arange(n)
    return cl.BaseAL([(idx[i:i + 3], None) for i in range(0, n, 3)], 0, stats)


def test_update_follows_overriding_feature_maps():
    maps = torch.randn(6, 3, 2, 2, generator=torch.Generator().manual_seed(2))
    expected = learner().update(Maps(maps))
    with pytest.raises(RuntimeError, match="refused"):
        learner().update(Maps(maps, Refusing))
    Recording.calls = []
    got = learner().update(Maps(maps, Recording))
    assert {"cat", "flatten", "mean", "numpy", "dot"} <= set(Recording.calls)
    assert list(got) == ["b", "c", "lb", "ub"]
    torch.testing.assert_close(plain(got["b"]), expected["b"])
    assert torch.equal(got["c"], expected["c"])  # from the same covariance
    # the distances row by row through mahalanobis: the batched ones up to the order of the sums
    np.testing.assert_allclose([got["lb"], got["ub"]], [expected["lb"], expected["ub"]], rtol=1e-5)


def test_get_confidence_follows_overriding_feature_maps(torch_reads):
    maps = torch.randn(2, 3, 2, 2, generator=torch.Generator().manual_seed(3))
    stats = {"b": torch.zeros(3), "c": torch.eye(3) * 4, "lb": np.float64(0.5), "ub": np.float64(2.0)}
    image = torch.tensor([0, 1])
    expected = learner(stats=stats).get_confidence(Maps(maps), image)
    assert not torch_reads & STEPS
    with pytest.raises(RuntimeError, match="refused"):
        learner(stats=stats).get_confidence(Maps(maps, Refusing), image)
    Recording.calls = []
    got = learner(stats=stats).get_confidence(Maps(maps, Recording), image)
    assert {"squeeze", "cpu", "dot", "item"} <= set(Recording.calls)
    assert got == expected
