"""Builds the extension modules of wendrel_utils.

A module is built when its folder src/<module>/ holds a module.cpp. Tensor modules are
compiled against PyTorch's C++ API; plain modules only against pybind11 and never link
libtorch. WENDREL_MODULES=a,b limits a build to some modules (development).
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

CXX_FLAGS = ["-std=c++17", "-O2", "-fvisibility=hidden", "-Wno-unused-parameter"]
# PyTorch's headers (2.14) need C++20; the sources stay C++17 code.
TENSOR_CXX_FLAGS = ["-std=c++20"] + CXX_FLAGS[1:]


def rel(paths):
    return sorted(os.path.relpath(p, HERE) for p in paths)


def sources_of(folder):
    return rel(glob.glob(os.path.join(HERE, folder, "*.cpp")))


def headers_of(folders):
    return rel(h for f in folders for h in glob.glob(os.path.join(HERE, f, "*.h")))


def extension(name, folders, tensor):
    sources = [s for f in folders for s in sources_of(f)]
    include_dirs = [os.path.join(HERE, "src"), pybind11.get_include()]
    depends = headers_of(folders)
    if tensor:
        torch_lib = library_paths()[0]
        # The module finds libtorch beside it in site-packages, or where it was built.
        rpath = ["-Wl,-rpath,$ORIGIN/../torch/lib", "-Wl,-rpath," + torch_lib]
        return CppExtension("wendrel_utils." + name, sources, include_dirs=[os.path.join(HERE, "src")],
                            depends=depends, extra_compile_args=TENSOR_CXX_FLAGS, extra_link_args=rpath)
    return Extension("wendrel_utils." + name, sources, include_dirs=include_dirs, depends=depends,
                     extra_compile_args=CXX_FLAGS, language="c++")


def extensions():
    wanted = os.environ.get("WENDREL_MODULES")
    wanted = set(wanted.split(",")) if wanted else None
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
        exts.append(extension(name, folders, tensor))
    for name, folder in TEST_EXTENSIONS.items():
        if wanted is None or name in wanted:
            exts.append(extension(name, ["src/core", folder], False))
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
