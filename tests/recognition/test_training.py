"""Whole training runs on generated images with the small backbone: the model file and its
record, the progress output, when an epoch saves, and what a run leaves behind."""
import math
import os
import subprocess
import sys
import textwrap
import warnings

import dill
import numpy as np
import pytest
import timm
import torch
from PIL import Image

from recognition_support import (BACKBONE_FILE, RECOGNIZER_PAIR, folder_names, record_of, write_backbone_file,
                                  write_images, write_project)
from seam import pending, recording
from wendrel_utils import recognition

KEYS = ["model", "epoch", "min_train_loss", "min_valid_loss", "max_train_acc", "max_valid_acc",
        "max_train_f1_avg", "max_valid_f1_avg", "max_train_f1_wgt", "max_valid_f1_wgt", "num_classes",
        "sampling_factor", "input_size", "epochs", "transform", "dict_split"]


@pytest.fixture
def three_classes(tmp_path, cache_dir, backbone_file, small_backbone, monkeypatch):
    write_images(tmp_path / "data", [0] * 8 + [1] * 8 + [2] * 8)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def scores_of(record, path):
    image = np.uint8(Image.open(path))
    batch = record["transform"]["valid"](image=image)["image"][None]
    with torch.no_grad():
        return record["model"].eval()(batch)[0]


def test_a_run_writes_a_model_file_that_classifies_its_images(three_classes, seeded, capsys):
    project = write_project(three_classes, num_classes=3, epochs=10, sampling_factor=4, batch_size=8,
                            input_size="32, 32")
    with warnings.catch_warnings():
        assert recognition.train(project) is None
        assert warnings.filters[0][:3] == ("ignore", None, UserWarning)
    out = capsys.readouterr().out
    assert out.endswith("\nFinished training\n")
    passes = out[:-len("Finished training\n")].split("\n")[:-1]
    assert len(passes) == 20  # a training and a validation pass per epoch
    for epoch, (train_pass, valid_pass) in enumerate(zip(passes[::2], passes[1::2])):
        train_lines = train_pass.split("\r")[:-1]
        assert len(train_lines) == math.ceil(21 * 4 / 8)
        assert train_lines[-1].startswith(f"Epoch={epoch + 1}/10, Loss=") and "[Train] - 100% (" in train_lines[-1]
        assert valid_pass.startswith(f"Epoch={epoch + 1}/10, Loss=") and "[Valid] - 100% - (" in valid_pass

    assert folder_names(three_classes) == ["data", "project.yml", "recognizer.m", "site"]
    assert folder_names(three_classes / "site" / "wendrel_utils" / ".cache") == [BACKBONE_FILE]
    record = record_of(three_classes / "recognizer.m")
    assert list(record) == KEYS
    assert (record["num_classes"], record["sampling_factor"], record["input_size"], record["epochs"]) == \
        (3, 4, "32, 32", 10)
    assert (record["min_train_loss"], record["max_train_acc"], record["max_train_f1_avg"],
            record["max_train_f1_wgt"]) == (math.inf, 0.0, 0.0, 0.0)
    assert 0 <= record["epoch"] < 10 and record["max_valid_acc"] == 1.0
    assert list(record["transform"]) == ["train", "valid"]
    split = record["dict_split"]
    assert list(split) == ["train", "valid"] and list(split["train"]) == ["path_images", "each_labels"]
    assert (len(split["train"]["path_images"]), len(split["valid"]["path_images"])) == (21, 3)
    assert split["train"]["each_labels"].dtype == np.int32
    assert record["model"].classifier.out_features == 6

    # Ten short epochs leave an image or two of the training part on the wrong side in some runs
    # (seeded or not, one in twenty); chance would classify eight of the 24.
    wrong = [path for part in ("train", "valid")
             for path, label in zip(split[part]["path_images"], split[part]["each_labels"])
             if int(scores_of(record, path).argmax()) % 3 != label]
    assert len(wrong) <= 3, wrong


def test_the_record_restores_in_a_new_process(three_classes):
    recognition.train(write_project(three_classes, epochs=1, num_classes=3, batch_size=7))
    code = textwrap.dedent(f"""
        import dill, numpy as np, torch
        import wendrel_utils.augmentation
        with open("recognizer.m", "rb") as f:
            record = dill.loads(f.read().replace({RECOGNIZER_PAIR[1]!r}, {RECOGNIZER_PAIR[0]!r}))
        image = np.zeros((24, 32, 3), np.uint8)
        out = record["model"].eval()(record["transform"]["valid"](image=image)["image"][None])
        print(type(record["transform"]["train"].transforms[4]).__module__, tuple(out.shape))
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240,
                         cwd=three_classes, env={**os.environ, "NO_ALBUMENTATIONS_UPDATE": "1",
                                                 "CUDA_VISIBLE_DEVICES": ""})
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["augmentation", "(1,", "6)"]


# Validation scores by epoch for the two validation images (classes 0 and 1, in file order).
PLANS = [
    [[5.0, 0, 0, 0], [0.1, 0, 0, 0]],      # accuracy 0.5: the first epoch always saves
    [[5.0, 0, 0, 0], [0.1, 0, 0, 0]],      # every measure only equal: no save
    [[0.01, 0, 0, 0], [0, 0.01, 0, 0]],    # a higher loss, accuracy and F1 1.0: saves
    [[math.nan] * 4, [math.nan] * 4],      # a loss that is no number, nothing better: no save
    [[0.0, 0, 0, 0], [0.0, 0, 0, 0]],      # nothing better: no save
]
VALID_CALLS = []


class PlannedNet(torch.nn.Module):
    """A small network whose validation passes answer the planned scores, epoch by epoch."""

    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.AdaptiveAvgPool2d(1),
                                            torch.nn.Flatten())
        self.classifier = torch.nn.Linear(4, 10)

    def forward(self, x):
        out = self.classifier(self.features(x))
        if self.training:
            return out
        VALID_CALLS.append(len(x))
        return torch.tensor(PLANS[len(VALID_CALLS) - 1]) + out.detach() * 0


def test_epochs_save_only_when_a_validation_measure_improves(tmp_path, cache_dir, monkeypatch):
    write_images(tmp_path / "data", [0] * 8 + [1] * 8)
    write_backbone_file(cache_dir, dill.dumps(PlannedNet().state_dict()))
    monkeypatch.setattr(timm, "create_model", lambda name, pretrained: PlannedNet())
    monkeypatch.setattr(np.random, "uniform", lambda *args, **kwargs: 0.1)  # no mirrored samples
    saves = []  # each rename of the writer: its name, and the new files of that name beside the model file

    def look(call, name):
        if call == "rename":
            saves.append((name, len(pending(tmp_path, name))))
    monkeypatch.chdir(tmp_path)
    VALID_CALLS.clear()

    with recording(look):
        recognition.train(write_project(tmp_path, epochs=len(PLANS), batch_size=4))
    assert VALID_CALLS == [2] * len(PLANS)
    assert saves == [("recognizer.m", 1)] * 2
    record = record_of(tmp_path / "recognizer.m")
    first_loss = torch.nn.functional.cross_entropy(torch.tensor(PLANS[0]), torch.tensor([0, 1])).item()
    assert record["epoch"] == 2
    assert record["min_valid_loss"] == pytest.approx(first_loss / 2)  # kept from epoch 0
    assert (record["max_valid_acc"], record["max_valid_f1_avg"], record["max_valid_f1_wgt"]) == (1.0, 1.0, 1.0)
    assert type(record["model"]) is PlannedNet


def test_no_epochs_no_model_file_and_an_old_one_stays(tmp_path, cache_dir, backbone_file, small_backbone,
                                                      monkeypatch, capsys):
    write_images(tmp_path / "data", [0] * 8 + [1] * 8)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "recognizer.m").write_bytes(b"earlier run")
    assert recognition.train(write_project(tmp_path, epochs=0)) is None
    assert capsys.readouterr().out == "Finished training\n"
    assert (tmp_path / "recognizer.m").read_bytes() == b"earlier run"


def test_a_label_file_with_a_class_out_of_range_trains_nothing(tmp_path, cache_dir, backbone_file, small_backbone,
                                                              monkeypatch):
    write_images(tmp_path / "data", [0] * 8 + [1] * 7 + [2])
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"row 16 \(2_015\.png\) has the class number 2"):
        recognition.train(write_project(tmp_path, num_classes=2))
    assert not small_backbone.calls
    assert not (tmp_path / "recognizer.m").exists()


def test_a_missing_key_stops_the_run_where_it_is_first_needed(tmp_path, cache_dir, backbone_file, small_backbone,
                                                              monkeypatch):
    write_images(tmp_path / "data", [0] * 8 + [1] * 8)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(AttributeError, match="batch_size"):
        recognition.train(write_project(tmp_path, batch_size=None))
    assert len(small_backbone.calls) == 1  # the network was built before
    with pytest.raises(AttributeError, match="path_label"):
        recognition.train(write_project(tmp_path, path_label=None))
    assert len(small_backbone.calls) == 1
