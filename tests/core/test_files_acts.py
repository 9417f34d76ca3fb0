"""The kit's writer where another program acts on the file or its names while a write runs, and
where the writer cannot name what a link leads to by a path: failed writes through a dangling
link beside another program that saves the file; a copy into a file whose rename is refused,
the target swapped for a link or a FIFO meanwhile; a target swapped for a link to another file
while its attributes are given; a hidden folder or the new file swapped for a link before a
chmod; few descriptors at the copy's turn; links into folders longer than PATH_MAX or of
another mount namespace; what killed writes under a umask without the owner's bits left; a
chain of dangling links; the user attributes of a write-only file. Each runs the real thing
where the machine allows it (a mount namespace, another user) and is skipped where it does not;
where processes race freely, a test asserts what every run holds."""
import errno
import json
import os
import stat
import subprocess
import sys

import pytest
from access_lists import ACL_ACCESS, READERS, acl, attributes
from mounts import mount_namespace, without_proc
from swaps import each_step, put_aside, wrong_of
from writes import SCRATCH, names

import _kit_selftest as kit

# A user other than root and its own group.
USER, OWN_GROUP = 4321, 4343

OLD = b"image,label\n" + b"".join(b"old_%04d.png,%d\n" % (i, i % 5) for i in range(200))
NEW = b"image,label\n" + b"".join(b"new_%04d.png,%d\n" % (i, i % 7) for i in range(300))

# What every child script starts with: the plain write and the kit's, of the same bytes; the
# user it runs as, where one is given (after every module it uses is loaded, since the user may
# not read the interpreter's own folder).
PRELUDE = r"""
import errno, json, os, shutil, stat, subprocess, sys, threading, time
import _kit_selftest as kit
from swaps import each_step, put_aside, release_fifo
from writes import SCRATCH
OLD, NEW = (bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]))
args = sys.argv[3:]
if os.environ.get("WRITER_TEST_USER"):
    uid, gid = map(int, os.environ["WRITER_TEST_USER"].split(","))
    os.setgroups([]), os.setgid(gid), os.setuid(uid)


def plain(path, data=NEW):
    with open(path, "wb") as f:
        f.write(data)


def through_kit(path, data=NEW):
    kit.write_replacing(path, lambda file: plain(file, data))


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def told(content):
    return {OLD: "old", NEW: "new", None: "none"}.get(content, f"{len(content)} bytes")
"""


def run_child(code, cwd, *args, namespace=False, user=None, proc=True, timeout=600):
    """Runs a child script (in a mount namespace of its own where asked, or without /proc, as
    `user` where one is given): its printed JSON. Exit 77 skips the test, with what the child
    printed as the reason."""
    prefix = []
    if not proc:
        prefix = without_proc()
    elif namespace:
        prefix = mount_namespace()
        if prefix is None:
            pytest.skip("no mount namespace here")
    env = {**os.environ, "WRITER_TEST_USER": ",".join(map(str, user or ()))}
    run = subprocess.run([*prefix, sys.executable, "-c", PRELUDE + code, OLD.hex(), NEW.hex(), *map(str, args)],
                         cwd=cwd, capture_output=True, text=True, timeout=timeout, env=env)
    if run.returncode == 77:
        pytest.skip(run.stdout.strip() or "not on this machine")
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.splitlines()[-1])


def users_folder(parent, name="work"):
    folder = parent / name
    folder.mkdir()
    os.chown(folder, USER, OWN_GROUP)
    return folder


def in_a_hidden_folder(path):
    return bool(SCRATCH.match(os.path.basename(os.path.dirname(os.fsdecode(path)))))


class FailingWriter:
    """Writes the first half of `table` to the file it is handed, flushes it and raises ENOSPC;
    `handed` counts its calls, `in_place` those handed a path in no hidden folder (a write in
    place)."""

    def __init__(self, table=NEW):
        self.table, self.handed, self.in_place = table, 0, 0

    def __call__(self, path):
        self.handed += 1
        self.in_place += not in_a_hidden_folder(path)
        with open(path, "wb") as f:
            f.write(self.table[:len(self.table) // 2])
            f.flush()
            raise OSError(errno.ENOSPC, "No space left on device", path)


# ----------------------------------------------------------------------------------------
# Failed writes through a dangling link (the writer makes the link's file first, and removes
# only that file) beside another program that saves that file by a rename, in a loop.
# ----------------------------------------------------------------------------------------
# The other program: once "go" appears (the failing writes are running, the link dangling),
# saves t.csv (a part renamed over it) until "stop" appears, each save a table of its own; just
# before each next save, and once more at the end, its last save must be at the name (nothing
# else saves t.csv: a failed write of the kit's removes only what it made). The second kind
# moves its last save aside to t.csv.1 first, so the name is missing between two saves and the
# failing writes keep finding a dangling link.
SAVER = r"""
import json, os, sys
rotates = sys.argv[1] == "moves its last save aside first"
saves = lost = 0
last = None


def kept():
    try:
        with open("t.csv", "rb") as f:
            return f.read() == last
    except FileNotFoundError:
        return False


print("ready", flush=True)
while not os.path.exists("go"):
    pass
while not os.path.exists("stop"):
    if last is not None:
        lost += not kept()
        if rotates:
            try:
                os.replace("t.csv", "t.csv.1")
            except FileNotFoundError:
                pass
    last = b"save %d\n" % saves
    with open("t.csv.part", "wb") as f:
        f.write(last)
    os.replace("t.csv.part", "t.csv")
    saves += 1
lost += last is not None and not kept()
print(json.dumps({"saves": saves, "lost": lost}))
"""
SAVERS = ["replaces its file", "moves its last save aside first"]
FAILING_WRITES = 20000


@pytest.mark.parametrize("saver", SAVERS)
def test_failing_writes_through_a_dangling_link_never_cost_another_program_a_save(here, saver):
    """view.csv -> t.csv, missing at first; 20,000 writes through the link fail after writing
    half of their table while the other program saves t.csv: every save of its stays at the
    name until its next save, and each write fails with its own error."""
    os.symlink("t.csv", "view.csv")
    child = subprocess.Popen([sys.executable, "-c", SAVER, saver], stdout=subprocess.PIPE, text=True)
    errors, write = {}, FailingWriter()
    try:
        assert child.stdout.readline() == "ready\n"
        for i in range(FAILING_WRITES):
            if i == 100:
                open("go", "w").close()
            try:
                kit.write_replacing("view.csv", write)
                error = None
            except OSError as e:
                error = errno.errorcode.get(e.errno, str(e.errno))
            errors[error] = errors.get(error, 0) + 1
    finally:
        open("stop", "w").close()
        out, _ = child.communicate(timeout=120)
    assert child.returncode == 0
    saved = json.loads(out)
    assert errors == {"ENOSPC": FAILING_WRITES}
    assert saved["saves"] > 0 and saved["lost"] == 0, \
        f"{saved['lost']} of {saved['saves']} saves lost; {write.in_place} failing writes made the link's file"
    assert os.readlink("view.csv") == "t.csv" and not [n for n in names() if SCRATCH.match(n)]


# ----------------------------------------------------------------------------------------
# A copy into a file whose rename is refused or that the writer may no longer stand in for,
# the target swapped meanwhile for a link to another file or for a FIFO.
# ----------------------------------------------------------------------------------------
# work/t.csv is the file the write checked: a file of a small tmpfs (disk/t.csv) bind-mounted
# over it (its rename refused: EBUSY), or given to another owner at the start of the user's
# write (a new file can no longer stand in), or both. Just before each step of the write from
# the user's write on, the target is swapped: the mount let go, t.csv renamed to moved.csv and
# a link to other.csv, another program's file, or a FIFO put at its name. Each step's outcome:
# what the write raised (and naming what), where the new table went, what other.csv is then.
COPY_SWAPPED = r"""
reach, swapped_in = args
bound, given_away = "bind-mounted" in reach, "another owner" in reach
OTHER = b"another program's file\n"
os.mkdir("work")
if bound:
    os.mkdir("disk")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", "disk"]).returncode:
        print("no tmpfs here"), sys.exit(77)
checked = "disk/t.csv" if bound else "work/moved.csv"  # where the checked file is once swapped


def prepare():
    if bound:
        subprocess.run(["umount", "-l", "work/t.csv"], capture_output=True)
    for folder in ("work", "disk") if bound else ("work",):
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    plain("work/other.csv", OTHER)
    plain("disk/t.csv" if bound else "work/t.csv", OLD)
    if bound:
        plain("work/t.csv", b"")
        if subprocess.run(["mount", "--bind", "disk/t.csv", "work/t.csv"]).returncode:
            print("no bind mounts here"), sys.exit(77)


def swap():
    if bound:  # (detached at once, while the write may hold it open)
        subprocess.run(["umount", "-l", "work/t.csv"], check=True)
    if not bound and not os.path.exists("work/t.csv"):
        return
    os.rename("work/t.csv", "work/moved.csv")
    if swapped_in == "a link to another file":
        os.symlink("other.csv", "work/t.csv")
    else:
        os.mkfifo("work/t.csv")


def write(steps):
    prepare()

    def writer(path):
        if given_away:
            os.chown("work/t.csv", 4321, -1)
        steps.started = steps.calls
        plain(path)
    try:
        with steps:
            kit.write_replacing("work/t.csv", writer)
        error = None
    except OSError as e:
        error = [errno.errorcode.get(e.errno, str(e.errno)), e.filename]
    other, at_the_name = read("work/other.csv"), None
    if os.path.lexists("work/t.csv") and stat.S_ISREG(os.lstat("work/t.csv").st_mode):
        at_the_name = read("work/t.csv")
    if other != OTHER:
        return f"other.csv got {told(other)}"
    if error:
        return f"raised {error[0]} naming {error[1]}; the checked file {told(read(checked))}"
    if read(checked) == NEW:
        return "wrote the file it checked"
    if at_the_name == NEW:
        return "took the name"
    return f"returned; the checked file {told(read(checked))}, the name {told(at_the_name)}"


print(json.dumps(each_step(write, swap, release=release_fifo("work/t.csv"))))
"""
REACHES = ["bind-mounted", "given to another owner", "bind-mounted and given to another owner"]
SWAPPED_IN = ["a link to another file", "a FIFO"]


@pytest.mark.parametrize("swapped_in", SWAPPED_IN)
@pytest.mark.parametrize("reach", REACHES)
def test_a_copy_into_the_target_never_reaches_what_took_its_name(tmp_path, reach, swapped_in):
    """Whatever the step the swap comes at, the other file keeps its bytes and no write hangs:
    the write fails naming the caller's file (the checked file whole), or writes the file it
    checked, or its new file takes the name (the old one gone before the copy was chosen)."""
    out = run_child(COPY_SWAPPED, tmp_path, reach, swapped_in, namespace="bind-mounted" in reach)
    allowed = {"wrote the file it checked", "took the name", *(
        f"raised {code} naming work/t.csv; the checked file {table}" for code in errno.errorcode.values()
        for table in ("old", "new"))}
    wrong, summary = wrong_of(out, allowed)
    assert out and not wrong, summary


# ----------------------------------------------------------------------------------------
# The target swapped for a link to another file while the new file is given what the old one
# is to its readers: it takes nothing of the other file's.
# ----------------------------------------------------------------------------------------
THEIRS = acl("user::rw-", "user:65534:rw-", "group::---", "mask::rw-", "other::---")


def test_a_target_swapped_for_a_link_gives_the_new_file_nothing_of_the_file_it_leads_to(acl_here):
    """t.csv (user.origin) is renamed to moved.csv and a link to other.csv (its own access list
    and user attribute) put at its name, just before each step from the user's write on: the
    file that gets the new table never has the other file's list or attribute, and other.csv
    keeps its bytes and attributes."""
    other = b"another program's file\n"

    def prepare():
        for name in os.listdir():
            os.remove(name)
        open("t.csv", "wb").write(OLD)
        os.chmod("t.csv", 0o644)
        os.setxattr("t.csv", "user.origin", b"camera 3")
        open("other.csv", "wb").write(other)
        os.setxattr("other.csv", ACL_ACCESS, THEIRS)
        os.setxattr("other.csv", "user.owner", b"another program")

    prepare()
    theirs = attributes("other.csv")

    def swap():
        if put_aside("t.csv", "moved.csv"):
            os.symlink("other.csv", "t.csv")

    def write(steps):
        prepare()

        def writer(path):
            steps.started = steps.calls
            open(path, "wb").write(NEW)
        try:
            with steps:
                kit.write_replacing("t.csv", writer)
            error = None
        except OSError as e:
            error = f"raised {errno.errorcode.get(e.errno)} naming {e.filename}"
        if open("other.csv", "rb").read() != other or attributes("other.csv") != theirs:
            return "other.csv changed"
        got = [n for n in ("t.csv", "moved.csv") if not os.path.islink(n) and os.path.exists(n)
               and open(n, "rb").read() == NEW]
        if not got:
            return error or "returned; the new table nowhere"
        taken = sorted(n for n, value in attributes(got[0]).items() if theirs.get(n) == value)
        return f"{error or 'returned'}; the new table at {got[0]}, of the other file's: {taken}"

    out = each_step(write, swap)
    allowed = {f"returned; the new table at {n}, of the other file's: []" for n in ("t.csv", "moved.csv")}
    allowed |= {f"raised {code} naming t.csv" for code in errno.errorcode.values()}
    wrong, summary = wrong_of(out, allowed)
    assert out and not wrong, summary


# ----------------------------------------------------------------------------------------
# A chmod of the write's never follows a link: under a umask without the owner's bits the
# writer gives the owner its bits back (the hidden folder's, the new file's) by a chmod.
# ----------------------------------------------------------------------------------------
# As a user other than root, under the umask given: just before each step of the write, the
# hidden folder's name, or the new file's name in it, is taken by a link to key.pem, another
# program's file of the user's (mode 0400). Each step's outcome: key.pem's mode and bytes, and
# what the write raised (an error of the write is an OSError).
CHMOD_SWAPPED = r"""
umask, swapped = int(args[0], 8), args[1]
KEY = b"-----BEGIN PRIVATE KEY-----\n"
os.umask(umask)


def hidden():
    return [n for n in os.listdir() if SCRATCH.match(n) and not os.path.islink(n)]


def prepare():
    for name in os.listdir():
        if os.path.isdir(name) and not os.path.islink(name):
            for folder, subfolders, _ in os.walk(name):
                os.chmod(folder, 0o700)
            shutil.rmtree(name)
        else:
            os.remove(name)
    for name, data, mode in (("t.csv", OLD, 0o644), ("key.pem", KEY, 0o400)):
        plain(name, data)
        os.chmod(name, mode)


def swap():
    for folder in hidden():
        if swapped == "the hidden folder's name":
            os.rename(folder, "aside")
            os.symlink(os.path.abspath("key.pem"), folder)
        elif os.path.lexists(os.path.join(folder, "t.csv")):
            os.rename(os.path.join(folder, "t.csv"), os.path.join(folder, "aside"))
            os.symlink(os.path.abspath("key.pem"), os.path.join(folder, "t.csv"))


def write(steps):
    prepare()

    def writer(path):
        steps.started = steps.calls
        plain(path)
    raised = None
    try:
        with steps:
            kit.write_replacing("t.csv", writer)
    except Exception as e:
        raised = "an OSError" if isinstance(e, OSError) else repr(e)
    mode = stat.S_IMODE(os.stat("key.pem").st_mode)
    os.chmod("key.pem", 0o400)
    return [oct(mode), read("key.pem") == KEY, raised]


print(json.dumps(each_step(write, swap, from_the_write=False)))
"""
SWAPPED_NAMES = ["the hidden folder's name", "the new file's name"]


@pytest.mark.parametrize("swapped", SWAPPED_NAMES)
@pytest.mark.parametrize("umask", ["0277", "0477", "0777"])
def test_no_chmod_of_the_write_changes_the_file_a_link_swapped_in_leads_to(open_folder, umask, swapped):
    """Whatever the step the link comes at, key.pem keeps its mode 0400 and its bytes, and the
    write returns or raises an OSError."""
    out = run_child(CHMOD_SWAPPED, users_folder(open_folder), umask, swapped, user=(USER, OWN_GROUP))
    wrong, summary = wrong_of(out, [["0o400", True, None], ["0o400", True, "an OSError"]])
    assert out and not wrong, summary


# ----------------------------------------------------------------------------------------
# Few descriptors left at the copy into a bind-mounted file: the copy's turn (a folder beside
# the file) is made, then no descriptor to hold it or the file.
# ----------------------------------------------------------------------------------------
# A file of a small tmpfs bind-mounted over work/t.csv, in a mount namespace of the test's own;
# the write of work/t.csv made with the number of descriptors given free (the process at its
# limit of open files): what it raised, what the file is then, and what work/ holds.
FEW_AT_THE_COPY = r"""
import fcntl, resource
free = int(args[0])
os.mkdir("disk"), os.mkdir("work")
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", "disk"]).returncode:
    print("no tmpfs here"), sys.exit(77)
plain("disk/t.csv", OLD)
plain("work/t.csv", b"")
if subprocess.run(["mount", "--bind", "disk/t.csv", "work/t.csv"]).returncode:
    print("no bind mounts here"), sys.exit(77)
fd = os.open("/dev/null", os.O_RDONLY)
os.close(fd)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (fd + free, hard))
try:
    through_kit("work/t.csv")
    error = None
except OSError as e:
    error = [errno.errorcode.get(e.errno), e.filename]
finally:
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
print(json.dumps({"error": error, "table": told(read("disk/t.csv")), "left": sorted(os.listdir("work"))}))
"""


@pytest.mark.parametrize("free", [2, 3, 4, 5])
def test_few_descriptors_at_the_copy_leave_no_turn_folder_and_the_file_whole(tmp_path, free):
    """The write stops with EMFILE naming the caller's file and the old table whole, or writes
    the new one; either way work/ holds the mounted file alone (no .t.csv.<hash>.copy.tmp)."""
    out = run_child(FEW_AT_THE_COPY, tmp_path, free, namespace=True)
    assert out in ({"error": None, "table": "new", "left": ["t.csv"]},
                   {"error": ["EMFILE", "work/t.csv"], "table": "old", "left": ["t.csv"]}), out


# ----------------------------------------------------------------------------------------
# Links the writer cannot name by a path: to a folder whose absolute path is longer than
# PATH_MAX, to a file of another mount namespace through /proc/<pid>/root, and a link in a
# working folder deeper than PATH_MAX. A failed write leaves the old file whole, as when the
# file is named directly: the file is replaced, not written in place.
# ----------------------------------------------------------------------------------------
LEVEL = "d" * 200  # one folder of a chain longer than PATH_MAX once it is 21 deep


def deep_folder(levels):
    """Makes a chain of folders of the names `levels` under the working folder (by relative
    steps, as no path of it may be longer than PATH_MAX), and returns a descriptor of the last."""
    start = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in levels:
            os.mkdir(level)
            os.chdir(level)
        return os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    finally:
        os.fchdir(start)
        os.close(start)


class Unnamed:
    """A target the writer is asked for by a link it cannot follow by a path: `folder`, a
    descriptor of the target's folder; `calls`, how each write is called: (a descriptor of the
    working folder, the path asked for) by "named directly" and "through a link"."""

    def __init__(self, folder, name, calls, link=None):
        self.folder, self.name, self.calls, self.link = folder, name, calls, link

    def put(self, data):
        fd = os.open(self.name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=self.folder)
        with open(fd, "wb") as f:
            f.write(data)

    def table(self):
        fd = os.open(self.name, os.O_RDONLY, dir_fd=self.folder)
        with open(fd, "rb") as f:
            return f.read()


@pytest.fixture
def a_long_folder(here):
    """link.csv -> a relative path to t.csv, 21 folders down: under PATH_MAX as a text (4086
    characters), over it from the root."""
    levels = [LEVEL] * 20 + ["e" * 60]
    folder = deep_folder(levels)
    target = "/".join(levels) + "/t.csv"
    assert len(target) < 4096 <= len(os.path.join(here, target))
    os.symlink(target, "link.csv")
    top = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    yield Unnamed(folder, "t.csv", {"named directly": (folder, "t.csv"), "through a link": (top, "link.csv")})
    os.close(folder), os.close(top)


# Holds a tmpfs mounted at the folder given, in a mount namespace of its own, until its
# standard input ends.
HOLDER = r"""
import subprocess, sys
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", sys.argv[1]]).returncode:
    print("no tmpfs here", flush=True), sys.exit(77)
print("ready", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def another_namespace(here):
    """link.csv -> /proc/<pid>/root/<here>/ns/t.csv, a file of a tmpfs that a child holds mounted
    in a mount namespace of its own (as a host reaches a container's file); here/ns stays empty."""
    command = mount_namespace()
    if command is None:
        pytest.skip("no mount namespace here")
    os.mkdir("ns")
    child = subprocess.Popen(command + [sys.executable, "-c", HOLDER, str(here / "ns")], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        said = child.stdout.readline()
        if said != "ready\n":
            pytest.skip(said.strip() or "no mount namespace here")
        root = f"/proc/{child.pid}/root{here}/ns"
        assert os.stat(root).st_dev != os.stat("ns").st_dev
        os.symlink(f"{root}/t.csv", "link.csv")
        folder, top = os.open(root, os.O_RDONLY | os.O_DIRECTORY), os.open(".", os.O_RDONLY | os.O_DIRECTORY)
        yield Unnamed(folder, "t.csv", {"named directly": (top, f"{root}/t.csv"), "through a link": (top, "link.csv")})
        os.close(folder), os.close(top)
    finally:
        child.stdin.close()
        child.wait(timeout=60)


@pytest.fixture
def a_deep_working_folder(here):
    """A working folder 21 folders down (no absolute path of it to be had), holding
    runs/7/recognizer.m and the link recognizer.m -> runs/7/recognizer.m."""
    work = deep_folder([LEVEL] * 21)
    os.mkdir("runs", dir_fd=work)
    os.mkdir("runs/7", dir_fd=work)
    os.symlink("runs/7/recognizer.m", "recognizer.m", dir_fd=work)
    folder = os.open("runs/7", os.O_RDONLY | os.O_DIRECTORY, dir_fd=work)
    yield Unnamed(folder, "recognizer.m", {"named directly": (work, "runs/7/recognizer.m"),
                                           "through a link": (work, "recognizer.m")})
    os.close(folder), os.close(work)


UNNAMED = ["a_long_folder", "another_namespace", "a_deep_working_folder"]


@pytest.mark.parametrize("case", UNNAMED)
def test_a_failed_write_through_a_link_it_cannot_name_leaves_the_old_file_whole(here, request, case):
    """Ten writes that raise once half their table is written, each way the file is asked for
    (and ten plain ones, which leave half a table): the file stays the old one and nothing is
    left beside it; then a write through the link that works puts the new table there and the
    link stays."""
    target = request.getfixturevalue(case)
    whole = {}
    for how in ("plain", *target.calls):
        cwd, path = target.calls.get(how, target.calls["through a link"])
        whole[how] = 0
        for _ in range(10):
            target.put(OLD)
            os.fchdir(cwd)
            try:
                (FailingWriter() if how == "plain" else lambda p: kit.write_replacing(p, FailingWriter()))(path)
            except OSError as e:
                assert e.errno == errno.ENOSPC
            finally:
                os.chdir(here)
            whole[how] += target.table() == OLD and names(target.folder) == [target.name]
    assert whole == {"plain": 0, "named directly": 10, "through a link": 10}
    cwd, path = target.calls["through a link"]
    os.fchdir(cwd)
    try:
        kit.write_replacing(path, lambda p: open(p, "wb").write(NEW))
        assert os.path.islink(path)
    finally:
        os.chdir(here)
    assert target.table() == NEW and names(target.folder) == [target.name]


# ----------------------------------------------------------------------------------------
# What a killed write left under a umask without the owner's bits: its hidden folder of mode
# 000 or 0300, as it is between the mkdir and the chmod that gives the owner its bits back.
# ----------------------------------------------------------------------------------------
# As a user other than root, under the umask given: the hidden folder of slot 0 (or of every
# slot) made by hand of the mode given, as killed writes leave them; then one write of t.csv:
# the slot of the folder it was handed its file in (the hidden folder in the handed path:
# without /proc it may hold a folder of the write's own), and what is then beside t.csv.
KILLED_UNDER_A_UMASK = r"""
umask, mode, slots = int(args[0], 8), int(args[1], 8), args[2]
plain("t.csv", OLD)
handed = []


def hidden_of(path):
    return next((part for part in os.path.realpath(path).split("/") if SCRATCH.match(part)), None)


kit.write_replacing("t.csv", lambda path: (handed.append(hidden_of(path)), plain(path, OLD)))
form = handed.pop()[:-len("0.tmp")]  # ".t.csv.<hash>."
for slot in range(8 if slots == "every slot" else 1):
    os.mkdir(f"{form}{slot}.tmp")
    os.chmod(f"{form}{slot}.tmp", mode)
os.umask(umask)
try:
    kit.write_replacing("t.csv", lambda path: (handed.append(hidden_of(path)), plain(path)))
    error = None
except OSError as e:
    error = [errno.errorcode.get(e.errno), e.filename]
os.umask(0o022)
print(json.dumps({"error": error, "slot": handed[0] and SCRATCH.match(handed[0])["slot"],
                  "table": told(read("t.csv")), "left": sorted(os.listdir())}))
"""


@pytest.mark.parametrize("proc", [True, False], ids=["", "without /proc"])
@pytest.mark.parametrize("slots", ["slot 0", "every slot"])
@pytest.mark.parametrize("mode", ["000", "0300"])
@pytest.mark.parametrize("umask", ["0277", "0477", "0777"])
def test_a_killed_write_s_folder_without_the_owner_s_bits_is_removed_and_its_slot_taken(open_folder, umask,
                                                                                        mode, slots, proc):
    out = run_child(KILLED_UNDER_A_UMASK, users_folder(open_folder), umask, mode, slots, user=(USER, OWN_GROUP),
                    proc=proc)
    assert out == {"error": None, "slot": "0", "table": "new", "left": ["t.csv"]}


# ----------------------------------------------------------------------------------------
# A chain of dangling links: the write makes the file the last one names, as a single
# dangling link's, and a failed write removes that file.
# ----------------------------------------------------------------------------------------
# l.csv and the links it leads through, by (name, text); all lead at last to o/n.csv, missing.
CHAINS = {
    "a dangling link": [("l.csv", "o/n.csv")],
    "a chain of two": [("l.csv", "o/l2"), ("o/l2", "n.csv")],
    "a chain of three, one text absolute": [("l.csv", "o/l2"), ("o/l2", "ABS/p/l3"), ("p/l3", "../o/n.csv")],
}


@pytest.mark.parametrize("fails", [True, False], ids=["a failed write", "a write that works"])
@pytest.mark.parametrize("chain", CHAINS)
def test_a_chain_of_dangling_links_is_written_as_one_dangling_link(here, chain, fails):
    os.mkdir("o"), os.mkdir("p")
    for name, text in CHAINS[chain]:
        os.symlink(text.replace("ABS", str(here)), name)
    links = {name: os.readlink(name) for name, _ in CHAINS[chain]}
    if fails:
        with pytest.raises(OSError) as raised:
            kit.write_replacing("l.csv", FailingWriter())
        assert raised.value.errno == errno.ENOSPC
    else:
        kit.write_replacing("l.csv", lambda path: open(path, "wb").write(NEW))
    assert {name: os.readlink(name) for name in links} == links
    assert sorted(n for n in names("o") if not os.path.islink(f"o/{n}")) == ([] if fails else ["n.csv"])
    assert fails or open("o/n.csv", "rb").read() == NEW
    assert [n for n in names("p") if not os.path.islink(f"p/{n}")] == []


# ----------------------------------------------------------------------------------------
# A write-only file (0200) of a user other than root, with user attributes: its owner may
# write it but not read them (reading a user attribute takes read permission).
# ----------------------------------------------------------------------------------------
REWRITE_BOTH = r"""
plain("plain.csv")
through_kit("kit.csv")
print(json.dumps(sorted(os.listdir())))
"""
NOTES = {"user.origin": b"camera 3", "user.checksum": b"9f2c"}


@pytest.mark.parametrize("proc", [True, False], ids=["", "without /proc"])
def test_a_write_only_file_keeps_its_mode_and_loses_only_the_user_attributes_it_cannot_read(open_folder, proc):
    """It is replaced by a rename (a new file), not copied into."""
    work = users_folder(open_folder)
    for name in ("plain.csv", "kit.csv"):
        (work / name).write_bytes(OLD)
        os.chown(work / name, USER, OWN_GROUP)
        os.chmod(work / name, 0o200)
        try:
            for attribute, value in NOTES.items():
                os.setxattr(work / name, attribute, value)
        except OSError as e:
            pytest.skip(f"no user attributes here: {e}")
    before = os.stat(work / "kit.csv").st_ino
    assert run_child(REWRITE_BOTH, work, user=(USER, OWN_GROUP), proc=proc) == ["kit.csv", "plain.csv"]
    assert os.stat(work / "kit.csv").st_ino != before
    for name in ("plain.csv", "kit.csv"):  # (read as root)
        assert (work / name).read_bytes() == NEW and stat.S_IMODE(os.stat(work / name).st_mode) == 0o200, name
    # a plain write keeps them; the new file cannot be given what its owner cannot read
    assert attributes(work / "plain.csv") == NOTES
    assert not set(attributes(work / "kit.csv")) & set(NOTES)
