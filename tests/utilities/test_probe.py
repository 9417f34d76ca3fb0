"""get_feature_dim: the output shape of a model prefix on a random image."""
import ast

import pytest
import torch
from torch import nn
from torchvision.models.resnet import BasicBlock

from wendrel_utils.utilities import get_feature_dim


def tiny_resnet():
    torch.manual_seed(0)
    down = nn.Sequential(nn.Conv2d(8, 16, 1, stride=2, bias=False), nn.BatchNorm2d(16))
    return nn.Sequential(
        nn.Conv2d(3, 8, 3, stride=2, padding=1, bias=False),  # H/2
        nn.BatchNorm2d(8),
        nn.ReLU(),
        BasicBlock(8, 8),
        BasicBlock(8, 16, stride=2, downsample=down),  # H/4
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
        nn.Linear(16, 5),
    )


@pytest.fixture
def model():
    return tiny_resnet()


def buffers_of(net):
    return {name: b.clone() for name, b in net.named_buffers()}


@pytest.mark.parametrize(
    "index, expected",
    [(None, (5,)), (100, (5,)), (-1, (16,)), (-2, (16, 1, 1)), (5, (16, 16, 12)), (2, (8, 32, 24)), (0, (3, 64, 48))],
)
def test_prefix_shapes(model, index, expected):
    assert get_feature_dim((64, 48), model, index) == torch.Size(expected)


@pytest.mark.parametrize(
    "size, expected",
    [
        (64, (3, 64, 64)),
        ((64, 48), (3, 64, 48)),
        ((20,), (3, 20)),  # a tuple of another length is appended whole
        (torch.Size([40, 24]), (3, 40, 24)),
        ("(64, 48)", (3, 64, 48)),
        ("[64, 48, 7]", (3, 64, 48)),  # further items are ignored
        ("64, 48", (3, 64, 48)),
        (" ( 64 ,\t48 , ) ", (3, 64, 48)),
        ("((64), [48])", None),  # a list item is no size
        ("(0x40, 0b110000)", (3, 64, 48)),
        ("(6_4, +48)", (3, 64, 48)),
        ("(64.0, 48)", None),  # parses, but torch takes no float size
        ("'ab'", None),  # a string parses too; its characters are no sizes
        ("'6,4', '48'", None),
        ("(-1, 48)", None),
        ([64, 48], None),
        (True, None),
        (64.0, None),
    ],
)
def test_input_size_forms(model, size, expected):
    got = get_feature_dim(size, model, 0)
    assert got == (None if expected is None else torch.Size(expected))


@pytest.mark.parametrize("text", ["(64, 48)", "[64, 48, 7]", "64,48,", "(0x40, 0o60)", "(6_4, +48)", "((64), 48)"])
def test_text_sizes_agree_with_python_literals(model, text):
    h, w = ast.literal_eval(text)[:2]
    assert get_feature_dim(text, model, 0) == torch.Size((3, h, w))


@pytest.mark.parametrize(
    "text, error",
    [
        ("224", TypeError),  # an integer cannot be indexed
        ("(5,)", IndexError),
        ("[]", IndexError),
        ("", ValueError),
        ("   ", ValueError),
        ("abc", ValueError),
        ("h, w", ValueError),
        ("2*32, 48", ValueError),
        ("64 48", ValueError),
        ("(64, 48", ValueError),
        ("64, 48)", ValueError),
        ("f'{64}', 48", ValueError),
        ("{64: 1, 1: 2}", ValueError),
        ("1+2j, 3", ValueError),
        ("'unterminated, 3", ValueError),
        ("[" * 300 + "]" * 300, ValueError),
    ],
)
def test_bad_texts_raise_before_the_probe(model, text, error):
    before = buffers_of(model)
    with pytest.raises(error):
        get_feature_dim(text, model, None)
    assert all(torch.equal(before[k], v) for k, v in buffers_of(model).items())


def test_text_is_never_run(model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for text in ["__import__('os').system('touch ran')", "open('ran', 'w'), 1", "(exec('open(\"ran\",\"w\")'), 2)"]:
        with pytest.raises(ValueError):
            get_feature_dim(text, model, None)
    assert not (tmp_path / "ran").exists()


class DictOut(nn.Module):
    def forward(self, x):
        return {"out": x}


class Fails(nn.Module):
    def forward(self, x):
        raise RuntimeError("boom")


@pytest.mark.parametrize(
    "net, index",
    [
        (nn.Sequential(nn.ReLU(), nn.MaxPool2d(2)), None),  # no parameters
        (object(), None),  # no parameters() at all
        (tiny_resnet(), "2"),  # not a slice stop
        (nn.Sequential(nn.Conv2d(3, 4, 3), DictOut()), None),  # output without shape
        (nn.Sequential(nn.Conv2d(3, 4, 3), nn.Linear(5, 2)), None),  # the run raises
    ],
)
def test_failures_of_the_probe_answer_none(net, index):
    assert get_feature_dim(32, net, index) is None


@pytest.mark.parametrize("tail", [[], [Fails()]])
def test_probe_leaves_normalisation_statistics_as_they_were(model, tail):
    net = nn.Sequential(*model, *tail)
    net.train()
    with torch.no_grad():
        net[1].running_mean.uniform_(-1, 1)  # as a pretrained model would carry
    before = buffers_of(net)
    got = get_feature_dim((32, 32), net, None)
    assert (got is None) == bool(tail)
    after = buffers_of(net)
    assert after.keys() == before.keys()
    for name in before:
        assert torch.equal(after[name], before[name]), name
    assert net.training and net[1].training  # modes are left as they were

    # The same pass made directly does move them: the check above can see a change.
    nn.Sequential(*model)(torch.rand(1, 3, 32, 32))
    assert not torch.equal(model[1].running_mean, before["1.running_mean"])


def test_probe_runs_on_the_model_device_with_its_own_children(model):
    first = next(model.parameters())
    get_feature_dim(32, model, None)
    assert next(model.parameters()) is first and first.device.type == "cpu"
