"""The kit's one writer, kit::write_replacing, through the self-test extension: the writer it
runs writes a new file of the target's name in a hidden folder beside the target, which is
flushed and renamed over the target; what the old file was to its readers (mode, links)
stays, a failed write or one that wrote nothing changes nothing, and where a new file cannot
stand in for the old one the writer writes in place. A write removes the folders killed
writes of its file left, never one of a write still running (writes in child processes),
and its errors name the caller's file. (A write killed half-way: tests/test_write_kills.py.)"""
import errno
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

import pytest
from access_lists import ACL_ACCESS, ACL_DEFAULT, READERS, acl, attributes
from mounts import append_only_folder, mount_namespace
from seam import ANY, Fault, faults, pending, recording
from writes import SCRATCH, Writer, names, reached

import _kit_selftest as kit

def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("name", ["table.csv", "table.tar.gz", "chart", ".hidden", ".hidden.png", "a.b.c.json",
                                  "x" * 200 + ".csv", "ä" * 60 + ".csv"])
def test_the_writer_writes_a_file_of_the_target_s_name_in_a_hidden_folder_beside_it(here, name):
    os.mkdir("out")
    seen = []

    def write(path):
        seen.append((reached(path), oct(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode))))
        open(path, "wb").write(b"the new file")
    kit.write_replacing(f"out/{name}", write)
    ((path, mode),) = seen
    folder, base = os.path.split(path)
    assert base == name  # the same format, compression and member names, by the name
    parent, scratch = os.path.split(folder)
    # handed through the folder the look holds: wherever that folder is now
    assert parent == os.path.abspath("out") and SCRATCH.match(scratch)["name"] == name[:40] and mode == "0o700"
    assert (here / "out" / name).read_bytes() == b"the new file" and names("out") == [name]


def test_the_folder_is_its_owner_s_whatever_the_umask(here):
    seen = []

    def write(path):
        seen.append(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode))
        open(path, "wb").write(b"the new file")
    old = os.umask(0o777)
    try:
        kit.write_replacing("table.csv", write)
    finally:
        os.umask(old)
    assert seen == [0o700] and names() == ["table.csv"] and mode_of("table.csv") == 0


def test_every_running_write_has_a_folder_of_its_own_and_one_past_the_slots_waits(here):
    open("table.csv", "wb").write(b"old")
    running = [PausedThreadWrite("table.csv") for _ in range(8)]
    folders = {w.folder for w in running}
    assert len(folders) == 8 and {SCRATCH.match(os.path.basename(f))["slot"] for f in folders} == set("01234567")
    late = PausedThreadWrite("table.csv", wait=False)
    try:
        assert not late.reached.wait(0.3)  # every slot is held: it waits for one
        running[3].finish()
        assert late.reached.wait(60) and late.folder == running[3].folder  # the freed slot
    finally:
        for w in running[:3] + running[4:] + [late]:
            w.finish()
    assert names() == ["table.csv"] and open("table.csv", "rb").read() == b"half a file"
    write = Writer()
    for _ in range(2):  # one after another, the first slot again
        kit.write_replacing("table.csv", write)
    assert len({os.path.dirname(p) for p in write.reached}) == 1 and names() == ["table.csv"]


def test_a_new_file_follows_the_umask(here):
    old = os.umask(0o027)
    try:
        kit.write_replacing("new.csv", Writer())
    finally:
        os.umask(old)
    assert mode_of("new.csv") == 0o640


def test_a_rewritten_file_keeps_its_mode(here):
    open("table.csv", "wb").write(b"old")
    os.chmod("table.csv", 0o604)
    kit.write_replacing("table.csv", Writer())
    assert open("table.csv", "rb").read() == b"the new file" and mode_of("table.csv") == 0o604


@pytest.mark.parametrize("existed", [True, False])
def test_a_writer_that_raises_leaves_the_old_file_and_no_new_one(here, existed):
    if existed:
        open("table.csv", "wb").write(b"the last table")
    with pytest.raises(OSError, match="disk full"):
        kit.write_replacing("table.csv", Writer(b"half a tab", OSError(errno.ENOSPC, "disk full")))
    assert names() == (["table.csv"] if existed else [])
    if existed:
        assert open("table.csv", "rb").read() == b"the last table"


def test_an_interrupt_in_the_writer_goes_on_and_leaves_the_old_file(here):
    open("table.csv", "wb").write(b"the last table")
    with pytest.raises(KeyboardInterrupt):
        kit.write_replacing("table.csv", Writer(b"half", KeyboardInterrupt()))
    assert names() == ["table.csv"] and open("table.csv", "rb").read() == b"the last table"


@pytest.mark.parametrize("existed", [True, False])
def test_a_writer_that_writes_nothing_fails_and_changes_nothing(here, existed):
    if existed:
        open("chart.png", "wb").write(b"the last chart")
    write = Writer(content=None)  # a stand-in that only records its call
    with pytest.raises(FileNotFoundError) as raised:  # success only once a new file took the name
        kit.write_replacing("chart.png", write)
    assert raised.value.filename == "chart.png" and ".tmp" not in str(raised.value)
    assert len(write.paths) == 1
    assert names() == (["chart.png"] if existed else [])
    if existed:
        assert open("chart.png", "rb").read() == b"the last chart"


def test_a_writer_that_writes_an_empty_file_replaces_the_old_one(here):
    open("list.csv", "wb").write(b"the last list")
    kit.write_replacing("list.csv", Writer(b""))
    assert names() == ["list.csv"] and open("list.csv", "rb").read() == b""


@pytest.mark.parametrize("existed", [True, False])
def test_a_writer_that_writes_another_name_than_it_is_handed_fails_and_changes_nothing(here, existed):
    def write(path):  # as savefig adds an extension to a name without one
        open(path + ".png", "wb").write(b"a name of its own")
    if existed:
        open("chart", "wb").write(b"the last chart")
    with pytest.raises(FileNotFoundError, match=r"chart\.png") as raised:
        kit.write_replacing("chart", write)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, "chart")
    assert names() == (["chart"] if existed else [])
    if existed:
        assert open("chart", "rb").read() == b"the last chart"


def test_a_writer_that_replaces_the_file_it_is_handed_is_put_in_place(here):
    def write(path):
        open(path + ".own", "wb").write(b"written aside")
        os.rename(path + ".own", path)
    open("table.csv", "wb").write(b"old")
    kit.write_replacing("table.csv", write)
    assert names() == ["table.csv"] and open("table.csv", "rb").read() == b"written aside"


def test_the_new_file_is_on_the_disk_before_it_takes_the_name(here):
    open("table.csv", "wb").write(b"old")
    seen = []

    def look(call, name):  # the new file in its folder as each flush and the rename begin
        if call in ("fsync", "rename"):
            seen.append([(os.stat(p).st_ino, open(p, "rb").read()) for p in pending(".", "table.csv")])

    with recording(look) as seam:
        kit.write_replacing("table.csv", Writer())
    # the new file flushed, then renamed over the target; then the folder's entry, where it can be synced
    flushed = [("fsync", None), ("rename", "table.csv")]
    assert seam.named("fsync", "rename") in (flushed, flushed + [("fsync", None)])
    # at both, the file that is in place now, whole
    assert seen[:2] == [[(os.stat("table.csv").st_ino, b"the new file")]] * 2
    assert open("table.csv", "rb").read() == b"the new file" and names() == ["table.csv"]


@pytest.mark.parametrize("failing", ["fsync", "rename"])
def test_a_failed_flush_or_rename_leaves_the_old_file_and_no_new_one(here, failing):
    open("table.csv", "wb").write(b"the last table")
    with faults(Fault(failing, errno.ENOSPC)):
        with pytest.raises(OSError, match="No space left"):
            kit.write_replacing("table.csv", Writer())
    assert names() == ["table.csv"] and open("table.csv", "rb").read() == b"the last table"


def test_a_link_is_followed_and_stays(here):
    os.mkdir("elsewhere")
    open("elsewhere/kept", "wb").write(b"old")
    os.chmod("elsewhere/kept", 0o640)
    os.symlink("elsewhere/kept", "table.csv")
    write = Writer()
    kit.write_replacing("table.csv", write)
    folder, name = os.path.split(write.reached[0])
    assert name == "table.csv"  # the name asked for, whose format the writer picks
    assert os.path.dirname(folder) == os.path.realpath("elsewhere")  # beside the file it names
    assert SCRATCH.match(os.path.basename(folder))["name"] == "kept"  # and named after it
    assert os.path.islink("table.csv") and open("elsewhere/kept", "rb").read() == b"the new file"
    assert mode_of("elsewhere/kept") == 0o640
    assert names("elsewhere") == ["kept"] and names() == ["elsewhere", "table.csv"]


def test_a_dangling_link_gets_the_file_it_names(here):
    os.symlink("real.csv", "table.csv")
    kit.write_replacing("table.csv", Writer())
    assert os.path.islink("table.csv") and open("real.csv", "rb").read() == b"the new file"
    assert names() == ["real.csv", "table.csv"]


def test_a_file_with_hard_links_is_replaced_and_its_other_names_keep_the_old_one(here):
    open("table.csv", "wb").write(b"old")
    os.chmod("table.csv", 0o604)
    os.link("table.csv", "snapshot.csv")  # a snapshot made by links, as `cp -al` makes one
    write = Writer()
    kit.write_replacing("table.csv", write)
    assert SCRATCH.match(os.path.basename(os.path.dirname(write.reached[0])))
    assert open("table.csv", "rb").read() == b"the new file" and open("snapshot.csv", "rb").read() == b"old"
    assert mode_of("table.csv") == 0o604 and names() == ["snapshot.csv", "table.csv"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="only root gives a file away")
def test_a_file_of_another_owner_is_written_in_place(here):
    open("table.csv", "wb").write(b"old")
    os.chown("table.csv", 4321, 4321)
    write = Writer()
    kit.write_replacing("table.csv", write)
    # the path the look was made at, fixed first: absolute, as every step of the write uses it
    assert write.reached == [str(here / "table.csv")] and os.stat("table.csv").st_uid == 4321
    assert open("table.csv", "rb").read() == b"the new file"


@pytest.mark.parametrize("code", [errno.EACCES, errno.EPERM, errno.EROFS])
def test_a_folder_that_takes_no_new_entry_is_written_in_place(here, code):
    open("table.csv", "wb").write(b"old")
    write = Writer()
    with faults(Fault("mkdir", code)):
        kit.write_replacing("table.csv", write)
        kit.write_replacing("new.csv", write)
    assert write.reached == [str(here / "table.csv"), str(here / "new.csv")] and names() == ["new.csv", "table.csv"]
    assert open("table.csv", "rb").read() == b"the new file"


# No room for a new entry: a full disk, a quota, a folder of too many links, or whatever else
# stops the hidden folder's creation but a refusal by permission or file system.
NO_ROOM = [errno.ENOSPC, errno.EDQUOT, errno.EMLINK, errno.EIO, errno.ENOMEM]


@pytest.mark.parametrize("code", NO_ROOM, ids=[errno.errorcode[c] for c in NO_ROOM])
@pytest.mark.parametrize("existed", [True, False])
def test_no_room_for_the_folder_stops_the_write_and_leaves_the_old_file(here, code, existed):
    if existed:
        open("table.csv", "wb").write(b"old")
    write = Writer()
    with faults(Fault("mkdir", code)):
        with pytest.raises(OSError) as raised:
            kit.write_replacing("table.csv", write)
    # the error a plain open of the file would give on that disk, naming the caller's file
    assert (raised.value.errno, raised.value.filename, raised.value.filename2) == (code, "table.csv", None)
    assert write.paths == [] and names() == (["table.csv"] if existed else [])
    if existed:
        assert open("table.csv", "rb").read() == b"old"


def test_a_missing_folder_is_the_writer_s_to_report(here):
    with pytest.raises(FileNotFoundError):
        kit.write_replacing("no/such/folder.csv", Writer())
    assert names() == []


@pytest.mark.parametrize("path", [b"table.csv", "table.csv"])
def test_bytes_and_text_paths(here, path):
    kit.write_replacing(path, Writer())
    assert names() == ["table.csv"]


def test_an_open_file_is_handed_to_the_writer_alone(here):
    buffer = io.BytesIO()
    kit.write_replacing(buffer, lambda f: f.write(b"into the object"))
    assert buffer.getvalue() == b"into the object" and names() == []


# A write of sys.argv[1] in a child process that stops inside its writer, the new file half
# written: it sends its hidden folder's name over one pipe and goes on when the other pipe
# brings a byte (or ends).
PAUSED_WRITE = r"""
import os, sys
import _kit_selftest as kit
target, said, told = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])


def writer(path):
    with open(path, "wb") as f:
        f.write(b"half a ")
        f.flush()
        os.write(said, os.fsencode(os.path.realpath(os.path.dirname(path))) + b"\n")
        os.read(told, 1)
        f.write(b"file")


kit.write_replacing(target, writer)
"""


class PausedWrite:
    """A write of `target` in a child process, stopped inside its writer: `folder` is its
    hidden folder; kill() ends it there, finish() lets it run through."""

    def __init__(self, target):
        said, self.said = os.pipe()
        self.told, told = os.pipe()
        try:
            self.child = subprocess.Popen([sys.executable, "-c", PAUSED_WRITE, target, str(self.said), str(self.told)],
                                          pass_fds=(self.said, self.told), stderr=subprocess.PIPE)
        finally:
            os.close(self.said)
            os.close(self.told)
        self.told = told
        with os.fdopen(said, "rb") as pipe:
            self.folder = os.fsdecode(pipe.readline().rstrip(b"\n"))
        assert self.folder, self.child.communicate(timeout=60)[1].decode()

    def kill(self):
        self.child.kill()
        self.child.wait(timeout=60)
        os.close(self.told)

    def finish(self):
        os.write(self.told, b"g")
        os.close(self.told)
        _, err = self.child.communicate(timeout=60)
        assert self.child.returncode == 0, err.decode()


class PausedThreadWrite:
    """The same in a thread of this process (whose locks are its own all the same)."""

    def __init__(self, target, wait=True):
        self.reached, self.go, self.failed = threading.Event(), threading.Event(), []
        reached = self.reached

        def writer(path):
            with open(path, "wb") as f:
                f.write(b"half a ")
                self.folder = os.path.realpath(os.path.dirname(path))
                reached.set()
                self.go.wait()
                f.write(b"file")

        def run():
            try:
                kit.write_replacing(target, writer)
            except BaseException as e:
                self.failed.append(e)
                reached.set()
        self.thread = threading.Thread(target=run, daemon=True)  # a failed test ends all the same
        self.thread.start()
        if wait:
            reached.wait()
            assert not self.failed, self.failed

    def finish(self):
        self.go.set()
        self.thread.join()
        assert not self.failed, self.failed


FILE, NEIGHBOUR = "x" * 40 + "_file.csv", "x" * 40 + "_neighbour.csv"  # the same 40 first characters
VIEW = "view.csv"  # a symbolic link to FILE
# A folder beside FILE when FILE is written again: (the name its write wrote, whether that
# write was killed or still runs (in a child process or a thread), whether the folder was then
# swapped for a link to it, the name the new write writes, whether it removes the folder).
LEFT_FOLDERS = {
    "a killed write's of the file": (FILE, "killed", False, FILE, True),
    "a running write's of the file": (FILE, "running", False, FILE, False),
    "a running write's of the file in another thread": (FILE, "running in a thread", False, FILE, False),
    "a killed write's of another file of the same first 40 characters": (NEIGHBOUR, "killed", False, FILE, False),
    "a link in place of a killed write's folder": (FILE, "killed", True, FILE, False),
    "a killed write's through a link, written by the file's name": (VIEW, "killed", False, FILE, True),
    "a killed write's of the file, written through a link": (FILE, "killed", False, VIEW, True),
    "a running write's through a link, written by the file's name": (VIEW, "running", False, FILE, False),
}


@pytest.mark.parametrize("case", LEFT_FOLDERS)
def test_a_write_removes_the_folders_killed_writes_of_its_file_left_and_no_other(here, case):
    written, how, linked, again, removed = LEFT_FOLDERS[case]
    open(FILE, "wb").write(b"old")
    os.symlink(FILE, VIEW)
    other = (PausedThreadWrite if how == "running in a thread" else PausedWrite)(written)
    if how == "killed":
        other.kill()
    if linked:  # what the link names stays, whatever its name says
        os.rename(other.folder, "kept")
        os.symlink("kept", other.folder)
    try:
        kit.write_replacing(again, Writer())
        assert open(FILE, "rb").read() == b"the new file"
        assert os.path.lexists(other.folder) != removed
        left = [] if removed else [os.path.basename(other.folder)]
        assert names() == sorted([FILE, VIEW] + left + (["kept"] if linked else []))
        if linked:
            assert names("kept") == [written] and open(f"kept/{written}", "rb").read() == b"half a "
    finally:
        if how.startswith("running"):
            other.finish()
    if how.startswith("running"):  # the running write ran through in its folder
        assert names() == sorted([FILE, VIEW]) and open(FILE, "rb").read() == b"half a file"


# What a write that fails reports, run in a child process under a fault, once with the writer
# writing `path` itself and once through the kit's writer, each in a folder of its own with
# the old file: the errno, the file names of the error and its message; and what the kit's
# folder holds after it. The writer opens the file or copies another into it (as a gallery
# copy does).
FAILING_WRITE = r"""
import json, os, pathlib, resource, shutil, signal, sys
import _kit_selftest as kit
fault, kind = sys.argv[1], sys.argv[2]
name = "a" * 256 if fault == "name too long" else "table.csv"
path = {"str": name, "bytes": os.fsencode(name), "Path": pathlib.Path(name)}[kind]
open("source", "wb").write(bytes(range(256)) * 256)
for folder in ("direct", "kit"):
    os.mkdir(folder)
    if fault != "name too long":
        open(os.path.join(folder, name), "wb").write(b"the last table")


def writer(file):
    if fault == "file-size limit":
        shutil.copyfile("../source", file)
    else:
        open(file, "wb").write(b"the new table")


def run(folder, write):
    os.chdir(folder)
    try:
        write(path, writer)
        outcome = {"errno": None}
    except OSError as e:
        outcome = {"errno": e.errno, "filename": repr(e.filename), "filename2": repr(e.filename2), "message": str(e)}
    os.chdir("..")
    return outcome


os.mkdir("warm-up")  # every module the writer imports, imported
os.chdir("warm-up")
kit.write_replacing("table.csv", writer)
os.chdir("..")
shutil.rmtree("warm-up")
descriptors = []
if fault == "file-size limit":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
elif fault.endswith("free"):  # no descriptor free, then as many as the fault says
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    while True:
        try:
            descriptors.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            break
direct = run("direct", lambda path, writer: writer(path))
if fault == "one descriptor free":
    os.close(descriptors.pop())
through_kit = run("kit", kit.write_replacing)
for fd in descriptors:
    os.close(fd)
left = {n: open(os.path.join("kit", n), "rb").read().decode() for n in sorted(os.listdir("kit"))}
print(json.dumps({"direct": direct, "kit": through_kit, "left": left}))
"""

FAULTS = {"name too long": errno.ENAMETOOLONG, "no descriptor free": errno.EMFILE,
          "one descriptor free": errno.EMFILE, "file-size limit": errno.EFBIG}


@pytest.mark.parametrize("kind", ["str", "bytes", "Path"])
@pytest.mark.parametrize("fault", FAULTS)
def test_a_failed_write_names_the_caller_s_file_and_leaves_the_old_one_alone(here, fault, kind):
    run = subprocess.run([sys.executable, "-c", FAILING_WRITE, fault, kind], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    outcome = json.loads(run.stdout)
    direct, through_kit = outcome["direct"], outcome["kit"]
    assert direct["errno"] == FAULTS[fault], direct
    # the error the writer's own write of the file gives: the same names, the same message
    assert through_kit == direct
    # the old file whole, no hidden folder left beside it
    assert outcome["left"] == ({} if fault == "name too long" else {"table.csv": "the last table"})


def test_a_write_lists_no_folder_but_its_own(here):
    """What killed writes left is found by its name, so a write costs the same beside any number
    of other entries: the target's folder is never listed. (Only a listing reads a folder: its
    time of access, set far back, moves with a listing and with nothing else a write does.)"""
    os.mkdir("out")
    for i in range(50):
        open(f"out/other_{i}.csv", "wb").close()
    killed = PausedWrite("out/table.csv")
    killed.kill()

    def unread():
        os.utime("out", ns=(0, os.stat("out").st_mtime_ns))
        return os.stat("out").st_atime_ns == 0

    assert unread()
    os.listdir("out")
    if os.stat("out").st_atime_ns == 0:
        pytest.skip("a listing leaves the folder's access time here")
    for target in ("out/table.csv", "out/new.csv"):
        assert unread()
        with recording() as seam:
            kit.write_replacing(target, Writer())
        assert ("rename", os.path.basename(target)) in seam.calls and os.stat("out").st_atime_ns == 0, target
    assert sorted(n for n in names("out") if not n.startswith("other_")) == ["new.csv", "table.csv"]


def nested_path(length, name):
    """A relative path of `length` bytes ending in `name`, its folders made."""
    folder, left = [], length - len(name) - 1
    while left > 0:
        part = min(200, left - 1) if left > 201 else left  # every part but the last leaves room for "/"
        if left - part == 1:  # no part of length 0
            part -= 1
        folder.append("d" * part)
        left -= part + 1
    path = os.path.join(*folder)
    os.makedirs(path)
    result = os.path.join(path, name)
    assert len(result) == length
    return result


# The path's length in bytes: (what the write does: "written", or "too long" where not even the
# shortest hidden folder's name leaves room for the file). The write reaches its hidden folder
# through the folder it holds, so every path a plain open writes is written.
LONG_PATHS = {4000: "written", 4060: "written", 4070: "written", 4079: "written", 4080: "written",
              4095: "written"}


@pytest.mark.parametrize("length", LONG_PATHS)
def test_a_long_path_is_written_where_its_hidden_folder_fits(here, length):
    path = nested_path(length, "labels.csv")
    open(path, "wb").write(b"old")  # a plain open writes it, whatever its length below the limit
    write = Writer()
    if LONG_PATHS[length] == "written":
        kit.write_replacing(path, write)
        # (a path this long resolves to no text a call takes: then only through /proc/self/fd)
        (handed,) = write.reached
        assert os.path.basename(handed) == "labels.csv"
        assert handed.startswith("/proc/self/fd/") or SCRATCH.match(os.path.basename(os.path.dirname(handed)))
        assert open(path, "rb").read() == b"the new file"
    else:
        with pytest.raises(OSError) as raised:
            kit.write_replacing(path, write)
        assert (raised.value.errno, raised.value.filename) == (errno.ENAMETOOLONG, path) and write.paths == []
        assert open(path, "rb").read() == b"old"
    assert names(os.path.dirname(path)) == ["labels.csv"]


# A write on a small file system filled up, in a mount namespace of its own: the old table
# (54 KB) is there, then what is left is filled (blocks, inodes, or both), then the table is
# written again through the writer.
FULL_DISK = r"""
import json, os, subprocess, sys
import _kit_selftest as kit
from mounts import take_every_block, write_table
mount, left = sys.argv[1], sys.argv[2]
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=400", "tmpfs", mount]).returncode:
    sys.exit(77)
os.chdir(mount)
old, new = bytes(range(256)) * 216, b"the new table " * 4000
open("labels.csv", "wb").write(old)
if left != "blocks":  # every block taken
    take_every_block("filler")
if left != "inodes":  # every inode taken
    try:
        for i in range(100000):
            os.close(os.open(f"inode_{i}", os.O_WRONLY | os.O_CREAT))
    except OSError:
        pass
print(json.dumps({**write_table(kit.write_replacing, "labels.csv", old, new),
                  "left": sorted(n for n in os.listdir() if n != "filler" and not n.startswith("inode_"))}))
"""


@pytest.mark.parametrize("left", ["nothing", "blocks", "inodes"])
def test_a_full_file_system_leaves_the_old_file_or_the_whole_new_one(here, left):
    command = mount_namespace()
    if command is None:
        pytest.skip("no mount namespace here")
    os.mkdir("disk")
    run = subprocess.run(command + [sys.executable, "-c", FULL_DISK, str(here / "disk"), left],
                         capture_output=True, text=True, timeout=120)
    if run.returncode == 77:
        pytest.skip("no tmpfs mount here")
    assert run.returncode == 0, run.stderr[-3000:]
    outcome = json.loads(run.stdout)
    # an inode or a block short: no new file, the old table whole and nothing beside it; the error
    # of a write that finds no room, naming the caller's file where no folder could be made for
    # it, and nothing where the writer's own write failed (as a plain write's error does)
    named = None if left == "inodes" else "labels.csv"
    assert outcome == {"outcome": [errno.ENOSPC, named, None], "table": "old", "left": ["labels.csv"]}


# Writes of one file from many processes at once, more than there are slots: each writes its
# own whole content a number of times.
MANY_WRITES = r"""
import sys
import _kit_selftest as kit
target, me, times = sys.argv[1], sys.argv[2], int(sys.argv[3])
content = (me * 5000).encode()
for _ in range(times):
    kit.write_replacing(target, lambda path: open(path, "wb").write(content))
"""


def test_many_writes_of_one_file_at_once_each_land_whole(here):
    open("table.csv", "wb").write(b"old")
    writers = "abcdefghijkl"  # 12 processes: some wait for a slot
    children = [subprocess.Popen([sys.executable, "-c", MANY_WRITES, "table.csv", w, "15"], stderr=subprocess.PIPE)
                for w in writers]
    seen = set()
    while any(child.poll() is None for child in children):
        seen.add(open("table.csv", "rb").read())
    for child in children:
        assert child.wait(timeout=120) == 0, child.stderr.read().decode()
    seen.add(open("table.csv", "rb").read())
    # every read the old file or one writer's whole new one; nothing left beside the file
    assert seen <= {b"old"} | {(w * 5000).encode() for w in writers}, sorted(len(s) for s in seen)
    assert len(seen) > 1 and names() == ["table.csv"]


def slot_names(target):
    """The names of the hidden folders of `target`'s slots, from a write that shows its own."""
    seen = []
    kit.write_replacing(target, lambda path: seen.append(os.path.basename(os.path.dirname(reached(path)))) or
                        open(path, "wb").write(b"a table"))
    match = SCRATCH.match(seen[0])
    assert match["slot"] == "0"
    return [seen[0][:match.start("slot")] + f"{k}.tmp" for k in range(8)]


def no_locks(monkeypatch):  # a file system that takes no lock
    import fcntl

    def flock(fd, operation):
        raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))
    monkeypatch.setattr(fcntl, "flock", flock)


def no_lock_module(monkeypatch):  # a platform without fcntl
    monkeypatch.setitem(sys.modules, "fcntl", None)


def files_in_slots(slots):
    for name in slots:
        open(name, "wb").write(b"not a folder")


def folders_in_slots(slots):  # as killed writes leave them, but nothing tells them from running ones
    for name in slots:
        os.mkdir(name)
        open(os.path.join(name, "table.csv"), "wb").write(b"half a ")


# What takes every slot of a file, and what is there when the write runs: the write takes a
# folder of a name of its own and removes none of them.
SLOTS_TAKEN = {
    "files of the slots' names": (files_in_slots, None),
    "folders, on a file system without locks": (folders_in_slots, no_locks),
    "folders, on a platform without fcntl": (folders_in_slots, no_lock_module),
}


@pytest.mark.parametrize("case", SLOTS_TAKEN)
def test_a_write_whose_slots_are_all_taken_by_what_it_cannot_remove_takes_a_folder_of_its_own(here, monkeypatch,
                                                                                               case):
    fill, platform = SLOTS_TAKEN[case]
    slots = slot_names("table.csv")
    fill(slots)
    before = {name: names(name) if os.path.isdir(name) else open(name, "rb").read() for name in slots}
    write = Writer()
    with monkeypatch.context() as m:
        if platform:
            platform(m)
        kit.write_replacing("table.csv", write)
    (handed,) = write.reached
    own = os.path.basename(os.path.dirname(handed))
    assert SCRATCH.match(own)["slot"] not in "01234567" and own not in slots
    assert open("table.csv", "rb").read() == b"the new file" and names() == sorted(slots + ["table.csv"])
    assert before == {name: names(name) if os.path.isdir(name) else open(name, "rb").read() for name in slots}


# ----------------------------------------------------------------------------------------
# What the replaced file is to its readers beyond its bytes and mode (its access list and
# extended attributes), and where a plain write works but no new file can take the name: a
# mount point, an append-only folder, a umask that keeps the owner from reading, standard
# output. The writer is never worse than a plain write.
# ----------------------------------------------------------------------------------------
def can_read(path, uid, gid):
    """Whether a process of that user and (only) that group can read the file, as the kernel
    decides: root only, through a folder that others may pass."""
    folder, name = os.path.split(os.path.abspath(path))
    return subprocess.run(["cat", name], cwd=folder, user=uid, group=gid, extra_groups=[],
                          capture_output=True).returncode == 0


def test_a_rewritten_file_keeps_its_access_list_and_attributes(acl_here):
    open("table.csv", "wb").write(b"old")
    os.setxattr("table.csv", ACL_ACCESS, READERS)
    os.setxattr("table.csv", "user.origin", b"camera 3")
    before = attributes("table.csv")
    assert mode_of("table.csv") == 0o640
    write = Writer()
    kit.write_replacing("table.csv", write)
    assert write.paths != ["table.csv"] and open("table.csv", "rb").read() == b"the new file"
    assert attributes("table.csv") == before and mode_of("table.csv") == 0o640 and names() == ["table.csv"]
    if os.geteuid() == 0:
        os.chmod(acl_here, 0o711)
        group = os.stat("table.csv").st_gid
        assert can_read("table.csv", 65534, 65534) and not can_read("table.csv", 4242, group)


# A folder whose default access list names a reader: a file made there gets what a plain open
# gives it, and a file that was there before keeps what it had (none).
@pytest.mark.parametrize("existed", [False, True])
def test_a_folder_s_default_access_list_reaches_a_new_file_and_no_old_one(acl_here, existed):
    os.mkdir("out")
    if existed:
        open("out/table.csv", "wb").write(b"old")
        os.chmod("out/table.csv", 0o644)
    os.setxattr("out", ACL_DEFAULT, acl("user::rw-", "user:65534:r--", "group::r--", "mask::r--", "other::---"))
    if not existed:
        open("out/plain.csv", "wb").close()  # what a plain open gives
    kit.write_replacing("out/table.csv", Writer())
    got = (attributes("out/table.csv"), mode_of("out/table.csv"))
    assert got == (({}, 0o644) if existed else (attributes("out/plain.csv"), mode_of("out/plain.csv")))
    assert existed or ACL_ACCESS in got[0]
    assert names("out") == (["table.csv"] if existed else ["plain.csv", "table.csv"])


# An attribute the new file cannot be given: the access list, or the one the folder passed on
# that cannot be taken away, leaves the new file unused and the old one written in place; a
# user attribute the file system refuses is skipped, as a copy skips it; any other error
# stops the write, the old file whole.
ATTRIBUTE_FAULTS = {
    "access list refused": ("setxattr", ACL_ACCESS, errno.EOPNOTSUPP, "in place"),
    "folder's list not removable": ("removexattr", ACL_ACCESS, errno.EPERM, "in place"),
    "user attribute refused": ("setxattr", "user.origin", errno.EPERM, "replaced"),
    "no room for an attribute": ("setxattr", "user.origin", errno.ENOSPC, "raised"),
}


@pytest.mark.parametrize("case", ATTRIBUTE_FAULTS)
def test_an_attribute_the_new_file_cannot_take(acl_here, case):
    call, attribute, code, outcome = ATTRIBUTE_FAULTS[case]
    open("table.csv", "wb").write(b"old")
    if call == "removexattr":  # an old file without a list, in a folder whose default gives one
        os.chmod("table.csv", 0o640)
        os.setxattr(".", ACL_DEFAULT, READERS)
    else:
        os.setxattr("table.csv", ACL_ACCESS, READERS)
    os.setxattr("table.csv", "user.origin", b"camera 3")
    before, inode = attributes("table.csv"), os.stat("table.csv").st_ino
    write = Writer()
    with faults(Fault(call, code, attribute)):
        if outcome == "raised":
            with pytest.raises(OSError) as raised:
                kit.write_replacing("table.csv", write)
            assert (raised.value.errno, raised.value.filename) == (code, "table.csv")
        else:
            kit.write_replacing("table.csv", write)
    expected = {"in place": (b"the new file", True, before),
                "replaced": (b"the new file", False, {ACL_ACCESS: READERS}),
                "raised": (b"old", True, before)}[outcome]
    assert (open("table.csv", "rb").read(), os.stat("table.csv").st_ino == inode, attributes("table.csv")) == expected
    assert mode_of("table.csv") == 0o640 and names() == ["table.csv"]


# The rename refused: a mount point (EBUSY; EXDEV where the mount is of another file system)
# or a folder that lets no entry go, which the writer could not tell first (EPERM). The kernel
# names no file.
@pytest.mark.parametrize("code", [errno.EBUSY, errno.EXDEV, errno.EPERM], ids=errno.errorcode.get)
def test_a_file_that_cannot_be_renamed_over_gets_the_new_bytes_in_place(here, code):
    open("table.csv", "wb").write(b"the last table, longer than the new one")
    os.chmod("table.csv", 0o604)
    os.symlink("table.csv", "view.csv")
    inode = os.stat("table.csv").st_ino

    write = Writer()
    with faults(Fault("rename", code)):  # as the kernel refuses it, naming no file
        kit.write_replacing("view.csv", write)
        if code == errno.EPERM:  # a folder that renames nothing: a new file is written in place
            kit.write_replacing("new.csv", write)
        else:
            with pytest.raises(OSError) as raised:  # no old file: nothing to write into
                kit.write_replacing("new.csv", write)
            assert (raised.value.errno, raised.value.filename) == (code, "new.csv")
    assert write.paths[0] != "view.csv" and open("table.csv", "rb").read() == b"the new file"
    assert os.stat("table.csv").st_ino == inode and mode_of("table.csv") == 0o604
    assert names() == (["new.csv", "table.csv", "view.csv"] if code == errno.EPERM else ["table.csv", "view.csv"])


@pytest.mark.parametrize("code", [errno.EMFILE, errno.EACCES, errno.ENOSPC], ids=errno.errorcode.get)
def test_a_failed_write_into_a_file_that_cannot_be_renamed_over_names_the_caller_s_file(here, code):
    open("table.csv", "wb").write(b"the last table")
    os.symlink("table.csv", "view.csv")
    # the rename refused, then the old file's open for the copy into it (the first of its name
    # after the rename: the resolve's opens come before)
    refused = [Fault("rename", errno.EBUSY), Fault("open", code, "table.csv", after=("rename", ANY), times=1)]
    with faults(*refused):
        with pytest.raises(OSError) as raised:
            kit.write_replacing("view.csv", Writer())
    assert (raised.value.errno, raised.value.filename) == (code, "view.csv")
    assert open("table.csv", "rb").read() == b"the last table" and names() == ["table.csv", "view.csv"]


# A file mounted on its own over a file of the folder (as a container mounts one), in a mount
# namespace of the test's own: the file mounted there is written, with room for the new bytes
# and without (its own small file system full).
BIND_MOUNT = r"""
import json, os, subprocess, sys
import _kit_selftest as kit
from mounts import take_every_block, write_table
left = sys.argv[1]
os.mkdir("disk"), os.mkdir("work")
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", "disk"]).returncode:
    sys.exit(77)
old, new = bytes(range(256)) * 216, b"the new table " * 8000
open("disk/labels.csv", "wb").write(old)
open("work/labels.csv", "wb").close()
if subprocess.run(["mount", "--bind", "disk/labels.csv", "work/labels.csv"]).returncode:
    sys.exit(77)
inode = os.stat("work/labels.csv").st_ino
if left == "no room":
    take_every_block("disk/filler")
print(json.dumps({**write_table(kit.write_replacing, "work/labels.csv", old, new),
                  "same file": os.stat("work/labels.csv").st_ino == inode, "left": sorted(os.listdir("work"))}))
"""


@pytest.mark.parametrize("left", ["room", "no room"])
def test_a_bind_mounted_file_is_written_in_place(here, left):
    command = mount_namespace()
    if command is None:
        pytest.skip("no mount namespace here")
    run = subprocess.run(command + [sys.executable, "-c", BIND_MOUNT, left], capture_output=True, text=True,
                         timeout=120)
    if run.returncode == 77:
        pytest.skip("no tmpfs or bind mount here")
    assert run.returncode == 0, run.stderr[-3000:]
    # without room, the write stops before any of the old file is lost, naming the caller's file
    expected = {"room": (None, "new"), "no room": ([errno.ENOSPC, "work/labels.csv", None], "old")}[left]
    assert json.loads(run.stdout) == {"outcome": expected[0], "table": expected[1], "same file": True,
                                      "left": ["labels.csv"]}


@pytest.fixture
def append_only(here):
    """A folder holding "table.csv" that takes new entries but lets none be renamed over or removed."""
    os.mkdir("log")
    open("log/table.csv", "wb").write(b"old")
    with append_only_folder(here / "log") as folder:
        yield folder


def test_an_append_only_folder_is_written_in_place_and_keeps_nothing_else(append_only):
    for i in range(10):
        kit.write_replacing("log/table.csv", Writer(b"the new file %d" % i))
    kit.write_replacing("log/new.csv", Writer())
    assert open("log/table.csv", "rb").read() == b"the new file 9" and open("log/new.csv", "rb").read() == b"the new file"
    assert names("log") == ["new.csv", "table.csv"]


# Under a umask without the owner's read bit, by a process held to file permissions: files
# of their own of modes 0644 and 0200, and a new one, each written; each gets the mode a plain
# write leaves.
NARROW_UMASK = r"""
import json, os, stat, sys
from privileges import drop_file_permission_override
import _kit_selftest as kit
modes = {"table.csv": 0o644, "private.csv": 0o200}
for name, mode in modes.items():
    open(name, "wb").write(b"old")
    os.chmod(name, mode)
try:
    drop_file_permission_override()
except AssertionError:
    sys.exit(77)
os.umask(0o477)
outcome = {}
for name in ("table.csv", "private.csv", "new.csv"):
    try:
        kit.write_replacing(name, lambda path: open(path, "wb").write(b"the new file"))
    except OSError as e:
        outcome[name] = [e.errno, e.filename]
        continue
    mode = stat.S_IMODE(os.stat(name).st_mode)
    os.chmod(name, 0o600)
    outcome[name] = [oct(mode), open(name, "rb").read().decode()]
print(json.dumps({"outcome": outcome, "left": sorted(os.listdir())}))
"""


def test_a_umask_that_keeps_the_owner_from_reading_writes_as_a_plain_write(here):
    run = subprocess.run([sys.executable, "-c", NARROW_UMASK], capture_output=True, text=True, timeout=120)
    if run.returncode == 77:
        pytest.skip("root cannot drop its capabilities here")
    assert run.returncode == 0, run.stderr[-3000:]
    assert json.loads(run.stdout) == {
        "outcome": {"table.csv": ["0o644", "the new file"], "private.csv": ["0o200", "the new file"],
                    "new.csv": ["0o200", "the new file"]},
        "left": ["new.csv", "private.csv", "table.csv"]}


# A program run as `prog >> out.txt` writes a table to standard output by one of its names,
# then prints: what it prints after lands where a plain write's does.
STANDARD_OUTPUT = r"""
import sys
import _kit_selftest as kit
path, through = sys.argv[1], sys.argv[2]

def writer(file):
    with open(file, "w") as f:
        f.write("the table\n")

if through == "kit":
    kit.write_replacing(path, writer)
else:
    writer(path)
print("printed after", flush=True)
"""


@pytest.mark.parametrize("path", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "a link to /dev/stdout",
                                  "/proc bound elsewhere"])
@pytest.mark.parametrize("mode", ["w", "a"])  # `> out.txt` and `>> out.txt`
def test_standard_output_is_written_in_place(here, path, mode):
    prefix = []
    if path.startswith("a link"):
        os.symlink("/dev/stdout", "out")
        path = "out"
    elif path.startswith("/proc bound"):
        # the process file system mounted at another folder, in a mount namespace of the test's own
        prefix = mount_namespace()
        if prefix is None:
            pytest.skip("no mount namespace here")
        os.mkdir("out")
        prefix += ["sh", "-c", 'mount --bind /proc out || exit 77; exec "$@"', "sh"]
        path = "out/self/fd/1"
    printed = {}
    for through in ("plain", "kit"):
        with open(f"{through}.txt", mode) as out:
            run = subprocess.run(prefix + [sys.executable, "-c", STANDARD_OUTPUT, path, through], stdout=out,
                                 stderr=subprocess.PIPE, text=True, timeout=120)
        if run.returncode == 77:
            pytest.skip("no bind mount here")
        assert run.returncode == 0, run.stderr[-3000:]
        printed[through] = open(f"{through}.txt").read()
    # (with `>` the print, from the start of the file, covers the table, as after a plain write)
    assert printed["kit"] == printed["plain"] == {"a": "the table\nprinted after\n", "w": "printed after\n"}[mode]
    assert [n for n in names() if n != "out"] == ["kit.txt", "plain.txt"]


def test_a_file_in_dev_shm_is_replaced_like_any_other(monkeypatch):
    if not os.access("/dev/shm", os.W_OK):
        pytest.skip("no /dev/shm here")
    folder = tempfile.mkdtemp(dir="/dev/shm")
    try:
        path = os.path.join(folder, "labels.csv")
        open(path, "wb").write(b"old")
        inode = os.stat(path).st_ino
        write = Writer()
        kit.write_replacing(path, write)
        assert SCRATCH.match(os.path.basename(os.path.dirname(write.reached[0])))
        assert open(path, "rb").read() == b"the new file" and os.stat(path).st_ino != inode
        assert names(folder) == ["labels.csv"]
    finally:
        shutil.rmtree(folder)


# ----------------------------------------------------------------------------------------
# What moves under a running write: the working folder, an interrupt while it cleans up.
# ----------------------------------------------------------------------------------------
def test_a_working_folder_changed_during_the_write_leaves_the_table_where_the_write_began(here):
    """Another thread's chdir, or a writer that changes the folder once it opened its file: the
    table lands where a plain write's open put it."""
    os.mkdir("elsewhere")
    open("table.csv", "wb").write(b"old")

    def moving_writer(path):
        with open(path, "wb") as f:
            os.chdir("elsewhere")
            f.write(b"the new file")
    kit.write_replacing("table.csv", moving_writer)
    os.chdir(here)
    assert open("table.csv", "rb").read() == b"the new file"
    assert names() == ["elsewhere", "table.csv"] and names("elsewhere") == []


def test_an_interrupt_while_the_folder_is_removed_goes_on(here):
    def writer(path):  # a second file in the folder, so that its removal takes more than one call
        open(path, "wb").write(b"the new file")
        open(os.path.join(os.path.dirname(path), "part-2"), "wb").write(b"more")

    with faults(Fault("rmdir", KeyboardInterrupt, times=1)):
        with pytest.raises(KeyboardInterrupt):
            kit.write_replacing("table.csv", writer)
    assert open("table.csv", "rb").read() == b"the new file"
    kit.write_replacing("table.csv", writer)  # the next write removes what was left
    assert names() == ["table.csv"]
