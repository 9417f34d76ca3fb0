"""What the kit promises, seen through the modules: devices checked on every machine, and
CPython's texts for bad calls."""
import numpy as np
import pytest
import torch

from wendrel_utils import classification as cl
from wendrel_utils import recognition


class Features(torch.nn.Module):
    def forward(self, x):
        return None, x[:, None, None, None].float()


def loader():
    return [(torch.arange(2), None), (torch.arange(2, 4), None)]


@pytest.mark.parametrize("device", ["banana", "cuda:x", 2.5])
def test_a_device_torch_refuses_fails_in_the_confidence_learner(device):
    with pytest.raises(Exception) as expected:
        torch.device(device)
    learner = cl.BaseAL(loader(), device)
    with pytest.raises(type(expected.value)) as ours:
        learner.update(Features())
    assert str(ours.value) == str(expected.value)
    learner.precomputed = {"b": np.zeros(1), "c": np.ones((1, 1)), "lb": 0.0, "ub": 1.0}
    with pytest.raises(type(expected.value)):
        learner.get_confidence(Features(), torch.arange(1))


@pytest.mark.skipif(torch.cuda.is_available(), reason="CUDA present: the batches move to the device")
@pytest.mark.parametrize("device", ["cuda", "cuda:0", 0, "cpu"])
def test_a_valid_device_runs_on_the_processor_without_cuda(device):
    stats = cl.BaseAL(loader(), device).update(Features())
    assert set(stats) == {"b", "c", "lb", "ub"}


def train(path_yml, /):  # the same signature in Python: its error is the oracle
    pass


def test_train_names_its_positional_only_parameter_as_cpython_does():
    with pytest.raises(TypeError) as python:
        train(path_yml="p.yml")
    with pytest.raises(TypeError) as ours:
        recognition.train(path_yml="p.yml")
    assert str(ours.value) == str(python.value)
    assert str(ours.value) == "train() got some positional-only arguments passed as keyword arguments: 'path_yml'"
