"""The two image pipelines of a run: input_size as an integer or the text of a pair (never
evaluated), the steps and their settings, and the tensors that come out."""
import types

import albumentations as A
import numpy as np
import pytest
import torch
from albumentations.pytorch import ToTensorV2

from wendrel_utils.augmentation import Rotate3D


@pytest.fixture
def get_transform(run_locals):
    return lambda input_size: run_locals["get_transform"](types.SimpleNamespace(input_size=input_size))


@pytest.mark.parametrize("input_size, shape", [
    (224, (224, 224)),
    (48, (48, 48)),
    ("240, 320", (240, 320)),
    ("(240, 320)", (240, 320)),
    ("[240,320]", (240, 320)),
    ("  ( 240 ,\t320 )  ", (240, 320)),
    ("[ 7, 9 ]", (7, 9)),
])
def test_input_size_gives_height_and_width(get_transform, input_size, shape):
    pipelines = get_transform(input_size)
    assert list(pipelines) == ["train", "valid"]
    image = np.random.RandomState(0).randint(0, 256, (50, 70, 3)).astype(np.uint8)
    for name in ("train", "valid"):
        out = pipelines[name](image=image)["image"]
        assert isinstance(out, torch.Tensor)
        assert (out.dtype, tuple(out.shape)) == (torch.float32, (3,) + shape)


@pytest.mark.parametrize("input_size", [
    224.0, True, [240, 320], (240, 320), None,
    "224", "", "(240, 320", "240, 320)", "(240, 320]", "240 320", "240.0, 320", "1e2, 3",
    "240, 320, 3", "(240, 320),", "0x10, 3", "2*3, 4", "1_0, 4", "a, b",
])
def test_other_input_sizes_are_refused(get_transform, input_size):
    with pytest.raises((TypeError, ValueError)):
        get_transform(input_size)


def test_input_size_text_is_never_evaluated(get_transform, tmp_path):
    target = tmp_path / "evaluated"
    with pytest.raises(ValueError, match="input_size"):
        get_transform(f"open({str(target)!r}, 'w').close() or 240, 320")
    with pytest.raises(ValueError):
        get_transform(f"(__import__('pathlib').Path({str(target)!r}).touch(), 3)")
    assert not target.exists()


@pytest.mark.parametrize("input_size, hole", [
    (224, (34, 34)), (230, (34, 34)), (256, (38, 38)), (50, (8, 8)), ("240, 320", (36, 48)),
])
def test_dropout_holes_are_fifteen_percent_of_each_side(get_transform, input_size, hole):
    coarse = get_transform(input_size)["train"].transforms[3].transforms[0]
    assert isinstance(coarse, A.CoarseDropout)
    assert (coarse.max_height, coarse.max_width) == hole
    assert (coarse.min_height, coarse.min_width, coarse.max_holes, coarse.min_holes) == hole + (5, 5)


def test_training_pipeline_steps_and_settings(get_transform):
    steps = get_transform("240, 320")["train"].transforms
    assert [type(s) for s in steps] == [A.Resize, A.ColorJitter, A.OneOf, A.OneOf, Rotate3D, A.OneOf,
                                        A.ShiftScaleRotate, A.Normalize, ToTensorV2]
    resize, jitter, noise, dropout, tilt, blur, shift, normalize, _ = steps
    assert (resize.height, resize.width, resize.interpolation, resize.always_apply) == (240, 320, 1, True)
    assert (jitter.brightness, jitter.contrast, jitter.saturation, jitter.hue, jitter.p) == \
        ([0.9, 1.1], [0.9, 1.1], [0.9, 1.1], [-0.08, 0.08], 0.8)
    assert [type(m) for m in noise.transforms] == [A.GaussNoise, A.ISONoise, A.MultiplicativeNoise]
    assert [type(m) for m in dropout.transforms] == [A.CoarseDropout, A.GridDropout]
    assert [type(m) for m in blur.transforms] == [A.Blur, A.MotionBlur]
    for group in (noise, dropout, blur):
        assert group.p == 0.3
        assert [m.p for m in group.transforms] == [1.0] * len(group.transforms)
    gauss, iso, mult = noise.transforms
    assert (gauss.var_limit, iso.color_shift, iso.intensity, mult.multiplier) == \
        ((10.0, 50), (0.1, 0.2), (0.0, 0.3), (0.9, 1.05))
    grid = dropout.transforms[1]
    assert (grid.ratio, grid.shift_x, grid.shift_y, grid.random_offset, grid.fill_value) == (0.25, 0, 0, False, 0)
    assert dropout.transforms[0].fill_value == 0
    assert (blur.transforms[0].blur_limit, blur.transforms[1].blur_limit) == ((3, 5), (7, 11))
    assert (tilt.roll, tilt.pitch, tilt.shift2z, tilt.interpolation, tilt.border_mode, tilt.value,
            tilt.mask_value, tilt.always_apply, tilt.p) == (10, 10, 0.8, 1, 0, None, None, False, 0.8)
    assert (shift.shift_limit_x, shift.scale_limit, shift.rotate_limit, shift.border_mode, shift.p) == \
        ((-0.02, 0.02), (0.97, 1.03), (-10, 10), 0, 1.0)
    assert (normalize.mean, normalize.std, normalize.max_pixel_value) == \
        ((0.485, 0.456, 0.406), (0.229, 0.224, 0.225), 255.0)


def test_validation_pipeline_steps(get_transform):
    steps = get_transform(64)["valid"].transforms
    assert [type(s) for s in steps] == [A.Resize, A.Normalize, ToTensorV2]
    assert (steps[0].height, steps[0].width, steps[0].interpolation) == (64, 64, 1)


@pytest.mark.parametrize("value, channels", [
    (0, [-2.1179, -2.0357, -1.8044]),
    (255, [2.2489, 2.4286, 2.64]),
])
def test_validation_normalises_each_channel(get_transform, value, channels):
    out = get_transform(16)["valid"](image=np.full((30, 20, 3), value, np.uint8))["image"]
    for c in range(3):
        assert torch.allclose(out[c], torch.full((16, 16), channels[c]), atol=5e-5)


def test_validation_is_deterministic_for_any_image_size(get_transform):
    valid = get_transform("(32, 48)")["valid"]
    image = np.random.RandomState(1).randint(0, 256, (1000, 500, 3)).astype(np.uint8)
    np.random.seed(0)
    first = valid(image=image)["image"]
    second = valid(image=image)["image"]
    assert tuple(first.shape) == (3, 32, 48)
    assert torch.equal(first, second)


@pytest.mark.parametrize("phase", ["train", "valid"])
def test_a_single_band_image_fails(get_transform, phase):
    with pytest.raises(Exception):
        get_transform(16)[phase](image=np.zeros((20, 20), np.uint8))
