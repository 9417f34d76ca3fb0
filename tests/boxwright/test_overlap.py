"""The anchor/box IoU matrix and the adaptive choice of positive anchors."""
import pytest
import torch
from torchvision.ops import box_iou

from wendrel_utils import boxwright as bw
from timing import torch_threads


def iou(anchor, box):
    return bw.calc_iou_loss(torch.tensor([anchor], dtype=torch.float32), torch.tensor([box], dtype=torch.float32))


@pytest.mark.parametrize("anchor, box, expected", [
    ((0, 0, 10, 20), (0, 0, 20, 10), 1.0),       # same rectangle, columns swapped
    ((0, 0, 10, 20), (0, 0, 10, 20), 1 / 3),
    ((0, 0, 10, 10), (20, 20, 30, 30), 0.0),     # disjoint
    ((0, 0, 10, 10), (10, 0, 20, 10), 0.0),      # a shared edge
    ((5, 5, 5, 5), (5, 5, 5, 5), 0.0),           # zero area: the union floor
    ((0, 0, 10, 10), (0, 0, 10, 10, 3), 1.0),    # a class column is not read
])
def test_calc_iou_loss_known_values(anchor, box, expected):
    assert iou(anchor, box).item() == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("dtype, grad", [(torch.float32, False), (torch.float64, False), (torch.float32, True)])
def test_calc_iou_loss_against_torchvision(dtype, grad):
    g = torch.Generator().manual_seed(3)
    xy = torch.rand(300, 2, generator=g, dtype=dtype) * 100
    wh = torch.rand(300, 2, generator=g, dtype=dtype) * 40 + 1
    boxes = torch.cat([xy, xy + wh], 1)  # x1, y1, x2, y2
    anchors = boxes[:, [1, 0, 3, 2]].clone().requires_grad_(grad)
    gt = boxes[:37]
    out = bw.calc_iou_loss(anchors, gt)
    assert out.shape == (300, 37) and out.dtype == dtype
    torch.testing.assert_close(out.detach(), box_iou(boxes, gt))
    if grad:
        assert out.requires_grad


def test_topk_l2_distance_orders_nearest_first():
    # Anchor centres at x = 0, 10, 20, 30 (all y = 5); the box centre at x = 21.
    anchors = torch.tensor([[0.0, x - 5, 10.0, x + 5] for x in (0, 10, 20, 30)])
    box = torch.tensor([[16.0, 0.0, 26.0, 10.0, 1.0]])
    assert bw.topk_l2_distance(anchors, box, 3).tolist() == [2, 3, 1]
    out = bw.topk_l2_distance(anchors, box)  # fewer rows than the default 9
    assert out.dtype == torch.int64 and out.tolist() == [2, 3, 1, 0]
    empty = bw.topk_l2_distance(torch.zeros(0, 4), box)
    assert empty.dtype == torch.int64 and empty.shape == (0,)


def _grid(step, size, n):
    """Anchors (y1, x1, y2, x2) of side `size` centred on an n x n grid of `step`."""
    return [[y * step + step / 2 - size / 2, x * step + step / 2 - size / 2,
             y * step + step / 2 + size / 2, x * step + step / 2 + size / 2] for y in range(n) for x in range(n)]


LEVELS = torch.tensor(_grid(8, 8, 4) + _grid(16, 16, 2))  # 16 + 4 anchors
ENDS = [16, 20]


def test_adaptive_positives_known_answer():
    # The box covers the level-0 anchor at (8..16, 8..16) exactly; candidates are the three
    # nearest of each level: IoUs 1, 0, 0 on level 0 and 0.25, 0, 0 on level 1.
    gt = torch.tensor([[8.0, 8.0, 16.0, 16.0, 0.0]])
    assert bw.get_adaptive_pos_index(LEVELS, gt, ENDS, 3).tolist() == [5]
    # A box between four level-0 anchors is matched by the level-1 anchor that holds it.
    gt = torch.tensor([[4.0, 4.0, 12.0, 12.0, 0.0]])
    assert bw.get_adaptive_pos_index(LEVELS, gt, ENDS, 4).tolist() == [16]


def test_atss_concatenates_per_box_and_repeats_shared_positives():
    gt = torch.tensor([[8.0, 8.0, 16.0, 16.0, 0.0], [8.0, 8.0, 16.0, 16.0, 2.0], [4.0, 4.0, 12.0, 12.0, -1.0]])
    out = bw.ATSS(LEVELS, gt, ENDS, 3)
    assert out.dtype == torch.int64
    single = [bw.get_adaptive_pos_index(LEVELS, gt[i:i + 1], ENDS, 3).tolist() for i in range(3)]
    assert out.tolist() == single[0] + single[1] + single[2]
    assert single[0] == single[1] == [5]


def test_adaptive_threshold_edge_cases():
    gt = torch.tensor([[100.0, 100.0, 110.0, 110.0]])
    # Every candidate misses the box: threshold 0, nothing exceeds it.
    assert bw.get_adaptive_pos_index(LEVELS, gt, ENDS).tolist() == []
    # A single candidate: the sample deviation is NaN and nothing is chosen.
    one = torch.tensor([[0.0, 0.0, 10.0, 10.0]])
    assert bw.get_adaptive_pos_index(one, torch.tensor([[0.0, 0.0, 10.0, 10.0]]), [1]).tolist() == []
    # An empty level contributes no candidate; offsets count from the running totals.
    assert bw.get_adaptive_pos_index(LEVELS, torch.tensor([[8.0, 8.0, 16.0, 16.0]]), [16, 16, 20], 3).tolist() == [5]


@pytest.mark.parametrize("call", [
    lambda: bw.ATSS(LEVELS, torch.zeros(0, 5), ENDS),
    lambda: bw.get_adaptive_pos_index(LEVELS, torch.zeros(1, 4), []),
])
def test_empty_concatenations_fail_in_the_library(call):
    with pytest.raises(ValueError, match="non-empty"):
        call()


@pytest.mark.parametrize("seed, topk", [(0, 9), (1, 4), (2, 30)])
def test_atss_matches_box_by_box_choice_on_random_pyramids(seed, topk):
    g = torch.Generator().manual_seed(seed)
    sizes = [200, 80, 30, 1, 0]
    ends = torch.tensor(sizes).cumsum(0).tolist()
    yx = torch.rand(ends[-1], 2, generator=g, dtype=torch.float64) * 100
    hw = torch.rand(ends[-1], 2, generator=g, dtype=torch.float64) * 30 + 2
    anchors = torch.cat([yx, yx + hw], 1)
    xy = torch.rand(12, 2, generator=g, dtype=torch.float64) * 90
    gt = torch.cat([xy, xy + torch.rand(12, 2, generator=g, dtype=torch.float64) * 25 + 1,
                    torch.zeros(12, 1, dtype=torch.float64)], 1)
    expected = torch.cat([bw.get_adaptive_pos_index(anchors, gt[i:i + 1], ends, topk) for i in range(12)])
    out = bw.ATSS(anchors, gt, ends, topk)
    assert out.dtype == torch.int64 and len(out) > 12
    assert out.tolist() == expected.tolist()


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_calc_iou_loss_same_bits_with_and_without_gradients(dtype):
    g = torch.Generator().manual_seed(5)
    a = (torch.rand(517, 4, generator=g, dtype=dtype) * 50).sort(1).values[:, [0, 1, 2, 3]]
    b = torch.cat([torch.rand(23, 4, generator=g, dtype=dtype) * 50, torch.ones(23, 1, dtype=dtype)], 1)
    b[3] = torch.tensor([10, 10, 5, 5, 1], dtype=dtype)  # negative extents are not clamped
    plain = bw.calc_iou_loss(a, b)
    tracked = bw.calc_iou_loss(a.clone().requires_grad_(), b)
    assert torch.equal(plain, tracked.detach())


def test_calc_iou_loss_propagates_nan_coordinates():
    a = torch.tensor([[0.0, 0.0, 10.0, 10.0], [0.0, float("nan"), 10.0, 10.0]])
    out = bw.calc_iou_loss(a, torch.tensor([[0.0, 0.0, 10.0, 10.0]]))
    assert out[0, 0].item() == 1.0 and torch.isnan(out[1, 0])


def at_threads(n, call):
    with torch_threads(n):
        return call()


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_calc_iou_loss_same_bits_at_every_thread_count(dtype):
    # Enough rows for several blocks of the threads.
    g = torch.Generator().manual_seed(6)
    yx = torch.rand(20_000, 2, generator=g, dtype=dtype) * 500
    a = torch.cat([yx, yx + torch.rand(20_000, 2, generator=g, dtype=dtype) * 60 + 1], 1)
    xy = torch.rand(40, 2, generator=g, dtype=dtype) * 500
    b = torch.cat([xy, xy + torch.rand(40, 2, generator=g, dtype=dtype) * 60 + 1], 1)
    one = at_threads(1, lambda: bw.calc_iou_loss(a, b))
    torch.testing.assert_close(one, box_iou(a[:, [1, 0, 3, 2]], b), rtol=1e-5 if dtype == torch.float32 else 1e-12,
                               atol=0)
    for n in (2, 4):
        assert torch.equal(at_threads(n, lambda: bw.calc_iou_loss(a, b)), one)
