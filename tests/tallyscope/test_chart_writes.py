"""Charts saved through the kit's writer with the real matplotlib (Agg) and Pillow: savefig is
handed the open new file (with its format), so that no save reaches the chart's folder by its
name a second time (Pillow resolves a name it saves to with os.path.realpath, then opens what
that text names). A chart lands in the folder its name led to when the write began, whatever
another program renames meanwhile; its errors name the chart's file, as a table's do; and a
chart whose path is nearly as long as a system call takes is written as a plain savefig writes
it."""
import errno
import io
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from mounts import mount_namespace  # noqa: E402
from writes import SCRATCH  # noqa: E402

from wendrel_utils import tallyscope as ts  # noqa: E402

PNG, JPEG = b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff"
NAMES = {0: "bg", 1: "person", 2: "car"}
ROWS = pd.DataFrame({"img_name": ["a.png", "a.png", "b.png"], "class_idx": [1, 2, 1]})
SUFFIX = "__possible_target_comb"  # what the co-occurrence chart adds to its name's stem


def chart(name):
    """The co-occurrence chart of a detection set (one of the quickest charts, no table beside
    it), saved by the name `name`: it writes chart_file(name)."""
    ts.Computer(None, "QT", "OD", NAMES).compute_quantity_2d(ROWS, name)


def chart_file(name):
    stem, ext = os.path.splitext(os.fsdecode(name))
    return stem + SUFFIX + (ext or ".png")


def identity(path):
    s = os.stat(path)
    return s.st_dev, s.st_ino


def head(path, size=8):
    try:
        with open(path, "rb") as f:
            return f.read(size)
    except FileNotFoundError:
        return None


def hidden_in(folder):
    return sorted(n for n in os.listdir(folder) if SCRATCH.match(n))


# ----------------------------------------------------------------------------------------
# What savefig is handed.
# ----------------------------------------------------------------------------------------
# The name the chart is saved by: (the file it writes, the format savefig is told, its first bytes).
HANDED = {
    "a text": ("out/run.png", "out/run__possible_target_comb.png", "png", PNG),
    "bytes without an extension": (b"out/run", "out/run__possible_target_comb.png", "png", PNG),
    "a path object of a JPEG": (pathlib.Path("out/run.jpg"), "out/run__possible_target_comb.jpg", "jpg", JPEG),
}


@pytest.mark.parametrize("case", HANDED)
def test_savefig_is_handed_the_open_new_file_and_its_format(tmp_path, monkeypatch, case):
    name, written, fmt, magic = HANDED[case]
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    open(written, "wb").write(b"the old chart")
    real, seen = plt.savefig, []

    def savefig(file, *args, **kwargs):
        fd = file.fileno() if hasattr(file, "fileno") and not isinstance(file, (str, bytes, os.PathLike)) else None
        binary = isinstance(file, (io.RawIOBase, io.BufferedIOBase)) or "b" in str(getattr(file, "mode", ""))
        seen.append({"a file": fd is not None and hasattr(file, "write") and binary,
                     "format": kwargs.get("format"),
                     "at": os.readlink(f"/proc/self/fd/{fd}") if fd is not None else repr(file),
                     "inode": os.fstat(fd).st_ino if fd is not None else None})
        return real(file, *args, **kwargs)

    monkeypatch.setattr(plt, "savefig", savefig)
    chart(name)
    (call,) = seen
    assert call["a file"] and call["format"] == fmt, call
    # the new file in a hidden folder beside the chart, which then took the chart's name
    folder, base = os.path.split(call["at"])
    assert SCRATCH.match(os.path.basename(folder)) and os.path.dirname(folder) == str(tmp_path / "out"), call
    assert base == os.path.basename(written) and os.stat(written).st_ino == call["inode"]
    assert head(written, len(magic)) == magic and os.listdir("out") == [os.path.basename(written)]


# ----------------------------------------------------------------------------------------
# The chart's folder exchanged with another at random moments while it is saved.
# ----------------------------------------------------------------------------------------
# Another process exchanges two folders (renameat2 RENAME_EXCHANGE) at random moments, a random
# pause of up to 0.2 ms between two exchanges, from the moment it reads "g" until it reads the
# stop; then it tells how many exchanges it made.
SWAPPER = r"""
import ctypes, os, random, select, sys, time
libc = ctypes.CDLL(None, use_errno=True)
first, second = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
go, done, rng = int(sys.argv[3]), int(sys.argv[4]), random.Random(int(sys.argv[5]))
while os.read(go, 1) == b"g":
    swaps = 0
    while not select.select([go], [], [], 0)[0]:
        time.sleep(rng.random() * 2e-4)
        if libc.renameat2(-100, first, -100, second, 2) != 0:
            code = ctypes.get_errno()
            raise OSError(code, os.strerror(code))
        swaps += 1
    os.read(go, 1)
    os.write(done, b"%d\n" % swaps)
"""


class Swapper:
    """A process that exchanges the folders `first` and `second` while start()ed, until stop()."""

    def __init__(self, first, second, seed=0):
        libc_check = subprocess.run([sys.executable, "-c", "import ctypes, os, sys; libc = ctypes.CDLL(None, "
                                     "use_errno=True); ok = all(libc.renameat2(-100, os.fsencode(sys.argv[1]), -100, "
                                     "os.fsencode(sys.argv[2]), 2) == 0 for _ in range(2)); sys.exit(0 if ok else 77)",
                                     str(first), str(second)])
        if libc_check.returncode:
            pytest.skip("no renameat2 RENAME_EXCHANGE here")
        go, self.go = os.pipe()
        done, told = os.pipe()
        self.child = subprocess.Popen([sys.executable, "-c", SWAPPER, str(first), str(second), str(go), str(told),
                                       str(seed)], pass_fds=(go, told))
        os.close(go)
        os.close(told)
        self.done = os.fdopen(done, "rb")
        self.running, self.swaps = False, []

    def start(self):
        os.write(self.go, b"g")
        self.running = True

    def stop(self):
        if self.running:
            os.write(self.go, b"s")
            ready, _, _ = select.select([self.done], [], [], 120)  # a generous timeout: a hang fails
            assert ready, "the swapper did not stop"
            self.swaps.append(int(self.done.readline()))
            self.running = False

    def close(self):
        os.write(self.go, b"q")
        os.close(self.go)
        self.child.wait(timeout=60)
        self.done.close()


ROUNDS = 100


@pytest.mark.parametrize("left", ["nothing", "a killed write's hidden folder"])
def test_a_chart_saved_while_its_folder_is_exchanged_with_another_lands_in_the_folder_it_was_named_in(
        tmp_path, monkeypatch, left):
    """A/run.png is charted 100 times while another process exchanges A and C at random moments,
    from the moment savefig is called (the writer has looked at the name by then, so the folder
    A named at the call is the one its chart belongs in) until the call returns. Every call that
    returns has put the new chart in that folder, wherever it is now, and nowhere else (the
    other folder's chart and hidden folder untouched); no call raises an error that names a
    hidden file or leaves a chart changed. The same where the other folder holds a hidden
    folder of this chart's name that a killed write left there."""
    monkeypatch.chdir(tmp_path)
    os.mkdir("A")
    os.mkdir("C")
    target = chart_file("run.png")
    real, state = plt.savefig, {"started": False, "seen": set()}

    def savefig(*args, **kwargs):
        if not state["started"]:
            state["started"] = True
            swapper.start()
        return real(*args, **kwargs)

    # the name of this chart's hidden folder, from a write with no swaps
    with monkeypatch.context() as m:
        m.setattr(plt, "savefig", lambda *a, **k: (state["seen"].update(hidden_in("A")), real(*a, **k))[1])
        chart("A/run.png")
    leftover = sorted(state["seen"]) if left != "nothing" else []
    assert left == "nothing" or leftover, "no hidden folder seen during the save"

    swapper = Swapper(tmp_path / "A", tmp_path / "C")
    monkeypatch.setattr(plt, "savefig", savefig)
    outcomes = {}
    try:
        for i in range(ROUNDS):
            for folder in ("A", "C"):
                open(os.path.join(folder, target), "wb").write(b"the old chart of %s" % folder.encode())
            for name in leftover:
                os.makedirs(os.path.join("C", name), exist_ok=True)
            named, other = identity("A"), identity("C")
            old = {named: head(os.path.join("A", target), 100), other: head(os.path.join("C", target), 100)}
            state["started"] = False
            try:
                chart("A/run.png")
                error = None
            except Exception as e:  # noqa: BLE001 (what it raised is the outcome)
                error = e
            finally:
                swapper.stop()
            at = {identity(f): f for f in ("A", "C")}
            mine, theirs = at[named], at[other]
            got_mine, got_theirs = head(os.path.join(mine, target), 100), head(os.path.join(theirs, target), 100)
            strays = sorted(f for n in hidden_in(theirs) for f in os.listdir(os.path.join(theirs, n)))
            hidden = hidden_in(mine)

            def told(got, was):
                return "the new chart" if got[:8] == PNG else "its old chart" if got == was else repr(got[:20])
            if error is None:
                if got_mine[:8] == PNG and got_theirs == old[other] and not hidden and not strays:
                    outcome = "landed in the folder A named"
                else:
                    outcome = (f"returned; the folder A named holds {told(got_mine, old[named])}, the other "
                               f"{told(got_theirs, old[other])}; hidden folders left: {len(hidden)}, files "
                               f"written into the other's hidden folder: {strays}")
            else:
                text = f"{error} {getattr(error, 'filename', '')}"
                if ".tmp" in text:
                    outcome = f"raised {type(error).__name__} naming a hidden file"
                elif strays:
                    outcome = f"raised {type(error).__name__}, the chart written into the other's hidden folder"
                elif got_mine == old[named] and got_theirs == old[other]:
                    outcome = f"raised {type(error).__name__}, naming no hidden file, nothing changed"
                else:
                    outcome = f"raised {type(error).__name__}: {error}; a chart changed"[:200]
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            for name in hidden:
                shutil.rmtree(os.path.join(mine, name))
            for name in hidden_in(theirs):
                shutil.rmtree(os.path.join(theirs, name))
    finally:
        swapper.stop()
        swapper.close()
    wrong = {o: n for o, n in outcomes.items() if o != "landed in the folder A named" and
             not o.endswith("naming no hidden file, nothing changed")}
    assert sum(swapper.swaps) > ROUNDS, swapper.swaps  # the folders were exchanged during the saves
    assert not wrong, f"{sum(wrong.values())} of {ROUNDS} rounds: {wrong}; all: {outcomes}"


# ----------------------------------------------------------------------------------------
# Errors of a chart whose write stops for want of an inode or of descriptors.
# ----------------------------------------------------------------------------------------
# In a mount namespace of its own, disk/ holds an old chart and an old table; the chart and the
# table are written once elsewhere (every module loaded, every font read), then each is written
# into disk/ with one inode left on disk/ (a small tmpfs, filled, one file removed) or with two
# descriptors left (RLIMIT_NOFILE): what each raised, and what disk/ holds then.
FAULTED = r"""
import errno, json, os, resource, subprocess, sys
import matplotlib
matplotlib.use("Agg")
import pandas as pd
from wendrel_utils import tallyscope as ts
fault = sys.argv[1]
NAMES = {0: "bg", 1: "person", 2: "car"}
ROWS = pd.DataFrame({"img_name": ["a.png", "a.png", "b.png"], "class_idx": [1, 2, 1]})


class App:
    names = {0: "cat"}


def chart(name):
    ts.Computer(None, "QT", "OD", NAMES).compute_quantity_2d(ROWS, name)


def table(name):
    loader = ts.Loader(App(), "C", 1, {"image_target": "i", "target_groupby_class": "g", "cls2name": "names"})
    for column, value in zip(loader.dict_df, ("a.png", 4, 3, "cat", 0)):
        loader.dict_df[column].append(value)
    loader.to_csv(name)


WRITES = {"chart": (chart, "disk/run.png", "disk/run__possible_target_comb.png"),
          "table": (table, "disk/x.csv", "disk/x.csv")}
os.mkdir("disk"), os.mkdir("warm")
if fault == "one inode left":
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,nr_inodes=24", "tmpfs", "disk"]).returncode:
        print("no tmpfs mounts here"), sys.exit(77)
for what, (write, name, file) in WRITES.items():
    write(name.replace("disk/", "warm/"))
    open(file, "wb").write(b"the old " + what.encode())
out = {}
for what, (write, name, file) in WRITES.items():
    fillers = []
    if fault == "one inode left":
        try:
            for i in range(1000):
                fillers.append(f"disk/filler{i}")
                open(fillers[-1], "wb").close()
        except OSError:
            fillers.pop()
        os.remove(fillers.pop())
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if fault == "two descriptors left":
        lowest = os.open(os.devnull, os.O_RDONLY)
        os.close(lowest)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest + 2, hard))
    try:
        write(name)
        error = None
    except Exception as e:
        error = {"type": type(e).__name__, "errno": errno.errorcode.get(getattr(e, "errno", None)),
                 "filename": getattr(e, "filename", None), "message": str(e)}
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    for f in fillers:
        os.remove(f)
    out[what] = {"error": error, "file": file, "left": {n: open(os.path.join("disk", n), "rb").read(20).decode(
        errors="replace") if os.path.isfile(os.path.join("disk", n)) else "a folder" for n in sorted(os.listdir("disk"))}}
print(json.dumps(out))
"""

FAULTS = {"one inode left": ("ENOSPC", True), "two descriptors left": ("EMFILE", False)}


@pytest.mark.parametrize("fault", FAULTS)
def test_a_chart_s_error_for_want_of_room_or_descriptors_names_its_file_as_a_table_s_does(tmp_path, fault):
    code, namespace = FAULTS[fault]
    prefix = []
    if namespace:
        prefix = mount_namespace()
        if prefix is None:
            pytest.skip("no mount namespace here")
    run = subprocess.run([*prefix, sys.executable, "-c", FAULTED, fault], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300)
    if run.returncode == 77:
        pytest.skip(run.stdout.strip())
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.splitlines()[-1])
    old = {"run__possible_target_comb.png": "the old chart", "x.csv": "the old table"}
    verdicts = {}
    for what, got in out.items():
        error = got["error"] or {}
        # the caller's file, in the error's file name and in its message; no stand-in of it
        verdicts[what] = {"errno": error.get("errno"), "names the file": error.get("filename") == got["file"],
                          "names a stand-in": any(s in error.get("message", "") for s in (".tmp", "/proc/")),
                          "old files kept": got["left"] == old}
    right = {"errno": code, "names the file": True, "names a stand-in": False, "old files kept": True}
    assert verdicts == {"chart": right, "table": right}, out


# ----------------------------------------------------------------------------------------
# A chart whose path is nearly as long as a system call takes (PATH_MAX, 4096 with its end).
# ----------------------------------------------------------------------------------------
STEM = "chart_of_the_run"  # its chart's file name (42 characters) fills a hidden folder's name


def folder_of_length(root, length):
    """A folder below `root` whose absolute path is `length` bytes long, made."""
    parts, left = [], length - len(root) - 1
    while left > 0:
        part = min(200, left) if left != 201 else 199  # no part of length 0 after a slash
        parts.append("d" * part)
        left -= part + 1
    folder = os.path.join(root, *parts)
    os.makedirs(folder)
    assert len(os.fsencode(folder)) == length
    return folder


# How the chart is named: from the working folder (its file's folder itself, or a short one
# above the deep folders), or by its absolute path.
NAMINGS = ["a relative name from a deep working folder", "deep folders in a relative name", "an absolute name"]
LENGTHS = [4000, 4039, 4040, 4050, 4072, 4080, 4094, 4095]  # of the chart file's absolute path


def long_named(root, length, naming):
    """(the working folder, the name to save by, the file written) for a chart file whose
    absolute path is `length` bytes long."""
    base = STEM + SUFFIX + ".png"
    folder = folder_of_length(root, length - len(base) - 1)
    file = os.path.join(folder, base)
    if naming == "a relative name from a deep working folder":
        return folder, STEM + ".png", file
    if naming == "deep folders in a relative name":
        return root, os.path.relpath(os.path.join(folder, STEM + ".png"), root), file
    return root, os.path.join(folder, STEM + ".png"), file


def saved(save, cwd, name):
    os.chdir(cwd)
    try:
        save(name)
        return None
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


def plain_save(name):
    plt.plot([1, 2])
    plt.savefig(chart_file(name))
    plt.close("all")


@pytest.mark.parametrize("naming", NAMINGS)
@pytest.mark.parametrize("length", LENGTHS)
def test_a_chart_of_a_long_path_is_written_as_a_plain_savefig_writes_it(tmp_path, monkeypatch, length, naming):
    monkeypatch.chdir(tmp_path)
    outcomes = {}
    for how, save in (("plain", plain_save), ("chart", chart)):  # two trees of the same lengths
        cwd, name, file = long_named(str(tmp_path / how), length, naming)
        error = saved(save, cwd, name)
        os.chdir(tmp_path)
        outcomes[how] = (error, head(file), sorted(os.listdir(os.path.dirname(file))))
    assert outcomes["plain"] == (None, PNG, [os.path.basename(file)])
    assert outcomes["chart"] == outcomes["plain"]
