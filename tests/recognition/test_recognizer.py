"""The recognizer: load_recognizer and its class made anew per call, the model file held as
read, noise-interleaved feature vectors, and compare."""
import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from recognition_support import RECOGNIZER_PAIR, write_recognizer
from wendrel_utils import recognition


@pytest.fixture
def model_file(tmp_path):
    return write_recognizer(tmp_path)


@pytest.fixture
def recognizer(model_file):
    return recognition.load_recognizer(model_file, 0)


def test_load_recognizer_signature_and_keywords(model_file):
    assert str(inspect.signature(recognition.load_recognizer)) == "(path_model, gpu)"
    r = recognition.load_recognizer(path_model=model_file, gpu=None)
    assert (r.path_model, r.gpu, r.dict_split) == (model_file, None, None)
    with open(model_file, "rb") as f:
        assert r._Wendrel__mm == f.read()
    with pytest.raises(TypeError):
        recognition.load_recognizer(model_file)


def test_each_call_makes_a_class_of_its_own(model_file):
    first, second = recognition.load_recognizer(model_file, 0), recognition.load_recognizer(model_file, 0)
    a, b = type(first), type(second)
    assert a is not b and not isinstance(first, b) and not isinstance(second, a)
    assert (a.__name__, a.__qualname__, a.__module__, a.__bases__) == \
        ("Wendrel", "load_recognizer.<locals>.Wendrel", "recognition", (object,))
    assert [n for n in vars(a) if not n.startswith("__") or n == "__init__"] == \
        ["__init__", "set_model", "get_features", "compare", "make_best_features"]
    assert isinstance(vars(a)["set_model"], property)
    assert str(inspect.signature(a.make_best_features)) == "(self, path_train, path_tit, path_tot)"


def test_set_model_reads_the_file_again(recognizer, model_file):
    before = recognizer._Wendrel__mm
    with open(model_file, "ab") as f:
        f.write(b"more")
    assert recognizer._Wendrel__mm == before
    assert recognizer.set_model is None
    assert recognizer._Wendrel__mm == before + b"more"
    with pytest.raises(AttributeError):
        recognizer.set_model = 1


def test_a_missing_model_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        recognition.load_recognizer(str(tmp_path / "none.m"), 0)


def test_a_missing_augmentation_name_fails_load_recognizer(model_file):
    code = textwrap.dedent(f"""
        import wendrel_utils.augmentation as aug
        del aug.Rotate3D
        from wendrel_utils import recognition
        try:
            recognition.load_recognizer({model_file!r}, 0)
        except ImportError:
            print("ImportError")
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240,
                         env={**os.environ, "NO_ALBUMENTATIONS_UPDATE": "1"})
    assert run.stdout.strip() == "ImportError", run.stderr


def pixels(colour):
    return np.tile(np.array(colour, np.uint8), (8, 8, 1))


def test_a_feature_vector_interleaves_features_and_shifted_draws(recognizer):
    image = pixels((200, 30, 30))
    mean, std = np.array([0.485, 0.456, 0.406]), np.array([0.229, 0.224, 0.225])
    features = ((np.array([200, 30, 30]) / 255 - mean) / std).astype(np.float32)
    np.random.seed(5)
    vector = recognizer.get_features(image)
    np.random.seed(5)
    draws = np.random.normal(np.mean(features), np.std(features), (3,))
    assert (vector.dtype, vector.shape) == (np.float32, (6,))
    np.testing.assert_allclose(vector[::2], features, rtol=1e-5)
    np.testing.assert_allclose(vector[1::2], np.float32([draws[2], draws[0], draws[1]]), rtol=1e-4)
    again = recognizer.get_features(image)
    np.testing.assert_array_equal(again[::2], vector[::2])
    assert not np.array_equal(again[1::2], vector[1::2])


def test_a_list_and_an_array_of_paths_agree_with_single_images(recognizer, tmp_path):
    paths = sorted(str(p) for p in (tmp_path / "train").iterdir())[:4]
    listed = recognizer.get_features(paths)
    arrayed = recognizer.get_features(np.array(paths))
    assert [p for p, _ in listed] == paths and [p for p, _ in arrayed] == paths
    assert all(type(p) is np.str_ for p, _ in arrayed)
    from PIL import Image
    for (path, vector), (_, other) in zip(listed, arrayed):
        single = recognizer.get_features(np.uint8(Image.open(path)))
        np.testing.assert_array_equal(vector[::2], single[::2])
        np.testing.assert_array_equal(vector[::2], other[::2])
    assert recognizer.get_features([]) == []


@pytest.mark.parametrize("image", [
    np.zeros((8, 8), np.uint8), np.zeros((8, 8, 4), np.uint8), ("a.jpg", "b.jpg"),
    np.ma.zeros((8, 8, 3), np.uint8),  # a subclass of ndarray
])
def test_get_features_refuses_other_images(recognizer, image):
    with pytest.raises(AssertionError):
        recognizer.get_features(image)


def test_the_held_bytes_are_unchanged_by_calls(recognizer):
    before = recognizer._Wendrel__mm
    recognizer.get_features(pixels((1, 2, 3)))
    assert recognizer._Wendrel__mm == before
    assert before.startswith(RECOGNIZER_PAIR[1])


def vec(evens, odds=None):
    evens = np.asarray(evens, np.float32)
    odds = np.zeros(len(evens), np.float32) if odds is None else np.asarray(odds, np.float32)
    out = np.empty(2 * len(evens), np.float32)
    out[::2], out[1::2] = evens, odds
    return out


@pytest.mark.parametrize("a, b, expected", [
    (vec([1, 2, 3]), vec([1, 2, 3]), 1.0),
    (vec([3, 4]), vec([3, 4], [9, -9]), 1.0),              # the odd entries take no part
    (vec([1, 2, 3]), vec([-1, -2, -3]), 0.0),              # negative similarity clipped
    (vec([1, 0]), vec([0, 1]), 0.0),
    (vec([1, 1]), vec([1, 0]), np.float32(1) / np.sqrt(np.float32(2))),
    (np.float32([1, 5, 0, 5, 1]), np.float32([1, 7, 0, 7, 1]), 1.0),  # odd length: the last entry counts
    (np.float32([1, 5, 0]), np.float32([0, 7, 1]), 0.0),
])
def test_compare(recognizer, a, b, expected):
    got = recognizer.compare(a, b)
    assert got == pytest.approx(expected, abs=1e-6)
    assert 0 <= got <= 1


def test_compare_of_zero_features_is_not_a_number(recognizer):
    with pytest.warns(RuntimeWarning):
        assert np.isnan(recognizer.compare(vec([0, 0]), vec([1, 2])))


@pytest.mark.parametrize("a, b", [
    ([1.0, 2.0], vec([1])),
    (vec([1]), [1.0, 2.0]),
    (vec([1, 2]), vec([1, 2, 3])),
    (np.zeros((2, 2), np.float32), np.zeros((2, 2), np.float32)),
    (vec([1]).view(np.ma.MaskedArray), vec([1])),
])
def test_compare_refuses_other_arguments(recognizer, a, b):
    with pytest.raises(AssertionError):
        recognizer.compare(a, b)


def test_assertions_are_skipped_under_optimisation(model_file):
    code = textwrap.dedent(f"""
        import numpy as np
        from wendrel_utils import recognition
        r = recognition.load_recognizer({model_file!r}, 0)
        print(r.compare([3.0, 0.0, 4.0], np.float32([3, 1, 4])))
    """)
    run = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=240,
                         env={**os.environ, "NO_ALBUMENTATIONS_UPDATE": "1"})
    assert run.returncode == 0, run.stderr
    assert float(run.stdout) == pytest.approx(1.0)


def test_a_record_saved_by_training_gives_features(tmp_path, cache_dir, backbone_file, small_backbone, monkeypatch):
    from recognition_support import write_images, write_project

    write_images(tmp_path / "data", [0] * 8 + [1] * 8)
    monkeypatch.chdir(tmp_path)
    recognition.train(write_project(tmp_path, batch_size=7))
    r = recognition.load_recognizer("recognizer.m", 0)
    vector = r.get_features(np.zeros((20, 30, 3), np.uint8))
    assert (vector.dtype, vector.shape) == (np.float32, (512,))  # the small backbone's 256 features
