"""Chart a detection label table: targets per class and per image, which classes share an
image, then the sizes and aspect ratios of the boxes, for the whole set and for one class."""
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

# Box sizes: people tall and narrow, cars wide and flat, a few boxes far out.
n = len(labels)
tall = labels["class_idx"].isin([1, 2]).to_numpy()
width = np.where(tall, rng.normal(60, 12, n), rng.normal(150, 30, n)).clip(4, 600).round()
height = np.where(tall, width * rng.normal(2.4, 0.3, n), width * rng.normal(0.6, 0.08, n)).clip(4, 470).round()
width[:3], height[:3] = [590, 8, 300], [12, 400, 300]
boxes = labels.assign(width_image=640, height_image=480, width_mbr=width, height_mbr=height,
                      size_mbr=width * height)

sizes = tallyscope.Computer(boxes, "SZ", "OD", names)
sizes.compute_1d(boxes["size_mbr"], "size_mbr", os.path.join(folder, "size_distribution.png"))
w, h = boxes["width_mbr"], boxes["height_mbr"]
sizes.compute_2d(boxes, "width_mbr", "height_mbr", w.mean(), h.mean(), w.std(ddof=0), h.std(ddof=0),
                 os.path.join(folder, "size_scatter.png"), False, False, True)
sizes.type_range = "box"
people = boxes[boxes["class_idx"] == 1]
sizes.compute_2d(people, "width_mbr", "height_mbr", people["width_mbr"].mean(), people["height_mbr"].mean(),
                 people["width_mbr"].std(ddof=0), people["height_mbr"].std(ddof=0),
                 os.path.join(folder, "size_scatter_person.png"), False, False, False, 1)
# How closely the busiest tenth of the person-width histogram lies together (all 90 apart: 0).
hist_y, edges = np.histogram(people["width_mbr"], bins=60, range=(0, 600))
print("person widths:", len(people), "boxes, density score", round(sizes.get_density(edges[:-1], hist_y, 0.1), 2))

ratios = tallyscope.Computer(boxes, "AR", "OD", names)
ratios.compute_1d(boxes, "height_mbr", "width_mbr", os.path.join(folder, "aspect_tall.png"))
ratios.compute_1d(boxes, "width_mbr", "height_mbr", os.path.join(folder, "aspect_wide.png"))
ratios.compute_2d(boxes, "height_mbr", "width_mbr", os.path.join(folder, "aspect_scatter.png"))
print("size and aspect charts:", sorted(f for f in os.listdir(folder) if f.endswith(".png")))
shutil.rmtree(folder)
