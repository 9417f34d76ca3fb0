"""Toy segmenters, a hand-made bilinear resize, and the plain PyTorch losses."""
import types

import numpy as np
import pytest
import torch
from torch import nn

from maskwright_reference import plain_criterion, plain_cross_entropy2d


def bilinear(x, out_h, out_w):
    """Resize [N, C, H, W] with half-pixel centres and edge clamping, in float64 NumPy."""
    x = np.asarray(x, np.float64)

    def axis(n_in, n_out):
        src = np.maximum((np.arange(n_out) + 0.5) * n_in / n_out - 0.5, 0)
        i0 = np.minimum(np.floor(src).astype(int), n_in - 1)
        i1 = np.minimum(i0 + 1, n_in - 1)
        return i0, i1, src - i0

    y0, y1, ly = axis(x.shape[2], out_h)
    x0, x1, lx = axis(x.shape[3], out_w)
    top = x[:, :, y0][..., x0] * (1 - lx) + x[:, :, y0][..., x1] * lx
    bottom = x[:, :, y1][..., x0] * (1 - lx) + x[:, :, y1][..., x1] * lx
    return top * (1 - ly)[:, None] + bottom * ly[:, None]


def hand_cross_entropy(pred, target, weight=None, ignore=250):
    """Per-pixel losses [N*H*W] and the pixels' weights, in float64 NumPy."""
    t = np.asarray(target).reshape(-1)
    n, c = pred.shape[:2]
    scores = np.asarray(pred, np.float64).transpose(0, 2, 3, 1).reshape(-1, c)
    m = scores.max(1, keepdims=True)
    log_p = scores - m - np.log(np.exp(scores - m).sum(1, keepdims=True))
    keep = t != ignore
    w = np.ones(c) if weight is None else np.asarray(weight, np.float64)
    pixel_w = np.where(keep, w[np.where(keep, t, 0)], 0.0)
    loss = np.where(keep, -log_p[np.arange(len(t)), np.where(keep, t, 0)], 0.0) * pixel_w
    return loss, pixel_w


class Segmenter(nn.Module):
    """Class scores at a quarter of the input size and four stage features; records calls."""

    def __init__(self, channels=(32, 64, 160, 256), classes=3, extra=False):
        super().__init__()
        stages, c_in = [], 3
        for c in channels:
            stages.append(nn.Conv2d(c_in, c, 3, stride=2, padding=1))
            c_in = c
        self.stages = nn.ModuleList(stages)
        self.head = nn.Conv2d(channels[0], classes, 1)
        self.extra = extra
        self.shapes = []

    def forward(self, x):
        self.shapes.append((tuple(x.shape), torch.is_grad_enabled(), self.training))
        features = []
        for stage in self.stages:
            x = torch.relu(stage(x))
            features.append(x)
        out = (self.head(features[0]), features)
        return out + ("ignored",) if self.extra else out


class FixedSegmenter(nn.Module):
    """Fixed small outputs whatever the input size (also an empty one)."""

    def __init__(self, channels=(4, 6)):
        super().__init__()
        self.w = nn.Parameter(torch.zeros(1))
        self.channels = channels
        self.shapes = []

    def forward(self, x):
        self.shapes.append(tuple(x.shape))
        return torch.zeros(1, 2, 2, 2), [torch.zeros(1, c, 2, 2) for c in self.channels]


@pytest.fixture
def ref():
    return types.SimpleNamespace(cross_entropy2d=plain_cross_entropy2d, criterion=plain_criterion, bilinear=bilinear,
                                 hand=hand_cross_entropy, Segmenter=Segmenter, FixedSegmenter=FixedSegmenter)
