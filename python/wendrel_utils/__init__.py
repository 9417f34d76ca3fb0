"""wendrel_utils: C++ extension modules for computer-vision training applications.

Modules: boxwright, maskwright, augmentation, recognition, classification, tallyscope,
utilities. Import each by its own name, e.g. ``from wendrel_utils import boxwright``.
"""
import importlib
import sys
from importlib.abc import Loader, MetaPathFinder

# The modules that link PyTorch's libraries, each with what its set-up imports before torch, in
# its order (`import x`, or `from x import y` as (x, y)). Wherever the package is installed, these
# are imported in that order, then torch, before such a module loads: a missing one fails first
# with the set-up's own error, before the loader maps PyTorch's libraries; and where the module's
# search path does not reach those, the loader finds them by name, torch having loaded them.
_LINK_TORCH = {
    __name__ + ".boxwright": ["gc", "cv2", "json", "traceback", "numpy", "albumentations", ("PIL", "ExifTags"),
                              ("collections", "Counter")],
    __name__ + ".maskwright": ["gc"],
    __name__ + ".classification": ["numpy", ("tqdm", "tqdm")],
}


def _import(name, attribute=None):
    """`import name`, or `from name import attribute` with the set-up's error where it fails."""
    module = importlib.import_module(name)
    if attribute is None or hasattr(module, attribute):
        return
    try:
        importlib.import_module(name + "." + attribute)
    except ModuleNotFoundError:
        where = getattr(module, "__file__", None)
        raise ImportError("cannot import name '%s' from '%s'%s"
                          % (attribute, name, " (%s)" % where if where else "")) from None


class _TorchFirstLoader(Loader):
    """The module's own loader, which first imports the libraries its set-up imports before
    torch, then torch."""

    def __init__(self, loader, before):
        self._loader, self._before = loader, before

    def create_module(self, spec):
        for step in self._before:
            _import(*([step] if isinstance(step, str) else step))
        import torch  # noqa: F401
        return self._loader.create_module(spec)

    def exec_module(self, module):
        return self._loader.exec_module(module)

    def __getattr__(self, name):  # get_filename and the rest, as the module's own loader
        loader = self.__dict__.get("_loader")
        if loader is None:  # a copy being made has no loader yet
            raise AttributeError(name)
        return getattr(loader, name)


class _TorchFirst(MetaPathFinder):
    """Gives the tensor modules' specs a _TorchFirstLoader."""

    def find_spec(self, fullname, path, target=None):
        before = _LINK_TORCH.get(fullname)
        if before is None:
            return None  # the usual finders load the module
        # The next finders' spec, its loader wrapped: finding the module imports nothing.
        finders = sys.meta_path[sys.meta_path.index(self) + 1:] if self in sys.meta_path else []
        for finder in finders:
            find = getattr(finder, "find_spec", None)
            spec = find(fullname, path, target) if find else None
            if spec is not None:
                if spec.loader is not None:
                    spec.loader = _TorchFirstLoader(spec.loader, before)
                return spec
        return None


# A reload runs this file again: its finder takes the place of the one before.
sys.meta_path[:] = [f for f in sys.meta_path
                    if not (type(f).__module__ == __name__ and type(f).__qualname__ == "_TorchFirst")]
sys.meta_path.insert(0, _TorchFirst())
