"""The kit's writer beside a fork from another thread: os.fork runs its handlers holding the
interpreter lock, so a fork handler that waited for a write's request would stop every thread
of the process for as long as the file system takes, and deadlock a process one of whose own
threads serves that file system. A fork never waits for a write, and no forked child keeps a
write's lock, however many writes run at once."""
import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest
from fuse import need_fuse
from writes import Writer, names, slot_of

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
