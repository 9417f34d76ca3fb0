"""The kit's writer on a file system of the tests' own (tests/support/fuse.py), whose server
passes every request through to a folder and answers the ones a test picks slowly, with an
error, or only once the test lets them go; beside a plain write of the same path. A request
the writer waits on must leave the rest of the program running (it releases the interpreter
lock while it waits); a look-up interrupted once is asked again, never taken for a refusal;
a file system without folders or renames still gets its table, as a plain write gets it; and a
write looks up no more names than it needs, each a round trip to such a server."""
import errno
import os
import stat
import threading

import pytest
from fuse import mounted

import _kit_selftest as kit

OLD = b"image,label\n"  # twelve bytes: any cut of it shows
NEW = b"image,label\n" + b"".join(b"img_%05d.png,%d\n" % (i, i % 7) for i in range(500))
HIDDEN = r"\.table\.csv\.[0-9a-f]{8}\.[0-9]\.tmp"  # the first slot's hidden folder of table.csv


def kit_write(path, then=None):
    def write(file):
        with open(file, "wb") as f:
            f.write(NEW)
        if then:
            then()
    kit.write_replacing(path, write)


def plain_write(path):
    with open(path, "wb") as f:
        f.write(NEW)


WRITERS = {"kit": kit_write, "plain": plain_write}
EXISTED = pytest.mark.parametrize("existed", [True, False], ids=["over an old table", "a new table"])


@pytest.fixture
def backing(tmp_path):
    folder = tmp_path / "backing"
    folder.mkdir()
    return folder


def old_table(backing, existed=True):
    if existed:
        (backing / "table.csv").write_bytes(OLD)
        os.chmod(backing / "table.csv", 0o640)  # not what the umask gives a new file


def wrote_in_place(log):
    """The requests that wrote the table at its own name: its creation there, an open that cut
    it, a truncation."""
    return [e for e in log if e["path"] == "table.csv" and (e["op"] == "create" or (
        e["op"] == "open" and e["flags"] & os.O_TRUNC) or (e["op"] == "setattr" and "size" in e))]


def failed(log, op, code):
    return [e for e in log if e["op"] == op and e.get("error") == errno.errorcode[code]]


# ----------------------------------------------------------------------------------------
# A request held until another thread of the program lets it go.
# ----------------------------------------------------------------------------------------
# Every kind of request a write of a table makes (the user's own open and write among them)
KINDS = ["lookup", "getattr", "access", "statfs", "ioctl", "opendir", "readdir", "releasedir", "mkdir", "create",
         "open", "getxattr", "listxattr", "setattr", "write", "flush", "release", "fsync", "fsyncdir", "rename",
         "rmdir", "unlink"]
# and those a plain write makes
PLAIN_KINDS = ["lookup", "getattr", "open", "create", "setattr", "write", "flush"]


def surely_made(writer, existed):
    """The kinds each write cannot do without: a row of one of these holds at least one request."""
    if writer == "kit":  # a new file in a hidden folder, flushed, renamed, the folder removed
        return {"lookup", "getattr", "mkdir", "fsync", "rename", "rmdir"}
    return {"lookup", "getattr", "write", "flush", "open" if existed else "create"} | ({"setattr"} if existed else set())


def released_by_the_test(fs, write, kind):
    """Runs `write` in a thread of its own while every request of `kind` is held, and lets each
    go from this thread once the server tells of it: the error the write raised (None), and the
    log entries of the requests held."""
    fs.rules(**{kind: {"hold": True}})
    done, raised = threading.Event(), []

    def run():
        try:
            write()
        except BaseException as e:
            raised.append(e)
        finally:
            done.set()

    writer = threading.Thread(target=run, daemon=True)
    writer.start()
    while not done.is_set():
        entry = fs.held(0.05)
        if entry:
            fs.release(entry["id"])
    writer.join(120)  # a bound that only turns a hang into a failure
    assert not writer.is_alive()
    fs.rules()
    fs.release()  # what the kernel sends in its own time once the write is done (a close's release)
    return (raised or [None])[0], [e for e in fs.log() if e.get("held")]


CASES = [pytest.param(w, k, e, id=f"{w}-{k}-{'old' if e else 'new'}")
         for w, kinds in [("kit", KINDS), ("plain", PLAIN_KINDS)] for e in (True, False) for k in kinds]


@pytest.mark.parametrize("writer, kind, existed", CASES)
def test_another_thread_runs_while_the_write_waits_on_a_request(backing, writer, kind, existed):
    """Each request of one kind is held by the server until the test's main thread, told of it,
    lets it go; a write that holds the interpreter lock while it waits keeps that thread from
    running, and the server lets the request go itself after 20 s (logged "timeout")."""
    old_table(backing, existed)
    with mounted(backing, hold_timeout=20.0) as fs:
        raised, held = released_by_the_test(fs, lambda: WRITERS[writer](fs / "table.csv"), kind)
    assert raised is None
    timed_out = [(e["op"], e["path"]) for e in held if e.get("released") != "test"]
    # (after one such wait the server holds no more: the rest of the write runs on)
    assert not timed_out, f"the main thread could not run while the write waited on {timed_out}"
    if kind in surely_made(writer, existed):
        assert held  # the row held what it names
    assert (backing / "table.csv").read_bytes() == NEW and os.listdir(backing) == ["table.csv"]


# ----------------------------------------------------------------------------------------
# A look-up answered EINTR once.
# ----------------------------------------------------------------------------------------
# What is looked up, and whether the answer EINTR comes from the start of the write or only
# once the user's write has written its file.
INTERRUPTED = {
    "the table, at the look": (r"table\.csv", "from the start"),
    "the hidden folder, made": (HIDDEN, "from the start"),
    "the new file, once written": (HIDDEN + r"/table\.csv", "once written"),
    "the table, before the rename": (r"table\.csv", "once written"),
    "the hidden folder, removed": (HIDDEN, "once written"),
}


@pytest.mark.parametrize("case", INTERRUPTED)
@EXISTED
def test_a_look_up_interrupted_once_is_asked_again(backing, case, existed):
    """The write ends with the new table, the old one's mode and nothing left beside it; the
    table itself is never made, opened to be cut or cut short at its own name (the old twelve
    bytes stay whole until the new file takes the name)."""
    path, when = INTERRUPTED[case]
    rule = {"path": path, "error": errno.EINTR, "times": 1}
    old_table(backing, existed)
    with mounted(backing, **({"lookup": rule} if when == "from the start" else {})) as fs:
        kit_write(fs / "table.csv", then=(lambda: fs.rules(lookup=rule)) if when == "once written" else None)
        log = fs.log()
    assert failed(log, "lookup", errno.EINTR)  # the row reached what it names
    assert not wrote_in_place(log)
    assert os.listdir(backing) == ["table.csv"]
    assert (backing / "table.csv").read_bytes() == NEW
    if existed:
        assert stat.S_IMODE(os.stat(backing / "table.csv").st_mode) == 0o640


@EXISTED
def test_the_log_tells_a_write_in_place(backing, existed):
    """What the test above looks for is there when the table is written in place: a plain write."""
    old_table(backing, existed)
    with mounted(backing) as fs:
        plain_write(fs / "table.csv")
        assert wrote_in_place(fs.log())


@pytest.mark.parametrize("interrupted", ["fallocate", "setattr"], ids=["the room taken", "the cut to its length"])
def test_a_copy_into_a_table_that_cannot_be_renamed_over_goes_on_after_an_interrupt(backing, interrupted):
    """The table a mount stands on (the rename EBUSY) gets the new bytes copied into it; a step
    of that copy answered EINTR once is taken again, and the write ends with the new table."""
    old_table(backing)
    rules = {"rename": errno.EBUSY, interrupted: {"path": r"table\.csv", "error": errno.EINTR, "times": 1}}
    with mounted(backing, **rules) as fs:
        kit_write(fs / "table.csv")
        log = fs.log()
    assert failed(log, "rename", errno.EBUSY) and failed(log, interrupted, errno.EINTR)
    assert (backing / "table.csv").read_bytes() == NEW and os.listdir(backing) == ["table.csv"]


# ----------------------------------------------------------------------------------------
# A file system that refuses a step.
# ----------------------------------------------------------------------------------------
# (EPERM, a folder that takes no new entry, is written in place already: the row to compare with)
CODES = {"ENOSYS": errno.ENOSYS, "EOPNOTSUPP": errno.EOPNOTSUPP, "EPERM": errno.EPERM}
REFUSED = [pytest.param(op, code, id=f"{op}-{name}") for op in ("mkdir", "rename") for name, code in CODES.items()]


@pytest.mark.parametrize("op, code", REFUSED)
@EXISTED
@pytest.mark.parametrize("writer", WRITERS)
def test_a_file_system_that_refuses_folders_or_renames_gets_the_table_in_place(backing, writer, existed, op, code):
    """Every mkdir (or every rename) refused: the write returns, the table holds the new bytes,
    as a plain write leaves it, and nothing is left beside it."""
    old_table(backing, existed)
    with mounted(backing, **{op: code}) as fs:
        WRITERS[writer](fs / "table.csv")
        log = fs.log()
    if writer == "kit":
        assert failed(log, op, code)  # it tried what the row refuses
    assert (backing / "table.csv").read_bytes() == NEW and os.listdir(backing) == ["table.csv"]


# ----------------------------------------------------------------------------------------
# The names a write looks up.
# ----------------------------------------------------------------------------------------
@pytest.mark.parametrize("writer", WRITERS)
def test_a_write_looks_up_only_the_names_it_needs(backing, writer):
    """One write of an old table in a folder of nothing else: the names looked up that do not
    exist are at most a few (the hidden folder's, the new file's, a check or two), not every
    slot a hidden folder could take: on a file system over a network each is a round trip."""
    old_table(backing)
    with mounted(backing) as fs:
        WRITERS[writer](fs / "table.csv")
        missing = [e["path"] for e in fs.log() if e["op"] == "lookup" and e.get("error") == "ENOENT"]
    assert len(missing) <= 4, missing
