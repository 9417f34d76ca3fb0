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


def test_str_is_python_str():
    import numpy as np

    assert k.as_text(0.1) == "0.1"
    assert k.as_text(np.float32(0.5)) == str(np.float32(0.5))


# --- device -------------------------------------------------------------------------------
def test_device_layer_runs_on_cpu_without_cuda():
    torch = pytest.importorskip("torch")
    dev = k.resolve_device(0)
    assert dev == (torch.device("cuda", 0) if torch.cuda.is_available() else torch.device("cpu"))
    assert k.empty_cache(torch.zeros(1)) is False  # a CPU tensor: nothing to empty, no error
    assert k.empty_cache("cpu") is False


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
