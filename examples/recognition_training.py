"""Train a recognizer on a generated image set, then open the model file it writes.

A real run builds the "tf_efficientnetv2_b3" backbone and takes its weights from the
pretrained backbone file in the cache folder beside the installed PyTorch package. To run in
seconds on the processor and leave nothing behind, this example builds timm's small test
network instead, prepares a backbone file for it, and keeps the cache folder and every other
file in a temporary folder."""
import os
import pathlib
import shutil
import tempfile

import dill
import numpy as np
import timm
import torch
import yaml
from PIL import Image

from wendrel_utils import recognition

# The model-file format: a two-byte sequence of the dill stream stands as a marker in the file.
RECOGNIZER_PAIR = (b"\x80\x04", b"\xd7WDRL\x9c\x03\x5e")
BACKBONE_PAIR = (b"\x94\x8c", b"\xe4WDRL-BACKBONE\xb1")
BACKBONE_FILE = ".9F2C71A04E6B4D38B5C0A7E19D3F6B82"

work = pathlib.Path(tempfile.mkdtemp())
torch.set_num_threads(min(2, torch.get_num_threads()))

# Three classes of eight images each: red, green and blue, brightening from left to right.
(work / "data" / "images").mkdir(parents=True)
rows = ["image,label"]
rng = np.random.RandomState(0)
for label in range(3):
    for i in range(8):
        image = np.full((24, 32, 3), 20.0)
        image[..., label] = np.linspace(40, 250, 32)[None, :]
        image = np.clip(image + rng.uniform(-10, 10, image.shape), 0, 255).astype(np.uint8)
        name = f"{label}_{i:02d}.png"
        Image.fromarray(image).save(work / "data" / "images" / name)
        rows.append(f"{name},{label}")
(work / "data" / "labels.csv").write_text("\n".join(rows) + "\n")

project = {"path_data": str(work / "data"), "path_label": "labels.csv", "path_image": "images", "label_col": 1,
           "num_classes": 3, "sampling_factor": 4, "input_size": "32, 32", "epochs": 8, "batch_size": 7, "gpu": 0}
(work / "project.yml").write_text(yaml.safe_dump(project, sort_keys=False))

# The stand-in backbone, and its pretrained backbone file in a cache folder of our own.
small = timm.create_model
timm.create_model = lambda name, pretrained: small("test_efficientnet", pretrained=pretrained)
torch.__path__ = [str(work / "site" / "torch")] + list(torch.__path__)
cache = work / "site" / "wendrel_utils" / ".cache"
cache.mkdir(parents=True)
torch.manual_seed(0)
state = small("test_efficientnet", pretrained=False).state_dict()
(cache / BACKBONE_FILE).write_bytes(dill.dumps(state).replace(*BACKBONE_PAIR))

os.chdir(work)
recognition.train(str(work / "project.yml"))

with open("recognizer.m", "rb") as f:
    record = dill.loads(f.read().replace(RECOGNIZER_PAIR[1], RECOGNIZER_PAIR[0]))
print("record:", list(record))
print(f"saved at epoch {record['epoch']}: validation loss {record['min_valid_loss']:.4f}, "
      f"accuracy {record['max_valid_acc']:.2f}")
model, valid = record["model"].eval(), record["transform"]["valid"]
for split in ("train", "valid"):
    paths, labels = record["dict_split"][split]["path_images"], record["dict_split"][split]["each_labels"]
    with torch.no_grad():
        scores = torch.cat([model(valid(image=np.uint8(Image.open(p)))["image"][None]) for p in paths])
    # Output k is class k as stored, output 3 + k the same class seen mirrored.
    right = int((scores.argmax(1) % 3 == torch.from_numpy(labels)).sum())
    print(f"{split}: {right} of {len(paths)} images recognised")

os.chdir(work.parent)
shutil.rmtree(work)
