"""Building the detection learner: the input size and its rounding, the probe pass, the head
with its loss, optimiser and schedule, and the head checkpoint."""
import math
import pickle

import pytest
import torch

from wendrel_utils import boxwright as bw


def build(model, input_size=128, init_lr=1e-3, epochs=10, pretrained=False, model_type=None, backbone=None,
          **kw):
    return bw.BaseAL(model, input_size, init_lr, epochs, pretrained, model_type, backbone, **kw)


ROUNDING = [
    # input_size, backbone, probe batch shape
    (640, "D7x", (1, 3, 512, 512)),  # 2.5 -> 2
    (640, "R50", (1, 3, 640, 640)),
    (640, "d7x", (1, 3, 640, 640)),  # case-sensitive
    ((600, 1000), None, (1, 3, 640, 1024)),
    (576, None, (1, 3, 512, 512)),  # 4.5 -> 4
    (704, None, (1, 3, 768, 768)),  # 5.5 -> 6
    (64, None, (1, 3, 0, 0)),  # half the multiple -> 0
    (65, None, (1, 3, 128, 128)),
    (320, None, (1, 3, 256, 256)),
    (320, "D7x", (1, 3, 256, 256)),
    ([512, 768], None, (1, 3, 512, 768)),  # a list becomes a pair
    ((500, 700, 3), None, (1, 3, 512, 640)),  # items past the second are dropped
    ((300.0, 100.5), None, (1, 3, 256, 128)),
]


@pytest.mark.parametrize("size, backbone, shape", ROUNDING)
def test_input_size_rounding(ref, size, backbone, shape):
    model = ref.FixedDetector()
    build(model, size, backbone=backbone)
    assert model.shapes == [shape]


@pytest.mark.parametrize("size, error", [(True, TypeError), (None, TypeError), ((512,), IndexError)])
def test_input_sizes_that_cannot_be_rounded(ref, size, error):
    model = ref.FixedDetector()
    with pytest.raises(error):
        build(model, size)
    assert model.shapes == [] and model.training  # nothing ran before the rounding


def test_probe_pass_runs_once_under_no_grad_in_eval_mode(ref):
    model = ref.Detector()
    assert model.training
    learner = build(model, 256)
    (call,) = model.calls
    assert call.shape == (1, 3, 256, 256) and call.dtype == torch.float32
    assert not call.grad and not call.training
    assert 0 <= call.x.min() and call.x.max() < 1
    assert not model.training  # left in evaluation mode
    assert torch.is_grad_enabled()
    assert all(p.grad is None for p in model.parameters())
    assert learner.extractor.num_channels == 2


def test_probe_draws_from_the_global_generator_before_the_head_is_made(ref):
    torch.manual_seed(7)
    model = ref.Detector()
    torch.manual_seed(11)
    learner = build(model, 128)
    torch.manual_seed(11)
    probe = torch.rand(1, 3, 128, 128)
    head = ref.PlainHead([8, 16])
    assert torch.equal(model.calls[0].x, probe)
    for k, v in head.state_dict().items():
        assert torch.equal(learner.extractor.state_dict()[k], v), k


def test_channels_come_from_the_probe_not_the_default(ref):
    learner = build(ref.FixedDetector((64, 128, 256, 512, 1024)), 128, f_nodes=32)
    head = learner.extractor
    assert head.num_channels == 5
    assert [getattr(head, f"feature_{i}").in_features for i in range(1, 6)] == [64, 128, 256, 512, 1024]
    assert head.feature_1.out_features == 32 and head.regressor.in_features == 160


def test_learner_attributes(ref):
    learner = build(ref.Detector(), 128, init_lr=0.02, epochs=7, model_type="anything")
    assert list(vars(learner)) == ["extractor", "criterion", "optimizer", "scheduler"]
    assert type(learner.extractor) is bw.CFD and learner.extractor.training
    assert learner.criterion is bw._learning_loss
    opt = learner.optimizer
    assert type(opt) is torch.optim.Adam
    (group,) = opt.param_groups
    assert group["lr"] == 0.02 and group["amsgrad"] is True
    assert group["betas"] == (0.9, 0.999) and group["eps"] == 1e-8 and group["weight_decay"] == 0
    assert [id(p) for p in group["params"]] == [id(p) for p in learner.extractor.parameters()]
    assert opt.state_dict()["state"] == {}
    sch = learner.scheduler
    assert type(sch) is torch.optim.lr_scheduler.CosineAnnealingLR
    assert sch.optimizer is opt and sch.T_max == 7 and sch.eta_min == 0 and sch.last_epoch == 0


def test_names_are_looked_up_when_the_learner_is_built(ref, monkeypatch):
    def other_loss(inputs, target, margin=1.0):
        return inputs.sum()

    events = []
    real_cfd = bw.CFD

    class Collector:
        @staticmethod
        def collect():
            events.append("gc")

    class Model(ref.FixedDetector):
        def forward(self, x):
            events.append("probe")
            return super().forward(x)

    def head(*args):
        events.append("head")
        return real_cfd(*args)

    monkeypatch.setattr(bw, "_learning_loss", other_loss)
    monkeypatch.setattr(bw, "gc", Collector)
    monkeypatch.setattr(bw, "CFD", head)
    learner = build(Model(), 128)
    assert learner.criterion is other_loss
    assert events == ["probe", "gc", "head"]


@pytest.mark.parametrize("model_type", [None, "SegFormer", 3])
def test_model_type_has_no_effect(ref, model_type):
    model = ref.FixedDetector()
    build(model, 500, model_type=model_type)
    assert model.shapes == [(1, 3, 512, 512)]


class NoParameters(torch.nn.Module):
    def forward(self, x):
        return x


class ThreeItems(torch.nn.Module):
    def __init__(self, items):
        super().__init__()
        self.w = torch.nn.Parameter(torch.zeros(1))
        self.items = items

    def forward(self, x):
        return self.items


@pytest.mark.parametrize("model, error", [
    (NoParameters(), StopIteration),
    (ThreeItems((torch.zeros(1), torch.zeros(1), torch.zeros(1))), IndexError),
    (ThreeItems((torch.zeros(1), [1], torch.zeros(1), [])), AttributeError),  # item 1 is no tensor
    (ThreeItems((torch.zeros(1), torch.zeros(1), torch.zeros(1), [torch.zeros(2)])), IndexError),  # 1-d map
    (ThreeItems((torch.zeros(1), torch.zeros(1), torch.zeros(1), 5)), TypeError),
])
def test_malformed_models(model, error):
    with pytest.raises(error):
        build(model, 128)
    assert not model.training or isinstance(model, NoParameters)


# ---- head checkpoint ---------------------------------------------------------------------------------------
def saved(tmp_path, state, name="head.pt", **extra):
    path = tmp_path / name
    torch.save({"epoch": 3, "cfdext_state_dict": state, **extra}, path)
    return path


def weights(channels=(8, 16), f_nodes=128, seed=5):
    torch.manual_seed(seed)
    return bw.CFD(list(channels), f_nodes).state_dict()


def assert_loaded(learner, state):
    for k, v in state.items():
        assert torch.equal(learner.extractor.state_dict()[k], v), k


def test_checkpoint_loads(ref, tmp_path):
    state = weights()
    learner = build(ref.Detector(), pretrained=str(saved(tmp_path, state)))
    assert_loaded(learner, state)
    with open(saved(tmp_path, state, "again.pt"), "rb") as f:  # an open file as well
        assert_loaded(build(ref.Detector(), pretrained=f), state)


@pytest.mark.parametrize("prefix", ["module.", "module.module."])
def test_checkpoint_of_a_wrapped_head_loads_without_module_prefix(ref, tmp_path, prefix):
    state = weights()
    wrapped = {prefix + k: v for k, v in state.items()}
    learner = build(ref.Detector(), pretrained=saved(tmp_path, wrapped))
    assert list(learner.extractor.state_dict()) == list(state)
    assert_loaded(learner, state)


def test_keys_equal_once_stripped_leave_the_later_one(ref, tmp_path):
    state = weights()
    other = weights(seed=6)
    mixed = dict(state)
    mixed["module.feature_1.weight"] = other["feature_1.weight"]
    learner = build(ref.Detector(), pretrained=saved(tmp_path, mixed))
    assert torch.equal(learner.extractor.feature_1.weight, other["feature_1.weight"])
    assert torch.equal(learner.extractor.feature_2.weight, state["feature_2.weight"])


def test_checkpoint_without_the_entry_raises_the_second_key_error(ref, tmp_path):
    path = tmp_path / "head.pt"
    torch.save({"state_dict": weights()}, path)
    with pytest.raises(KeyError, match="cfdext_state_dict") as info:
        build(ref.Detector(), pretrained=path)
    assert isinstance(info.value.__context__, KeyError)  # the first attempt's, as it was handled


def test_checkpoint_of_another_head_raises(ref, tmp_path):
    with pytest.raises(RuntimeError, match="size mismatch"):
        build(ref.Detector(), pretrained=saved(tmp_path, weights(f_nodes=64)))
    with pytest.raises(RuntimeError, match="Missing key"):
        build(ref.Detector(), pretrained=saved(tmp_path, {"module.feature_1.weight": torch.zeros(1)}))


@pytest.mark.parametrize("flag", [True, False])
def test_a_boolean_means_no_checkpoint(ref, monkeypatch, flag):
    def refuse(*a, **k):
        raise AssertionError("no checkpoint may be read")

    monkeypatch.setattr(torch, "load", refuse)
    torch.manual_seed(0)
    learner = build(ref.Detector(), pretrained=flag)
    assert learner.extractor.num_channels == 2


def test_none_is_handed_to_the_loader(ref):
    with pytest.raises(AttributeError, match="seek"):
        build(ref.Detector(), pretrained=None)


def test_missing_checkpoint_file_fails_before_any_load(ref, tmp_path):
    with pytest.raises(FileNotFoundError):
        build(ref.Detector(), pretrained=str(tmp_path / "missing.pt"))


class Planted:
    """An object whose unpickling would run code."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (str(self.path), "w"))


def test_checkpoint_is_read_as_weights_only(ref, tmp_path):
    marker = tmp_path / "ran"
    path = saved(tmp_path, weights(), extra=Planted(marker))
    with pytest.raises(pickle.UnpicklingError):
        build(ref.Detector(), pretrained=path)
    assert not marker.exists()


def test_learning_rate_starts_at_init_lr_and_follows_the_cosine(ref):
    learner = build(ref.Detector(), init_lr=0.1, epochs=4)
    assert learner.optimizer.param_groups[0]["lr"] == 0.1
    assert learner.scheduler.get_last_lr() == [0.1]
    assert math.isclose(learner.scheduler._get_closed_form_lr()[0], 0.1)
