"""What `pip install .` declares: the libraries the modules import, in ranges that admit the
tested pins of requirements.txt, and no test or build tool among them."""
import importlib.metadata
import pathlib
import re
import sys
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

ROOT = pathlib.Path(__file__).resolve().parents[1]


def project():
    return tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]


def pins():
    """requirements.txt: canonical name -> the pinned version."""
    found = {}
    for line in (ROOT / "requirements.txt").read_text().splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            req = Requirement(line)
            (spec,) = req.specifier
            assert spec.operator == "==", line
            found[canonicalize_name(req.name)] = spec.version
    return found


def declared(extra=None):
    entries = project()["optional-dependencies"][extra] if extra else project()["dependencies"]
    return [Requirement(entry) for entry in entries]


def imported_modules():
    """The top-level modules the C++ sources import: kit::import / import_from, pybind11's own
    import, and the recognition modules' tables of bound libraries."""
    names = set()
    for source in (ROOT / "src").rglob("*.[ch]*"):
        text = re.sub(r"//[^\n]*|/\*.*?\*/", "", source.read_text(), flags=re.S)  # not the comments' examples
        names.update(re.findall(r"\bimport(?:_from)?\(\s*\"([\w.]+)\"", text))
        for table in re.findall(r"const Binding \w+\[\] = \{(.*?)\};", text, re.S):
            names.update(re.findall(r"\{\"\w+\", \"([\w.]+)\"", table))
    return {name.split(".")[0] for name in names}


@pytest.mark.parametrize("extra", [None, "test"])
def test_every_declared_package_admits_its_tested_pin(extra):
    tested = pins()
    requirements = declared(extra)
    assert requirements
    for req in requirements:
        name = canonicalize_name(req.name)
        assert name in tested, "%s is not pinned in requirements.txt" % req
        assert req.specifier.contains(tested[name]), "%s excludes the tested %s" % (req, tested[name])
        assert not req.marker and not req.extras and not req.url, req


@pytest.mark.parametrize("name", ["pytest", "pluggy", "iniconfig", "pybind11", "ninja", "wheel"])
def test_no_test_or_build_tool_is_a_runtime_dependency(name):
    assert name not in {canonicalize_name(req.name) for req in declared()}


def test_the_modules_are_compiled_against_the_exact_torch_and_torchvision():
    specs = {canonicalize_name(req.name): str(req.specifier) for req in declared()}
    build = {canonicalize_name(Requirement(r).name): str(Requirement(r).specifier)
             for r in tomllib.loads((ROOT / "pyproject.toml").read_text())["build-system"]["requires"]}
    assert specs["torch"] == build["torch"] == "==%s" % pins()["torch"]
    assert specs["torchvision"] == "==%s" % pins()["torchvision"]


def test_every_library_the_modules_import_is_declared():
    modules = imported_modules()
    assert {"torch", "cv2", "yaml", "sklearn", "PIL", "dill"} <= modules  # the scan finds the imports
    distributions = importlib.metadata.packages_distributions()
    names = {canonicalize_name(req.name) for req in declared()}
    missing = {}
    for module in sorted(modules - set(sys.stdlib_module_names) - {"wendrel_utils"}):
        assert module in distributions, "no installed package provides %s" % module
        if not names & {canonicalize_name(d) for d in distributions[module]}:
            missing[module] = distributions[module]
    assert not missing, "imported but not declared: %s" % missing
