"""The kit's writer stopped by a signal while it waits on a slow file system (the tests' own FUSE
server, tests/support/fuse.py), beside the plain writes a user would make: `open(path, "wb")`
and the careful loop (a temporary file, fsync, os.replace, an fsync of the folder).

The server holds one request; the kernel interrupts it when the program's main thread gets a
signal, and the server answers it EINTR. A Ctrl-C, or an alarm whose handler raises, must then
end the write about as soon as it ends a plain one (not once the file system answers), the
request must not be sent again after the handler raised, the exception must reach the caller as
raised, and the table must be the old one, whole in its own inode, or the new one renamed in
(never the new bytes copied into the old inode). A server that answers EINTR to every request of
a kind must not keep the writer asking forever. And the requests one write sends, counted by
kind: each is a round trip on a file system over a network."""
import collections
import contextlib
import errno
import os
import re
import signal
import stat
import threading
import time

import pytest
from fuse import mounted
from writes import SCRATCH

import _kit_selftest as kit

OLD = b"image,label\n"
NEW = b"image,label\n" + b"".join(b"img_%05d.png,%d\n" % (i, i % 7) for i in range(500))
HOLD = 3.0  # how long the server keeps a held request (and what it sends again of it) from the signal on
SOON = 1.0  # the exception must reach Python this soon after the signal: well short of HOLD


class Stop(Exception):
    """A program's own exception, raised by its signal handler."""


def kit_write(path):
    def write(file):
        with open(file, "wb") as f:
            f.write(NEW)
    kit.write_replacing(path, write)


def plain_open(path):
    with open(path, "wb") as f:
        f.write(NEW)


def plain_loop(path):
    folder = os.path.dirname(path)
    temporary = os.path.join(folder, ".table.csv.new")
    with open(temporary, "wb") as f:
        f.write(NEW)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


WRITERS = {"kit": kit_write, "plain open": plain_open, "plain loop": plain_loop}


@pytest.fixture
def backing(tmp_path):
    folder = tmp_path / "backing"
    folder.mkdir()
    (folder / "table.csv").write_bytes(OLD)
    os.chmod(folder / "table.csv", 0o640)
    return folder


def snapshot(path):
    st = os.stat(path)
    return st.st_ino, stat.S_IMODE(st.st_mode), open(path, "rb").read()


def leftovers(folder):
    return [name for name in os.listdir(folder) if SCRATCH.match(name)]


# ----------------------------------------------------------------------------------------
# A handler that raises, and a thread that sends the signal while a request is held.
# ----------------------------------------------------------------------------------------
# name: (signal, what its handler raises)
SIGNALS = {
    "Ctrl-C": (signal.SIGINT, KeyboardInterrupt),
    "alarm, TimeoutError": (signal.SIGALRM, TimeoutError),
    "alarm, own exception": (signal.SIGALRM, Stop),
}


@contextlib.contextmanager
def raising(signum, exception):
    """While the block runs, `signum`'s handler raises `exception` the first time it runs (as a
    program's handler raises once to stop). Yields the signals' times and the exception raised.
    A handler that raised again while the first exception unwinds would test something else."""
    state = {"times": [], "raised": None}

    def handler(number, frame):
        state["times"].append(time.monotonic())
        if state["raised"] is None:
            state["raised"] = exception("stopped by the program's handler")
            raise state["raised"]
    before = signal.signal(signum, handler)
    try:
        yield state
    finally:
        signal.signal(signum, before)


class Holder(threading.Thread):
    """Owns the line to the server while the main thread writes: waits for the first request
    held, sends `signum` to the main thread `count` times, `gap` seconds apart, and lets the
    server answer what it holds only `hold` seconds after the first signal (a request sent again
    meanwhile is held too), or as soon as the write is over. `entry` is the request held (None:
    none was), `sent` the signals' times."""

    def __init__(self, fs, signum, hold=HOLD, count=1, gap=0.3):
        super().__init__(daemon=True)
        self.fs, self.signum, self.hold, self.count, self.gap = fs, signum, hold, count, gap
        self.over, self.entry, self.sent = threading.Event(), None, []
        self.main = threading.main_thread().ident

    def run(self):
        while not self.over.is_set() and self.entry is None:
            self.entry = self.fs.held(0.05)
        if self.entry is not None:
            # from now on that request alone is held (sent again), not what the clean-up sends
            if self.entry["path"] is not None:
                self.fs.rules(**{self.entry["op"]: {"hold": True, "path": re.escape(self.entry["path"])}})
            for _ in range(self.count):
                self.sent.append(time.monotonic())
                signal.pthread_kill(self.main, self.signum)
                if self.over.wait(self.gap):
                    break
            self.over.wait(max(self.sent[0] + self.hold - time.monotonic(), 0))
        self.fs.rules()
        self.fs.release()


def held_write(fs, write, signum, exception, **holder):
    """Runs `write` in this (the main) thread under a Holder: what it raised (None), when it
    raised, the Holder."""
    with raising(signum, exception) as handled:
        holder = Holder(fs, signum, **holder)
        holder.start()
        raised, ended = None, None
        try:
            write()
        except BaseException as e:  # KeyboardInterrupt among them
            raised = e
        ended = time.monotonic()
        holder.over.set()
        holder.join(60)  # a bound that only turns a hang into a failure
        assert not holder.is_alive()
    holder.handled = handled["raised"]  # the exception the handler raised (None: it did not run)
    return raised, ended, holder


# ----------------------------------------------------------------------------------------
# One request held, and a signal whose handler raises.
# ----------------------------------------------------------------------------------------
# The kinds of request held, the first of each a write sends: the old file's listxattr (its
# attributes passed on), the kit's setattr of the new file's mode (a plain open's: its cut), the
# fsyncdir of the folder once the new file has the name.
HELD = ["lookup", "getattr", "access", "statfs", "opendir", "open", "mkdir", "listxattr", "setattr", "fsync",
        "rename", "rmdir", "fsyncdir"]
# the kinds a plain write sends (for the rest, the kit's write is asserted alone)
PLAIN_SENDS = {
    "plain open": {"lookup", "open", "setattr"},  # (its getattr comes once it has cut the table)
    "plain loop": {"lookup", "getattr", "opendir", "fsync", "rename", "fsyncdir"},
}
# (a program's own exception: the kit's write alone, beside its TimeoutError)
HANDLER_CASES = [pytest.param(w, k, s, id=f"{w}-{k}-{s}") for w in WRITERS for k in HELD for s in SIGNALS
                 if (w == "kit" or k in PLAIN_SENDS[w]) and (s != "alarm, own exception" or w == "kit")]


def interrupted(log, entry):
    """The requests of the held one's kind and path (the held one first)."""
    return [e for e in log if e["op"] == entry["op"] and e["path"] == entry["path"]]


def renamed_before(log, entry):
    """Whether a rename onto the table was answered before the held request came."""
    return any(e["op"] == "rename" and e.get("path2") == "table.csv" and e.get("error") is None
               and e["id"] != entry["id"] and e["t"] < entry["t"] for e in log)


@pytest.mark.parametrize("writer, kind, name", HANDLER_CASES)
def test_a_signal_during_a_held_request_stops_the_write_at_once(backing, writer, kind, name):
    """The first request of `kind` is held; the signal comes while it is. The handler's exception
    reaches the caller, as raised, within SOON of the signal (the server holds the request, and
    anything sent again of it, HOLD seconds); the request is sent once; the table is the old one
    in its own inode, as it was, or (a hold after the rename) the new one, never the new bytes in
    the old inode; and the kit's write leaves no temporary folder (unless the one held was its
    removal: then the next write removes it)."""
    signum, exception = SIGNALS[name]
    before = snapshot(backing / "table.csv")
    with mounted(backing) as fs:
        fs.rules(**{kind: {"hold": True}})
        raised, ended, holder = held_write(fs, lambda: WRITERS[writer](fs / "table.csv"), signum, exception)
        log = fs.log()
    entry = holder.entry
    if entry is None:  # the kit's write sends no such request: nothing held, nothing to stop
        assert writer == "kit", f"the row's {kind} was never sent"
        assert raised is None and snapshot(backing / "table.csv")[2] == NEW
        return
    faults = []  # all of them, not the first alone: together they tell what the write did
    if raised is None or raised is not holder.handled:  # the very exception the handler raised
        faults.append(f"the write gave {raised!r}" + (f", the handler raised {holder.handled!r}" if raised else ""))
    late = ended - holder.sent[0]
    if late >= SOON:
        faults.append(f"the exception came {late:.2f} s after the signal")
    sent = interrupted(log, entry)
    if len(sent) != 1:
        faults.append(f"{kind} of {entry['path']!r} sent {len(sent)} times")
    after = snapshot(backing / "table.csv")
    if renamed_before(log, entry):
        if after[2] != NEW or after[0] == before[0]:
            faults.append("after the rename: not the new table in a new inode")
    elif after != before:
        faults.append(f"the old table changed: {before[:2]} {len(before[2])} bytes, now {after[:2]} "
                      f"{len(after[2])} bytes{' (the new ones)' if after[2] == NEW else ''}")
    if writer == "kit":
        if kind == "rmdir":
            kit_write(os.fspath(backing / "table.csv"))  # the next write, on the folder itself
        if leftovers(backing):
            faults.append(f"left {leftovers(backing)}")
    assert not faults, f"{kind} held ({entry['path']!r}): " + "; ".join(faults)


@pytest.mark.parametrize("writer", WRITERS)
def test_several_ctrl_cs_during_a_held_look_up(backing, writer):
    """Three Ctrl-Cs 0.3 s apart while the table's look-up is held 2 s: KeyboardInterrupt within
    SOON of the first, the look-up sent once, the old table whole, and nothing of the kit's
    left beside it."""
    before = snapshot(backing / "table.csv")
    with mounted(backing) as fs:
        fs.rules(lookup={"hold": True, "path": r"table\.csv"})
        raised, ended, holder = held_write(fs, lambda: WRITERS[writer](fs / "table.csv"), signal.SIGINT,
                                           KeyboardInterrupt, hold=2.0, count=3, gap=0.3)
        log = fs.log()
    assert holder.entry is not None
    faults = []
    if raised is None or raised is not holder.handled:
        faults.append(f"the write gave {raised!r}")
    if ended - holder.sent[0] >= SOON:
        faults.append(f"it ended {ended - holder.sent[0]:.2f} s after the first Ctrl-C")
    sent = interrupted(log, holder.entry)
    if len(sent) != 1:
        faults.append(f"the look-up was sent {len(sent)} times")
    if snapshot(backing / "table.csv") != before or (writer == "kit" and leftovers(backing)):
        faults.append(f"the folder holds {os.listdir(backing)}, the table {snapshot(backing / 'table.csv')[1:]}")
    assert not faults, "; ".join(faults)


# ----------------------------------------------------------------------------------------
# A server that answers EINTR to every request of a kind.
# ----------------------------------------------------------------------------------------
TRIES = 100  # how often a call interrupted with no handler raising is made, at most
ALWAYS_EINTR = [pytest.param(w, k, id=f"{w}-{k}") for w, k in
                [("kit", "rename"), ("kit", "mkdir"), ("kit", "getattr"), ("kit", "opendir"), ("plain loop", "rename")]]


@pytest.mark.parametrize("writer, kind", ALWAYS_EINTR)
def test_a_server_that_always_answers_eintr(backing, writer, kind):
    """Every request of `kind` answered EINTR, no handler raising: the write ends with
    InterruptedError (errno EINTR) naming the table, after at most TRIES requests of that kind
    (a few more for the steps that may each try), the old table whole. Past 10 s the server
    answers normally, so a writer that asks forever ends and the test fails, not hangs."""
    before = snapshot(backing / "table.csv")
    with mounted(backing) as fs:
        fs.rules(**{kind: errno.EINTR})
        over = threading.Event()

        def watchdog():
            if not over.wait(10):
                fs.rules()
        dog = threading.Thread(target=watchdog, daemon=True)
        dog.start()
        target = fs / "table.csv"
        try:
            WRITERS[writer](target)
            raised = None
        except OSError as e:
            raised = e
        over.set()
        dog.join(30)
        log = fs.log()
    tries = sum(1 for e in log if e["op"] == kind and e.get("error") == "EINTR")
    faults = []
    if not (isinstance(raised, InterruptedError) and raised.errno == errno.EINTR):
        faults.append(f"the write gave {raised!r} after {tries} {kind} requests answered EINTR")
    elif writer == "kit" and target not in (raised.filename, raised.filename2):
        faults.append(f"the error names {raised.filename!r}, {raised.filename2!r}")
    if not 1 <= tries <= TRIES + 5:
        faults.append(f"{tries} {kind} requests answered EINTR")
    if writer == "kit" and leftovers(backing):
        faults.append(f"left {leftovers(backing)}")
    if snapshot(backing / "table.csv") != before:
        faults.append("the old table changed" + (", written in place" if [
            e for e in log if e["path"] == "table.csv" and (e["op"] == "setattr" or e["op"] == "write")] else ""))
    assert not faults, "; ".join(faults)


# Once the new file took the name: its temporary folder's removal or the folder's flush
# answered EINTR every time. The write ends with InterruptedError naming the table, which is the
# new one; a folder that would not go is removed by the next write.
@pytest.mark.parametrize("kind", ["rmdir", "fsyncdir"])
def test_a_server_that_always_answers_eintr_once_the_table_is_renamed(backing, kind):
    with mounted(backing) as fs:
        fs.rules(**{kind: errno.EINTR})
        target = fs / "table.csv"
        with pytest.raises(InterruptedError) as caught:
            kit_write(target)
        log = fs.log()
        fs.rules()
        assert open(target, "rb").read() == NEW
        kit_write(target)
    tries = sum(1 for e in log if e["op"] == kind and e.get("error") == "EINTR")
    assert (caught.value.errno, caught.value.filename) == (errno.EINTR, target)
    assert 1 <= tries <= TRIES + 5, tries
    assert leftovers(backing) == []


# ----------------------------------------------------------------------------------------
# The requests of one write.
# ----------------------------------------------------------------------------------------
# How many more requests of a kind the kit's write of an old table may send than the plain loop.
# Look-ups: the table's once (the resolve), the temporary folder's when it is made, opened and
# removed, the next slot's name, and the new file's when it is opened again once written.
# Getattrs: a handful. Opendir: the temporary folder; statfs: the folder's and the file's file
# system; flush and open: the new file opened again. A kind not named: EXTRA_ELSE more.
EXTRA = {"lookup": 6, "getattr": 4, "opendir": 1, "statfs": 2, "flush": 1, "open": 1, "access": 1, "listxattr": 2,
         "setattr": 1, "mkdir": 1, "rmdir": 1}
EXTRA_ELSE = 1
# sent by the kernel in its own time after a close, waited on by no call: not counted (the log
# may be read before they come)
UNCOUNTED = {"release", "releasedir", "forget", "batch_forget"}


def requests(backing, write):
    with mounted(backing) as fs:
        fs.clear()
        write(fs / "table.csv")
        return collections.Counter(e["op"] for e in fs.log() if e["op"] not in UNCOUNTED)


def test_a_write_sends_about_the_requests_of_the_plain_loop(backing):
    """One write of an old table, the kit's and then the plain loop's, counted by kind."""
    ours = requests(backing, kit_write)
    plain = requests(backing, plain_loop)
    over = {op: (n, plain[op], EXTRA.get(op, EXTRA_ELSE)) for op, n in ours.items()
            if n > plain[op] + EXTRA.get(op, EXTRA_ELSE)}
    table = "\n".join(f"  {op:<11} kit {ours[op]:>3}  plain loop {plain[op]:>3}" for op in sorted(ours | plain))
    assert not over, f"kinds over the bound (kit, plain, extra allowed): {over}\n{table}"


# ----------------------------------------------------------------------------------------
# The program's other threads while the writer, in the main thread, waits.
# ----------------------------------------------------------------------------------------
# Every kind the kit's write of an old table sends (the user's own open and write among them).
KINDS = ["lookup", "getattr", "access", "statfs", "opendir", "readdir", "releasedir", "mkdir", "create", "open",
         "getxattr", "listxattr", "setattr", "write", "flush", "release", "fsync", "fsyncdir", "rename", "rmdir",
         "unlink", "ioctl"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_counting_thread_runs_while_the_main_thread_writes(backing, kind):
    """Each request of `kind` is held until a counting thread has counted five more while it is:
    a writer that kept the interpreter lock through the wait (a call it makes with the lock held,
    fcntl's included, before or after the request) would keep the count still, and the server
    then answers by itself after 5 s (logged "timeout")."""
    count, over, counted = [0], threading.Event(), threading.Event()

    def counter():
        while not counted.is_set():
            count[0] += 1
            time.sleep(0.001)

    with mounted(backing, hold_timeout=5.0) as fs:
        fs.rules(**{kind: {"hold": True}})
        counting = threading.Thread(target=counter, daemon=True)

        def releaser():
            while not over.is_set():
                entry = fs.held(0.05)
                if entry:
                    start = count[0]
                    deadline = time.monotonic() + 10
                    while count[0] < start + 5 and time.monotonic() < deadline:
                        time.sleep(0.01)
                    fs.release(entry["id"])
        releasing = threading.Thread(target=releaser, daemon=True)
        counting.start()
        releasing.start()
        try:
            kit_write(fs / "table.csv")
        finally:
            over.set()
            releasing.join(30)
            counted.set()  # (only now: the releasing thread may still wait on the count)
            counting.join(30)
        fs.rules()
        fs.release()
        log = fs.log()
    stalled = [(e["op"], e["path"]) for e in log if e.get("held") and e.get("released") != "test"]
    assert not stalled, f"no other thread ran while the write waited on {stalled}"
    assert (backing / "table.csv").read_bytes() == NEW and not leftovers(backing)
