"""Segmentation losses: cross_entropy2d of 21-class scores [8, 21, 128, 128] against label maps
[8, 512, 512], forward and backward, and forward alone; the per-image Criterion beside them.

Reference: the same steps in plain PyTorch (bilinear resize, transposed copy, the library's
cross entropy with ignore index 250)."""
import torch

from maskwright_reference import PlainCriterion, plain_cross_entropy2d
from timing import report, torch_threads
from wendrel_utils import maskwright as mw


def run(quick=False):
    with torch_threads(2):
        _run(quick)


def _run(quick):
    torch.manual_seed(0)
    n, side, out = (2, 64, 256) if quick else (8, 128, 512)
    pred = torch.randn(n, 21, side, side, requires_grad=True)
    target = torch.randint(0, 21, (n, out, out))
    target[:, :8] = 250
    repeat = 3 if quick else 7
    shape = f"[{n}, 21, {side}, {side}] to [{n}, {out}, {out}]"

    def backward(fn):
        def step():
            pred.grad = None
            fn(pred, target, reduction="mean").backward()
        return step

    report(f"cross_entropy2d mean, forward and backward, {shape}", backward(mw.cross_entropy2d),
           backward(plain_cross_entropy2d), repeat)
    with torch.no_grad():
        report(f"cross_entropy2d none, forward, {shape}", lambda: mw.cross_entropy2d(pred, target),
               lambda: plain_cross_entropy2d(pred, target), repeat)
        same = torch.randn(n, 21, out // 2, out // 2)
        labels = torch.randint(0, 21, (n, out // 2, out // 2))
        report(f"cross_entropy2d none, forward, no resize at {out // 2}", lambda: mw.cross_entropy2d(same, labels),
               lambda: plain_cross_entropy2d(same, labels), repeat)
        crit, plain = mw.Criterion(), PlainCriterion()
        report(f"Criterion, forward, {out // 2}", lambda: crit(same, labels), lambda: plain(same, labels), repeat)


if __name__ == "__main__":
    import sys
    run("--quick" in sys.argv)
