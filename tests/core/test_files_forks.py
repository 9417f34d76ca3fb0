"""The kit's writer beside a fork from another thread: os.fork runs its handlers holding the
interpreter lock, so a fork handler that waited for a write's request would stop every thread
of the process for as long as the file system takes, and deadlock a process one of whose own
threads serves that file system. A fork never waits for a write, and no forked child keeps a
write's lock, however many writes run at once; forks without end neither fail nor stall a write,
nor let two copies into one file run at once."""
import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest
from fuse import need_fuse
from writes import SCRATCH, Writer, names, slot_of

import _kit_selftest as kit

OLD = b"image,label\n" + b"".join(b"old_%04d.png,%d\n" % (i, i % 5) for i in range(200))
NEW = b"image,label\n" + b"".join(b"new_%04d.png,%d\n" % (i, i % 7) for i in range(300))
HIDDEN = r"data/\.table\.csv\.[0-9a-f]{8}\.[0-9]\.tmp"
NEW_FILE = HIDDEN + r"(/[0-9a-f]{8})?/table\.csv"


# ----------------------------------------------------------------------------------------
# A fork while the server holds one of the write's opens, and ignores the kernel's interrupt
# of it (as a hung mount does). The fork returns while the request is still held: were it to
# wait for it, the server would answer it itself after HOLD seconds and the log would say so.
# ----------------------------------------------------------------------------------------
FORK_WHILE_HELD = r"""
import json, multiprocessing, os, subprocess, sys, time
from fuse import mounted
from held import HeldWrite
op, path, armed, how, OLD, NEW = sys.argv[1:5] + [bytes.fromhex(a) for a in sys.argv[5:7]]
HOLD = 15.0
os.makedirs("backing/data")
open("backing/data/table.csv", "wb").write(OLD)


def fork():
    if how == "os.fork":
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    elif how == "a multiprocessing fork Process":
        process = multiprocessing.get_context("fork").Process(target=int)
        process.start()
        process.join()
    else:  # a preexec_fn makes subprocess fork, not spawn
        subprocess.run(["true"], preexec_fn=lambda: None, check=True)


with mounted("backing", hold_timeout=HOLD) as fs:
    rule = {op: {"path": path, "hold": True, "times": 1, "interrupts": "ignored"}}
    write = HeldWrite(fs, fs / "data/table.csv", NEW, rule, armed)
    write.go_on.set()
    entry = fs.held(60)
    assert entry, "the server held nothing"
    started = time.monotonic()
    fork()
    took = time.monotonic() - started
    still_held = not any(e["id"] == entry["id"] and "done" in e for e in fs.log())
    fs.release()
    write.thread.join()
    table = open("backing/data/table.csv", "rb").read()
print(json.dumps({"held": [entry["op"], entry["path"]], "still held once forked": still_held, "fork took": took,
                  "raised": write.raised, "table": {OLD: "old", NEW: "new"}.get(table, f"{len(table)} bytes"),
                  "left": sorted(os.listdir("backing/data"))}))
"""

HELD_OPENS = {
    "the resolve's look-up of the table": ("lookup", r"data/table\.csv", "from the start"),
    "the open of the table's folder": ("opendir", r"data", "from the start"),
    "the temporary folder's open": ("opendir", HIDDEN, "from the start"),
    "the new file's reopen": ("open", NEW_FILE, "once the user's write closed its file"),
}
FORKS = ["os.fork", "a multiprocessing fork Process", "subprocess.run with a preexec_fn"]


@pytest.mark.parametrize("how", FORKS)
@pytest.mark.parametrize("held", HELD_OPENS)
def test_a_fork_returns_while_a_write_s_open_is_held(tmp_path, held, how):
    need_fuse()
    from mounts import run_child
    op, path, armed = HELD_OPENS[held]
    out = run_child(FORK_WHILE_HELD, tmp_path, op, path, armed, how, OLD.hex(), NEW.hex(), timeout=120)
    assert out["held"][0] == op, out
    assert out["still held once forked"], f"the fork waited {out['fork took']:.1f} s, until the server gave up: {out}"
    assert (out["raised"], out["table"], out["left"]) == ([], "new", ["table.csv"]), out


# ----------------------------------------------------------------------------------------
# A FUSE mount served by a thread of the writing process itself (as an in-process Python
# server is), every look-up slow: forks from the main thread while another writes in a loop.
# A fork that waited for a look-up would never return: the look-up waits for the serving
# thread, which waits for the interpreter lock the fork holds. Should it hang, the test aborts
# the connection (a forced unmount) so that the process can be ended.
# ----------------------------------------------------------------------------------------
SERVED_IN_PROCESS = r"""
import json, os, sys, threading, time
from fuse import mounted
import _kit_selftest as kit
FORKS = int(sys.argv[1])
os.mkdir("backing")
open("backing/table.csv", "wb").write(b"old")
with mounted("backing", in_process=True, lookup={"delay": 0.3}) as fs:
    print(fs.point, flush=True)
    stop, writes, raised = threading.Event(), [0], []

    def loop():
        try:
            while not stop.is_set():
                kit.write_replacing(fs / "table.csv", lambda file: open(file, "wb").write(b"new %d" % writes[0]))
                writes[0] += 1
        except BaseException as e:
            raised.append(repr(e))

    writer = threading.Thread(target=loop)
    writer.start()
    for _ in range(FORKS):
        time.sleep(0.1)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    stop.set()
    writer.join()
    left = sorted(os.listdir("backing"))
print(json.dumps({"writes": writes[0], "raised": raised, "left": left}))
"""


def test_forks_return_beside_writes_to_a_file_system_served_by_the_process_itself(tmp_path):
    need_fuse()
    child = subprocess.Popen([sys.executable, "-c", SERVED_IN_PROCESS, "10"], cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    point = None
    try:
        ready, _, _ = select.select([child.stdout], [], [], 60)
        point = child.stdout.readline().strip() if ready else None
        assert point, child.stderr.read() if child.poll() is not None else "the mount never came up"
        out, errors = child.communicate(timeout=90)
    except subprocess.TimeoutExpired:
        if point:
            import ctypes
            ctypes.CDLL(None).umount2(point.encode(), 1 | 2)  # MNT_FORCE aborts the connection; MNT_DETACH
        child.kill()
        child.communicate()
        pytest.fail("a fork beside the writes never returned")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, errors[-3000:]
    result = json.loads(out.splitlines()[-1])
    assert result["writes"] > 0 and result["raised"] == [] and result["left"] == ["table.csv"], result


# ----------------------------------------------------------------------------------------
# Many writes in flight, a fork, the writing process killed: every descriptor of every write is
# one the child holds no lock on, so the next write of each file takes its first slot at once
# and leaves nothing of the killed writes' once the child is gone.
# ----------------------------------------------------------------------------------------
MANY_IN_FLIGHT = r"""
import os, resource, sys, threading, time
import _kit_selftest as kit
count = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 8 * count)), hard))
paused = threading.Semaphore(0)


def user_write(file):
    with open(file, "wb") as f:
        f.write(b"half a table")
    paused.release()
    time.sleep(3600)


for i in range(count):
    threading.Thread(target=kit.write_replacing, args=(f"t{i:03d}.csv", user_write), daemon=True).start()
for _ in range(count):
    paused.acquire()
pid = os.fork()
if pid == 0:
    time.sleep(3600)
    os._exit(0)
print(pid, len(os.listdir("/proc/self/fd")), flush=True)
time.sleep(3600)
"""


def alive(pid):
    """Whether the process runs (not ended, nor a zombie its new parent has yet to reap)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except FileNotFoundError:
        return False


def test_with_hundreds_of_descriptors_in_flight_a_forked_child_keeps_no_lock(tmp_path):
    count = 120  # three descriptors a write of an old file, past a few hundred in all
    for i in range(count):
        (tmp_path / f"t{i:03d}.csv").write_bytes(b"old")
    writing = subprocess.Popen([sys.executable, "-c", MANY_IN_FLIGHT, str(count)], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sleeper = None
    try:
        ready, _, _ = select.select([writing.stdout], [], [], 120)
        line = writing.stdout.readline().split() if ready else []
        assert line, writing.stderr.read() if writing.poll() is not None else "the writes never paused"
        sleeper, open_descriptors = int(line[0]), int(line[1])
        assert open_descriptors > 3 * count, open_descriptors
        writing.send_signal(signal.SIGKILL)
        writing.wait(60)
        slots = {}
        for i in range(count):
            write = Writer(b"new")
            kit.write_replacing(tmp_path / f"t{i:03d}.csv", write)
            slots[i] = slot_of(write.reached[0])
        assert alive(sleeper), "the child did not outlive the writes"
        taken_past_0 = {i: s for i, s in slots.items() if s != "0"}
        assert not taken_past_0, f"{len(taken_past_0)} files had their first slot locked by the child: {taken_past_0}"
    finally:
        if writing.poll() is None:
            writing.kill()
            writing.wait()
        if sleeper:
            os.kill(sleeper, signal.SIGKILL)
            deadline = time.monotonic() + 30
            while alive(sleeper) and time.monotonic() < deadline:
                time.sleep(0.05)
    assert names(tmp_path) == [f"t{i:03d}.csv" for i in range(count)]
    assert all((tmp_path / f"t{i:03d}.csv").read_bytes() == b"new" for i in range(count))


# ----------------------------------------------------------------------------------------
# Another thread of the writing process forks without a pause (a fork Pool whose every task
# has a worker of its own, a loop of os.fork) while the mount answers slowly: nearly every one
# of the write's opens is overtaken by a fork. A write still succeeds, in about the time of its
# opens: the folders it locks are opened again at most twice, never waited on until forks stop.
# The forks run in a child, so that a hang or an abort ends there.
# ----------------------------------------------------------------------------------------
BESIDE_FORKS = r"""
import json, os, subprocess, sys, time
from forking import Forking
from fuse import mounted
from writes import Writer, slot_of
import _kit_selftest as kit
forker, rules, count, first = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
OLD, NEW = (bytes.fromhex(a) for a in sys.argv[5:7])
os.makedirs("backing/data")
open("backing/data/table.csv", "wb").write(OLD)

# A write killed while its user's write sleeps: its folder stays beside the table.
KILLED = r'''
import sys, time
import _kit_selftest as kit
def user_write(file):
    open(file, "wb").write(b"half a table")
    print("paused", flush=True)
    time.sleep(3600)
kit.write_replacing(sys.argv[1], user_write)
'''

with mounted("backing", **rules) as fs, Forking(forker) as forking:
    table = fs / "data/table.csv"
    left_by_kill, took, raised, slots = None, [], [], []
    if first == "a killed write":
        killed = subprocess.Popen([sys.executable, "-c", KILLED, table], stdout=subprocess.PIPE)
        try:
            paused = killed.stdout.readline()
        finally:
            killed.kill()
            killed.wait()
        left_by_kill = sorted(os.listdir("backing/data")) if paused else "the killed write never ran its user's"
    forks_before = forking.count
    for _ in range(count):
        write = Writer(NEW)
        started = time.monotonic()
        try:
            kit.write_replacing(table, write)
        except OSError as e:
            raised.append(str(e))
        took.append(round(time.monotonic() - started, 2))
        slots += [slot_of(path) for path in write.reached]
    forks_beside = forking.count - forks_before
content = open("backing/data/table.csv", "rb").read()
print(json.dumps({"raised": raised, "took": took, "forks beside the writes": forks_beside, "slots": slots,
                  "table": {OLD: "old", NEW: "new"}.get(content, f"{len(content)} bytes"),
                  "left by the kill": left_by_kill, "left": sorted(os.listdir("backing/data"))}))
"""

FORKING_WITHOUT_PAUSE = {"a thread's os.fork in a loop": "os.fork", "a fork Pool fed without pause": "a Pool"}
SLOW_OPENS = {"every folder's open": {"opendir": {"delay": 0.05}}, "every look-up": {"lookup": {"delay": 0.05}}}
WITHIN = 5.0  # seconds: a write's opens take well under one; forks once made it wait 10 s and more, then fail


def beside_forks(tmp_path, forker, slow, count, first="nothing"):
    need_fuse()
    from mounts import run_child
    return run_child(BESIDE_FORKS, tmp_path, FORKING_WITHOUT_PAUSE[forker], json.dumps(SLOW_OPENS[slow]), count,
                     first, OLD.hex(), NEW.hex(), timeout=240)


@pytest.mark.parametrize("slow", SLOW_OPENS)
@pytest.mark.parametrize("forker", FORKING_WITHOUT_PAUSE)
def test_writes_on_a_slow_mount_succeed_at_once_beside_forks_without_pause(tmp_path, forker, slow):
    out = beside_forks(tmp_path, forker, slow, count=3)
    assert out["raised"] == [], f"writes failed: {out['raised']}, after {out['took']} s: {out}"
    assert max(out["took"]) < WITHIN, f"a write took {max(out['took'])} s: {out}"
    assert (out["table"], out["left"]) == ("new", ["table.csv"]), out
    assert out["forks beside the writes"] >= len(out["took"]), f"hardly a fork beside the writes: {out}"


@pytest.mark.parametrize("forker", FORKING_WITHOUT_PAUSE)
def test_a_killed_write_s_folder_goes_with_the_next_write_beside_forks_without_pause(tmp_path, forker):
    out = beside_forks(tmp_path, forker, "every folder's open", count=1, first="a killed write")
    left = out["left by the kill"]
    killed_s = isinstance(left, list) and len(left) == 2 and left[1] == "table.csv" and SCRATCH.match(left[0])
    assert killed_s and killed_s["slot"] == "0", f"the killed write left {left}: {out}"
    assert out["raised"] == [], f"the write failed: {out['raised']}, after {out['took']} s: {out}"
    assert out["took"][0] < WITHIN, f"the write took {out['took'][0]} s: {out}"
    # the killed write's folder removed, its slot taken again
    assert (out["slots"], out["table"], out["left"]) == (["0"], "new", ["table.csv"]), out


# ----------------------------------------------------------------------------------------
# Two copies into the old file at once (every rename refused) beside a thread that forks
# without pause, the writer's folders slow to open: the copies still take turns, one of them
# waiting for the other's lock folder, and the file ends as one table, whole. In the server's
# log, the requests on the old file come from one write, then from the other.
# ----------------------------------------------------------------------------------------
COPIES_BESIDE_FORKS = r"""
import errno, json, os, sys, threading, time
from forking import Forking
from fuse import mounted
import _kit_selftest as kit
slow = sys.argv[1]
TABLES = {"A": b"A" * 1_000_000, "B": b"B" * 2_000_000}
os.mkdir("backing")
open("backing/table.csv", "wb").write(b"the old table\n")
both_written = threading.Barrier(2, timeout=60)
raised, took, threads_of = {}, {}, {}


def write(who):
    def user_write(file):
        with open(file, "wb") as f:
            f.write(TABLES[who])
        both_written.wait()  # the two copies start together

    threads_of[threading.get_native_id()] = who  # the id the server logs as the request's
    started = time.monotonic()
    try:
        kit.write_replacing(fs / "table.csv", user_write)
    except OSError as e:
        raised[who] = str(e)
    took[who] = round(time.monotonic() - started, 2)


# the copies' writes slow enough to overlap, were they to run at once
with mounted("backing", rename=errno.EPERM, write={"path": r"table\.csv", "delay": 0.05},
             opendir={"path": slow, "delay": 0.05}) as fs:
    with Forking():
        writes = [threading.Thread(target=write, args=(who,)) for who in TABLES]
        for thread in writes:
            thread.start()
        for thread in writes:
            thread.join(120)
        running = [who for who, thread in zip(TABLES, writes) if thread.is_alive()]
    log = fs.log()
if running:
    print(json.dumps({"running": running}))
    os._exit(0)
content = open("backing/table.csv", "rb").read()
runs = []  # the file as runs of one byte: [byte, length]
for byte in content:
    if runs and runs[-1][0] == byte:
        runs[-1][1] += 1
    else:
        runs.append([byte, 1])
by = [threads_of.get(e["pid"], e["pid"]) for e in sorted(log, key=lambda e: e["t"])
      if e.get("path") == "table.csv" and e["op"] in ("write", "setattr", "fallocate")]
print(json.dumps({"running": [], "raised": raised, "took": took,
                  "whole": [who for who, table in TABLES.items() if content == table],
                  "runs": [[chr(b), n] for b, n in runs[:6]],
                  "turns": [who for i, who in enumerate(by) if i == 0 or by[i - 1] != who],
                  "refused renames": sum(e["op"] == "rename" and e.get("error") == "EPERM" for e in log),
                  "left": sorted(os.listdir("backing"))}))
"""

SLOW_TO_OPEN = {"the copies' lock folder": r"\.table\.csv\.[0-9a-f]{8}\.copy\.tmp",
                "every folder of the writer's": r"\.table\.csv\.[0-9a-f]{8}\.([0-9]|copy)\.tmp"}


@pytest.mark.parametrize("slow", SLOW_TO_OPEN)
def test_two_copies_at_once_beside_forks_without_pause_take_turns_and_leave_one_whole_table(tmp_path, slow):
    need_fuse()
    from mounts import run_child
    out = run_child(COPIES_BESIDE_FORKS, tmp_path, SLOW_TO_OPEN[slow], timeout=300)
    assert out["running"] == [], f"the writes of {out['running']} still ran after 120 s"
    assert out["raised"] == {}, f"a write failed: {out['raised']}, after {out['took']} s: {out}"
    assert out["refused renames"], out
    assert out["whole"], f"the table is {out['runs']}, written in turns {out['turns']}: {out}"
    assert sorted(out["turns"]) == ["A", "B"], f"the two copies ran at once, in turns {out['turns']}: {out}"
    assert max(out["took"].values()) < 2 * WITHIN, out
    assert out["left"] == ["table.csv"], out
