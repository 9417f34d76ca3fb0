"""Segmentation losses: cross_entropy2d of 21-class scores [8, 21, 128, 128] against label maps
[8, 512, 512], forward and backward, and forward alone; the per-image Criterion beside them;
and cross_entropy2d without a resize, [4, 21, 256, 256] and [8, 21, 256, 256], at 1 and 4
threads, with its bits compared across 1, 2 and 4 threads.

References: the same steps in plain PyTorch (bilinear resize, transposed copy, the library's
cross entropy with ignore index 250); without a resize, the library's cross entropy called on
the [N, C, H, W] prediction directly, at the same thread count.

Their ratio depends on where the library's memory comes from, so the lines without a resize run
in fresh processes in two states of the C library's allocator: "memory freshly mapped" (its
defaults, which give a freed block above the mmap threshold, at most 32 MiB, back to the kernel,
so that every call faults in new pages for the library's 42 MiB intermediate at batch 8) and
"memory already held" (told to keep what is freed, its pages already touched, as after other
work in the process). Each line is followed by its minor page faults per call."""
import ctypes
import os
import resource
import subprocess
import sys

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
    """No resize: the same bits at every thread count and the library's losses, then the
    timings, each batch and allocator state in a fresh process."""
    torch.manual_seed(1)
    n, side = (2, 128) if quick else (8, 256)
    pred = torch.randn(n, 21, side, side)
    target = torch.randint(0, 21, (n, side, side))
    target[:, :8] = 250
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
    for k in (2, 4):  # the blocks are fixed: the same bits at every thread count
        assert all(torch.equal(a, b) for a, b in zip(bits[1], bits[k])), f"{k} threads give other bits"
    # 21 MiB and 42 MiB of scores: below and above the largest block the allocator keeps by default
    for n in (4, 8):
        for state in STATES:
            _in_fresh_process(state, n, quick)


# The states of the C library's allocator the lines without a resize are timed in: a line's
# name, the child's argument, and how the child sets it.
HELD_MIB = 512
STATES = {"freshly mapped": ("fresh", "the C library's defaults"),
          "already held": ("held", f"the C library's mmap and trim thresholds raised to 1 GiB, "
                                   f"{HELD_MIB} MiB of its heap touched and freed")}


def _in_fresh_process(state, n, quick):
    """Runs _timed_same_size in a new interpreter on the same import path, its lines printed
    here in order."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    cmd = [sys.executable, os.path.abspath(__file__), "--memory", STATES[state][0], str(n)]
    cmd += ["--quick"] if quick else []
    with subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True) as child:
        for line in child.stdout:
            print(line, end="", flush=True)
    if child.returncode:
        raise RuntimeError(f"{' '.join(cmd)} exited with {child.returncode}")


def _hold_freed_memory(mib=HELD_MIB):
    """The C library told to keep what is freed (blocks up to 1 GiB come from its heap, and up
    to 1 GiB free at the heap's top is not given back), and its heap grown by `mib` MiB of
    touched pages at once: without them the heap still grows, a call at a time, while the
    holes freed blocks leave are nibbled by small ones, and every growth faults."""
    libc = ctypes.CDLL("libc.so.6")
    for param, name in ((-3, "M_MMAP_THRESHOLD"), (-1, "M_TRIM_THRESHOLD")):
        if libc.mallopt(param, 1 << 30) != 1:
            raise RuntimeError(f"mallopt({name}) refused 1 GiB")
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    block = libc.malloc(mib << 20)
    if not block:
        raise MemoryError(f"{mib} MiB")
    ctypes.memset(block, 0, mib << 20)
    libc.free(block)


def _minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


class _Faults:
    """A callable counted: the minor page faults of the process over its calls after the first
    (the warm-up)."""

    def __init__(self, fn):
        self.fn, self.calls, self.faults = fn, -1, 0

    def __call__(self):
        before = _minor_faults()
        self.fn()
        if self.calls >= 0:
            self.faults += _minor_faults() - before
        self.calls += 1

    def per_call(self):
        return self.faults / max(self.calls, 1)


def _report_faults(name, project, reference, repeat):
    project, reference = _Faults(project), _Faults(reference)
    report(name, project, reference, repeat)
    print(f"#   minor page faults per call over the timed rounds: project {project.per_call():.0f}, "
          f"reference {reference.per_call():.0f}", flush=True)


def _timed_same_size(state, n, quick):
    """No resize, against F.cross_entropy on [N, C, H, W], in this process's allocator state."""
    torch.manual_seed(1)
    side = 256
    pred = torch.randn(n, 21, side, side)
    target = torch.randint(0, 21, (n, side, side))
    target[:, :8] = 250
    repeat = 3 if quick else 7
    for threads in (1,) if quick else (1, 4):
        tail = f"[{n}, 21, {side}, {side}], {threads} thread{'s' if threads > 1 else ''}, memory {state}"
        with torch_threads(threads):
            with torch.no_grad():
                for reduction in ("none", "mean"):
                    _report_faults(f"cross_entropy2d {reduction}, forward, no resize, {tail}",
                                   lambda r=reduction: mw.cross_entropy2d(pred, target, reduction=r),
                                   lambda r=reduction: direct_cross_entropy(pred, target, reduction=r), repeat)
            x = pred.clone().requires_grad_()

            def backward(fn):
                def step():
                    x.grad = None
                    fn(x, target, reduction="mean").backward()
                return step
            _report_faults(f"cross_entropy2d mean, forward and backward, no resize, {tail}",
                           backward(mw.cross_entropy2d), backward(direct_cross_entropy), repeat)


def _child(argv):
    """bench_maskwright.py --memory fresh|held N [--quick]: the lines without a resize at batch N."""
    key, n = argv[argv.index("--memory") + 1:][:2]
    state, how = next((state, how) for state, (k, how) in STATES.items() if k == key)
    if key == "held":
        _hold_freed_memory()
    print(f"# a fresh process, memory {state}: {how}", flush=True)
    _timed_same_size(state, int(n), "--quick" in argv)


if __name__ == "__main__":
    if "--memory" in sys.argv:
        _child(sys.argv)
    else:
        run("--quick" in sys.argv)
