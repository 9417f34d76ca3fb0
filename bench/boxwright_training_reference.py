"""Detection training written out in plain PyTorch, step for step: what the tests check the
module's results and errors against, and what the benchmarks time it against.

Anchors are rows (y1, x1, y2, x2), boxes rows (x1, y1, x2, y2, class); a padding row of an
annotation tensor has the class -1.
"""
import gc

import numpy as np
import torch
from torchvision.ops.boxes import batched_nms

def calc_iou_loss(a, b):
    area = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    iw = torch.min(torch.unsqueeze(a[:, 3], dim=1), b[:, 2]) - torch.max(torch.unsqueeze(a[:, 1], 1), b[:, 0])
    ih = torch.min(torch.unsqueeze(a[:, 2], dim=1), b[:, 3]) - torch.max(torch.unsqueeze(a[:, 0], 1), b[:, 1])
    iw = torch.clamp(iw, min=0)
    ih = torch.clamp(ih, min=0)
    ua = torch.unsqueeze((a[:, 2] - a[:, 0]) * (a[:, 3] - a[:, 1]), dim=1) + area - iw * ih
    ua = torch.clamp(ua, min=1e-8)
    intersection = iw * ih
    return intersection / ua


def topk_l2_distance(anchor, gt, topk=9):
    if anchor.shape[0] < topk:
        topk = anchor.shape[0]
    anchor_cx = (anchor[:, 3] + anchor[:, 1]) / 2
    anchor_cy = (anchor[:, 2] + anchor[:, 0]) / 2
    gt_cx = (gt[:, 2] + gt[:, 0]) / 2
    gt_cy = (gt[:, 3] + gt[:, 1]) / 2
    anchor_gt_dist = torch.sqrt((gt_cx - anchor_cx) ** 2 + (gt_cy - anchor_cy) ** 2)
    _, index = torch.topk(anchor_gt_dist, topk, largest=False)
    return index


def get_adaptive_pos_index(anchors, gt, num_per_pyramid, topk=9):
    candidate_anchor, candidate_index = [], []
    for i in range(len(num_per_pyramid)):
        if i == 0:
            offset, anchor = 0, anchors[:num_per_pyramid[0]]
        else:
            offset, anchor = num_per_pyramid[i - 1], anchors[num_per_pyramid[i - 1]:num_per_pyramid[i]]
        index = topk_l2_distance(anchor, gt, topk)
        candidate_anchor.append(anchor[index])
        candidate_index.append(index + offset)
    candidate_anchor = torch.cat(candidate_anchor, 0)
    candidate_index = torch.cat(candidate_index, 0)
    iou = calc_iou_loss(candidate_anchor, gt)
    iou_th = iou.mean() + iou.std()
    candidate_pos = (iou > iou_th).flatten()
    return candidate_index[candidate_pos]


def atss(anchors, gt, num_per_pyramid, topk=9):
    pos_index = []
    for g in gt:
        pos_index.append(get_adaptive_pos_index(anchors, g.unsqueeze(0), num_per_pyramid, topk))
    return torch.cat(pos_index, 0)


def atss_batched(anchors, gt, num_per_pyramid, topk=9):
    """ATSS over all boxes at once, as a competent PyTorch user writes it: one distance matrix
    and one top-k per level, one IoU of every box with its candidates, one threshold per box."""
    g = gt[:, :4]
    gcx, gcy = (g[:, 2] + g[:, 0]) / 2, (g[:, 3] + g[:, 1]) / 2
    idx = []
    for i, end in enumerate(num_per_pyramid):
        off = 0 if i == 0 else num_per_pyramid[i - 1]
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


def criterion(classifications, regressions, anchors, annotations, **kwargs):
    alpha, gamma = 0.25, 2.0
    batch_size = classifications.shape[0]
    classification_losses, regression_losses = [], []
    anchor = anchors[0]
    dtype = anchors.dtype
    anchor_widths = anchor[:, 3] - anchor[:, 1]
    anchor_heights = anchor[:, 2] - anchor[:, 0]
    anchor_ctr_x = anchor[:, 1] + 0.5 * anchor_widths
    anchor_ctr_y = anchor[:, 0] + 0.5 * anchor_heights
    for j in range(batch_size):
        classification = classifications[j]
        regression = regressions[j]
        bbox_annotation = annotations[j]
        bbox_annotation = bbox_annotation[bbox_annotation[:, 4] != -1]
        classification = torch.clamp(classification, 1e-4, 1.0 - 1e-4)
        if bbox_annotation.shape[0] == 0:
            alpha_factor = 1. - torch.ones_like(classification) * alpha
            focal_weight = alpha_factor * torch.pow(classification, gamma)
            bce = -(torch.log(1.0 - classification))
            cls_loss = focal_weight * bce
            regression_losses.append(torch.tensor(0).to(dtype))
            classification_losses.append(cls_loss.sum())
            continue
        IoU = calc_iou_loss(anchor[:, :], bbox_annotation[:, :4])
        IoU_max, IoU_argmax = torch.max(IoU, dim=1)
        targets = torch.ones_like(classification) * -1
        targets[torch.lt(IoU_max, 0.4), :] = 0
        positive_indices = torch.ge(IoU_max, 0.5)
        num_positive_anchors = positive_indices.sum()
        assigned_annotations = bbox_annotation[IoU_argmax, :]
        targets[positive_indices, :] = 0
        targets[positive_indices, assigned_annotations[positive_indices, 4].long()] = 1
        alpha_factor = torch.ones_like(targets) * alpha
        alpha_factor = torch.where(torch.eq(targets, 1.), alpha_factor, 1. - alpha_factor)
        focal_weight = torch.where(torch.eq(targets, 1.), 1. - classification, classification)
        focal_weight = alpha_factor * torch.pow(focal_weight, gamma)
        bce = -(targets * torch.log(classification) + (1.0 - targets) * torch.log(1.0 - classification))
        cls_loss = focal_weight * bce
        zeros = torch.zeros_like(cls_loss)
        cls_loss = torch.where(torch.ne(targets, -1.0), cls_loss, zeros)
        classification_losses.append(cls_loss.sum() / torch.clamp(num_positive_anchors.to(dtype), min=1.0))
        if positive_indices.sum() > 0:
            assigned_annotations = assigned_annotations[positive_indices, :]
            anchor_widths_pi = anchor_widths[positive_indices]
            anchor_heights_pi = anchor_heights[positive_indices]
            anchor_ctr_x_pi = anchor_ctr_x[positive_indices]
            anchor_ctr_y_pi = anchor_ctr_y[positive_indices]
            gt_widths = assigned_annotations[:, 2] - assigned_annotations[:, 0]
            gt_heights = assigned_annotations[:, 3] - assigned_annotations[:, 1]
            gt_ctr_x = assigned_annotations[:, 0] + 0.5 * gt_widths
            gt_ctr_y = assigned_annotations[:, 1] + 0.5 * gt_heights
            gt_widths = torch.clamp(gt_widths, min=1)
            gt_heights = torch.clamp(gt_heights, min=1)
            targets_dx = (gt_ctr_x - anchor_ctr_x_pi) / anchor_widths_pi
            targets_dy = (gt_ctr_y - anchor_ctr_y_pi) / anchor_heights_pi
            targets_dw = torch.log(gt_widths / anchor_widths_pi)
            targets_dh = torch.log(gt_heights / anchor_heights_pi)
            targets = torch.stack((targets_dy, targets_dx, targets_dh, targets_dw)).t()
            regression_diff = torch.abs(targets - regression[positive_indices, :])
            regression_loss = torch.where(torch.le(regression_diff, 1.0 / 9.0), 0.5 * 9.0 * torch.pow(regression_diff, 2),
                                          regression_diff - 0.5 / 9.0)
            regression_losses.append(regression_loss.mean())
        else:
            regression_losses.append(torch.tensor(0).to(dtype))
    return torch.stack(classification_losses), torch.stack(regression_losses) * 50


def entry(pred, label, **kwargs):
    regression, classification, anchors, _ = pred
    cls_loss, reg_loss = criterion(classification, regression, anchors, label, **kwargs)
    return cls_loss + reg_loss


def bbox_transform(anchors, regression):
    y_centers_a = (anchors[..., 0] + anchors[..., 2]) / 2
    x_centers_a = (anchors[..., 1] + anchors[..., 3]) / 2
    ha = anchors[..., 2] - anchors[..., 0]
    wa = anchors[..., 3] - anchors[..., 1]
    w = regression[..., 3].exp() * wa
    h = regression[..., 2].exp() * ha
    y_centers = regression[..., 0] * ha + y_centers_a
    x_centers = regression[..., 1] * wa + x_centers_a
    ymin = y_centers - h / 2.
    xmin = x_centers - w / 2.
    ymax = y_centers + h / 2.
    xmax = x_centers + w / 2.
    return torch.stack([xmin, ymin, xmax, ymax], dim=2)


def clip_boxes(boxes, img):
    batch_size, num_channels, height, width = img.shape
    boxes[:, :, 0] = torch.clamp(boxes[:, :, 0], min=0)
    boxes[:, :, 1] = torch.clamp(boxes[:, :, 1], min=0)
    boxes[:, :, 2] = torch.clamp(boxes[:, :, 2], max=width - 1)
    boxes[:, :, 3] = torch.clamp(boxes[:, :, 3], max=height - 1)
    return boxes


def empty_record():
    return {"rois": np.array(()), "class_ids": np.array(()), "scores": np.array(())}


def postprocess(image, pred, threshold_cfd, threshold_iou, meta=None, debug=None, collect=True):
    regression, classification, anchors = pred[0].detach(), pred[1].detach(), pred[2].detach()
    transformed_anchors = bbox_transform(anchors, regression)
    transformed_anchors = clip_boxes(transformed_anchors, image)
    scores = torch.max(classification, dim=2, keepdim=True)[0]
    scores_over_thresh = (scores > threshold_cfd)[:, :, 0]
    out = []
    for i in range(image.shape[0]):
        if scores_over_thresh[i].sum() == 0:
            out.append(empty_record())
            continue
        classification_per = classification[i, scores_over_thresh[i, :], ...]
        transformed_anchors_per = transformed_anchors[i, scores_over_thresh[i, :], ...]
        scores_, classes_ = classification_per.max(dim=1)
        anchors_nms_idx = batched_nms(transformed_anchors_per, scores_, classes_, iou_threshold=threshold_iou)
        if anchors_nms_idx.shape[0] != 0:
            out.append({"rois": transformed_anchors_per[anchors_nms_idx, :].detach().cpu().numpy(),
                        "class_ids": classes_[anchors_nms_idx].detach().cpu().numpy(),
                        "scores": scores_[anchors_nms_idx].detach().cpu().numpy()})
        else:
            out.append(empty_record())
    if collect:  # the clean-up belongs to the behaviour: the CUDA cache of the input's device, the collector
        if image.device.type == "cuda":
            with torch.cuda.device(image.device):
                torch.cuda.empty_cache()
        gc.collect()
    return out


def collater(data):
    imgs = [s[0] for s in data]
    annots = [s[1] for s in data]
    metas = [s[2] for s in data]
    imgs = torch.stack(imgs, dim=0)
    max_num_annots = max(len(annot) for annot in annots)
    annot_padded = torch.ones((len(annots), max(max_num_annots, 1), 5)) * -1
    if max_num_annots > 0:
        for idx, annot in enumerate(annots):
            if len(annot) > 0:  # lists and arrays of rows are read as a tensor first
                annot_padded[idx, :len(annot)] = annot if torch.is_tensor(annot) else torch.as_tensor(annot)
    return imgs, annot_padded, metas
