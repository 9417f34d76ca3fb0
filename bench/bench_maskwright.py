"""Segmentation losses: cross_entropy2d of 21-class scores [8, 21, 128, 128] against label maps
[8, 512, 512], forward and backward, and forward alone; the per-image Criterion beside them;
and cross_entropy2d without a resize, [8, 21, 256, 256], at 1, 2 and 4 threads.

References: the same steps in plain PyTorch (bilinear resize, transposed copy, the library's
cross entropy with ignore index 250); without a resize, the library's cross entropy called on
the [N, C, H, W] prediction directly, at the same thread count."""
import torch

from maskwright_reference import PlainCriterion, direct_cross_entropy, plain_cross_entropy2d
from timing import report, torch_threads
from wendrel_utils import maskwright as mw


def run(quick=False):
    with torch_threads(2):
        _run(quick)
    _same_size(quick)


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


def _results(pred, target):
    """Every reduction's loss and gradient, for the comparison across thread counts."""
    out = []
    for reduction in ("none", "mean", "sum"):
        x = pred.detach().requires_grad_()
        loss = mw.cross_entropy2d(x, target, reduction=reduction)
        loss.backward(torch.ones_like(loss))
        out += [loss.detach(), x.grad]
    return out


def _same_size(quick):
    """No resize: against F.cross_entropy on [N, C, H, W], each thread count on both sides."""
    torch.manual_seed(1)
    n, side = (2, 128) if quick else (8, 256)
    pred = torch.randn(n, 21, side, side)
    target = torch.randint(0, 21, (n, side, side))
    target[:, :8] = 250
    repeat = 3 if quick else 7
    shape = f"[{n}, 21, {side}, {side}]"
    bits = {}
    for threads in (1, 2, 4):
        with torch_threads(threads):
            bits[threads] = _results(pred, target)
            with torch.no_grad():
                for reduction in ("none", "mean"):
                    # the same losses; the mean summed in another order
                    torch.testing.assert_close(mw.cross_entropy2d(pred, target, reduction=reduction),
                                               direct_cross_entropy(pred, target, reduction=reduction),
                                               rtol=1e-5, atol=1e-6)
                    report(f"cross_entropy2d {reduction}, forward, no resize, {shape}, {threads} threads",
                           lambda r=reduction: mw.cross_entropy2d(pred, target, reduction=r),
                           lambda r=reduction: direct_cross_entropy(pred, target, reduction=r), repeat)
            x = pred.clone().requires_grad_()

            def backward(fn):
                def step():
                    x.grad = None
                    fn(x, target, reduction="mean").backward()
                return step
            report(f"cross_entropy2d mean, forward and backward, no resize, {shape}, {threads} threads",
                   backward(mw.cross_entropy2d), backward(direct_cross_entropy), repeat)
    for k in (2, 4):  # the blocks are fixed: the same bits at every thread count
        assert all(torch.equal(a, b) for a, b in zip(bits[1], bits[k])), f"{k} threads give other bits"


if __name__ == "__main__":
    import sys
    run("--quick" in sys.argv)
