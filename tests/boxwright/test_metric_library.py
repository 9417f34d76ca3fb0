"""The library-backed detection metric: Metric.update gathers tensors on the processor,
Metric.compute scores them with the library's mean average precision and adds IoU by class."""
import inspect
import pprint

import numpy as np
import pytest
import torch
from torchmetrics.detection.mean_ap import MeanAveragePrecision

from wendrel_utils import boxwright as bw

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

NAMES = ["cat", "dog", "bird"]


def record(rows, dtype=np.float32):
    """rows: [(class, score, x1, y1, x2, y2)]"""
    if not rows:
        return {"rois": np.zeros(0), "class_ids": np.zeros(0), "scores": np.zeros(0)}
    a = np.array(rows, np.float64)
    return {"rois": a[:, 2:].astype(dtype), "class_ids": a[:, 0].astype(np.int64), "scores": a[:, 1].astype(dtype)}


def annotation(images):
    """images: [[(x1, y1, x2, y2, class)]] padded with -1 rows, as batches are collated."""
    m = max(1, max(len(rows) for rows in images))
    t = -torch.ones(len(images), m, 5)
    for b, rows in enumerate(images):
        if rows:
            t[b, :len(rows)] = torch.tensor(rows, dtype=torch.float32)
    return t


# ----------------------------------------------------------------------------------------
# update
# ----------------------------------------------------------------------------------------
def test_update_builds_targets_and_predictions():
    m = bw.Metric(3, NAMES)
    labels = annotation([[(1, 2, 30, 40, 2), (-1, -1, -1, -1, 0), (5, 5, 9, 9, -1)], []])
    recs = [record([(2, 0.9, 1, 2, 30, 40), (0, 0.3, 0.5, 1, 2, 3)]), record([])]
    assert m.update(recs, labels) is None
    t0, t1 = m.list_label
    assert list(t0) == ["boxes", "labels"]
    # Only the class decides which rows are dropped; class values stay floating.
    assert torch.equal(t0["boxes"], torch.tensor([[1.0, 2, 30, 40], [-1, -1, -1, -1]]))
    assert torch.equal(t0["labels"], torch.tensor([2.0, 0.0]))
    assert t1["boxes"].shape == (0, 4) and t1["labels"].shape == (0,)
    p0, p1 = m.list_pred
    assert list(p0) == ["boxes", "scores", "labels"]
    assert p0["boxes"].dtype == torch.float32 and p0["labels"].dtype == torch.int64
    assert torch.equal(p0["boxes"], torch.from_numpy(recs[0]["rois"]))
    assert torch.equal(p0["scores"], torch.from_numpy(recs[0]["scores"]))
    assert p1["boxes"].shape == (0,) and p1["boxes"].dtype == torch.float64
    recs[0]["rois"][:] = 0  # the tensors are copies
    assert p0["boxes"][0, 2] == 30
    assert all(v.device.type == "cpu" for d in m.list_pred + m.list_label for v in d.values())


def test_update_appends_in_call_order_whatever_the_phase():
    m = bw.Metric(1, ["a"])
    for k, phase in enumerate(["train", "valid", None]):
        m.update([record([(0, 0.5, k, k, k + 5, k + 5)])], annotation([[(k, k, k + 5, k + 5, 0)]]), phase=phase)
    assert [float(d["boxes"][0, 0]) for d in m.list_pred] == [0, 1, 2] == \
        [float(d["boxes"][0, 0]) for d in m.list_label]


@pytest.mark.parametrize("preds, labels, error", [
    ([{"rois": np.zeros((1, 4)), "class_ids": np.zeros(1)}], annotation([[(0, 0, 5, 5, 0)]]), KeyError),
    ([None], annotation([[(0, 0, 5, 5, 0)]]), TypeError),
    ([record([])], np.zeros((1, 1, 5)), TypeError),
    ([record([])], torch.zeros(1, 5), IndexError),
    ([record([])], torch.zeros(1, 1, 4), IndexError),
    (5, annotation([[(0, 0, 5, 5, 0)]]), TypeError),
])
def test_a_failing_update_leaves_both_lists_paired(preds, labels, error):
    m = bw.Metric(1, ["a"])
    m.update([record([])], annotation([[]]))
    with pytest.raises(error):
        m.update(preds, labels)
    assert len(m.list_pred) == len(m.list_label) == 1


# ----------------------------------------------------------------------------------------
# compute with the library
# ----------------------------------------------------------------------------------------
def library_result(m):
    lib = MeanAveragePrecision(iou_thresholds=None, rec_thresholds=None, class_metrics=True)
    lib.update(m.list_pred, m.list_label)
    return lib, lib.compute()


def test_identical_detections_and_truth_score_one():
    m = bw.Metric(3, NAMES)
    truths = [[(10, 10, 50, 60, 0), (70, 70, 120, 110, 2)], [(5, 5, 40, 40, 1)]]
    recs = [record([(int(c), 0.9, x1, y1, x2, y2) for x1, y1, x2, y2, c in rows]) for rows in truths]
    m.update(recs, annotation(truths))
    m_ap, m_iou, ap_names, iou_names = m.compute()
    assert isinstance(m_ap, np.ndarray) and m_ap.shape == () and m_ap == 1.0
    assert isinstance(m_iou, np.float64) and m_iou == 1.0
    assert {k: float(v) for k, v in ap_names.items()} == {"cat": 1.0, "dog": 1.0, "bird": 1.0}
    assert list(iou_names) == NAMES and all(v == 1.0 for v in iou_names.values())


def test_each_value_goes_to_the_name_of_its_class_id():
    # Class 1 is absent: the library's values are those of classes 0 and 2, in that order.
    m = bw.Metric(3, NAMES)
    m.update([record([(0, 0.9, 0, 0, 10, 10), (2, 0.8, 50, 50, 60, 60)])],
             annotation([[(0, 0, 10, 10, 0), (80, 80, 90, 90, 2)]]))
    lib, expected = library_result(m)
    assert lib._get_classes() == [0.0, 2.0]
    _, _, ap_names, iou_names = m.compute()
    assert ap_names == {"cat": expected["map_per_class"][0].item(), "bird": expected["map_per_class"][1].item()}
    assert ap_names == {"cat": 1.0, "bird": 0.0}
    assert iou_names == {"cat": 1.0, "dog": 0.0, "bird": 0.0}


def test_a_single_present_class_keeps_its_own_name():
    m = bw.Metric(3, NAMES)
    m.update([record([(2, 0.9, 0, 0, 10, 10)])], annotation([[(0, 0, 10, 10, 2)]]))
    _, _, ap_names, _ = m.compute()
    assert list(ap_names) == ["bird"] and ap_names["bird"].shape == () and ap_names["bird"] == 1.0


def test_one_name_stands_for_the_whole_array():
    m = bw.Metric(1, ["thing"])
    m.update([record([(0, 0.9, 0, 0, 10, 10), (1, 0.9, 30, 30, 40, 40)])], annotation([[(0, 0, 10, 10, 0)]]))
    _, expected = library_result(m)
    m_ap, m_iou, ap_names, iou_names = m.compute()
    assert list(ap_names) == ["thing"] and np.array_equal(ap_names["thing"], expected["map_per_class"].numpy())
    assert iou_names == {"thing": 1.0} and m_iou == 1.0


def test_compute_covers_everything_gathered_and_can_repeat():
    m = bw.Metric(1, ["a"])
    m.update([record([(0, 0.9, 0, 0, 10, 10)])], annotation([[(0, 0, 10, 10, 0)]]))
    first = m.compute()
    m.update([record([(0, 0.9, 50, 50, 60, 60)])], annotation([[(0, 0, 10, 10, 0)]]))
    second = m.compute()
    assert first[0] == 1.0 and second[0] < 1.0
    assert len(m.list_pred) == 2  # compute changes nothing
    m.reset()
    m.update([record([(0, 0.9, 0, 0, 10, 10)])], annotation([[(0, 0, 10, 10, 0)]]))
    assert m.compute()[0] == 1.0


# ----------------------------------------------------------------------------------------
# The per-class step's failures
# ----------------------------------------------------------------------------------------
def state_text(m, info_class):
    lib, mapr = library_result(m)
    return (f"{type(info_class)} {info_class}\n{len(info_class)} {m.num_classes}\n"
            f"{mapr['map_per_class'].numpy()}\n{pprint.pformat(mapr)}\n")


def test_empty_names_print_the_state_twice_then_raise_index_error(capsys):
    m = bw.Metric(3, [])
    m.update([record([(0, 0.9, 0, 0, 10, 10), (2, 0.8, 50, 50, 60, 60)])],
             annotation([[(0, 0, 10, 10, 0), (80, 80, 90, 90, 2)]]))
    state = state_text(m, [])
    with pytest.raises(IndexError) as e:
        m.compute()
    out = capsys.readouterr().out
    assert out.startswith(state) and out.endswith(state)
    handler = out[len(state):-len(state)]
    assert handler.rstrip("\n").endswith("ValueError") and handler.endswith("\n\n")  # traceback, empty line
    assert e.value.args == () and e.value.__cause__ is None and not e.value.__suppress_context__
    assert type(e.value.__context__) is ValueError and e.value.__context__.args == ()


def test_names_without_a_length_fail_while_the_state_is_printed(capsys):
    m = bw.Metric(2, 5)
    m.update([record([(0, 0.9, 0, 0, 10, 10), (1, 0.8, 50, 50, 60, 60)])],
             annotation([[(0, 0, 10, 10, 0), (50, 50, 60, 60, 1)]]))
    with pytest.raises(TypeError) as e:
        m.compute()
    out = capsys.readouterr().out.splitlines()
    assert "TypeError" in out[-3] and out[-2] == "" and out[-1] == "<class 'int'> 5"
    assert type(e.value.__context__) is TypeError  # raised while the first one was handled


def test_a_class_id_without_a_name_goes_through_the_handler(capsys):
    m = bw.Metric(2, ["a", "b"])
    m.update([record([(0, 0.9, 0, 0, 10, 10), (5, 0.8, 50, 50, 60, 60)])], annotation([[(0, 0, 10, 10, 0)]]))
    with pytest.raises(IndexError) as e:
        m.compute()
    assert "<class 'list'> ['a', 'b']" in capsys.readouterr().out
    assert isinstance(e.value.__context__, IndexError)


def test_more_class_ids_than_names_fail_in_the_iou_table(capsys):
    m = bw.Metric(3, ["a", "b"])
    m.update([record([(0, 0.9, 0, 0, 10, 10)])], annotation([[(0, 0, 10, 10, 0), (20, 20, 30, 30, 1)]]))
    with pytest.raises(IndexError):
        m.compute()
    assert capsys.readouterr().out == ""


# ----------------------------------------------------------------------------------------
# IoU by class, through a library whose IoU matrices are given
# ----------------------------------------------------------------------------------------
class GivenIoU(MeanAveragePrecision):
    matrices = {}
    calls = []

    def _compute_iou(self, idx, class_id, *args, **kwargs):
        if args:  # the library's own scoring
            return super()._compute_iou(idx, class_id, *args)
        GivenIoU.calls.append((idx, class_id, kwargs))
        return GivenIoU.matrices.get((idx, class_id), torch.tensor([]))


@pytest.fixture
def given(monkeypatch):
    monkeypatch.setattr(bw, "MeanAveragePrecision", GivenIoU)
    GivenIoU.calls = []
    m = bw.Metric(3, ["a", "b", "c"])
    for _ in range(2):
        m.update([record([(0, 0.9, 0, 0, 10, 10)])], annotation([[(0, 0, 10, 10, 0)]]))
    return m


def test_iou_means_rounded_to_four_places(given):
    GivenIoU.matrices = {(0, 0): torch.tensor([[0.81234, 0.1]], dtype=torch.float64),
                         (1, 0): torch.tensor([[0.2, 0.5]], dtype=torch.float64),
                         (1, 2): torch.tensor([[0.25], [0.75], [0.5]], dtype=torch.float64)}
    _, m_iou, _, iou_names = given.compute()
    assert GivenIoU.calls == [(i, c, {"max_det": 100}) for i in range(2) for c in range(3)]
    assert iou_names == {"a": 0.6562, "b": 0.0, "c": 0.5} and type(iou_names["a"]) is np.float64
    assert type(iou_names["b"]) is float
    assert m_iou == np.mean([0.6562, 0.5])  # classes without a value stay out of the mean


def test_no_class_with_an_iou_value(given):
    GivenIoU.matrices = {}
    with pytest.warns(RuntimeWarning):
        _, m_iou, _, iou_names = given.compute()
    assert np.isnan(m_iou) and iou_names == {"a": 0.0, "b": 0.0, "c": 0.0}


def test_two_classes_of_one_name_share_a_key(given):
    given.info_class = ["a", "a", "c"]
    GivenIoU.matrices = {(0, 0): torch.tensor([[0.3]]), (0, 1): torch.tensor([[0.75]])}
    assert given.compute()[3] == {"a": 0.75, "c": 0.0}


# ----------------------------------------------------------------------------------------
# Signatures
# ----------------------------------------------------------------------------------------
def test_signatures_and_order():
    assert [k for k in vars(bw.Metric) if not k.startswith("__") or k == "__init__"] == \
        ["__init__", "update", "compute", "reset"]
    assert str(inspect.signature(bw.Metric.update)) == "(self, preds, labels, phase='train')"
    assert str(inspect.signature(bw.Metric.compute)) == "(self)"
    with pytest.raises(TypeError):
        bw.Metric(1, ["a"]).update([])
    with pytest.raises(TypeError):
        bw.Metric(1, ["a"]).compute(1)
    with pytest.raises(TypeError):
        bw.Metric(1, ["a"]).update([], torch.zeros(1, 1, 5), "x", 1)
