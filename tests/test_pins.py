"""The pinned libraries import together and offer the names the modules rely on."""
import importlib

import numpy as np
import pytest

LIBRARIES = ["torch", "torchvision", "numpy", "albumentations", "torchmetrics", "timm", "cv2", "pandas",
             "matplotlib", "seaborn", "scipy", "sklearn", "webcolors", "yaml", "dill", "natsort", "gdown", "tqdm",
             "PIL", "pybind11"]


@pytest.mark.parametrize("name", LIBRARIES)
def test_library_imports(name):
    importlib.import_module(name)


def test_mean_average_precision_has_per_image_iou():
    from torchmetrics.detection.mean_ap import MeanAveragePrecision

    assert callable(getattr(MeanAveragePrecision, "_compute_iou", None))


def test_dual_transform_with_targets_as_params_runs_in_compose():
    import albumentations as A

    class Brighten(A.DualTransform):
        @property
        def targets_as_params(self):
            return ["image"]

        def get_params_dependent_on_targets(self, params):
            return {"delta": params["image"].shape[0]}

        def apply(self, img, delta=0, **params):
            assert {"cols", "rows"} <= set(params)  # the 1.x parameter names
            return img + delta

    out = A.Compose([Brighten(always_apply=True)])(image=np.zeros((4, 5, 3), np.uint8))["image"]
    assert out.shape == (4, 5, 3) and (out == 4).all()
