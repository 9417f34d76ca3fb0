"""Loss-prediction active learning: one training step of the head (`update`) on a batch of 16
images with five feature maps (64 to 256 channels, 64x64 down to 4x4), and the confidence of
the same batch.

Reference: the same head, ranking loss, Adam (amsgrad) step and sigmoid written in plain
PyTorch, starting from the same weights. Every line runs at 1 and at 4 PyTorch threads."""
import torch
from torch import nn

from active_learning_reference import PlainHead, PlainLearner
from timing import report, torch_threads
from wendrel_utils import boxwright as bw

SHAPES = [(16, 64, 64, 64), (16, 96, 32, 32), (16, 128, 16, 16), (16, 192, 8, 8), (16, 256, 4, 4)]


class Detector(nn.Module):
    """Returns the fixed feature list: the probe only reads its channel counts."""

    def __init__(self, features):
        super().__init__()
        self.w = nn.Parameter(torch.zeros(1))
        self.features = features

    def forward(self, x):
        return torch.zeros(1, 1, 4), torch.zeros(1, 1, 1), torch.zeros(1, 1, 4), self.features


def run(quick=False):
    for threads in (1, 4):
        with torch_threads(threads):
            _run(quick, f", {threads} thread(s)")


def _run(quick, at):
    torch.manual_seed(0)
    shapes = [(s[0], s[1], max(2, s[2] // 4), max(2, s[3] // 4)) for s in SHAPES] if quick else SHAPES
    features = [torch.rand(s) for s in shapes]
    target = torch.rand(shapes[0][0])
    learner = bw.BaseAL(Detector([f[:1] for f in features]), 128, 1e-3, 10, False, None, None)
    head = PlainHead([s[1] for s in shapes])
    head.load_state_dict(learner.extractor.state_dict())
    plain = PlainLearner(head, 1e-3)
    repeat, number = (3, 5) if quick else (15, 20)
    size = "x".join(str(v) for v in shapes[0][2:])
    report(f"update, 5 maps B=16 from {size}{at}", lambda: learner.update(features, target),
           lambda: plain.update(features, target), repeat, number)
    report(f"get_confidence, 5 maps B=16 from {size}{at}", lambda: learner.get_confidence(features),
           lambda: plain.get_confidence(features), repeat, number)
    small = [torch.rand(16, s[1], 2, 2) for s in shapes]
    report(f"update, 5 maps B=16 of 2x2 (the step around the pooling){at}", lambda: learner.update(small, target),
           lambda: plain.update(small, target), repeat, number)


if __name__ == "__main__":
    import sys
    run("--quick" in sys.argv)
