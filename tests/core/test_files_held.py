"""The kit's writer beside a plain write while the folder it writes in moves or changes under
it: the target's folder renamed (and a link to another folder put in its place) at each step of
the write; a second write, paused half-way in the folder that then takes the first one's name; a
relative name too long to be made absolute while the working folder changes; a working folder
the process reaches only from itself; another program's chmod or chown of the file while it is
written; a kernel file bound onto a file of a plain folder; and a Ctrl-C while the write cleans
up. A plain write opens its name once and writes what it opened: the writer ends at least as
well. Each moment is chosen by a hook (a step of the write, a pause in the user's write);
where threads race freely, the test asserts what every run holds."""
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
from steps import Steps, open_descriptors
from writes import SCRATCH, names

import _kit_selftest as kit

USER, OWN_GROUP, LAB = 4321, 4343, 4242  # a user other than root, its group, a group it is in
ROOT = hasattr(os, "geteuid") and os.geteuid() == 0

OLD = b"image,label\nold.png,0\n"
NEW = b"image,label\n" + b"".join(b"img_%05d.png,%d\n" % (i, i % 7) for i in range(2000))


def rows(name, count):
    """A table of `count` lines that tells itself from any other (and half of it from the whole)."""
    return b"".join(b"%s,%04d\n" % (name.encode(), i) for i in range(count))


def beside(file):
    """The folder (device, inode) beside which the file a write was handed is written: its own
    folder, or the one that holds it where that is a hidden folder (told by the entries of the
    folder above, whatever name the file was handed by)."""
    folder = os.path.dirname(file) or "."
    own, above = os.stat(folder), os.path.join(folder, os.pardir)
    with os.scandir(above) as entries:
        hidden = any(SCRATCH.match(e.name) and e.inode() == own.st_ino for e in entries)
    s = os.stat(above) if hidden else own
    return s.st_dev, s.st_ino


def identity(path):
    s = os.stat(path)
    return s.st_dev, s.st_ino


# The moments inside the user's write: before it opens its file, with half of the table
# written, once it closed the file.
IN_THE_WRITE = ("before it writes", "while it writes", "after it writes")


class TableWriter:
    """The user's write: writes `table` to the file it is handed, in two halves, and runs `act`
    at `moment` (one of IN_THE_WRITE; None: never). `called` tells whether it ran; `where`, the
    folder beside which its file is written, as it was when it began (None: not known). Where
    `steps` (a Steps) is given, `steps.started` is its count of calls when the write began."""

    def __init__(self, table=NEW, act=None, moment=None, steps=None):
        self.table, self.act, self.moment, self.steps = table, act, moment, steps
        self.called, self.where = False, None

    def at(self, moment):
        if moment == self.moment:
            self.act()

    def __call__(self, file):
        if self.steps is not None and not self.called:
            self.steps.started = self.steps.calls
        self.called = True
        try:
            self.where = beside(file)
        except OSError:
            pass
        self.at("before it writes")
        half = len(self.table) // 2
        with open(file, "wb") as f:
            f.write(self.table[:half])
            f.flush()
            self.at("while it writes")
            f.write(self.table[half:])
        self.at("after it writes")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def told(content, tables):
    """Which of `tables` (name: bytes) `content` is, briefly."""
    if content is None:
        return "none"
    return next((name for name, table in tables.items() if table == content), f"{len(content)} bytes")


def hidden_in(*folders):
    """The hidden folders left in `folders` (those that exist), by their path."""
    return [os.path.join(folder, n) for folder in map(str, folders) if os.path.isdir(folder)
            for n in os.listdir(folder) if SCRATCH.match(n)]


def hidden_descriptors():
    """Where the descriptors of this process that lead into a hidden folder lead (removed or not)."""
    return sorted(target for target in open_descriptors().values()
                  if any(SCRATCH.match(part.removesuffix(" (deleted)")) for part in target.split("/")))


def sweep(monkeypatch, run, act, from_the_write=False):
    """`run(act, moment, steps)` with `act` at each of IN_THE_WRITE, and with `act` before each
    Python call of the write in turn (the calls of a run without `act`, from 1, or from the first
    once the user's write began where `from_the_write`): what each run returned, by moment (the
    moment's name or the call's number; "not reached" where `act` never ran), and the number of
    the last call made before the user's write began."""
    with monkeypatch.context() as m:
        counted = Steps(m)
        run(None, None, counted)
    assert counted.started is not None, "the write never ran the user's write"
    outcomes = {moment: run(act, moment, None) for moment in IN_THE_WRITE}
    for at in range(counted.started + 1 if from_the_write else 1, counted.calls + 1):
        with monkeypatch.context() as m:
            steps = Steps(m, act, at)
            outcome = run(None, None, steps)
        outcomes[at] = outcome if steps.fired else "not reached"
    return outcomes, counted.started


def wrong_of(outcomes, allowed):
    """The moments whose outcome is not allowed (`allowed(moment)`: the outcomes allowed there),
    and a summary of them."""
    wrong = {moment: o for moment, o in outcomes.items() if o not in allowed(moment)}
    first = next(iter(wrong.items()), None)
    return wrong, f"{len(wrong)} of {len(outcomes)} moments ({list(wrong)}); the first: {first}"


# ----------------------------------------------------------------------------------------
# The folder renamed while its table is written (`mv run1 run1.done`).
# ----------------------------------------------------------------------------------------
# What takes the old name once the folder is renamed: nothing, or a link to another folder.
MOVES = {"renamed": False, "renamed, a link to another folder in its place": True}


@pytest.mark.parametrize("move", MOVES)
@pytest.mark.parametrize("old", [True, False], ids=["over an old table", "a new table"])
@pytest.mark.parametrize("name", ["absolute", "relative"])
def test_a_folder_renamed_during_the_write_gets_the_whole_table_at_its_new_place(here, monkeypatch, name, old,
                                                                                 move):
    """run1/labels.csv is written while run1 is renamed run1.done, at each step of the write in
    turn: the write succeeds with the new table whole in run1.done, as a plain write leaves it,
    nothing at the old name and no hidden folder anywhere. Only where the rename came before
    the user's write began (before the writer's look, perhaps) may the write do instead what a
    plain write of the old name does then: fail with ENOENT, or write the folder the link leads
    to; and only where the user's write was handed no file beside the moved folder."""
    linked = MOVES[move]
    path = str(here / "run1" / "labels.csv") if name == "absolute" else os.path.join("run1", "labels.csv")
    others = b"image,label\nanother run's table\n"
    tables = {"the new table": NEW, "the old table": OLD, "the other folder's table": others}
    was, folders = OLD if old else None, {}

    def prepare():
        os.chdir(here)
        for folder in ("run1", "run1.done", "other"):
            if os.path.islink(folder):
                os.remove(folder)
            elif os.path.exists(folder):
                shutil.rmtree(folder)
        os.mkdir("run1")
        os.mkdir("other")
        folders.update(run1=identity("run1"), other=identity("other"))
        if old:
            open("run1/labels.csv", "wb").write(OLD)
        open("other/labels.csv", "wb").write(others)

    def move_it():
        os.rename(here / "run1", here / "run1.done")
        if linked:
            os.symlink("other", here / "run1")

    def outcome(error, write):
        done, other = read(here / "run1.done/labels.csv"), read(here / "other/labels.csv")
        hidden = hidden_in(here, here / "run1.done", here / "other")
        at_the_old_name = os.path.lexists(here / "run1") and not linked
        if (error, done, other, hidden, at_the_old_name) == (None, NEW, others, [], False):
            return "moved"
        # the user's write handed no file beside the moved folder (or never run): the writer
        # looked once the folder was gone, and found what a plain write finds there
        if not hidden and done == was and write.where != folders["run1"] and (
                (not linked and error == "ENOENT" and other == others) or
                (linked and error is None and other == NEW and write.where == folders["other"])):
            return "as a plain write after the rename"
        return (f"{'raised ' + error if error else 'returned'}; run1.done/labels.csv: {told(done, tables)}, "
                f"other/labels.csv: {told(other, tables)}, hidden folders left: {hidden}")

    def run(act, moment, steps):
        prepare()
        write = TableWriter(NEW, act, moment, steps)
        try:
            with steps or contextlib.nullcontext():
                kit.write_replacing(path, write)
            error = None
        except OSError as e:
            error = errno.errorcode.get(e.errno, str(e.errno))
        return outcome(error, write)

    # a plain write: renamed while it writes, the table is whole at the folder's new place
    prepare()
    TableWriter(NEW, move_it, "while it writes")(path)
    assert outcome(None, TableWriter()) == "moved"
    outcomes, started = sweep(monkeypatch, run, move_it)
    wrong, summary = wrong_of(outcomes, lambda moment: ("moved", "as a plain write after the rename")
                              if isinstance(moment, int) and moment <= started else ("moved",))
    assert not wrong, summary
    assert hidden_descriptors() == []


class PausedWrite:
    """A write of `path` through the kit in another thread, stopped inside its user's write with
    half of `table` written until finish() lets it go on: finish() returns what it raised."""

    def __init__(self, path, table):
        self.reached, self.go, self.failed = threading.Event(), threading.Event(), []

        def writer(file):
            half = len(table) // 2
            with open(file, "wb") as f:
                f.write(table[:half])
                f.flush()
                self.reached.set()
                self.go.wait(60)
                f.write(table[half:])

        def run():
            try:
                kit.write_replacing(path, writer)
            except BaseException as e:
                self.failed.append(repr(e))
                self.reached.set()
        self.thread = threading.Thread(target=run, daemon=True)  # a failed test ends all the same
        self.thread.start()
        assert self.reached.wait(60) and not self.failed, self.failed

    def finish(self):
        self.go.set()
        self.thread.join(60)
        return self.failed


def test_a_folder_renamed_away_and_another_put_in_its_place_leaves_each_write_its_own_table(here, monkeypatch):
    """Write 1 of run1/t.csv; meanwhile run1 is renamed run1.done and other/ renamed run1, where
    write 2 of other/t.csv stands paused with half its table written. Write 1 ends with its whole
    table in run1.done; write 2, let go once write 1 returned, with its own in the folder now
    named run1, which until then holds the other folder's old table, never half a table. Both
    succeed and leave no hidden folder. The swap comes inside write 1's user's write, and before
    each of write 1's calls after it began."""
    first, second = rows("first", 100), rows("second", 100)
    tables = {"the first table": first, "the second table": second, "half the second table": second[:len(second) // 2],
              "run1's old table": b"run1's old table\n", "other's old table": b"other's old table\n"}

    def prepare():
        os.chdir(here)
        for folder in ("run1", "run1.done", "other"):
            if os.path.exists(folder):
                shutil.rmtree(folder)
        os.mkdir("run1")
        os.mkdir("other")
        open("run1/t.csv", "wb").write(tables["run1's old table"])
        open("other/t.csv", "wb").write(tables["other's old table"])

    def swap():
        os.rename(here / "run1", here / "run1.done")
        os.rename(here / "other", here / "run1")

    def run(act, moment, steps):
        prepare()
        paused = PausedWrite(str(here / "other/t.csv"), second)
        try:
            with steps or contextlib.nullcontext():
                kit.write_replacing("run1/t.csv", TableWriter(first, act, moment, steps))
            error = None
        except OSError as e:
            error = errno.errorcode.get(e.errno, str(e.errno))
        finally:
            meanwhile = told(read(here / "run1/t.csv"), tables)
            failed = paused.finish()
        done, now = told(read(here / "run1.done/t.csv"), tables), told(read(here / "run1/t.csv"), tables)
        hidden = hidden_in(here, here / "run1", here / "run1.done")
        if (error, failed, meanwhile, done, now, hidden) == (None, [], "other's old table", "the first table",
                                                             "the second table", []):
            return "each its own"
        return (f"write 1 {'raised ' + error if error else 'returned'}, write 2 {failed or 'returned'}; "
                f"run1/t.csv once write 1 returned: {meanwhile}; then run1.done/t.csv: {done}, run1/t.csv: "
                f"{now}, hidden folders left: {hidden}")

    # two plain writes: each one's table lands whole in its own folder, whatever its name by then
    prepare()
    with open("run1/t.csv", "wb") as one, open("other/t.csv", "wb") as two:
        two.write(second[:len(second) // 2])
        two.flush()
        swap()
        one.write(first)
        one.close()
        two.write(second[len(second) // 2:])
    assert (read(here / "run1.done/t.csv"), read(here / "run1/t.csv")) == (first, second)
    # the writer: the swap comes once write 1's user's write began (write 1 looked before it)
    outcomes, _ = sweep(monkeypatch, run, swap, from_the_write=True)
    wrong, summary = wrong_of(outcomes, lambda moment: ("each its own",))
    assert not wrong, summary
    assert hidden_descriptors() == []


# ----------------------------------------------------------------------------------------
# A relative name whose absolute form is too long for a system call, while the working folder
# changes: two trees of the same layout, A/ and B/, the working folder moved between them.
# ----------------------------------------------------------------------------------------
def long_relative_name(cwd):
    """The relative name of t.csv deep in folders, whose absolute form from `cwd` passes
    PATH_MAX less 16 (the room of the shortest hidden folder's name), though the name itself,
    with its hidden folder and file in it, fits under PATH_MAX."""
    length, parts = 4096 - 30 - len("/t.csv"), []
    while length > 0:
        parts.append("d" * min(200, length))
        length -= len(parts[-1]) + 1
    name = "/".join(parts) + "/t.csv"
    hidden_file = os.path.join(os.path.dirname(name), ".t.csv.01234567.0.tmp", "t.csv")
    assert len(os.fsencode(os.path.join(cwd, name))) + 16 >= 4096 and len(os.fsencode(hidden_file)) < 4096
    return name


class Trees:
    """A/ and B/ in `here`, each with the same deep tree and an old t.csv at its foot, reached by
    the name from either: each foot held open, so that it is read without the name."""

    def __init__(self, here):
        self.sides = {"A": str(here / "A"), "B": str(here / "B")}
        self.name = long_relative_name(self.sides["A"])
        self.old = {side: b"%s's old table\n" % side.encode() for side in self.sides}
        self.feet = {}
        for side, root in self.sides.items():
            os.mkdir(root)
            os.chdir(root)
            os.makedirs(os.path.dirname(self.name))
            self.feet[side] = os.open(os.path.dirname(self.name), os.O_RDONLY | os.O_DIRECTORY)
        self.restore()

    def restore(self, clear=True):
        """Each side's old table back, no hidden folder (where `clear`), the working folder in A."""
        for side, foot in self.feet.items():
            for n in os.listdir(foot) if clear else ():
                if SCRATCH.match(n):
                    shutil.rmtree(n, dir_fd=foot)
            fd = os.open("t.csv", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, dir_fd=foot)
            os.write(fd, self.old[side])
            os.close(fd)
        os.chdir(self.sides["A"])

    def table(self, side):
        fd = os.open("t.csv", os.O_RDONLY, dir_fd=self.feet[side])
        with open(fd, "rb") as f:
            return f.read()

    def hidden(self):
        """The hidden folders left at each side's foot, where there are any."""
        found = {side: [n for n in os.listdir(foot) if SCRATCH.match(n)] for side, foot in self.feet.items()}
        return {side: left for side, left in found.items() if left}

    def where(self, table):
        """Where `table` landed: "A" or "B" where it is whole there and the other side keeps its
        old table, else what each side holds."""
        got = {side: self.table(side) for side in self.sides}
        for side, other in (("A", "B"), ("B", "A")):
            if got[side] == table and got[other] == self.old[other]:
                return side
        return ", ".join(f"{side}: {told(got[side], {'the table': table, 'the old table': self.old[side]})}"
                         for side in self.sides)

    def identity(self, side):
        s = os.fstat(self.feet[side])
        return s.st_dev, s.st_ino

    def close(self):
        for foot in self.feet.values():
            os.close(foot)


@pytest.fixture
def trees(here):
    made = Trees(here)
    yield made
    os.chdir(here)
    made.close()


def in_another_thread(call, *args):
    """call(*args) in another thread, waited for: another thread's chdir moves this one's too."""
    mover = threading.Thread(target=call, args=args)
    mover.start()
    mover.join()


def test_a_relative_name_too_long_to_make_absolute_lands_where_it_led_when_the_write_began(trees, monkeypatch):
    """The working folder moves from A to B (another thread's chdir) at each step of the write
    in turn: the new table lands whole in one side's t.csv, the other's old table stays, and no
    write fails or leaves a hidden folder; in A wherever the move came once the user's write
    began, as a plain write's open fixed it; in B only where the user's write was handed a file
    beside B's folder."""
    def move():
        in_another_thread(os.chdir, trees.sides["B"])

    def run(act, moment, steps):
        trees.restore()
        write = TableWriter(NEW, act, moment, steps)
        try:
            with steps or contextlib.nullcontext():
                kit.write_replacing(trees.name, write)
        except OSError as e:
            return f"raised {errno.errorcode.get(e.errno, e.errno)}"
        finally:
            os.chdir(trees.sides["A"])
        hidden = trees.hidden()
        if hidden:
            return f"hidden folders left: {hidden}"
        landed = trees.where(NEW)
        if landed == "B" and write.where != trees.identity("B"):
            return "in B, though the user's write was handed a file beside A"
        return landed

    # a plain write: moved while it writes, its table lands in A, where its open led
    trees.restore()
    TableWriter(NEW, move, "while it writes")(trees.name)
    assert trees.where(NEW) == "A"
    outcomes, started = sweep(monkeypatch, run, move)
    wrong, summary = wrong_of(outcomes, lambda moment: ("A", "B") if isinstance(moment, int) and moment <= started
                              else ("A",))
    assert not wrong, summary


def test_writes_of_a_relative_name_too_long_to_make_absolute_land_whole_while_the_working_folder_changes(trees):
    """Another thread moves the working folder between A and B without a pause while 150 plain
    writes, then 150 writes through the writer, each of its own table, run: every one lands
    whole in one side's t.csv, none fails, and no hidden folder or descriptor of one is left."""
    stop, before = threading.Event(), len(open_descriptors())

    def back_and_forth():
        while not stop.is_set():
            for root in trees.sides.values():
                os.chdir(root)

    def run(write):
        wrong = []
        for i in range(150):
            table = rows(f"table {i}", 20)
            try:
                write(trees.name, table)
                landed = trees.where(table)
            except OSError as e:
                landed = f"raised {errno.errorcode.get(e.errno, e.errno)}"
            if landed not in ("A", "B"):
                wrong.append(landed)
            trees.restore(clear=False)
        return wrong

    mover = threading.Thread(target=back_and_forth)
    switching = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # threads take turns often, between any two steps of a write
    mover.start()
    try:
        plain = run(lambda name, table: open(name, "wb").write(table))
        through_kit = run(lambda name, table: kit.write_replacing(name, TableWriter(table)))
    finally:
        stop.set()
        mover.join()
        sys.setswitchinterval(switching)
    assert not plain, plain[:3]
    assert not through_kit, f"{len(through_kit)} of 150 writes: {sorted(set(through_kit))[:5]}"
    assert (trees.hidden(), hidden_descriptors(), len(open_descriptors())) == ({}, [], before)


# ----------------------------------------------------------------------------------------
# A working folder the process reaches only from itself: a service that starts as root in its
# work folder and then runs as its own user, under folders of root's alone.
# ----------------------------------------------------------------------------------------
FROM_ITSELF = r"""
import errno, json, os, sys
import _kit_selftest as kit
uid, gid = int(sys.argv[1]), int(sys.argv[2])
os.chdir("a/b/work")
kit.write_replacing("warm-up.csv", lambda file: open(file, "wb").write(b"-"))  # what the writer imports, imported
os.remove("warm-up.csv")
os.setgroups([])
os.setresgid(gid, gid, gid)
os.setresuid(uid, uid, uid)


def plain(path, data):
    with open(path, "wb") as f:
        f.write(data)


out = {}
for how, write in (("plain", plain), ("kit", lambda path, data: kit.write_replacing(path, lambda f: plain(f, data)))):
    for table in ("new", "old"):  # no labels.csv yet, or the user's old one
        os.chdir(f"{how}-{table}")
        inode = os.stat("labels.csv").st_ino if table == "old" else None
        try:
            write("labels.csv", b"the table")
            error = None
        except OSError as e:
            error = [errno.errorcode[e.errno], e.filename]
        content = open("labels.csv", "rb").read().decode() if os.path.exists("labels.csv") else None
        same = inode is not None and os.path.exists("labels.csv") and os.stat("labels.csv").st_ino == inode
        out.setdefault(how, {})[table] = [error, content, same, sorted(os.listdir())]
        os.chdir("..")
print(json.dumps(out))
"""


@pytest.mark.skipif(not ROOT, reason="only root runs a child as another user")
def test_a_working_folder_reached_only_from_itself_is_written_as_by_a_plain_write(tmp_path):
    """tmp/a/b/work, a and b root's alone (0700), work the user's: a child of root's enters
    work, becomes the user and writes labels.csv by its relative name, a new table and one over
    the user's old table. Both succeed, as they do for a plain write, which needs no search of
    the folders above; the old table is replaced by a new file, and nothing is left beside it."""
    work = tmp_path / "a" / "b" / "work"
    for how in ("plain", "kit"):
        for table in ("new", "old"):
            folder = work / f"{how}-{table}"
            folder.mkdir(parents=True)
            os.chown(folder, USER, OWN_GROUP)
        (work / f"{how}-old" / "labels.csv").write_bytes(OLD)
        os.chown(work / f"{how}-old" / "labels.csv", USER, OWN_GROUP)
    os.chown(work, USER, OWN_GROUP)
    os.chmod(tmp_path / "a", 0o700)
    os.chmod(tmp_path / "a" / "b", 0o700)
    run = subprocess.run([sys.executable, "-c", FROM_ITSELF, str(USER), str(OWN_GROUP)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout)
    # (the error, the table, whether it is the same file as before, what is in the folder)
    written = [None, "the table", False, ["labels.csv"]]
    assert out["plain"] == {"new": written, "old": [None, "the table", True, ["labels.csv"]]}  # written in place
    assert out["kit"] == {"new": written, "old": written}  # the old table replaced by a new file


# ----------------------------------------------------------------------------------------
# Another program's change of the file while it is written: a plain write keeps it.
# ----------------------------------------------------------------------------------------
# The command another program runs on the file, and what the file is then (mode, owner, group;
# None: as before), from 0644, root's.
CHANGES = {
    "chmod 600": (["chmod", "600"], (0o600, None, None)),
    "chmod 640": (["chmod", "640"], (0o640, None, None)),
    "chown to a user": (["chown", str(USER)], (None, USER, None)),
    "chgrp to a group": (["chgrp", str(LAB)], (None, None, LAB)),
}


def kept(path):
    s = os.stat(path)
    return open(path, "rb").read(), stat.S_IMODE(s.st_mode), s.st_uid, s.st_gid


@pytest.mark.skipif(not ROOT, reason="only root gives a file away")
@pytest.mark.parametrize("moment", ["while it writes", "after it writes"])
@pytest.mark.parametrize("change", CHANGES)
def test_another_program_s_change_of_the_file_during_the_write_stays(here, change, moment):
    """While the table is written, another program makes the file private or gives it to
    another user or group: the new table has what that program set, as after a plain write,
    not what the file was when the write began."""
    command, (mode, uid, gid) = CHANGES[change]
    for how in ("plain", "kit"):
        open(f"{how}.csv", "wb").write(OLD)
        os.chown(f"{how}.csv", 0, 0)
        os.chmod(f"{how}.csv", 0o644)

    def another_program(name):
        return lambda: subprocess.run(command + [name], check=True, timeout=60)

    TableWriter(NEW, another_program("plain.csv"), moment)("plain.csv")
    assert kept("plain.csv") == (NEW, mode or 0o644, uid or 0, gid or 0)
    kit.write_replacing("kit.csv", TableWriter(NEW, another_program(str(here / "kit.csv")), moment))
    assert kept("kit.csv") == kept("plain.csv") and names() == ["kit.csv", "plain.csv"]


# ----------------------------------------------------------------------------------------
# A kernel file bound onto a file of a plain folder, as a container binds single files: a
# thread's name (/proc/<pid>/task/<tid>/comm; the kernel lets only a process's own threads
# set it), in a mount namespace of the test's own.
# ----------------------------------------------------------------------------------------
KERNEL_FILE = r"""
import json, os, subprocess, sys, threading
import _kit_selftest as kit
os.mkdir("plain")
open("plain/comm", "wb").close()
go = threading.Event()
sleeper = threading.Thread(target=go.wait)
sleeper.start()
comm = f"/proc/{os.getpid()}/task/{sleeper.native_id}/comm"
if subprocess.run(["mount", "--bind", comm, "plain/comm"]).returncode:
    print("no bind mounts here"), sys.exit(77)


def plain(path, data):
    with open(path, "wb") as f:
        f.write(data)


out = {}
for how, write, name in (("plain", plain, b"opened\n"),
                         ("kit", lambda path, data: kit.write_replacing(path, lambda f: plain(f, data)), b"renamed\n")):
    try:
        write("plain/comm", name)
        error = None
    except OSError as e:
        error = [e.errno, e.filename]
    out[how] = [error, open(comm).read().strip(), sorted(os.listdir("plain"))]
go.set()
print(json.dumps(out))
"""


def test_a_kernel_file_bound_onto_a_plain_folder_s_file_is_written_as_by_a_plain_write(here):
    """A sleeping thread's name bound onto plain/comm: a plain write names the thread, and so
    does the writer, which leaves nothing beside the file (the folder's file system is no
    kernel's: the file itself tells)."""
    command = mount_namespace()
    if command is None:
        pytest.skip("no mount namespace here")
    run = subprocess.run(command + [sys.executable, "-c", KERNEL_FILE], capture_output=True, text=True, timeout=120)
    if run.returncode == 77:
        pytest.skip(run.stdout.strip())
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout)
    assert out["plain"] == [None, "opened", ["comm"]]  # the plain write names the thread
    assert out["kit"] == [None, "renamed", ["comm"]]


# ----------------------------------------------------------------------------------------
# A Ctrl-C during the clean-up, once the user's write returned: the writer leaves parts of its
# own beside its file (a folder of pieces each), which go with the hidden folder.
# ----------------------------------------------------------------------------------------
CTRL_C = r"""
import json, os, sys
import pytest
import _kit_selftest as kit
from steps import Interrupts, open_descriptors
from writes import SCRATCH
table, hook = b"image,label\n" + b"img.png,1\n" * 500, None


def writer(file):
    with open(file, "wb") as f:
        f.write(table)
    for i in range(6):
        part = os.path.join(os.path.dirname(file), f"part-{i}")
        os.mkdir(part)
        open(os.path.join(part, "piece"), "wb").write(b"piece")
    if hook:
        hook.armed = True  # the clean-up begins


def hidden_descriptors():
    return sorted(t for t in open_descriptors().values()
                  if any(SCRATCH.match(p.removesuffix(" (deleted)")) for p in t.split("/")))


before, writes, interrupted = len(open_descriptors()), 0, 0
for at in range(1, 10000):  # just after each Python call of the clean-up in turn
    with pytest.MonkeyPatch.context() as m:
        hook = Interrupts(m, at)
        writes += 1
        try:
            kit.write_replacing("labels.csv", writer)
        except KeyboardInterrupt:
            interrupted += 1
    fired, hook = hook.fired, None
    if not fired:
        break
held = hidden_descriptors()
kit.write_replacing("labels.csv", writer)  # a last write, not interrupted, removes what the others left
print(json.dumps({"writes": writes, "interrupted": interrupted, "hidden descriptors": held,
                  "descriptors": len(open_descriptors()) - before, "left": sorted(os.listdir()),
                  "table": open("labels.csv", "rb").read() == table}))
"""


def test_a_ctrl_c_during_the_clean_up_leaves_no_descriptor_and_the_next_write_removes_what_is_left(here):
    """Writes in a child, each interrupted during its clean-up, just after one of the Python
    calls it makes there in turn (where a Ctrl-C is taken), the KeyboardInterrupt caught:
    afterwards no descriptor of the child leads into a hidden folder (removed or not), none is
    left open at all, and once a last write ran, nothing but the table is left."""
    run = subprocess.run([sys.executable, "-c", CTRL_C], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout)
    # (how many writes were interrupted depends on the calls the clean-up makes: not asserted)
    assert {key: out[key] for key in ("hidden descriptors", "descriptors", "left", "table")} == \
        {"hidden descriptors": [], "descriptors": 0, "left": ["labels.csv"], "table": True}, \
        f"{out['interrupted']} of {out['writes']} writes interrupted"
