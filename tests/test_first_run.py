"""scripts/test before scripts/setup, or on an interpreter without the tools its build needs: one
line on standard error saying what to do, exit status 1, and no build started. Each run uses a
copy of the script in a folder of its own, so that nothing here builds or touches the checkout."""
import os
import pathlib
import shutil
import subprocess
import sys
import venv

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SETUP_FIRST = 'run scripts/setup first, or set WENDREL_TEST_PYTHON to an interpreter that has pip install ".[test]"'
OTHER = 'set it to an interpreter that has pip install ".[test]", or unset it to test .venv (scripts/setup makes it)'
INSTALL = 'pip install ".[test]" with it, or unset WENDREL_TEST_PYTHON to test .venv (scripts/setup makes it)'
ALL = ("setuptools", "torch", "pybind11", "pytest")


def make_venv(path, packages):
    """A venv without pip holding empty stand-ins of the named packages (the check only looks)."""
    venv.create(path, symlinks=True, with_pip=False)
    site = path / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages"
    for name in packages:
        (site / name).mkdir()
        (site / name / "__init__.py").write_text("")
    return path / "bin" / "python"


# (what .venv is, what WENDREL_TEST_PYTHON names, ninja on PATH, the line expected)
CASES = {
    "before setup": (None, None, True, ".venv/bin/python: no such interpreter; " + SETUP_FIRST),
    "venv's link left dangling": ("dangling", None, True, ".venv/bin/python: no such interpreter; " + SETUP_FIRST),
    "venv lacking everything": (
        (), None, False, ".venv/bin/python lacks setuptools, torch, pybind11, pytest, ninja; " + SETUP_FIRST),
    "venv lacking ninja": (ALL, None, False, ".venv/bin/python lacks ninja; " + SETUP_FIRST),
    "other lacking pybind11": (
        None, ("setuptools", "torch", "pytest", "ninja"), False, "WENDREL_TEST_PYTHON={} lacks pybind11; " + INSTALL),
    "other lacking pytest, ninja on PATH": (
        ALL, ("setuptools", "torch", "pybind11"), True, "WENDREL_TEST_PYTHON={} lacks pytest; " + INSTALL),
    "other missing": (ALL + ("ninja",), "missing/bin/python", True, "WENDREL_TEST_PYTHON={}: no such interpreter; " + OTHER),
    "other no interpreter": (None, "false", True, "WENDREL_TEST_PYTHON={} does not run as a Python interpreter; " + OTHER),
}


@pytest.mark.parametrize("own, other, ninja, expected", CASES.values(), ids=list(CASES))
def test_scripts_test_says_what_to_do_without_its_interpreter_or_tools(tmp_path, own, other, ninja, expected):
    tree = tmp_path / "checkout"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "test", tree / "scripts" / "test")
    if own == "dangling":  # the shared venv it linked to was removed
        (tree / ".venv").symlink_to(tmp_path / "removed")
    elif own is not None:
        make_venv(tree / ".venv", own)
    if isinstance(other, tuple):
        other = str(make_venv(tmp_path / "other", other))
    # a PATH of only the tools the script runs, and a stand-in ninja where one is wanted
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("dirname", "basename", "mkdir", "grep", "head", "tail", "false"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    if ninja:
        (bin_dir / "ninja").symlink_to(shutil.which("true"))
    env = {"PATH": str(bin_dir)}
    if other is not None:
        env["WENDREL_TEST_PYTHON"] = other
    run = subprocess.run([shutil.which("bash"), str(tree / "scripts" / "test"), "tests"], cwd=tree,
                         env=env, capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", "scripts/test: " + expected.format(other) + "\n")
    assert not (tree / "build").exists()  # stopped before the build began
