"""Segmentation losses and the segmentation learner with maskwright: the pixel-wise cross
entropy (with resizing, the ignore label 250 and auxiliary heads), the per-image Criterion, and
a loss-prediction learner that ranks images.

    .venv/bin/python examples/maskwright_losses.py
"""
import warnings

import torch
from torch import nn

from wendrel_utils import maskwright as mw

warnings.filterwarnings("ignore", "The epoch parameter")  # the schedule's explicit-epoch step
torch.manual_seed(0)

# Class scores at a quarter of the label map's size are resized bilinearly; 250 is ignored.
scores = torch.randn(2, 3, 16, 16, requires_grad=True)
labels = torch.randint(0, 3, (2, 64, 64))
labels[:, :8] = 250  # an unlabelled band
per_pixel = mw.cross_entropy2d(scores, labels)
print("per-pixel losses", tuple(per_pixel.shape), "ignored pixels add", per_pixel.view(2, 64, 64)[:, :8].sum().item())
mean = mw.cross_entropy2d(scores, labels, reduction="mean")
mean.backward()
print(f"mean over the labelled pixels {mean.item():.4f}, gradient {tuple(scores.grad.shape)}")

# Two heads of their own sizes, weighted 1.0 and 0.4.
aux = torch.randn(2, 3, 8, 8)
total = mw.cross_entropy2d([scores.detach(), aux], labels, reduction="mean", flag_aux=True,
                           list_loss_weight=[1.0, 0.4])
print(f"main + 0.4 x auxiliary head: {total.item():.4f}")


class Segmenter(nn.Module):
    """A stand-in segmenter: four stages of features and class scores from the first."""

    def __init__(self):
        super().__init__()
        self.stages = nn.ModuleList([nn.Conv2d(c_in, c, 3, 2, 1) for c_in, c in [(3, 8), (8, 16), (16, 32), (32, 64)]])
        self.classify = nn.Conv2d(8, 3, 1)

    def forward(self, x):
        features = []
        for stage in self.stages:
            x = torch.relu(stage(x))
            features.append(x)
        return self.classify(features[0]), features


segmenter = Segmenter()
out, _ = segmenter(torch.rand(4, 3, 32, 32))
per_image = mw.Criterion()(out, torch.randint(0, 3, (4, 16, 16)))
print("Criterion: one loss per image", [round(v, 3) for v in per_image.tolist()])

learner = mw.BaseAL(segmenter, 32, init_lr=1e-2, epochs=3, pretrained=False, model_type="toy")
print("head levels", learner.extractor.num_channels, "for channels",
      [getattr(learner.extractor, f"feature_{i}").in_features for i in range(1, 5)])

# Bright images are the hard ones here: the per-image losses that train the head (Criterion's,
# in a real training step) grow with brightness.
for epoch in range(3):
    for _ in range(6):
        images = torch.rand(8, 3, 32, 32) * torch.rand(8, 1, 1, 1)
        with torch.no_grad():
            features = segmenter(images)[1]
        learner.update(features, images.mean((1, 2, 3)) * 10)
    learner.step(epoch + 1)

pool = torch.rand(5, 3, 32, 32) * torch.linspace(0.1, 1.0, 5).view(5, 1, 1, 1)
with torch.no_grad():
    confidence = learner.get_confidence(segmenter(pool)[1]).squeeze(1)
print("confidence from dark to bright", [round(v, 3) for v in confidence.tolist()])
print("label first", confidence.argsort(descending=True).tolist())
