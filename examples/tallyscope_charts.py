"""Chart a detection label table: targets per class and per image, then which classes
share an image, for the whole set and for one class."""
import logging
import os
import shutil
import tempfile

import numpy as np
import pandas as pd

from wendrel_utils import tallyscope

# The charts ask for the font "Malgun Gothic"; where it is not installed matplotlib falls
# back to its default and says so for every text.
logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)

names = {0: "car", 1: "person", 2: "bike", 3: "bus"}
rng = np.random.default_rng(0)
rows = []
for i in range(200):
    image = f"frame_{i:03d}.jpg"
    classes = [0, 1] if i % 2 else [2, 3]  # cars meet people, bikes meet buses
    for _ in range(int(rng.integers(1, 8))):
        rows.append((image, int(rng.choice(classes))))
labels = pd.DataFrame(rows, columns=["img_name", "class_idx"])

folder = tempfile.mkdtemp()
os.makedirs(os.path.join(folder, "image-wise"))
os.makedirs(os.path.join(folder, "class-wise"))
save_name = os.path.join(folder, "image-wise", "survey.png")

computer = tallyscope.Computer(labels, "QT", "OD", names)
computer.compute_1d(labels, save_name)      # the whole set first: the per-class charts read its counts
computer.compute_1d(labels, save_name, 1)
computer.compute_2d(labels, save_name)
computer.compute_2d(labels, save_name, 0)
print("targets per image of each class:", {names[c]: sorted(v)[-3:] for c, v in
                                            computer.dict_possible_cls_cnt_on_one_img.items()})
print("classes met on the same image:", {names[c]: sorted(v) for c, v in computer.dict_cls_with.items()})
for sub in ("image-wise", "class-wise"):
    print(sub + ":", sorted(os.listdir(os.path.join(folder, sub))))
print("tick stride for 375:", computer.get_best_stride(375), "| 1234567 reads", computer.comma_format(1234567))
shutil.rmtree(folder)
