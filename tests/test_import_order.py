"""The package's import hook for the tensor modules: wherever the package is installed, the
libraries each module's set-up imports before torch are imported in that order, then torch, as
the module loads, so a missing one fails first with its own error before PyTorch's libraries are
mapped. The module file's section headers play no part, as they play none for the loader.
Finding a module imports nothing, and a reload keeps one hook. Every import runs in a child
process."""
import importlib.util
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The package under test, as the suite finds it (without importing it): this checkout's in-place
# build, or the installed package when scripts/test runs on another interpreter's install.
PACKAGE = pathlib.Path(importlib.util.find_spec("wendrel_utils").submodule_search_locations[0])
TENSOR_MODULES = ["boxwright", "maskwright", "classification"]

# A finder that refuses one library (and its submodules) as a missing install would.
BLOCKED_IMPORT = textwrap.dedent("""
    import sys
    import wendrel_utils
    from importlib.abc import MetaPathFinder

    BLOCKED = {blocked!r}

    class Missing(MetaPathFinder):
        def find_spec(self, fullname, path, target=None):
            if fullname == BLOCKED or fullname.startswith(BLOCKED + "."):
                raise ModuleNotFoundError("No module named %r (blocked)" % fullname, name=fullname)

    for name in [n for n in sys.modules if n == BLOCKED or n.startswith(BLOCKED + ".")]:
        del sys.modules[name]
    blocker = Missing()
    sys.meta_path.insert(0, blocker)
    try:
        from wendrel_utils import {module}
    except ImportError as e:
        print(type(e).__name__, e)
    else:
        print("loaded")
    with open("/proc/self/maps") as maps:
        mapped = {{line.split()[-1].rsplit("/", 1)[-1] for line in maps}}
    print(sorted({{n for n in sys.modules if n == "torch" or n.startswith("torch.")}})[:3],
          sorted(mapped & {{"libc10.so", "libtorch_cpu.so"}}))
""")


def run(code, path):
    """The child's printed lines, with `path` (the folder holding the package) on PYTHONPATH."""
    env = {**os.environ, "PYTHONPATH": str(path), "NO_ALBUMENTATIONS_UPDATE": "1"}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.splitlines()


@pytest.fixture(scope="module")
def away(tmp_path_factory):
    """A copy of the package, built modules included, where neither search path of theirs leads
    to PyTorch's libraries (as `pip install --target` or a PYTHONPATH folder would have it)."""
    folder = tmp_path_factory.mktemp("elsewhere")
    shutil.copytree(PACKAGE, folder / "wendrel_utils")
    return folder


@pytest.fixture(scope="module")
def beside_torch(tmp_path_factory):
    """A copy of the package in a folder of its own with torch beside it, as site-packages
    holds both: its first search path, $ORIGIN/../torch/lib, finds PyTorch's libraries."""
    import torch

    folder = tmp_path_factory.mktemp("site")
    shutil.copytree(PACKAGE, folder / "wendrel_utils")
    (folder / "torch").symlink_to(pathlib.Path(torch.__file__).parent, target_is_directory=True)
    return folder


def package_folder(request, where):
    """The folder to put on PYTHONPATH: the package under test where it is, or a fixture's copy."""
    return PACKAGE.parent if where == "checkout" else request.getfixturevalue(where)


def missing(name):
    return "ModuleNotFoundError No module named '%s' (blocked)" % name


# (module, a library its set-up imports before torch): the first of each order and some between
BEFORE_TORCH = [
    ("boxwright", "gc"),
    ("boxwright", "cv2"),
    ("boxwright", "albumentations"),
    ("boxwright", "PIL"),
    ("maskwright", "gc"),
    ("classification", "numpy"),
    ("classification", "tqdm"),
]


@pytest.mark.parametrize("module, blocked", BEFORE_TORCH)
@pytest.mark.parametrize("where", ["checkout", "beside_torch", "away"])
def test_a_library_missing_before_torch_fails_first_and_torch_is_never_imported_nor_mapped(
        request, where, module, blocked):
    path = package_folder(request, where)
    assert run(BLOCKED_IMPORT.format(blocked=blocked, module=module), path) == [missing(blocked), "[] []"]


# (module, a library its set-up imports after torch)
AFTER_TORCH = [
    ("boxwright", "torchvision"),
    ("classification", "cv2"),
]


@pytest.mark.parametrize("module, blocked", AFTER_TORCH)
@pytest.mark.parametrize("where", ["checkout", "away"])
def test_a_library_missing_after_torch_gives_its_own_error(request, where, module, blocked):
    path = package_folder(request, where)
    assert run(BLOCKED_IMPORT.format(blocked=blocked, module=module), path)[0] == missing(blocked)


# A library each module's set-up imports before torch.
FIRST_BLOCKED = {"boxwright": "cv2", "maskwright": "gc", "classification": "tqdm"}

# With the library blocked the import fails; without it a second import loads the module.
BLOCKED_THEN_LOADED = BLOCKED_IMPORT + textwrap.dedent("""
    sys.meta_path.remove(blocker)
    from wendrel_utils import {module}
    print({module}.__file__.startswith({folder!r}), "torch" in sys.modules, "torch" in vars({module}))
""")


def blocked_then_loaded(module, folder):
    return run(BLOCKED_THEN_LOADED.format(blocked=FIRST_BLOCKED[module], module=module, folder=str(folder)),
               folder)


@pytest.mark.parametrize("module", TENSOR_MODULES)
def test_a_module_away_from_torch_loads_after_torch_and_a_second_import_after_a_failed_one_works(
        away, module):
    assert blocked_then_loaded(module, away) == [missing(FIRST_BLOCKED[module]), "[] []", "True True True"]


# Damage to a 64-bit little-endian module file that the loader, which reads the program headers
# only, never sees.
def without_section_headers(elf):
    """No section header table (e_shoff, e_shnum, e_shstrndx zero), as a stripping tool may leave."""
    elf[0x28:0x30] = bytes(8)
    elf[0x3C:0x40] = bytes(4)


def oversized_dynamic_section(elf):
    """The dynamic section's sh_size far beyond the file's end."""
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    for header in range(shoff, shoff + shnum * shentsize, shentsize):
        if struct.unpack_from("<I", elf, header + 4) == (6,):  # SHT_DYNAMIC
            struct.pack_into("<Q", elf, header + 0x20, 1 << 62)
            return
    raise AssertionError("no dynamic section")


@pytest.mark.parametrize("damage", [without_section_headers, oversized_dynamic_section])
@pytest.mark.parametrize("module", TENSOR_MODULES)
def test_a_module_file_with_damaged_section_headers_imports_as_the_intact_one(
        tmp_path, beside_torch, module, damage):
    # Beside torch, where the module's own search path finds PyTorch's libraries.
    folder = tmp_path / "site"
    shutil.copytree(beside_torch, folder, symlinks=True)
    file, = (folder / "wendrel_utils").glob(module + ".*.so")
    elf = bytearray(file.read_bytes())
    damage(elf)
    file.write_bytes(elf)
    damaged = blocked_then_loaded(module, folder)
    assert damaged == blocked_then_loaded(module, beside_torch)
    assert damaged == [missing(FIRST_BLOCKED[module]), "[] []", "True True True"]


@pytest.mark.parametrize("module", TENSOR_MODULES)
@pytest.mark.parametrize("where", ["checkout", "away"])
def test_finding_a_module_imports_nothing_and_loading_its_spec_works(request, where, module):
    path = package_folder(request, where)
    code = textwrap.dedent("""
        import importlib.util, sys
        name = "wendrel_utils.{module}"
        spec = importlib.util.find_spec(name)
        print(spec.origin.startswith({folder!r}), spec.loader.get_filename(name) == spec.origin,
              sorted(n for n in sys.modules if n.split(".")[0] in ("torch", "numpy", "cv2")))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(module.torch is sys.modules["torch"], module.__spec__.origin == spec.origin)
    """).format(module=module, folder=str(path))
    assert run(code, path) == ["True True []", "True True"]


def test_a_reload_keeps_one_hook_and_it_still_serves_a_module_away_from_torch(away):
    code = textwrap.dedent("""
        import importlib, sys
        import wendrel_utils
        for _ in range(3):
            importlib.reload(wendrel_utils)
        hooks = [f for f in sys.meta_path if type(f).__name__ == "_TorchFirst"]
        print(len(hooks), type(hooks[0]) is wendrel_utils._TorchFirst)
        from wendrel_utils import classification
        print("torch" in vars(classification))
    """)
    assert run(code, away) == ["1 True", "True"]


def set_up_imports_before_torch(module):
    """The set-up's imports before `import torch`, as the hook lists them, from module.cpp."""
    text = (ROOT / "src" / module / "module.cpp").read_text()
    steps = []
    for call, args in re.findall(r"kit::(import|import_from)\(([^)]*)\)", text):
        names = tuple(re.findall(r'"([\w.]+)"', args))
        if names == ("torch",):
            return steps
        steps.append(names[0] if call == "import" else names)
    raise AssertionError("%s imports no torch" % module)


@pytest.mark.parametrize("module", TENSOR_MODULES)
def test_the_hook_imports_what_the_set_up_imports_before_torch_in_its_order(module):
    import wendrel_utils

    assert wendrel_utils._LINK_TORCH["wendrel_utils." + module] == set_up_imports_before_torch(module)
