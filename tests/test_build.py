"""The build: every module compiled against the pybind11 torch ships, each module with its own
copy of the kit, a build that compiles only what changed (checked on a small tree of stand-in
sources built by this checkout's setup.py), and no more compile jobs than the memory allows."""
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The package under test, as the suite finds it (without importing it): this checkout's in-place
# build, or the installed package when scripts/test runs on another interpreter's install.
PACKAGE = pathlib.Path(importlib.util.find_spec("wendrel_utils").submodule_search_locations[0])
MODULES = ["augmentation", "boxwright", "maskwright", "recognition", "classification", "tallyscope", "utilities"]


def internals_ids(path):
    """The pybind11 internals keys a binary was compiled with (version and ABI in the name)."""
    return set(re.findall(rb"__pybind11_internals_v\w+", pathlib.Path(path).read_bytes()))


@pytest.mark.parametrize("name", MODULES)
def test_every_module_shares_the_pybind11_torch_is_built_with(name):
    import importlib.util

    torch_ids = internals_ids(pathlib.Path(torch.__file__).parent / "lib" / "libtorch_python.so")
    assert len(torch_ids) == 1
    assert internals_ids(importlib.util.find_spec("wendrel_utils." + name).origin) == torch_ids


def test_each_module_keeps_its_own_kit_when_symbols_bind_globally():
    # Loaded with RTLD_GLOBAL, an exported kit symbol of a later module would take the place of
    # the first one's: the first module's call-time lookups would then read the last namespace.
    code = textwrap.dedent("""
        import os, sys
        sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
        import _kit_selftest as k
        from wendrel_utils import utilities, tallyscope, recognition

        class Own:
            sqrt = staticmethod(lambda x: "own")

        k.math = Own
        print(k.use_math(9), k.use_math.__module__, utilities.__name__, tallyscope.__name__)
    """)
    path = os.pathsep.join([str(ROOT / "build" / "test-ext"), str(PACKAGE.parent), os.environ.get("PYTHONPATH", "")])
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240,
                         env={**os.environ, "PYTHONPATH": path, "NO_ALBUMENTATIONS_UPDATE": "1"})
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["own", "_kit_selftest", "wendrel_utils.utilities", "wendrel_utils.tallyscope"]


@pytest.mark.parametrize("first", ["", "import torch; "])
def test_a_tensor_module_away_from_torch_and_the_venv_loads_torch_s_libraries_by_name(tmp_path, first):
    # a copy of the package where neither of its search paths leads to torch (an install into
    # another folder than torch's): the package has torch load them before the module needs them
    package = tmp_path / "elsewhere" / "wendrel_utils"
    shutil.copytree(PACKAGE, package)
    code = first + "from wendrel_utils import boxwright, classification; print(boxwright.__file__)"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240,
                         env={**os.environ, "PYTHONPATH": str(package.parent), "NO_ALBUMENTATIONS_UPDATE": "1"})
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip().startswith(str(package))


# --- incremental build on stand-in sources --------------------------------------------------
# Two plain modules and a tensor module sharing the kit folder; recognition's own header is
# included by one of its two sources.
TREE = {
    "src/core/kit.h": "#pragma once\nint kit_value();\n",
    "src/core/kit.cpp": '#include "core/kit.h"\nint kit_value() { return 1; }\n',
    "src/core/function.cpp": '#include "core/kit.h"\nint kit_function() { return kit_value(); }\n',
    "src/core/torch/tensor.cpp": "int kit_tensor() { return 2; }\n",
    "src/utilities/module.cpp": '#include "core/kit.h"\nint utilities_value() { return kit_value(); }\n',
    "src/recognition/recognition.h": "#pragma once\nint recognition_value();\n",
    "src/recognition/module.cpp": '#include "recognition/recognition.h"\nint r() { return recognition_value(); }\n',
    "src/recognition/train.cpp": "int train_value() { return 3; }\n",
    "src/classification/module.cpp": '#include "core/kit.h"\nint classification_value() { return 4; }\n',
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    shutil.copy(ROOT / "setup.py", root / "setup.py")
    (root / "python" / "wendrel_utils").mkdir(parents=True)
    (root / "python" / "wendrel_utils" / "__init__.py").write_text("")
    for name, text in TREE.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


def build(root):
    """The sources one build compiles and the modules it links, from ninja's lines."""
    run = subprocess.run([sys.executable, "setup.py", "-q", "build_ext", "--inplace"], cwd=root, capture_output=True,
                         text=True, timeout=600, env={**os.environ, "MAX_JOBS": "3"})
    assert run.returncode == 0, run.stdout + run.stderr
    compiled = sorted(re.findall(r"\] compile (\w+ \S+)", run.stdout))
    linked = sorted(re.findall(r"\] link lib/wendrel_utils\.(\w+)\.", run.stdout))
    return compiled, linked


def test_the_kit_is_compiled_once_per_flavour_and_a_second_build_compiles_nothing(tree):
    compiled, linked = build(tree)
    assert compiled == ["plain src/core/function.cpp", "plain src/core/kit.cpp", "plain src/recognition/module.cpp",
                        "plain src/recognition/train.cpp", "plain src/utilities/module.cpp",
                        "tensor src/classification/module.cpp", "tensor src/core/function.cpp",
                        "tensor src/core/kit.cpp", "tensor src/core/torch/tensor.cpp"]
    assert linked == ["classification", "recognition", "utilities"]
    for name in linked:
        assert list((tree / "python" / "wendrel_utils").glob(name + ".*.so"))
    assert build(tree) == ([], [])


@pytest.mark.parametrize("header, compiled, linked", [
    ("src/recognition/recognition.h", ["plain src/recognition/module.cpp"], ["recognition"]),
    ("src/core/kit.h", ["plain src/core/function.cpp", "plain src/core/kit.cpp", "plain src/utilities/module.cpp",
                        "tensor src/classification/module.cpp", "tensor src/core/function.cpp",
                        "tensor src/core/kit.cpp"], ["classification", "recognition", "utilities"]),
])
def test_a_changed_header_rebuilds_what_includes_it(tree, header, compiled, linked):
    build(tree)
    path = tree / header
    path.write_text(path.read_text() + "// changed\n")
    assert build(tree) == (compiled, linked)
    assert build(tree) == ([], [])


# --- the job count ------------------------------------------------------------------------
def meminfo(available_gb=None):
    """A /proc/meminfo text, without a MemAvailable line (kernels before 3.14) when no size is given."""
    kb = lambda gb: "%d kB" % (gb * 1024 * 1024)
    lines = ["MemTotal:       " + kb(128), "MemFree:        " + kb(1)]
    if available_gb is not None:
        lines.append("MemAvailable:   " + kb(available_gb))
    return "\n".join(lines + ["Buffers:        " + kb(2)]) + "\n"


@pytest.fixture(scope="module")
def build_script():
    spec = importlib.util.spec_from_file_location("wendrel_setup", ROOT / "setup.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("text, cores, max_jobs, jobs", [
    (meminfo(64), 15, None, 15),  # memory for more jobs than cores: one per core
    (meminfo(22.9), 15, None, 11),  # 2 GB a job, rounded down
    (meminfo(3.9), 15, None, 1),
    (meminfo(1.5), 15, None, 1),  # under 2 GB: one job all the same
    (meminfo(1.5), 15, "6", 6),  # MAX_JOBS, whatever the memory and the cores
    (meminfo(64), 4, "32", 32),
    (meminfo(64), 15, "", 15),  # MAX_JOBS empty: unset
    (None, 15, None, 2),  # no /proc/meminfo
    (None, 1, None, 1),
    (meminfo(), 15, None, 2),  # no MemAvailable
])
def test_one_compile_job_per_core_and_2_gb(build_script, text, cores, max_jobs, jobs):
    assert build_script.job_count(text, cores, max_jobs) == jobs


@pytest.mark.parametrize("max_jobs", ["0", "four", "-2"])
def test_a_max_jobs_that_is_no_count_is_refused(build_script, max_jobs):
    with pytest.raises(SystemExit, match="MAX_JOBS=%s" % max_jobs):
        build_script.job_count(meminfo(64), 15, max_jobs)


# --- where a tensor module looks for libtorch ---------------------------------------------
SITE = "lib/python3.11/site-packages"


@pytest.mark.parametrize("torch_lib, entries", [
    # the in-place build against the project's own venv
    ("{root}/.venv/%s/torch/lib" % SITE,
     ["$ORIGIN/../torch/lib", "$ORIGIN/../../.venv/%s/torch/lib" % SITE]),
    # an installed package, beside torch in the same site-packages
    ("{venv}/%s/torch/lib" % SITE, ["$ORIGIN/../torch/lib"]),
    # pip's build environment, deleted once the wheel is built
    ("/tmp/pip-build-env-k3j9x_1q/overlay/%s/torch/lib" % SITE, ["$ORIGIN/../torch/lib"]),
    # a folder whose name only begins like the project's venv
    ("{root}/.venv-old/%s/torch/lib" % SITE, ["$ORIGIN/../torch/lib"]),
    # .venv a link to a venv shared by clones: the path goes through the link
    ("{shared}/%s/torch/lib" % SITE,
     ["$ORIGIN/../torch/lib", "$ORIGIN/../../.venv/%s/torch/lib" % SITE]),
])
def test_libtorch_is_searched_for_only_relative_to_the_module(build_script, tmp_path, torch_lib, entries):
    root, shared = tmp_path / "project", tmp_path / "cache" / "venv-1"
    shared.mkdir(parents=True)
    root.mkdir()
    if "{shared}" in torch_lib:
        (root / ".venv").symlink_to(shared)
    torch_lib = torch_lib.format(root=root, venv=tmp_path / "venv", shared=shared)
    paths = build_script.torch_search_paths(torch_lib, str(root))
    assert paths == entries
    assert all(p.startswith("$ORIGIN/") for p in paths)
    # each entry, read from the package folder, leads to the torch it was built against
    package = root / "python" / "wendrel_utils"
    if len(paths) == 2:
        assert os.path.realpath(paths[1].replace("$ORIGIN", str(package))) == os.path.realpath(torch_lib)
