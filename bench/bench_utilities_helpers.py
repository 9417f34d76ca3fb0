"""utilities: the fold split against scikit-learn's own, and the feature-size probe against
the same steps in PyTorch, with gradients off as a competent user runs a probe and with them
on as the plain steps do; the probe at 1 and 4 PyTorch threads, the split on one."""
import ast
import contextlib

import torch
from sklearn.model_selection import StratifiedKFold
from timing import report, torch_threads
from torch import nn

from wendrel_utils import utilities


def reference_split(labels, splits, fold, seed=2580):
    for i, (train, val) in enumerate(StratifiedKFold(splits, shuffle=True, random_state=seed).split(labels, labels)):
        if i == fold:
            break
    return train, val


def reference_probe(input_size, model, index, grad=True):
    if type(input_size) is int:
        input_size = (input_size, input_size)
    elif type(input_size) is str:
        value = ast.literal_eval(input_size)
        input_size = (value[0], value[1])
    try:
        device = next(model.parameters()).device
        seq = nn.Sequential(*list(model.children())[:index]).to(device)
        saved = [(b, b.detach().clone()) for b in seq.buffers()]
        try:
            with contextlib.nullcontext() if grad else torch.no_grad():
                out = seq(torch.rand((1, 3) + input_size).to(device))
        finally:
            for b, copy in saved:
                b.detach().copy_(copy)
        return out.shape[1:]
    except Exception:
        return None


def run(quick):
    labels = [i % 7 for i in range(2000 if quick else 50000)]
    with torch_threads(1):
        report("utilities.splitter last of 5 folds vs StratifiedKFold", lambda: utilities.splitter(labels, 5, 4),
               lambda: reference_split(labels, 5, 4), repeat=3)
    torch.manual_seed(0)
    model = nn.Sequential(nn.Conv2d(3, 16, 3, stride=2, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
                          nn.Conv2d(16, 32, 3, stride=2, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
                          nn.AdaptiveAvgPool2d(1), nn.Flatten())
    size = "(64, 64)" if quick else "(224, 224)"
    for threads in (1, 4):
        with torch_threads(threads):
            for grad, plain in ((False, "the steps without gradients"), (True, "the plain steps")):
                report(f"utilities.get_feature_dim {size} vs {plain}, {threads} thread(s)",
                       lambda: utilities.get_feature_dim(size, model, None),
                       lambda grad=grad: reference_probe(size, model, None, grad), repeat=5, number=5)
