"""IC: contrastive class-activation maps from a feature map, scores and the head's weights."""
import numpy as np
import pytest
import torch

from wendrel_utils import classification as cl


def two_class_model(weight, conv_head=False):
    k, c = weight.shape
    head = torch.nn.Conv2d(c, k, 1) if conv_head else torch.nn.Linear(c, k)
    with torch.no_grad():
        head.weight.copy_(weight.view(head.weight.shape))
    return torch.nn.Sequential(torch.nn.Identity(), head)


def test_two_by_two_map_fixture():
    feature = torch.zeros(1, 2, 2, 2)
    feature[0, 0] = torch.tensor([[1., 2.], [3., 4.]])
    model = two_class_model(torch.tensor([[1., 0.], [0., 1.]]))
    cam = cl.IC(model, 4, feature=feature, pred=torch.tensor([[5., -1.]]))
    assert cam.shape == (1, 4, 4, 1) and cam.dtype == np.float32
    np.testing.assert_array_equal(cam[0, :, :, 0], [[1, 3, 3, 2], [4, 10, 10, 6], [4, 10, 10, 6], [3, 7, 7, 4]])


@pytest.mark.parametrize("b, c, k, hw, target, shape", [
    (2, 4, 10, (7, 7), 224, (2, 224, 224, 1)),
    (3, 5, 4, (7, 7), (120, 160), (3, 120, 160, 1)),
    (1, 8, 3, (4, 6), [9, 5], (1, 9, 5, 1)),
    (4, 6, 2, (3, 3), torch.Size([10, 12]), (4, 10, 12, 1)),  # read by the library's interpolate
])
def test_shapes_and_values_match_a_plain_convolution(ref, b, c, k, hw, target, shape):
    g = torch.Generator().manual_seed(b * 100 + c)
    feature = torch.randn(b, c, *hw, generator=g)
    pred = torch.randn(b, k, generator=g)
    model = two_class_model(torch.randn(k, c, generator=g))
    cam = cl.IC(model, target, feature=feature, pred=pred)
    assert cam.shape == shape and cam.dtype == np.float32 and cam.flags.writeable
    expected = ref.ic(model[-1].weight, feature, pred, target)
    np.testing.assert_allclose(cam, expected, rtol=1e-5, atol=1e-4)


def test_map_before_resize_grows_by_one_cell_per_side(ref):
    g = torch.Generator().manual_seed(3)
    feature, pred = torch.randn(2, 4, 7, 7, generator=g), torch.randn(2, 10, generator=g)
    model = two_class_model(torch.randn(10, 4, generator=g))
    small = cl.IC(model, 9, feature=feature, pred=pred)  # a resize to its own size changes nothing
    np.testing.assert_allclose(small, ref.ic(model[-1].weight, feature, pred, 9), rtol=1e-5, atol=1e-5)
    w = model[-1].weight.detach()
    d = w[pred.argmax(1)] - w[pred.argmin(1)]
    s = torch.einsum("bc,bchw->bhw", d, feature)
    corner = s[:, :1, :1].squeeze()  # output cell (0, 0) sees input cell (0, 0) alone
    np.testing.assert_allclose(small[:, 0, 0, 0], corner.numpy(), rtol=1e-5)


def test_one_by_one_conv_head_equals_linear_head():
    g = torch.Generator().manual_seed(5)
    weight = torch.randn(6, 5, generator=g)
    feature, pred = torch.randn(3, 5, 4, 4, generator=g), torch.randn(3, 6, generator=g)
    linear = cl.IC(two_class_model(weight), 16, feature=feature, pred=pred)
    conv = cl.IC(two_class_model(weight, conv_head=True), 16, feature=feature, pred=pred)
    np.testing.assert_array_equal(linear, conv)


def test_equal_scores_give_a_zero_map():
    g = torch.Generator().manual_seed(7)
    feature = torch.randn(2, 3, 5, 5, generator=g)
    pred = torch.tensor([[2., 2., 2.], [1., 4., 0.]])
    cam = cl.IC(two_class_model(torch.randn(3, 3, generator=g)), 10, feature=feature, pred=pred)
    assert not cam[0].any() and cam[1].any()


def test_one_cell_feature_map_gives_a_constant_map():
    feature = torch.tensor([[[[2.]], [[3.]]]])
    cam = cl.IC(two_class_model(torch.tensor([[1., 1.], [0., 2.]])), 6, feature=feature,
                pred=torch.tensor([[1., 0.]]))
    np.testing.assert_allclose(cam, np.full((1, 6, 6, 1), 2 - 3), rtol=1e-6)


def test_model_in_eval_mode_head_unchanged_and_extra_keywords_ignored(classifier):
    classifier.train()
    before = classifier.head.weight.detach().clone()
    feature, pred = torch.randn(2, 4, 3, 3), torch.randn(2, 3)
    cam = cl.IC(classifier, 5, feature=feature, pred=pred, other=object(), label=None)
    assert not classifier.training and not classifier.drop.training
    assert torch.equal(classifier.head.weight, before)
    np.testing.assert_array_equal(cam, cl.IC(classifier, 5, feature=feature, pred=pred))


def test_feature_tracking_gradients_gives_the_same_map_and_grad_mode_is_kept():
    feature = torch.randn(1, 4, 3, 3, requires_grad=True)
    pred = torch.randn(1, 3)
    model = two_class_model(torch.randn(3, 4))
    cam = cl.IC(model, 3, feature=feature, pred=pred)
    np.testing.assert_array_equal(cam, cl.IC(model, 3, feature=feature.detach(), pred=pred))
    assert torch.is_grad_enabled()


@pytest.mark.parametrize("kwargs, error, match", [
    ({}, KeyError, "feature"),
    ({"pred": torch.zeros(1, 2)}, KeyError, "feature"),
    ({"feature": torch.zeros(1, 2, 2, 2)}, KeyError, "pred"),
    ({"feature": torch.zeros(2, 2, 2), "pred": torch.zeros(1, 2)}, ValueError,
     r"not enough values to unpack \(expected 4, got 3\)"),
    ({"feature": torch.zeros(1, 2, 2, 2, 1), "pred": torch.zeros(1, 2)}, ValueError,
     r"too many values to unpack \(expected 4\)"),
    ({"feature": torch.zeros(1, 3, 2, 2), "pred": torch.zeros(1, 2)}, RuntimeError, "invalid for input of size"),
    ({"feature": torch.zeros(2, 2, 2, 2), "pred": torch.zeros(3, 2)}, RuntimeError, "invalid for input of size"),
    ({"feature": torch.zeros(1, 2, 2, 2, dtype=torch.float64), "pred": torch.zeros(1, 2)}, RuntimeError,
     "expected scalar type Double but found Float"),
    ({"feature": torch.zeros(1, 2, 2, 2, device="meta"), "pred": torch.zeros(1, 2)}, RuntimeError,
     "same device"),
    ({"feature": torch.zeros(1, 2, 2, 2), "pred": torch.zeros(2)}, IndexError, "Dimension out of range"),
    ({"feature": [[1]], "pred": torch.zeros(1, 2)}, AttributeError, "shape"),
    ({"feature": np.zeros((1, 2, 2, 2), np.float32), "pred": torch.zeros(1, 2)}, TypeError, "feature"),
    ({"feature": torch.zeros(1, 2, 2, 2), "pred": None}, AttributeError, "argmax"),
    ({"feature": torch.zeros(1, 2, 2, 2), "pred": np.zeros((1, 2))}, TypeError, "pred"),
])
def test_malformed_inputs_raise(kwargs, error, match):
    model = two_class_model(torch.eye(2))
    model.train()
    with pytest.raises(error, match=match):
        cl.IC(model, 4, **kwargs)
    assert not model.training and torch.is_grad_enabled()


def test_model_without_children_or_head_weight():
    m = torch.nn.Linear(2, 2)
    m.train()
    with pytest.raises(IndexError, match="list index out of range"):
        cl.IC(m, 4, feature=torch.zeros(1, 2, 2, 2), pred=torch.zeros(1, 2))
    assert not m.training
    with pytest.raises(AttributeError, match="weight"):
        cl.IC(torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.ReLU()), 4,
              feature=torch.zeros(1, 2, 2, 2), pred=torch.zeros(1, 2))


@pytest.mark.parametrize("weight, match", [
    (torch.ones(1, 2), "invalid for input of size"),  # a single class squeezes away the class axis
    (torch.ones(1, 1), "too many indices|invalid"),
])
def test_degenerate_heads_fail_cleanly(weight, match):
    model = two_class_model(weight)
    with pytest.raises((RuntimeError, IndexError), match=match):
        cl.IC(model, 4, feature=torch.zeros(1, weight.shape[1], 2, 2), pred=torch.zeros(1, 1))


@pytest.mark.parametrize("target, error", [(0, RuntimeError), ((4,), ValueError), ("big", TypeError),
                                           ((4, -1), RuntimeError)])
def test_bad_target_shapes_raise_the_library_errors(target, error):
    with pytest.raises(error):
        cl.IC(two_class_model(torch.eye(2)), target, feature=torch.zeros(1, 2, 2, 2), pred=torch.zeros(1, 2))
