"""Score a (fake) detector two ways: through the result files (update per image, export,
statistics read back from the files) and through the library-backed Metric."""
import os
import tempfile

import numpy as np
import torch

from wendrel_utils import boxwright

names = ["cat", "dog", "bird"]
# Per image: the detection record that postprocess gives, and the collated annotation rows
# (x1, y1, x2, y2, class), padded with -1 rows.
records = [
    {"rois": np.array([[10, 10, 60, 50], [70, 70, 110, 118]], np.float32),
     "class_ids": np.array([0, 1]), "scores": np.array([0.92, 0.81], np.float32)},
    {"rois": np.array([[30, 28, 90, 90]], np.float32),
     "class_ids": np.array([2]), "scores": np.array([0.66], np.float32)},
    {"rois": np.zeros(0), "class_ids": np.zeros(0), "scores": np.zeros(0)},  # nothing found
]
labels = torch.tensor([[[10.0, 10, 60, 50, 0], [70, 70, 110, 120, 1]],
                       [[30.0, 30, 90, 90, 2], [-1, -1, -1, -1, -1]],
                       [[5.0, 5, 20, 20, 1], [-1, -1, -1, -1, -1]]])

here = os.getcwd()
with tempfile.TemporaryDirectory() as folder:
    os.chdir(folder)  # the two result files have fixed names in the working directory
    try:
        post = boxwright.PostProcess()
        for i, record in enumerate(records):
            post.update(record, labels[i:i + 1], i)
        post.export()
        with open("evaluation_result.json") as f:
            print("evaluation_result.json starts with:", " ".join(f.read().split())[:100], "...")
        m_ap, precision, recall, by_category = post.calculate_stat_result()
        print(f"result files: mAP {m_ap:.4f}, precision {precision:.4f}, recall {recall:.4f}")
        for category, value in by_category["mAP"].items():
            print(f"   class {category} ({names[int(category)]}): AP {value:.4f}")
    finally:
        os.chdir(here)

metric = boxwright.Metric(len(names), names)
metric.update(records[:2], labels[:2])
metric.update(records[2:], labels[2:])
m_ap, m_iou, ap_by_name, iou_by_name = metric.compute()
print(f"library metric: mAP {float(m_ap):.4f}, mean IoU {m_iou:.4f}")
print("   AP by class:", {k: round(float(v), 4) for k, v in ap_by_name.items()})
print("   IoU by class:", {k: float(v) for k, v in iou_by_name.items()})
