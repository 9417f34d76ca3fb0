"""Tensors that ask for the torch-function protocol, in both modules' builds of the ranking loss,
the head and the learner methods: the library's steps run for them, so that an override's
refusal is the plain steps' error and a recording override sees the calls; nn.Parameter
keeps the C++ paths."""
import types

import pytest
import torch
from torch import nn

from wendrel_utils import boxwright as bw
from wendrel_utils import maskwright as mw

pytestmark = pytest.mark.filterwarnings("ignore:The epoch parameter", "ignore:Detected call of")
MODULES = pytest.mark.parametrize("module", [bw, mw], ids=["boxwright", "maskwright"])
from tensor_overrides import Recording, Refusing


STEPS = {"sign", "clamp", "relu", "cat", "sigmoid"}


@pytest.fixture
def torch_reads(monkeypatch):
    """The functions that the module's own steps take from its `torch`: none on a C++ path."""
    def watch(module):
        seen = set()

        class Watched(types.ModuleType):
            def __getattr__(self, name):
                seen.add(name)
                return getattr(torch, name)
        monkeypatch.setattr(module, "torch", Watched("torch"))
        return seen
    return watch


def plain(t):
    return t.as_subclass(torch.Tensor)


def losses():
    g = torch.Generator().manual_seed(0)
    return torch.rand(5, generator=g), torch.rand(5, generator=g) * 3


@MODULES
@pytest.mark.parametrize("which", ["inputs", "target", "margin"])
def test_learning_loss_refusal_is_the_plain_steps_error(ref, module, which):
    inputs, target = losses()
    args = {"inputs": inputs, "target": target, "margin": torch.tensor(0.5)}
    args[which] = args[which].as_subclass(Refusing)
    with pytest.raises(RuntimeError, match="refused") as mine:
        module._learning_loss(**args)
    with pytest.raises(RuntimeError, match="refused") as theirs:
        ref.loss(**args)
    assert type(mine.value) is type(theirs.value)


@MODULES
@pytest.mark.parametrize("which", ["inputs", "target", "margin"])
def test_learning_loss_recording_sees_the_steps(ref, module, torch_reads, which):
    inputs, target = losses()
    args = {"inputs": inputs.clone().requires_grad_(), "target": target, "margin": torch.tensor(0.5)}
    args[which] = args[which].as_subclass(Recording)
    Recording.calls = []
    out = module._learning_loss(**args)
    mine, Recording.calls = Recording.calls, []
    ref.loss(**args)
    # the same steps, whichever way each reads the batch size for its checks
    sizes = {"dim", "size", "__len__"}
    assert [c for c in mine if c not in sizes] == [c for c in Recording.calls if c not in sizes]
    assert "clamp" in mine and type(out) is Recording
    torch.testing.assert_close(plain(out), ref.loss(inputs, target, 0.5))
    seen = torch_reads(module)
    module._learning_loss(inputs, target, 0.5)
    module._learning_loss(nn.Parameter(inputs), nn.Parameter(target), nn.Parameter(torch.tensor(0.5)))
    assert not seen & STEPS  # plain tensors and parameters: the C++ path


@MODULES
def test_learning_loss_of_too_few_through_the_steps_is_refused_as_ever(module):
    with pytest.raises(ValueError, match="at least two"):
        module._learning_loss(torch.rand(1).as_subclass(Recording), torch.rand(1))
    with pytest.raises(ValueError, match="0-d"):
        module._learning_loss(torch.tensor(1.0).as_subclass(Recording), torch.rand(2))


def head_and_maps(module):
    torch.manual_seed(1)
    head = module.CFD([4, 5], 6)
    g = torch.Generator().manual_seed(2)
    return head, [torch.rand(3, 4, 3, 3, generator=g), torch.rand(3, 5, 2, 2, generator=g)]


@MODULES
@pytest.mark.parametrize("level", [0, 1])
def test_head_follows_overriding_maps(ref, module, torch_reads, level):
    head, maps = head_and_maps(module)
    plain_head = ref.PlainHead([4, 5], 6)
    plain_head.load_state_dict(head.state_dict())
    changed = list(maps)
    changed[level] = maps[level].as_subclass(Refusing)
    with pytest.raises(RuntimeError, match="refused"):
        head(changed)
    changed[level] = maps[level].as_subclass(Recording)
    Recording.calls = []
    out = head(changed)
    assert {"view", "relu", "cat", "linear"} <= set(Recording.calls) and type(out) is Recording
    torch.testing.assert_close(plain(out), plain_head(maps))
    seen = torch_reads(module)
    params = [nn.Parameter(m) for m in maps]
    assert torch.equal(head(params), head(maps)) and not seen & STEPS


def learner(module, ref):
    torch.manual_seed(0)
    if module is mw:
        return module.BaseAL(ref.FixedSegmenter(), 64, 1e-2, 5, False, None)
    return module.BaseAL(ref.FixedDetector((4, 5)), 128, 1e-2, 5, False, None, None)


def step_inputs():
    g = torch.Generator().manual_seed(3)
    return [torch.rand(4, 4, 3, 3, generator=g), torch.rand(4, 5, 2, 2, generator=g)], torch.rand(4, generator=g)


@MODULES
@pytest.mark.parametrize("which", ["map", "target"])
def test_update_follows_overriding_tensors(ref, module, which):
    maps, target = step_inputs()

    def changed(cls):
        m, t = list(maps), target
        if which == "map":
            m[1] = m[1].as_subclass(cls)
        else:
            t = t.as_subclass(cls)
        return m, t

    al = learner(module, ref)
    before = {k: v.clone() for k, v in al.extractor.state_dict().items()}
    with pytest.raises(RuntimeError, match="refused"):
        al.update(*changed(Refusing))
    Recording.calls = []
    loss = al.update(*changed(Recording))
    expected = {"detach", "squeeze"} if which == "map" else {"sign"}
    assert expected <= set(Recording.calls) and type(loss) is Recording
    plain_learner = ref.PlainLearner(ref.PlainHead([4, 5], 128), 1e-2, 5)
    plain_learner.extractor.load_state_dict(before)
    torch.testing.assert_close(plain(loss), plain_learner.update(maps, target))
    for (k, v), w in zip(al.extractor.state_dict().items(), plain_learner.extractor.state_dict().values()):
        torch.testing.assert_close(plain(v), w, msg=k)


@MODULES
def test_get_confidence_follows_overriding_maps(ref, module, torch_reads):
    maps, _ = step_inputs()
    al = learner(module, ref)
    expected = torch.sigmoid(al.extractor(maps)).detach()
    with pytest.raises(RuntimeError, match="refused"):
        al.get_confidence([maps[0].as_subclass(Refusing), maps[1]])
    Recording.calls = []
    out = al.get_confidence([maps[0], maps[1].as_subclass(Recording)])
    assert "sigmoid" in Recording.calls and type(out) is Recording
    torch.testing.assert_close(plain(out), expected)
    seen = torch_reads(module)
    assert torch.equal(al.get_confidence([nn.Parameter(m) for m in maps]), expected) and not seen & STEPS


@MODULES
def test_parameters_keep_the_cpp_update(ref, module, torch_reads):
    maps, target = step_inputs()
    a, b = learner(module, ref), learner(module, ref)
    seen = torch_reads(module)
    la = a.update([nn.Parameter(m) for m in maps], nn.Parameter(target))
    lb = b.update(maps, target)
    assert not seen & STEPS and torch.equal(la, lb)
    for v, w in zip(a.extractor.state_dict().values(), b.extractor.state_dict().values()):
        assert torch.equal(v, w)
