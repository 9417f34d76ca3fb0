"""Toy detectors and a toy segmenter, feature lists, and the plain PyTorch builds of the loss, the
head and a learner step."""
import types

import pytest
import torch
from torch import nn

from active_learning_reference import PlainHead, PlainLearner, plain_loss


class Detector(nn.Module):
    """Two convolution stages whose outputs are the feature list; records every call."""

    def __init__(self, channels=(8, 16), extra_items=0):
        super().__init__()
        stages, c_in = [], 3
        for c in channels:
            stages.append(nn.Conv2d(c_in, c, 3, stride=2, padding=1))
            c_in = c
        self.stages = nn.ModuleList(stages)
        self.calls = []

    def forward(self, x):
        self.calls.append(types.SimpleNamespace(shape=tuple(x.shape), dtype=x.dtype, grad=torch.is_grad_enabled(),
                                                training=self.training, x=x.clone()))
        features = []
        for stage in self.stages:
            x = stage(x)
            features.append(x)
        n = x.shape[0]
        return torch.zeros(n, 2, 4), torch.zeros(n, 2, 3), torch.zeros(1, 2, 4), features


class FixedDetector(nn.Module):
    """Returns a fixed feature list of the given channel counts, whatever the input size
    (also an empty one); records the input shape."""

    def __init__(self, channels=(8, 16)):
        super().__init__()
        self.w = nn.Parameter(torch.zeros(1))
        self.channels = channels
        self.shapes = []

    def forward(self, x):
        self.shapes.append(tuple(x.shape))
        maps = [torch.zeros(1, c, 2, 2) for c in self.channels]
        return torch.zeros(1, 1, 4), torch.zeros(1, 1, 1), torch.zeros(1, 1, 4), maps


class FixedSegmenter(nn.Module):
    """A segmenter whose output is a fixed prediction and feature list of 4 and 5 channels."""

    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.zeros(1))

    def forward(self, x):
        return torch.zeros(1, 2, 2, 2), [torch.zeros(1, 4, 2, 2), torch.zeros(1, 5, 2, 2)]


def feature_list(batch, channels=(8, 16), size=8, seed=0):
    g = torch.Generator().manual_seed(seed)
    return [torch.rand(batch, c, max(1, size >> i), max(1, size >> i), generator=g) for i, c in enumerate(channels)]


@pytest.fixture
def ref():
    return types.SimpleNamespace(PlainHead=PlainHead, loss=plain_loss, PlainLearner=PlainLearner, Detector=Detector,
                                 FixedDetector=FixedDetector, FixedSegmenter=FixedSegmenter, features=feature_list)
