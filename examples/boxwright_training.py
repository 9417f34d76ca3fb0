"""A detection training step with boxwright: orient, collate, score, decode.

    .venv/bin/python examples/boxwright_training.py
"""
import io

import numpy as np
import torch
from PIL import Image

from wendrel_utils import boxwright as bw

# An image stored sideways (EXIF orientation 6) with one box. The quarter turn keeps the frame:
# the image keeps its stored shape, and what turns out of the frame is cut off.
buffer = io.BytesIO()
exif = Image.Exif()
exif[0x0112] = 6
Image.new("RGB", (96, 64), (90, 120, 200)).save(buffer, "JPEG", exif=exif)
photo = Image.open(buffer)
code = bw.get_meta(photo)
image, boxes = bw.Adjust.meta_transform(np.asarray(photo), [(10, 5, 40, 30, 1)], code)
# The corners come back as NumPy scalars (NumPy 2 prints them as np.float64(...)): shown as plain
# numbers, rounded to 6 places (the turn's arithmetic gives 49.99999999999999 for 50).
boxes = [tuple(round(float(v), 6) for v in box[:4]) + (int(box[4]),) for box in boxes]
print("orientation", code, "-> turned within its frame, image", image.shape, "(shape unchanged), boxes", boxes)

# Two samples into a batch: the second has no boxes and gets a padding row.
samples = [(torch.rand(3, 64, 64), [[4, 4, 36, 36, 0], [30, 30, 60, 60, 2]], "a.jpg"),
           (torch.rand(3, 64, 64), [], "b.jpg")]
images, annotations, metas = bw.collater(samples)
print("batch", tuple(images.shape), "annotations", tuple(annotations.shape), metas)

# A stand-in detector output: anchors (y1, x1, y2, x2) on a 16-pixel grid, three classes.
centres = torch.arange(8, 64, 16.0)
cy, cx = torch.meshgrid(centres, centres, indexing="ij")
anchors = torch.stack([cy - 16, cx - 16, cy + 16, cx + 16], -1).reshape(1, -1, 4)
n = anchors.shape[1]
regression = torch.zeros(2, n, 4, requires_grad=True)
logits = torch.zeros(2, n, 3, requires_grad=True)
pred = [regression, torch.sigmoid(logits), anchors, []]

loss = bw.__criterion(pred, annotations)  # one loss per image
loss.mean().backward()
print("per-image loss", [round(v, 4) for v in loss.tolist()], "grad", float(logits.grad.abs().sum()) > 0)

records = bw.postprocess(images, pred, 0.4, 0.5, metas, False)
for meta, record in zip(metas, records):
    print(meta, "detections", len(record["scores"]))
