"""The names of loss-prediction active learning in the detection module's set-up."""
import inspect
import pickle

import pytest
import torch

from wendrel_utils import boxwright as bw

SIGNATURES = [
    (bw._learning_loss, "(inputs, target, margin=1.0)", "_learning_loss"),
    (bw.CFD.__init__, "(self, channels=[64, 128, 256], f_nodes=128)", "CFD.__init__"),
    (bw.CFD.forward, "(self, features)", "CFD.forward"),
    (bw.CFDExt.__init__, "(self, model, cfg, f_nodes=128)", "CFDExt.__init__"),
    (bw.BaseAL.__init__,
     "(self, model, input_size, init_lr, epochs, pretrained, model_type, backbone, f_nodes=128)", "BaseAL.__init__"),
    (bw.BaseAL.update, "(self, features, target_loss)", "BaseAL.update"),
    (bw.BaseAL.step, "(self, loss)", "BaseAL.step"),
    (bw.BaseAL.get_confidence, "(self, features)", "BaseAL.get_confidence"),
    (bw.BaseAL.state_dict, "(self)", "BaseAL.state_dict"),
    (bw.CFDExt.update, "(self, features, target_loss)", "CFDExt.update"),
]


@pytest.mark.parametrize("f, signature, qualname", SIGNATURES, ids=[s[2] for s in SIGNATURES])
def test_signatures(f, signature, qualname):
    assert str(inspect.signature(f)) == signature
    assert (f.__module__, f.__qualname__) == ("boxwright", qualname)


def test_names_follow_the_evaluation_in_order():
    names = list(vars(bw))
    order = [names.index(n) for n in ("PostProcess", "_learning_loss", "CFD", "CFDExt", "BaseAL")]
    assert order == sorted(order)


def test_classes_bases_and_methods():
    assert bw.CFD.__bases__ == (torch.nn.Module,)
    assert bw.CFDExt.__bases__ == (object,) and bw.BaseAL.__bases__ == (object,)
    own = lambda cls: [k for k, v in vars(cls).items() if callable(v)]
    assert own(bw.CFD) == ["__init__", "forward"]
    assert own(bw.CFDExt) == ["__init__", "update", "step", "get_confidence"]
    assert own(bw.BaseAL) == ["__init__", "update", "step", "get_confidence", "state_dict"]
    for cls in (bw.CFD, bw.CFDExt, bw.BaseAL):
        assert cls.__module__ == "boxwright" and cls.__qualname__ == cls.__name__


def test_functions_and_classes_pickle_by_reference():
    for obj in (bw._learning_loss, bw.CFD, bw.CFDExt, bw.BaseAL):
        assert pickle.loads(pickle.dumps(obj)) is obj
