"""The loss-prediction head: its layers and state-dict keys, its forward pass, and its use of
the layers the application may have replaced or hooked."""
import io
import pickle

import pytest
import torch
from torch import nn

from wendrel_utils import boxwright as bw

KEYS = ["feature_1.weight", "feature_1.bias", "feature_2.weight", "feature_2.bias", "feature_3.weight",
        "feature_3.bias", "regressor.weight", "regressor.bias"]


def test_default_head_layers_and_state_dict_keys():
    head = bw.CFD()
    sd = head.state_dict()
    assert list(sd) == KEYS
    assert [tuple(sd[k].shape) for k in KEYS] == [(128, 64), (128,), (128, 128), (128,), (128, 256), (128,),
                                                 (1, 384), (1,)]
    assert list(dict(head.named_children())) == ["agl", "feature_1", "feature_2", "feature_3", "regressor"]
    assert isinstance(head.agl, nn.AdaptiveAvgPool2d) and head.agl.output_size == 1
    assert head.num_channels == 3 and head.training
    assert isinstance(head, nn.Module) and type(head).__module__ == "boxwright"


def test_default_channel_list_is_one_shared_object_left_unchanged():
    default = bw.CFD.__init__.__defaults__[0]
    assert bw.CFD.__init__.__defaults__ == ([64, 128, 256], 128)
    bw.CFD()
    bw.CFD(f_nodes=8)
    assert bw.CFD.__init__.__defaults__[0] is default and default == [64, 128, 256]


def hand_head():
    head = bw.CFD([2, 3], f_nodes=2)
    with torch.no_grad():
        head.feature_1.weight.copy_(torch.tensor([[1.0, 0.0], [0.0, 1.0]]))
        head.feature_1.bias.copy_(torch.tensor([0.0, -5.0]))
        head.feature_2.weight.copy_(torch.tensor([[1.0, 1.0, 1.0], [0.0, 0.0, -1.0]]))
        head.feature_2.bias.zero_()
        head.regressor.weight.copy_(torch.tensor([[1.0, 2.0, 3.0, 4.0]]))
        head.regressor.bias.fill_(0.5)
    return head


def hand_maps():
    m0 = torch.zeros(2, 2, 2, 2)
    m0[0, 0] = torch.tensor([[0.0, 2.0], [1.0, 1.0]])  # mean 1
    m0[0, 1] = 3.0
    m1 = torch.zeros(2, 3, 1, 1)
    m1[0, :, 0, 0] = torch.tensor([2.0, -1.0, 4.0])
    return [m0, m1]


def test_hand_computed_forward():
    # image 0: pooled [1, 3] -> relu([1, -2]) = [1, 0]; [2, -1, 4] -> relu([5, -4]) = [5, 0];
    # regressor 1*1 + 3*5 + 0.5 = 16.5. image 1 (zeros): relu(bias) = 0 everywhere -> 0.5.
    out = hand_head()(hand_maps())
    assert out.shape == (2, 1)
    assert out.tolist() == [[16.5], [0.5]]


def test_maps_beyond_the_levels_are_not_read():
    head = bw.CFD([40, 112, 320], 64)
    maps = [torch.rand(2, 40, 64, 64), torch.rand(2, 112, 32, 32), torch.rand(2, 320, 16, 16)]
    out = head(maps + [torch.rand(2, 8, 8, 8), torch.rand(2, 8, 4, 4)])
    assert out.shape == (2, 1)
    assert torch.equal(head(tuple(maps) + ("never", "read")), out)


@pytest.mark.parametrize("channels, f_nodes, sizes", [
    ([64, 128, 256], 128, [16, 8, 4]),
    ([5, 7, 3, 9, 2], 16, [9, 1, 5, 3, 7]),  # sizes free per level
    ([4], 3, [6]),
])
def test_forward_and_gradients_match_plain_pytorch(ref, channels, f_nodes, sizes):
    torch.manual_seed(1)
    head = bw.CFD(channels, f_nodes)
    plain = ref.PlainHead(channels, f_nodes)
    plain.load_state_dict(head.state_dict())
    maps = [torch.randn(3, c, s, s) for c, s in zip(channels, sizes)]
    out, expected = head(maps), plain(maps)
    torch.testing.assert_close(out, expected, rtol=0, atol=0)
    out.square().sum().backward()
    expected.square().sum().backward()
    for (name, p), q in zip(head.named_parameters(), plain.parameters()):
        torch.testing.assert_close(p.grad, q.grad, msg=name)


def _scaled(module, inputs, output):
    return output * 2


@pytest.mark.parametrize("change", [
    lambda h: h.feature_2.register_forward_hook(_scaled),
    lambda h: h.regressor.register_forward_pre_hook(lambda m, a: (a[0] + 1,)),
    lambda h: setattr(h, "agl", nn.AdaptiveMaxPool2d(1)),
    lambda h: setattr(h, "feature_1", nn.Sequential(nn.Linear(4, 6), nn.Tanh())),
    lambda h: setattr(h.feature_1, "forward", lambda x: torch.zeros(x.shape[0], 6)),
    lambda h: setattr(h.agl, "output_size", (1, 1)),
], ids=["level-hook", "regressor-pre-hook", "max-pool", "replaced-level", "instance-forward", "pair-size"])
def test_replaced_or_hooked_layers_are_called(ref, change):
    torch.manual_seed(2)
    head = bw.CFD([4, 5], 6)
    plain = ref.PlainHead([4, 5], 6)
    plain.load_state_dict(head.state_dict())
    torch.manual_seed(3)
    change(head)
    torch.manual_seed(3)
    change(plain)
    maps = [torch.randn(2, 4, 3, 3), torch.randn(2, 5, 2, 2)]
    torch.testing.assert_close(head(maps), plain(maps))


def test_global_module_hooks_see_every_layer_call():
    head = bw.CFD([4, 5], 6)
    seen = []
    handle = nn.modules.module.register_module_forward_hook(lambda m, a, o: seen.append(type(m).__name__))
    try:
        head([torch.randn(2, 4, 3, 3), torch.randn(2, 5, 2, 2)])
    finally:
        handle.remove()
    assert seen == ["AdaptiveAvgPool2d", "Linear", "AdaptiveAvgPool2d", "Linear", "Linear", "CFD"]


def test_num_channels_is_read_at_call_time():
    head = bw.CFD([4, 5], 6)
    head.num_channels = 1  # the second level is not read; the regressor then refuses 6 inputs
    with pytest.raises(RuntimeError):
        head([torch.randn(2, 4, 3, 3)])


@pytest.mark.parametrize("maps, error", [
    ([torch.randn(2, 4, 3, 3)], IndexError),  # fewer maps than levels
    ([torch.randn(2, 3, 3, 3), torch.randn(2, 5, 2, 2)], RuntimeError),  # channel count
    ([torch.randn(2, 4, 3, 3), torch.randn(3, 5, 2, 2)], RuntimeError),  # batch size
    ([torch.randn(2, 4, 3, 3), "map"], TypeError),
    ([torch.randn(2, 4, 3, 3).double(), torch.randn(2, 5, 2, 2)], RuntimeError),
    ([torch.tensor(1.0), torch.randn(2, 5, 2, 2)], IndexError),
], ids=["few-maps", "channels", "batch", "not-a-tensor", "dtype", "0-d"])
def test_malformed_feature_lists(maps, error):
    with pytest.raises(error):
        bw.CFD([4, 5], 6)(maps)


@pytest.mark.filterwarnings("ignore:Initializing zero-element tensors")
def test_a_head_without_levels_fails_at_the_concatenation():
    head = bw.CFD([])
    assert list(head.state_dict()) == ["regressor.weight", "regressor.bias"]
    with pytest.raises(ValueError, match="non-empty list"):
        head([torch.randn(2, 4, 3, 3)])


def test_state_dict_round_trips_with_a_plain_head(ref):
    plain = ref.PlainHead([64, 128, 256])
    head = bw.CFD()
    head.load_state_dict(plain.state_dict())
    for k, v in plain.state_dict().items():
        assert torch.equal(head.state_dict()[k], v)


def test_head_pickles_by_reference():
    head = hand_head()
    again = pickle.loads(pickle.dumps(head))
    assert type(again) is bw.CFD
    assert again(hand_maps()).tolist() == [[16.5], [0.5]]
    buffer = io.BytesIO()
    torch.save(head, buffer)
    buffer.seek(0)
    assert type(torch.load(buffer, weights_only=False)) is bw.CFD
