"""The kit's writer where a step fails in a way no plain write meets: the errors of the user's
write name the caller's file wherever they named a path it was handed (their arguments, the
errors they were raised from, a new file written in place); a resolve that fails for another
reason than the name itself stops the write instead of writing in place; a temporary folder
whose lock is refused by the file system's error stops it; names stay this write's own without
a random source; and an error of the user's write on the new file open is the one that
reaches the caller. A copy into a file that cannot be renamed over takes its turn or the write
stops before the old file is touched, and a temporary folder that cannot be opened once made
is removed at once."""
import errno
import json
import os
import re
import shutil
import subprocess
import sys

import pytest
from mounts import run_child
from seam import Fault, faults
from writes import names

import _kit_selftest as kit

OLD, NEW = b"image,label\nold.png,1\n", b"image,label\nnew.png,2\n"


def texts_in(value):
    """The texts of a value: itself, or those of a list or tuple at any depth."""
    if isinstance(value, (str, bytes)):
        return [value]
    if isinstance(value, (list, tuple)):
        return [t for item in value for t in texts_in(item)]
    return []


def every_string(error, depth=0):
    """Every text of an exception (its arguments, its own attributes and notes, what it shows)
    and of those it was raised from."""
    if error is None or depth > 8:
        return []
    found = texts_in(error.args) + texts_in(list(vars(error).values())) + [str(error)]
    if isinstance(error, OSError):
        found += [a for a in (error.filename, error.filename2, error.strerror) if a is not None]
    return found + every_string(error.__cause__, depth + 1) + every_string(error.__context__, depth + 1)


def from_a_cause(handed):
    try:
        raise OSError(errno.EIO, "the disk", handed)
    except OSError as e:
        raise ValueError("could not save") from e


def with_a_note(handed):
    error = ValueError("could not save")
    error.add_note(f"while writing {handed}")
    return error


class KeptPath(Exception):
    """An error that keeps the path it failed on and shows it in its text."""

    def __init__(self, path):
        super().__init__("could not save")
        self.path = path

    def __str__(self):
        return f"could not save {self.path}"


def in_a_handler(handed):
    try:
        raise OSError(errno.EIO, "the disk", handed)
    except OSError:
        raise KeyError("while saving")


# What the user's write raises with the path it was handed, and where the caller's name must
# stand in the error that reaches the caller.
RAISED = {
    "an error of several arguments": (lambda h: RuntimeError("could not save", h, 3), lambda e: e.args[1]),
    "an error raised from another": (from_a_cause, lambda e: e.__cause__.filename),
    "an error raised while handling another": (in_a_handler, lambda e: e.__context__.filename),
    "an OSError's strerror": (lambda h: OSError(errno.EIO, f"cannot write {h}", h), lambda e: e.strerror),
    "a message of its own": (lambda h: ValueError(f"cannot write {h}"), lambda e: e.args[0]),
    "a list argument": (lambda h: RuntimeError("could not save", [h, "labels.csv"]), lambda e: e.args[1][0]),
    "a tuple argument, nested": (lambda h: RuntimeError("could not save", ("files", (3, f"at {h}"))),
                                 lambda e: e.args[1][1][1]),
    "a note": (with_a_note, lambda e: e.__notes__[0]),
    "an attribute its text shows": (KeptPath, lambda e: e.path),
}
# The ways a new file is written: renamed into place, or in place (where no temporary folder
# can be made), handed through its own descriptor.
WAYS = {"replaced": (), "written in place": (Fault("mkdir", errno.EPERM),)}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("raised", RAISED)
def test_an_error_names_the_caller_s_file_wherever_it_named_the_handed_path(here, raised, way):
    make, stands_in = RAISED[raised]
    caller = str(here / "table.csv")

    def write(handed):
        with open(handed, "wb") as f:
            f.write(NEW)
        raise make(os.fsdecode(handed))

    with pytest.raises(BaseException) as caught, faults(*WAYS[way]):
        kit.write_replacing(caller, write)
    texts = [os.fsdecode(t) for t in every_string(caught.value)]
    assert not [t for t in texts if "/proc/self/fd" in t or ".tmp" in t], texts
    named = stands_in(caught.value)
    assert named == caller or named.endswith(" " + caller), (named, texts)
    assert names(here) == []  # a new file: nothing left where the write failed


@pytest.mark.parametrize("way", WAYS)
def test_an_error_of_a_write_named_by_bytes_names_its_bytes(here, way):
    def write(handed):
        raise OSError(errno.EIO, "the disk", handed)

    with pytest.raises(OSError) as caught, faults(*WAYS[way]):
        kit.write_replacing(b"table.csv", write)
    assert caught.value.filename == b"table.csv"


# A resolve that fails for another reason than the name (the file system's error, a signal
# that kept interrupting it) stops the write: in place, the writer's own open would cut the
# old file and a kill would leave it empty. What the name itself refuses stays the writer's to
# report (its open of the folder the resolve could not search).
RESOLVE = {
    "the folder's open failing with EIO once": (Fault("open", errno.EIO, name=".", times=1), OSError, errno.EIO),
    "the folder's open interrupted 100 times": (Fault("open", errno.EINTR, name="."), InterruptedError, errno.EINTR),
    "the table's look-up failing with EIO once": (Fault("open", errno.EIO, name="table.csv", times=1), OSError,
                                                  errno.EIO),
    "the folder refused (EACCES) once": (Fault("open", errno.EACCES, name=".", times=1), None, None),
}


@pytest.mark.parametrize("row", RESOLVE)
def test_a_resolve_that_fails_but_for_the_name_stops_the_write(here, row):
    fault, error, code = RESOLVE[row]
    (here / "table.csv").write_bytes(OLD)
    handed = []

    def write(path):
        handed.append(path)
        with open(path, "wb") as f:
            f.write(NEW)

    if error is None:  # written in place, as a plain write
        with faults(fault):
            kit.write_replacing("table.csv", write)
        assert (here / "table.csv").read_bytes() == NEW and len(handed) == 1
        return
    with pytest.raises(error) as caught, faults(fault):
        kit.write_replacing("table.csv", write)
    assert (caught.value.errno, caught.value.filename, handed) == (code, "table.csv", [])
    assert (here / "table.csv").read_bytes() == OLD and names(here) == ["table.csv"]


# The temporary folder's lock refused: by a file system that takes none (the write goes on, as
# before), or by an error (the write stops, its folder removed, the old table whole).
LOCKS = {"ENOLCK": (errno.ENOLCK, None), "EOPNOTSUPP": (errno.EOPNOTSUPP, None), "EIO": (errno.EIO, OSError),
         "EINTR 100 times": (errno.EINTR, InterruptedError)}


@pytest.mark.parametrize("refused", LOCKS)
def test_a_lock_refused_by_an_error_stops_the_write(here, refused):
    code, error = LOCKS[refused]
    (here / "table.csv").write_bytes(OLD)
    if error is None:
        with faults(Fault("flock", code)):
            kit.write_replacing("table.csv", lambda path: open(path, "wb").write(NEW))
        assert (here / "table.csv").read_bytes() == NEW
    else:
        with pytest.raises(error) as caught, faults(Fault("flock", code)):
            kit.write_replacing("table.csv", lambda path: open(path, "wb").write(NEW))
        assert (caught.value.errno, caught.value.filename) == (code, "table.csv")
        assert (here / "table.csv").read_bytes() == OLD
    assert names(here) == ["table.csv"]


def fnv1a(name):
    h = 2166136261
    for c in name.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return f"{h:08x}"


TABLE_FORM = f".table.csv.{fnv1a('table.csv')}."
COPY_LOCK = TABLE_FORM + "copy.tmp"
OF_THE_COPY_LOCK = re.compile(re.escape(COPY_LOCK) + "$")
# The calls that follow the copy lock's mkdir are the copy's own turn: its open, its lock.
AFTER_ITS_MKDIR = ("mkdir", OF_THE_COPY_LOCK)


def other_s_folder(path):
    os.mkdir(path)
    os.chown(path, 65534, 65534)


# The rename refused (a mount point, another file system) or the new file unable to be what the
# old one is to its readers (its mode refused): the new bytes are copied into the old file. (Each
# case makes its faults afresh: a fault keeps what it fired.)
COPIED = {
    "EXDEV": (lambda: None, lambda: Fault("rename", errno.EXDEV)),
    "EBUSY": (lambda: None, lambda: Fault("rename", errno.EBUSY)),
    "the old mode refused": (lambda: os.chmod("table.csv", 0o600), lambda: Fault("fchmod", errno.EPERM)),
}
# The copy's turn that cannot be had: its lock refused by an error, its folder not made or not
# opened, or its name taken by what no write removes (what was there before, left as it was).
NO_TURN = {
    "its lock interrupted 100 times": (lambda: Fault("flock", errno.EINTR, after=AFTER_ITS_MKDIR), None,
                                       InterruptedError, errno.EINTR),
    "its lock refused with EIO": (lambda: Fault("flock", errno.EIO, after=AFTER_ITS_MKDIR), None, OSError, errno.EIO),
    "its folder not made: no room": (lambda: Fault("mkdir", errno.ENOSPC, name=OF_THE_COPY_LOCK), None, OSError,
                                     errno.ENOSPC),
    "its folder not made: no descriptors": (lambda: Fault("mkdir", errno.EMFILE, name=OF_THE_COPY_LOCK), None, OSError,
                                            errno.EMFILE),
    "its folder not made: no memory": (lambda: Fault("mkdir", errno.ENOMEM, name=OF_THE_COPY_LOCK), None, OSError,
                                       errno.ENOMEM),
    "its folder not opened: EIO": (lambda: Fault("open", errno.EIO, name=OF_THE_COPY_LOCK, times=1), None, OSError,
                                   errno.EIO),
    "its name a file's": (None, lambda path: open(path, "wb").close(), FileExistsError, errno.EEXIST),
    "its name a link's": (None, lambda path: os.symlink("elsewhere", path), FileExistsError, errno.EEXIST),
    "its name another user's folder": (None, other_s_folder, FileExistsError, errno.EEXIST),
}


@pytest.mark.parametrize("turn", NO_TURN)
@pytest.mark.parametrize("copied", COPIED)
def test_a_copy_that_cannot_have_its_turn_stops_before_the_old_file_is_touched(here, copied, turn):
    prepare, refused = COPIED[copied]
    fault, taken_by, error, code = NO_TURN[turn]
    if taken_by is other_s_folder and os.geteuid() != 0:
        pytest.skip("only root makes a folder of another user's")
    (here / "table.csv").write_bytes(OLD)
    prepare()
    if taken_by is not None:
        taken_by(COPY_LOCK)
    before = os.lstat("table.csv")
    left = names(here)
    with pytest.raises(error) as caught, faults(refused(), *([fault()] if fault else [])) as seam:
        kit.write_replacing("table.csv", lambda path: open(path, "wb").write(NEW))
    assert (caught.value.errno, caught.value.filename) == (code, "table.csv")
    assert ("mkdir", COPY_LOCK) in seam.calls, seam.calls  # stopped at the copy's turn, not before
    # never cut, never reserved, never written: the old table as it was
    assert not seam.named("ftruncate", "fallocate"), seam.calls
    after = os.lstat("table.csv")
    assert (here / "table.csv").read_bytes() == OLD
    assert (after.st_ino, after.st_mtime_ns, after.st_mode) == (before.st_ino, before.st_mtime_ns, before.st_mode)
    assert names(here) == left


# The temporary folder made but its open failing (the file system's error, a want of descriptors
# or memory): the write stops and the folder goes with it, not left for a later write.
@pytest.mark.parametrize("code", [errno.EIO, errno.EMFILE, errno.ENOMEM], ids=errno.errorcode.get)
def test_a_temporary_folder_that_cannot_be_opened_is_removed_at_once(here, code):
    (here / "table.csv").write_bytes(OLD)
    handed = []
    of_a_slot = re.compile("^" + re.escape(TABLE_FORM) + r"[0-9]\.tmp$")
    with pytest.raises(OSError) as caught, faults(Fault("open", code, name=of_a_slot, times=1)) as seam:
        kit.write_replacing("table.csv", handed.append)
    assert (caught.value.errno, caught.value.filename, handed) == (code, "table.csv", [])
    assert seam.named("mkdir") and all(of_a_slot.match(n) for _, n in seam.named("mkdir")), seam.calls
    assert (here / "table.csv").read_bytes() == OLD and names(here) == ["table.csv"]


def test_an_error_of_the_user_s_write_on_the_open_file_is_the_one_raised(tmp_path):
    """The user's write leaves bytes in the file object's buffer and raises; the buffer's flush
    would fail (a file-size limit): the caller gets the user's error, and the old table stays."""
    out = run_child(r"""
import json, os, resource, signal
import _kit_selftest as kit
open("table.csv", "wb").write(b"the old table")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4, resource.RLIM_INFINITY))


class Mine(Exception):
    pass


def write(file):
    file.write(b"more than four bytes")  # buffered
    raise Mine("the user's own")


try:
    kit.write_replacing("table.csv", write, handed="file")
    raised = None
except BaseException as e:
    raised = repr(e)
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps({"raised": raised, "table": open("table.csv", "rb").read().decode(), "left": sorted(os.listdir())}))
""", tmp_path)
    assert out == {"raised": "Mine(\"the user's own\")", "table": "the old table", "left": ["table.csv"]}


def test_two_writes_of_one_file_take_names_of_their_own_without_a_random_source(tmp_path):
    """Every slot of table.csv taken by a file of its name (which no write removes): each write
    takes a folder of a name of its own. With getrandom refused, two at once still do."""
    out = run_child(r"""
import errno, json, os, sys, threading
import seccomp
import _kit_selftest as kit
form = sys.argv[1]
if not seccomp.supported():
    print("no seccomp filter for this machine here"), sys.exit(77)
open("table.csv", "wb").write(b"old")
for slot in range(8):
    open(form + f"{slot}.tmp", "wb").close()
seccomp.refuse(getrandom=errno.ENOSYS)
inside, go_on, raised = threading.Event(), threading.Event(), []


def first(path):
    open(path, "wb").write(b"first")
    inside.set()
    go_on.wait(60)


def run(write):
    try:
        kit.write_replacing("table.csv", write)
    except OSError as e:
        raised.append(repr(e))


writer = threading.Thread(target=run, args=(first,))
writer.start()
inside.wait(60)
run(lambda path: open(path, "wb").write(b"second"))
go_on.set()
writer.join()
print(json.dumps({"raised": raised, "table": open("table.csv").read(), "left": sorted(os.listdir())}))
""", tmp_path, f".table.csv.{fnv1a('table.csv')}.")
    assert out["raised"] == [] and out["table"] == "first", out
    assert len(out["left"]) == 9, out  # the table and the eight files of the slots' names


# The fork handlers refused (pthread_atfork's only failure, ENOMEM, made certain by a shim
# preloaded into the child): a child forked during a write could then keep its lock, so the
# write stops, the old table whole.
NO_FORK_HANDLERS = r"""
#include <errno.h>
int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void *dso) {
    (void)prepare, (void)parent, (void)child, (void)dso;
    return ENOMEM;
}
"""


def test_a_write_stops_where_its_fork_handlers_cannot_be_set(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler here")
    (tmp_path / "shim.c").write_text(NO_FORK_HANDLERS)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", tmp_path / "shim.so", tmp_path / "shim.c"], check=True)
    (tmp_path / "table.csv").write_bytes(OLD)
    script = r"""
import errno, json, os
import _kit_selftest as kit
raised = []
for attempt in range(2):  # and the next write asks again
    try:
        kit.write_replacing("table.csv", lambda path: open(path, "wb").write(b"new"))
    except OSError as e:
        raised.append([e.errno, e.filename])
print(json.dumps({"raised": raised, "table": open("table.csv", "rb").read().decode(), "left": sorted(os.listdir())}))
"""
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, LD_PRELOAD=str(tmp_path / "shim.so")))
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.splitlines()[-1])
    assert out == {"raised": [[errno.ENOMEM, "table.csv"]] * 2, "table": OLD.decode(),
                   "left": ["shim.c", "shim.so", "table.csv"]}
