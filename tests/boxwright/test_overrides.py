"""Tensors that ask for PyTorch's torch-function protocol (a subclass with its own override, or
any tensor under a function mode) take the library's own steps, so the override sees every
step and gives its result or its error, as the same functions written in Python would; exact
tensors and nn.Parameter keep the C++ fast paths."""
import collections
import pathlib
import sys

import pytest
import torch
from torch.overrides import TorchFunctionMode

from wendrel_utils import boxwright as bw

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import boxwright_training_reference as ref  # noqa: E402
from tensor_overrides import Recording, Refused, Refusing  # noqa: E402


ENDS = [12, 18, 21]


def _anchors(g):
    yx = torch.rand(ENDS[-1], 2, generator=g) * 40
    return torch.cat([yx, yx + torch.rand(ENDS[-1], 2, generator=g) * 12 + 4], 1)  # y1, x1, y2, x2


def _boxes_on(anchors, rows, classes):
    a = anchors[rows]
    return torch.cat([a[:, [1, 0, 3, 2]], torch.tensor(classes, dtype=torch.float32)[:, None]], 1)


def iou_args():
    g = torch.Generator().manual_seed(1)
    a = _anchors(g)
    return [a, _boxes_on(a, [0, 3, 7], [0, 1, 2]) + torch.rand(3, 5, generator=g)]


def adaptive_args():
    g = torch.Generator().manual_seed(3)
    a = _anchors(g)
    return [a, _boxes_on(a, [4], [1]) + 0.5, list(ENDS), 4]


def atss_args():
    g = torch.Generator().manual_seed(4)
    a = _anchors(g)
    return [a, _boxes_on(a, [4, 13, 20], [1, 0, 2]) + 0.5, list(ENDS), 4]


def criterion_args():
    g = torch.Generator().manual_seed(11)
    anchors = _anchors(g)
    ann = torch.stack([_boxes_on(anchors, [2, 15, 19], [0, 2, 1]), _boxes_on(anchors, [4, 5, 0], [1, 1, 0])])
    ann[1, 2] = -1  # a padding row
    cls = torch.rand(2, ENDS[-1], 3, generator=g)
    reg = torch.randn(2, ENDS[-1], 4, generator=g) * 0.1
    return [cls, reg, anchors[None], ann]


def decode_args():
    g = torch.Generator().manual_seed(6)
    return [_anchors(g)[None], torch.randn(2, ENDS[-1], 4, generator=g) * 0.2]


def clip_args():
    g = torch.Generator().manual_seed(7)
    return [torch.randn(2, 6, 4, generator=g) * 40, torch.zeros(2, 3, 30, 20)]


def detector_output():
    g = torch.Generator().manual_seed(5)
    anchors = _anchors(g)[None] * 2
    reg = torch.randn(2, ENDS[-1], 4, generator=g) * 0.1
    cls = torch.rand(2, ENDS[-1], 3, generator=g)
    return [reg, cls, anchors, []]


def entry(pred, label):
    return getattr(bw, "__criterion")(pred, label)


def forward(*args):
    return bw.Criterion().forward(*args)


# name: (project call, plain steps, arguments, the tensor positions to make overriding); a
# position (i, k) is item k of argument i.
CASES = {
    "calc_iou_loss": (bw.calc_iou_loss, ref.calc_iou_loss, iou_args, [0, 1]),
    "topk_l2_distance": (bw.topk_l2_distance, ref.topk_l2_distance, lambda: adaptive_args()[:2] + [5], [0, 1]),
    "get_adaptive_pos_index": (bw.get_adaptive_pos_index, ref.get_adaptive_pos_index, adaptive_args, [0, 1]),
    "ATSS": (bw.ATSS, ref.atss, atss_args, [0, 1]),
    "criterion": (bw.criterion, ref.criterion, criterion_args, [0, 1, 2, 3]),
    "Criterion.forward": (forward, ref.criterion, criterion_args, [0, 2]),
    "__criterion": (entry, ref.entry, lambda: [[criterion_args()[i] for i in (1, 0, 2)] + [[]], criterion_args()[3]],
                    [(0, 0), (0, 1), 1]),
    "regressBoxes": (bw.regressBoxes, ref.bbox_transform, decode_args, [0, 1]),
    "clipBoxes": (bw.clipBoxes, ref.clip_boxes, clip_args, [0, 1]),
    "postprocess": (bw.postprocess, ref.postprocess,
                    lambda: [torch.zeros(2, 3, 40, 50), detector_output(), 0.5, 0.5, None, None],
                    [0, (1, 0), (1, 1), (1, 2)]),
}
ROWS = [(name, position) for name, (_, _, _, positions) in CASES.items() for position in positions]
IDS = [f"{name}-{position}" for name, position in ROWS]


def made(name, position, kind):
    """The arguments of a case with the tensor at `position` viewed as `kind`."""
    args = CASES[name][2]()
    if isinstance(position, tuple):
        i, k = position
        args[i] = list(args[i])
        args[i][k] = args[i][k].as_subclass(kind)
    else:
        args[position] = args[position].as_subclass(kind)
    return args


def plain_tensors(value):
    """A result with every tensor as an exact tensor, for comparing values."""
    if isinstance(value, torch.Tensor):
        return value.as_subclass(torch.Tensor)
    if isinstance(value, (list, tuple)):
        return type(value)(plain_tensors(v) for v in value)
    if isinstance(value, dict):
        return {k: plain_tensors(v) for k, v in value.items()}
    return value


def assert_same(got, want):
    assert type(got) is type(want)
    if isinstance(want, torch.Tensor):
        assert got.dtype == want.dtype and got.shape == want.shape
        assert torch.equal(plain_tensors(got), plain_tensors(want))
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, dict):
        assert got.keys() == want.keys()
        for k in want:
            assert_same(got[k], want[k])
    elif hasattr(want, "shape"):  # NumPy arrays of the records
        assert got.dtype == want.dtype and got.shape == want.shape and (got == want).all()
    else:
        assert got == want


@pytest.mark.parametrize("name, position", ROWS, ids=IDS)
def test_a_refusing_subclass_gets_the_error_of_the_plain_steps(name, position):
    project, plain, _, _ = CASES[name]
    with pytest.raises(Refused) as plain_error:
        plain(*made(name, position, Refusing))
    with pytest.raises(Refused) as error:
        project(*made(name, position, Refusing))
    assert str(error.value) == str(plain_error.value)  # the same step refused first


@pytest.mark.parametrize("name, position", ROWS, ids=IDS)
def test_a_recording_subclass_sees_the_calls_of_the_plain_steps(name, position):
    project, plain, _, _ = CASES[name]
    Recording.calls = []
    want = plain(*made(name, position, Recording))
    plain_calls = collections.Counter(Recording.calls)
    Recording.calls = []
    got = project(*made(name, position, Recording))
    assert plain_calls and collections.Counter(Recording.calls) == plain_calls
    assert_same(got, want)


class Recorded(TorchFunctionMode):
    def __init__(self):
        super().__init__()
        self.calls = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.calls.append(getattr(func, "__name__", str(func)))
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize("name", ["calc_iou_loss", "criterion", "ATSS", "regressBoxes"])
def test_a_function_mode_sees_the_calls_on_exact_tensors(name):
    project, plain, make, _ = CASES[name]
    with Recorded() as plain_mode:
        want = plain(*make())
    with Recorded() as mode:
        got = project(*make())
    assert plain_mode.calls and collections.Counter(mode.calls) == collections.Counter(plain_mode.calls)
    assert_same(got, want)


class Reads:
    """Stands in for the module's `torch` and counts the names read from it."""

    def __init__(self):
        self.names = []

    def __getattr__(self, name):
        self.names.append(name)
        return getattr(torch, name)


@pytest.mark.parametrize("name, position", [(n, p) for n, p in ROWS if n not in ("postprocess", "__criterion")])
def test_parameters_keep_the_fast_path(monkeypatch, name, position):
    project, plain, _, _ = CASES[name]
    want = plain(*made(name, position, torch.Tensor))
    args = made(name, position, torch.Tensor)
    args[position] = torch.nn.Parameter(args[position], requires_grad=False)
    reads = Reads()
    monkeypatch.setattr(bw, "torch", reads)
    got = project(*args)
    monkeypatch.undo()
    assert reads.names == []  # the Python steps read torch functions from the module's torch
    if name in ("criterion", "Criterion.forward"):  # sums in another order
        for g, w in zip(got, want):
            torch.testing.assert_close(g, w, rtol=1e-5, atol=1e-7)
    else:
        assert_same(plain_tensors(got), plain_tensors(want))


def test_a_parameter_that_requires_grad_gets_the_fast_path_slopes():
    cls, reg, anchors, ann = criterion_args()
    p = torch.nn.Parameter(cls)
    c, r = bw.criterion(p, reg, anchors, ann)
    (c + r).sum().backward()
    plain = cls.clone().requires_grad_()
    c2, r2 = ref.criterion(plain, reg, anchors, ann)
    (c2 + r2).sum().backward()
    torch.testing.assert_close(p.grad, plain.grad, rtol=1e-5, atol=1e-7)


def test_collater_stacks_through_the_override():
    g = torch.Generator().manual_seed(8)
    data = [(torch.rand(3, 4, 5, generator=g).as_subclass(Recording), torch.rand(2, 5, generator=g) * 9, "a"),
            (torch.rand(3, 4, 5, generator=g), torch.rand(1, 5, generator=g).as_subclass(Recording), "b")]
    Recording.calls = []
    want = ref.collater(data)
    plain_calls = collections.Counter(Recording.calls)
    Recording.calls = []
    got = bw.collater(data)
    assert collections.Counter(Recording.calls) == plain_calls and plain_calls["stack"] == 1
    assert_same(got, want)
    refused = [(data[0][0].as_subclass(Refusing), data[0][1], "a")]
    with pytest.raises(Refused):
        bw.collater(refused)
