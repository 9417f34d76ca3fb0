"""Shared fixtures: an application object with its class names, a navigator, and helpers
that write image and label files into a temporary working directory."""
import numpy as np
import pytest
from PIL import Image


class App:
    """Stands in for the application's object that a Loader fills."""


class Files:
    @staticmethod
    def image(path, array, mode=None):
        Image.fromarray(np.asarray(array), mode).save(path)
        return str(path)

    @staticmethod
    def noise(h, w, channels=3, seed=0):
        rng = np.random.default_rng(seed)
        shape = (h, w) if channels is None else (h, w, channels)
        return rng.integers(0, 256, shape, dtype=np.uint8)

    @staticmethod
    def text(path, text):
        with open(path, "w", newline="") as f:  # written as given: "\r\n" stays "\r\n"
            f.write(text)
        return str(path)


@pytest.fixture
def nav():
    return {"image_target": "images", "target_groupby_class": "groups", "cls2name": "names"}


@pytest.fixture
def app():
    a = App()
    a.names = {0: "cat", 1: "dog", 2: "bird"}
    return a


@pytest.fixture
def files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return Files
