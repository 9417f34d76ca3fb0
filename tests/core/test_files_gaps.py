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
from fuse import mounted
from mounts import mount_namespace, run_child, without_proc
from writes import SCRATCH, Writer, names

import _kit_selftest as kit

OLD = b"image,label\n" + b"".join(b"old_%04d.png,%d\n" % (i, i % 5) for i in range(200))
NEW = b"image,label\n" + b"".join(b"new_%04d.png,%d\n" % (i, i % 7) for i in range(300))
HIDDEN = r"\.table\.csv\.[0-9a-f]{8}\.[0-9]\.tmp"  # a temporary folder of table.csv
NEW_FILE = HIDDEN + r"(/[0-9a-f]{8})?/table\.csv"  # the new file in it
# A user other than root and its own group.
USER, OWN_GROUP = 4321, 4343


def need_fuse():
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse")


def slot_of(path):
    """The slot of the temporary folder a handed path led to (None: no temporary folder)."""
    for part in os.fsdecode(path).split("/"):
        found = SCRATCH.match(part)
        if found:
            return found["slot"]
    return None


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
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            found.append(os.readlink(f"/proc/self/fd/{name}"))
        except OSError:
            pass
    return found
"""

# The write of table.csv on a FUSE mount of the child's own, in a thread, while each request of
# `op` on `path` is held (from the start, or once the user's write closed its file); at each,
# the child forks: as the request is answered, or while it is still held (the server answers
# it itself after HOLD seconds). Each forked child tells what its descriptors lead to.
FORK_IN_A_HOLD = KEEP_THE_LOCK + r"""
import threading
from fuse import mounted
import _kit_selftest as kit
op, path, armed, moment, OLD, NEW = sys.argv[1:5] + [bytes.fromhex(a) for a in sys.argv[5:7]]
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
    rule = {op: {"path": path, "hold": True}}
    closed, go_on, raised = threading.Event(), threading.Event(), []

    def user_write(file):
        with open(file, "wb") as f:
            f.write(NEW)
        closed.set()
        go_on.wait(60)

    def run():
        try:
            kit.write_replacing(fs / "table.csv", user_write)
        except BaseException as e:
            raised.append(repr(e))

    if armed == "from the start":
        fs.rules(**rule)
    writer = threading.Thread(target=run)
    writer.start()
    if armed == "once the user's write closed its file":
        closed.wait(60)
        fs.rules(**rule)
    go_on.set()
    children, held = [], []
    while writer.is_alive():
        entry = fs.held(0.05)
        if not entry:
            continue
        held.append([entry["op"], entry["path"]])
        told, telling = os.pipe()

        def child():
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
        children.append((pid, told))
    writer.join()
    fs.rules()
    fs.release()
    reached = []
    for pid, told in children:
        with os.fdopen(told, "rb") as f:
            reached.append(json.loads(f.read() or b"null"))
        os.waitpid(pid, 0)
    into_the_mount = [[p for p in links if p == fs.point or p.startswith(fs.point + "/")] for links in reached]
    table = open("backing/table.csv", "rb").read()
print(json.dumps({"held": held, "into the mount": into_the_mount, "raised": raised,
                  "table": {OLD: "old", NEW: "new"}.get(table, f"{len(table)} bytes"),
                  "left": sorted(os.listdir("backing"))}))
"""

# The writer's own opens and closes of a write of an old table: the request held, and from when.
OWN_CALLS = {
    "the resolve's look-up of the table": ("lookup", r"table\.csv", "from the start"),
    "the temporary folder's mkdir": ("mkdir", HIDDEN, "from the start"),
    "the temporary folder's open": ("opendir", HIDDEN, "from the start"),
    "the new file's reopen": ("open", NEW_FILE, "once the user's write closed its file"),
    # (by the new file's name, or the table's once it took it)
    "the new file's close": ("flush", rf"({NEW_FILE})|table\.csv", "once the user's write closed its file"),
}


@pytest.mark.parametrize("moment", ["as it is answered", "while it is held"])
@pytest.mark.parametrize("call", OWN_CALLS)
def test_a_child_forked_during_the_writer_s_open_or_close_holds_nothing_of_the_write(tmp_path, call, moment):
    """No forked child holds a descriptor into the mount (the table's folder, the temporary
    folder, the new file), and the write ends with the new table alone; the fork and the write
    never wait on each other (the child is ended after 120 s: a failure)."""
    need_fuse()
    op, path, armed = OWN_CALLS[call]
    try:
        out = run_child(FORK_IN_A_HOLD, tmp_path, op, path, armed, moment, OLD.hex(), NEW.hex(), timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the fork and the write waited on each other")
    assert out["held"], out  # the row held what it names
    leaks = [links for links in out["into the mount"] if links]
    assert not leaks, f"{len(leaks)} of {len(out['held'])} children held {leaks}; held: {out['held']}"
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
        child = subprocess.Popen([sys.executable, "-c", FORKED_THEN_KILLED, fs / "table.csv", str(control),
                                  str(saying), str(telling_end)], pass_fds=(control, saying, telling_end))
        os.close(saying), os.close(telling_end)
        try:
            entry = fs.held(60)
            assert entry and entry["op"] == "opendir", entry
            os.write(told, b"%d\n" % entry["id"])
            lines = []
            with os.fdopen(said, "rb") as pipe:
                for _ in range(2):
                    ready, _, _ = select.select([pipe], [], [], 60)  # a generous bound: a hang fails
                    assert ready, f"the writing process said only {lines}"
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
            assert (slot_of(write.reached[0]), names(backing)) == ("0", ["table.csv"]), write.reached
            assert (backing / "table.csv").read_bytes() == NEW
        finally:
            os.close(told)
            if child.poll() is None:
                child.kill()
                child.wait()
            if sleeper:
                os.kill(sleeper, signal.SIGKILL)
