"""Explain a small classifier's decisions as heat maps, then give new images a confidence from
the Mahalanobis distance of their pooled features to those of a reference set."""
import types

import numpy as np
import torch
from torch import nn

from wendrel_utils import classification


class Classifier(nn.Module):
    """Returns (logits, last feature map); the linear head is the last child module."""

    def __init__(self, channels=16, classes=4):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(3, channels, 3, stride=2, padding=1), nn.ReLU(),
                                  nn.Conv2d(channels, channels, 3, stride=2, padding=1), nn.ReLU())
        self.head = nn.Linear(channels, classes)

    def forward(self, x):
        fm = self.body(x)
        return self.head(fm.mean((2, 3))), fm


torch.manual_seed(0)
cfg = types.SimpleNamespace(input_size=64, dataset_mean=(0.485, 0.456, 0.406), dataset_std=(0.229, 0.224, 0.225))
model = Classifier()
pixels = torch.rand(8, 3, 64, 64)
mean, std = torch.tensor(cfg.dataset_mean).view(1, 3, 1, 1), torch.tensor(cfg.dataset_std).view(1, 3, 1, 1)
images = (pixels - mean) / std

# Heat maps: the classifier runs once; its feature map and logits go to get_cam as keywords.
logits, feature = model(images)
heatmaps = classification.XAI(model, cfg).get_cam(images, feature=feature, pred=logits)
print(f"{len(heatmaps)} heat maps of shape {heatmaps[0].shape}, {heatmaps[0].dtype}")
maps = classification.XAI(model, cfg, flag_blend=False).get_cam(images, feature=feature, pred=logits)
print("coloured map alone, mean BGR:", maps[0].reshape(-1, 3).mean(0).round(1))

# Confidence: statistics over a reference loader once, then one image at a time.
reference = [(images[i:i + 4], torch.zeros(4)) for i in range(0, 8, 4)]
reference += [((torch.rand(4, 3, 64, 64) - mean) / std, torch.zeros(4)) for _ in range(10)]
stats = classification.BaseAL(reference, 0).update(model)
print("statistics:", {k: tuple(v.shape) if torch.is_tensor(v) else round(float(v), 3) for k, v in stats.items()})
scorer = classification.BaseAL(None, 0, stats)
typical = scorer.get_confidence(model, images[:1])
odd = scorer.get_confidence(model, torch.full((1, 3, 64, 64), 8.0))
print(f"confidence of a reference-like image {typical:.3f}, of a saturated image {odd:.3f}")
assert 0 <= odd <= typical <= 1 and isinstance(typical, np.float64)
