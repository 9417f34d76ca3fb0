"""Tensors and a mode that ask for the torch-function protocol, shared by the tests that check a
C++ fast path steps aside for them."""
import torch
from torch.overrides import TorchFunctionMode


def _name(func):
    return getattr(func, "__name__", str(func))


class Refused(RuntimeError):
    pass


class Refusing(torch.Tensor):
    """Every torch function on it fails with Refused("refused <function>")."""

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        raise Refused(f"refused {_name(func)}")


class Recording(torch.Tensor):
    """Runs every torch function as a plain tensor would and records its name in `calls`."""
    calls = []

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        Recording.calls.append(_name(func))
        return super().__torch_function__(func, types, args, kwargs or {})


class Counting(TorchFunctionMode):
    """A function mode that records the name of every torch function called under it."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.calls.append(_name(func))
        return func(*args, **(kwargs or {}))
