"""Tilts a synthetic image and its boxes with Rotate3D, as recognition training does, and
shades it with GaussianShade. Runs offline in a second or two."""
import random

import albumentations as A
import cv2
import numpy as np

from wendrel_utils import augmentation

# A 224 x 224 chequerboard with one marked square, and a box around that square.
image = (((np.indices((224, 224)) // 28).sum(0) % 2) * 180 + 40).astype(np.uint8)
image = np.repeat(image[:, :, None], 3, axis=2)
image[84:140, 84:140] = (0, 160, 255)
boxes = np.array([[84, 84, 140, 140, 1]], np.float64)

# The transforms draw their parameters from NumPy's generator; whether a transform of p < 1
# runs at all, the pipeline draws from Python's. Both seeded: every run prints the same.
np.random.seed(0)
random.seed(0)
tilt = augmentation.Rotate3D(roll=10, pitch=10, interpolation=cv2.INTER_LINEAR,
                             border_mode=cv2.BORDER_CONSTANT, p=0.8)
params = tilt.get_params_dependent_on_targets({"image": image})
matrix = params["transform_matrix"]
tilted = tilt.apply(image, **params, cols=224, rows=224)
moved = tilt.apply_to_bbox(boxes, matrix)
print("tilt matrix (float32):")
print(np.array2string(matrix, precision=3, suppress_small=True))
print(f"image {image.shape} {image.dtype} -> {tilted.shape} {tilted.dtype}, "
      f"{int((tilted == 0).all(axis=2).sum())} uncovered pixels filled with 0")
print(f"box {boxes[0].astype(int).tolist()} -> {moved[0].tolist()}")

pipeline = A.Compose([tilt, augmentation.GaussianShade(p=1)])
out = pipeline(image=image)["image"]
print(f"pipeline Rotate3D + GaussianShade: mean brightness {image.mean():.1f} -> {out.mean():.1f}")
