"""Builds the extension modules of wendrel_utils.

A module is built when its folder src/<module>/ holds a module.cpp. Tensor modules are
compiled against PyTorch's C++ API; plain modules only against pybind11 and never link
libtorch. WENDREL_MODULES=a,b limits a build to some modules (development).
WENDREL_TEST_EXTENSIONS=1 builds the test-only extensions instead (scripts/test builds them
into build/test-ext, outside the package).
"""
import glob
import os

import pybind11
from setuptools import Extension, setup
from torch.utils.cpp_extension import BuildExtension, CppExtension, library_paths

HERE = os.path.dirname(os.path.abspath(__file__))
TENSOR_MODULES = {"boxwright", "maskwright", "classification"}
# Source folders compiled into a module besides its own and the kit.
SHARED_SOURCES = {"boxwright": ["active_learning"], "maskwright": ["active_learning"]}
ALL_MODULES = ["augmentation", "boxwright", "maskwright", "recognition", "classification", "tallyscope",
               "utilities"]
# Test-only extensions: small modules that exercise the kit from Python.
TEST_EXTENSIONS = {"_kit_selftest": "tests/core/ext"}

# Release artefacts: no debug information, no static symbol table.
CXX_FLAGS = ["-std=c++17", "-O2", "-g0", "-fvisibility=hidden", "-Wno-unused-parameter"]
LINK_FLAGS = ["-s"]
# PyTorch's headers (2.14) need C++20; the sources stay C++17 code.
TENSOR_CXX_FLAGS = ["-std=c++20"] + CXX_FLAGS[1:]


def rel(paths):
    return sorted(os.path.relpath(p, HERE) for p in paths)


def sources_of(folder):
    return rel(glob.glob(os.path.join(HERE, folder, "*.cpp")))


def headers_of(folders):
    return rel(h for f in folders for h in glob.glob(os.path.join(HERE, f, "*.h")))


def torch_rpaths():
    """Where a tensor module finds libtorch, as paths relative to the module itself: beside it in
    site-packages (an installed package), or in the project's .venv (the in-place build), so
    that a moved project or a venv installed anew still resolves it."""
    paths = ["$ORIGIN/../torch/lib"]
    torch_lib = os.path.realpath(library_paths()[0])
    venv = os.path.realpath(os.path.join(HERE, ".venv"))
    if torch_lib.startswith(venv + os.sep):
        package = os.path.join(HERE, "python", "wendrel_utils")
        in_venv = os.path.join(HERE, ".venv", os.path.relpath(torch_lib, venv))
        paths.append("$ORIGIN/" + os.path.relpath(in_venv, package))
    else:
        paths.append(torch_lib)  # a torch outside the project: only its own place finds it
    return ["-Wl,-rpath," + p for p in paths]


def extension(name, folders, tensor, full_name):
    sources = [s for f in folders for s in sources_of(f)]
    include_dirs = [os.path.join(HERE, "src"), pybind11.get_include()]
    depends = headers_of(folders)
    if tensor:
        return CppExtension(full_name, sources, include_dirs=[os.path.join(HERE, "src")], depends=depends,
                            extra_compile_args=TENSOR_CXX_FLAGS, extra_link_args=LINK_FLAGS + torch_rpaths())
    return Extension(full_name, sources, include_dirs=include_dirs, depends=depends, extra_compile_args=CXX_FLAGS,
                     extra_link_args=LINK_FLAGS, language="c++")


def extensions():
    wanted = os.environ.get("WENDREL_MODULES")
    wanted = set(wanted.split(",")) if wanted else None
    if os.environ.get("WENDREL_TEST_EXTENSIONS") == "1":
        return [extension(name, ["src/core", folder], False, name) for name, folder in TEST_EXTENSIONS.items()
                if wanted is None or name in wanted]
    exts = []
    for name in ALL_MODULES:
        if wanted is not None and name not in wanted:
            continue
        if not os.path.exists(os.path.join(HERE, "src", name, "module.cpp")):
            continue
        tensor = name in TENSOR_MODULES
        # The kit's tensor entry joins the tensor modules only.
        folders = ["src/core"] + (["src/core/torch"] if tensor else []) + ["src/" + name]
        folders += ["src/" + s for s in SHARED_SOURCES.get(name, [])]
        exts.append(extension(name, folders, tensor, "wendrel_utils." + name))
    return exts


setup(
    name="wendrel_utils",
    version="0.1.0",
    packages=["wendrel_utils"],
    package_dir={"": "python"},
    ext_modules=extensions(),
    cmdclass={"build_ext": BuildExtension.with_options(use_ninja=True)},
    zip_safe=False,
)
