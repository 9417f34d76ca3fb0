"""How much an application's second Python thread (a data loader, a logger) still runs while
the detection training calls work: its progress during back-to-back calls as a share of its
progress while the main thread sleeps. A call that holds the interpreter lock throughout
stalls it near 0 %; one that releases the lock around its tensor work lets it run on."""
import threading
import time

import torch

from bench_boxwright_training import THREADS, gt_boxes, pyramid_anchors
from timing import torch_threads
from wendrel_utils import boxwright as bw


def spin_rate(seconds, work=None):
    """Iterations per second of a spinning Python thread while `work` runs again and again
    (or while the main thread sleeps)."""
    stop = threading.Event()
    count = [0]

    def spin():
        n = 0
        while not stop.is_set():
            n += 1
        count[0] = n

    thread = threading.Thread(target=spin)
    start = time.perf_counter()
    thread.start()
    if work is None:
        time.sleep(seconds)
    else:
        while time.perf_counter() - start < seconds:
            work()
    elapsed = time.perf_counter() - start
    stop.set()
    thread.join()
    return count[0] / elapsed


def run(quick):
    seconds = 0.6 if quick else 2.0
    g = torch.Generator().manual_seed(0)
    anchors, ends = pyramid_anchors()
    n = anchors.shape[0]
    B, C, M = 2, 90, 30
    gt = gt_boxes(g, 100)
    ann = torch.stack([gt_boxes(g, M) for _ in range(B)])
    cls = torch.rand(B, n, C, generator=g).mul_(0.3)
    reg = torch.randn(B, n, 4, generator=g) * 0.1
    a3 = anchors.unsqueeze(0)
    gt50 = gt_boxes(g, 50)
    x = torch.rand(1024, 1024, generator=g)
    calls = {
        "torch.mm 1024x1024 (a library call that releases the lock)": lambda: torch.mm(x, x),
        "criterion": lambda: bw.criterion(cls, reg, a3, ann),
        "calc_iou_loss": lambda: bw.calc_iou_loss(anchors, gt),
        "ATSS": lambda: bw.ATSS(anchors, gt50, ends),
    }
    # The calls' own threads at each count, and one more core for the spinning thread.
    for threads in THREADS:
        with torch_threads(threads):
            idle = spin_rate(seconds)
            for name, call in calls.items():
                call()  # warm-up
                busy = spin_rate(seconds, call)
                print(f"{name} GIL @ {threads} thread{'s' if threads > 1 else ''}: second thread at "
                      f"{100 * busy / idle:.0f}% of its idle rate", flush=True)
