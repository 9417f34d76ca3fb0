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


class FeatureNet(torch.nn.Module):
    """A network whose pooled features are the channel means of its input: images of chosen
    colours give chosen feature vectors. Its classifier is what a recognizer drops."""

    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.ones(1))
        self.classifier = torch.nn.Linear(3, 4)

    def forward(self, x):
        return self.classifier(x.mean(dim=(2, 3)) * self.scale)


COLOURS = {"0": (200, 30, 30), "1": (30, 200, 30), "2": (30, 30, 200), "9": (120, 120, 40)}


def colour_image(path, colour, rng, spread=40):
    path.parent.mkdir(parents=True, exist_ok=True)
    pixel = np.clip(np.array(colour, float) + rng.uniform(-spread, spread, 3), 0, 255).astype(np.uint8)
    Image.fromarray(np.tile(pixel, (8, 8, 1))).save(path)
    return str(path)


def write_recognizer(folder, train=3, valid=1, test=1, out_of_train=2, classes="012", seed=0):
    """Images of one colour per class in folder/train, /valid, /tit and /tot (class 9), and a
    model file folder/recognizer.m whose record names the train and valid images."""
    import albumentations as A
    from albumentations.pytorch import ToTensorV2

    rng = np.random.RandomState(seed)
    paths = {"train": [], "valid": []}
    for k in classes:
        for i in range(train):
            paths["train"].append(colour_image(folder / "train" / f"{k}_{i}.jpg", COLOURS[k], rng))
        for i in range(valid):
            paths["valid"].append(colour_image(folder / "valid" / f"{k}_v{i}.jpg", COLOURS[k], rng))
        for i in range(test):
            colour_image(folder / "tit" / f"{k}_t{i}.jpg", COLOURS[k], rng)
    (folder / "tit").mkdir(parents=True, exist_ok=True)
    (folder / "tot").mkdir(parents=True, exist_ok=True)
    for i in range(out_of_train):
        colour_image(folder / "tot" / f"9_o{i}.jpg", COLOURS["9"], rng)
    valid_pipeline = A.Compose([A.Resize(8, 8), A.Normalize(mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225)),
                                ToTensorV2()])
    record = {"model": FeatureNet(), "transform": {"train": valid_pipeline, "valid": valid_pipeline},
              "dict_split": {part: {"path_images": np.array(p), "each_labels": np.zeros(len(p), np.int32)}
                             for part, p in paths.items()}}
    (folder / "recognizer.m").write_bytes(dill.dumps(record).replace(*RECOGNIZER_PAIR))
    return str(folder / "recognizer.m")


RUN_LOCALS = ["get_features", "get_FP_of_each_anchor", "get_best_features", "get_PR_of_anchor",
              "get_best_over_P_or_highest", "<lambda>", "printPR"]


def catch_best_anchor_locals(recognizer, *args):
    """Runs make_best_features and answers its printed output and its local operations by
    name, caught when the report begins."""
    import contextlib
    import io

    prefix = "load_recognizer.<locals>.Wendrel.make_best_features.<locals>."
    found = {}

    class Catching(io.StringIO):
        def write(self, text):
            if "=====" in text and not found:
                gc.collect()
                for obj in gc.get_objects():
                    if type(obj) is type(recognition_train()):
                        name = obj.__qualname__
                        if name.startswith(prefix) and name[len(prefix):] in RUN_LOCALS:
                            found[name[len(prefix):]] = obj
            return super().write(text)

    out = Catching()
    with contextlib.redirect_stdout(out):
        recognizer.make_best_features(*args)
    return out.getvalue(), found
