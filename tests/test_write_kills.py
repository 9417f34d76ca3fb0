"""A write killed half-way: a child process writes a file and is SIGKILLed at a chosen moment of
the write (the writer has opened its file, has written half of it, has closed it; the new file
is being flushed, renamed, has been renamed), each in a child of its own; the child tells the
parent over a pipe when it has reached the moment and waits, and the parent kills it then, so
no timing decides where the write stops. Afterwards the file is the old one or the whole new
one, never missing or cut short (the old one until the rename, the new one after it), and no
hidden copy of the old file is left as the only one.
The writers: boxwright's PostProcess.export with a large result (its own code, its file only
made to wait at the moment), and the kit's writer itself through the self-test extension,
with a slow writer, also over a file with another name (a hard link, as a snapshot has),
which keeps the old file whatever the moment; the kit's next write of the file removes the
folder the killed one left; PostProcess.export killed by the kernel inside its write (a
file-size limit whose signal is left to kill), where nothing of the writer is stood in for; and
weight_from_url, whose download library writes a partial file of its own and moves it into
place."""
import concurrent.futures
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import wendrel_utils

TESTS = pathlib.Path(__file__).resolve().parent
PACKAGE_ROOT = pathlib.Path(wendrel_utils.__file__).resolve().parents[1]
TEST_EXT = TESTS.parent / "build" / "test-ext"  # the self-test extension (scripts/test builds it)

# Run in the child's working directory with the moment to stop at and the pipe to the parent.
# pause(moment) at the moment named, once the write is under way (armed): tells the parent,
# then waits for its kill. The kit writer's flush and rename are reached through its test seam,
# called before each of its calls (so "renamed" is its first call after the rename); the
# download library's move through os.rename.
PRELUDE = r"""
import builtins, os, sys, time
work, moment, pipe = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.chdir(work)
armed = renamed = False


def pause(at):
    if armed and at == moment:
        os.write(pipe, b"k")
        while True:
            time.sleep(60)


def seam(call, name):
    global renamed
    if renamed:
        pause("renamed")
    if call == "fsync":
        pause("flushing")
    elif call == "rename" and armed:
        pause("renaming")
        renamed = True


real_rename = os.rename


def rename(src, dst, **at):
    pause("moving")
    real_rename(src, dst, **at)
    pause("moved")


sys._wendrel_writer_seam, os.rename = seam, rename
"""

# A file that writes what it is given in two halves and closes, with a moment after each step.
HALTING = r"""
class Halting:
    def __init__(self, file):
        self.file = file
        pause("opened")

    def write(self, data):
        half = len(data) // 2
        self.file.write(data[:half])
        self.file.flush()
        pause("half written")
        self.file.write(data[half:])

    def close(self):
        self.file.close()
        pause("closed")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
"""

# Each writer's set-up makes its input and, when `old`, the old file, and defines TARGET, OLD,
# NEW (what the file holds when written whole) and write().
KIT = r"""
import _kit_selftest
TARGET, OLD, NEW = "table.csv", b"the last good table", bytes(range(256)) * 8192  # 2 MiB
if old:
    open(TARGET, "wb").write(OLD)


def write():
    def writer(path):
        with Halting(open(path, "wb")) as f:
            f.write(NEW)
    _kit_selftest.write_replacing(TARGET, writer)
"""

# The old file has a second name, a snapshot made by links, which keeps it.
KIT_LINKED = KIT + r"""
os.link(TARGET, "snapshot.csv")
"""

EXPORT = r"""
import numpy as np, torch
from wendrel_utils import boxwright as bw
p = bw.PostProcess()
n = 100
for i in range(400):  # about 10 MB of JSON
    p.update({"rois": np.full((n, 4), i, np.float32), "class_ids": np.arange(n) % 7,
              "scores": np.full(n, 0.5, np.float32)}, torch.ones(1, n, 5), i)
os.mkdir("../whole")  # the files of an export that runs through
os.chdir("../whole")
p.export()
os.chdir(work)
TARGET, OLD = "evaluation_result.json", b'["the last result"]'
NEW = open("../whole/" + TARGET, "rb").read()
if old:
    open(TARGET, "wb").write(OLD)
"""

# The export's file waits at the moment: its own open stood in for by one that opens the file
# it is handed and wraps it.
HALTING_EXPORT = EXPORT + r"""
bw.open = lambda name, mode="r": Halting(builtins.open(name, mode))


def write():
    p.export()
"""

# The export as it is, under a file-size limit of a fifth of its file with SIGXFSZ at its
# default action: the kernel ends the process inside the write that crosses the limit, the
# first part of the file written.
LIMITED_EXPORT = EXPORT + r"""
import resource, signal


def write():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(NEW) // 5, resource.RLIM_INFINITY))
    p.export()
"""

# weight_from_url from a server in the child, which sends half the file and, at the moment
# "half downloaded", waits until the download library has written a chunk of it to its file.
DOWNLOAD = r"""
import http.server, threading
from wendrel_utils import utilities as u
TARGET, OLD, NEW = "w.pth", b"the last weights", bytes(range(256)) * 8192  # 2 MiB: four chunks
if old:
    open(TARGET, "wb").write(OLD)


def partly_written():
    return any(n.endswith(".part") and os.path.getsize(n) >= 512 * 1024 for n in os.listdir("."))


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(NEW)))
        self.end_headers()
        self.wfile.write(NEW[:len(NEW) // 2])
        self.wfile.flush()
        if armed and moment == "half downloaded":
            while not partly_written():
                time.sleep(0.01)
            pause("half downloaded")
        self.wfile.write(NEW[len(NEW) // 2:])

    def log_message(self, *args):
        pass


for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(name, None)
os.environ["NO_PROXY"] = "127.0.0.1"
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
u.weight_endpoint = f"http://127.0.0.1:{httpd.server_address[1]}"


def write():
    u.weight_from_url("1AbC", TARGET)
"""

EPILOGUE = r"""
open("../old", "wb").write(OLD if old else b"")
open("../new", "wb").write(NEW)
armed = True
write()
os.write(pipe, b"d")  # the write ran through without reaching the moment
"""

MOMENTS = ["opened", "half written", "closed", "flushing", "renaming", "renamed"]
DOWNLOAD_MOMENTS = ["half downloaded", "moving", "moved"]  # the library's own file, then its move
SETUPS = {"kit writer": HALTING + KIT, "kit writer over a hard-linked file": HALTING + KIT_LINKED,
          "PostProcess.export": HALTING + HALTING_EXPORT,
          "PostProcess.export under a file-size limit": LIMITED_EXPORT, "weight_from_url": DOWNLOAD}
CASES = [(writer, moment, old) for writer in ("kit writer", "PostProcess.export") for moment in MOMENTS
         for old in (True, False)]
CASES += [("kit writer over a hard-linked file", moment, True) for moment in MOMENTS]
CASES += [("weight_from_url", moment, old) for moment in DOWNLOAD_MOMENTS for old in (True, False)]
LIMITED = [("PostProcess.export under a file-size limit", "inside the write", old) for old in (True, False)]


def run_child(folder, writer, moment, old):
    """Runs the child until it reaches `moment` and kills it then: what it said over the pipe,
    how it ended, the files of its folder, the old and the whole new file."""
    code = PRELUDE + f"old = {old!r}\n" + textwrap.dedent(SETUPS[writer]) + EPILOGUE
    env = dict(os.environ, NO_ALBUMENTATIONS_UPDATE="1", PYTHONPATH=os.pathsep.join(
        [str(TEST_EXT), str(PACKAGE_ROOT), os.environ.get("PYTHONPATH", "")]))
    case = folder / f"{writer}-{moment}-{old}".replace(" ", "_")
    work = case / "work"
    work.mkdir(parents=True)
    read, write = os.pipe()
    try:
        child = subprocess.Popen([sys.executable, "-c", code, str(work), moment, str(write)], pass_fds=(write,),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    finally:
        os.close(write)
    said = b""
    with os.fdopen(read, "rb", buffering=0) as pipe:
        while True:
            if not select.select([pipe], [], [], 600)[0]:
                child.kill()  # hung: the checks below report it
                break
            got = pipe.read(1)
            said += got
            if got == b"k":
                os.kill(child.pid, signal.SIGKILL)  # at the moment
            if got in (b"k", b"d", b""):
                break
    _, err = child.communicate(timeout=600)
    files = {name: sorted(os.listdir(work / name)) if (work / name).is_dir() else (work / name).read_bytes()
             for name in sorted(os.listdir(work))}
    read_back = {name: (case / name).read_bytes() if (case / name).exists() else None for name in ("old", "new")}
    return {"said": said, "returncode": child.returncode, "stderr": err.decode(errors="replace"), "files": files,
            "work": work, **read_back}


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    folder = tmp_path_factory.mktemp("write_kills")
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = pool.map(lambda case: run_child(folder, *case), CASES + LIMITED)
        return dict(zip(CASES + LIMITED, runs))


def check_what_the_kill_left(run, target, old, killed_by, renamed, partial=None, linked=None):
    """The target after the kill: the old file or the whole new one (a new file: none or the
    whole one), and which of the two where `renamed` says (None: either); the target's other
    name `linked`, the old file."""
    assert run["new"] is not None, run["stderr"][-3000:]
    assert run["returncode"] == -killed_by, (run["said"], run["stderr"][-3000:])
    files = run["files"]
    if target not in files:
        assert not old, "the file is missing"
        assert not renamed, "the new file is missing after its rename"
    else:
        content = files[target]
        assert content in ((run["old"], run["new"]) if old else (run["new"],)), \
            f"the file is cut short: {len(content)} bytes (the old file {len(run['old'])}, the new {len(run['new'])})"
        if renamed is not None:
            assert content == (run["new"] if renamed else run["old"])
    # No copy of the old file aside (the target holds it whole), and nothing beside it but the
    # hidden folder of this write's new file (the download library: its own partial file).
    assert not [name for name in files if name.endswith(".old")], sorted(files)
    if linked:
        assert files.get(linked) == run["old"], "the other name of the file changed"
    others = {name: files[name] for name in files if name not in (target, linked)}
    assert len(others) <= 1, sorted(files)
    for name, content in others.items():
        if partial:
            assert partial(name), sorted(files)
            continue
        assert name.startswith("." + target + ".") and name.endswith(".tmp"), sorted(files)
        assert content in ([], [target]), (name, content)


TARGETS = {"kit writer": "table.csv", "kit writer over a hard-linked file": "table.csv",
           "PostProcess.export": "evaluation_result.json",
           "PostProcess.export under a file-size limit": "evaluation_result.json", "weight_from_url": "w.pth"}
# What a kill may leave beside the target other than the kit's hidden folder.
PARTIAL = {"weight_from_url": lambda name: name.startswith("w.pth") and name.endswith(".part")}
# The target's other name, which keeps the old file.
LINKED = {"kit writer over a hard-linked file": "snapshot.csv"}


@pytest.mark.parametrize("writer, moment, old", CASES,
                         ids=[f"{w}-{m}-{'over an old file' if o else 'new file'}" for w, m, o in CASES])
def test_a_write_killed_half_way_leaves_the_old_file_or_the_whole_new_one(children, writer, moment, old):
    run = children[writer, moment, old]
    assert run["said"] == b"k", f"the child never reached the moment {moment!r}: " + run["stderr"][-3000:]
    check_what_the_kill_left(run, TARGETS[writer], old, signal.SIGKILL, moment in ("renamed", "moved"),
                             PARTIAL.get(writer), LINKED.get(writer))


KIT_CASES = [case for case in CASES if case[0].startswith("kit writer")]


@pytest.mark.parametrize("writer, moment, old", KIT_CASES,
                         ids=[f"{w}-{m}-{'over an old file' if o else 'new file'}" for w, m, o in KIT_CASES])
def test_the_next_write_of_the_file_removes_what_the_killed_one_left(children, tmp_path, writer, moment, old):
    run = children[writer, moment, old]
    work = tmp_path / "work"
    shutil.copytree(run["work"], work, symlinks=True)  # the kill's own folder stays as it was
    sys.path.insert(0, str(TEST_EXT))
    try:
        import _kit_selftest
    finally:
        sys.path.remove(str(TEST_EXT))
    target = work / TARGETS[writer]
    _kit_selftest.write_replacing(str(target), lambda path: pathlib.Path(path).write_bytes(b"written again"))
    assert target.read_bytes() == b"written again"
    assert sorted(os.listdir(work)) == sorted({TARGETS[writer], LINKED.get(writer, TARGETS[writer])})


@pytest.mark.parametrize("writer, moment, old", LIMITED, ids=["over an old file", "new file"])
def test_an_export_the_kernel_kills_inside_its_write_leaves_the_old_file(children, writer, moment, old):
    run = children[writer, moment, old]
    check_what_the_kill_left(run, TARGETS[writer], old, signal.SIGXFSZ, False)
