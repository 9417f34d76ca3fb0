"""The learner methods: one training step of the head, the schedule's step, the confidence of a
batch and the head's weights."""
import copy
import math
import types

import pytest
import torch

from wendrel_utils import boxwright as bw
from wendrel_utils import maskwright as mw

pytestmark = pytest.mark.filterwarnings("ignore:The epoch parameter", "ignore:Detected call of")


@pytest.fixture
def learner(ref):
    torch.manual_seed(0)
    return bw.BaseAL(ref.Detector(), 128, 1e-2, 10, False, None, None)


def head_output(learner, features):
    with torch.no_grad():
        return learner.extractor(features).squeeze(1)


def snapshot(learner):
    return (copy.deepcopy(learner.extractor.state_dict()), copy.deepcopy(learner.optimizer.state_dict()),
            learner.scheduler.state_dict())


@pytest.mark.parametrize("targets", [(3.0, 1.0), (1.0, 3.0), (2.0, 2.0)])
def test_two_image_update_is_the_hinge_of_the_weights_before_the_step(ref, learner, targets):
    features = ref.features(2)
    p = head_output(learner, features)
    t = torch.tensor(targets)
    expected = max(0.0, 1 - math.copysign(1, t[0] - t[1]) * (p[0] - p[1]).item()) if t[0] != t[1] else 1.0
    before = snapshot(learner)[0]
    loss = learner.update(features, t)
    assert loss.dim() == 0 and loss.grad_fn is not None
    assert loss.item() == pytest.approx(expected, rel=1e-6)
    after = learner.extractor.state_dict()
    changed = [k for k in before if not torch.equal(before[k], after[k])]
    if t[0] == t[1]:  # a tie pays the margin and carries no gradient
        assert loss.item() == 1.0 and changed == []
    else:
        assert expected > 0 and changed


def test_three_images_train_on_the_outer_pair_only(ref, learner):
    features = ref.features(3)
    p = head_output(learner, features)
    loss = learner.update(features, torch.tensor([0.0, 100.0, 1.0]))
    assert loss.item() == pytest.approx(ref.loss(p[[0, 2]], torch.tensor([0.0, 1.0])).item(), rel=1e-6)


def test_update_follows_the_plain_steps_over_several_batches(ref, learner):
    head = ref.PlainHead([8, 16])
    head.load_state_dict(learner.extractor.state_dict())
    plain = ref.PlainLearner(head, 1e-2)
    for step in range(6):
        features = ref.features(4 + step % 3, seed=step)
        target = torch.rand(4 + step % 3, generator=torch.Generator().manual_seed(100 + step))
        mine = learner.update(features, target)
        theirs = plain.update(features, target)
        torch.testing.assert_close(mine, theirs)
    for k, v in head.state_dict().items():
        torch.testing.assert_close(learner.extractor.state_dict()[k], v, msg=k)
    moments = learner.optimizer.state_dict()["state"]
    assert len(moments) == 6 and all(int(s["step"]) == 6 for s in moments.values())


def test_one_image_raises_and_changes_nothing(ref, learner):
    learner.update(ref.features(2), torch.tensor([1.0, 0.0]))  # moments exist already
    weights, moments, schedule = snapshot(learner)
    learner.extractor.eval()
    with pytest.raises(ValueError, match="at least two"):
        learner.update(ref.features(1), torch.tensor([1.0]))
    assert learner.extractor.training  # the steps before the loss ran
    for k, v in weights.items():
        assert torch.equal(learner.extractor.state_dict()[k], v)
    after = learner.optimizer.state_dict()["state"]
    for i, s in moments["state"].items():
        for name, value in s.items():
            assert torch.equal(after[i][name], value), name
    assert learner.scheduler.state_dict() == schedule
    assert learner.update(ref.features(2), torch.tensor([0.0, 1.0])).dim() == 0  # still usable


# Each learner with the channel counts of its network's feature list.
LEARNERS = {
    "boxwright.BaseAL": lambda ref: (bw.BaseAL(ref.Detector(), 128, 1e-2, 10, False, None, None), (8, 16)),
    "boxwright.CFDExt": lambda ref: (bw.CFDExt(ref.Detector(), types.SimpleNamespace(
        input_size=128, init_lr=1e-2, epochs=10, pretrained=False)), (8, 16)),
    "maskwright.BaseAL": lambda ref: (mw.BaseAL(ref.FixedSegmenter(), 64, 1e-2, 10, False, None), (4, 5)),
}


@pytest.mark.parametrize("images", [0, 1])
@pytest.mark.parametrize("name", list(LEARNERS))
def test_fewer_than_two_images_raise_in_words_of_the_batch_and_change_nothing(ref, name, images):
    torch.manual_seed(0)
    learner, channels = LEARNERS[name](ref)
    learner.update(ref.features(2, channels), torch.tensor([1.0, 0.0]))  # moments exist already
    weights, moments, schedule = snapshot(learner)
    with pytest.raises(ValueError, match=rf"^update needs at least two images, got {images}$"):
        learner.update(ref.features(images, channels), torch.rand(images))
    for k, v in weights.items():
        assert torch.equal(learner.extractor.state_dict()[k], v), k
    after = learner.optimizer.state_dict()["state"]
    assert after.keys() == moments["state"].keys()
    for i, s in moments["state"].items():
        for key, value in s.items():
            assert torch.equal(after[i][key], value), key
    assert learner.scheduler.state_dict() == schedule
    assert learner.update(ref.features(2, channels), torch.tensor([0.0, 1.0])).dim() == 0  # still usable


def test_update_sends_no_gradient_to_the_features_or_the_application(ref, learner):
    net = torch.nn.Linear(3, 1)
    target = net(torch.rand(4, 3)).squeeze(1)  # the application's own graph
    features = [f.requires_grad_() for f in ref.features(4)]
    learner.update(features, target)
    assert all(f.grad is None for f in features)
    assert all(p.grad is None for p in net.parameters())
    target.sum().backward()  # the application's graph is still whole
    assert net.weight.grad is not None


def test_update_takes_any_iterable_of_maps(ref, learner):
    features = ref.features(4)
    loss = learner.update(iter(features), torch.tensor([1.0, 2.0, 3.0, 4.0]))
    assert loss.dim() == 0
    with pytest.raises(TypeError):
        learner.update(features, [1.0, 2.0, 3.0, 4.0])
    with pytest.raises(AttributeError):
        learner.update([features[0], "map"], torch.zeros(4))


def test_a_criterion_of_the_applications_is_called(ref, learner):
    seen = []

    def criterion(pred, target):
        seen.append(tuple(pred.shape))
        return (pred * 0).sum() + 5.0

    learner.criterion = criterion
    loss = learner.update(ref.features(3), torch.zeros(3))
    assert seen == [(3,)] and loss.item() == 5.0


def test_update_runs_the_head_in_training_mode_after_get_confidence(ref, learner):
    features = ref.features(2)
    learner.get_confidence(features)
    assert not learner.extractor.training
    learner.update(features, torch.tensor([0.0, 1.0]))
    assert learner.extractor.training


def test_get_confidence_is_the_sigmoid_of_the_head_and_changes_nothing(ref, learner):
    learner.update(ref.features(2), torch.tensor([1.0, 0.0]))
    features = ref.features(5, seed=3)
    weights, moments, schedule = snapshot(learner)
    expected = torch.sigmoid(head_output(learner, features)).unsqueeze(1)
    first = learner.get_confidence(features)
    second = learner.get_confidence(tuple(features))
    assert first.shape == (5, 1) and not first.requires_grad and first.grad_fn is None
    torch.testing.assert_close(first, expected, rtol=0, atol=0)
    assert torch.equal(first, second)
    assert ((0 < first) & (first < 1)).all()
    for k, v in weights.items():
        assert torch.equal(learner.extractor.state_dict()[k], v)
    assert learner.optimizer.state_dict()["state"].keys() == moments["state"].keys()
    assert learner.scheduler.state_dict() == schedule
    assert torch.is_grad_enabled()


def test_higher_predicted_loss_never_gets_lower_confidence(ref, learner):
    features = ref.features(8, seed=9)
    order_loss = head_output(learner, features).argsort()
    confidence = learner.get_confidence(features).squeeze(1)
    assert (confidence[order_loss].diff() >= 0).all()
    assert learner.get_confidence(ref.features(1)).shape == (1, 1)


def test_get_confidence_leaves_grad_mode_as_it_was_when_the_head_fails(ref, learner):
    with pytest.raises(IndexError):
        learner.get_confidence(ref.features(2)[:1])
    assert torch.is_grad_enabled() and not learner.extractor.training


@pytest.mark.parametrize("epochs", [[7], [7, 2], [0, 10, 3]])
def test_step_sets_the_schedule_epoch_and_its_closed_form_rate(ref, learner, epochs):
    weights = snapshot(learner)[0]
    for e in epochs:
        assert learner.step(e) is None
    e = epochs[-1]
    assert learner.scheduler.last_epoch == e
    lr = 1e-2 * (1 + math.cos(math.pi * e / 10)) / 2
    assert learner.optimizer.param_groups[0]["lr"] == pytest.approx(lr)
    for k, v in weights.items():
        assert torch.equal(learner.extractor.state_dict()[k], v)


def test_update_never_moves_the_schedule(ref, learner):
    learner.update(ref.features(2), torch.tensor([0.0, 1.0]))
    assert learner.scheduler.last_epoch == 0 and learner.optimizer.param_groups[0]["lr"] == 1e-2


def test_state_dict_is_the_heads_own(learner):
    sd = learner.state_dict()
    assert list(sd) == ["feature_1.weight", "feature_1.bias", "feature_2.weight", "feature_2.bias",
                        "regressor.weight", "regressor.bias"]
    assert sd["feature_1.weight"].data_ptr() == learner.extractor.feature_1.weight.data_ptr()


def test_state_dict_round_trips_as_a_head_checkpoint(ref, learner, tmp_path):
    learner.update(ref.features(2), torch.tensor([0.0, 1.0]))
    torch.save({"cfdext_state_dict": learner.state_dict()}, tmp_path / "head.pt")
    again = bw.BaseAL(ref.Detector(), 128, 1e-2, 10, str(tmp_path / "head.pt"), None, None)
    features = ref.features(3, seed=4)
    assert torch.equal(again.get_confidence(features), learner.get_confidence(features))
