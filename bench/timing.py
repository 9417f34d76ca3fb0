"""Shared timing for the benchmark runners.

The two sides of a comparison alternate round by round (project, reference, project, ...), so
that a burst of load on the machine falls on both; each line gives the medians of the rounds
with their spread (min-max), and the ratio of the medians.
"""
import contextlib
import statistics
import time


def _once(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number * 1e3


def interleaved_ms(project, reference, repeat=5, number=1, warm_up=True):
    """Times both callables in alternating rounds; returns the two lists of round times (ms)."""
    if warm_up:  # first-call costs (imports, allocator) are not what is measured
        project()
        reference()
    # Which side goes first alternates too (A B, B A, ...): neither always runs on a cache the
    # other has just warmed.
    xs, ys = [], []
    for r in range(repeat):
        if r % 2 == 0:
            xs.append(_once(project, number))
            ys.append(_once(reference, number))
        else:
            ys.append(_once(reference, number))
            xs.append(_once(project, number))
    return xs, ys


def best_ms(fn, repeat=5, number=1):
    """The median round time of one callable alone (ms)."""
    fn()
    return statistics.median(_once(fn, number) for _ in range(repeat))


def report(name, project, reference, repeat=5, number=1, warm_up=True):
    """Times both callables on the same inputs and prints one ratio line. Without the warm-up
    (for steps too long to run twice) the first round counts."""
    xs, ys = interleaved_ms(project, reference, repeat, number, warm_up)
    x, y = statistics.median(xs), statistics.median(ys)
    print(f"{name}: project {x:.3f} ms ({min(xs):.3f}-{max(xs):.3f}), "
          f"reference {y:.3f} ms ({min(ys):.3f}-{max(ys):.3f}), ratio {y / x:.2f}", flush=True)
    return x, y


@contextlib.contextmanager
def torch_threads(n=2):
    """PyTorch held to n threads, the machine's share: more threads only oversubscribe it."""
    import torch

    before = torch.get_num_threads()
    torch.set_num_threads(n)
    try:
        yield
    finally:
        torch.set_num_threads(before)
