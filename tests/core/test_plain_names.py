"""Every module is importable under its plain name, so its functions and classes pickle by
reference: spawn workers, torch.save, dill."""
import importlib
import pickle
import subprocess
import sys

import dill
import pytest
import torch

MODULES = ["augmentation", "boxwright", "utilities"]


@pytest.mark.parametrize("name", MODULES)
def test_module_enters_its_plain_name(name):
    mod = importlib.import_module("wendrel_utils." + name)
    assert sys.modules[name] is mod


@pytest.mark.parametrize("name, attr", [("boxwright", "collater"), ("boxwright", "Criterion"),
                                        ("boxwright", "calc_iou"), ("boxwright", "PostProcess"),
                                        ("utilities", "get_feature_dim"), ("utilities", "get_refined_model"),
                                        ("augmentation", "select_bbox"), ("augmentation", "Rotate3D")])
def test_functions_and_classes_round_trip_by_reference(name, attr):
    obj = getattr(importlib.import_module("wendrel_utils." + name), attr)
    assert pickle.loads(pickle.dumps(obj)) is obj
    assert dill.loads(dill.dumps(obj)) is obj


def test_plain_name_already_taken_is_left_alone():
    code = ("import sys, types; sys.modules['utilities'] = types.ModuleType('utilities');"
            "from wendrel_utils import utilities; print(sys.modules['utilities'] is utilities)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_criterion_instance_round_trips_through_torch_save(tmp_path):
    from wendrel_utils import boxwright as bw

    path = tmp_path / "criterion.pt"
    torch.save(bw.criterion, path)
    back = torch.load(path, weights_only=False)
    assert type(back) is bw.Criterion
    cls = torch.full((1, 1, 2), 0.2)
    reg = torch.zeros(1, 1, 4)
    anchors = torch.tensor([[[0.0, 0.0, 10.0, 10.0]]])
    ann = torch.tensor([[[0.0, 0.0, 10.0, 10.0, 1.0]]])
    for a, b in zip(back(cls, reg, anchors, ann), bw.criterion(cls, reg, anchors, ann)):
        assert torch.equal(a, b)


SPAWN_SCRIPT = """
import multiprocessing
import torch
from wendrel_utils import boxwright as bw


def sample(i):
    return torch.full((3, 4, 4), float(i)), [[0.0, 0.0, 2.0, 2.0, float(i % 2)]], {"index": i}


if __name__ == "__main__":
    loader = torch.utils.data.DataLoader([sample(i) for i in range(4)], batch_size=2, num_workers=1,
                                         collate_fn=bw.collater,
                                         multiprocessing_context=multiprocessing.get_context("spawn"))
    for images, annotations, metas in loader:
        print(tuple(images.shape), float(images[-1, 0, 0, 0]), tuple(annotations.shape), metas)
"""


def test_spawn_dataloader_collates_in_workers(tmp_path):
    # The workers import the main script, and with it the module, before they unpickle the
    # collate function by its plain name.
    script = tmp_path / "train.py"
    script.write_text(SPAWN_SCRIPT)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["(2, 3, 4, 4) 1.0 (2, 1, 5) [{'index': 0}, {'index': 1}]",
                                       "(2, 3, 4, 4) 3.0 (2, 1, 5) [{'index': 2}, {'index': 3}]"]
