"""Detection training hot paths against plain-PyTorch references of the same behaviour
(and torchvision where it does the same job)."""
import gc

import torch
from torchvision.ops import box_iou
from torchvision.ops.boxes import batched_nms

from timing import report
from wendrel_utils import boxwright as bw


# ----------------------------------------------------------------------------------------
# References, written from the behaviour in plain PyTorch.
def ref_iou(a, b):
    area = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    iw = torch.min(a[:, 3].unsqueeze(1), b[:, 2]) - torch.max(a[:, 1].unsqueeze(1), b[:, 0])
    ih = torch.min(a[:, 2].unsqueeze(1), b[:, 3]) - torch.max(a[:, 0].unsqueeze(1), b[:, 1])
    iw, ih = iw.clamp(min=0), ih.clamp(min=0)
    ua = ((a[:, 2] - a[:, 0]) * (a[:, 3] - a[:, 1])).unsqueeze(1) + area - iw * ih
    return iw * ih / ua.clamp(min=1e-8)


def ref_criterion(classifications, regressions, anchors, annotations):
    cls_losses, reg_losses = [], []
    anchor = anchors[0]
    aw, ah = anchor[:, 3] - anchor[:, 1], anchor[:, 2] - anchor[:, 0]
    acx, acy = anchor[:, 1] + 0.5 * aw, anchor[:, 0] + 0.5 * ah
    for j in range(classifications.shape[0]):
        p = classifications[j].clamp(1e-4, 1 - 1e-4)
        ann = annotations[j][annotations[j][:, 4] != -1]
        iou = ref_iou(anchor, ann[:, :4])
        iou_max, iou_arg = iou.max(dim=1)
        t = torch.ones_like(p) * -1
        t[iou_max < 0.4, :] = 0
        pos = iou_max >= 0.5
        npos = pos.sum()
        assigned = ann[iou_arg]
        t[pos, :] = 0
        t[pos, assigned[pos, 4].long()] = 1
        alpha = torch.where(t == 1, torch.full_like(t, 0.25), torch.full_like(t, 0.75))
        fw = alpha * torch.where(t == 1, 1 - p, p) ** 2
        bce = -(t * torch.log(p) + (1 - t) * torch.log(1 - p))
        loss = torch.where(t != -1, fw * bce, torch.zeros_like(p))
        cls_losses.append(loss.sum() / npos.to(anchors.dtype).clamp(min=1.0))
        if npos > 0:
            a = assigned[pos]
            gw, gh = a[:, 2] - a[:, 0], a[:, 3] - a[:, 1]
            gcx, gcy = a[:, 0] + 0.5 * gw, a[:, 1] + 0.5 * gh
            gw, gh = gw.clamp(min=1), gh.clamp(min=1)
            tg = torch.stack([(gcy - acy[pos]) / ah[pos], (gcx - acx[pos]) / aw[pos],
                              torch.log(gh / ah[pos]), torch.log(gw / aw[pos])]).t()
            d = (tg - regressions[j][pos]).abs()
            reg_losses.append(torch.where(d <= 1 / 9, 4.5 * d ** 2, d - 0.5 / 9).mean())
        else:
            reg_losses.append(torch.tensor(0).to(anchors.dtype))
    return torch.stack(cls_losses), torch.stack(reg_losses) * 50


def ref_topk(anchor, gt, topk):
    topk = min(topk, anchor.shape[0])
    acx, acy = (anchor[:, 3] + anchor[:, 1]) / 2, (anchor[:, 2] + anchor[:, 0]) / 2
    gcx, gcy = (gt[:, 2] + gt[:, 0]) / 2, (gt[:, 3] + gt[:, 1]) / 2
    return torch.topk(((gcx - acx) ** 2 + (gcy - acy) ** 2).sqrt(), topk, largest=False)[1]


def ref_atss(anchors, gt, ends, topk=9):
    out = []
    for g in gt:
        g = g.unsqueeze(0)
        cands, idx = [], []
        for i, end in enumerate(ends):
            off = 0 if i == 0 else ends[i - 1]
            level = anchors[off:end]
            k = ref_topk(level, g[:, :4], topk)
            cands.append(level[k])
            idx.append(k + off)
        iou = ref_iou(torch.cat(cands), g)
        out.append(torch.cat(idx)[(iou > iou.mean() + iou.std()).flatten()])
    return torch.cat(out)


def ref_atss_batched(anchors, gt, ends, topk=9):
    """ATSS over all boxes at once, as a competent PyTorch user writes it: one distance matrix
    and one top-k per level, one IoU of every box with its candidates, one threshold per box."""
    g = gt[:, :4]
    gcx, gcy = (g[:, 2] + g[:, 0]) / 2, (g[:, 3] + g[:, 1]) / 2
    idx = []
    for i, end in enumerate(ends):
        off = 0 if i == 0 else ends[i - 1]
        level = anchors[off:end]
        acx, acy = (level[:, 3] + level[:, 1]) / 2, (level[:, 2] + level[:, 0]) / 2
        d = ((gcx[:, None] - acx[None]) ** 2 + (gcy[:, None] - acy[None]) ** 2).sqrt()
        idx.append(torch.topk(d, min(topk, level.shape[0]), dim=1, largest=False)[1] + off)
    idx = torch.cat(idx, 1)  # [G, levels * k]
    a = anchors[idx]  # [G, K, 4] as (y1, x1, y2, x2)
    area = ((g[:, 2] - g[:, 0]) * (g[:, 3] - g[:, 1]))[:, None]
    iw = (torch.min(a[..., 3], g[:, None, 2]) - torch.max(a[..., 1], g[:, None, 0])).clamp(min=0)
    ih = (torch.min(a[..., 2], g[:, None, 3]) - torch.max(a[..., 0], g[:, None, 1])).clamp(min=0)
    ua = (a[..., 2] - a[..., 0]) * (a[..., 3] - a[..., 1]) + area - iw * ih
    iou = iw * ih / ua.clamp(min=1e-8)
    keep = iou > (iou.mean(1, keepdim=True) + iou.std(1, keepdim=True))
    return idx[keep]


def ref_postprocess(image, pred, threshold_cfd, threshold_iou, collect=True):
    reg, cls, anchors = (t.detach() for t in pred[:3])
    a = anchors
    ha, wa = a[..., 2] - a[..., 0], a[..., 3] - a[..., 1]
    yc, xc = reg[..., 0] * ha + (a[..., 0] + a[..., 2]) / 2, reg[..., 1] * wa + (a[..., 1] + a[..., 3]) / 2
    h, w = reg[..., 2].exp() * ha, reg[..., 3].exp() * wa
    boxes = torch.stack([xc - w / 2, yc - h / 2, xc + w / 2, yc + h / 2], 2)
    H, W = image.shape[2:]
    boxes[:, :, 0].clamp_(min=0)
    boxes[:, :, 1].clamp_(min=0)
    boxes[:, :, 2].clamp_(max=W - 1)
    boxes[:, :, 3].clamp_(max=H - 1)
    mask = (cls.max(dim=2, keepdim=True)[0] > threshold_cfd)[:, :, 0]
    out = []
    for i in range(image.shape[0]):
        s, c = cls[i, mask[i]].max(dim=1)
        b = boxes[i, mask[i]]
        keep = batched_nms(b, s, c, iou_threshold=threshold_iou)
        out.append({"rois": b[keep].cpu().numpy(), "class_ids": c[keep].cpu().numpy(),
                    "scores": s[keep].cpu().numpy()})
    if collect:  # the clean-up belongs to the behaviour (the cache is only emptied on CUDA)
        gc.collect()
    return out


def ref_collater(data):
    imgs = torch.stack([s[0] for s in data])
    boxes = [s[1] for s in data]
    m = max(len(b) for b in boxes)
    ann = torch.ones((len(boxes), max(m, 1), 5)) * -1
    for i, b in enumerate(boxes):
        if len(b):
            ann[i, :len(b)] = b
    return imgs, ann, [s[2] for s in data]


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
    torch.set_num_threads(2)  # the machine's share; more threads only oversubscribe it
    g = torch.Generator().manual_seed(0)
    repeat = 2 if quick else 5
    anchors, ends = pyramid_anchors()
    n = anchors.shape[0]  # 49,104
    B, C, M = (2, 90, 30) if quick else (4, 90, 30)

    gt = gt_boxes(g, 100)
    boxes_xy = anchors[:, [1, 0, 3, 2]].contiguous()
    report("calc_iou_loss 49104x100 vs plain PyTorch", lambda: bw.calc_iou_loss(anchors, gt),
           lambda: ref_iou(anchors, gt), repeat)
    report("calc_iou_loss 49104x100 vs torchvision box_iou", lambda: bw.calc_iou_loss(anchors, gt),
           lambda: box_iou(boxes_xy, gt[:, :4]), repeat)

    ann = torch.stack([gt_boxes(g, M) for _ in range(B)])
    ann[1, 20:] = -1
    cls = torch.rand(B, n, C, generator=g).mul_(0.3).requires_grad_()
    reg = (torch.randn(B, n, 4, generator=g) * 0.1).requires_grad_()
    a3 = anchors.unsqueeze(0)

    def project():
        c, r = bw.criterion(cls, reg, a3, ann)
        (c + r).sum().backward()

    def reference():
        c, r = ref_criterion(cls, reg, a3, ann)
        (c + r).sum().backward()

    report(f"Criterion B={B} N={n} C={C} M={M} forward+backward", project, reference, repeat)

    gt50 = gt_boxes(g, 50)
    assert torch.equal(bw.ATSS(anchors, gt50, ends), ref_atss_batched(anchors, gt50, ends))
    report("ATSS 50 boxes, 5 levels vs batched PyTorch", lambda: bw.ATSS(anchors, gt50, ends),
           lambda: ref_atss_batched(anchors, gt50, ends), repeat)
    report("ATSS 50 boxes, 5 levels vs box-by-box PyTorch", lambda: bw.ATSS(anchors, gt50, ends),
           lambda: ref_atss(anchors, gt50, ends), repeat)

    image = torch.zeros(B, 3, 512, 512)
    probs = torch.rand(B, n, C, generator=g) * 0.05  # background: never above the threshold
    for b in range(B):  # 500 candidate anchors per image
        rows = torch.randperm(n, generator=g)[:500]
        probs[b, rows, torch.randint(0, C, (500,), generator=g)] = torch.rand(500, generator=g) * 0.9 + 0.06
    pred = [reg.detach(), probs, a3, []]
    report("postprocess threshold_cfd 0.05", lambda: bw.postprocess(image, pred, 0.05, 0.5, None, None),
           lambda: ref_postprocess(image, pred, 0.05, 0.5), repeat)
    # The same without the garbage collection, which costs alike on both sides.
    real_gc = bw.gc
    bw.gc = type("NoCollect", (), {"collect": staticmethod(lambda: None)})
    try:
        report("postprocess threshold_cfd 0.05, without gc.collect",
               lambda: bw.postprocess(image, pred, 0.05, 0.5, None, None),
               lambda: ref_postprocess(image, pred, 0.05, 0.5, collect=False), repeat)
    finally:
        bw.gc = real_gc

    data = [(torch.rand(3, 512, 512, generator=g), gt_boxes(g, int(i % 5) * 3)[:, :5], i) for i in range(16)]
    report("collater 16 x 3x512x512", lambda: bw.collater(data), lambda: ref_collater(data), repeat)
