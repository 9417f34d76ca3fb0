"""What the two recognition examples share: a generated image set with its project file, and
a small stand-in for the full backbone with its pretrained backbone file.

A real run builds the "tf_efficientnetv2_b3" backbone and takes its weights from the
pretrained backbone file in the cache folder beside the installed PyTorch package. To run in
seconds on the processor and leave nothing behind, the examples build timm's small test
network instead, prepare a backbone file for it, and keep the cache folder and every other
file in a temporary folder."""
import dill
import numpy as np
import timm
import torch
import yaml
from PIL import Image

# The model-file format: a two-byte sequence of the dill stream stands as a marker in the file.
RECOGNIZER_PAIR = (b"\x80\x04", b"\xd7WDRL\x9c\x03\x5e")
BACKBONE_PAIR = (b"\x94\x8c", b"\xe4WDRL-BACKBONE\xb1")
BACKBONE_FILE = ".9F2C71A04E6B4D38B5C0A7E19D3F6B82"


def colour_image(label, rng):
    """Red, green or blue by class, brightening from left to right."""
    image = np.full((24, 32, 3), 20.0)
    image[..., label] = np.linspace(40, 250, 32)[None, :]
    return np.clip(image + rng.uniform(-10, 10, image.shape), 0, 255).astype(np.uint8)


def image_set(work, per_class=8, epochs=8):
    """Three classes of images in work/data/images, their label file and the project file."""
    (work / "data" / "images").mkdir(parents=True)
    rows = ["image,label"]
    rng = np.random.RandomState(0)
    for label in range(3):
        for i in range(per_class):
            name = f"{label}_{i:02d}.png"
            Image.fromarray(colour_image(label, rng)).save(work / "data" / "images" / name)
            rows.append(f"{name},{label}")
    (work / "data" / "labels.csv").write_text("\n".join(rows) + "\n")
    project = {"path_data": str(work / "data"), "path_label": "labels.csv", "path_image": "images",
               "label_col": 1, "num_classes": 3, "sampling_factor": 4, "input_size": "32, 32", "epochs": epochs,
               "batch_size": 7, "gpu": 0}
    (work / "project.yml").write_text(yaml.safe_dump(project, sort_keys=False))
    return str(work / "project.yml")


def small_backbone(work):
    """timm's small test network in place of the full backbone, and its backbone file in a
    cache folder inside `work`."""
    small = timm.create_model
    timm.create_model = lambda name, pretrained: small("test_efficientnet", pretrained=pretrained)
    torch.__path__ = [str(work / "site" / "torch")] + list(torch.__path__)
    cache = work / "site" / "wendrel_utils" / ".cache"
    cache.mkdir(parents=True)
    torch.manual_seed(0)
    state = small("test_efficientnet", pretrained=False).state_dict()
    (cache / BACKBONE_FILE).write_bytes(dill.dumps(state).replace(*BACKBONE_PAIR))
    torch.set_num_threads(min(2, torch.get_num_threads()))
