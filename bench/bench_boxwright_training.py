"""Detection training hot paths against plain-PyTorch references of the same behaviour
(bench/boxwright_training_reference.py) and torchvision where it does the same job; the
calls that use the library's threads at 1, 2 and 4 threads, both sides at the same count."""
import torch
from torchvision.ops import box_iou

import boxwright_training_reference as ref
from timing import report, torch_threads
from wendrel_utils import boxwright as bw

THREADS = (1, 2, 4)


# ----------------------------------------------------------------------------------------
def pyramid_anchors(size=512):
    """Anchors (y1, x1, y2, x2) of five levels, 9 per cell, and the running totals."""
    levels, ends, total = [], [], 0
    for stride in (8, 16, 32, 64, 128):
        n = size // stride
        c = (torch.arange(n, dtype=torch.float32) + 0.5) * stride
        cy, cx = torch.meshgrid(c, c, indexing="ij")
        cy, cx = cy.reshape(-1, 1), cx.reshape(-1, 1)
        sides = torch.tensor([s * r for s in (1.0, 1.26, 1.59) for r in (1.0,)] * 3) * stride * 4
        aspect = torch.tensor([0.5] * 3 + [1.0] * 3 + [2.0] * 3)
        hh, ww = sides * aspect.sqrt() / 2, sides / aspect.sqrt() / 2
        lv = torch.stack([cy - hh, cx - ww, cy + hh, cx + ww], 2).reshape(-1, 4)
        levels.append(lv)
        total += lv.shape[0]
        ends.append(total)
    return torch.cat(levels), ends


def gt_boxes(g, m, size=512):
    xy = torch.rand(m, 2, generator=g) * (size - 100)
    wh = torch.rand(m, 2, generator=g) * 90 + 10
    return torch.cat([xy, xy + wh, torch.randint(0, 90, (m, 1), generator=g).float()], 1)


def run(quick):
    g = torch.Generator().manual_seed(0)
    repeat = 3 if quick else 7
    anchors, ends = pyramid_anchors()
    n = anchors.shape[0]  # 49,104
    B, C, M = (2, 90, 30) if quick else (4, 90, 30)

    gt = gt_boxes(g, 100)
    boxes_xy = anchors[:, [1, 0, 3, 2]].contiguous()
    ann = torch.stack([gt_boxes(g, M) for _ in range(B)])
    ann[1, 20:] = -1
    cls = torch.rand(B, n, C, generator=g).mul_(0.3).requires_grad_()
    reg = (torch.randn(B, n, 4, generator=g) * 0.1).requires_grad_()
    a3 = anchors.unsqueeze(0)

    def project():
        c, r = bw.criterion(cls, reg, a3, ann)
        (c + r).sum().backward()

    def reference():
        c, r = ref.criterion(cls, reg, a3, ann)
        (c + r).sum().backward()

    gt50 = gt_boxes(g, 50)
    assert torch.equal(bw.ATSS(anchors, gt50, ends), ref.atss_batched(anchors, gt50, ends))
    for threads in THREADS:
        with torch_threads(threads):
            at = f" @ {threads} thread{'s' if threads > 1 else ''}"
            report("calc_iou_loss 49104x100 vs plain PyTorch" + at, lambda: bw.calc_iou_loss(anchors, gt),
                   lambda: ref.calc_iou_loss(anchors, gt), repeat)
            report("calc_iou_loss 49104x100 vs torchvision box_iou" + at, lambda: bw.calc_iou_loss(anchors, gt),
                   lambda: box_iou(boxes_xy, gt[:, :4]), repeat)
            report(f"Criterion B={B} N={n} C={C} M={M} forward+backward" + at, project, reference, repeat)
            report("ATSS 50 boxes, 5 levels vs batched PyTorch" + at, lambda: bw.ATSS(anchors, gt50, ends),
                   lambda: ref.atss_batched(anchors, gt50, ends), repeat)
            report("ATSS 50 boxes, 5 levels vs box-by-box PyTorch" + at, lambda: bw.ATSS(anchors, gt50, ends),
                   lambda: ref.atss(anchors, gt50, ends), repeat)

    image = torch.zeros(B, 3, 512, 512)
    probs = torch.rand(B, n, C, generator=g) * 0.05  # background: never above the threshold
    for b in range(B):  # 500 candidate anchors per image
        rows = torch.randperm(n, generator=g)[:500]
        probs[b, rows, torch.randint(0, C, (500,), generator=g)] = torch.rand(500, generator=g) * 0.9 + 0.06
    pred = [reg.detach(), probs, a3, []]
    data = [(torch.rand(3, 512, 512, generator=g), gt_boxes(g, int(i % 5) * 3)[:, :5], i) for i in range(16)]
    with torch_threads(2):
        report("postprocess threshold_cfd 0.05 @ 2 threads",
               lambda: bw.postprocess(image, pred, 0.05, 0.5, None, None),
               lambda: ref.postprocess(image, pred, 0.05, 0.5), repeat)
        # The same without the garbage collection, which costs alike on both sides.
        real_gc = bw.gc
        bw.gc = type("NoCollect", (), {"collect": staticmethod(lambda: None)})
        try:
            report("postprocess threshold_cfd 0.05, without gc.collect @ 2 threads",
                   lambda: bw.postprocess(image, pred, 0.05, 0.5, None, None),
                   lambda: ref.postprocess(image, pred, 0.05, 0.5, collect=False), repeat)
        finally:
            bw.gc = real_gc
        report("collater 16 x 3x512x512 @ 2 threads", lambda: bw.collater(data), lambda: ref.collater(data), repeat)
