"""Evaluate a (fake) detector on one batch: prepare rows, score them, draw the detections."""
import numpy as np
import torch

from wendrel_utils import boxwright

# Two images of 128 x 128; the detector proposes two anchors with zero offsets.
anchors_yxyx = torch.tensor([[[10.0, 10, 50, 60], [70, 70, 120, 110]]])
probs = torch.tensor([[[0.92, 0.03], [0.10, 0.81]],
                      [[0.05, 0.10], [0.20, 0.15]]])  # image 1: nothing above the threshold
pred = [torch.zeros(2, 2, 4), probs, anchors_yxyx, [torch.zeros(2, 8, 16, 16)]]
label = torch.tensor([[[10.0, 10, 60, 50, 0], [70, 70, 110, 120, 1]],
                      [[30.0, 30, 90, 90, 1], [-1, -1, -1, -1, -1]]])
image = torch.zeros(2, 3, 128, 128)

y_true, y_pred = boxwright.metric(image, label, pred, 2, 0.5, 0.3, None, True)
print("prediction rows:", y_pred)
m_ap, m_iou, precision, recall = boxwright.metric(None, y_true, y_pred, 2, 0.5, 0.3, None, False)
print(f"sums over {len(y_true)} images: mAP {m_ap:.4f}, mIoU {m_iou:.4f}, "
      f"precision {precision:.4f}, recall {recall:.4f}")

canvas = np.zeros((128, 128, 3), np.uint8)
names = ["cat", "dog"]
for row in y_pred[0]:
    cls, score, *box = row
    boxwright.overwrite_results(canvas, box, names[int(cls)], score, names)
print("pixels drawn:", int(np.count_nonzero(canvas.any(axis=2))))
