"""What the tallyscope module binds when it loads, and the process-wide chart settings."""
import inspect
import itertools
import os
import pickle
import subprocess
import sys

import cv2
import matplotlib
import matplotlib.patches
import matplotlib.pyplot as plt
import natsort
import numpy as np
import pandas as pd
import pytest
import scipy.stats
import seaborn
import sklearn.linear_model
from PIL import Image

from wendrel_utils import tallyscope as ts


def test_namespace_order_and_bindings():
    names = [k for k in vars(ts) if not k.startswith("__")]
    assert names == ["os", "cv2", "math", "np", "pd", "sns", "matplotlib", "plt", "patches", "Image", "norm",
                     "natsorted", "combinations", "LinearRegression", "Loader", "Computer", "opener"]
    assert ts.os is os and ts.cv2 is cv2 and ts.np is np and ts.pd is pd and ts.sns is seaborn
    assert ts.plt is plt and ts.patches is matplotlib.patches and ts.Image is Image
    assert ts.norm is scipy.stats.norm and ts.natsorted is natsort.natsorted
    assert ts.combinations is itertools.combinations
    assert ts.LinearRegression is sklearn.linear_model.LinearRegression


def test_chart_settings_hold_for_the_process():
    assert matplotlib.rcParams["figure.max_open_warning"] == 0
    assert plt.rcParams["axes.unicode_minus"] is False


def test_settings_in_a_fresh_process_and_a_second_import():
    code = ("import matplotlib\n"
            "before = matplotlib.rcParams['figure.max_open_warning'], matplotlib.rcParams['axes.unicode_minus']\n"
            "import wendrel_utils.tallyscope as a\n"
            "import importlib, wendrel_utils.tallyscope as b\n"
            "matplotlib.rcParams['axes.unicode_minus'] = True\n"
            "c = importlib.import_module('wendrel_utils.tallyscope')\n"
            "print(before, matplotlib.rcParams['figure.max_open_warning'], matplotlib.rcParams['axes.unicode_minus'],"
            " a is b is c)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    # a second import repeats nothing: the setting changed afterwards stays changed
    assert run.stdout.split() == ["(20,", "True)", "0", "True", "True"]


def test_loader_is_a_plain_class():
    assert type(ts.Loader) is type
    assert ts.Loader.__bases__ == (object,)
    assert ts.Loader.__module__ == "tallyscope" and ts.Loader.__qualname__ == "Loader"
    assert pickle.loads(pickle.dumps(ts.Loader)) is ts.Loader


def test_loader_methods_in_order_with_their_signatures():
    methods = [k for k, v in vars(ts.Loader).items() if callable(v)]
    assert methods == ["__init__", "get_bbox_from_contour", "update", "to_csv", "loader_c", "loader_od", "loader_ss"]
    signatures = {
        "__init__": "(self, parent, type_loader, num_classes, navigator)",
        "get_bbox_from_contour": "(self, contour)",
        "update": "(self, *args)",
        "to_csv": "(self, save_name)",
        "loader_c": "(self, path_image, each_label)",
        "loader_od": "(self, image_name, label_name)",
        "loader_ss": "(self, image_name, label_name)",
    }
    for name, sig in signatures.items():
        assert str(inspect.signature(getattr(ts.Loader, name))) == sig


@pytest.mark.parametrize("call", [
    lambda L: L.to_csv(),
    lambda L: L.to_csv("a", "b"),
    lambda L: L.loader_c("a.png"),
    lambda L: L.loader_od("a", "b", "c"),
    lambda L: L.loader_ss(image_name="a", label="b"),
    lambda L: L.get_bbox_from_contour(),
])
def test_bad_argument_lists_raise_type_error_before_the_body(app, nav, call):
    loader = ts.Loader(app, "OD", 3, nav)
    with pytest.raises(TypeError):
        call(loader)
    assert loader.dict_df["img_name"] == [] and app.images == {}


@pytest.mark.parametrize("missing", ["cv2", "pandas", "seaborn", "natsort", "sklearn.linear_model"])
def test_loading_fails_with_the_import_error_of_a_needed_library(missing):
    code = (f"import sys; sys.modules[{missing!r}] = None\n"
            "try:\n"
            "    import wendrel_utils.tallyscope\n"
            "except ImportError as e:\n"
            "    print('ImportError', e.name)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["ImportError", missing]
