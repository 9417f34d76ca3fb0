"""Fixtures of the recognition tests: a cache folder of the test's own, a small backbone in
place of the full one with a pretrained backbone file for it, a generated image set with its
project file, the generators of a run seeded, and the local definitions of a run, caught during
its first batch."""
import random

import numpy as np
import pytest
import torch

from recognition_support import (catch_locals, use_cache_in, use_small_backbone, write_backbone_file,
                                  write_images, write_project)


@pytest.fixture(autouse=True)
def _few_threads():
    # Two shared cores: more threads than that only slow the small models down.
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


@pytest.fixture
def seeded():
    """Every generator a training run draws from, seeded, and put back afterwards: Python's (the
    image pipelines' choices and parameters, and the noise they derive from it), NumPy's global
    one (the mirroring of samples, the tilt) and PyTorch's (the classifier's start, the loader's
    shuffling). With the thread count fixed as above, a run repeats to the bit."""
    states = random.getstate(), np.random.get_state(), torch.random.get_rng_state()
    random.seed(0)
    np.random.seed(0)
    torch.manual_seed(0)
    yield
    random.setstate(states[0])
    np.random.set_state(states[1])
    torch.random.set_rng_state(states[2])


@pytest.fixture
def cache_dir(tmp_path, monkeypatch):
    """A cache folder of the test's own."""
    return use_cache_in(tmp_path, monkeypatch.setattr)


@pytest.fixture
def backbone_file(cache_dir):
    return write_backbone_file(cache_dir)


@pytest.fixture
def small_backbone(monkeypatch):
    """The small test network in place of the full backbone; see use_small_backbone."""
    return use_small_backbone(monkeypatch.setattr)


@pytest.fixture
def project(tmp_path):
    """Two classes of eight images each, and their project file."""
    write_images(tmp_path / "data", [0] * 8 + [1] * 8)
    return write_project(tmp_path)


@pytest.fixture(scope="session")
def run_locals(tmp_path_factory):
    """The local definitions of one run, shared by the tests that call them with arguments
    of their own."""
    folder = tmp_path_factory.mktemp("run_locals")
    write_images(folder / "data", [0] * 8 + [1] * 8)
    path_yml = write_project(folder)
    with pytest.MonkeyPatch.context() as mp:
        write_backbone_file(use_cache_in(folder, mp.setattr))
        recorder = use_small_backbone(mp.setattr)
        mp.chdir(folder)
        return catch_locals(path_yml, recorder)
