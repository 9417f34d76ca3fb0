"""wendrel_utils: C++ extension modules for computer-vision training applications.

Modules: boxwright, maskwright, augmentation, recognition, classification, tallyscope,
utilities. Import each by its own name, e.g. ``from wendrel_utils import boxwright``.
"""
import importlib
import os
import struct
import sys
from importlib.abc import Loader, MetaPathFinder

# The modules that link PyTorch's libraries, each with what its set-up imports before torch, in
# its order (`import x`, or `from x import y` as (x, y)). Their search path finds PyTorch's
# libraries only beside the package (site-packages, or the project's .venv); anywhere else the
# loader finds them by name once torch has loaded them, so as such a module loads these are
# imported in that order, then torch: a missing one still fails first, as in the set-up.
_LINK_TORCH = {
    __name__ + ".boxwright": ["gc", "cv2", "json", "traceback", "numpy", "albumentations", ("PIL", "ExifTags"),
                              ("collections", "Counter")],
    __name__ + ".maskwright": ["gc"],
    __name__ + ".classification": ["numpy", ("tqdm", "tqdm")],
}


def _search_path(path):
    """The folders a shared library names for its dependencies (DT_RUNPATH, else DT_RPATH),
    read from its ELF file; [] for a file that names none or is no ELF file."""
    try:
        with open(path, "rb") as f:
            def read(offset, size):
                f.seek(offset)
                data = f.read(size)
                if len(data) != size:
                    raise ValueError("truncated")
                return data

            ident = read(0, 16)
            if ident[:4] != b"\x7fELF" or ident[4] not in (1, 2) or ident[5] not in (1, 2):
                return []
            wide, order = ident[4] == 2, "<" if ident[5] == 1 else ">"
            word, entry = ("Q", "q") if wide else ("I", "i")
            shoff, = struct.unpack(order + word, read(0x28 if wide else 0x20, 8 if wide else 4))
            shentsize, shnum = struct.unpack(order + "HH", read(0x3A if wide else 0x2E, 4))
            header = order + ("IIQQQQIIQQ" if wide else "IIIIIIIIII")

            def section(index):  # (type, offset, size, link)
                fields = struct.unpack(header, read(shoff + index * shentsize, struct.calcsize(header)))
                return fields[1], fields[4], fields[5], fields[6]

            for index in range(shnum):
                kind, offset, size, link = section(index)
                if kind != 6:  # SHT_DYNAMIC
                    continue
                pair = order + entry + word
                tags = dict(struct.iter_unpack(pair, read(offset, size - size % struct.calcsize(pair))))
                value = tags.get(29, tags.get(15))  # DT_RUNPATH wins over DT_RPATH
                if value is None:
                    return []
                _, strings, size, _ = section(link)
                text = read(strings + value, max(size - value, 0)).split(b"\0", 1)[0]
                return [p for p in os.fsdecode(text).split(":") if p]
    except (OSError, ValueError, struct.error):
        pass
    return []


def _torch_beside(origin):
    """True where the module's own search path finds libc10.so, asked of the file system."""
    folder = os.path.dirname(os.path.abspath(origin))
    for entry in _search_path(origin):
        entry = entry.replace("${ORIGIN}", folder).replace("$ORIGIN", folder)
        if "$" not in entry and os.path.isfile(os.path.join(entry, "libc10.so")):
            return True
    return False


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
    """The module's own loader; where its search path misses PyTorch's libraries, the
    libraries its set-up imports before torch, then torch, are imported as it loads."""

    def __init__(self, loader, before):
        self._loader, self._before = loader, before

    def create_module(self, spec):
        if spec.origin and not _torch_beside(spec.origin):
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
