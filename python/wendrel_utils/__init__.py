"""wendrel_utils: C++ extension modules for computer-vision training applications.

Modules: boxwright, maskwright, augmentation, recognition, classification, tallyscope,
utilities. Import each by its own name, e.g. ``from wendrel_utils import boxwright``.
"""
import sys
from importlib.abc import MetaPathFinder

# The modules that link PyTorch's libraries. They search for them only beside the package
# (in site-packages, or the project's .venv); anywhere else the loader finds them by name once
# torch has loaded them, so torch is imported before such a module loads.
_LINK_TORCH = {__name__ + "." + name for name in ("boxwright", "maskwright", "classification")}


class _TorchFirst(MetaPathFinder):
    def find_spec(self, fullname, path, target=None):
        if fullname in _LINK_TORCH:
            import torch  # noqa: F401
        return None  # the usual finders load the module


sys.meta_path.insert(0, _TorchFirst())
