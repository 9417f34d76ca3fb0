"""Train a small recognizer, then match with it: feature vectors of images, their similarity,
and the best-anchor gallery with its report. (recognition_setup.py says what stands in for
the full backbone.)"""
import os
import pathlib
import shutil
import tempfile

import numpy as np
from PIL import Image

from recognition_setup import colour_image, image_set, small_backbone
from wendrel_utils import recognition

work = pathlib.Path(tempfile.mkdtemp())
project = image_set(work, epochs=4)
small_backbone(work)
os.chdir(work)
recognition.train(project)

# Test images of the trained classes, and of a class the training never saw (grey).
rng = np.random.RandomState(1)
for folder in ("test_in", "test_out"):
    (work / folder).mkdir()
for label in range(3):
    Image.fromarray(colour_image(label, rng)).save(work / "test_in" / f"{label}_t.png")
for i in range(2):
    Image.fromarray(np.full((24, 32, 3), 90 + 40 * i, np.uint8)).save(work / "test_out" / f"7_{i}.png")
# The gallery copies each anchor's training image from a folder of "<stem>.jpg" files.
(work / "train_jpg").mkdir()
for path in (work / "data" / "images").iterdir():
    Image.open(path).convert("RGB").save(work / "train_jpg" / (path.stem + ".jpg"))

recognizer = recognition.load_recognizer("recognizer.m", 0)
red, blue = (np.uint8(Image.open(work / "data" / "images" / name)) for name in ("0_00.png", "2_00.png"))
vector = recognizer.get_features(red)
print("feature vector:", vector.dtype, vector.shape)
print(f"red ~ red {recognizer.compare(vector, recognizer.get_features(red)):.3f}, "
      f"red ~ blue {recognizer.compare(vector, recognizer.get_features(blue)):.3f}")

recognizer.make_best_features(str(work / "train_jpg"), str(work / "test_in"), str(work / "test_out"))
print("gallery:", sorted(os.listdir("features/best_anchor_with_image/feature")))

os.chdir(work.parent)
shutil.rmtree(work)
