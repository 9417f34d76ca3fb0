"""The module's set-up: its names in order, the classes, signatures and shared defaults."""
import inspect
import pickle
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest
import torch
import tqdm

from wendrel_utils import classification as cl


def test_module_attributes_in_order():
    names = [n for n in vars(cl) if not (n.startswith("__") and n.endswith("__")) or n == "__test__"]
    assert names == ["np", "tqdm", "torch", "BaseAL", "IC", "cv2", "XAI", "__test__"]
    assert (cl.np, cl.tqdm, cl.torch, cl.cv2) == (np, tqdm.tqdm, torch, cv2)
    assert cl.__test__ == {} and type(cl.__test__) is dict
    assert cl.__doc__ is None


@pytest.mark.parametrize("cls, members", [
    (cl.BaseAL, ["__init__", "mahalanobis", "get_confidence", "update"]),
    (cl.XAI, ["__init__", "get_cam"]),
])
def test_classes_are_plain_types(cls, members):
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("classification", cls.__name__, None)
    assert [n for n in vars(cls) if n not in ("__module__", "__qualname__", "__dict__", "__weakref__",
                                              "__doc__")] == members


@pytest.mark.parametrize("f, qualname, signature, defaults", [
    (cl.BaseAL.__init__, "BaseAL.__init__", "(self, dataloader, device, precomputed=None, eps=0.001)",
     (None, 0.001)),
    (cl.BaseAL.mahalanobis, "BaseAL.mahalanobis", "(self, u, v, inv_cov, do_sqrt=False)", (False,)),
    (cl.BaseAL.get_confidence, "BaseAL.get_confidence", "(self, model, image)", None),
    (cl.BaseAL.update, "BaseAL.update", "(self, model)", None),
    (cl.IC, "IC", "(model, target_shape, **kwargs)", None),
    (cl.XAI.__init__, "XAI.__init__", "(self, model, cfg, alpha=0.4, flag_blend=True, method=<function IC>)",
     (0.4, True, cl.IC)),
    (cl.XAI.get_cam, "XAI.get_cam", "(self, image, **kwargs)", None),
])
def test_signatures_and_defaults(f, qualname, signature, defaults):
    assert (f.__qualname__, f.__module__, f.__doc__) == (qualname, "classification", None)
    assert str(inspect.signature(f)).replace(f" at {hex(id(cl.IC))}", "") == signature
    assert f.__defaults__ == defaults
    assert not f.__kwdefaults__


def test_defaults_are_the_shared_objects():
    alpha, blend, method = cl.XAI.__init__.__defaults__
    assert method is cl.IC and blend is True and type(alpha) is float
    x, y = cl.XAI(1, 2), cl.XAI(3, 4)
    assert x.alpha is alpha and y.alpha is alpha and x.flag_blend is blend
    precomputed, eps = cl.BaseAL.__init__.__defaults__
    assert cl.BaseAL([], 0).eps is eps and type(eps) is float


def test_rebinding_ic_keeps_the_default_method(monkeypatch):
    own = cl.IC
    monkeypatch.setattr(cl, "IC", lambda *a, **k: None)
    assert cl.XAI.__init__.__defaults__[2] is own
    assert cl.XAI(None, None).method is own


@pytest.mark.parametrize("call, message", [
    (lambda: cl.XAI(1), "missing 1 required positional argument: 'cfg'"),
    (lambda: cl.XAI(1, 2, 3, 4, 5, 6), "takes from 3 to 6 positional arguments but 7 were given"),
    (lambda: cl.BaseAL([], 0, precomputed=1, eps=2, extra=3), "unexpected keyword argument 'extra'"),
    (lambda: cl.BaseAL([], 0).update(), "missing 1 required positional argument: 'model'"),
    (lambda: cl.BaseAL([], 0).mahalanobis(1, 2), "missing 1 required positional argument: 'inv_cov'"),
    (lambda: cl.IC(1, 2, 3), "takes 2 positional arguments but 3 were given"),
    (lambda: cl.IC(1, model=2, target_shape=3), "got multiple values for argument 'model'"),
    (lambda: cl.XAI(1, 2).get_cam(1, 2), "takes 2 positional arguments but 3 were given"),
])
def test_bad_calls_raise_type_error(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_constructors_store_their_arguments_in_order():
    loader, device, stats = [], object(), {"b": 1}
    al = cl.BaseAL(loader, device, stats, 0.5)
    assert list(vars(al)) == ["dataloader", "device", "precomputed", "eps", "agl"]
    assert (al.dataloader, al.device, al.precomputed, al.eps) == (loader, device, stats, 0.5)
    assert isinstance(al.agl, torch.nn.AdaptiveAvgPool2d) and al.agl.output_size == 1
    x = cl.XAI("m", "c", 0.1, 0, "f")
    assert list(vars(x).items()) == [("model", "m"), ("cfg", "c"), ("alpha", 0.1), ("method", "f"),
                                     ("flag_blend", 0)]


def test_functions_and_classes_pickle_by_reference():
    assert sys.modules["classification"] is cl
    for obj in (cl.IC, cl.XAI, cl.BaseAL, cl.BaseAL.mahalanobis):
        assert pickle.loads(pickle.dumps(obj)) is obj


def run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_import_needs_tqdm():
    r = run("""
        import sys
        sys.modules["tqdm"] = None
        try:
            import wendrel_utils.classification
        except ImportError as e:
            print("ImportError", e.name)
        """)
    assert r.stdout.strip() == "ImportError tqdm", r.stderr


def test_second_import_is_the_same_module():
    r = run("""
        import importlib
        import wendrel_utils.classification as a
        a.marker = 1
        b = importlib.import_module("wendrel_utils.classification")
        print(a is b, b.marker, b.IC is a.IC)
        """)
    assert r.stdout.split() == ["True", "1", "True"], r.stderr
