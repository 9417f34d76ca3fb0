"""The kit's writer while something moves under it: the working folder changed by another
thread between the look at the path and the rename, the target renamed away (once, and over and
over while readers read it), a second program saving the file a dangling link names while a
write through the link fails, the folder a dangling link passes swapped for a link, two writes
copying into one bind-mounted file at once, and an interrupt right after the hidden folder is
taken. Each moment is chosen by a hook in a Python call the writer makes, so that no timing
decides it; where threads race freely, the test asserts what every run holds."""
import contextlib
import errno
import json
import os
import shutil
import stat
import subprocess
import sys
import threading

import pytest
from mounts import mount_namespace
from seam import ANY, Fault, faults
from writes import SCRATCH, Writer, names

import _kit_selftest as kit

USER, OWN_GROUP = 4321, 4343  # another owner's file


# ----------------------------------------------------------------------------------------
# The working folder moved by another thread at each Python call of the write in turn.
# ----------------------------------------------------------------------------------------
# The os functions the writer calls (and those they call in turn), by their module's attributes.
OS_CALLS = ("fspath", "fsencode", "fsdecode", "getcwd", "open", "close", "mkdir", "rmdir", "remove", "unlink",
            "replace", "rename", "stat", "lstat", "fstat", "fsync", "chmod", "chown", "listxattr", "getxattr",
            "setxattr", "removexattr", "pathconf", "urandom", "scandir", "listdir", "access", "readlink")
PATH_CALLS = ("join", "basename", "dirname", "split", "isabs", "abspath", "realpath", "lexists", "exists", "isfile",
              "isdir", "samestat", "samefile")


class Moments:
    """Counts this thread's calls of OS_CALLS and PATH_CALLS; just before the call numbered `at`
    (from 1; None: never) runs `act` once."""

    def __init__(self, monkeypatch, act, at=None):
        self.calls, self.at, self.fired, busy = 0, at, False, [False]
        me = threading.get_ident()

        def hooked(real):
            def call(*args, **kwargs):
                if threading.get_ident() == me and not busy[0]:
                    self.calls += 1
                    if self.calls == self.at:
                        busy[0] = True
                        try:
                            act()
                        finally:
                            busy[0] = False
                        self.fired = True
                return real(*args, **kwargs)
            return call
        for module, calls in ((os, OS_CALLS), (os.path, PATH_CALLS)):
            for name in calls:
                if hasattr(module, name):
                    monkeypatch.setattr(module, name, hooked(getattr(module, name)))


def status(path):
    s = os.lstat(path)
    return {"content": open(path, "rb").read(), "inode": s.st_ino, "uid": s.st_uid, "mode": stat.S_IMODE(s.st_mode)}


def described(now, was):
    """What became of a file (its status() before and after), briefly."""
    content = "unchanged" if now["content"] == was["content"] else f"now {now['content']!r}"
    return (f"{content}, {'the same' if now['inode'] == was['inode'] else 'a new'} file, uid {now['uid']}, "
            f"mode {oct(now['mode'])}")


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="only root gives a file away")
def test_a_working_folder_moved_by_another_thread_at_any_moment_leaves_another_owner_s_file_its_own(here,
                                                                                                  monkeypatch):
    """`table.csv` in a/ is the process's own, in b/ another user's, mode 0666. The write of
    "table.csv" begins in a/; another thread moves the working folder to b/ at each of the
    write's Python calls in turn. The new bytes land whole in one of the files: a's replaced,
    or b's written in place; b's file stays its owner's, of its mode, the same file."""
    new = b"the new table"

    def prepare():
        os.chdir(here)
        for folder in ("a", "b"):
            shutil.rmtree(folder, ignore_errors=True)
            os.mkdir(folder)
        open("a/table.csv", "wb").write(b"a's table")
        os.chmod("a/table.csv", 0o644)
        open("b/table.csv", "wb").write(b"b's table")
        os.chown("b/table.csv", USER, OWN_GROUP)
        os.chmod("b/table.csv", 0o666)
        os.chdir("a")
        return status(here / "a/table.csv"), status(here / "b/table.csv")

    def move():  # another thread's chdir, waited for
        mover = threading.Thread(target=os.chdir, args=(str(here / "b"),))
        mover.start()
        mover.join()

    def outcome(a, b):
        a_now, b_now = status(here / "a/table.csv"), status(here / "b/table.csv")
        left = names(here / "a") + names(here / "b")
        if left != ["table.csv", "table.csv"]:
            return f"left: {left}"
        if a_now["content"] == new and a_now["inode"] != a["inode"] and b_now == b:
            return "replaced in a"
        if b_now == {**b, "content": new} and a_now == a:
            return "written in place in b"
        return "; ".join(f"{name}: {described(now, was)}" for name, now, was in (("a", a_now, a), ("b", b_now, b)))

    kit.write_replacing("table.csv", Writer())  # every module the writer imports, imported
    before = prepare()
    with monkeypatch.context() as m:
        counted = Moments(m, move)
        kit.write_replacing("table.csv", Writer(new))
    assert outcome(*before) == "replaced in a"  # no move: the process's own file replaced
    outcomes = {}
    for at in range(1, counted.calls + 1):
        before = prepare()
        with monkeypatch.context() as m:
            moment = Moments(m, move, at)
            try:
                kit.write_replacing("table.csv", Writer(new))
                error = None
            except OSError as e:
                error = f"raised {errno.errorcode.get(e.errno)} ({e.filename})"
        # up to that call the write runs as without a move, so every moment is reached
        outcomes[at] = error or (outcome(*before) if moment.fired else "not reached")
    os.chdir(here)
    wrong = {at: o for at, o in outcomes.items() if o not in ("replaced in a", "written in place in b")}
    first = next(iter(wrong.values()), None)
    assert not wrong, f"{len(wrong)} of {len(outcomes)} moments (calls {sorted(wrong)}); the first: {first}"


# ----------------------------------------------------------------------------------------
# A failed write through a dangling link removes only the file it made.
# ----------------------------------------------------------------------------------------
# Saves table.csv whole, as another program saves a file: a part renamed over it.
SECOND_PROGRAM = ("import os; open('table.csv.part', 'wb').write(b\"the second program's table\"); "
                  "os.replace('table.csv.part', 'table.csv')")


def second_program():
    subprocess.run([sys.executable, "-c", SECOND_PROGRAM], check=True, timeout=60)


class HalfWriter:
    """Writes `first` to the file it is handed (None: touches no file, only records its call),
    then runs `meanwhile`, then raises `fail` or writes `rest`."""

    def __init__(self, first, meanwhile=None, fail=None, rest=b""):
        self.first, self.meanwhile, self.fail, self.rest, self.paths = first, meanwhile, fail, rest, []

    def __call__(self, path):
        self.paths.append(path)
        if self.first is None:
            return
        with open(path, "wb") as f:
            f.write(self.first)
            f.flush()
            if self.meanwhile:
                self.meanwhile()
            if self.fail:
                raise self.fail
            f.write(self.rest)


# view.csv -> table.csv, which is missing: (what the writer writes first, what happens then,
# the error the write ends with, what is then beside the link). A writer that wrote nothing
# fails too: nothing took the name.
DANGLING = {
    "a second program saves the file meanwhile": (b"half a tab", second_program, errno.ENOSPC,
                                                  {"table.csv": b"the second program's table"}),
    "nothing else happens": (b"half a tab", None, errno.ENOSPC, {}),
    "the writer writes nothing": (None, None, errno.ENOENT, {}),
    "the write succeeds": (b"the new ", None, None, {"table.csv": b"the new table"}),
}


@pytest.mark.parametrize("case", DANGLING)
def test_a_write_through_a_dangling_link_removes_only_what_it_made(here, case):
    first, meanwhile, error, expected = DANGLING[case]
    os.symlink("table.csv", "view.csv")
    write = HalfWriter(first, meanwhile, OSError(errno.ENOSPC, "No space left on device") if error == errno.ENOSPC
                       else None, rest=b"table")
    if error:
        with pytest.raises(OSError) as raised:
            kit.write_replacing("view.csv", write)
        assert raised.value.errno == error  # the writer's own error reaches the caller
    else:
        kit.write_replacing("view.csv", write)
    assert len(write.paths) == 1 and os.readlink("view.csv") == "table.csv"
    assert names() == sorted(["view.csv", *expected])
    assert {name: open(name, "rb").read() for name in expected} == expected


def test_a_failed_write_through_a_dangling_link_leaves_the_file_a_swapped_folder_leads_to(here):
    """link.csv -> mine/t.csv, mine/ an empty folder of the writer's; while the write runs, mine/
    is renamed away and a link to victim/ takes its name: the failure removes nothing there."""
    os.mkdir("mine")
    os.mkdir("victim")
    open("victim/t.csv", "wb").write(b"the victim's table")
    victim = status("victim/t.csv")
    os.symlink("mine/t.csv", "link.csv")

    def swap():
        os.rename("mine", "mine.away")
        os.symlink("victim", "mine")

    with pytest.raises(OSError) as raised:
        kit.write_replacing("link.csv", HalfWriter(b"half a tab", swap, OSError(errno.ENOSPC, "No space left")))
    assert raised.value.errno == errno.ENOSPC
    assert names("victim") == ["t.csv"] and status("victim/t.csv") == victim
    assert names() == ["link.csv", "mine", "mine.away", "victim"] and os.readlink("mine") == "victim"


# ----------------------------------------------------------------------------------------
# The target renamed away while the write runs.
# ----------------------------------------------------------------------------------------
def test_a_target_renamed_away_during_the_write_leaves_its_name_to_the_new_file(here):
    """An old file that is gone has nothing to give the new one: the new one takes the name, and
    the old one keeps its new name."""
    open("t.csv", "wb").write(b"the old table")
    os.chmod("t.csv", 0o640)

    def writer(path):
        open(path, "wb").write(b"the new table")
        os.rename("t.csv", "u.csv")

    kit.write_replacing("t.csv", writer)
    assert names() == ["t.csv", "u.csv"]
    assert open("t.csv", "rb").read() == b"the new table" and open("u.csv", "rb").read() == b"the old table"


def test_readers_of_a_target_renamed_back_and_forth_see_only_whole_tables(here):
    """A thread renames t.csv to u.csv and back while 300 writes of t.csv run and a reader reads
    t.csv: every table the reader gets is one whole table, and no write fails."""
    tables = [b"%04d," % i * 300 for i in range(300)]  # 1500 bytes each, each its own
    old = b"old," * 400
    open("t.csv", "wb").write(old)
    whole = set(tables) | {old}
    t, u = str(here / "t.csv"), str(here / "u.csv")
    stop, wrong, reads = threading.Event(), [], [0]

    def rename_back_and_forth():
        while not stop.is_set():
            for source, target in ((t, u), (u, t)):
                try:
                    os.rename(source, target)
                except FileNotFoundError:
                    pass

    def read():
        while not stop.is_set():
            try:
                with open(t, "rb") as f:
                    got = f.read()
            except FileNotFoundError:
                continue
            reads[0] += 1
            if got not in whole:
                wrong.append(len(got))

    threads = [threading.Thread(target=rename_back_and_forth), threading.Thread(target=read)]
    switching = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # threads take turns often, between any two steps of a write
    failed = []
    try:
        for thread in threads:
            thread.start()
        for table in tables:
            try:
                kit.write_replacing("t.csv", lambda path, table=table: open(path, "wb").write(table))
            except OSError as e:
                failed.append(f"{errno.errorcode.get(e.errno)} ({e.filename})")
    finally:
        stop.set()
        for thread in threads:
            thread.join()
        sys.setswitchinterval(switching)
    left = names()
    for name in left:  # and what the renames left, at rest
        assert open(name, "rb").read() in whole, name
    assert not failed and not wrong, (f"{len(failed)} of {len(tables)} writes raised {sorted(set(failed))}; "
                                      f"{len(wrong)} of {reads[0]} reads got no whole table "
                                      f"(sizes {sorted(set(wrong))})")
    assert set(left) <= {"t.csv", "u.csv"} and left, left


# ----------------------------------------------------------------------------------------
# Two writes copying into one bind-mounted file at once.
# ----------------------------------------------------------------------------------------
# A file of a small tmpfs bind-mounted over work/labels.csv, in a mount namespace of the test's
# own; in each round two threads write it through the kit, a long table (three of the copy's
# 1 MB pieces) and a short one. The short write starts once the long one's folder is taken (so
# that neither write's clean-up meets the other's folder half made); the long one's open of the
# mounted file for its copy waits until the short one waits for its turn to copy (or, where the
# short one came to its copy first, has ended), so that both copies run at once. Prints what the
# file was after each round.
TWO_COPIES = r"""
import json, os, subprocess, sys, threading, time
import _kit_selftest as kit
from seam import Seam
rounds = int(sys.argv[1])
os.mkdir("disk"), os.mkdir("work")
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", "disk"]).returncode:
    sys.exit(77)
open("disk/labels.csv", "wb").write(b"old")
open("work/labels.csv", "wb").close()
if subprocess.run(["mount", "--bind", "disk/labels.csv", "work/labels.csv"]).returncode:
    sys.exit(77)
tables = {"long": b"L" * 3000000, "short": b"s" * 5000}
mine = threading.local()


def looking(call, name):
    if call == "mkdir" and name.endswith(".copy.tmp") and getattr(mine, "late", False) \
            and os.path.isdir(os.path.join("work", name)):
        waiting.set()  # the short write's copy waits for the long one's
    if call == "rename":
        mine.refused = True  # the mount point's rename, which the kernel refuses: the copy comes next
    if call == "open" and name == "labels.csv" and getattr(mine, "refused", False) and not getattr(mine, "met", False):
        mine.met = True  # the target's open for the copy
        met.append(threading.get_ident())
        for _ in range(60000):  # the short one waits for its turn (or, first at it, is done)
            if mine.late or waiting.is_set() or done.is_set():
                break
            time.sleep(0.001)


sys._wendrel_writer_seam = Seam(on_call=looking)
outcomes = []
for _ in range(rounds):
    open("disk/labels.csv", "wb").write(b"old")
    waiting, done, failed, taken, met = threading.Event(), threading.Event(), [], threading.Event(), []

    def write(table, late):
        mine.late = late

        def writer(path):
            taken.set()
            open(path, "wb").write(table)
        try:
            kit.write_replacing("work/labels.csv", writer)
        except BaseException as e:
            failed.append(repr(e))
            taken.set()
        if late:
            done.set()

    writers = [threading.Thread(target=write, args=(tables["long"], False)),
               threading.Thread(target=write, args=(tables["short"], True))]
    writers[0].start()
    taken.wait()
    writers[1].start()
    for w in writers:
        w.join()
    got = open("disk/labels.csv", "rb").read()
    outcomes.append({"failed": failed, "met": len(met),
                     "table": {v: k for k, v in tables.items()}.get(got, f"{len(got)} bytes, mixed"),
                     "left": sorted(os.listdir("work"))})
print(json.dumps(outcomes))
"""


def test_two_writes_copying_into_one_bind_mounted_file_at_once_leave_one_whole_table(here):
    command = mount_namespace()
    if command is None:
        pytest.skip("no mount namespace here")
    rounds = 20
    run = subprocess.run(command + [sys.executable, "-c", TWO_COPIES, str(rounds)], capture_output=True, text=True,
                         timeout=120)
    if run.returncode == 77:
        pytest.skip("no tmpfs or bind mount here")
    assert run.returncode == 0, run.stderr[-3000:]
    outcomes = json.loads(run.stdout)
    # both copies met in every round, and each round left one whole table and nothing beside it
    wrong = [o for o in outcomes
             if (o["failed"], o["met"], o["table"] in ("long", "short"), o["left"]) != ([], 2, True, ["labels.csv"])]
    assert not wrong, f"{len(wrong)} of {rounds} rounds: {wrong[:3]}"


# ----------------------------------------------------------------------------------------
# An interrupt right after the hidden folder is taken.
# ----------------------------------------------------------------------------------------
def interrupted_at_the_join(monkeypatch, interrupted):
    """At the join of the taken folder's path and the file's name: the new file's path."""
    real_join = os.path.join

    def join(first, *rest):
        if not interrupted and rest == ("table.csv",) and SCRATCH.match(os.path.basename(os.fsdecode(first))) \
                and os.path.isdir(first):
            interrupted.append(first)
            raise KeyboardInterrupt
        return real_join(first, *rest)
    monkeypatch.setattr(os.path, "join", join)
    return contextlib.nullcontext()


def interrupted_once_the_folder_is_open(monkeypatch, interrupted):
    """At the writer's first call after its open of the folder it made."""
    fault = Fault(ANY, KeyboardInterrupt, after=("open", SCRATCH), times=1)
    fault.fired = interrupted  # the call it stopped
    return faults(fault)


@pytest.mark.parametrize("interrupt", [interrupted_at_the_join, interrupted_once_the_folder_is_open])
def test_an_interrupt_right_after_the_folder_is_taken_leaves_nothing_and_lets_its_lock_go(here, monkeypatch,
                                                                                          interrupt):
    open("table.csv", "wb").write(b"the last table")
    interrupted = []
    with monkeypatch.context() as m, interrupt(m, interrupted):
        with pytest.raises(KeyboardInterrupt):
            kit.write_replacing("table.csv", Writer())
    assert interrupted and names() == ["table.csv"] and open("table.csv", "rb").read() == b"the last table"
    write = Writer()
    kit.write_replacing("table.csv", write)  # the folder's lock was let go: its slot is free again
    assert SCRATCH.match(os.path.basename(os.path.dirname(write.reached[0])))["slot"] == "0"
    assert names() == ["table.csv"] and open("table.csv", "rb").read() == b"the new file"
