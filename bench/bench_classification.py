"""Classification hot paths: the confidence statistics over a reference set, and the heat maps
of a batch.

References: the statistics with NumPy (np.cov, np.linalg.inv, the distances as one product),
with the row-by-row distances of a plain build beside it as context; the maps as a competent
user builds them in PyTorch (the channel sum by einsum, a 3 x 3 convolution of ones on the one
channel left, interpolate), beside the plain build (one convolution of the whole weighted
feature map with a kernel of ones over every channel), and the heat maps from either with
NumPy and OpenCV. Every line runs at 1 and at 4 threads (PyTorch's, the matrix library's
and OpenCV's)."""
import contextlib
import types

import cv2
import numpy as np
import torch
import torch.nn.functional as F

from threadpoolctl import threadpool_limits

from timing import report, torch_threads
from wendrel_utils import classification as cl


@contextlib.contextmanager
def threads(n):
    before = cv2.getNumThreads()
    cv2.setNumThreads(n)
    try:
        with torch_threads(n), threadpool_limits(n):
            yield
    finally:
        cv2.setNumThreads(before)


# ---- confidence statistics ------------------------------------------------------------------------------
class Features(torch.nn.Module):
    """The classifier's pass stands in as a lookup: batches are image indices."""

    def __init__(self, maps):
        super().__init__()
        self.maps = maps

    def forward(self, idx):
        return None, self.maps[idx]


def pooled_features(model, loader, agl):
    with torch.no_grad():
        return torch.cat([agl(model(image)[1]).cpu() for image, _ in loader]).flatten(1).numpy()


def numpy_statistics(model, loader, agl, eps=0.001):
    f = pooled_features(model, loader, agl)
    mean = f.mean(0)
    cov = np.cov(f.T).astype(np.float32)
    inv = np.linalg.inv(cov + np.eye(len(cov), dtype=np.float32) * eps)
    delta = f - mean
    d = np.einsum("ij,ij->i", delta @ inv.T, delta).astype(np.float64)
    lb = d.min() / 2
    return mean, inv, lb, np.percentile(d - lb, 97)


def row_by_row_statistics(model, loader, agl, eps=0.001):
    f = torch.from_numpy(pooled_features(model, loader, agl))
    mean = f.mean(0)
    cov = torch.Tensor(np.cov(f.T.numpy()))
    inv = torch.tensor(np.linalg.inv((cov + torch.eye(cov.shape[0]) * eps).numpy()))
    d = np.stack([torch.dot(r - mean, torch.matmul(inv, r - mean)).item() for r in f])
    lb = d.min() / 2
    return mean, inv, lb, np.percentile(d - lb, 97)


# ---- heat maps ------------------------------------------------------------------------------------------
def torch_ic(model, target_shape, **kwargs):
    model.eval()
    head = list(model.children())[-1]
    feature, pred = kwargs["feature"], kwargs["pred"]
    with torch.no_grad():
        w = head.weight.squeeze()
        b, c, _, _ = feature.shape
        d = w[pred.argmax(1)]
        d -= w[pred.argmin(1)]
        cam = d.view(b, c, 1, 1).expand_as(feature) * feature
        cam = F.conv2d(cam, torch.ones(1, c, 3, 3).to(pred.device), padding=2, stride=1)
    cam = F.interpolate(cam.cpu(), size=target_shape, mode="bilinear")
    return cam.numpy().transpose(0, 2, 3, 1)


def einsum_ic(model, target_shape, **kwargs):
    model.eval()
    w = list(model.children())[-1].weight.squeeze()
    feature, pred = kwargs["feature"], kwargs["pred"]
    with torch.no_grad():
        d = w[pred.argmax(1)] - w[pred.argmin(1)]
        summed = torch.einsum("bc,bchw->bhw", d, feature).unsqueeze(1)
        cam = F.conv2d(summed, torch.ones(1, 1, 3, 3, device=summed.device), padding=2)
    cam = F.interpolate(cam.cpu(), size=target_shape, mode="bilinear")
    return cam.numpy().transpose(0, 2, 3, 1)


def numpy_get_cam(model, cfg, image, alpha=0.4, ic=torch_ic, **kwargs):
    x = image.detach().cpu().numpy().transpose(0, 2, 3, 1)
    x = ((x * np.expand_dims(cfg.dataset_std, 0) + np.expand_dims(cfg.dataset_mean, 0)) * 255)
    x = np.clip(x, 0, 255).astype("uint8")
    cam = ic(model, cfg.input_size, **kwargs)
    cam -= np.min(cam, axis=(1, 2, 3), keepdims=True)
    cam /= np.max(cam, axis=(1, 2, 3), keepdims=True)
    cam = 255 - (cam * 255).astype("uint8")
    maps = [cv2.applyColorMap(m, cv2.COLORMAP_JET) for m in cam]
    return [cv2.addWeighted(i, alpha, m, 1 - alpha, 0) for i, m in zip(x, maps)]


def run(quick):
    for n in (1, 4):
        with threads(n):
            _run(quick, n)


def _run(quick, n_threads):
    rounds = 3 if quick else 11
    at = f", {n_threads} thread(s)"
    g = torch.Generator().manual_seed(0)

    n, c = 5000, 512
    maps = (torch.randn(n, c, 2, 2, generator=g) * torch.linspace(0.2, 3.0, c).view(1, c, 1, 1)).relu()
    model = Features(maps)
    loader = [(torch.arange(i, min(i + 64, n)), None) for i in range(0, n, 64)]
    al = cl.BaseAL(loader, 0)
    stats = al.update(model)
    mean, inv, lb, ub = numpy_statistics(model, loader, al.agl)
    assert np.allclose(stats["b"].numpy() / 4, mean, rtol=1e-4, atol=1e-5)
    assert abs(stats["lb"] / lb - 1) < 1e-2 and abs(stats["ub"] / ub - 1) < 1e-2
    report(f"base_al_update_{n}x{c} vs numpy{at}", lambda: al.update(model),
           lambda: numpy_statistics(model, loader, al.agl), repeat=rounds)
    report(f"base_al_update_{n}x{c} vs row-by-row distances{at}", lambda: al.update(model),
           lambda: row_by_row_statistics(model, loader, al.agl), repeat=max(1, rounds // 3))

    b, c, k = 32, 2048, 1000
    classifier = torch.nn.Sequential(torch.nn.Identity(), torch.nn.Linear(c, k))
    feature = torch.randn(b, c, 7, 7, generator=g).relu()
    pred = torch.randn(b, k, generator=g)
    cfg = types.SimpleNamespace(input_size=224, dataset_mean=(0.485, 0.456, 0.406), dataset_std=(0.229, 0.224, 0.225))
    image = torch.randn(b, 3, 224, 224, generator=g)
    xai = cl.XAI(classifier, cfg)
    ours = xai.get_cam(image, feature=feature, pred=pred)
    maps = cl.IC(classifier, 224, feature=feature, pred=pred)
    for ic, plain in ((einsum_ic, "einsum + 3x3 ones convolution + interpolate"),
                      (torch_ic, "one convolution over every channel + interpolate")):
        theirs = numpy_get_cam(classifier, cfg, image, ic=ic, feature=feature, pred=pred)
        # The sums round differently in float32: a few colour indices move by one.
        moved = np.abs(np.stack(ours).astype(int) - np.stack(theirs))
        assert moved.max() <= 4 and (moved > 0).mean() < 1e-3
        reference = ic(classifier, 224, feature=feature, pred=pred)
        assert np.abs(maps - reference).max() <= 1e-5 * np.abs(reference).max()
        report(f"xai_get_cam_ic_{b}x{c}x7x7_to_224 vs {plain}, numpy and opencv{at}",
               lambda: xai.get_cam(image, feature=feature, pred=pred),
               lambda: numpy_get_cam(classifier, cfg, image, ic=ic, feature=feature, pred=pred), repeat=rounds)
        report(f"ic_{b}x{c}x7x7_to_224 vs {plain}{at}", lambda: cl.IC(classifier, 224, feature=feature, pred=pred),
               lambda: ic(classifier, 224, feature=feature, pred=pred), repeat=rounds)


if __name__ == "__main__":
    run(quick=False)
