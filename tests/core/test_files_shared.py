"""The kit's writer where a file's folder is shared: failing writes (a file-size limit, a full
disk) beside working writes of the same file, ten writes into one bind-mounted file, many writes
of one file under a umask without the owner's bits, a set-group-ID folder of another group where
the writer's thread of its own umask is refused, a copy into a mounted file that another
program, the caller or a forked child holds a lock on, and a file or a folder whose inode number
another one takes once it is gone. Each runs the real thing in child processes (a mount
namespace, another user, a seccomp filter where it needs one) and is skipped where the machine
allows none. Where processes race freely, a test asserts what every run holds: no working write
fails, each one that returned put its table at the name, every read is one whole table, nothing
is left beside the file."""
import json
import os
import subprocess
import sys

import pytest
from mounts import mount_namespace
from mounts import run_child as run_script

# A user other than root, its own group, and a group it is not in.
USER, OWN_GROUP, LAB = 4321, 4343, 4242


def run_child(code, cwd, *args, namespace=False, timeout=120):
    """Runs a child script (in a mount namespace of its own where asked): its printed JSON."""
    prefix = []
    if namespace:
        prefix = mount_namespace()
        if prefix is None:
            pytest.skip("no mount namespace here")
    return run_script(code, cwd, *args, prefix=prefix, timeout=timeout)


# ----------------------------------------------------------------------------------------
# Many processes writing one file at once, a reader reading it all the while.
# ----------------------------------------------------------------------------------------
# Each working write writes a table of its own; a failing one writes one too big for its room.
TABLES = r"""
def table(process, thread, i):
    return b"process,thread,write\n%d,%d,%d\n" % (process, thread, i) + b"a row of the table,0123456789\n" * 40


FIRST = b"the first table\n" * 80
"""

# One writer process: `times` writes of t.csv by each of its threads, plainly or through the
# kit, once the parent closes its standard input (so that every writer starts at once). A
# failing one runs under a file-size limit (SIGXFSZ ignored: the write fails with EFBIG) or
# writes more than its file system has room for. Prints what its writes did.
WRITER = TABLES + r"""
import collections, errno, json, os, resource, signal, sys, threading
import _kit_selftest as kit
how, role, process, threads, times, size, limit, mask = sys.argv[1:]
process, threads, times, size, limit = map(int, (process, threads, times, size, limit))
if mask != "-":
    os.umask(int(mask, 8))
if limit:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
too_big = b"a row too many,0123456789\n" * (size // 26 + 1)


def plain(path, data):
    with open(path, "wb") as f:
        f.write(data)


def described(e):
    name = getattr(e, "filename", None)
    return f"{type(e).__name__} {errno.errorcode.get(getattr(e, 'errno', None), '')} " + \
        (os.path.relpath(os.fsdecode(name)) if isinstance(name, (str, bytes)) else str(e))


returned, errors, counting = [0], collections.Counter(), threading.Lock()


def run(thread):
    for i in range(times):
        data = too_big if role == "failing" else table(process, thread, i)
        try:
            if how == "plain":
                plain("t.csv", data)
            else:
                kit.write_replacing("t.csv", lambda file: plain(file, data))
            with counting:
                returned[0] += 1
        except Exception as e:
            with counting:
                errors[described(e)] += 1


print("ready", flush=True)
sys.stdin.read()
descriptors = len(os.listdir("/proc/self/fd"))
runs = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
for r in runs:
    r.start()
for r in runs:
    r.join()
print(json.dumps({"returned": returned[0], "errors": errors,
                  "descriptors left": len(os.listdir("/proc/self/fd")) - descriptors}))
"""

# Runs the writers of sys.argv[1] (JSON: how, fault, the groups of writer processes) on t.csv of
# the working folder: of a small tmpfs filled up to `room` bytes for a full disk, or a file of
# one bind-mounted there (as a container mounts one). Reads t.csv in a loop while they run and
# counts each process's renames onto it. Prints, for each role, the writes that returned and the
# errors of the others, the processes whose renames onto t.csv were not as many as their writes
# that returned (null where nothing counts them), the reads that got no whole table, whether
# the last is one, and what is left.
RACE = TABLES + r"""
import collections, json, os, subprocess, sys
from mounts import take_every_block
from watches import Renames
config = json.loads(sys.argv[1])
writer = sys.argv[2]
if config["fault"] in ("full disk", "bind mount"):
    os.mkdir("disk")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", "disk"]).returncode:
        print("no tmpfs mounts here"), sys.exit(77)
    os.chdir("disk")
open("t.csv", "wb").write(FIRST)
if config["fault"] == "bind mount":
    os.mkdir("../work")
    open("../work/t.csv", "wb").close()
    if subprocess.run(["mount", "--bind", "t.csv", "../work/t.csv"]).returncode:
        print("no bind mounts here"), sys.exit(77)
    os.chdir("../work")
if config["fault"] == "full disk":
    take_every_block("filler")
    fd = os.open("filler", os.O_WRONLY)
    os.ftruncate(fd, os.fstat(fd).st_size - config["room"])
    os.close(fd)
whole, processes, children = {FIRST}, 0, []
renames = Renames.where_possible(".")
for group in config["groups"]:
    for _ in range(group["processes"]):
        if group["role"] == "working":
            whole |= {table(processes, t, i) for t in range(group["threads"]) for i in range(group["times"])}
        children.append((group["role"], subprocess.Popen(
            [sys.executable, "-c", writer, config["how"], group["role"], str(processes), str(group["threads"]),
             str(group["times"]), str(group.get("size", 0)), str(group.get("limit", 0)), group.get("umask", "-")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        processes += 1
for _, child in children:
    assert child.stdout.readline() == "ready\n", child.stderr.read()
for _, child in children:
    child.stdin.close()
reads, wrong = 0, collections.Counter()
while any(child.poll() is None for _, child in children):
    try:
        got = open("t.csv", "rb").read()
    except FileNotFoundError:
        wrong["no file"] += 1
        continue
    reads += 1
    if got not in whole:
        wrong["empty" if not got else "a failing write's first bytes" if got.startswith(b"a row too many")
              else "another table"] += 1
    if renames:
        renames.read()
out = {role: {"returned": 0, "errors": collections.Counter(), "descriptors left": 0} for role in ("working", "failing")}
unrenamed = [] if renames else None
if renames:
    renames.read()
for role, child in children:
    assert child.wait(timeout=120) == 0, child.stderr.read()[-3000:]
    done = json.loads(child.stdout.read())
    out[role]["returned"] += done["returned"]
    out[role]["errors"].update(done["errors"])
    out[role]["descriptors left"] += done["descriptors left"]
    renamed = renames.by_process.get("t.csv", {}).get(child.pid, 0) if renames else None
    if renames and (renamed != done["returned"] or renames.overflowed):
        unrenamed.append({"role": role, "returned": done["returned"], "renamed": renamed,
                          "overflowed": renames.overflowed})
print(json.dumps({**out, "unrenamed": unrenamed, "reads": reads, "wrong reads": wrong,
                  "last whole": open("t.csv", "rb").read() in whole,
                  "left": sorted(n for n in os.listdir() if n != "filler")}))
"""


def race(folder, how, fault, groups, room=0):
    config = {"how": how, "fault": fault, "groups": groups, "room": room}
    return run_child(RACE, folder, json.dumps(config), WRITER, namespace=fault in ("full disk", "bind mount"))


def writes(out, role):
    """How many writes of `role` ran, and what those that failed raised."""
    return out[role]["returned"] + sum(out[role]["errors"].values()), out[role]["errors"]


def assert_every_write_landed_whole(out, expected_errors=()):
    """What every run of the kit's writer holds, however the writes race: each working write
    returned (or failed with one of `expected_errors`, as a plain write would, leaving the old
    table), and renamed its table onto t.csv; each read got one whole table; nothing is left, no
    descriptor either."""
    ran, errors = writes(out, "working")
    unexpected = {e: n for e, n in errors.items() if not any(code in e for code in expected_errors)}
    assert not unexpected, f"{sum(unexpected.values())} of {ran} working writes failed: {unexpected}"
    assert not out["unrenamed"], f"writes that returned and renames onto the file, by process: {out['unrenamed']}"
    assert not out["wrong reads"], f"{sum(out['wrong reads'].values())} of {out['reads']} reads: {out['wrong reads']}"
    assert out["left"] == ["t.csv"]
    assert (out["working"]["descriptors left"], out["failing"]["descriptors left"]) == (0, 0)


# Four processes whose writes of t.csv fail (a table too big for their room) beside four whose
# writes work: (the fault, what the failing ones raise, the failing group's set-up, the room left)
FAILING_BESIDE_WORKING = {
    "a file-size limit": ("size", "EFBIG", {"size": 20000, "limit": 2000}, 0),
    "a full disk": ("full disk", "ENOSPC", {"size": 1 << 20}, 512 << 10),
}


@pytest.mark.parametrize("case", FAILING_BESIDE_WORKING)
def test_failing_writes_of_a_file_never_cost_the_working_writes_beside_them(tmp_path, case):
    fault, code, failing, room = FAILING_BESIDE_WORKING[case]
    groups = [{"role": "failing", "processes": 4, "threads": 1, "times": 80, **failing},
              {"role": "working", "processes": 4, "threads": 1, "times": 80}]
    # a full disk may stop a working write too, as it stops a plain one
    working_errors = (code,) if fault == "full disk" else ()
    for how in ("plain", "kit"):
        (tmp_path / how).mkdir()
        out = race(tmp_path / how, how, fault, groups, room)
        # the failing writes fail with their own error (a plain one may find room that another's
        # truncation of the shared file gave back; each of the kit's writes a file of its own)
        errors = writes(out, "failing")[1]
        assert set(errors) and all(code in e for e in errors), f"{how}: the failing writes raised {errors}"
        if how == "plain":  # and each plain write of the working processes does its work
            errors = writes(out, "working")[1]
            assert not [e for e in errors if not any(c in e for c in working_errors)], errors
    # as each of the kit's does, without a cut table for any reader
    assert out["failing"]["returned"] == 0
    assert_every_write_landed_whole(out, working_errors)


def test_ten_writes_into_one_bind_mounted_file_at_once_each_work_and_leave_one_whole_table(tmp_path):
    """The file cannot be renamed over: each write copies its table into it, one copy at a time."""
    groups = [{"role": "working", "processes": 10, "threads": 1, "times": 40}]
    for how in ("plain", "kit"):
        (tmp_path / how).mkdir()
        out = race(tmp_path / how, how, "bind mount", groups)
        ran, errors = writes(out, "working")
        assert not errors, f"{how}: {sum(errors.values())} of {ran} writes failed: {errors}"
        # a reader may see a copy under way, as it sees a plain write's; none sees the file gone
        assert "no file" not in out["wrong reads"] and out["left"] == ["t.csv"], (how, out["wrong reads"], out["left"])
    assert out["last whole"] and out["working"]["descriptors left"] == 0


@pytest.mark.parametrize("umask", ["0022", "0177", "0277"])
def test_many_writes_of_one_file_under_any_umask_each_land_whole(tmp_path, umask):
    """Three processes of four threads each write t.csv 25 times under the umask, a reader
    reading it all the while; a umask without the owner's bits is a user's private files'."""
    groups = [{"role": "working", "processes": 3, "threads": 4, "times": 25, "umask": umask}]
    for how in ("plain", "kit"):
        (tmp_path / how).mkdir()
        out = race(tmp_path / how, how, "none", groups)
        if how == "plain":  # no plain write fails (what a reader sees of them is another matter)
            assert (writes(out, "working")[1], out["left"]) == ({}, ["t.csv"])
    assert_every_write_landed_whole(out)


# ----------------------------------------------------------------------------------------
# A set-group-ID folder of a group the user is not in, under a umask that takes the owner's own
# bits, where the writer may or may not have a thread of its own umask (a seccomp filter, as a
# container has, refusing unshare): a new file gets the folder's group, as a plain open gives it.
# ----------------------------------------------------------------------------------------
OUTSIDERS_FOLDER = r"""
import ctypes, errno, json, os, stat, sys
import seccomp
import _kit_selftest as kit
umask, unshare, uid, gid = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if unshare == "refused":
    if not seccomp.supported():
        print("no seccomp filter for this machine here"), sys.exit(77)
    try:
        seccomp.refuse(unshare=errno.EPERM)
    except OSError as e:
        print(e), sys.exit(77)
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.unshare(0x200) == -1 and ctypes.get_errno() == errno.EPERM  # CLONE_FS: the filter holds
os.setgroups([gid]), os.setresgid(gid, gid, gid), os.setresuid(uid, uid, uid)
os.umask(int(umask, 8))


def plain(path):
    with open(path, "wb") as f:
        f.write(b"the table")


plain("plain.csv")
kit.write_replacing("kit.csv", plain)
made = {}
for name in ("plain.csv", "kit.csv"):
    s = os.stat(name)
    made[name] = [s.st_gid, oct(stat.S_IMODE(s.st_mode))]
print(json.dumps({"made": made, "left": sorted(os.listdir())}))
"""


@pytest.mark.parametrize("unshare", ["allowed", "refused"])
@pytest.mark.parametrize("umask, mode", [("0177", 0o600), ("0277", 0o400)], ids=["0177", "0277"])
def test_a_shared_folder_of_another_group_gives_a_new_file_its_group_with_or_without_unshare(open_folder, umask,
                                                                                              mode, unshare):
    shared = open_folder / "shared"
    shared.mkdir()
    os.chown(shared, 0, LAB)
    os.chmod(shared, 0o2777)
    out = run_child(OUTSIDERS_FOLDER, shared, umask, unshare, USER, OWN_GROUP)
    assert out["made"]["plain.csv"] == [LAB, oct(mode)]
    assert out["made"]["kit.csv"] == out["made"]["plain.csv"] and out["left"] == ["kit.csv", "plain.csv"]


# ----------------------------------------------------------------------------------------
# A copy into a mounted file never waits on a lock that another program, the caller or a child
# holds: a plain write takes no lock and is held up by none.
# ----------------------------------------------------------------------------------------
# What each child starts with, in a mount namespace of its own: a small tmpfs at disk/, whose
# labels.csv is bind-mounted over work/labels.csv; the writes, and a hang check: in_a_thread()
# runs a write and waits for it up to the deadline.
MOUNTED_FILE = r"""
import errno, fcntl, json, os, subprocess, sys, threading
import _kit_selftest as kit
DEADLINE = 60
os.mkdir("disk"), os.mkdir("work")
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs", "disk"]).returncode:
    print("no tmpfs mounts here"), sys.exit(77)
open("disk/labels.csv", "wb").write(b"the old table")
open("work/labels.csv", "wb").close()
if subprocess.run(["mount", "--bind", "disk/labels.csv", "work/labels.csv"]).returncode:
    print("no bind mounts here"), sys.exit(77)
TARGET = "work/labels.csv"


def plain(path, data):
    with open(path, "wb") as f:
        f.write(data)


def through_kit(path, data):
    kit.write_replacing(path, lambda file: plain(file, data))


def in_a_thread(write, *args):
    outcome = []

    def run():
        try:
            write(*args)
            outcome.append(None)
        except OSError as e:
            outcome.append(errno.errorcode.get(e.errno))
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(DEADLINE)
    return outcome[0] if outcome else f"still waiting after {DEADLINE} s"
"""

# Another program (a child process) or the caller itself, on a descriptor of its own, holds a
# lock on the mounted file while a plain write and then the kit's write it.
LOCKED = MOUNTED_FILE + r"""
holder, kind = sys.argv[1], sys.argv[2]


def hold_a_lock():
    fd = os.open(TARGET, os.O_RDWR)
    if kind == "posix":
        fcntl.lockf(fd, fcntl.LOCK_EX)
    else:
        fcntl.flock(fd, getattr(fcntl, kind))


if holder == "another program":
    held, holding = os.pipe()
    done, ending = os.pipe()
    if os.fork() == 0:
        os.close(ending)
        hold_a_lock()
        os.write(holding, b"h")
        os.read(done, 1)  # until this process ends
        os._exit(0)
    os.read(held, 1)
else:
    hold_a_lock()
out = {}
for how, write in (("plain", plain), ("kit", through_kit)):
    out[how] = [in_a_thread(write, TARGET, f"the {how} table".encode()), open("disk/labels.csv", "rb").read().decode()]
print(json.dumps({**out, "left": sorted(os.listdir("work"))}))
sys.stdout.flush()
os._exit(0)  # a write still waiting is not waited for
"""

LOCK_HOLDERS = {
    "another program, a shared lock": ("another program", "LOCK_SH"),
    "another program, an exclusive lock": ("another program", "LOCK_EX"),
    "another program, a POSIX lock": ("another program", "posix"),
    "the caller on another descriptor, a shared lock": ("the caller", "LOCK_SH"),
    "the caller on another descriptor, an exclusive lock": ("the caller", "LOCK_EX"),
}


@pytest.mark.parametrize("case", LOCK_HOLDERS)
def test_a_write_into_a_mounted_file_returns_whoever_holds_a_lock_on_it(tmp_path, case):
    out = run_child(LOCKED, tmp_path, *LOCK_HOLDERS[case], namespace=True, timeout=180)
    assert out["plain"] == [None, "the plain table"]  # a plain write is held up by no lock
    assert out["kit"] == [None, "the kit table"] and out["left"] == ["labels.csv"]


# A child forked while a write copies its table into the mounted file (as a data loader's
# workers or a pool fork while a table is saved) inherits whatever that write holds. The write
# copies a long table; once its copy has begun (the file's first byte is the new table's),
# another thread forks; the child notes whether the copy was still under way (the file's last
# byte still the old table's), then lives until the test lets it go. Then a plain write and
# more writes of the file through the kit, each of which must return while the children live.
FORKED = MOUNTED_FILE + r"""
import time
SIZE, PIECE = 128 << 20, 1 << 20
let_go, letting = os.pipe()
told, telling = os.pipe()
children = []


def table(byte):
    def writer(path):
        with open(path, "wb") as f:
            for _ in range(SIZE // PIECE):
                f.write(byte * PIECE)
    return writer


def fork_once_the_copy_begins(written):
    written.wait()
    reading = os.open("disk/labels.csv", os.O_RDONLY)
    end = time.monotonic() + DEADLINE
    while os.pread(reading, 1, 0) != b"n" and time.monotonic() < end:
        pass
    pid = os.fork()
    if pid == 0:
        os.close(letting)
        os.write(telling, b"y" if os.pread(reading, 1, SIZE - 1) == b"o" else b"n")
        os.read(let_go, 1)
        os._exit(0)
    os.close(reading)
    children.append(pid)


out = {"forked during a copy": False, "first writes": []}
for _ in range(5):
    table(b"o")("disk/labels.csv")
    written = threading.Event()
    forking = threading.Thread(target=fork_once_the_copy_begins, args=(written,))
    forking.start()

    def new_table(path):
        table(b"n")(path)
        written.set()
    out["first writes"].append(in_a_thread(kit.write_replacing, TARGET, new_table))
    forking.join()
    if os.read(told, 1) == b"y":  # forked while the copy ran; else another round
        out["forked during a copy"] = True
        break


def later_writes():
    for i in range(3):
        through_kit(TARGET, b"later table %d" % i)


out["a plain write"] = in_a_thread(plain, TARGET, b"the plain table")  # held up by no child
out["later writes"] = in_a_thread(later_writes)
out["table"] = open("disk/labels.csv", "rb").read(100).decode(errors="replace")
out["children alive"] = all(os.waitpid(pid, os.WNOHANG) == (0, 0) for pid in children)
os.close(letting)
for pid in children:
    os.waitpid(pid, 0)
out["left"] = sorted(os.listdir("work"))
print(json.dumps(out))
sys.stdout.flush()
os._exit(0)
"""


def test_a_child_forked_during_a_copy_into_a_mounted_file_holds_up_no_later_write(tmp_path):
    out = run_child(FORKED, tmp_path, namespace=True, timeout=300)
    assert out.pop("forked during a copy"), out
    assert set(out.pop("first writes")) == {None}
    assert out == {"a plain write": None, "later writes": None, "table": "later table 2", "children alive": True,
                   "left": ["labels.csv"]}


# ----------------------------------------------------------------------------------------
# What a write made, or a folder it found keeping its entries, is known by what it holds, not by
# an inode number that a new file or folder takes once the old one is gone (ext4 hands a freed
# number out again at once).
# ----------------------------------------------------------------------------------------
# What each child starts with, in a mount namespace of its own: a small ext4 file system of a
# file in the test's folder, mounted by a loop device at disk/, the working folder.
EXT4 = r"""
import atexit, errno, json, os, shutil, subprocess, sys
os.mkdir("disk")
with open("disk.img", "wb") as f:
    f.truncate(32 << 20)
if subprocess.run(["mkfs.ext4", "-q", "-F", "disk.img"], capture_output=True).returncode or \
        subprocess.run(["mount", "-o", "loop", "disk.img", "disk"], capture_output=True).returncode:
    print("no ext4 image on a loop device here"), sys.exit(77)
os.chdir("disk")
atexit.register(lambda: (os.chdir(".."), subprocess.run(["umount", "disk"])))
"""

# view.csv -> t.csv, which is missing. The write through the link writes part of its table and
# closes it; meanwhile another program saves t.csv (the file removed, a new one written), then
# the write fails. In each round, plainly and through the kit: whether the new t.csv took the
# number of the file the write had made, and what is then at t.csv.
DANGLING_SAVED = EXT4 + r"""
import _kit_selftest as kit
rounds = int(sys.argv[1])


def failing(path):
    with open(path, "wb") as f:
        f.write(b"half a tab")
    try:  # another program's save: the file removed, a new one written
        made = os.stat("t.csv").st_ino
        os.remove("t.csv")
    except FileNotFoundError:
        made = None
    with open("t.csv", "wb") as f:
        f.write(b"the other program's table")
    taken.append(os.stat("t.csv").st_ino == made)
    raise OSError(errno.ENOSPC, "No space left on device", path)


out = {"plain": {}, "kit": {}}
for how, write in (("plain", failing), ("kit", lambda path: kit.write_replacing(path, failing))):
    taken = []
    for _ in range(rounds):
        for name in ("t.csv", "view.csv"):
            if os.path.lexists(name):
                os.remove(name)
        os.symlink("t.csv", "view.csv")
        try:
            write("view.csv")
            error = None
        except OSError as e:
            error = errno.errorcode.get(e.errno)
        left = open("t.csv", "rb").read().decode() if os.path.exists("t.csv") else "no file"
        key = f"{error}: {left}"
        out[how][key] = out[how].get(key, 0) + 1
    out[how + " numbers taken again"] = sum(taken)
print(json.dumps(out))
"""


def test_a_failed_write_through_a_dangling_link_leaves_another_program_s_file_of_the_same_number(tmp_path):
    rounds = 20
    out = run_child(DANGLING_SAVED, tmp_path, rounds, namespace=True)
    saved = {"ENOSPC: the other program's table": rounds}
    assert out["plain"] == saved  # a plain write's failure leaves what another program saved
    assert out["kit"] == saved, f"the saved file's number was the made one's in {out['kit numbers taken again']} rounds"


# log/ keeps its entries (append-only), which the kit cannot tell: the kernel refuses statx and
# the ioctl of a folder's flags (a seccomp filter, in the writing child alone). Its write of
# log/t.csv cannot remove its hidden folder. Then log/ is let go (chattr -a), removed with what
# is in it, and made again, as a new folder of the same name (and, on ext4, mostly the same
# number); a new t.csv is written there by the same process.
KEPT_ENTRIES = EXT4 + r"""
WRITES = r'''
import errno, json, os, sys
import seccomp
import _kit_selftest as kit
from writes import SCRATCH
try:
    seccomp.refuse(statx=errno.ENOSYS, getflags=errno.ENOTTY)
except OSError as e:
    print(json.dumps(str(e)), flush=True), sys.exit(0)
print(json.dumps(None), flush=True)
for line in sys.stdin:
    handed = []

    def writer(path):
        handed.append(os.path.realpath(path))
        with open(path, "wb") as f:
            f.write(line.strip().encode())
    try:
        kit.write_replacing("log/t.csv", writer)
        error = None
    except OSError as e:
        error = errno.errorcode.get(e.errno)
    (path,) = handed
    print(json.dumps({"error": error, "handed": os.path.basename(path),
                      "in a hidden folder": bool(SCRATCH.match(os.path.basename(os.path.dirname(path))))}), flush=True)
'''
os.mkdir("log")
open("log/t.csv", "wb").write(b"the old table")
if subprocess.run(["chattr", "+a", "log"], capture_output=True).returncode:
    print("no append-only folders here"), sys.exit(77)
writing = subprocess.Popen([sys.executable, "-c", WRITES], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
refused = json.loads(writing.stdout.readline())
if refused:
    print(refused), sys.exit(77)


def write(content):
    writing.stdin.write(content + "\n")
    writing.stdin.flush()
    return json.loads(writing.stdout.readline())


out = {"kept": write("the first table"), "kept left": len(os.listdir("log"))}
number = os.stat("log").st_ino
subprocess.run(["chattr", "-a", "log"], check=True)
shutil.rmtree("log")
os.mkdir("log")
out["the same number"] = os.stat("log").st_ino == number
open("log/t.csv", "wb").write(b"the old table")
old = os.stat("log/t.csv").st_ino
out["new"] = write("the second table")
out["replaced"] = os.stat("log/t.csv").st_ino != old
out["table"] = open("log/t.csv", "rb").read().decode()
out["left"] = sorted(os.listdir("log"))
writing.stdin.close()
writing.wait()
print(json.dumps(out))
"""


def test_a_folder_made_again_after_one_that_kept_its_entries_has_its_files_replaced(tmp_path):
    out = run_child(KEPT_ENTRIES, tmp_path, namespace=True)
    assert out["kept"]["error"] is None
    taken = "took" if out["the same number"] else "did not take"
    assert out["new"] == {"error": None, "handed": "t.csv", "in a hidden folder": True}, \
        f"the new folder {taken} the number of the one that kept its entries"
    assert (out["replaced"], out["table"], out["left"]) == (True, "the second table", ["t.csv"])
