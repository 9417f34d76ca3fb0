"""Survey three small data sets (classification, detection, segmentation) with a Loader:
one update per image, then the label table as CSV."""
import os
import shutil
import tempfile

import numpy as np
from PIL import Image

from wendrel_utils import tallyscope


class Survey:
    """The application's object: the loader puts its two dictionaries here."""

    def __init__(self):
        self.cls2name = {0: "background", 1: "car", 2: "person"}


navigator = {"image_target": "image_target", "target_groupby_class": "targets", "cls2name": "cls2name"}
rng = np.random.default_rng(0)
folder = tempfile.mkdtemp()


def write_image(name, h, w):
    path = os.path.join(folder, name)
    Image.fromarray(rng.integers(0, 256, (h, w, 3), dtype=np.uint8)).save(path)
    return path


# Classification: one class index per image.
survey = Survey()
loader = tallyscope.Loader(survey, "C", 3, navigator)
for name, label in [("a.png", 1), ("b.png", 2), ("c.png", 1)]:
    loader.update(write_image(name, 300, 400), label)
loader.to_csv(os.path.join(folder, "classification.csv"))
print(open(os.path.join(folder, "classification.csv")).read())
print("images of 'car':", survey.targets[1], "stored size:", survey.image_target["a.png"]["image"].shape)

# Detection: one label file per image, a box per line (class, centre x, centre y, width, height).
survey = Survey()
loader = tallyscope.Loader(survey, "OD", 3, navigator)
image = write_image("street.png", 480, 640)
label = os.path.join(folder, "street.txt")
with open(label, "w") as f:
    f.write("1 0.5 0.5 0.25 0.2\n2 0.1 0.8 0.1 0.3\n1 0.9 0.2 0.3 0.2\n")
loader.update(image, label)
loader.to_csv(os.path.join(folder, "detection.csv"))
print(open(os.path.join(folder, "detection.csv")).read())
print("targets of street.png:", survey.image_target["street.png"]["target"])
print("crops of 'car':", [crop.shape for crop in survey.targets[1]])

# Segmentation: a mask per image, pixel value = class index; each large enough blob is a target.
survey = Survey()
loader = tallyscope.Loader(survey, "SS", 3, navigator)
mask = np.zeros((480, 640), np.uint8)
mask[100:200, 50:250] = 1
mask[300:420, 400:460] = 2
mask[10:20, 10:20] = 2  # too small to count
mask_path = os.path.join(folder, "street_mask.png")
Image.fromarray(mask).save(mask_path)
loader.update(image, mask_path)
loader.to_csv(os.path.join(folder, "segmentation.csv"))
print(open(os.path.join(folder, "segmentation.csv")).read())
print("targets:", survey.image_target["street.png"]["target"],
      "rectangles of the first blob:", loader.get_bbox_from_contour(survey.targets[1][0]))
shutil.rmtree(folder)
