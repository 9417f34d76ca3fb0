"""Helpers of the recognition tests: the model-file format, generated image sets and
project files, and the catching of a run's local definitions."""
import gc
import os

import dill
import numpy as np
import pytest
import timm
import torch
import yaml
from PIL import Image

# The file format: (two-byte sequence, marker) of each model file, and the backbone file's name.
RECOGNIZER_PAIR = (b"\x80\x04", b"\xd7WDRL\x9c\x03\x5e")
BACKBONE_PAIR = (b"\x94\x8c", b"\xe4WDRL-BACKBONE\xb1")
BACKBONE_FILE = ".9F2C71A04E6B4D38B5C0A7E19D3F6B82"
SMALL_BACKBONE = "test_efficientnet"
LOCALS = ["Params", "config", "TOVRIK_SALVONE_Dataset", "get_transform", "get_path_data", "cnt_correct",
          "save_m", "load_m", "train_epoch", "valid_epoch"]

_create_model = timm.create_model  # as timm has it, before any test patches it


def use_cache_in(folder, setattr=setattr):
    """Points the cache folder, which follows the installed PyTorch package, into `folder`
    (through `setattr`: a monkeypatch's, or the builtin). The real package path stays second,
    so torch still finds its own submodules."""
    site = folder / "site"
    setattr(torch, "__path__", [str(site / "torch")] + list(torch.__path__))
    return site / "wendrel_utils" / ".cache"


def use_small_backbone(setattr=setattr):
    """timm's create_model builds the small test network whatever it is asked for; the calls
    are recorded. `hook`, when set before a network is built, runs before its forward passes."""

    class Recorder:
        calls = []
        hook = None

    def create_model(*args, **kwargs):
        Recorder.calls.append((args, kwargs))
        torch.manual_seed(1)
        model = _create_model(SMALL_BACKBONE, pretrained=False)
        if Recorder.hook is not None:  # a network that is stored keeps no hook
            model.register_forward_pre_hook(lambda module, inputs: Recorder.hook and Recorder.hook(module, inputs))
        return model

    setattr(timm, "create_model", create_model)
    return Recorder


def small_state(seed=0):
    torch.manual_seed(seed)
    return _create_model(SMALL_BACKBONE, pretrained=False).state_dict()


def write_backbone_file(cache_dir, stream=None):
    """Stores a state dict (or the given dill stream) as the pretrained backbone file."""
    cache_dir.mkdir(parents=True, exist_ok=True)
    if stream is None:
        stream = dill.dumps(small_state())
    path = cache_dir / BACKBONE_FILE
    path.write_bytes(stream.replace(*BACKBONE_PAIR))
    return path


def make_image(label, index, size=(24, 32), rng=None):
    """Class 0 red, class 1 blue, class 2 green, each brightening from left to right, so
    a mirrored image differs from a stored one."""
    rng = rng or np.random.RandomState(index)
    height, width = size
    ramp = np.linspace(40, 250, width)[None, :].repeat(height, 0)
    image = np.full((height, width, 3), 20.0)
    image[..., label % 3] = ramp
    image += rng.uniform(-10, 10, image.shape)
    return np.clip(image, 0, 255).astype(np.uint8)


def write_images(data_dir, labels, size=(24, 32), names=None):
    """One PNG per label in data_dir/images and the label file data_dir/labels.csv."""
    (data_dir / "images").mkdir(parents=True, exist_ok=True)
    names = names or [f"{label}_{i:03d}.png" for i, label in enumerate(labels)]
    for i, (name, label) in enumerate(zip(names, labels)):
        Image.fromarray(make_image(label, i, size)).save(data_dir / "images" / name)
    rows = ["image,label"] + [f"{name},{label}" for name, label in zip(names, labels)]
    (data_dir / "labels.csv").write_text("\n".join(rows) + "\n")
    return names


def write_project(folder, **settings):
    """A project file with every required key; `settings` override or add keys (None drops one)."""
    project = {"path_data": str(folder / "data"), "path_label": "labels.csv", "path_image": "images",
               "label_col": 1, "num_classes": 2, "sampling_factor": 1, "input_size": 32, "epochs": 1,
               "batch_size": 4, "gpu": 0}
    project.update(settings)
    project = {k: v for k, v in project.items() if v is not None}
    path = folder / "project.yml"
    path.write_text(yaml.safe_dump(project, sort_keys=False))
    return str(path)


class Caught(Exception):
    pass


def _live_locals():
    """The live local definitions of runs: classes and functions of the recognition module
    whose qualified name is that of a local of train."""
    function = type(recognition_train())
    for obj in gc.get_objects():
        if type(obj) is function or issubclass(type(obj), type):
            qualname = getattr(obj, "__qualname__", None)
            if (isinstance(qualname, str) and qualname.startswith("train.<locals>.")
                    and getattr(obj, "__module__", None) == "recognition"
                    and qualname[len("train.<locals>."):] in LOCALS):
                yield qualname[len("train.<locals>."):], obj


def recognition_train():
    from wendrel_utils import recognition

    return recognition.train


def catch_locals(path_yml, small_backbone):
    """Runs train up to the network's first forward pass and answers the local definitions of
    that run by name; the run then stops."""
    gc.collect()
    earlier = [obj for _, obj in _live_locals()]  # kept alive, so that their ids stay theirs
    known = {id(obj) for obj in earlier}
    found = {}

    def hook(module, inputs):
        for name, obj in _live_locals():
            if id(obj) not in known:
                assert name not in found, f"two definitions of {name} in one run"
                found[name] = obj
        raise Caught

    small_backbone.hook = hook
    with pytest.raises(Caught):
        recognition_train()(path_yml)
    small_backbone.hook = None
    return found


def record_of(path, pair=RECOGNIZER_PAIR):
    """A model file restored by the format alone: markers back to the sequence, then dill."""
    with open(path, "rb") as f:
        return dill.loads(f.read().replace(pair[1], pair[0]))


def folder_names(path):
    return sorted(os.listdir(path))
