"""Shared fixtures: an application object with its class names, a navigator, and helpers
that write image and label files into a temporary working directory."""
import os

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


class Recorder:
    """Stands in for a pyplot or seaborn function: keeps every call, then calls the real one."""

    def __init__(self, real=None):
        self.real, self.calls = real, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.real(*args, **kwargs) if self.real else None


class Saved(Recorder):
    """Stands in for plt.savefig: keeps every call and writes a chart of its own to the file it
    is handed (a new file of the chart's name in a hidden folder beside the chart, which the
    project then puts in the chart's place; a missing folder is made, so that the chart's names
    are testable without their folders)."""

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        # where the handed file lies, told now: it may be reached through a descriptor the
        # project holds only while it writes
        self.places = getattr(self, "places", {})
        if hasattr(args[0], "write"):  # the new file, open: where its descriptor leads
            real = os.readlink(f"/proc/self/fd/{args[0].fileno()}")
            self.places[id(args)] = (real, self.content(real))  # by the call's own arguments, kept in calls
            args[0].write(self.content(real).encode())
            return
        self.places[id(args)] = (os.path.realpath(args[0]), self.content(args[0]))
        folder = os.path.dirname(args[0])
        if folder:
            os.makedirs(folder, exist_ok=True)
        with open(args[0], "w") as f:
            f.write(self.content(args[0]))

    @staticmethod
    def content(path):
        return f"the chart written to {path}"

    @property
    def landed(self):
        """The calls, each with the file its chart ended up in, relative to the working folder
        (None where no file holds it): the file of its name in the folder it was handed, or in
        the one above, where the project puts the new file in the chart's place."""
        def place(real, content):
            folder, name = os.path.split(real)
            for where in (folder, os.path.dirname(folder)):
                found = os.path.join(where, name)
                if os.path.isfile(found) and open(found).read() == content:
                    return os.path.relpath(found)
            return None
        return [((place(*self.places[id(args)]),) + tuple(args[1:]), kwargs) for args, kwargs in self.calls]


@pytest.fixture
def saved(monkeypatch):
    """plt.savefig stood in for: the keywords of every save, and the file each chart ended up in."""
    import matplotlib.pyplot as plt
    rec = Saved()
    monkeypatch.setattr(plt, "savefig", rec)
    return rec


@pytest.fixture
def record(monkeypatch):
    """record(module, "name") replaces module.name by a Recorder around it."""
    def make(module, name, passthrough=True):
        rec = Recorder(getattr(module, name) if passthrough else None)
        monkeypatch.setattr(module, name, rec)
        return rec
    return make


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    import matplotlib.pyplot as plt
    plt.close("all")
