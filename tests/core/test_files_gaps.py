"""The kit's writer where another thread forks during one of the writer's own opens or closes
(made certain by a request the tests' FUSE server holds), where /proc is not mounted and the
write's folder is exchanged or swapped, where a copy into the old file is the only way (two
at once, a truncate refused, another file mounted over the name, a folder swapped in), and
where the user's write raises an error whose text names the path it was handed."""
import errno
import json
import os
import select
import signal
import stat
import subprocess
import sys
import threading

import pytest
from fuse import mounted, need_fuse
from mounts import mount_namespace, run_child, without_proc
from writes import Writer, names, slot_of

import _kit_selftest as kit

OLD = b"image,label\n" + b"".join(b"old_%04d.png,%d\n" % (i, i % 5) for i in range(200))
NEW = b"image,label\n" + b"".join(b"new_%04d.png,%d\n" % (i, i % 7) for i in range(300))
HIDDEN = r"\.table\.csv\.[0-9a-f]{8}\.[0-9]\.tmp"  # a temporary folder of table.csv
NEW_FILE = HIDDEN + r"(/[0-9a-f]{8})?/table\.csv"  # the new file in it
# A user other than root and its own group.
USER, OWN_GROUP = 4321, 4343


@pytest.fixture
def users_folder(open_folder):
    """A folder of USER's, where a child run as USER works."""
    folder = open_folder / "work"
    folder.mkdir()
    os.chown(folder, USER, OWN_GROUP)
    return folder


# What a child run as USER starts with, once it loaded every module it uses (the user may not
# read the interpreter's own folder).
AS_THE_USER = f"""
os.setgroups([]), os.setgid({OWN_GROUP}), os.setuid({USER})
"""

NO_PROC_HERE = r"""
import os, sys
if os.path.exists("/proc/self"):
    print("the process file system is still mounted"), sys.exit(77)
"""


def proc_prefix(proc):
    """The command a child runs behind: none with /proc, a mount namespace with /proc covered."""
    return () if proc == "with /proc" else without_proc()


PROC = ["with /proc", "without /proc"]


# ----------------------------------------------------------------------------------------
# A fork while the writer is inside an open or a close of its own descriptors.
# ----------------------------------------------------------------------------------------
# Fork and the interpreter lock: os.fork keeps the lock from its start to the fork, so a fork
# made while the lock is kept from the writer, just after its call returned, falls between the
# kernel's open and whatever the writer does with the lock back. Here the lock is kept (ctypes'
# PyDLL calls, a switch interval of 30 s so that the waiting writer asks for it no sooner)
# from the server's answer to the fork.
KEEP_THE_LOCK = r"""
import ctypes, json, os, sys
KEEP = ctypes.PyDLL(None)  # calls made with the interpreter lock kept
KEEP.send.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
KEEP.usleep.argtypes = [ctypes.c_uint]


def fork_as_it_is_answered(control, entry_id, child):
    # The held request let go through the server's line (`control`, a descriptor) with the lock
    # kept to the fork: the writer's call returns meanwhile and waits for the lock.
    line = json.dumps({"cmd": "release", "id": entry_id}).encode() + b"\n"
    interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        assert KEEP.send(control, line, len(line), 0) == len(line)
        KEEP.usleep(300000)
        pid = os.fork()
        if pid == 0:
            child()
            os._exit(0)
    finally:
        sys.setswitchinterval(interval)
    return pid


def reached_by_descriptors():
    # what each descriptor leads to, and whether it holds a lock (its fdinfo lists the locks
    # taken on its open file, whoever shares that file)
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{name}")
            with open(f"/proc/self/fdinfo/{name}") as f:
                locked = any(line.startswith("lock:") for line in f)
        except OSError:
            continue
        found.append([link, locked])
    return found
"""

# The write of table.csv on a FUSE mount of the child's own, in a thread, while each request of
# `op` on `path` is held (from the start, or once the user's write closed its file); at each,
# the child forks: as the request is answered, or while it is still held (the server answers
# it itself after HOLD seconds). Each forked child tells what its descriptors lead to and
# whether they hold a lock, once the write holds its temporary folder's: at once where it forked
# after the user's write, else while the user's write runs.
FORK_IN_A_HOLD = KEEP_THE_LOCK + r"""
from fuse import mounted
from held import HeldWrite
op, path, armed, moment, OLD, NEW, times = sys.argv[1:5] + [bytes.fromhex(a) for a in sys.argv[5:7]] + [
    json.loads(sys.argv[7])]
HOLD = 2.0
os.mkdir("backing")
open("backing/table.csv", "wb").write(OLD)


def owed_reply(fs):
    # the server's answer to the release sent past the test's line
    while True:
        message = fs._message(60)
        assert message is not None, "the server never answered the release"
        if "held" in message:
            fs.notices.append(message["held"])
        elif "reply" in message:
            return


with mounted("backing", hold_timeout=20.0 if moment == "as it is answered" else HOLD) as fs:
    write = HeldWrite(fs, fs / "table.csv", NEW, {op: {"path": path, "hold": True, "times": times}}, armed)
    writer, closed, go_on = write.thread, write.closed, write.go_on
    children, held, waiting, reports = [], [], [], {}

    def report(told):
        with os.fdopen(told, "rb") as f:
            return json.loads(f.read() or b"null")

    if armed == "once the user's write closed its file":
        go_on.set()
    while writer.is_alive():
        if closed.is_set() and not go_on.is_set():
            for go in waiting:  # the write is inside the user's write, its folder locked
                os.write(go, b"y")
                os.close(go)
            for child_pid, told in children:  # each has told before the write goes on
                reports[child_pid] = report(told)
            go_on.set()
        entry = fs.held(0.05)
        if not entry:
            continue
        held.append([entry["op"], entry["path"]])
        told, telling = os.pipe()
        wait_for, go = os.pipe()

        def child():
            os.read(wait_for, 1)
            os.write(telling, json.dumps(reached_by_descriptors()).encode())

        if moment == "as it is answered":
            pid = fork_as_it_is_answered(fs.control.fileno(), entry["id"], child)
            owed_reply(fs)
        else:
            pid = os.fork()
            if pid == 0:
                child()
                os._exit(0)
        os.close(telling)
        os.close(wait_for)
        if go_on.is_set():
            os.write(go, b"y")
            os.close(go)
        else:
            waiting.append(go)
        children.append((pid, told))
    writer.join()
    fs.rules()
    fs.release()
    reached = []
    for pid, told in children:
        reached.append(reports[pid] if pid in reports else report(told))
        os.waitpid(pid, 0)
    into_the_mount = [[p for p in links if p[0] == fs.point or p[0].startswith(fs.point + "/")] for links in reached]
    table = open("backing/table.csv", "rb").read()
print(json.dumps({"held": held, "into the mount": into_the_mount, "raised": write.raised,
                  "table": {OLD: "old", NEW: "new"}.get(table, f"{len(table)} bytes"),
                  "left": sorted(os.listdir("backing"))}))
"""

# The writer's own opens and closes of a write of an old table: the request held (every one,
# or the first), and from when. A fork as the temporary folder's open is answered has the writer
# open it again before the lock: that open is let through, else each fork would overtake the next.
OWN_CALLS = {
    "the resolve's look-up of the table": ("lookup", r"table\.csv", "from the start"),
    "the temporary folder's mkdir": ("mkdir", HIDDEN, "from the start"),
    "the temporary folder's open": ("opendir", HIDDEN, "from the start", 1),
    "the new file's reopen": ("open", NEW_FILE, "once the user's write closed its file"),
    # (by the new file's name, or the table's once it took it)
    "the new file's close": ("flush", rf"({NEW_FILE})|table\.csv", "once the user's write closed its file"),
}


@pytest.mark.parametrize("moment", ["as it is answered", "while it is held"])
@pytest.mark.parametrize("call", OWN_CALLS)
def test_a_child_forked_during_the_writer_s_open_or_close_holds_no_lock_of_the_write(tmp_path, call, moment):
    """No forked child holds a lock through a descriptor into the mount (a fork that falls
    between an open and its enrolment may leave the child that descriptor, never one the write
    locks), and the write ends with the new table alone; the fork and the write never wait on
    each other (the child is ended after 120 s: a failure)."""
    need_fuse()
    op, path, armed, *times = OWN_CALLS[call]
    try:
        out = run_child(FORK_IN_A_HOLD, tmp_path, op, path, armed, moment, OLD.hex(), NEW.hex(),
                        json.dumps(times[0] if times else None), timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the fork and the write waited on each other")
    assert out["held"], out  # the row held what it names
    locks = [links for links in out["into the mount"] if any(locked for _, locked in links)]
    assert not locks, f"{len(locks)} of {len(out['held'])} children held a lock: {locks}; held: {out['held']}"
    assert (out["raised"], out["table"], out["left"]) == ([], "new", ["table.csv"]), out


# A write of table.csv (argv[1]) in a process of its own, through the test's FUSE mount, whose
# server's line it is given: told the id of the held request of its temporary folder's open, it
# lets it go and forks as it is answered; the forked child sleeps, the write stops inside the
# user's write. It says the child's pid, then "writing".
FORKED_THEN_KILLED = KEEP_THE_LOCK + r"""
import threading, time
import _kit_selftest as kit
target, control, said, told = sys.argv[1], *map(int, sys.argv[2:5])


def user_write(file):
    with open(file, "wb") as f:
        f.write(b"half a ")
    os.write(said, b"writing\n")
    time.sleep(3600)


threading.Thread(target=kit.write_replacing, args=(target, user_write), daemon=True).start()
with os.fdopen(told, "rb") as f:
    entry_id = int(f.readline())
pid = fork_as_it_is_answered(control, entry_id, lambda: (os.close(control), time.sleep(3600)))
os.write(said, b"%d\n" % pid)
time.sleep(3600)
"""


def test_after_a_write_killed_once_a_child_forked_in_its_folder_s_open_the_next_write_takes_slot_0(tmp_path):
    """The child lives on; the next write neither waits on it nor takes another slot, and
    leaves nothing of the killed write's."""
    need_fuse()
    backing = tmp_path / "backing"
    backing.mkdir()
    (backing / "table.csv").write_bytes(OLD)
    sleeper = None
    with mounted(backing) as fs:
        fs.rules(opendir={"path": HIDDEN, "hold": True, "times": 1})
        said, saying = os.pipe()
        telling_end, told = os.pipe()
        control = fs.control.fileno()
        errors = open(tmp_path / "stderr", "w+")
        child = subprocess.Popen([sys.executable, "-c", FORKED_THEN_KILLED, fs / "table.csv", str(control),
                                  str(saying), str(telling_end)], pass_fds=(control, saying, telling_end),
                                 stderr=errors)
        os.close(saying), os.close(telling_end)
        try:
            entry = fs.held(60)
            assert entry and entry["op"] == "opendir", (entry, (tmp_path / "stderr").read_text())
            os.write(told, b"%d\n" % entry["id"])
            lines = []
            with os.fdopen(said, "rb") as pipe:
                for _ in range(2):
                    ready, _, _ = select.select([pipe], [], [], 60)  # a generous bound: a hang fails
                    assert ready, f"the writing process said only {lines}: {(tmp_path / 'stderr').read_text()}"
                    lines.append(pipe.readline().strip())
            sleeper = int(next(line for line in lines if line.isdigit()))
            while fs._message(0.5) is not None:  # (the server's answer to the child's release)
                pass
            child.send_signal(signal.SIGKILL)
            child.wait(60)
            fs.rules()
            write = Writer(NEW)
            kit.write_replacing(fs / "table.csv", write)
            # still there, holding what it was forked with
            assert open(f"/proc/{sleeper}/stat").read().rsplit(")", 1)[1].split()[0] in "RSD"
            assert (slot_of(write.reached[0]), names(backing)) == ("0", ["table.csv"]), (write.reached, fs.log())
            assert (backing / "table.csv").read_bytes() == NEW
        finally:
            os.close(told)
            errors.close()
            if child.poll() is None:
                child.kill()
                child.wait()
            if sleeper:
                os.kill(sleeper, signal.SIGKILL)


# ----------------------------------------------------------------------------------------
# Without /proc: the write's folder exchanged with another during the user's write.
# ----------------------------------------------------------------------------------------
# A/x.csv is written; its user's write exchanges A and C (renameat2 RENAME_EXCHANGE), then
# writes its table (an open, or pandas' to_csv). Meanwhile C holds a write of C/x.csv of its
# own, in another thread, stopped with half its table written until A's user's write is done;
# or a temporary folder of x.csv's name, as a killed write left it. What each write raised,
# and what each folder (told by its identity, not its name) then holds.
EXCHANGED = NO_PROC_HERE + r"""
import ctypes, errno, json, os, sys, threading
import pandas as pd
import _kit_selftest as kit
from writes import SCRATCH
import stat
meanwhile, how = sys.argv[1:3]
libc = ctypes.CDLL(None, use_errno=True)
libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]


def exchange():
    if libc.renameat2(-100, b"A", -100, b"C", 2) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))


os.mkdir("A"), os.mkdir("C")
try:
    exchange(), exchange()
except OSError:
    print("no RENAME_EXCHANGE here"), sys.exit(77)
handed = []
kit.write_replacing("C/x.csv", lambda path: (handed.append(path), open(path, "wb").write(b"-")))
hidden = next(part for part in handed[0].split("/") if SCRATCH.match(part))
rows = 3000
a_frame = pd.DataFrame({"image": [f"a_{i:05d}.png" for i in range(rows)], "label": [i % 7 for i in range(rows)]})
TABLES = {"A's old table": b"the old table of A\n", "C's old table": b"the old table of C\n",
          "A's new table": a_frame.to_csv(index=False).encode(),
          "C's new table": b"".join(b"c_%05d.png,%d\n" % (i, i % 5) for i in range(rows))}
open("A/x.csv", "wb").write(TABLES["A's old table"])
open("C/x.csv", "wb").write(TABLES["C's old table"])
folders = {"A": os.open("A", os.O_RDONLY | os.O_DIRECTORY), "C": os.open("C", os.O_RDONLY | os.O_DIRECTORY)}
if meanwhile == "a killed write's temporary folder in C":
    os.mkdir(hidden, dir_fd=folders["C"])
half, done, outcome = threading.Event(), threading.Event(), {}


def c_write():
    def writer(path):
        with open(path, "wb") as f:
            table = TABLES["C's new table"]
            f.write(table[:len(table) // 2])
            f.flush()
            half.set()
            done.wait(60)
            f.write(table[len(table) // 2:])
    outcome["C"] = told_of(lambda: kit.write_replacing("C/x.csv", writer))


def a_writer(path):
    if meanwhile == "a write of C's own":
        threads.append(threading.Thread(target=c_write))
        threads[0].start()
        half.wait(60)
    exchange()
    try:
        if how == "pandas":
            a_frame.to_csv(path, index=False)
        else:
            with open(path, "wb") as f:
                f.write(TABLES["A's new table"])
    finally:
        done.set()


def told_of(write):
    try:
        write()
        return None
    except Exception as e:
        return {"type": type(e).__name__, "errno": getattr(e, "errno", None), "filename": getattr(e, "filename", None),
                "text": str(e)}


threads = []
outcome["A"] = told_of(lambda: kit.write_replacing("A/x.csv", a_writer))
for thread in threads:
    thread.join()


def table(fd, name="x.csv"):
    with open(os.open(name, os.O_RDONLY, dir_fd=fd), "rb") as f:
        data = f.read()
    return next((told for told, known in TABLES.items() if known == data), f"{len(data)} bytes")


for who, fd in folders.items():
    inside = {}
    for name in os.listdir(fd):
        if name != "x.csv":  # (a folder: the files below it, by descriptors: no /proc to name them)
            inside[name] = sorted(os.path.join(top, f) for top, _, files, _ in os.fwalk(name, dir_fd=fd)
                                  for f in files) if stat.S_ISDIR(os.lstat(name, dir_fd=fd).st_mode) else "a file"
    outcome[f"folder {who}"] = {"table": table(fd), "beside": inside}
outcome["hidden"] = hidden
print(json.dumps(outcome))
"""


def names_the_caller_s_file(error, given, how, folders=()):
    """An error of a write whose folder is gone from the name: ENOENT, naming the caller's file
    (pandas: its folder, or one of `folders`, in the message), no temporary folder's name."""
    if error is None or error["errno"] != errno.ENOENT or ".tmp" in error["text"]:
        return False
    if how == "pandas":
        texts = [given, os.path.dirname(given), *folders]
        return any(f"'{text}'" in error["text"] for text in texts) or error["filename"] == given
    return error["type"] == "FileNotFoundError" and error["filename"] == given


@pytest.mark.parametrize("how", ["an open", "pandas"])
@pytest.mark.parametrize("meanwhile", ["a write of C's own", "a killed write's temporary folder in C"])
def test_without_proc_a_folder_exchanged_during_the_user_s_write_tears_nothing_and_leaves_nothing(
        tmp_path, meanwhile, how):
    """A's write fails naming A/x.csv and A keeps its old table; C's table is its old one or
    its own new one, whole; no file of A's write lands in C, not even in C's temporary
    folders, and no temporary folder is left (but the killed write's, empty)."""
    out = run_child(EXCHANGED, tmp_path, meanwhile, how, prefix=without_proc())
    assert names_the_caller_s_file(out["A"], "A/x.csv", how), out["A"]
    assert out["folder A"] == {"table": "A's old table", "beside": {}}, out
    c = out["folder C"]
    if meanwhile == "a write of C's own":
        assert c["table"] in ("C's old table", "C's new table") and c["beside"] == {}, out
        assert out["C"] is None or c["table"] == "C's old table", out
    else:
        assert c["table"] == "C's old table" and c["beside"] in ({}, {out["hidden"]: []}), out


# ----------------------------------------------------------------------------------------
# Without /proc: the caller's folder swapped between the resolve and the user's write.
# ----------------------------------------------------------------------------------------
# t.csv (the old table) in F, named as F/t.csv, through L/t.csv (L -> ./F), through view.csv
# (-> ./F/t.csv) or by its absolute path; at the start of the user's write F is renamed to
# F.moved and an empty F made. What the write raised, and what F.moved and F then hold.
SWAPPED_BEFORE_THE_WRITE = NO_PROC_HERE + r"""
import json, os, sys
import pandas as pd
import _kit_selftest as kit
given, how = sys.argv[1:3]
OLD = b"image,label\nold.png,0\n"
os.mkdir("F")
os.symlink("./F", "L")
os.symlink("./F/t.csv", "view.csv")
open("F/t.csv", "wb").write(OLD)
given = os.path.join(os.getcwd(), "F/t.csv") if given == "absolute" else given


def writer(path):
    os.rename("F", "F.moved")
    os.mkdir("F")
    if how == "pandas":
        pd.DataFrame({"image": ["new.png"], "label": [1]}).to_csv(path, index=False)
    else:
        open(path, "wb").write(b"image,label\nnew.png,1\n")


try:
    kit.write_replacing(given, writer)
    error = None
except Exception as e:
    error = {"type": type(e).__name__, "errno": getattr(e, "errno", None), "filename": getattr(e, "filename", None),
             "text": str(e)}
print(json.dumps({"given": given, "error": error, "F.moved": sorted(os.listdir("F.moved")), "F": os.listdir("F"),
                  "old table kept": open("F.moved/t.csv", "rb").read() == OLD}))
"""
# The name the write is given, and the folder texts pandas' message may name for it: the
# caller's folder, or the folder the link's text names.
SWAP_GIVEN = {"relative": ("F/t.csv", ["F"]), "through a linked folder": ("L/t.csv", ["L"]),
              "through a link to the file": ("view.csv", [".", "", "./F", "F"]), "absolute": ("absolute", [])}


@pytest.mark.parametrize("how", ["an open", "pandas"])
@pytest.mark.parametrize("given", SWAP_GIVEN)
def test_without_proc_a_folder_swapped_before_the_user_s_write_gives_enoent_naming_the_caller_s_file(
        tmp_path, given, how):
    """FileNotFoundError naming the caller's file (pandas: an OSError of errno ENOENT whose
    message names the caller's folder), never a temporary folder's name; the old table stays
    in the moved folder, with nothing beside it, and the new F stays empty."""
    name, folders = SWAP_GIVEN[given]
    out = run_child(SWAPPED_BEFORE_THE_WRITE, tmp_path, name, how, prefix=without_proc())
    assert names_the_caller_s_file(out["error"], out["given"], how, folders), out["error"]
    assert (out["F.moved"], out["F"], out["old table kept"]) == (["t.csv"], [], True), out


# ----------------------------------------------------------------------------------------
# As a user other than root: a relative name below a folder the user may not search, and
# writes under a umask that takes the owner's bits.
# ----------------------------------------------------------------------------------------
# The user works in P/W, then takes P's search bit away (from then on no path from the root
# reaches W; a relative one does). The name given (in W/sub where it has a folder), new or
# over an old table, written by pandas as a plain open writes it, then through the kit: what
# it raised, whether the table is the plain one's, whether an old one was replaced (a new
# inode), and what the folder then holds.
UNSEARCHABLE_ABOVE = r"""
import json, os, sys
import pandas as pd
import _kit_selftest as kit
name, existed = sys.argv[1], sys.argv[2] == "over an old table"
frame = pd.DataFrame({"image": ["a.png", "b.png"], "label": [0, 1]})
frame.to_csv("warm.csv", index=False)  # (every module pandas takes for it loaded)
os.remove("warm.csv")
""" + AS_THE_USER + r"""
os.makedirs("P/W/sub")
os.chdir("P/W")
os.chmod("..", 0o600)
plain = os.path.join(os.path.dirname(name), "plain.csv")
frame.to_csv(plain, index=False)  # a plain open of a relative name works here
before = None
if existed:
    open(name, "wb").write(b"the old table\n")
    before = os.stat(name).st_ino
try:
    kit.write_replacing(name, lambda path: frame.to_csv(path, index=False))
    error = None
except OSError as e:
    error = [type(e).__name__, e.errno, e.filename, str(e)]
same = os.path.exists(name) and open(name, "rb").read() == open(plain, "rb").read()
print(json.dumps({"error": error, "table": same, "replaced": before != os.stat(name).st_ino if before else None,
                  "left": sorted(os.listdir(os.path.dirname(name) or "."))}))
"""


@pytest.mark.parametrize("existed", ["over an old table", "a new table"])
@pytest.mark.parametrize("name", ["x.csv", "sub/x.csv"])
def test_without_proc_a_relative_name_below_a_folder_the_user_may_not_search_is_written(users_folder, name,
                                                                                       existed):
    """As a plain open writes it, and an old table replaced by a rename, not written in place."""
    out = run_child(UNSEARCHABLE_ABOVE, users_folder, name, existed, prefix=without_proc())
    left = ["plain.csv", "x.csv"] + ([] if "/" in name else ["sub"])
    assert out == {"error": None, "table": True, "replaced": True if existed == "over an old table" else None,
                   "left": sorted(left)}, out


# Under the umask given, t.csv (new, or over an old table) written by a plain open, then
# through the kit: what it raised and what the folder then holds.
UNDER_A_UMASK = r"""
import json, os, sys
import _kit_selftest as kit
umask, existed = int(sys.argv[1], 8), sys.argv[2] == "over an old table"
""" + AS_THE_USER + r"""
NEW = b"image,label\nnew.png,1\n"
if existed:
    open("t.csv", "wb").write(b"image,label\nold.png,0\n")
os.umask(umask)
with open("plain.csv", "wb") as f:  # a plain open works under it
    f.write(NEW)
try:
    kit.write_replacing("t.csv", lambda path: open(path, "wb").write(NEW))
    error = None
except OSError as e:
    error = [type(e).__name__, e.errno, e.filename, str(e)]
os.umask(0o022)
os.chmod(".", 0o755)
for name in os.listdir():  # (readable again, to be read here)
    os.chmod(name, 0o700)
print(json.dumps({"error": error, "table": os.path.exists("t.csv") and open("t.csv", "rb").read() == NEW,
                  "left": sorted(os.listdir())}))
"""


@pytest.mark.parametrize("proc", PROC)
@pytest.mark.parametrize("existed", ["over an old table", "a new table"])
@pytest.mark.parametrize("umask", ["0277", "0777"])
def test_a_write_under_a_umask_that_takes_the_owner_s_bits_works_and_leaves_no_temporary_folder(
        users_folder, umask, existed, proc):
    out = run_child(UNDER_A_UMASK, users_folder, umask, existed, prefix=proc_prefix(proc))
    assert out == {"error": None, "table": True, "left": ["plain.csv", "t.csv"]}, out


# ----------------------------------------------------------------------------------------
# Copies into the old file: only where the new one cannot take the name, one at a time, and
# never into another file than the one the resolve found.
# ----------------------------------------------------------------------------------------
@pytest.fixture
def backing(tmp_path):
    need_fuse()
    folder = tmp_path / "backing"
    folder.mkdir()
    return folder


TWO_TABLES = {"A": b"A" * 1_000_000, "B": b"B" * 2_000_000}


@pytest.mark.parametrize("round_", range(3))
def test_two_copies_at_once_where_every_rename_is_refused_leave_one_whole_table(backing, round_):
    """Two writes of table.csv at once on a file system that refuses every rename (EPERM): each
    writes its table into the old file, the copies' writes answered slowly enough to overlap;
    the file ends as one of the two tables, whole."""
    (backing / "table.csv").write_bytes(b"the old table\n")
    both_written = threading.Barrier(2, timeout=60)
    raised = {}

    def write(who):
        def writer(file):
            with open(file, "wb") as f:
                f.write(TWO_TABLES[who])
            both_written.wait()  # the two copies start together
        try:
            kit.write_replacing(fs / "table.csv", writer)
        except OSError as e:
            raised[who] = e

    with mounted(backing, rename=errno.EPERM, write={"path": r"table\.csv", "delay": 0.02}) as fs:
        threads = [threading.Thread(target=write, args=(who,)) for who in TWO_TABLES]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        running = [who for who, thread in zip(TWO_TABLES, threads) if thread.is_alive()]
        log = fs.log()
    refused = [e for e in log if e["op"] == "rename" and e.get("error") == "EPERM"]
    assert not running, f"the writes of {running} still ran after 120 s; the requests: {log[-20:]}"
    assert refused, "no rename was tried"
    table = (backing / "table.csv").read_bytes()
    whole = [who for who, data in TWO_TABLES.items() if table == data]
    runs = []  # the file as runs of one byte: (byte, length)
    for byte in table:
        if runs and runs[-1][0] == byte:
            runs[-1][1] += 1
        else:
            runs.append([byte, 1])
    assert whole, f"the table is {[(chr(b), n) for b, n in runs][:6]}; raised: {raised}"
    assert set(raised) < set(TWO_TABLES) and whole[0] not in raised, raised


# One order of two copies' claims of their turn, set by the writer's seam: B's clean-up takes A's
# lock folder, just made and not yet locked, for a killed write's and removes it; A opens it
# before that removal and locks it after, and finds a folder no name leads to. That is no turn:
# A looks again, finds B's new folder locked, and waits until B's copy is done.
def test_a_copy_whose_lock_folder_a_clean_up_took_waits_for_the_other_copy(tmp_path):
    from seam import Fault, faults
    (tmp_path / "table.csv").write_bytes(b"the old table\n")
    tables = {"A": b"A" * 100_000, "B": b"B" * 200_000}
    steps = {name: threading.Event() for name in (
        "A made it", "B is to remove it", "A is to lock it", "B may remove it", "B copies", "A may lock it",
        "A copies", "B may copy")}
    seen = {"A": [], "B": []}
    timed_out = []

    def wait(step):
        if not steps[step].wait(10):
            timed_out.append(step)

    def on_call(call, name):
        who = threading.current_thread().name
        lock_folder = isinstance(name, str) and name.endswith(".copy.tmp")
        if who not in seen or not (lock_folder or seen[who]):
            return  # the writes' own slot folders: before the copy
        seen[who].append(call)
        if who == "A":
            if (call, seen[who].count(call)) == ("open", 1):  # the open of the folder it made
                steps["A made it"].set()
                wait("B is to remove it")
            elif (call, seen[who].count(call)) == ("flock", 2):  # its look at the folder again
                steps["A is to lock it"].set()
                wait("A may lock it")
            elif call == "ftruncate":
                steps["A copies"].set()
        elif (call, seen[who].count(call)) == ("mkdir", 1):
            wait("A made it")
        elif (call, seen[who].count(call)) == ("rmdir", 1):  # holding the lock of A's folder
            steps["B is to remove it"].set()
            wait("B may remove it")
        elif call == "ftruncate":
            steps["B copies"].set()
            wait("B may copy")

    raised = {}

    def write(who):
        try:
            kit.write_replacing(tmp_path / "table.csv", lambda file: open(file, "wb").write(tables[who]))
        except BaseException as e:
            raised[who] = repr(e)

    with faults(Fault("rename", errno.EXDEV), on_call=on_call):
        threads = [threading.Thread(target=write, args=(who,), name=who) for who in tables]
        for thread in threads:
            thread.start()
        wait("A is to lock it")
        steps["B may remove it"].set()
        wait("B copies")
        steps["A may lock it"].set()
        a_copied_beside_b = steps["A copies"].wait(2)
        steps["B may copy"].set()
        for thread in threads:
            thread.join(60)
    assert not timed_out and not any(thread.is_alive() for thread in threads), (timed_out, seen)
    assert not a_copied_beside_b, "A copied while B held the turn"
    assert raised == {}, raised
    assert (tmp_path / "table.csv").read_bytes() == tables["A"]  # A's turn came last
    assert names(tmp_path) == ["table.csv"]


@pytest.mark.parametrize("rename", ["allowed", "refused (EPERM)"])
def test_a_copy_whose_truncate_is_refused_fails_and_leaves_the_old_file_whole(backing, rename):
    """Every SETATTR answered EPERM (no chmod, no truncate), an old file of 16 KiB, a new table
    of 200 bytes: the write raises PermissionError naming the caller's file, and the old file
    keeps every byte and its mode; nothing is left beside it."""
    old = bytes(range(256)) * 64
    new = b"image,label\n" + b"x" * 188
    (backing / "table.csv").write_bytes(old)
    os.chmod(backing / "table.csv", 0o640)  # not what the umask gives a new file: a chmod to give
    rules = {"setattr": errno.EPERM, **({"rename": errno.EPERM} if rename != "allowed" else {})}
    with mounted(backing, **rules) as fs:
        with pytest.raises(PermissionError) as raised:
            kit.write_replacing(fs / "table.csv", lambda file: open(file, "wb").write(new))
        given = fs / "table.csv"
    assert (raised.value.errno, raised.value.filename) == (errno.EPERM, given), raised.value
    assert (backing / "table.csv").read_bytes() == old
    assert stat.S_IMODE(os.stat(backing / "table.csv").st_mode) == 0o640
    assert names(backing) == ["table.csv"]


# A file of a tmpfs, S, bind-mounted over work/t.csv (its rename refused: EBUSY), in a mount
# namespace of the child's own; while the write runs (at the start of the user's write, or as
# the copy begins: the writer's test-only seam, at the copy lock) another file V is mounted
# over the name, or the mount let go and a folder put at the name. What the write raised, and
# what S, V and the folder then are.
MOUNTED_OVER = r"""
import errno, json, os, subprocess, sys
import _kit_selftest as kit
case, moment = sys.argv[1:3]
OLD_S, OLD_V, NEW = b"the mounted table S\n", b"another mounted table V\n", b"image,label\nnew.png,1\n" * 50
os.mkdir("disk"), os.mkdir("work")
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", "disk"]).returncode:
    print("no tmpfs here"), sys.exit(77)
open("disk/s.csv", "wb").write(OLD_S)
open("disk/v.csv", "wb").write(OLD_V)
open("work/t.csv", "wb").close()
if subprocess.run(["mount", "--bind", "disk/s.csv", "work/t.csv"]).returncode:
    print("no bind mounts here"), sys.exit(77)
fired = []


def swap():
    fired.append(True)
    if case == "another file mounted over the name":
        subprocess.run(["mount", "--bind", "disk/v.csv", "work/t.csv"], check=True)
    else:
        subprocess.run(["umount", "-l", "work/t.csv"], check=True)
        os.rename("work/t.csv", "work/aside")
        os.mkdir("work/t.csv")


def seam(call, name):
    if not fired and name and name.endswith(".copy.tmp"):
        swap()


def writer(path):
    if moment == "at the start of the user's write":
        swap()
    open(path, "wb").write(NEW)


sys._wendrel_writer_seam = seam if moment == "as the copy begins" else None
try:
    kit.write_replacing("work/t.csv", writer)
    error = None
except OSError as e:
    error = [errno.errorcode.get(e.errno, e.errno), e.filename]
finally:
    del sys._wendrel_writer_seam
if not fired:
    print("no seam in this writer, or no copy"), sys.exit(77)


def told(path):
    data = open(path, "rb").read()
    return {OLD_S: "S", OLD_V: "V", NEW: "new"}.get(data, f"{len(data)} bytes")


print(json.dumps({"error": error, "S": told("disk/s.csv"), "V": told("disk/v.csv"),
                  "folder": os.listdir("work/t.csv") if os.path.isdir("work/t.csv") else None}))
"""
SWAPS_IN = {"another file mounted over the name": ["ESTALE"],
            "a folder put at the name": ["EISDIR", "ELOOP", "ENXIO", "ESTALE"]}


@pytest.mark.parametrize("moment", ["at the start of the user's write", "as the copy begins"])
@pytest.mark.parametrize("case", SWAPS_IN)
def test_a_copy_goes_into_the_file_the_resolve_found_or_fails_changing_nothing(tmp_path, case, moment):
    """The write fails naming the caller's file (ESTALE for another file; for a folder, one of
    the errors the README names), and neither S nor V nor the folder changes."""
    if mount_namespace() is None:
        pytest.skip("no mount namespace here")
    out = run_child(MOUNTED_OVER, tmp_path, case, moment, prefix=mount_namespace())
    error = out.pop("error")
    assert error and error[0] in SWAPS_IN[case] and error[1] == "work/t.csv", error
    folder = [] if case == "a folder put at the name" else None
    assert out == {"S": "S", "V": "V", "folder": folder}, out


# ----------------------------------------------------------------------------------------
# Names in the errors of the user's write.
# ----------------------------------------------------------------------------------------
# What the user's write raises, handed `p`: (the error, and what the caller should get for
# the caller's name `c`: the fields compared).
RAISES = {
    "OSError(errno, text naming the handed path)": (
        lambda p: OSError(errno.EIO, f"cannot write {p}"),
        lambda c: {"errno": errno.EIO, "strerror": f"cannot write {c}", "filename": None}),
    "OSError(errno, text, the handed path)": (
        lambda p: OSError(errno.EIO, f"cannot write {p}", p),
        lambda c: {"strerror": f"cannot write {c}", "filename": c}),
    "OSError(errno, text, a path below it, the handed path)": (
        lambda p: OSError(errno.EXDEV, "crossed", p + "/part", None, p),  # (the fourth: winerror)
        lambda c: {"filename": c + "/part", "filename2": c}),
    "ValueError(text naming the handed path)": (
        lambda p: ValueError(f"bad rows for {p}"), lambda c: {"str": f"bad rows for {c}"}),
    "ValueError(text naming the handed path in quotes, then more)": (
        lambda p: ValueError(f"bad rows in '{p}': 3, 7"), lambda c: {"str": f"bad rows in '{c}': 3, 7"}),
    "ValueError(text naming the caller's own path)": (
        None, lambda c: {"str": f"bad rows for {c}"}),
}
# The caller's name: relative, absolute, and through /proc/<pid>/root (a path whose middle is
# the folder's own absolute path).
CALLERS = ["template.csv", "absolute", "through /proc/<pid>/root"]


def caller_name(here, form):
    if form == "absolute":
        return str(here / "template.csv")
    if form == "through /proc/<pid>/root":
        return f"/proc/{os.getpid()}/root{here}/template.csv"
    return form


@pytest.mark.parametrize("form", CALLERS)
@pytest.mark.parametrize("case", RAISES)
def test_an_error_of_the_user_s_write_names_the_caller_s_path_where_it_named_the_handed_one(here, case, form):
    """In filename and filename2 (the handed path, or a path below it), in an OSError's
    strerror and in the message of any exception; a caller's path that holds the folder's own
    path in its middle comes back unchanged."""
    given = caller_name(here, form)
    open("template.csv", "wb").write(OLD)
    make, expected = RAISES[case]

    def writer(path):
        open(path, "wb").write(NEW)
        raise make(path) if make else ValueError(f"bad rows for {given}")

    with pytest.raises(Exception) as raised:
        kit.write_replacing(given, writer)
    e = raised.value
    got = {"str": str(e)} if isinstance(e, ValueError) else {
        "errno": e.errno, "strerror": e.strerror, "filename": e.filename, "filename2": e.filename2}
    want = expected(given)
    assert {k: got.get(k) for k in want} == want, got
    assert open("template.csv", "rb").read() == OLD and names() == ["template.csv"]


@pytest.mark.parametrize("form", CALLERS)
def test_the_writer_s_own_error_names_a_caller_s_path_through_proc_unchanged(here, form):
    """A writer that writes nothing: FileNotFoundError naming the caller's path as given."""
    given = caller_name(here, form)
    with pytest.raises(FileNotFoundError) as raised:
        kit.write_replacing(given, lambda path: None)
    assert raised.value.filename == given and repr(given) in str(raised.value), str(raised.value)
