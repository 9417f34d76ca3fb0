"""Each module's library sets up one module object: a second spec of its file fails with
RuntimeError instead of handing back an empty module, while a reload keeps the module as it
stands. Every case runs in a fresh interpreter."""
import os
import subprocess
import sys
import textwrap

import pytest

MODULES = ["boxwright", "maskwright", "augmentation", "recognition", "classification", "tallyscope", "utilities"]

SECOND_SETUP = """
import importlib, importlib.util, sys
name = sys.argv[1]
mod = importlib.import_module(package + name)
names = sorted(vars(mod))
for how in ("module_from_spec", "create_module"):
    spec = importlib.util.spec_from_file_location(other_name, mod.__file__)
    try:
        if how == "module_from_spec":
            other = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(other)
        else:
            other = spec.loader.create_module(spec)
    except RuntimeError as e:
        print(how, "RuntimeError:", e)
    else:
        print(how, "gave a module with", len(vars(other)), "names")
# The module set up first is untouched and still serves its functions.
print("kept:", sorted(vars(mod)) == names, sys.modules[name] is mod)
mod.added_by_the_application = 1
again = importlib.reload(mod)
print("reload:", again is mod, sorted(vars(again)) == sorted(names + ["added_by_the_application"]))
"""


def _child(code, *args, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=240, env={**os.environ, "NO_ALBUMENTATIONS_UPDATE": "1", **(env or {})})


@pytest.mark.parametrize("name", MODULES)
def test_a_second_setup_is_refused_and_a_reload_keeps_the_module(name):
    # under its plain name, a spec other than the package's
    out = _child("import sys; package = 'wendrel_utils.'; other_name = sys.argv[1]\n" + SECOND_SETUP, name)
    assert out.returncode == 0, out.stderr
    text = f"RuntimeError: Module '{name}' has already been imported. Re-initialisation is not supported."
    assert out.stdout.splitlines() == [f"module_from_spec {text}", f"create_module {text}", "kept: True True",
                                       "reload: True True"]


def test_the_kit_module_refuses_a_second_setup_and_its_functions_keep_working():
    code = SECOND_SETUP + "print(mod.use_math(16), mod.add(1))\n"
    out = _child("import sys; package = ''; other_name = 'elsewhere._kit_selftest'\n" + code, "_kit_selftest")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[:2] == [
        "module_from_spec RuntimeError: Module '_kit_selftest' has already been imported. "
        "Re-initialisation is not supported.",
        "create_module RuntimeError: Module '_kit_selftest' has already been imported. "
        "Re-initialisation is not supported."]
    assert out.stdout.splitlines()[2:] == ["kept: True True", "reload: True True", "4.0 3"]


def test_after_a_failed_setup_a_second_spec_sets_up_the_module():
    # A failed set-up leaves nothing behind, whichever spec of the file comes next.
    path_code = "import importlib.util; print(importlib.util.find_spec('_kit_selftest').origin)"
    path = _child(path_code).stdout.strip()
    code = f"""
    import importlib.util, os
    def load(name):
        spec = importlib.util.spec_from_file_location(name, {path!r})
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        return mod
    os.environ["KIT_SELFTEST_FAIL"] = "1"
    try:
        load("_kit_selftest")
    except LookupError as e:
        print("first:", e)
    del os.environ["KIT_SELFTEST_FAIL"]
    mod = load("_kit_selftest")
    print("second:", mod.use_math(9))
    try:
        load("elsewhere._kit_selftest")
    except RuntimeError as e:
        print("third: RuntimeError")
    """
    out = _child(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["first: set-up asked to fail", "second: 3.0", "third: RuntimeError"]
