"""The training and validation passes: the top-1 count, the progress lines, the epoch
result (loss over samples, accuracy, F1), and the steps against a plain PyTorch loop."""
import copy
import re

import numpy as np
import pytest
import torch
from sklearn.metrics import f1_score
from torch import nn

LINE = {
    "Train": re.compile(r"Epoch=(\d+)/(\d+), Loss=(\S+), \[Train\] - (\d+)% \((\d+\.\d)s\)"),
    "Valid": re.compile(r"Epoch=(\d+)/(\d+), Loss=(\S+), \[Valid\] - (\d+)% - \((\d+\.\d)s\)"),
}


def batches(sizes, features=4, classes=3, seed=0):
    g = torch.Generator().manual_seed(seed)
    return [(torch.randn(n, features, generator=g), torch.randint(0, classes, (n,), generator=g)) for n in sizes]


def progress(out, tag):
    """The progress lines of one pass: each ends in a carriage return, the pass in a line feed."""
    assert out.endswith("\r\n")
    lines = out[:-2].split("\r")
    parsed = [LINE[tag].fullmatch(line) for line in lines]
    assert all(parsed), lines
    return [m.groups() for m in parsed]


@pytest.fixture
def run(run_locals):
    return run_locals


@pytest.mark.parametrize("scores, labels, count", [
    ([[0.1, 0.9], [0.8, 0.2]], [1, 1], 1.0),
    ([[0.1, 0.9], [0.8, 0.2]], [1, 0], 2.0),
    ([[0.1, 0.9], [0.8, 0.2]], [0, 1], 0.0),
    ([[0.3, 0.3, 0.1]], [0], 1.0),  # equal maxima: the lower index
])
def test_cnt_correct(run, scores, labels, count):
    got = run["cnt_correct"](torch.tensor(labels), torch.tensor(scores))
    assert type(got) is float and got == count


def test_cnt_correct_refuses_labels_of_another_count(run):
    with pytest.raises(RuntimeError):
        run["cnt_correct"](torch.tensor([1, 0, 1]), torch.tensor([[0.1, 0.9], [0.8, 0.2]]))


@pytest.mark.parametrize("n, shown", [
    (1, [100]), (3, [0, 33, 100]), (4, [0, 25, 50, 100]), (7, [0, 14, 28, 42, 57, 71, 100]),
])
@pytest.mark.parametrize("tag", ["Train", "Valid"])
def test_progress_percentages(run, capsys, n, shown, tag):
    model = nn.Linear(4, 3)
    loader = batches([2] * n)
    if tag == "Train":
        run["train_epoch"](model, loader, nn.CrossEntropyLoss(), torch.optim.SGD(model.parameters(), lr=0.1), 2, 0)
    else:
        run["valid_epoch"](model, loader, nn.CrossEntropyLoss(), 2, 0)
    lines = progress(capsys.readouterr().out, tag)
    assert [int(line[3]) for line in lines] == shown
    assert {line[:2] for line in lines} == {("3", "1")}  # epoch + 1 / cfg.epochs
    # the pass's time so far, in tenths of a second: never less than the line before
    assert [float(line[4]) for line in lines] == sorted(float(line[4]) for line in lines)


def test_progress_of_a_hundred_batches_takes_the_quotient_first(run, capsys):
    model = nn.Linear(4, 3)
    run["valid_epoch"](model, batches([1] * 100), nn.CrossEntropyLoss(), 0, 0)
    shown = [int(line[3]) for line in progress(capsys.readouterr().out, "Valid")]
    assert (shown[29], shown[57], shown[58], shown[99]) == (28, 56, 57, 100)


class FixedLosses:
    """A criterion whose batch means are given; the scores still carry the gradient."""

    def __init__(self, means):
        self.means = list(means)
        self.grad_enabled = []

    def __call__(self, pred, label):
        self.grad_enabled.append(torch.is_grad_enabled())
        return pred.sum() * 0 + self.means.pop(0)


@pytest.mark.parametrize("tag", ["Train", "Valid"])
def test_loss_is_the_sum_of_batch_means_over_the_samples(run, capsys, tag):
    model = nn.Linear(4, 3)
    criterion = FixedLosses([2.0, 1.0])
    if tag == "Train":
        result = run["train_epoch"](model, batches([8, 8]), criterion, torch.optim.SGD(model.parameters(), lr=0.0),
                                    0, None)
    else:
        result = run["valid_epoch"](model, batches([8, 8]), criterion, 0, None)
    lines = progress(capsys.readouterr().out, tag)
    assert [line[2] for line in lines] == ["0.25000", "0.18750"]
    assert result[0] == 0.1875
    assert criterion.grad_enabled == ([True, True] if tag == "Train" else [False, False])


@pytest.mark.parametrize("tag", ["Train", "Valid"])
def test_accuracy_and_f1_of_the_pass(run, capsys, tag):
    model = nn.Linear(4, 3)
    loader = batches([5, 5, 3], seed=7)
    with torch.no_grad():
        pred = torch.cat([model(x) for x, _ in loader]).argmax(-1).numpy()
    truth = torch.cat([y for _, y in loader]).numpy()
    if tag == "Train":
        result = run["train_epoch"](model, loader, nn.CrossEntropyLoss(), torch.optim.SGD(model.parameters(), lr=0.0),
                                    0, 0)
    else:
        result = run["valid_epoch"](model, loader, nn.CrossEntropyLoss(), 0, 0)
    assert len(result) == 4
    assert result[1] == pytest.approx(np.mean(pred == truth))
    assert result[2] == pytest.approx(f1_score(truth, pred, average="macro"))
    assert result[3] == pytest.approx(f1_score(truth, pred, average="weighted"))


def test_training_pass_matches_a_plain_pytorch_loop(run, capsys):
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Dropout(0.0), nn.Linear(8, 3))
    reference = copy.deepcopy(model)
    loader = batches([4, 4, 4, 2], seed=3)
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-2, amsgrad=True)
    result = run["train_epoch"](model, loader, nn.CrossEntropyLoss(), optimizer, 0, 0)

    ref_optimizer = torch.optim.Adam(reference.parameters(), lr=1e-2, amsgrad=True)
    criterion = nn.CrossEntropyLoss()
    loss_sum = 0.0
    for x, y in loader:
        ref_optimizer.zero_grad()
        loss = criterion(reference(x), y)
        loss_sum += loss.item()
        loss.backward()
        ref_optimizer.step()
    for a, b in zip(model.parameters(), reference.parameters()):
        assert torch.equal(a, b)
        assert torch.equal(a.grad, b.grad)  # the last batch's gradients stay
    assert result[0] == loss_sum / 14
    assert model.training


def test_validation_pass_changes_nothing_and_leaves_eval_mode(run, capsys):
    model = nn.Sequential(nn.Linear(4, 8), nn.BatchNorm1d(8), nn.Linear(8, 3))
    before = copy.deepcopy(model.state_dict())
    run["valid_epoch"](model, batches([4, 4]), nn.CrossEntropyLoss(), 0, 0)
    assert not model.training
    for key, value in model.state_dict().items():
        assert torch.equal(value, before[key])
    assert all(p.grad is None for p in model.parameters())


@pytest.mark.parametrize("tag", ["Train", "Valid"])
def test_an_empty_loader_writes_one_empty_line_and_fails(run, capsys, tag):
    model = nn.Linear(4, 3)
    with pytest.raises(ZeroDivisionError):
        if tag == "Train":
            run["train_epoch"](model, [], nn.CrossEntropyLoss(), torch.optim.SGD(model.parameters(), lr=0.1), 0, 0)
        else:
            run["valid_epoch"](model, [], nn.CrossEntropyLoss(), 0, 0)
    assert capsys.readouterr().out == "\n"


def test_a_non_finite_loss_is_counted_like_any_other(run, capsys):
    model = nn.Linear(4, 3)
    result = run["valid_epoch"](model, batches([2]), FixedLosses([float("nan")]), 0, 0)
    assert np.isnan(result[0])
    assert "Loss=nan" in capsys.readouterr().out


@pytest.mark.parametrize("name, count", [("train_epoch", 5), ("valid_epoch", 4), ("cnt_correct", 1)])
def test_argument_counts(run, name, count):
    with pytest.raises(TypeError):
        run[name](*([None] * count))
