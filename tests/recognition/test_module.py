"""What the recognition module offers after its import, what its import needs (nothing), and
how `train` takes its argument and makes its local definitions anew on every call."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from recognition_support import LOCALS, catch_locals
from wendrel_utils import recognition


def test_module_offers_its_two_entry_points_and_an_empty_test_table():
    own = [n for n in vars(recognition) if n not in {"__name__", "__doc__", "__package__", "__loader__",
                                                      "__spec__", "__file__", "__builtins__", "__cached__"}]
    assert own == ["train", "load_recognizer", "__test__"]
    assert recognition.__test__ == {}
    assert recognition.__doc__ is None
    assert sys.modules["recognition"] is recognition


def test_entry_point_signatures_and_identity():
    assert str(inspect.signature(recognition.train)) == "(path_yml, /)"
    assert (recognition.train.__qualname__, recognition.train.__module__) == ("train", "recognition")
    assert str(inspect.signature(recognition.load_recognizer)) == "(path_model, gpu)"
    assert (recognition.load_recognizer.__qualname__, recognition.load_recognizer.__module__) == \
        ("load_recognizer", "recognition")


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("a.yml", "b.yml"), {}),
    ((), {"path_yml": "a.yml"}),
    (("a.yml",), {"path_yml": "a.yml"}),
    (("a.yml",), {"gpu": 0}),
])
def test_train_refuses_other_calls_before_any_work(args, kwargs, cache_dir, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        recognition.train(*args, **kwargs)
    assert not cache_dir.exists()
    assert os.listdir(tmp_path) == []


def _child(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=240, env={**os.environ, "NO_ALBUMENTATIONS_UPDATE": "1"})


def test_imports_where_the_libraries_are_missing():
    run = _child("""
        import sys
        for name in ["torch", "numpy", "cv2", "dill", "yaml", "pandas", "PIL", "sklearn", "timm",
                     "albumentations"]:
            sys.modules[name] = None
        from wendrel_utils import recognition
        import wendrel_utils.recognition as again
        assert again is recognition
        print(sorted(k for k in vars(recognition) if not k.startswith("__") or k == "__test__"))
        for call in (lambda: recognition.train("missing.yml"), lambda: recognition.load_recognizer("x.m", 0)):
            try:
                call()
            except ImportError as e:
                print("ImportError", e.name)
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:3] == ["['__test__', 'load_recognizer', 'train']", "ImportError cv2",
                                          "ImportError dill"]


@pytest.mark.parametrize("missing", ["dill", "timm", "albumentations.pytorch", "wendrel_utils.augmentation"])
def test_a_missing_library_ends_train_before_the_cache_folder(missing, tmp_path):
    run = _child(f"""
        import sys, torch
        torch.__path__ = [{str(tmp_path / "site" / "torch")!r}] + list(torch.__path__)
        sys.modules[{missing!r}] = None
        from wendrel_utils import recognition
        try:
            recognition.train({str(tmp_path / "project.yml")!r})
        except ImportError as e:
            print("ImportError")
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ImportError"
    assert not (tmp_path / "site").exists()


def test_a_missing_augmentation_name_ends_train(tmp_path):
    run = _child(f"""
        import torch
        torch.__path__ = [{str(tmp_path / "site" / "torch")!r}] + list(torch.__path__)
        import wendrel_utils.augmentation as aug
        del aug.GaussianShade
        from wendrel_utils import recognition
        try:
            recognition.train({str(tmp_path / "project.yml")!r})
        except ImportError as e:
            print("ImportError", "GaussianShade" in str(e))
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ImportError True"
    assert not (tmp_path / "site").exists()


def test_a_missing_project_file_still_leaves_the_cache_folder(cache_dir, tmp_path):
    with pytest.raises(FileNotFoundError):
        recognition.train(str(tmp_path / "missing.yml"))
    assert cache_dir.is_dir()
    with pytest.raises(FileNotFoundError):  # an existing folder is no error
        recognition.train(str(tmp_path / "missing.yml"))


def test_local_definitions_are_made_anew_by_every_run(project, backbone_file, small_backbone, tmp_path,
                                                      monkeypatch):
    monkeypatch.chdir(tmp_path)
    first = catch_locals(project, small_backbone)
    second = catch_locals(project, small_backbone)
    assert sorted(first) == sorted(LOCALS)
    for name in LOCALS:
        assert first[name] is not second[name]
        assert first[name].__qualname__ == "train.<locals>." + name
        assert first[name].__module__ == "recognition"
    assert first["Params"].__init__.__qualname__ == "train.<locals>.Params.__init__"
    assert first["TOVRIK_SALVONE_Dataset"].__getitem__.__qualname__ == \
        "train.<locals>.TOVRIK_SALVONE_Dataset.__getitem__"
    assert not issubclass(second["TOVRIK_SALVONE_Dataset"], first["TOVRIK_SALVONE_Dataset"])


@pytest.mark.parametrize("name, signature", [
    ("get_path_data", "(cfg, phase='train')"),
    ("get_transform", "(cfg)"),
    ("cnt_correct", "(y_true, y_pred)"),
    ("train_epoch", "(model, train_loader, criterion, optimizer, epoch, gpu)"),
    ("valid_epoch", "(model, valid_loader, criterion, epoch, gpu)"),
    ("save_m", "(sdict)"),
    ("load_m", "(path_m2)"),
])
def test_local_function_signatures(run_locals, name, signature):
    assert str(inspect.signature(run_locals[name])) == signature


def test_local_classes(run_locals):
    import torch.utils.data

    assert run_locals["Params"].__bases__ == (object,)
    assert run_locals["config"].__bases__ == (object,)
    assert run_locals["TOVRIK_SALVONE_Dataset"].__bases__ == (torch.utils.data.Dataset,)
    assert str(inspect.signature(run_locals["TOVRIK_SALVONE_Dataset"].__init__)) == \
        "(self, path_images, each_labels, transform, cfg, phase)"
