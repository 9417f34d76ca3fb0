"""The learner built from a configuration object: each setting read when it is used, the size
taken as it is, and no state_dict."""
import pytest
import torch

from wendrel_utils import boxwright as bw


class Cfg:
    """Counts every read of its settings, in order; a setting left out is missing."""

    def __init__(self, **settings):
        object.__setattr__(self, "settings", settings)
        object.__setattr__(self, "reads", [])

    def __getattr__(self, name):
        settings = object.__getattribute__(self, "settings")
        if name not in settings:
            raise AttributeError(name)
        object.__getattribute__(self, "reads").append(name)
        return settings[name]


def cfg(**changes):
    settings = dict(input_size=128, init_lr=1e-3, epochs=5, pretrained=False)
    settings.update(changes)
    return Cfg(**{k: v for k, v in settings.items() if v is not MISSING})


MISSING = object()


@pytest.mark.parametrize("size, shape, reads", [
    (512, (1, 3, 512, 512), 3),
    ((500, 700), (1, 3, 500, 700), 2),  # no side is rounded
    ((64, 1), (1, 3, 64, 1), 2),
])
def test_size_is_taken_as_configured(ref, size, shape, reads):
    model = ref.FixedDetector()
    c = cfg(input_size=size)
    bw.CFDExt(model, c)
    assert model.shapes == [shape]
    assert c.reads == ["input_size"] * reads + ["init_lr", "epochs", "pretrained"]


@pytest.mark.parametrize("size", [[500, 700], True, 512.0])
def test_sizes_other_than_an_int_or_a_tuple_fail_at_the_probe(ref, size):
    model = ref.FixedDetector()
    with pytest.raises(TypeError):
        bw.CFDExt(model, cfg(input_size=size))
    assert model.shapes == [] and not model.training


def test_settings_go_to_the_optimiser_and_the_schedule(ref):
    learner = bw.CFDExt(ref.Detector(), cfg(init_lr=0.05, epochs=9), f_nodes=16)
    assert list(vars(learner)) == ["extractor", "criterion", "optimizer", "scheduler"]
    assert learner.extractor.feature_1.out_features == 16
    assert learner.criterion is bw._learning_loss
    group = learner.optimizer.param_groups[0]
    assert group["lr"] == 0.05 and group["amsgrad"] is True
    assert learner.scheduler.T_max == 9 and learner.scheduler.last_epoch == 0


@pytest.mark.parametrize("missing, reads", [
    ("input_size", []),
    ("init_lr", ["input_size"] * 3),
    ("epochs", ["input_size"] * 3 + ["init_lr"]),
    ("pretrained", ["input_size"] * 3 + ["init_lr", "epochs"]),
])
def test_a_missing_setting_fails_where_it_is_read(ref, missing, reads):
    model = ref.FixedDetector()
    c = cfg(**{missing: MISSING})
    with pytest.raises(AttributeError, match=missing):
        bw.CFDExt(model, c)
    assert c.reads == reads
    assert model.training == (missing == "input_size")  # untouched before anything else


def test_pretrained_is_read_twice_and_loaded(ref, tmp_path):
    torch.manual_seed(4)
    state = bw.CFD([8, 16]).state_dict()
    path = tmp_path / "head.pt"
    torch.save({"cfdext_state_dict": {"module." + k: v for k, v in state.items()}}, path)
    c = cfg(pretrained=str(path))
    learner = bw.CFDExt(ref.Detector(), c)
    assert c.reads[-2:] == ["pretrained", "pretrained"]
    for k, v in state.items():
        assert torch.equal(learner.extractor.state_dict()[k], v)


def test_pretrained_none_goes_to_the_loader_after_the_schedule(ref):
    c = cfg(pretrained=None)
    with pytest.raises(AttributeError, match="seek"):
        bw.CFDExt(ref.Detector(), c)
    assert c.reads[-3:] == ["epochs", "pretrained", "pretrained"]


def test_changing_cfg_afterwards_has_no_effect(ref):
    c = cfg(init_lr=0.5)
    learner = bw.CFDExt(ref.Detector(), c)
    c.settings["init_lr"] = 0.1
    assert learner.optimizer.param_groups[0]["lr"] == 0.5


@pytest.mark.filterwarnings("ignore:The epoch parameter", "ignore:Detected call of")
def test_methods_are_the_learners_without_state_dict(ref):
    learner = bw.CFDExt(ref.Detector(), cfg())
    features = ref.features(4)
    assert learner.update(features, torch.tensor([1.0, 2.0, 3.0, 4.0])).dim() == 0
    assert learner.get_confidence(features).shape == (4, 1)
    assert learner.step(2) is None and learner.scheduler.last_epoch == 2
    assert not hasattr(bw.CFDExt, "state_dict")
    with pytest.raises(AttributeError, match="state_dict"):
        learner.state_dict()
