"""Functions of the module that call each other read the callee from the module namespace
when they run, so that an application's rebinding takes effect; while nothing is rebound
they keep their own results."""
import math

import pytest
import torch

from wendrel_utils import boxwright as bw

SQUARE = [0.0, 0.0, 10.0, 10.0]


def _grid(step, size, n):
    return [[y * step + step / 2 - size / 2, x * step + step / 2 - size / 2,
             y * step + step / 2 + size / 2, x * step + step / 2 + size / 2] for y in range(n) for x in range(n)]


LEVELS = torch.tensor(_grid(8, 8, 4) + _grid(16, 16, 2))  # 16 + 4 anchors
ENDS = [16, 20]
GT = torch.tensor([[8.0, 8.0, 16.0, 16.0, 0.0], [4.0, 4.0, 12.0, 12.0, 1.0]])


class Recorder:
    """Stands in for a module function: records its arguments and calls `answer`."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def __call__(self, *args):
        self.calls.append(args)
        return self.answer(*args)


def one_positive():
    return (torch.tensor([[[0.9, 0.2]]]), torch.zeros(1, 1, 4), torch.tensor([[SQUARE]]),
            torch.tensor([[[0.0, 0.0, 10.0, 10.0, 0.0], [-1.0] * 5]]))


def test_criterion_calls_the_bound_iou(monkeypatch):
    own = bw.criterion(*one_positive())
    no_overlap = Recorder(lambda a, b: torch.zeros(a.shape[0], b.shape[0]))
    monkeypatch.setattr(bw, "calc_iou_loss", no_overlap)
    cls_loss, reg_loss = bw.criterion(*one_positive())
    # Without overlap the one anchor is background for both classes.
    assert cls_loss.item() == pytest.approx(0.75 * (0.81 * -math.log(0.1) + 0.04 * -math.log(0.8)), rel=1e-5)
    assert reg_loss.item() == 0
    (anchor, boxes), = no_overlap.calls
    assert anchor.tolist() == [SQUARE] and boxes.tolist() == [[0.0, 0.0, 10.0, 10.0]]  # padding dropped
    monkeypatch.undo()
    again = bw.criterion(*one_positive())
    assert all(torch.equal(a, b) for a, b in zip(own, again))


def test_criterion_without_the_iou_function(monkeypatch):
    monkeypatch.delattr(bw, "calc_iou_loss")
    with pytest.raises(NameError, match="calc_iou_loss"):
        bw.criterion(*one_positive())
    # An image without boxes needs no overlap.
    cls, reg, anchors, _ = one_positive()
    assert bw.criterion(cls, reg, anchors, torch.full((1, 1, 5), -1.0))[0].shape == (1,)


def test_adaptive_choice_calls_the_bound_distance_and_iou(monkeypatch):
    gt = GT[:1]
    own = bw.get_adaptive_pos_index(LEVELS, gt, ENDS, 3)
    assert own.tolist() == [5]
    # The first rows of every level as the candidates; every candidate overlaps alike but one.
    first = Recorder(lambda anchor, box, topk: torch.arange(min(topk, anchor.shape[0])))
    monkeypatch.setattr(bw, "topk_l2_distance", first)
    iou = Recorder(lambda a, b: torch.tensor([[0.0]] * (a.shape[0] - 1) + [[1.0]]))
    monkeypatch.setattr(bw, "calc_iou_loss", iou)
    out = bw.get_adaptive_pos_index(LEVELS, gt, ENDS, 3)
    assert out.tolist() == [18]  # the last candidate: row 2 of level 1, offset 16
    assert [c[0].shape[0] for c in first.calls] == [16, 4] and all(c[2] == 3 for c in first.calls)
    (candidates, box), = iou.calls
    assert torch.equal(candidates, torch.cat([LEVELS[0:3], LEVELS[16:19]])) and torch.equal(box, gt)


def test_atss_calls_the_bound_adaptive_choice(monkeypatch):
    levels = [16, 20]
    marker = Recorder(lambda anchors, box, ends, topk: box[:, 4].long() + 100)
    monkeypatch.setattr(bw, "get_adaptive_pos_index", marker)
    assert bw.ATSS(LEVELS, GT, levels, 2).tolist() == [100, 101]
    assert [c[1].shape for c in marker.calls] == [(1, 5), (1, 5)]
    assert all(c[0] is LEVELS and c[2] is levels and c[3] == 2 for c in marker.calls)


@pytest.mark.parametrize("name", ["topk_l2_distance", "calc_iou_loss"])
def test_atss_follows_a_rebound_inner_function(monkeypatch, name):
    own = bw.ATSS(LEVELS, GT, ENDS, 3)
    original = getattr(bw, name)
    spy = Recorder(original)
    monkeypatch.setattr(bw, name, spy)
    # The same choice, now box by box through the bound function.
    assert torch.equal(bw.ATSS(LEVELS, GT, ENDS, 3), own)
    assert len(spy.calls) == (4 if name == "topk_l2_distance" else 2)
