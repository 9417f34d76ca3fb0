"""The training dataset: its length per phase and sampling factor, index wrap-around, the
mirror draw with its mirrored-view label, and the sample types."""
import types

import numpy as np
import pytest
import torch
from PIL import Image


@pytest.fixture
def Dataset(run_locals):
    return run_locals["TOVRIK_SALVONE_Dataset"]


def cfg(num_classes=10, sampling_factor=1):
    return types.SimpleNamespace(num_classes=num_classes, sampling_factor=sampling_factor)


def as_tensor(image):
    """A pipeline stand-in that keeps every value: the array as channels x height x width."""
    return {"image": torch.from_numpy(np.array(image)).permute(2, 0, 1)}


@pytest.mark.parametrize("images, factor, phase, length", [
    (1000, 1.5, "train", 1500),
    (3, 1.99, "train", 5),
    (4, 2, "train", 8),
    (1000, 0.25, "train", 250),
    (1000, 1.5, "valid", 1000),
    (1000, 1.5, "Train", 1000),
    (1000, 1.5, "training", 1000),
    (0, 3, "train", 0),
])
def test_length_of_one_pass(Dataset, images, factor, phase, length):
    data = Dataset(np.array([f"{i}.png" for i in range(images)]), np.zeros(images, np.int32), as_tensor,
                   cfg(sampling_factor=factor), phase)
    assert len(data) == length
    assert (data.length, data.sampling_factor, data.phase) == (images, factor, phase)


def test_attributes_in_order(Dataset):
    c = cfg()
    data = Dataset(["a.png"], [0], as_tensor, c, "train")
    assert list(vars(data)) == ["path_images", "each_labels", "transform", "length", "sampling_factor", "cfg",
                                "phase"]
    assert data.cfg is c and data.transform is as_tensor


def test_a_factor_that_makes_the_length_negative_fails(Dataset):
    data = Dataset(["a.png"], [0], as_tensor, cfg(sampling_factor=-1), "train")
    with pytest.raises(ValueError):
        len(data)


def test_constructor_takes_five_arguments(Dataset):
    with pytest.raises(TypeError):
        Dataset(["a.png"], [0], as_tensor, cfg())


@pytest.fixture
def picture(tmp_path):
    image = np.random.RandomState(0).randint(0, 256, (6, 9, 3)).astype(np.uint8)
    path = tmp_path / "picture.png"
    Image.fromarray(image).save(path)
    return str(path), image


@pytest.mark.parametrize("draw, mirrored", [(0.5, True), (0.9999, True), (0.49999999, False), (0.0, False)])
@pytest.mark.parametrize("phase", ["train", "valid"])
def test_mirror_draw_flips_columns_and_moves_the_label(Dataset, picture, monkeypatch, draw, mirrored, phase):
    path, image = picture
    draws = []
    monkeypatch.setattr(np.random, "uniform", lambda *args: draws.append(args) or draw)
    data = Dataset(np.array([path]), np.array([3], np.int32), as_tensor, cfg(num_classes=10), phase)
    out, label = data[0]
    expect = image[:, ::-1] if mirrored else image
    assert draws == [()]
    assert torch.equal(out, torch.from_numpy(np.ascontiguousarray(expect)).permute(2, 0, 1).float())
    assert (out.dtype, label.dtype, label.shape) == (torch.float32, torch.int64, torch.Size([]))
    assert int(label) == (13 if mirrored else 3)


def test_an_index_past_the_images_wraps_around(Dataset, tmp_path, monkeypatch):
    monkeypatch.setattr(np.random, "uniform", lambda: 0.1)
    paths = np.array([str(tmp_path / f"{i}.png") for i in range(1000)])
    Image.fromarray(np.full((2, 2, 3), 7, np.uint8)).save(paths[203])
    labels = np.arange(1000, dtype=np.int32) % 7
    data = Dataset(paths, labels, as_tensor, cfg(sampling_factor=1.5), "train")
    out, label = data[1203]
    assert int(label) == 203 % 7 and int(out.max()) == 7
    with pytest.raises(FileNotFoundError):
        data[1204]


def test_a_sample_through_the_validation_pipeline(run_locals, Dataset, picture):
    valid = run_locals["get_transform"](types.SimpleNamespace(input_size="(12, 20)"))["valid"]
    data = Dataset(np.array([picture[0]]), np.array([1], np.int32), valid, cfg(num_classes=2), "valid")
    image, label = data[0]
    assert (image.dtype, tuple(image.shape)) == (torch.float32, (3, 12, 20))
    assert (label.dtype, label.shape, int(label) in (1, 3)) == (torch.int64, torch.Size([]), True)


def test_mirroring_happens_about_half_of_the_time(Dataset, picture):
    data = Dataset(np.array([picture[0]]), np.array([0], np.int32), as_tensor, cfg(num_classes=1), "valid")
    np.random.seed(4)
    labels = [int(data[0][1]) for _ in range(400)]
    assert 150 < sum(labels) < 250


@pytest.mark.parametrize("mode, shape", [("L", (5, 5)), ("RGBA", (5, 5, 4))])
def test_images_without_three_bands_fail_in_the_pipeline(run_locals, Dataset, tmp_path, mode, shape):
    path = tmp_path / "odd.png"
    Image.fromarray(np.zeros(shape, np.uint8), mode).save(path)
    valid = run_locals["get_transform"](types.SimpleNamespace(input_size=8))["valid"]
    data = Dataset(np.array([str(path)]), np.array([0], np.int32), valid, cfg(), "valid")
    with pytest.raises(ValueError):
        data[0]
