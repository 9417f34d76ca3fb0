"""The kit's writer in a process where a subinterpreter has been created and destroyed (as a
program that ran a plugin in one does). From then on CPython 3.11's PyGILState_Check answers 1
on every thread, whether it holds the interpreter lock or not: a writer that trusted it alone
let the lock go twice (a descriptor's close inside a system call's wrapper), or from a thread
of its own that never had it, and the interpreter aborted the process. Each write runs in a
child, so that an abort fails the test rather than ending the run."""
import pytest
from mounts import run_child

# The old table written (by a plain open, then again by the kit in the way of the write to come),
# a subinterpreter created and destroyed, then the new table written by the kit in the way
# given (argv[1]). What it raised, what the folder then holds, and whether the table kept its
# inode.
AFTER_A_SUBINTERPRETER = r"""
import errno, json, os, sys, threading
import _xxsubinterpreters as interpreters
import _kit_selftest as kit
from seam import Fault, faults
way, before = sys.argv[1], sys.argv[2]
OLD = b"image,label\n" + b"".join(b"old_%04d.png,%d\n" % (i, i % 5) for i in range(200))
NEW = b"image,label\n" + b"".join(b"new_%04d.png,%d\n" % (i, i % 7) for i in range(300))


def in_a_thread(write):
    raised = []

    def run():
        try:
            write()
        except BaseException as e:
            raised.append(e)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if raised:
        raise raised[0]


def with_umask(mask):
    def under(write):
        old = os.umask(mask)
        try:
            write()
        finally:
            os.umask(old)
    return under


def with_fault(call, code):
    def under(write):
        with faults(Fault(call, code)):
            write()
    return under


WAYS = {
    "replaced": lambda write: write(),
    "replaced, by another thread": in_a_thread,
    "written in place (no temporary folder)": with_fault("mkdir", errno.EPERM),
    "copied into (renames refused)": with_fault("rename", errno.EXDEV),
    # (root opens a folder made without the owner's bits, and has it made again by a thread of
    # the writer's own, with a umask of its own, that never held the interpreter lock)
    "under a umask without the owner's bits (0700)": with_umask(0o700),
}


def kit_write(data):
    WAYS[way](lambda: kit.write_replacing("t.csv", lambda path: open(path, "wb").write(data)))


open("t.csv", "wb").write(OLD)
if before == "written before":
    kit_write(OLD)
inode = os.stat("t.csv").st_ino
interpreters.destroy(interpreters.create())
try:
    kit_write(NEW)
    error = None
except OSError as e:
    error = [type(e).__name__, e.errno, e.filename, str(e)]
table = open("t.csv", "rb").read()
print(json.dumps({"error": error, "table": {OLD: "old", NEW: "new"}.get(table, f"{len(table)} bytes"),
                  "inode kept": os.stat("t.csv").st_ino == inode, "left": sorted(os.listdir())}))
"""
# way: whether the table keeps its inode (written into it, not replaced)
KEEPS_ITS_INODE = {
    "replaced": False,
    "replaced, by another thread": False,
    "written in place (no temporary folder)": True,
    "copied into (renames refused)": True,
    "under a umask without the owner's bits (0700)": False,
}


@pytest.mark.parametrize("before", ["written before", "first written after"])
@pytest.mark.parametrize("way", KEEPS_ITS_INODE)
def test_every_way_of_writing_works_after_a_subinterpreter_was_destroyed(tmp_path, way, before):
    """The child ends normally (no abort), the table is the new one, replaced or written into as
    the way goes, and nothing is left beside it."""
    out = run_child(AFTER_A_SUBINTERPRETER, tmp_path, way, before, timeout=120)
    assert out == {"error": None, "table": "new", "inode kept": KEEPS_ITS_INODE[way], "left": ["t.csv"]}, out
