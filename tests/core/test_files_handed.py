"""The kit's writer and the file it hands the user's write: a write reports success only where
the new file took the name (a writer that wrote nothing, or wrote into a hidden folder another
program made again meanwhile, fails naming the caller's file); without the process file system
(/proc) the file it hands is still the one in the folder the name led to when the write began,
however that folder is exchanged, and a working folder deeper than PATH_MAX never sends it to
the root; a child forked during a write holds no lock that keeps a later write from the
killed write's folder; the errors of the user's write name the caller's file, whatever text of
a stand-in path they carry; and a CSV named from home (~) by bytes lands where the same name
as text lands."""
import errno
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys

import pandas as pd
import pytest
from mounts import run_child, without_proc
from writes import SCRATCH, Writer, names

import _kit_selftest as kit

OLD = b"image,label\nold.png,0\n"


def rows(name, count):
    """A table of `count` lines that tells itself from any other (and half of it from the whole)."""
    return b"".join(b"%s,%04d\n" % (name.encode(), i) for i in range(count))


# ----------------------------------------------------------------------------------------
# Success only where the new file took the name.
# ----------------------------------------------------------------------------------------
@pytest.mark.parametrize("name", ["chart.png", "out/chart.png", "absolute"])
@pytest.mark.parametrize("existed", [True, False], ids=["over an old file", "a new file"])
def test_a_writer_that_writes_nothing_fails_naming_the_caller_s_file_and_changes_nothing(here, existed, name):
    os.mkdir("out")
    given = str(here / "out" / "chart.png") if name == "absolute" else name
    if existed:
        open(given, "wb").write(b"the last chart")
    before = {folder: names(folder) for folder in (".", "out")}
    write = Writer(content=None)  # a stand-in that only records its call
    with pytest.raises(FileNotFoundError) as raised:
        kit.write_replacing(given, write)
    e = raised.value
    assert len(write.paths) == 1 and (e.errno, e.filename) == (errno.ENOENT, given)
    assert repr(given) in str(e) and ".tmp" not in str(e), str(e)
    assert {folder: names(folder) for folder in (".", "out")} == before
    if existed:
        assert open(given, "rb").read() == b"the last chart"


# The moment within the user's write at which another program moves the write's hidden folder
# away and makes a new empty folder of its name.
MADE_AGAIN = ["before it opens its file", "with half of its file written", "once it closed its file"]


@pytest.mark.parametrize("moment", MADE_AGAIN)
def test_a_hidden_folder_moved_away_and_made_again_never_leaves_a_success_with_the_old_file(here, moment):
    """The call either puts the new table at the name or raises (the old table kept); it never
    returns with the old table still there."""
    open("table.csv", "wb").write(OLD)
    new = rows("the new table", 200)

    def made_again(path):
        folder = os.path.realpath(os.path.dirname(path))
        os.rename(folder, here / "moved away")
        os.mkdir(folder)

    def writer(path):
        if moment == MADE_AGAIN[0]:
            made_again(path)
        with open(path, "wb") as f:
            f.write(new[:len(new) // 2])
            f.flush()
            if moment == MADE_AGAIN[1]:
                made_again(path)
            f.write(new[len(new) // 2:])
        if moment == MADE_AGAIN[2]:
            made_again(path)

    try:
        kit.write_replacing("table.csv", writer)
        error = None
    except OSError as e:
        error = e
    table = open("table.csv", "rb").read()
    assert (error is None and table == new) or (error is not None and table == OLD), (error, table[:30])


# ----------------------------------------------------------------------------------------
# Without /proc: the write's folder exchanged with another, or for a link to it.
# ----------------------------------------------------------------------------------------
# In a mount namespace with a tmpfs over /proc (the writer hands an absolute path there): A/x.csv
# is written `rounds` times while a forked process exchanges A with C, or with L (a link to C),
# at random moments (a pause of up to 0.2 ms between two), from the moment the user's write is
# called (the writer has looked at the name by then) until the call returns; the user's write
# takes up to 1 ms before it opens its file. Where `left`, C holds a hidden folder of x.csv's
# name, as a killed write left it. Each round's outcome, counted.
EXCHANGED = r"""
import collections, ctypes, errno, json, os, random, select, shutil, sys, time
import _kit_selftest as kit
from writes import SCRATCH
if os.path.exists("/proc/self/fd"):
    print("the process file system is still mounted"), sys.exit(77)
how, left, rounds = sys.argv[1], sys.argv[2] == "left", int(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
os.mkdir("A"), os.mkdir("C")
if how == "for a link":
    os.symlink("C", "L")
second = b"C" if how == "for another folder" else b"L"


def exchange():
    if libc.renameat2(-100, b"A", -100, second, 2) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))


try:
    exchange(), exchange()
except OSError:
    print("no RENAME_EXCHANGE here"), sys.exit(77)
seen = []  # the hidden folder's name, from a write with no exchanges


def learn(path):  # (the file is handed inside a folder of the write's own there)
    seen.append(next(part for part in path.split("/") if SCRATCH.match(part)))
    open(path, "wb").write(b"-")


kit.write_replacing("A/x.csv", learn)
assert SCRATCH.match(seen[0]), seen
folders = [os.open(n, os.O_RDONLY | os.O_DIRECTORY) for n in ("A", "C")]


def identity(status):
    return status.st_dev, status.st_ino


by_identity = {identity(os.fstat(fd)): fd for fd in folders}
go, going = os.pipe()
told, telling = os.pipe()
swapper = os.fork()
if swapper == 0:
    rng = random.Random(7)
    while os.read(go, 1) == b"g":
        swaps = 0
        while not select.select([go], [], [], 0)[0]:
            time.sleep(rng.random() * 2e-4)
            exchange()
            swaps += 1
        os.read(go, 1)
        os.write(telling, b"%d\n" % swaps)
    os._exit(0)
told = os.fdopen(told, "rb")


def read(fd, name="x.csv"):
    try:
        f = os.open(name, os.O_RDONLY, dir_fd=fd)
    except FileNotFoundError:
        return None
    with open(f, "rb") as f:
        return f.read()


def put(fd, data):
    f = os.open("x.csv", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, dir_fd=fd)
    with open(f, "wb") as f:
        f.write(data)


def hidden(fd):
    return sorted(n for n in os.listdir(fd) if SCRATCH.match(n))


outcomes, swaps, pause = collections.Counter(), 0, random.Random(11)
for i in range(rounds):
    old = {fd: b"the old table of folder %d\n" % k for k, fd in enumerate(folders)}
    for fd in folders:
        put(fd, old[fd])
        for n in hidden(fd):
            shutil.rmtree(n, dir_fd=fd)
    named = by_identity[identity(os.stat("A"))]
    other = folders[1] if named == folders[0] else folders[0]
    if left:
        os.mkdir(seen[0], dir_fd=other)
    new, started = b"".join(b"round %d,%04d\n" % (i, r) for r in range(200)), []

    def writer(path):
        if not started:
            started.append(True)
            os.write(going, b"g")
        time.sleep(pause.random() * 1e-3)  # what a writer does before it opens its file
        with open(path, "wb") as f:
            f.write(new[:len(new) // 2])
            f.flush()
            f.write(new[len(new) // 2:])

    try:
        kit.write_replacing("A/x.csv", writer)
        error = None
    except OSError as e:
        error = e
    finally:
        if started:
            os.write(going, b"s")
            swaps += int(told.readline())
    mine, theirs = read(named), read(other)
    strays = []
    for n in hidden(other):
        fd = os.open(n, os.O_RDONLY | os.O_DIRECTORY, dir_fd=other)
        strays += os.listdir(fd)
        os.close(fd)

    def told_of(got, was):
        return "the new table" if got == new else "its old table" if got == was else repr(got)[:30]
    if error is None:
        if (mine, theirs, hidden(named), strays) == (new, old[other], [], []):
            outcome = "landed in the folder A named"
        else:
            outcome = (f"returned; the folder A named holds {told_of(mine, old[named])}, the other "
                       f"{told_of(theirs, old[other])}; hidden folders left there: {len(hidden(named))}, files "
                       f"written into the other's hidden folder: {strays}")
    else:
        kind = f"raised {errno.errorcode.get(error.errno, error.errno)}"
        # (a writer handed a path may have written into the other folder's hidden folder)
        if error.filename == "A/x.csv" and ".tmp" not in str(error) and theirs == old[other]:
            outcome = kind + ", naming the caller's file"
        else:
            outcome = f"{kind}: {error}"[:200]
    outcomes[outcome] += 1
os.write(going, b"q")
os.waitpid(swapper, 0)
print(json.dumps({"outcomes": outcomes, "swaps": swaps}))
"""

ROUNDS = 150


@pytest.mark.parametrize("left", ["nothing", "left"], ids=["", "a killed write's hidden folder in the other"])
@pytest.mark.parametrize("how", ["for another folder", "for a link"])
def test_without_proc_a_folder_exchanged_during_writes_gets_each_table_or_an_error_naming_the_caller_s_file(
        tmp_path, how, left):
    out = run_child(EXCHANGED, tmp_path, how, left, ROUNDS, prefix=without_proc())
    outcomes = out["outcomes"]
    wrong = {o: n for o, n in outcomes.items()
             if o != "landed in the folder A named" and not o.endswith(", naming the caller's file")}
    assert out["swaps"] > ROUNDS, out  # the folders were exchanged during the writes
    assert not wrong, f"{sum(wrong.values())} of {ROUNDS} rounds: {wrong}; all: {outcomes}"


# ----------------------------------------------------------------------------------------
# Without /proc: a working folder deeper than PATH_MAX, where getcwd fails.
# ----------------------------------------------------------------------------------------
# A child changes its root to root/ (where no process file system is mounted), after a first write
# (every module the writer uses loaded, and the name of x.csv's hidden folder seen), and works in
# a folder 25 levels of 200 characters below the root, whose path getcwd cannot give. There x.csv
# (the old table) is written: once, with nothing at the root beside the working tree or with a
# hidden folder of x.csv's name there (as a killed write left it); or by two processes at once,
# 30 tables each, while the child reads x.csv. What each write did and handed its writer, what the
# root then holds, and every read.
DEEP = r"""
import ctypes, errno, fcntl, json, os, shutil, sys, threading, time
import _kit_selftest as kit
case = sys.argv[1]
OLD = b"image,label\nold.png,0\n"
os.mkdir("root"), os.mkdir("warm")
seen = []


def learn(path):  # (handed through /proc: the hidden folder is what its folder resolves to)
    seen.append(os.path.basename(os.path.realpath(os.path.dirname(path))))
    open(path, "wb").write(b"-")


kit.write_replacing("warm/x.csv", learn)
try:
    os.chroot("root")
except OSError as e:
    print(f"no chroot here: {e}"), sys.exit(77)
os.chdir("/")
if os.path.exists("/proc"):
    print("a process file system in the new root"), sys.exit(77)
hidden = "/" + seen[0]
if case == "a killed write's hidden folder at the root":
    os.mkdir(hidden)
for _ in range(25):
    os.mkdir("d" * 200)
    os.chdir("d" * 200)
libc = ctypes.CDLL(None, use_errno=True)
libc.getcwd.restype = ctypes.c_char_p
if libc.getcwd(ctypes.create_string_buffer(4096), 4096) is not None:
    print("getcwd gives a path deeper than PATH_MAX here"), sys.exit(77)
open("x.csv", "wb").write(OLD)
root = sorted(os.listdir("/"))


def table(who, i):
    return b"".join(b"%s %d,%04d\n" % (who.encode(), i, r) for r in range(300))


def write(data, handed):
    def writer(path):
        handed.append(path)
        with open(path, "wb") as f:
            f.write(data[:len(data) // 2])
            f.flush()
            f.write(data[len(data) // 2:])
    try:
        kit.write_replacing("x.csv", writer)
        return None
    except OSError as e:
        return [errno.errorcode.get(e.errno, e.errno), os.fsdecode(e.filename) if e.filename else None]


def to_the_root(path):
    # a path whose folder is an entry of the root: the hidden folder made there, not here
    return isinstance(path, (str, bytes)) and os.path.isabs(path) and os.path.dirname(os.path.dirname(path)) in ("/", b"/")


out = {}
if case.startswith("two writers"):
    tables = {who: [table(who, i) for i in range(30)] for who in ("a", "b")}
    pipes, children = {}, []
    for who in tables:
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            errors, handed = [], []
            for data in tables[who]:
                errors.append(write(data, handed))
            os.write(w, json.dumps({"errors": errors, "to the root": sum(map(to_the_root, handed))}).encode())
            os._exit(0)
        os.close(w)
        pipes[who], children = r, children + [pid]
    known = {OLD: "old"} | {t: "whole" for ts in tables.values() for t in ts}
    reads, running = {}, set(children)
    while running:
        with open("x.csv", "rb") as f:
            got = known.get(f.read(), "torn")
        reads[got] = reads.get(got, 0) + 1
        for pid in list(running):
            if os.waitpid(pid, os.WNOHANG) != (0, 0):
                running.discard(pid)
    for who, r in pipes.items():
        with os.fdopen(r) as f:
            out[who] = json.loads(f.read())
    out["reads"] = reads
else:
    handed = []
    new = table("new", 0)
    out["error"] = write(new, handed)
    out["handed to the root"] = sum(map(to_the_root, handed))
    out["table"] = {OLD: "old", new: "new"}.get(open("x.csv", "rb").read(), "neither")
out["root"] = sorted(os.listdir("/")) == root
out["hidden folder at the root holds"] = sorted(os.listdir(hidden)) if os.path.isdir(hidden) else None
print(json.dumps(out))
"""

DEEP_CASES = ["nothing at the root beside the working tree", "a killed write's hidden folder at the root",
              "two writers at once"]
WORKS_OR_TOO_LONG = (None, ["ENAMETOOLONG", "x.csv"])


@pytest.mark.parametrize("case", DEEP_CASES)
def test_without_proc_a_working_folder_deeper_than_path_max_never_sends_a_write_to_the_root(tmp_path, case):
    """A relative write from there either works or raises ENAMETOOLONG naming the caller's file;
    it never hands its writer a path at the root, makes or writes anything there, or returns
    with the old table still there; two such writers never give a reader a torn table."""
    out = run_child(DEEP, tmp_path, case)
    left = [] if case == DEEP_CASES[1] else None
    assert (out.pop("root"), out.pop("hidden folder at the root holds")) == (True, left), out
    if case == "two writers at once":
        reads = out.pop("reads")
        assert set(reads) <= {"old", "whole"}, reads
        for who, got in out.items():
            wrong = [e for e in got["errors"] if e not in WORKS_OR_TOO_LONG]
            assert (len(wrong), got["to the root"]) == (0, 0), (who, len(wrong), wrong[:3], got["to the root"])
        return
    assert out["error"] in WORKS_OR_TOO_LONG and out["handed to the root"] == 0, out
    assert out["table"] == ("new" if out["error"] is None else "old"), out


# ----------------------------------------------------------------------------------------
# A child forked during a write, then the write killed.
# ----------------------------------------------------------------------------------------
# A write of sys.argv[1] in a child process that stops inside its writer, the new file half
# written, and forks there (os.fork, or a pool of multiprocessing's fork context): it sends its
# hidden folder and the ids of the processes it forked over one pipe and waits on the other.
FORKING_WRITE = r"""
import multiprocessing, os, sys, time
import _kit_selftest as kit
target, how, said, told = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
pools = []
beginning, began = os.pipe()


def linger(began):
    os.write(began, b"b")
    time.sleep(3600)


def writer(path):
    with open(path, "wb") as f:
        f.write(b"half a ")
        f.flush()
        if how == "os.fork":
            pid = os.fork()
            if pid == 0:
                time.sleep(3600)
                os._exit(0)
            forked = [pid]
        else:
            pools.append(multiprocessing.get_context("fork").Pool(1))
            forked = [p.pid for p in pools[0]._pool]
            # a task that outlives the write (a worker with no task ends with the pool's parent)
            pools[0].apply_async(linger, (began,))
            os.read(beginning, 1)
        folder = os.path.realpath(os.path.dirname(path))
        os.write(said, (folder + "\n" + " ".join(map(str, forked)) + "\n").encode())
        os.read(told, 1)
        f.write(b"file")


kit.write_replacing(target, writer)
"""

NEXT_WRITE = r"""
import sys
import _kit_selftest as kit
kit.write_replacing(sys.argv[1], lambda path: open(path, "wb").write(b"the next table"))
"""


class ForkingWrite:
    """A write of `target` in a child process, stopped inside its writer once it forked: its
    hidden folder, and the processes it forked, which outlive it; kill() ends it there."""

    def __init__(self, target, how):
        said, self.said = os.pipe()
        self.told, told = os.pipe()
        try:
            self.child = subprocess.Popen([sys.executable, "-c", FORKING_WRITE, target, how, str(self.said),
                                           str(self.told)], pass_fds=(self.said, self.told), stderr=subprocess.PIPE)
        finally:
            os.close(self.said)
            os.close(self.told)
        self.told = told
        with os.fdopen(said, "rb") as pipe:
            ready, _, _ = select.select([pipe], [], [], 120)  # a generous timeout: a hang fails
            folder = pipe.readline().rstrip(b"\n") if ready else b""
            forked = pipe.readline().split() if ready else []
        self.folder, self.forked = os.fsdecode(folder), [int(pid) for pid in forked]
        assert self.folder and self.forked, "the write never forked"

    def kill(self):
        self.child.send_signal(signal.SIGKILL)
        self.child.wait(timeout=60)
        self.child.stderr.close()
        os.close(self.told)


@pytest.mark.parametrize("kills", [1, 8])
@pytest.mark.parametrize("how", ["os.fork", "a multiprocessing fork pool"])
def test_a_child_forked_during_a_killed_write_holds_up_no_later_write_of_the_file(here, how, kills):
    """The killed writes' children live on; the next write neither waits on them nor leaves the
    killed writes' hidden folders: it removes them. After 8 such kills (as many as a file has
    slots), a write still goes through."""
    open("x.csv", "wb").write(b"the old table")
    forked, folders = [], []
    try:
        for _ in range(kills):
            paused = ForkingWrite("x.csv", how)
            forked += paused.forked
            folders.append(paused.folder)
            paused.kill()
        for pid in forked:  # alive, and holding what the write held when it forked
            assert open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] in "RSD", pid
        try:
            # a generous timeout, only to turn a write that waits on the children into a failure
            run = subprocess.run([sys.executable, "-c", NEXT_WRITE, "x.csv"], capture_output=True, text=True,
                                 timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the next write waited on the children of {kills} killed writes")
        assert run.returncode == 0, run.stderr[-3000:]
        left = [os.path.basename(f) for f in folders if os.path.lexists(f)]
        assert (open("x.csv", "rb").read(), left, names()) == (b"the next table", [], ["x.csv"])
    finally:
        for pid in forked:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# ----------------------------------------------------------------------------------------
# The errors of the user's write name the caller's file, whatever stand-in path they carry.
# ----------------------------------------------------------------------------------------
def removed(path):
    """The write's hidden folder removed meanwhile (another program's `rm -rf` of it)."""
    shutil.rmtree(os.path.realpath(os.path.dirname(path)))


def remade(path, folder):
    """The caller's folder removed with what it holds and made again (`rm -rf run1; mkdir run1`)."""
    shutil.rmtree(folder)
    os.mkdir(folder)
    pd.DataFrame({"image": ["a.png"], "label": [0]}).to_csv(path, index=False)


# How the user's write, handed `p`, fails (the caller's folder is `folder`): (the write, whether
# its error names a file).
FAILING = {
    "opens the handed path": (lambda p, folder: (removed(p), open(p, "wb")), True),
    "opens the handed path resolved by realpath": (lambda p, folder: (removed(p), open(os.path.realpath(p), "wb")),
                                                   True),
    "lists the handed path's folder": (lambda p, folder: (removed(p), os.listdir(os.path.dirname(p))), True),
    "lists that folder resolved by realpath": (
        lambda p, folder: (removed(p), os.listdir(os.path.realpath(os.path.dirname(p)))), True),
    "pandas, the hidden folder removed": (
        lambda p, folder: (removed(p), pd.DataFrame({"image": ["a.png"]}).to_csv(p, index=False)), False),
    "pandas, the caller's folder removed and made again": (remade, False),
}


@pytest.mark.parametrize("given", ["run1/x.csv", "absolute"])
@pytest.mark.parametrize("case", FAILING)
def test_an_error_of_the_user_s_write_names_the_caller_s_file_whatever_stand_in_it_names(here, case, given):
    """In its file name, where it has one, and in its message: the caller's file or its folder,
    never a path through /proc/self/fd or into a hidden folder (".tmp")."""
    os.mkdir("run1")
    open("run1/x.csv", "wb").write(OLD)
    given = str(here / "run1" / "x.csv") if given == "absolute" else given
    write, has_a_name = FAILING[case]
    with pytest.raises(OSError) as raised:
        kit.write_replacing(given, lambda p: write(p, str(here / "run1")))
    e, folder = raised.value, os.path.dirname(given)
    message = str(e)
    assert e.filename in ((given, folder) if has_a_name else (None, given, folder)), (e.filename, message)
    assert f"'{given}'" in message or f"'{folder}'" in message, message
    assert "/proc/self/fd" not in message and ".tmp" not in message, message
    assert not [n for n in names("run1") if SCRATCH.match(n)]


# ----------------------------------------------------------------------------------------
# A CSV named from home by bytes.
# ----------------------------------------------------------------------------------------
@pytest.mark.parametrize("tilde_folder", [False, True], ids=["", "a folder named ~ in the working folder"])
@pytest.mark.parametrize("name", ["~/x.csv", b"~/x.csv", pathlib.Path("~/x.csv")], ids=["text", "bytes", "path"])
def test_a_table_named_from_home_lands_in_one_place_decided_by_the_name_alone(tmp_path, monkeypatch, name,
                                                                           tilde_folder):
    """A label table (Loader.to_csv) named "~/x.csv" lands in the home folder, as pandas expands
    "~" for a text, whether or not the working folder holds a folder named "~"; by bytes too."""
    from wendrel_utils import tallyscope as ts

    class App:
        names = {0: "cat"}

    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    if tilde_folder:
        os.mkdir("~")
    loader = ts.Loader(App(), "C", 1, {"image_target": "i", "target_groupby_class": "g", "cls2name": "names"})
    for column, value in zip(loader.dict_df, ("a.png", 4, 3, "cat", 0)):
        loader.dict_df[column].append(value)
    loader.to_csv(name)
    table = "img_name,width_image,height_image,class,class_idx\na.png,4,3,cat,0\n"
    landed = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("x.csv")}
    assert landed == {"home/x.csv"} and (home / "x.csv").read_text() == table
