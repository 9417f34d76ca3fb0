"""XAI.get_cam: per-image stretched, inverted, JET-coloured maps, blended over the input."""
import cv2
import numpy as np
import pytest
import torch

from wendrel_utils import classification as cl

MEAN, STD = (0.485, 0.456, 0.406), (0.229, 0.224, 0.225)


def fixed(maps):
    """A method that hands back the given maps (a fresh copy per call) and records its call."""
    calls = []

    def method(model, target_shape, **kwargs):
        calls.append((model, target_shape, kwargs))
        return np.array(maps)

    method.calls = calls
    return method


def normalised(pixels, mean=MEAN, std=STD):
    """An input batch [B, 3, H, W] from 8-bit pixels [B, H, W, 3]."""
    x = (pixels / 255 - np.asarray(mean)) / np.asarray(std)
    return torch.tensor(x.transpose(0, 3, 1, 2), dtype=torch.float32)


def random_case(ref, b=2, size=6, seed=0):
    rs = np.random.RandomState(seed)
    image = normalised(rs.randint(0, 256, (b, size, size, 3)))
    cam = rs.randn(b, size, size, 1).astype(np.float32)
    return image, cam, ref.make_cfg(size, MEAN, STD)


def test_colour_indices_against_cv2_for_three_levels(ref):
    cam = np.array([0, 0.5, 1], np.float32).reshape(1, 1, 3, 1)
    xai = cl.XAI(None, ref.make_cfg((1, 3)), flag_blend=False, method=fixed(cam))
    (out,) = xai.get_cam(torch.zeros(1, 3, 1, 3))
    indices = np.array([[255, 128, 0]], np.uint8)
    np.testing.assert_array_equal(out, cv2.applyColorMap(indices, cv2.COLORMAP_JET))
    assert out.dtype == np.uint8 and out.shape == (1, 3, 3)


@pytest.mark.parametrize("alpha", [1, 0, 0.4, 0.25, 1.5, -0.5])
def test_blend_weights(ref, alpha):
    image, cam, cfg = random_case(ref, seed=1)
    out = cl.XAI(None, cfg, alpha, True, fixed(cam)).get_cam(image)
    expected = ref.heatmaps(image, cfg, cam, alpha)
    assert len(out) == 2
    for o, e in zip(out, expected):
        np.testing.assert_array_equal(o, e)
    if alpha == 1:
        np.testing.assert_array_equal(np.stack(out), ref.pixels(image, MEAN, STD))
    if alpha == 0:
        np.testing.assert_array_equal(np.stack(out), np.stack(ref.heatmaps(image, cfg, cam, blend=False)))


def test_alpha_one_restores_the_input_pixels(ref):
    rs = np.random.RandomState(2)
    pixels = rs.randint(0, 256, (3, 5, 5, 3))
    image = torch.tensor(((pixels / 255 - np.array(MEAN)) / np.array(STD)).transpose(0, 3, 1, 2))  # float64
    out = cl.XAI(None, ref.make_cfg(5), 1.0, True, fixed(rs.randn(3, 5, 5, 1))).get_cam(image)
    assert np.abs(np.stack(out).astype(int) - pixels).max() <= 1  # truncation of the round trip


@pytest.mark.parametrize("flag", [False, 0, None, ""])
def test_without_blend_the_coloured_maps_come_back(ref, flag):
    image, cam, cfg = random_case(ref, b=3, seed=3)
    out = cl.XAI(None, cfg, 0.4, flag, fixed(cam)).get_cam(image)
    for o, e in zip(out, ref.heatmaps(image, cfg, cam, blend=False)):
        np.testing.assert_array_equal(o, e)
    assert len(out) == 3


def test_each_image_is_stretched_on_its_own(ref):
    cam = np.zeros((2, 2, 2, 1), np.float32)
    cam[0] = [[[0], [1]], [[2], [3]]]
    cam[1] = [[[-100], [50]], [[0], [400]]]
    out = cl.XAI(None, ref.make_cfg(2), flag_blend=False, method=fixed(cam)).get_cam(torch.zeros(2, 3, 2, 2))
    jet = cv2.applyColorMap(np.arange(256, dtype=np.uint8).reshape(16, 16), cv2.COLORMAP_JET).reshape(256, 3)
    np.testing.assert_array_equal(out[0].reshape(4, 3), jet[[255, 170, 85, 0]])
    np.testing.assert_array_equal(out[1].reshape(4, 3), jet[[255, 255 - 76, 255 - 51, 0]])


def test_one_pixel_apart_gets_the_far_end(ref):
    cam = np.full((1, 3, 3, 1), 2.0, np.float32)
    cam[0, 1, 1, 0] = 5.0
    low = cam.copy()
    low[0, 1, 1, 0] = -5.0
    jet = cv2.applyColorMap(np.array([[0, 255]], np.uint8), cv2.COLORMAP_JET)[0]
    for maps, centre, rest in [(cam, jet[0], jet[1]), (low, jet[1], jet[0])]:
        (out,) = cl.XAI(None, ref.make_cfg(3), flag_blend=False, method=fixed(maps)).get_cam(torch.zeros(1, 3, 3, 3))
        assert (out[1, 1] == centre).all()
        assert (out[0, 0] == rest).all() and (out[2, 2] == rest).all()


@pytest.mark.parametrize("value", [0.0, 3.5, np.nan])
def test_constant_or_nan_map_gets_index_255(ref, value):
    cam = np.full((2, 4, 4, 1), value, np.float32)
    cam[1] = np.arange(16).reshape(4, 4, 1)
    out = cl.XAI(None, ref.make_cfg(4), flag_blend=False, method=fixed(cam)).get_cam(torch.zeros(2, 3, 4, 4))
    index_255 = cv2.applyColorMap(np.full((4, 4), 255, np.uint8), cv2.COLORMAP_JET)
    np.testing.assert_array_equal(out[0], index_255)
    np.testing.assert_array_equal(out[1], ref.heatmaps(None, None, cam[1:], blend=False)[0])


def test_out_of_range_pixels_are_clipped(ref):
    image = torch.tensor([[[[-10.0, 10.0, float("nan")]]] * 3])  # [1, 3, 1, 3]
    cfg = ref.make_cfg((1, 3), 0.5, 0.25)
    out = cl.XAI(None, cfg, 1, True, fixed(np.zeros((1, 1, 3, 1), np.float32))).get_cam(image)
    np.testing.assert_array_equal(out[0][0], [[0, 0, 0], [255, 255, 255], [0, 0, 0]])


@pytest.mark.parametrize("mean, std, dtype", [
    (MEAN, STD, torch.float32),
    (list(MEAN), list(STD), torch.float64),
    (0.5, 0.25, torch.float32),
    (np.array(MEAN, np.float32), np.array(STD, np.float32), torch.float32),  # float32 arithmetic throughout
    (np.array(MEAN, np.float32), np.array(STD), torch.float32),
    (np.array(MEAN), np.array(STD, np.float32), torch.float32),
    ([0.5], [2], torch.float32),
    (0, 1, torch.uint8),
    (np.float32(0.3), np.float32(0.5), torch.uint8),
    (MEAN, STD, torch.float16),  # through NumPy
    ([[0.1, 0.2, 0.3]] * 16, 0.5, torch.float32),  # broadcasts over the width: through NumPy
    (MEAN, np.array([[STD]]), torch.float32),  # through NumPy
])
def test_de_normalisation_follows_numpy_promotion(ref, mean, std, dtype):
    rs = np.random.RandomState(4)
    if dtype == torch.uint8:
        raw = rs.randint(0, 256, (2, 3, 16, 16))
    else:  # every pixel level normalised, whose round trip lands next to a whole number, and noise
        levels = np.arange(256).reshape(1, 16, 16, 1).repeat(3, 3)
        raw = np.concatenate([normalised(levels).numpy(), rs.uniform(-2.5, 2.5, (1, 3, 16, 16))])
    image = torch.tensor(raw).to(dtype)
    cfg = ref.make_cfg(16, mean, std)
    out = cl.XAI(None, cfg, 1, True, fixed(rs.randn(2, 16, 16, 1))).get_cam(image)
    np.testing.assert_array_equal(np.stack(out), ref.pixels(image, mean, std))


def test_strided_and_float64_maps_match_contiguous_ones(ref):
    image, cam, cfg = random_case(ref, b=2, size=6, seed=5)
    wide = np.zeros((2, 6, 12, 1), np.float64)
    wide[:, :, ::2] = cam
    strided = wide[:, :, ::2]
    holder = []

    def method(model, target_shape, **kwargs):
        holder.append(strided)
        return strided

    out = cl.XAI(None, cfg, 0.4, True, method).get_cam(image)
    for o, e in zip(out, ref.heatmaps(image, cfg, cam.astype(np.float64))):
        np.testing.assert_array_equal(o, e)
    assert holder[0].min() == 0 and holder[0].max() == 1  # stretched in place
    assert not wide[:, :, 1::2].any()


@pytest.mark.parametrize("dtype", [np.float16, np.float32])
def test_map_array_is_changed_in_place(ref, dtype):
    cam = np.array([[[[1.0], [3.0]], [[5.0], [9.0]]]], dtype)
    xai = cl.XAI(None, ref.make_cfg(2), flag_blend=False, method=lambda m, s, **k: cam)
    out = xai.get_cam(torch.zeros(1, 3, 2, 2))
    np.testing.assert_allclose(cam[0, :, :, 0], [[0, 0.25], [0.5, 1]])
    np.testing.assert_array_equal(out[0], ref.heatmaps(None, None, np.array([[[[1.], [3.]], [[5.], [9.]]]]),
                                                       blend=False)[0])


def test_method_gets_model_size_and_keywords(ref):
    image, cam, cfg = random_case(ref, seed=6)
    method = fixed(cam)
    model, feature = object(), object()
    cl.XAI(model, cfg, method=method).get_cam(image=image, feature=feature, pred=1)
    assert method.calls == [(model, cfg.input_size, {"feature": feature, "pred": 1})]


@pytest.mark.parametrize("maps, blend, count", [(1, True, 1), (3, True, 2), (1, False, 1), (3, False, 3)])
def test_map_count_other_than_the_batch(ref, maps, blend, count):
    image, _, cfg = random_case(ref, b=2, seed=7)
    cam = np.random.RandomState(8).randn(maps, 6, 6, 1).astype(np.float32)
    out = cl.XAI(None, cfg, 0.4, blend, fixed(cam)).get_cam(image)
    assert len(out) == count


def test_attributes_are_read_at_each_call(ref):
    image, cam, cfg = random_case(ref, seed=9)
    xai = cl.XAI(None, cfg, flag_blend=True, method=fixed(cam))
    first = xai.get_cam(image)
    xai.alpha, xai.flag_blend = 0, False
    second = xai.get_cam(image)
    np.testing.assert_array_equal(np.stack(second), np.stack(ref.heatmaps(image, cfg, cam, blend=False)))
    assert not all(np.array_equal(a, b) for a, b in zip(first, second))


def test_image_tracking_gradients_is_left_untouched(ref):
    image, cam, cfg = random_case(ref, seed=10)
    tracked = image.clone().requires_grad_(True)
    before = tracked.detach().clone()
    out = cl.XAI(None, cfg, method=fixed(cam)).get_cam(tracked)
    for o, e in zip(out, cl.XAI(None, cfg, method=fixed(cam)).get_cam(image)):
        np.testing.assert_array_equal(o, e)
    assert torch.equal(tracked.detach(), before)


def test_end_to_end_with_ic(ref, classifier):
    rs = np.random.RandomState(11)
    image = normalised(rs.randint(0, 256, (2, 8, 8, 3)))
    logits, feature = classifier(image)
    out = cl.XAI(classifier, ref.make_cfg(8)).get_cam(image, feature=feature, pred=logits)
    cam = ref.ic(classifier.head.weight, feature.detach(), logits.detach(), 8)
    expected = ref.heatmaps(image, ref.make_cfg(8), cam)
    assert len(out) == 2
    for o, e in zip(out, expected):
        assert o.shape == (8, 8, 3) and o.dtype == np.uint8
        assert np.abs(o.astype(int) - e).max() <= 1  # float32 rounding of the map may move an index by one


@pytest.mark.parametrize("make, error", [
    (lambda ref: (np.zeros((1, 3, 2, 2)), ref.make_cfg(2)), AttributeError),  # no detach
    (lambda ref: (torch.zeros(3, 2, 2), ref.make_cfg(2)), ValueError),  # three axes
    (lambda ref: (torch.zeros(1, 3, 2, 2), object()), AttributeError),
    (lambda ref: (torch.zeros(1, 3, 2, 2), ref.make_cfg(2, (1, 2), STD)), ValueError),
    (lambda ref: (torch.zeros(1, 3, 2, 2, dtype=torch.bfloat16), ref.make_cfg(2)), TypeError),
])
def test_bad_inputs_raise(ref, make, error):
    image, cfg = make(ref)
    with pytest.raises(error):
        cl.XAI(None, cfg, method=fixed(np.zeros((1, 2, 2, 1)))).get_cam(image)


@pytest.mark.parametrize("maps, error", [
    (np.zeros((1, 2, 2), np.float32), np.exceptions.AxisError if hasattr(np, "exceptions") else ValueError),
    (np.arange(4).reshape(1, 2, 2, 1), TypeError),  # integer maps cannot be divided in place
    (np.zeros((1, 2, 2, 1), np.float32)[:, :, :, :0], ValueError),  # nothing to reduce
])
def test_bad_maps_raise(ref, maps, error):
    with pytest.raises(error):
        cl.XAI(None, ref.make_cfg(2), flag_blend=False, method=lambda m, s, **k: maps).get_cam(torch.zeros(1, 3, 2, 2))


def test_read_only_map_raises():
    cam = np.zeros((1, 2, 2, 1), np.float32)
    cam.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        cl.XAI(None, type("C", (), {"dataset_mean": 0, "dataset_std": 1, "input_size": 2}),
               method=lambda m, s, **k: cam).get_cam(torch.zeros(1, 3, 2, 2))


def test_blend_of_mismatched_sizes_raises_cv2_error(ref):
    with pytest.raises(cv2.error):
        cl.XAI(None, ref.make_cfg(2), method=fixed(np.zeros((1, 3, 3, 1)))).get_cam(torch.zeros(1, 3, 2, 2))
