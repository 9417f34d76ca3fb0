"""Shared timing for the benchmark runners: best-of-N wall time in milliseconds."""
import time


def best_ms(fn, repeat=5, number=1):
    fn()  # warm-up: first-call costs (imports, allocator) are not what is measured
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best * 1e3


def report(name, project, reference, repeat=5, number=1):
    """Times both callables on the same inputs and prints one ratio line."""
    x = best_ms(project, repeat, number)
    y = best_ms(reference, repeat, number)
    print(f"{name}: project {x:.3f} ms, reference {y:.3f} ms, ratio {y / x:.2f}", flush=True)
    return x, y
