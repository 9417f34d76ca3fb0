"""The network of a run: the backbone built without weights, its weights from the pretrained
backbone file, which may hold a state dict of tensors and nothing else, and the classifier
with two outputs per class."""
import errno
import os
import pickle

import dill
import pytest
import torch

from recognition_support import (BACKBONE_FILE, BACKBONE_PAIR, RECOGNIZER_PAIR, Caught, small_state,
                                  write_backbone_file)
from wendrel_utils import recognition


def first_forward(small_backbone):
    """Stops the run at the network's first forward pass and keeps the network."""
    seen = {}

    def hook(module, inputs):
        seen["model"] = module
        raise Caught

    small_backbone.hook = hook
    return seen


def test_the_network_takes_the_file_weights_and_a_new_classifier(project, backbone_file, small_backbone,
                                                                   tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    seen = first_forward(small_backbone)
    with pytest.raises(Caught):
        recognition.train(project)
    assert small_backbone.calls == [(("tf_efficientnetv2_b3", False), {})]
    model = seen["model"]
    state = small_state()
    for key, value in model.state_dict().items():
        if not key.startswith("classifier."):
            assert torch.equal(value, state[key]), key
    classifier = model.classifier
    assert type(classifier) is torch.nn.Linear
    assert (classifier.in_features, classifier.out_features, classifier.bias is not None) == (256, 4, True)
    assert next(model.parameters()).device.type == "cpu"
    assert os.listdir(backbone_file.parent) == [backbone_file.name]


class Runs:
    """Pickles into a call of os.system."""

    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return os.system, (self.command,)


class StorageThatRuns:
    """Pickles as a tensor storage whose inner bytes call os.system."""

    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return torch.storage._load_from_bytes, (pickle.dumps(Runs(self.command), protocol=2),)


@pytest.mark.parametrize("make", [
    lambda cmd: {"conv_stem.weight": Runs(cmd)},
    lambda cmd: Runs(cmd),
    lambda cmd: {"conv_stem.weight": StorageThatRuns(cmd)},
    lambda cmd: {"x": print},
])
def test_a_backbone_file_that_would_run_code_is_refused(project, cache_dir, small_backbone, tmp_path,
                                                        monkeypatch, make):
    target = tmp_path / "ran"
    write_backbone_file(cache_dir, dill.dumps(make(f"touch {target}")))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(pickle.UnpicklingError, match="state dict of tensors"):
        recognition.train(project)
    assert not target.exists()
    assert not (tmp_path / "recognizer.m").exists()


@pytest.mark.parametrize("change", ["drop_head", "extra_key", "wrong_shape"])
def test_a_state_dict_that_does_not_fit_the_network_ends_the_run(project, cache_dir, small_backbone, tmp_path,
                                                                 monkeypatch, change):
    state = small_state()
    if change == "drop_head":
        del state["classifier.weight"], state["classifier.bias"]
    elif change == "extra_key":
        state["extra.weight"] = torch.zeros(1)
    else:
        state["conv_stem.weight"] = torch.zeros(1, 2, 3)
    write_backbone_file(cache_dir, dill.dumps(state))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError):
        recognition.train(project)
    assert not (tmp_path / "recognizer.m").exists()


def test_a_backbone_file_under_another_pair_is_refused(project, cache_dir, small_backbone, tmp_path, monkeypatch):
    cache_dir.mkdir(parents=True)
    stream = dill.dumps(small_state())
    (cache_dir / ".9F2C71A04E6B4D38B5C0A7E19D3F6B82").write_bytes(stream.replace(*RECOGNIZER_PAIR))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(pickle.UnpicklingError):
        recognition.train(project)


def test_the_backbone_file_restores_every_marker(project, cache_dir, small_backbone, tmp_path, monkeypatch):
    stream = dill.dumps(small_state())
    assert stream.count(BACKBONE_PAIR[0]) > 10  # the pair is used, not only present
    write_backbone_file(cache_dir, stream)
    monkeypatch.chdir(tmp_path)
    seen = first_forward(small_backbone)
    with pytest.raises(Caught):
        recognition.train(project)
    assert torch.equal(seen["model"].conv_stem.weight, small_state()["conv_stem.weight"])


def test_the_missing_backbone_file_is_named_and_explained(project, cache_dir, small_backbone, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        recognition.train(project)
    path = str(cache_dir / BACKBONE_FILE)
    assert info.value.errno == errno.ENOENT and info.value.filename == path
    text = str(info.value)
    assert text.endswith(f": {path!r}")  # where it is looked for, in full
    # what the file is and how to provide it
    for part in ["pretrained backbone file", '"tf_efficientnetv2_b3"', "state dict", "dill",
                 repr(BACKBONE_PAIR[0]), repr(BACKBONE_PAIR[1]), "wendrel_utils/.cache", "put the file"]:
        assert part in text


def test_without_the_backbone_file_the_run_stops_before_training(project, cache_dir, small_backbone, tmp_path,
                                                                 monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        recognition.train(project)
    assert cache_dir.is_dir() and os.listdir(cache_dir) == []
    assert "Epoch=" not in capsys.readouterr().out
    assert not (tmp_path / "recognizer.m").exists()
