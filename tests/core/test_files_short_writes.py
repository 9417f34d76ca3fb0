"""The kit's writer copying a new table into the old file (the file system renames nothing) where
the kernel cuts the copy's writes short, on the tests' own FUSE file system
(tests/support/fuse.py). A Ctrl-C that comes once part of a write is through makes the kernel
return what it wrote so far, not EINTR: the copy must run the signal handlers there and stop,
not go on through the rest of the file. And a write answered with no byte written must end the
copy with an error, not be asked again forever."""
import errno
import os
import signal
import stat
import threading
import time

import pytest
from fuse import mounted

import _kit_selftest as kit

TABLE = r"table\.csv"
ROWS = b"".join(b"img_%07d.png,%d\n" % (i, i % 7) for i in range(4096))


def rows(size):
    """A new table of about `size` bytes."""
    return b"image,label\n" + ROWS * (size // len(ROWS))


def old_rows(size):
    return b"".join(b"old,%06d\n" % i for i in range(size // 11))


@pytest.fixture
def backing(tmp_path):
    folder = tmp_path / "backing"
    folder.mkdir()
    return folder


def written_in_order(log):
    """The bytes the copy's writes into the table put there, from its start: a write past a gap
    would be a fault of its own."""
    done = 0
    for e in log:
        if e["op"] == "write" and e["path"] == "table.csv" and e.get("written"):
            assert e["offset"] == done, f"a write at {e['offset']} after {done} bytes"
            done += e["written"]
    return done


def kit_write(path, data):
    kit.write_replacing(path, lambda file: open(file, "wb").write(data))


# ----------------------------------------------------------------------------------------
# A Ctrl-C during the copy.
# ----------------------------------------------------------------------------------------
BIG_OLD, BIG_NEW = old_rows(14 << 20), rows(12 << 20)
DELAY = 0.04  # each write request into the table: ~90 of them (128 KiB each), over 3 s
BEFORE = 10  # write requests answered before the one the Ctrl-C comes in
SOON = 1.0  # KeyboardInterrupt must reach Python this soon after the signal: well short of the rest


class CtrlC(threading.Thread):
    """Sends SIGINT to the main thread as the server holds a request (the kernel then interrupts
    it, and the server answers EINTR); `sent`: when (None: nothing was held)."""

    def __init__(self, fs):
        super().__init__(daemon=True)
        self.fs, self.over, self.sent, self.entry = fs, threading.Event(), None, None
        self.main = threading.main_thread().ident

    def run(self):
        while not self.over.is_set() and self.entry is None:
            self.entry = self.fs.held(0.05)
        if self.entry is not None:
            self.sent = time.monotonic()
            signal.pthread_kill(self.main, signal.SIGINT)


def test_a_ctrl_c_during_a_copy_into_the_old_file_ends_it_at_once(backing):
    """Renames refused (EXDEV), every write request into the table answered after DELAY, the
    one after BEFORE held until the kernel interrupts it: the pwrite that carried it comes back
    short, and KeyboardInterrupt reaches the caller within SOON of the signal, with no write
    request into the table after it. The table is then the new rows the copy reached followed
    by the old file's tail, its length the old one's, and nothing is left beside it."""
    (backing / "table.csv").write_bytes(BIG_OLD)
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with mounted(backing, hold_timeout=10.0, rename=errno.EXDEV,
                     write=[{"path": TABLE, "delay": DELAY, "times": BEFORE}, {"path": TABLE, "hold": True, "times": 1},
                            {"path": TABLE, "delay": DELAY}]) as fs:
            ctrl_c = CtrlC(fs)
            ctrl_c.start()
            raised = None
            try:
                kit_write(fs / "table.csv", BIG_NEW)
            except BaseException as e:  # KeyboardInterrupt among them
                raised = e
            ended = time.monotonic()
            ctrl_c.over.set()
            ctrl_c.join(60)
            fs.rules()
            log = fs.log()
    finally:
        signal.signal(signal.SIGINT, before)
    assert ctrl_c.sent is not None, "no write request into the table was held"
    held = next(i for i, e in enumerate(log) if e["id"] == ctrl_c.entry["id"])
    after = [e for e in log[held + 1:] if e["op"] == "write" and e["path"] == "table.csv"]
    faults = []
    if not isinstance(raised, KeyboardInterrupt):
        faults.append(f"the write gave {raised!r}")
    if ended - ctrl_c.sent >= SOON:
        faults.append(f"KeyboardInterrupt came {ended - ctrl_c.sent:.2f} s after the signal")
    if len(after) > 2:
        faults.append(f"{len(after)} write requests into the table after the signal")
    if log[held].get("error") != "EINTR":
        faults.append(f"the held request was answered {log[held].get('error')!r}, not interrupted")
    assert not faults, "; ".join(faults)
    reached = written_in_order(log)
    table = (backing / "table.csv").read_bytes()
    assert 0 < reached < len(BIG_NEW) and len(table) == len(BIG_OLD), (reached, len(table))
    assert table == BIG_NEW[:reached] + BIG_OLD[reached:]
    assert os.listdir(backing) == ["table.csv"]


# ----------------------------------------------------------------------------------------
# A write answered with no byte written.
# ----------------------------------------------------------------------------------------
OLD, NEW = old_rows(1 << 20), rows(2 << 20)
GUARD = 1000  # write requests answered 0 at most: a writer that asks again forever ends, and fails
# name: write requests into the table written whole before the ones answered 0
NOTHING_WRITTEN = {"the copy's first write request": 0, "the fourth": 3}


@pytest.mark.parametrize("case", NOTHING_WRITTEN)
def test_a_copy_whose_write_is_answered_with_nothing_written_fails_with_eio(backing, case):
    """Renames refused (EXDEV), the table opened past the page cache (so that the pwrite itself
    returns 0), its write requests answered 0 from the case's on: the write fails with OSError
    EIO naming the caller's file after a request or two answered 0, not GUARD; the table is the
    new rows the copy reached (none, or three requests' worth) followed by the old file's tail,
    its mode kept, and nothing is left beside it."""
    (backing / "table.csv").write_bytes(OLD)
    os.chmod(backing / "table.csv", 0o640)
    whole = NOTHING_WRITTEN[case]
    writes = ([{"path": TABLE, "times": whole}] if whole else []) + [{"path": TABLE, "written": 0, "times": GUARD}]
    with mounted(backing, rename=errno.EXDEV, open={"path": TABLE, "direct_io": True}, write=writes) as fs:
        given = fs / "table.csv"
        raised = None
        try:
            kit_write(given, NEW)
        except OSError as e:
            raised = e
        fs.rules()
        log = fs.log()
    nothing = [e for e in log if e["op"] == "write" and e["path"] == "table.csv" and e.get("written") == 0]
    assert raised is not None and (raised.errno, raised.filename) == (errno.EIO, given), (
        f"the write gave {raised!r} after {len(nothing)} write requests answered 0")
    assert 1 <= len(nothing) <= 2, f"{len(nothing)} write requests answered 0"
    reached = written_in_order(log)
    assert (reached > 0) == (whole > 0), reached
    assert (backing / "table.csv").read_bytes() == NEW[:reached] + OLD[reached:]
    assert stat.S_IMODE(os.stat(backing / "table.csv").st_mode) == 0o640
    assert os.listdir(backing) == ["table.csv"]
