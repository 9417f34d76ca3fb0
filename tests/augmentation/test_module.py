import inspect
import math
import subprocess
import sys
import textwrap

import albumentations as A
import cv2
import dill
import numpy as np
import pytest

from wendrel_utils import augmentation as aug


def test_module_attributes_in_order():
    names = [n for n in vars(aug) if not n.startswith("__") or n == "__all__"]
    assert names == ["cv2", "math", "np", "A", "__all__", "select_bbox", "Rotate3D", "GaussianShade"]
    assert (aug.cv2, aug.math, aug.np, aug.A) == (cv2, math, np, A)
    assert aug.__all__ == ["Rotate3D", "GaussianShade"]


def test_plain_module_name_is_the_same_module():
    assert sys.modules["augmentation"] is aug
    assert aug.Rotate3D is sys.modules["augmentation"].Rotate3D


@pytest.mark.parametrize("cls, members", [
    (aug.Rotate3D, ["__init__", "get_params_dependent_on_targets", "apply", "apply_to_mask", "apply_to_bbox",
                    "targets_as_params", "get_transform_init_args_names"]),
    (aug.GaussianShade, ["__init__", "get_params_dependent_on_targets", "apply", "apply_to_mask",
                         "apply_to_bbox", "targets_as_params", "get_transform_init_args_names"]),
])
def test_classes_are_dual_transforms_of_the_module(cls, members):
    assert type(cls) is type(A.DualTransform)
    assert cls.__bases__ == (A.DualTransform,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("augmentation", cls.__name__, None)
    assert [n for n in vars(cls) if not n.startswith("_") or n == "__init__"] == members
    assert isinstance(vars(cls)["targets_as_params"], property)


@pytest.mark.parametrize("cls, signature", [
    (aug.Rotate3D, "(self, roll=20, pitch=20, shift2z=0.8, interpolation=1, border_mode=1, value=None, "
                   "mask_value=None, always_apply=False, p=0.5)"),
    (aug.GaussianShade, "(self, shade_range=0.2, always_apply=False, p=0.5)"),
])
def test_constructor_signature(cls, signature):
    assert str(inspect.signature(cls.__init__)) == signature


def test_settings_stored_as_passed():
    roll = [1, 2]  # stored without check; fails only when drawn
    t = aug.Rotate3D(roll, (3, 4), 0.5, 0, 0, (1, 2, 3), 7, True, 0.3)
    assert t.roll is roll
    assert (t.pitch, t.shift2z, t.interpolation, t.border_mode, t.value, t.mask_value) == ((3, 4), 0.5, 0, 0,
                                                                                           (1, 2, 3), 7)
    assert (t.always_apply, t.p) == (True, 0.3)
    g = aug.GaussianShade(shade_range="x", p=1)
    assert (g.shade_range, g.always_apply, g.p) == ("x", False, 1)


def test_protocol_members():
    t, g = aug.Rotate3D(), aug.GaussianShade()
    assert t.targets_as_params == ["image"] and t.targets_as_params is not t.targets_as_params
    assert t.get_transform_init_args_names() == ("roll", "pitch", "shift2z", "interpolation", "border_mode",
                                                 "value", "mask_value")
    assert t.get_transform_init_args_names() is aug.Rotate3D(p=1).get_transform_init_args_names()
    assert g.targets_as_params == ["image"]
    assert g.get_transform_init_args_names() == ("shade_range",)
    assert A.to_dict(A.Compose([g]))["transform"]["transforms"][0] == {
        "__class_fullname__": "augmentation.GaussianShade", "always_apply": False, "p": 0.5, "shade_range": 0.2}


SETTINGS = dict(roll=(5, 6), pitch=7, shift2z=0.7, interpolation=cv2.INTER_NEAREST,
                border_mode=cv2.BORDER_CONSTANT, value=9, mask_value=4, p=0.8)


def check_restored(pipeline):
    step = pipeline.transforms[0]
    assert type(step) is aug.Rotate3D
    assert {k: getattr(step, k) for k in SETTINGS} == SETTINGS
    image = np.arange(5 * 7 * 3, dtype=np.uint8).reshape(5, 7, 3)
    np.random.seed(1)
    out = step(image=image, force_apply=True)["image"]
    np.random.seed(1)
    assert np.array_equal(out, step(image=image, force_apply=True)["image"])


def test_dill_round_trip_in_process():
    restored = dill.loads(dill.dumps(A.Compose([aug.Rotate3D(**SETTINGS)])))
    check_restored(restored)


def test_dill_round_trip_in_a_fresh_process(tmp_path):
    path = tmp_path / "pipeline.d"
    path.write_bytes(dill.dumps(A.Compose([aug.Rotate3D(**SETTINGS)])))
    script = textwrap.dedent(f"""
        import sys, dill
        import wendrel_utils.augmentation as aug
        pipeline = dill.loads(open({str(path)!r}, "rb").read())
        step = pipeline.transforms[0]
        assert type(step) is aug.Rotate3D is sys.modules["augmentation"].Rotate3D
        print(type(step).__module__, type(step).__qualname__,
              [getattr(step, k) for k in {list(SETTINGS)!r}])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "augmentation Rotate3D " + repr(list(SETTINGS.values()))
