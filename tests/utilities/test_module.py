"""What the utilities module binds when it loads, and what it needs to load."""
import inspect
import subprocess
import sys

import pytest
import torch
from sklearn.model_selection import StratifiedKFold

from wendrel_utils import utilities as u


def test_namespace_order_and_bindings():
    names = [k for k in vars(u) if not k.startswith("__")]
    assert names == ["skf", "splitter", "torch", "get_feature_dim", "get_refined_model", "weight_from_url",
                     "weight_endpoint"]
    assert u.skf is StratifiedKFold and u.torch is torch
    assert u.weight_endpoint.startswith("https://")


@pytest.mark.parametrize(
    "fn, signature, defaults",
    [
        ("splitter", "(labels, splits, fold=0, seed=2580)", (0, 2580)),
        ("get_feature_dim", "(input_size, model, index)", None),
        ("get_refined_model", "(model, model_type, AD=False)", (False,)),
        ("weight_from_url", "(fid, dst, verbose=False)", (False,)),
    ],
)
def test_signatures(fn, signature, defaults):
    f = getattr(u, fn)
    assert str(inspect.signature(f)) == signature
    assert f.__defaults__ == defaults
    with pytest.raises(TypeError):
        f()


def _load_with_missing(module):
    code = (f"import sys; sys.modules[{module!r}] = None\n"
            "from wendrel_utils import utilities as u\n"
            "print(sorted(k for k in vars(u) if not k.startswith('__')))\n")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240)


def test_loads_without_the_download_library():
    run = _load_with_missing("gdown")
    assert run.returncode == 0, run.stderr
    assert "weight_from_url" in run.stdout


def _error_line(stderr):
    """The traceback's last line: the exception's type and message."""
    return stderr.strip().splitlines()[-1]


@pytest.mark.parametrize("missing", ["sklearn.model_selection", "torch"])
def test_loading_fails_with_the_import_error_of_a_needed_library(missing):
    # The error the module's own imports raise, in their order, with the library blocked the
    # same way: an ImportError, or whatever a library that tries the blocked one raises (SciPy
    # 1.17's sklearn import raises an AttributeError without torch).
    plain = (f"import sys; sys.modules[{missing!r}] = None\n"
             "from sklearn.model_selection import StratifiedKFold\n"
             "import torch\n")
    expected = subprocess.run([sys.executable, "-c", plain], capture_output=True, text=True, timeout=240)
    assert expected.returncode != 0, expected.stdout
    run = _load_with_missing(missing)
    assert run.returncode != 0
    assert _error_line(run.stderr) == _error_line(expected.stderr)
