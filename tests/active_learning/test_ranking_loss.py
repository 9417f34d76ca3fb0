"""The pairwise ranking loss: mirror pairs, signed hinges, their mean, and its gradient."""
import pytest
import torch

from wendrel_utils import boxwright as bw

KNOWN = [
    # predicted, true, margin, loss
    ([3.0, 0.0, 0.0, 1.0], [5.0, 0.0, 0.0, 2.0], 1.0, 0.5),  # one pair in order, one tie
    ([0.2, 0.5, 0.9], [1.0, 7.0, 3.0], 1.0, 0.3),  # odd: the middle image takes no part
    ([1.0, 0.0], [0.0, 1.0], 1.0, 2.0),  # order reversed
    ([4.0, 3.0, 2.0, 1.0], [4.0, 3.0, 2.0, 1.0], 1.0, 0.0),
    ([0.0, 0.0, 0.0, 0.0], [1.0, 2.0, 2.0, 1.0], 1.0, 1.0),  # equal predictions: the margin
    ([7.0, 7.0, 7.0, 7.0, 7.0, 7.0], [1.0, 2.0, 3.0, 3.0, 9.0, 0.0], 2.5, 2.5),
    ([0.5, 0.0], [2.0, 1.0], 0.5, 0.0),
    ([0.5, 0.0], [2.0, 1.0], 1.0, 0.5),
    ([0.0, 3.0], [0.0, 1.0], 1.0, 0.0),  # far enough in the true order: no hinge from above
]


@pytest.mark.parametrize("pred, true, margin, expected", KNOWN)
def test_known_answers(pred, true, margin, expected):
    loss = bw._learning_loss(torch.tensor(pred), torch.tensor(true), margin)
    assert loss.dim() == 0 and loss.dtype == torch.float32
    assert loss.item() == pytest.approx(expected, abs=1e-6)


def test_margin_defaults_to_one_and_binds_by_name():
    assert bw._learning_loss.__defaults__ == (1.0,)
    loss = bw._learning_loss(target=torch.tensor([2.0, 1.0]), inputs=torch.tensor([0.5, 0.0]))
    assert loss.item() == 0.5


@pytest.mark.parametrize("middle", [(-100.0, 100.0), (0.0, 0.0), (1e6, -1e6)])
def test_middle_image_of_an_odd_batch_has_no_influence(middle):
    pred = torch.tensor([0.2, middle[0], 0.9])
    true = torch.tensor([1.0, middle[1], 3.0])
    assert bw._learning_loss(pred, true).item() == pytest.approx(0.3)


def test_gradient_reaches_the_predictions_only():
    pred = torch.tensor([1.0, 0.0, 0.0, 5.0], requires_grad=True)
    true = torch.tensor([0.0, 3.0, 3.0, 1.0], requires_grad=True)
    loss = bw._learning_loss(pred, true)
    loss.backward()
    assert true.grad is None
    # pair (0, 3): true sign -1, hinge 1 + (1 - 5) < 0 -> no gradient; pair (1, 2): a tie, none either
    assert pred.grad.tolist() == [0.0, 0.0, 0.0, 0.0]
    pred.grad = None
    swapped = torch.tensor([5.0, 0.0, 0.0, 1.0], requires_grad=True)
    bw._learning_loss(swapped, true).backward()
    # active hinge 1 - (-1)(5 - 1): d/d pred[0] = -s / P = 0.5, d/d pred[3] = -0.5
    assert swapped.grad.tolist() == [0.5, 0.0, 0.0, -0.5]


@pytest.mark.parametrize("batch", [2, 3, 4, 7, 16, 33])
def test_matches_plain_pytorch_with_its_gradient(ref, batch):
    g = torch.Generator().manual_seed(batch)
    pred = torch.randn(batch, generator=g, dtype=torch.float64, requires_grad=True)
    true = torch.randn(batch, generator=g, dtype=torch.float64)
    true[0] = true[-1]  # a tie among the pairs
    for margin in (1.0, 0.25, 3):
        mine = bw._learning_loss(pred, true, margin)
        (g_mine,) = torch.autograd.grad(mine, pred)
        plain = ref.loss(pred, true, margin)
        (g_plain,) = torch.autograd.grad(plain, pred)
        assert mine.dtype == torch.float64
        torch.testing.assert_close(mine, plain)
        torch.testing.assert_close(g_mine, g_plain)


@pytest.mark.parametrize("make", [
    lambda: (torch.rand(6, 1), torch.rand(6)),  # unsqueezed predictions broadcast into a table
    lambda: (torch.rand(6), torch.rand(2)),  # lengths the library can combine
    lambda: (torch.rand(4).double(), torch.rand(4)),
    lambda: (torch.randint(0, 5, (4,)), torch.rand(4)),
], ids=["unsqueezed", "short-target", "float64", "integer"])
def test_library_semantics_are_kept_for_other_shapes_and_types(ref, make):
    pred, true = make()
    mine = bw._learning_loss(pred, true)
    plain = ref.loss(pred, true)
    assert mine.shape == plain.shape and mine.dtype == plain.dtype
    torch.testing.assert_close(mine, plain)


def test_a_tensor_margin_carries_its_own_gradient(ref):
    margin = torch.tensor(2.0, requires_grad=True)
    pred, true = torch.tensor([0.0, 1.0, 3.0, 2.0]), torch.tensor([5.0, 0.0, 0.0, 1.0])
    loss = bw._learning_loss(pred, true, margin)
    loss.backward()
    assert loss.item() == pytest.approx(ref.loss(pred, true, 2.0).item())
    assert margin.grad.item() == pytest.approx(1.0)  # both hinges active


@pytest.mark.parametrize("pred", [torch.tensor([1.0]), torch.zeros(0), torch.tensor(1.0)],
                         ids=["one", "none", "0-d"])
def test_fewer_than_two_predictions_raise_value_error(pred):
    with pytest.raises(ValueError, match="at least two"):
        bw._learning_loss(pred, torch.ones_like(pred))


@pytest.mark.parametrize("args, error", [
    (([1.0, 0.0], torch.zeros(2)), TypeError),
    ((torch.zeros(2), [1.0, 0.0]), TypeError),
    ((torch.zeros(2), torch.tensor(1.0)), TypeError),  # a 0-d target has no length
    ((torch.zeros(4), torch.zeros(6)), RuntimeError),  # 2 pairs against 3
    ((torch.zeros(2), torch.zeros(2), "1"), TypeError),
])
def test_malformed_arguments(args, error):
    with pytest.raises(error):
        bw._learning_loss(*args)
