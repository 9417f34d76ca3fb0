"""The state of the evaluation accumulators Metric and PostProcess."""
import pytest

from wendrel_utils import boxwright as bw


def test_metric_state_and_reset():
    names = ["cat"]
    m = bw.Metric(2, names)
    assert list(vars(m)) == ["list_pred", "list_label", "num_classes", "info_class"]
    assert m.list_pred == [] and m.list_label == [] and m.num_classes == 2 and m.info_class is names
    old_pred, old_label = m.list_pred, m.list_label
    old_pred.append({"boxes": None})
    old_label.append({"boxes": None})
    assert m.reset() is None
    assert m.list_pred == [] and m.list_label == [] and m.list_pred is not old_pred
    assert old_pred == [{"boxes": None}] and old_label == [{"boxes": None}]  # replaced, not emptied
    assert m.num_classes == 2 and m.info_class is names


def test_metrics_share_names_but_not_lists():
    names = ["cat"]
    a, b = bw.Metric(num_classes=1, info_class=names), bw.Metric(1, names)
    names.append("dog")
    assert a.info_class == ["cat", "dog"] and b.info_class is a.info_class
    assert a.list_pred is not b.list_pred and a.list_label is not b.list_label


def test_postprocess_state():
    p, q = bw.PostProcess(), bw.PostProcess()
    assert list(vars(p)) == ["_result", "_gt_label"] and p._result == [] and p._gt_label == []
    assert p._result is not q._result


@pytest.mark.parametrize("make", [lambda: bw.Metric(1), lambda: bw.Metric(1, [], 3), lambda: bw.PostProcess(1)])
def test_wrong_argument_counts(make):
    with pytest.raises(TypeError):
        make()


def test_classes_are_plain_and_named_by_the_module():
    for cls in (bw.Metric, bw.PostProcess):
        assert cls.__bases__ == (object,) and type(cls) is type and cls.__module__ == "boxwright"
    assert bw.Metric.reset.__qualname__ == "Metric.reset"
    assert bw.PostProcess.__init__.__qualname__ == "PostProcess.__init__"
