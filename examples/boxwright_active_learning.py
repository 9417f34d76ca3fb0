"""An active-learning cycle with boxwright: train a loss-prediction head beside a detector,
rank unlabelled images by its confidence, and keep the head as a checkpoint.

    .venv/bin/python examples/boxwright_active_learning.py
"""
import os
import tempfile
import warnings

import torch
from torch import nn

from wendrel_utils import boxwright as bw

warnings.filterwarnings("ignore", "The epoch parameter")  # the schedule's explicit-epoch step


class Detector(nn.Module):
    """A stand-in detector: three convolution stages give the feature list (item 3)."""

    def __init__(self):
        super().__init__()
        self.stages = nn.ModuleList([nn.Conv2d(3, 16, 3, 2, 1), nn.Conv2d(16, 32, 3, 2, 1), nn.Conv2d(32, 64, 3, 2, 1)])

    def forward(self, x):
        features = []
        for stage in self.stages:
            x = torch.relu(stage(x))
            features.append(x)
        n = x.shape[0]
        return torch.zeros(n, 1, 4), torch.zeros(n, 1, 2), torch.zeros(1, 1, 4), features


torch.manual_seed(0)
detector = Detector()
# The probe pass reads the channel counts (16, 32, 64); 200 rounds to 256 (multiple 128).
learner = bw.BaseAL(detector, 200, init_lr=1e-2, epochs=3, pretrained=False, model_type="toy", backbone="R50")
print("head levels", learner.extractor.num_channels, "criterion is _learning_loss:",
      learner.criterion is bw._learning_loss)

# Images whose true loss grows with their brightness: the head learns that order.
for epoch in range(3):
    losses = []
    for _ in range(6):
        images = torch.rand(8, 3, 32, 32) * torch.rand(8, 1, 1, 1)
        with torch.no_grad():
            features = detector(images)[3]
        target_loss = images.mean((1, 2, 3)) * 10  # stands in for __criterion's per-image losses
        losses.append(learner.update(features, target_loss).item())
    learner.step(epoch + 1)
    print(f"epoch {epoch}: mean ranking loss {sum(losses) / len(losses):.3f}, "
          f"lr {learner.optimizer.param_groups[0]['lr']:.4f}")

# Rank an unlabelled batch: a higher predicted loss gives a higher confidence value.
pool = torch.rand(6, 3, 32, 32) * torch.linspace(0.1, 1.0, 6).view(6, 1, 1, 1)
with torch.no_grad():
    scores = learner.get_confidence(detector(pool)[3]).squeeze(1)
print("confidence", [round(v, 3) for v in scores.tolist()])
print("images to label first", scores.argsort(descending=True).tolist())

# Keep the head and build a configuration-built learner from it.
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "head.pt")
    torch.save({"cfdext_state_dict": learner.state_dict()}, path)
    cfg = type("Cfg", (), {"input_size": (256, 256), "init_lr": 1e-3, "epochs": 3, "pretrained": path})()
    again = bw.CFDExt(detector, cfg)
    with torch.no_grad():
        same = torch.equal(again.get_confidence(detector(pool)[3]).squeeze(1), scores)
    print("reloaded head gives the same confidence:", same)
