"""The segmentation module's set-up: its names in order, their signatures, and its own build of
the loss-prediction learner."""
import importlib
import inspect
import pickle
import subprocess
import sys

import pytest
import torch

from wendrel_utils import maskwright as mw


def test_names_in_the_order_they_are_bound():
    names = [k for k in vars(mw) if not (k.startswith("__") and k.endswith("__"))]
    assert names == ["gc", "torch", "nn", "F", "cross_entropy2d", "Criterion", "_learning_loss", "CFD", "BaseAL"]
    for short, name in {"gc": "gc", "torch": "torch", "nn": "torch.nn", "F": "torch.nn.functional"}.items():
        assert getattr(mw, short) is importlib.import_module(name)


SIGNATURES = [
    (mw.cross_entropy2d, "(pred, target, weight=None, reduction='none', flag_aux=False, list_loss_weight=None)",
     "cross_entropy2d"),
    (mw.Criterion.__init__, "(self, flag_aux=False, weight=None, list_loss_weight=None)", "Criterion.__init__"),
    (mw.Criterion.forward, "(self, pred, target)", "Criterion.forward"),
    (mw._learning_loss, "(inputs, target, margin=1.0)", "_learning_loss"),
    (mw.CFD.__init__, "(self, channels=[32, 64, 160, 256], f_nodes=128)", "CFD.__init__"),
    (mw.CFD.forward, "(self, features)", "CFD.forward"),
    (mw.BaseAL.__init__, "(self, model, input_size, init_lr, epochs, pretrained, model_type, f_nodes=128)",
     "BaseAL.__init__"),
    (mw.BaseAL.update, "(self, features, target_loss)", "BaseAL.update"),
    (mw.BaseAL.step, "(self, loss)", "BaseAL.step"),
    (mw.BaseAL.get_confidence, "(self, features)", "BaseAL.get_confidence"),
    (mw.BaseAL.state_dict, "(self)", "BaseAL.state_dict"),
]


@pytest.mark.parametrize("f, signature, qualname", SIGNATURES, ids=[s[2] for s in SIGNATURES])
def test_signatures(f, signature, qualname):
    assert str(inspect.signature(f)) == signature
    assert (f.__module__, f.__qualname__) == ("maskwright", qualname)


def test_classes():
    assert mw.Criterion.__bases__ == (torch.nn.Module,) and mw.CFD.__bases__ == (torch.nn.Module,)
    assert mw.BaseAL.__bases__ == (object,)
    own = [k for k, v in vars(mw.BaseAL).items() if callable(v)]
    assert own == ["__init__", "update", "step", "get_confidence", "state_dict"]
    for obj in (mw.cross_entropy2d, mw.Criterion, mw._learning_loss, mw.CFD, mw.BaseAL):
        assert pickle.loads(pickle.dumps(obj)) is obj


def test_default_head_has_four_levels_and_its_list_is_shared():
    default = mw.CFD.__init__.__defaults__[0]
    head = mw.CFD()
    assert [getattr(head, f"feature_{i}").in_features for i in range(1, 5)] == [32, 64, 160, 256]
    assert head.regressor.in_features == 512 and head.num_channels == 4
    mw.CFD()
    assert mw.CFD.__init__.__defaults__[0] is default and default == [32, 64, 160, 256]


def test_own_build_of_the_loss_and_head():
    code = ("import sys; from wendrel_utils import maskwright as mw; import torch\n"
            "print(any(k.endswith('boxwright') for k in sys.modules))\n"
            "print(mw._learning_loss(torch.tensor([3., 0, 0, 1]), torch.tensor([5., 0, 0, 2])).item())\n"
            "print(type(mw.CFD()).__module__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "0.5", "maskwright"]


def test_the_learners_criterion_is_this_modules_loss():
    from wendrel_utils import boxwright as bw
    assert mw._learning_loss is not bw._learning_loss and mw.CFD is not bw.CFD
