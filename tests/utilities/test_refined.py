"""get_refined_model: a wrapper answering the class scores and the stage 2-4 features."""
import gc
import weakref
from collections import OrderedDict

import pytest
import torch
from torch import nn
from torchvision.models.segmentation import deeplabv3_resnet50, fcn_resnet50

from wendrel_utils.utilities import get_refined_model

TAPPED = ["FCN32s_resnet50", "FCN32s_resnet101", "DeepLabv3_resnet50", "DeepLabv3_resnet101"]


def by_hand(net, x):
    b = net.backbone
    y = b.layer1(b.maxpool(b.relu(b.bn1(b.conv1(x)))))
    f2 = b.layer2(y)
    f3 = b.layer3(f2)
    return [f2, f3, b.layer4(f3)]


@pytest.mark.parametrize("build, model_type", [(deeplabv3_resnet50, "DeepLabv3_resnet50"),
                                               (fcn_resnet50, "FCN32s_resnet50")])
def test_torchvision_networks_give_their_stage_outputs(build, model_type):
    torch.manual_seed(0)
    net = build(weights=None, weights_backbone=None).eval()
    wrapper = get_refined_model(net, model_type)
    keyed = get_refined_model(net, model_type, AD=True)  # stages keyed "0".."n-1": the same blocks
    assert wrapper.list_feat_key == [2, 3, 4] and wrapper.list_inter_feat == {}
    for i in (2, 3, 4):  # one hook per wrapper, on the last block's relu
        stage = getattr(net.backbone, f"layer{i}")
        assert [len(block.relu._forward_hooks) for block in stage] == [0] * (len(stage) - 1) + [2]
    x = torch.rand(1, 3, 32, 32)
    with torch.no_grad():
        out, feats = wrapper(x)
        again = [keyed.list_inter_feat[i] for i in (2, 3, 4)]
        expected = by_hand(net, x)
    assert out.shape == (1, 21, 32, 32)
    assert len(feats) == 3
    for got, again, want in zip(feats, again, expected):
        assert torch.equal(got, want) and again is got


class Block(nn.Module):
    """Calls its one relu `calls` times; answers twice the last relu output."""

    def __init__(self, ch, calls=2):
        super().__init__()
        self.conv = nn.Conv2d(ch, ch, 3, padding=1)
        self.relu = nn.ReLU()
        self.calls = calls

    def forward(self, x):
        y = self.relu(self.conv(x))
        for _ in range(self.calls - 1):
            y = self.relu(y + x)
        return 2 * y

    def last_relu(self, x):
        y = torch.relu(self.conv(x))
        for _ in range(self.calls - 1):
            y = torch.relu(y + x)
        return y


class TinySeg(nn.Module):
    def __init__(self, calls=2, stage=None, returns="mapping", stop_after=4):
        super().__init__()
        torch.manual_seed(0)
        self.backbone = nn.Module()
        self.backbone.layer1 = nn.Sequential(nn.Conv2d(3, 4, 3, padding=1))
        for i in (2, 3, 4):
            make = stage or (lambda: nn.Sequential(Block(4), Block(4, calls)))
            setattr(self.backbone, f"layer{i}", make())
        self.head = nn.Conv2d(4, 2, 1)
        self.returns, self.stop_after = returns, stop_after

    def forward(self, x):
        y = self.backbone.layer1(x)
        for i in range(2, self.stop_after + 1):
            y = getattr(self.backbone, f"layer{i}")(y)
        out = self.head(y)
        return {"out": out} if self.returns == "mapping" else {"aux": out}

    def expected(self, x):
        y, feats = self.backbone.layer1(x), []
        for i in (2, 3, 4):
            stage = getattr(self.backbone, f"layer{i}")
            feats.append(stage[-1].last_relu(stage[:-1](y)))
            y = stage(y)
        return feats


def hooks_on(net):
    return sum(len(m._forward_hooks) for m in net.modules())


@pytest.mark.parametrize("model_type", ["deeplabv3_resnet50", "DeepLabv3_resnet34", "FCN32s_resnet18",
                                        "DeepLabv3_resnet101 ", 5, None, ("DeepLabv3_resnet50",)])
def test_untapped_types_install_nothing(model_type):
    net = TinySeg()
    wrapper = get_refined_model(net, model_type)
    assert hooks_on(net) == 0 and wrapper.list_feat_key == []
    assert wrapper.model_type is model_type
    x = torch.rand(1, 3, 8, 8)
    out, feats = wrapper(x)
    assert torch.equal(out, net(x)["out"]) and feats == []


@pytest.mark.parametrize("model_type", TAPPED)
@pytest.mark.parametrize("calls", [1, 3])
def test_tapped_types_capture_the_last_relu_call_of_each_stage(model_type, calls):
    net = TinySeg(calls=calls)
    wrapper = get_refined_model(net, model_type)
    assert hooks_on(net) == 3
    x = torch.rand(2, 3, 8, 8)
    out, feats = wrapper(x)
    for got, want in zip(feats, net.expected(x), strict=True):
        assert torch.allclose(got, want)
    assert feats[0].grad_fn is not None  # held as produced, not detached


def test_second_pass_replaces_the_features():
    net = TinySeg()
    wrapper = get_refined_model(net, "FCN32s_resnet101")
    x1, x2 = torch.rand(1, 3, 8, 8), torch.rand(1, 3, 8, 8) + 1
    first = wrapper(x1)[1]
    second = wrapper(x2)[1]
    for a, b, want in zip(first, second, net.expected(x2)):
        assert torch.allclose(b, want) and not torch.allclose(a, b)


def test_keyed_stages_with_AD():
    def named_stage():
        return nn.Sequential(OrderedDict([("0", Block(4)), ("1", Block(4, 3))]))

    net = TinySeg(stage=named_stage)
    wrapper = get_refined_model(net, "DeepLabv3_resnet50", AD=1)
    x = torch.rand(1, 3, 8, 8)
    for got, want in zip(wrapper(x)[1], net.expected(x)):
        assert torch.allclose(got, want)

    def other_keys():
        return nn.Sequential(OrderedDict([("first", Block(4)), ("last", Block(4))]))

    with pytest.raises(KeyError):
        get_refined_model(TinySeg(stage=other_keys), "DeepLabv3_resnet50", True)
    get_refined_model(TinySeg(stage=other_keys), "DeepLabv3_resnet50", False)  # by position: fine


@pytest.mark.parametrize(
    "stage, AD, error",
    [
        (lambda: nn.Sequential(), False, IndexError),
        (lambda: nn.Sequential(), True, KeyError),
        (lambda: nn.Sequential(nn.Conv2d(4, 4, 1)), False, AttributeError),  # no relu
        (lambda: nn.Module(), False, TypeError),  # cannot be indexed
    ],
)
def test_broken_stages_fail_construction(stage, AD, error):
    with pytest.raises(error):
        get_refined_model(TinySeg(stage=stage), "DeepLabv3_resnet101", AD)


def test_failure_on_stage_3_leaves_the_stage_2_hook():
    net = TinySeg()
    net.backbone.layer3 = nn.Sequential(nn.Conv2d(4, 4, 1))
    with pytest.raises(AttributeError):
        get_refined_model(net, "FCN32s_resnet50")
    assert len(net.backbone.layer2[-1].relu._forward_hooks) == 1
    with pytest.raises(AttributeError):
        get_refined_model(nn.Conv2d(3, 3, 1), "FCN32s_resnet50")  # no backbone


def test_forward_errors():
    with pytest.raises(KeyError):
        get_refined_model(TinySeg(returns="other"), "Other")(torch.rand(1, 3, 8, 8))
    with pytest.raises(KeyError):
        get_refined_model(TinySeg(returns="other"), "DeepLabv3_resnet50")(torch.rand(1, 3, 8, 8))
    with pytest.raises(KeyError) as info:
        get_refined_model(TinySeg(stop_after=2), "DeepLabv3_resnet50")(torch.rand(1, 3, 8, 8))
    assert info.value.args == (3,)  # stage 3 never ran


def test_a_new_local_module_class_per_call():
    net = TinySeg()
    a, b = get_refined_model(net, "x"), get_refined_model(net, "x")
    assert type(a) is not type(b)
    cls = type(a)
    assert issubclass(cls, nn.Module) and cls.__name__ == "_Refined_Model"
    assert cls.__qualname__ == "get_refined_model.<locals>._Refined_Model"
    assert [k for k in vars(cls) if k in ("__init__", "forward_hook", "forward")] == ["__init__", "forward_hook",
                                                                                     "forward"]
    assert dict(a.named_children()) == {"model": net}
    assert list(a.parameters()) == list(net.parameters())
    a.eval()
    assert not net.training


def test_forward_hook_stores_under_its_stage():
    wrapper = get_refined_model(TinySeg(), "x")
    hook = wrapper.forward_hook(7)
    t = torch.ones(1)
    assert hook(nn.ReLU(), (t,), t) is None
    assert wrapper.list_inter_feat == {7: t}


def test_wrapped_network_is_freed_once_dropped():
    net = TinySeg()
    wrapper = get_refined_model(net, "DeepLabv3_resnet50")
    wrapper(torch.rand(1, 3, 8, 8))
    refs = [weakref.ref(net), weakref.ref(wrapper), weakref.ref(type(wrapper))]
    del net, wrapper
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_hooks_outlive_the_wrapper_while_the_network_lives():
    net = TinySeg()
    first = get_refined_model(net, "DeepLabv3_resnet50")
    second = get_refined_model(net, "DeepLabv3_resnet50")
    alive = weakref.ref(first)
    del first
    gc.collect()
    assert alive() is not None  # the network's hooks hold it
    x = torch.rand(1, 3, 8, 8)
    net(x)  # a pass made directly fills both wrappers
    for wrapper in (alive(), second):
        for got, want in zip([wrapper.list_inter_feat[i] for i in (2, 3, 4)], net.expected(x)):
            assert torch.allclose(got, want)
