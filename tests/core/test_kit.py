"""The kit seen from Python, through the test-only module _kit_selftest."""
import copy
import gc
import inspect
import pickle
import subprocess
import sys
import weakref

import pytest

import _kit_selftest as k


# --- functions ----------------------------------------------------------------------------
def test_function_identity_attributes():
    assert k.add.__name__ == "add"
    assert k.add.__qualname__ == "add"
    assert k.add.__module__ == "_kit_selftest"
    assert k.add.__doc__ == "Add b to a."
    assert k.use_math.__doc__ is None
    assert callable(k.add) and not inspect.isclass(k.add)


def test_defaults_are_the_very_objects_shared_by_calls():
    shared = k.add.__defaults__[1]
    assert k.add.__defaults__[0] == 2 and isinstance(shared, list)
    k.add(1)
    k.add(5)
    assert k.add.__defaults__[1] is shared
    assert shared[-2:] == [1, 5]  # both calls appended to the one default list
    own = []
    assert k.add(1, 1, own) == 2 and own == [1]
    assert k.add.__kwdefaults__ is None


def test_signature_reports_kinds_and_defaults():
    sig = inspect.signature(k.spread)
    assert str(sig) == "(x, *rest, flag=False, need, **extra)"
    assert k.spread.__kwdefaults__ == {"flag": False}
    params = inspect.signature(k.add).parameters
    assert params["items"].default is k.add.__defaults__[1]


def test_arguments_bind_like_python():
    assert k.spread(1, 2, 3, need=4, z=5) == (1, (2, 3), False, 4, {"z": 5})
    assert k.spread(x=1, need=0) == (1, (), False, 0, {})
    assert k.add(b=3, a=4) == 7


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: k.add(), "add() missing 1 required positional argument: 'a'"),
        (lambda: k.add(1, 2, 3, 4), "add() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: k.add(1, c=2), "add() got an unexpected keyword argument 'c'"),
        (lambda: k.add(1, a=2), "add() got multiple values for argument 'a'"),
        (lambda: k.use_math(), "use_math() missing 1 required positional argument: 'x'"),
        (lambda: k.use_math(1, 2), "use_math() takes 1 positional argument but 2 were given"),
        (lambda: k.spread(1), "spread() missing 1 required keyword-only argument: 'need'"),
        (lambda: k.Point(1).shifted(), "Point.shifted() missing 1 required positional argument: 'dx'"),
        (lambda: k.Point(1).shifted(1, 2), "Point.shifted() takes 2 positional arguments but 3 were given"),
    ],
)
def test_bad_calls_raise_cpython_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# Python functions of the same names and signatures as the kit's: their errors are the oracle.
def add(a, b=2, items=[]):
    pass


def spread(x, *rest, flag=False, need, **extra):
    pass


def posonly(a, b=2, /, c=3, *, d=4):
    pass


def posonly_required(path_yml, /):
    pass


def posonly_kwargs(a, b=2, /, **kw):
    pass


def kwonly_after(x, *, need, also=0):
    pass


@pytest.mark.parametrize("name, args, kwargs", [
    ("posonly_required", (), {"path_yml": "p.yml"}),
    ("posonly", (), {"a": 1}),
    ("posonly", (), {"a": 1, "b": 2}),
    ("posonly", (), {"b": 2, "a": 1}),
    ("posonly", (1,), {"b": 2}),
    ("posonly", (1,), {"zz": 2, "b": 3}),      # an unknown name first: the positional-only one is reported
    ("posonly", (1,), {"zz": 2}),
    ("posonly", (1, 2, 3), {"c": 4}),
    ("posonly", (1, 2, 3, 4), {}),
    ("posonly", (1, 2, 3, 4), {"d": 5}),        # keyword-only arguments counted beside the positional
    ("posonly", (1, 2, 3, 4), {"zz": 5}),      # the keyword is reported before the count
    ("posonly", (1, 2, 3, 4), {"a": 5}),
    ("posonly", (), {"c": 1}),
    ("posonly", (), {}),
    ("posonly_kwargs", (), {"a": 1, "b": 2}),  # **kw takes them: only a is missing
    ("posonly_kwargs", (1, 2, 3), {}),
    ("kwonly_after", (1, 2), {"need": 3}),
    ("kwonly_after", (1, 2), {"need": 3, "also": 4}),
    ("kwonly_after", (1, 2), {}),
    ("kwonly_after", (), {"need": 1}),
    ("add", (1, 2, 3, 4), {"c": 5}),
    ("add", (1, 2, 3, 4), {"a": 5}),
    ("add", (), {"b": 1}),
    ("add", (1,), {1: 2}),
    ("spread", (), {}),
])
def test_binding_errors_are_cpythons(name, args, kwargs):
    with pytest.raises(TypeError) as python:
        globals()[name](*args, **kwargs)
    with pytest.raises(TypeError) as ours:
        getattr(k, name)(*args, **kwargs)
    assert str(ours.value) == str(python.value)


@pytest.mark.parametrize("name, args, kwargs, expected", [
    ("posonly", (1,), {}, (1, 2, 3, 4)),
    ("posonly", (1, 5), {"c": 6, "d": 7}, (1, 5, 6, 7)),
    ("posonly_kwargs", (1,), {"a": 8, "b": 9}, (1, 2, {"a": 8, "b": 9})),
])
def test_positional_only_parameters_bind_like_python(name, args, kwargs, expected):
    assert getattr(k, name)(*args, **kwargs) == expected
    assert str(inspect.signature(getattr(k, name))) == str(inspect.signature(globals()[name]))


def test_module_is_entered_under_its_plain_name():
    assert sys.modules["_kit_selftest"] is k


def test_functions_pickle_by_reference():
    assert pickle.loads(pickle.dumps(k.add)) is k.add
    assert copy.deepcopy(k.add) is k.add
    assert pickle.loads(pickle.dumps(k.Point.shifted)) is k.Point.shifted


# --- classes ------------------------------------------------------------------------------
def test_class_members_and_binding():
    p = k.Point(3)
    assert type(k.Point) is type and k.Point.__module__ == "_kit_selftest"
    assert k.Point.__qualname__ == "Point" and k.Point.__doc__ is None
    assert list(k.Point.__dict__)[0] == "__module__"
    assert [n for n in k.Point.__dict__ if not n.startswith("__")] == ["shifted", "origin", "twice", "double_x"]
    assert p.shifted(2) == 5
    assert k.Point.shifted(p, 2) == 5  # plain function through the class
    assert str(inspect.signature(p.shifted)) == "(dx)"
    assert k.Point.origin().x == 0 and p.origin().x == 0
    assert k.Point.twice(4) == 8
    assert p.double_x == 6
    with pytest.raises(AttributeError):
        p.double_x = 1


def test_local_classes_are_new_per_call():
    a, b = k.make_local(object), k.make_local(object)
    assert a is not b
    assert a.__qualname__ == "make_local.<locals>._Local" and a.__module__ == "_kit_selftest"
    assert a().value() == 7
    ref = weakref.ref(a)
    del a
    gc.collect()
    assert ref() is None  # nothing keeps a dropped local class alive


def test_class_takes_the_metaclass_of_its_base():
    class Meta(type):
        pass

    class Base(metaclass=Meta):
        pass

    assert type(k.make_local(Base)) is Meta


# --- module namespace ---------------------------------------------------------------------
def test_globals_are_read_at_call_time(monkeypatch):
    assert k.use_math(9) == 3.0

    class Fake:
        @staticmethod
        def sqrt(x):
            return "fake"

    monkeypatch.setattr(k, "math", Fake)
    assert k.use_math(9) == "fake"
    monkeypatch.delattr(k, "math")
    with pytest.raises(NameError, match="name 'math' is not defined"):
        k.use_math(9)


# --- output, errors, numbers ----------------------------------------------------------------
def test_print_goes_through_sys_stdout(capsys):
    k.say("hello")
    assert capsys.readouterr().out == "hello !\n"


@pytest.mark.parametrize(
    "kind, error, text",
    [("value", ValueError, "bad value"), ("index", IndexError, "bad index"), ("key", KeyError, "bad key"),
     ("std", RuntimeError, r"plain C\+\+ failure")],
)
def test_errors_map_to_python_types(kind, error, text):
    with pytest.raises(error, match=text):
        k.fail_as(kind)


def test_handler_error_keeps_its_context_and_exit_raises_systemexit():
    with pytest.raises(ValueError) as info:
        k.fail_as("context")
    assert isinstance(info.value.__context__, NameError)
    with pytest.raises(SystemExit) as info:
        k.fail_as("exit")
    assert info.value.code == 3


def test_bare_assert_and_optimize_flag():
    k.bare_assert(True)
    with pytest.raises(AssertionError) as info:
        k.bare_assert(False)
    assert info.value.args == ()
    code = "import _kit_selftest as k; k.bare_assert(False); print('skipped')"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "skipped"


def unpack_in_python(value):
    a, b, c = value
    return a, b, c


@pytest.mark.parametrize(
    "make",
    [lambda: (1, 2, 3), lambda: [1, 2, 3], lambda: iter([1, 2, 3]), lambda: "abc", lambda: (1, 2),
     lambda: [1, 2, 3, 4], lambda: iter(range(5)), lambda: ()],
)
def test_unpack_matches_python(make):
    try:
        expected = unpack_in_python(make())
    except ValueError as e:
        with pytest.raises(ValueError) as info:
            k.unpack3(make())
        assert str(info.value) == str(e)
    else:
        assert k.unpack3(make()) == expected


def test_import_from_attribute_submodule_and_missing():
    import os.path

    assert k.import_from("os", "path") is os.path
    assert k.import_from("collections", "Counter").__name__ == "Counter"
    assert k.import_from("xml", "dom").__name__ == "xml.dom"  # a submodule not imported before
    with pytest.raises(ImportError, match="cannot import name 'nope' from 'collections'"):
        k.import_from("collections", "nope")


@pytest.mark.parametrize("x", [0.5, 1.5, 2.5, -0.5, -1.5, 2.4999999, 3.5000001, 7.0, -2.6, 1e15 + 0.5, 1e300,
                               -2.0 ** 70 - 0.0, 9.3e18])
def test_round_half_even_matches_python(x):
    got = k.round_even(x)
    assert got == round(x) and type(got) is int


@pytest.mark.parametrize("x, error", [(float("nan"), ValueError), (float("inf"), OverflowError),
                                      (float("-inf"), OverflowError)])
def test_round_half_even_raises_as_round_does(x, error):
    with pytest.raises(error) as ours:
        k.round_even(x)
    with pytest.raises(error) as python:
        round(x)
    assert str(ours.value) == str(python.value)


# --- arguments by name, held objects, Python operations ----------------------------------
def test_arguments_are_read_by_parameter_name():
    assert k.named(1) == (100, 10, 1, 10)
    assert k.named(second=2, first=1, third=3) == (3, 2, 1, 2)
    with pytest.raises(RuntimeError, match="no parameter y"):
        k.bad_name(1)  # a body reading a name its function lacks is a programming error, not a crash


def test_a_cycle_through_held_objects_is_collected():
    gc.collect()
    cls = k.make_cycle()
    assert cls().me() is cls and type(cls) is type and cls.__bases__ == (object,)
    ref = weakref.ref(cls)
    del cls
    gc.collect()
    assert ref() is None


def test_repeated_cycles_leave_no_tracked_objects_behind():
    def python_like():
        class Local:
            def me(self):
                return Local
        return Local

    gc.collect()
    for make in (python_like, k.make_cycle):
        for _ in range(50):
            make()  # warm-up: caches, interned names
        gc.collect()
        before = len(gc.get_objects())
        for _ in range(2000):
            make()
        gc.collect()
        assert len(gc.get_objects()) - before < 100, make


def test_function_type_is_a_gc_tracked_heap_type():
    t = type(k.add)
    assert t.__name__ == "function" and gc.is_tracked(k.add)
    assert t.__flags__ & (1 << 9)  # Py_TPFLAGS_HEAPTYPE: a type made at run time, as classes are
    assert weakref.ref(k.add)() is k.add


def test_own_guard_follows_rebinding(monkeypatch):
    assert k.uses_own_twice(4) == ("fast", 8)
    monkeypatch.setattr(k, "own_twice", lambda x: x * 3)
    assert k.uses_own_twice(4) == ("bound", 12)
    monkeypatch.undo()
    assert k.uses_own_twice(4) == ("fast", 8)
    monkeypatch.delattr(k, "own_twice")
    with pytest.raises(NameError, match="name 'own_twice' is not defined"):
        k.uses_own_twice(4)


@pytest.mark.parametrize("a, b", [(3, 2), (1.5, 2.5), (0, 4), (True, 2)])
def test_python_operations_match_the_interpreter(a, b):
    assert k.python_ops(a, b) == (bool(a), a < b, a / b, max(a, b), float(a))


def test_python_operation_errors_are_python_errors():
    with pytest.raises(ZeroDivisionError):
        k.python_ops(1, 0)
    with pytest.raises(TypeError):
        k.python_ops("a", 1)
    assert k.get_slice([1, 2, 3, 4], 1, None) == [2, 3, 4]
    assert k.get_slice("abcd", None, -1) == "abc"
    with pytest.raises(TypeError):
        k.get_slice(5, 0, 1)


def test_lasting_makes_once_and_a_failed_make_is_tried_again():
    code = """
import threading, _kit_selftest as k
for _ in range(2):
    try:
        k.lasting(True)
    except LookupError as e:
        print("failed:", e)
first = k.lasting(False)
seen = []
threads = [threading.Thread(target=lambda: seen.append(k.lasting(True))) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(first, all(s is first for s in seen), len(seen))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["failed: make failed", "failed: make failed", "('made', 3) True 8"]


def test_str_is_python_str():
    import numpy as np

    assert k.as_text(0.1) == "0.1"
    assert k.as_text(np.float32(0.5)) == str(np.float32(0.5))


# --- plain arrays -----------------------------------------------------------------------
def _array_kinds():
    import numpy as np

    class NoOverride(np.ndarray):
        """Adds a method of its own and nothing NumPy reads."""

        def total(self):
            return self.sum()

    class WithUfunc(np.ndarray):
        def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
            return NotImplemented

    class WithGetitem(np.ndarray):
        def __getitem__(self, key):
            return super().__getitem__(key)

    class Mixin:
        def __mul__(self, other):
            return "mixed"

    class MixedIn(Mixin, np.ndarray):
        pass

    class Duck:
        def __array_function__(self, func, types, args, kwargs):
            return NotImplemented

    class UfuncDuck:
        __array_ufunc__ = None

    base = np.arange(6.0).reshape(2, 3)
    return [
        ("ndarray", base, True),
        ("no-override subclass", base.view(NoOverride), True),
        ("subclass of a no-override subclass", base.view(type("Deeper", (NoOverride,), {})), True),
        ("list", [[1, 2], [3, 4]], True),
        ("float", 2.5, True),
        ("NumPy scalar", np.float64(1.0), True),
        ("matrix", np.matrix(base), False),
        ("masked array", np.ma.masked_array(base, mask=base > 2), False),
        ("record array", np.rec.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")]), False),
        ("__array_ufunc__ subclass", base.view(WithUfunc), False),
        ("__getitem__ subclass", base.view(WithGetitem), False),
        ("operator from a mixin", base.view(MixedIn), False),
        ("__array_function__ duck", Duck(), False),
        ("__array_ufunc__ = None", UfuncDuck(), False),
    ]


@pytest.mark.parametrize("label, obj, plain", _array_kinds(), ids=[kind[0] for kind in _array_kinds()])
def test_plain_array_tells_which_arrays_numpy_treats_as_plain(label, obj, plain):
    assert k.plain_array(obj) is plain


def test_plain_array_for_tensors_and_memory_maps(tmp_path):
    import numpy as np
    torch = pytest.importorskip("torch")
    assert k.plain_array(torch.zeros(2)) is True  # converted by NumPy, no dispatch of its own
    mapped = np.memmap(tmp_path / "m.bin", dtype=np.float64, mode="w+", shape=(3,))
    assert k.plain_array(mapped) is False  # its own __array_wrap__ and __array_finalize__


# --- device -------------------------------------------------------------------------------
def test_device_layer_runs_on_cpu_without_cuda():
    torch = pytest.importorskip("torch")
    dev = k.resolve_device(0)
    assert dev == (torch.device("cuda", 0) if torch.cuda.is_available() else torch.device("cpu"))
    assert k.empty_cache(torch.zeros(1)) is False  # a CPU tensor: nothing to empty, no error
    assert k.empty_cache("cpu") is False


@pytest.mark.parametrize("device", ["banana", "cuda:x", "cpu:-1", 1.5, object(), "", "cuda:-2"])
def test_a_device_torch_refuses_fails_as_torch_device_does(device):
    torch = pytest.importorskip("torch")
    with pytest.raises(Exception) as expected:
        torch.device(device)
    for call in (lambda: k.to_device(torch.zeros(2), device), lambda: k.checked_device(device)):
        with pytest.raises(type(expected.value)) as ours:
            call()
        assert str(ours.value) == str(expected.value)


@pytest.mark.parametrize("gpu", ["banana", -1, 1.5])
def test_a_gpu_index_torch_refuses_fails_on_every_machine(gpu):
    torch = pytest.importorskip("torch")
    with pytest.raises(Exception) as expected:
        torch.device("cuda", gpu)
    with pytest.raises(type(expected.value)) as ours:
        k.resolve_device(gpu)
    assert str(ours.value) == str(expected.value)


@pytest.mark.parametrize("device", ["cuda", "cuda:1", 0, None, "cpu"])
def test_a_valid_device_falls_back_to_the_processor_without_cuda(device):
    torch = pytest.importorskip("torch")
    if torch.cuda.is_available():
        pytest.skip("CUDA present: the tensor moves to the device")
    x = torch.arange(3.0)
    assert k.to_device(x, device).device.type == "cpu" and torch.equal(k.to_device(x, device), x)
    assert k.resolve_device(None if device is None else 0) == torch.device("cpu")


# --- module set-up ------------------------------------------------------------------------
def test_failed_setup_raises_unchanged_and_a_later_import_sets_up_again():
    code = """
import importlib, os, sys
os.environ["KIT_SELFTEST_FAIL"] = "1"
try:
    import _kit_selftest
except LookupError as e:
    print("first:", type(e).__name__, e)
del os.environ["KIT_SELFTEST_FAIL"]
import _kit_selftest as k
print("second:", k.use_math(16), k.add(1))
importlib.reload(k)
print("reload keeps:", k.add.__defaults__[1])
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["first: LookupError set-up asked to fail", "second: 4.0 3",
                                       "reload keeps: [1]"]
