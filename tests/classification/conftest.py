"""Toy classifiers and plain PyTorch / NumPy builds of the maps, heat maps and statistics."""
import types

import cv2
import numpy as np
import pytest
import torch
import torch.nn.functional as F

# The encoding of the stored mean and inverse covariance.
SCALE, OFFSET = 4, 0


class Classifier(torch.nn.Module):
    """Returns (logits, last feature map); the linear head is the last child."""

    def __init__(self, channels=4, classes=3, seed=0):
        super().__init__()
        torch.manual_seed(seed)
        self.body = torch.nn.Conv2d(3, channels, 3, padding=1)
        self.drop = torch.nn.Dropout(0.5)
        self.head = torch.nn.Linear(channels, classes)

    def forward(self, x):
        fm = torch.relu(self.body(x))
        return self.head(self.drop(fm.mean((2, 3)))), fm


def make_cfg(size=8, mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225)):
    return types.SimpleNamespace(input_size=size, dataset_mean=mean, dataset_std=std)


def reference_ic(weight, feature, pred, target_shape):
    """The map as one convolution of the weighted feature map with a kernel of ones."""
    w = weight.detach().squeeze()
    d = w[pred.argmax(1)] - w[pred.argmin(1)]
    b, c = feature.shape[:2]
    cam = d.view(b, c, 1, 1).expand_as(feature) * feature
    cam = F.conv2d(cam, torch.ones(1, c, 3, 3), padding=2, stride=1)
    return F.interpolate(cam, size=target_shape, mode="bilinear").numpy().transpose(0, 2, 3, 1)


def reference_pixels(image, mean, std):
    x = image.detach().cpu().numpy().transpose(0, 2, 3, 1)
    v = (x * np.expand_dims(std, 0) + np.expand_dims(mean, 0)) * 255
    return np.clip(np.nan_to_num(v, nan=0.0), 0, 255).astype("uint8")


def reference_indices(cam):
    cam = np.array(cam)
    cam = cam - cam.min(axis=(1, 2, 3), keepdims=True)
    hi = cam.max(axis=(1, 2, 3), keepdims=True)
    with np.errstate(invalid="ignore"):
        cam = np.where(hi == 0, 0, cam / np.where(hi == 0, 1, hi)).astype(cam.dtype)
    return 255 - np.clip(np.nan_to_num(cam * 255, nan=0.0), 0, 255).astype("uint8")


def reference_heatmaps(image, cfg, cam, alpha=0.4, blend=True):
    coloured = [cv2.applyColorMap(i, cv2.COLORMAP_JET) for i in reference_indices(cam)]
    if not blend:
        return coloured
    pixels = reference_pixels(image, cfg.dataset_mean, cfg.dataset_std)
    return [cv2.addWeighted(p, alpha, m, 1 - alpha, 0) for p, m in zip(pixels, coloured)]


def reference_statistics(features, eps=0.001):
    """features [N, C] float32: mean, inverse regularised covariance, lb, ub."""
    f = np.asarray(features, np.float32)
    mean = f.mean(0, dtype=np.float64)
    cov = np.cov(f.T.astype(np.float64)).astype(np.float32).reshape(f.shape[1], f.shape[1])
    inv = np.linalg.inv(cov + np.eye(len(cov), dtype=np.float32) * np.float32(eps)).astype(np.float64)
    delta = f.astype(np.float64) - mean
    d = np.einsum("ij,jk,ik->i", delta, inv.T, delta)
    lb = d.min() / 2
    return mean, inv, d, lb, np.percentile(d - lb, 97)


def loader_of(images, batch):
    """A list of (batch, labels) pairs, the last batch possibly smaller."""
    return [(images[i:i + batch], torch.zeros(len(images[i:i + batch]))) for i in range(0, len(images), batch)]


@pytest.fixture
def classifier():
    return Classifier()


@pytest.fixture
def ref():
    """The plain builds and toy pieces, for the tests to call."""
    return types.SimpleNamespace(
        SCALE=SCALE, OFFSET=OFFSET, Classifier=Classifier, make_cfg=make_cfg, ic=reference_ic,
        pixels=reference_pixels, indices=reference_indices, heatmaps=reference_heatmaps,
        statistics=reference_statistics, loader_of=loader_of)
