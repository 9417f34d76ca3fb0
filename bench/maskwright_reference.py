"""The segmentation losses written in plain PyTorch: the reference of the benchmark and of the
tests. A prediction is resized when either side differs from the label map's."""
import torch.nn.functional as F
from torch import nn


def plain_cross_entropy2d(pred, target, weight=None, reduction="none", flag_aux=False, list_loss_weight=None):
    bt, ht, wt = target.size()
    temp_target = target.view(-1)

    def prepared(p):
        n, c, h, w = p.size()
        if h != ht or w != wt:
            p = F.interpolate(p, size=(ht, wt), mode="bilinear", align_corners=False)
        return p.transpose(1, 2).transpose(2, 3).contiguous().view(-1, c)

    if flag_aux:
        loss = 0.0
        for head, loss_weight in zip(pred, list_loss_weight):
            loss = loss + F.cross_entropy(prepared(head), temp_target, weight=weight, reduction=reduction,
                                          ignore_index=250) * loss_weight
        return loss
    return F.cross_entropy(prepared(pred), temp_target, weight=weight, reduction=reduction, ignore_index=250)


def direct_cross_entropy(pred, target, weight=None, reduction="none"):
    """What a user writes for a label map of the prediction's own size: the library's cross
    entropy on [N, C, H, W] directly, the per-pixel losses flattened as cross_entropy2d gives
    them."""
    loss = F.cross_entropy(pred, target, weight=weight, reduction=reduction, ignore_index=250)
    return loss.view(-1) if reduction == "none" else loss


class PlainCriterion(nn.Module):
    """One loss per image: the mean of its pixel losses."""

    def __init__(self):
        super().__init__()
        self.criterion = nn.CrossEntropyLoss(reduction="none")

    def forward(self, pred, target):
        return self.criterion(pred, target).mean((1, 2))


def plain_criterion(pred, target):
    return F.cross_entropy(pred, target, reduction="none").mean((1, 2))
