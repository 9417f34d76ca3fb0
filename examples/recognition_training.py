"""Train a recognizer on a generated image set, then open the model file it writes.
(recognition_setup.py says what stands in for the full backbone.)"""
import os
import pathlib
import shutil
import tempfile

import dill
import numpy as np
import torch
from PIL import Image

from recognition_setup import RECOGNIZER_PAIR, image_set, small_backbone
from wendrel_utils import recognition

work = pathlib.Path(tempfile.mkdtemp())
project = image_set(work)
small_backbone(work)
os.chdir(work)
recognition.train(project)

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
