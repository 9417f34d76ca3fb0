"""Builds the extension modules of wendrel_utils.

A module is built when its folder src/<module>/ holds a module.cpp. Tensor modules are
compiled against PyTorch's C++ API; plain modules only against pybind11 and never link
libtorch. WENDREL_MODULES=a,b limits a build to some modules (development).
WENDREL_TEST_EXTENSIONS=1 builds the test-only extensions instead (scripts/test builds them
into build/test-ext, outside the package).

One ninja build in the build folder compiles each source once per flavour ("plain": C++17
against pybind11; "tensor": C++20 against PyTorch's headers) and links every module from
those objects, so the kit and the shared folders are compiled once, not once per module, and a
build with nothing changed compiles nothing. Each module still links its own copy of the kit:
with hidden visibility every .so keeps its own kit state and module namespace.

Every build, scripts/setup's and pip's alike, runs one compile job per core but no more than
the available memory allows (MAX_JOBS=N sets the count).
"""
import fcntl
import glob
import os
import re
import shlex
import shutil
import subprocess
import sysconfig

import pybind11
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from torch.utils.cpp_extension import include_paths, library_paths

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
# PyTorch's headers (2.14) need C++20 (the sources stay C++17 code), and the define its own
# extension builds set.
TENSOR_CXX_FLAGS = ["-std=c++20"] + CXX_FLAGS[1:] + ["-DTORCH_API_INCLUDE_EXTENSION_H"]
TORCH_LIBRARIES = ["c10", "torch", "torch_cpu", "torch_python"]
# Headers that most sources include first, precompiled once per flavour. A source is given one
# only when it includes that header before anything else, where it changes nothing but the
# compile time (the same objects, byte for byte); PyTorch's ATen/ATen.h is most of a tensor
# source's time.
PRECOMPILED = {"plain": ["pybind11/pybind11.h", "pybind11/numpy.h"],
               "tensor": ["ATen/ATen.h", "pybind11/pybind11.h", "pybind11/numpy.h"]}
# The memory a compile job takes at most: a translation unit with PyTorch's headers.
JOB_MEMORY_KB = 2 * 1024 * 1024


def job_count(meminfo, cores, max_jobs=None):
    """ninja's job count: one per core, but no more than MemAvailable of meminfo (the text of
    /proc/meminfo, None without one) allows, and at least one; max_jobs (MAX_JOBS) sets it."""
    if max_jobs:
        if not max_jobs.strip().isdigit() or int(max_jobs) < 1:
            raise SystemExit("MAX_JOBS=%s: the number of compile jobs, 1 or more" % max_jobs)
        return int(max_jobs)
    found = re.search(r"^MemAvailable:\s+(\d+) kB$", meminfo or "", re.M)
    if not found:
        return min(2, cores)  # memory unknown: as for 4 GB free
    return max(1, min(cores, int(found.group(1)) // JOB_MEMORY_KB))


def build_jobs():
    """The job count for this machine and process (the cores it may run on)."""
    try:
        with open("/proc/meminfo") as f:
            meminfo = f.read()
    except OSError:
        meminfo = None
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return job_count(meminfo, cores, os.environ.get("MAX_JOBS"))


def rel(paths):
    return sorted(os.path.relpath(p, HERE) for p in paths)


def sources_of(folder):
    return rel(glob.glob(os.path.join(HERE, folder, "*.cpp")))


def torch_search_paths(torch_lib, root):
    """Where a tensor module looks for libtorch (torch_lib: the lib folder of the torch it is built
    against; root: the project), only ever relative to the module itself: beside it in
    site-packages (an installed package) and, for the in-place build, the project's .venv, so
    that a moved project or a venv installed anew still resolves it. A torch elsewhere (pip's
    build environment, which pip deletes afterwards) gets no entry: an absolute path would
    outlive it, and whoever created that folder again would choose what every import loads.
    Such a module finds libtorch only once torch is imported (loaded libraries match by name)."""
    paths = ["$ORIGIN/../torch/lib"]
    torch_lib = os.path.realpath(torch_lib)
    venv = os.path.realpath(os.path.join(root, ".venv"))  # .venv may link to a shared venv
    if torch_lib.startswith(venv + os.sep):
        package = os.path.join(root, "python", "wendrel_utils")
        in_venv = os.path.join(root, ".venv", os.path.relpath(torch_lib, venv))
        paths.append("$ORIGIN/" + os.path.relpath(in_venv, package))
    return paths


def torch_rpaths():
    return ["-Wl,-rpath," + p for p in torch_search_paths(library_paths()[0], HERE)]


def pybind11_version(include_dir):
    text = open(os.path.join(include_dir, "pybind11", "detail", "common.h")).read()
    return tuple(int(re.search(r"#define PYBIND11_VERSION_%s (\d+)" % part, text).group(1))
                 for part in ("MAJOR", "MINOR", "MICRO"))


def one_pybind11():
    """The plain modules compile against pip's pybind11, the tensor modules against the copy
    PyTorch ships (its Python bindings are built with it): both must be the same release, or
    the kit would be compiled against two versions of the library."""
    plain, tensor = pybind11_version(pybind11.get_include()), pybind11_version(include_paths()[0])
    if plain != tensor:
        raise SystemExit("pybind11 %s is installed, PyTorch ships pybind11 %s: pin pybind11==%s"
                         % (".".join(map(str, plain)), ".".join(map(str, tensor)), ".".join(map(str, tensor))))


class Module(Extension):
    """An extension module: its source folders and flavour (plain or tensor)."""

    def __init__(self, full_name, folders, tensor):
        super().__init__(full_name, [s for f in folders for s in sources_of(f)], language="c++")
        self.tensor = tensor


def module_folders(name):
    tensor = name in TENSOR_MODULES
    # The kit's tensor entry joins the tensor modules only.
    folders = ["src/core"] + (["src/core/torch"] if tensor else []) + ["src/" + name]
    return folders + ["src/" + s for s in SHARED_SOURCES.get(name, [])]


def all_modules():
    """Every extension this tree can build (the ninja build knows them all; a build names the
    ones it wants), test-only extensions included."""
    exts = [Module("wendrel_utils." + name, module_folders(name), name in TENSOR_MODULES) for name in ALL_MODULES
            if os.path.exists(os.path.join(HERE, "src", name, "module.cpp"))]
    exts += [Module(name, ["src/core", folder], False) for name, folder in TEST_EXTENSIONS.items()
             if os.path.isdir(os.path.join(HERE, folder))]
    return exts


def extensions():
    wanted = os.environ.get("WENDREL_MODULES")
    wanted = set(wanted.split(",")) if wanted else None
    test = os.environ.get("WENDREL_TEST_EXTENSIONS") == "1"
    return [e for e in all_modules() if (e.name in TEST_EXTENSIONS) == test
            and (wanted is None or e.name.split(".")[-1] in wanted)]


def leading_header(source):
    """The library header a source file includes before anything else, following its leading
    includes of the project's own headers ("..."); None when something else comes first."""
    path, seen = os.path.join(HERE, source), set()
    while path not in seen:
        seen.add(path)
        with open(path) as f:
            text = f.read()
        found = re.search(r"^\s*#\s*include\s*([<\"])([^>\"]+)[>\"]", text, re.M)
        if not found:
            return None
        before = re.sub(r"//[^\n]*|/\*.*?\*/", "", text[:found.start()], flags=re.S)
        if any(line.strip() not in ("", "#pragma once") for line in before.splitlines()):
            return None  # a definition or a condition comes first
        if found.group(1) == "<":
            return found.group(2)
        for base in (os.path.dirname(path), os.path.join(HERE, "src")):
            if os.path.exists(os.path.join(base, found.group(2))):
                path = os.path.join(base, found.group(2))
                break
        else:
            return None
    return None


def write_if_changed(path, text):
    """Leaves a file that already holds the text untouched (ninja reads times)."""
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def ninja_path(path):
    return path.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")


def ninja_command(args):
    return " ".join(shlex.quote(a) for a in args).replace("$", "$$")


class NinjaBuild(build_ext):
    """Writes one ninja file for every module of the tree, runs ninja for the modules asked
    for, and puts each linked module where setuptools expects it."""

    def build_extensions(self):
        one_pybind11()
        build_dir = os.path.abspath(self.build_temp)
        os.makedirs(build_dir, exist_ok=True)
        targets = [self.linked(ext) for ext in self.extensions]
        # Always a count of our own: ninja's default (cores + 2) at up to 2 GB a job runs out of memory
        # where a core has less than that.
        jobs = build_jobs()
        print("ninja: %d compile jobs (MAX_JOBS=N sets the count)" % jobs, flush=True)
        # One build at a time in the folder (scripts/setup and scripts/test share it).
        with open(os.path.join(build_dir, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.write_ninja(build_dir, all_modules())
            subprocess.run([self.ninja(), "-C", build_dir, "-j", str(jobs)] + targets, check=True)
            for ext in self.extensions:
                self.put(os.path.join(build_dir, self.linked(ext)), self.get_ext_fullpath(ext.name))

    @staticmethod
    def ninja():
        try:
            from ninja import BIN_DIR
            found = os.path.join(BIN_DIR, "ninja")
            if os.path.exists(found):
                return found
        except ImportError:
            pass
        found = shutil.which("ninja")
        if not found:
            raise SystemExit("ninja is missing: pip install ninja")
        return found

    @staticmethod
    def linked(ext):
        return "lib/" + ext.name + sysconfig.get_config_var("EXT_SUFFIX")

    @staticmethod
    def put(built, target):
        """The module, copied where setuptools expects it when it changed. A new file replaces the
        old one, so that a process that has the old module loaded keeps its own copy."""
        if os.path.exists(target) and open(built, "rb").read() == open(target, "rb").read():
            return
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        temporary = target + ".new"
        shutil.copy2(built, temporary)
        os.replace(temporary, target)

    def copy_file(self, infile, outfile, *args, **kwargs):
        """setuptools' copy of a module into the source tree (--inplace), through put()."""
        self.put(infile, outfile)
        return outfile, 1

    def flavour_flags(self, tensor):
        """Compile flags of a flavour, as setuptools would give them (Python's own flags first)."""
        includes = [os.path.join(HERE, "src")] + (include_paths() if tensor else [pybind11.get_include()])
        includes += self.include_dirs
        return (self.compiler.compiler_so[1:] + ["-I" + i for i in includes]
                + (TENSOR_CXX_FLAGS if tensor else CXX_FLAGS))

    def link_command(self, tensor):
        """The link command setuptools would run for a module of the flavour ($in: the objects,
        $out: the module), taken from its own compiler object."""
        commands = []
        spawn, self.compiler.spawn = self.compiler.spawn, commands.append
        try:
            self.compiler.link_shared_object(
                ["@in"], "@out", libraries=TORCH_LIBRARIES if tensor else [],
                library_dirs=library_paths() if tensor else [],
                extra_postargs=LINK_FLAGS + (torch_rpaths() if tensor else []), target_lang="c++")
        finally:
            self.compiler.spawn = spawn
        return ninja_command(commands[0]).replace("@in", "$in").replace("@out", "$out")

    def write_ninja(self, build_dir, modules):
        lines = [
            "ninja_required_version = 1.3",
            "cxx = " + ninja_command([os.environ.get("CXX", "c++")]),
            "plain_flags = " + ninja_command(self.flavour_flags(False)),
            "tensor_flags = " + ninja_command(self.flavour_flags(True)),
            "",
            "rule compile",
            "  command = $cxx -MMD -MF $out.d $flags -c $in -o $out",
            "  depfile = $out.d",
            "  deps = gcc",
            "  description = compile $flavour $src",
            "",
            "rule precompile",
            "  command = $cxx -MMD -MF $out.d $flags -x c++-header $in -o $out",
            "  depfile = $out.d",
            "  deps = gcc",
            "  description = precompile $flavour $header",
            "",
        ]
        for flavour in ("plain", "tensor"):
            lines += ["rule link_" + flavour, "  command = " + self.link_command(flavour == "tensor"),
                      "  description = link $out", ""]
        compiled, precompiled = set(), set()
        for ext in modules:
            flavour = "tensor" if ext.tensor else "plain"
            objects = []
            for source in sorted(ext.sources):  # link order as before: by path
                obj = "%s/%s.o" % (flavour, os.path.splitext(source)[0])
                objects.append(obj)
                if obj in compiled:
                    continue
                compiled.add(obj)
                flags, needs = "$%s_flags" % flavour, ""
                header = leading_header(source)
                if header in PRECOMPILED[flavour]:
                    pch = os.path.join(build_dir, "pch", flavour, header)
                    if pch not in precompiled:
                        precompiled.add(pch)
                        write_if_changed(pch, "#include <%s>\n" % header)
                        lines += ["build %s.gch: precompile %s" % (ninja_path(pch), ninja_path(pch)),
                                  "  flags = " + flags, "  flavour = " + flavour, "  header = " + header]
                    flags += " " + ninja_command(["-include", pch, "-Winvalid-pch"])
                    needs = " | " + ninja_path(pch + ".gch")
                lines += ["build %s: compile %s%s" % (ninja_path(obj), ninja_path(os.path.join(HERE, source)), needs),
                          "  flags = " + flags, "  flavour = " + flavour, "  src = " + source]
            lines += ["build %s: link_%s %s" % (ninja_path(self.linked(ext)), flavour,
                                                " ".join(map(ninja_path, objects))), ""]
        write_if_changed(os.path.join(build_dir, "build.ninja"), "\n".join(lines) + "\n")


# Only when run (python setup.py, pip): the tests import the functions above.
if __name__ == "__main__":
    setup(
        name="wendrel_utils",
        version="0.1.0",
        packages=["wendrel_utils"],
        package_dir={"": "python"},
        ext_modules=extensions(),
        cmdclass={"build_ext": NinjaBuild},
        zip_safe=False,
    )
