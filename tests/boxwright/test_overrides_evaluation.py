"""Evaluation callables with a tensor or array fast path against tensors and arrays that
override their own operations: a tensor subclass with __torch_function__, a torch function
mode, a masked array. They get what the plain steps give (the override's result or its
error), and exact tensors, nn.Parameter and exact arrays keep the fast path's values."""
import sys
import pathlib

import numpy as np
import pytest
import torch
from torchmetrics.detection.mean_ap import MeanAveragePrecision

from wendrel_utils import boxwright as bw

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import boxwright_eval_reference as ref  # noqa: E402
from tensor_overrides import Counting, Refused, Refusing  # noqa: E402
from tensor_overrides import Recording as Logging  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

NAMES = ["cat", "dog", "bird"]


def annotation():
    t = -torch.ones(2, 3, 5)
    t[0, 0] = torch.tensor([1.0, 2, 30, 40, 2])
    t[0, 1] = torch.tensor([5.0, 5, 9, 9, 0])
    t[1, 0] = torch.tensor([10.0, 10, 50, 60, 1])
    return t


def records():
    rows = [np.array([[2, 0.9, 1, 2, 30, 41], [0, 0.6, 5, 5, 9, 10]]), np.array([[1, 0.8, 11, 10, 50, 61]])]
    return [{"rois": r[:, 2:].astype(np.float32), "class_ids": r[:, 0].astype(np.int64),
             "scores": r[:, 1].astype(np.float32)} for r in rows]


def plain_targets(labels):
    """The plain steps of update's ground-truth half."""
    out = []
    for i in range(len(labels)):
        rows = labels[i]
        kept = rows[rows[:, 4] != -1]
        out.append({"boxes": kept[:, 0:4].cpu(), "labels": kept[:, 4].cpu()})
    return out


def same_targets(got, want):
    return len(got) == len(want) and all(
        list(g) == list(w) and all(type(g[k]) is type(w[k]) and torch.equal(g[k].as_subclass(torch.Tensor),
                                                                          w[k].as_subclass(torch.Tensor))
                                   for k in w) for g, w in zip(got, want))


# ----------------------------------------------------------------------------------------
# Metric.update
# ----------------------------------------------------------------------------------------
def test_update_with_a_refusing_subclass_raises_its_error_and_changes_nothing():
    m = bw.Metric(3, NAMES)
    with pytest.raises(Refused):
        m.update(records(), annotation().as_subclass(Refusing))
    assert m.list_label == [] and m.list_pred == []


@pytest.mark.parametrize("make", [
    lambda t: t,                                          # exact: the fast path
    lambda t: torch.nn.Parameter(t, requires_grad=False),  # switches the protocol off: the fast path
    lambda t: t.as_subclass(Logging),                     # overrides: its own operations
])
def test_update_gives_the_plain_steps_targets(make):
    labels = make(annotation())
    want = plain_targets(labels)
    Logging.calls.clear()
    m = bw.Metric(3, NAMES)
    m.update(records(), labels)
    assert same_targets(m.list_label, want)
    assert len(m.list_pred) == 2
    if type(labels) is Logging:
        assert "__getitem__" in Logging.calls


def test_update_under_a_torch_function_mode_runs_through_it():
    labels = annotation()
    m = bw.Metric(3, NAMES)
    with Counting() as mode:
        m.update(records(), labels)
    assert mode.calls.count("__getitem__") >= 2 * len(labels)  # every image's rows and kept rows
    assert same_targets(m.list_label, plain_targets(labels))


# ----------------------------------------------------------------------------------------
# Metric.compute
# ----------------------------------------------------------------------------------------
def gathered():
    m = bw.Metric(3, NAMES)
    m.update(records(), annotation())
    return m


def test_compute_reads_overriding_iou_matrices_through_their_operations(monkeypatch):
    want = gathered().compute()
    own = MeanAveragePrecision._compute_iou

    def logging_iou(self, *args, **kwargs):
        return own(self, *args, **kwargs).as_subclass(Logging)

    monkeypatch.setattr(MeanAveragePrecision, "_compute_iou", logging_iou)
    Logging.calls.clear()
    got = gathered().compute()
    assert "amax" in Logging.calls
    assert got[1] == want[1] and got[3] == want[3]

    def refusing_iou(self, *args, **kwargs):
        return own(self, *args, **kwargs).as_subclass(Refusing)

    monkeypatch.setattr(MeanAveragePrecision, "_compute_iou", refusing_iou)
    with pytest.raises(Refused):
        gathered().compute()


# ----------------------------------------------------------------------------------------
# Arrays: the average precisions and calc_map read exact float64 arrays in place
# ----------------------------------------------------------------------------------------
MASKED = (np.ma.array([0.5, 0.7, 1.0], mask=[0, 1, 0]), np.ma.array([1.0, 0.2, 0.5], mask=[0, 1, 0]))


class Shifted(np.ndarray):
    """An array subclass whose items are not its memory."""

    def __iter__(self):
        return iter([v + 0.25 for v in np.asarray(self)])

    def __getitem__(self, key):
        v = np.asarray(self)[key]
        return v + 0.25 if np.ndim(v) == 0 else v


@pytest.mark.parametrize("rec, prec", [
    MASKED,
    (np.array([0.2, 0.4, 0.6]).view(Shifted), np.array([1.0, 0.5, 0.25]).view(Shifted)),
    (np.array([0.5, 1.0], ">f8"), np.array([1.0, 0.5], ">f8")),  # byte-swapped: items are still numbers
])
@pytest.mark.filterwarnings("ignore:Warning. converting a masked element")
def test_average_precisions_of_array_subclasses_follow_their_items(rec, prec):
    for ours, theirs in ((bw.ElevenPointInterpolatedAP, ref.eleven_point_ap),
                         (bw.CalculateAveragePrecision, ref.every_point_ap)):
        assert repr(ours(rec, prec)) == repr(theirs(rec, prec))


@pytest.mark.filterwarnings("ignore:Warning. converting a masked element")
def test_calc_map_of_masked_rows_follows_their_items():
    truth = np.array([[0, -1, 10, 10, 50, 50], [1, -1, 60, 60, 90, 90]], float)
    rows = np.ma.array([[0, 0.9, 12, 12, 50, 52], [1, 0.8, 0, 0, 5, 5]], mask=[[0] * 6, [1] * 6])
    assert bw.calc_map(truth, rows, 2) == ref.calc_map(truth, rows, 2)
