"""Every file the project writes, written under a file-size limit (SIGXFSZ ignored, so the
write fails with EFBIG as on a full disk it fails with ENOSPC), into a read-only folder, with
no room for the folder of its new file (the folder's creation fails with ENOSPC or EDQUOT),
and on a small file system filled up (where the machine lets a test mount one), each in a
child process of its own: the error reaches the caller (no crash, no success), the file that
was there survives whole, and no partial or temporary file stays."""
import concurrent.futures
import errno
import json
import os
import pathlib
import re
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from access_lists import ACL_ACCESS, READERS, attributes
from mounts import mount_namespace
from writes import reached

import wendrel_utils

TESTS = pathlib.Path(__file__).resolve().parent
PACKAGE_ROOT = pathlib.Path(wendrel_utils.__file__).resolve().parents[1]

# Run in the child's working directory (a fresh folder) with `fault` and `limit` set: the
# row's set-up makes the inputs and the old files, defines write() and FOLDERS (the folders
# whose files must come through unchanged, and which the read-only fault locks), and may set
# KEPT (folders that must hold what they held before, e.g. a scratch cache).
PRELUDE = """
import errno, json, os, resource, signal, subprocess, sys
work, fault, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
if fault == "full disk":  # a file system of its own, in this child's mount namespace
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m,nr_inodes=20000", "tmpfs", work], check=True)
os.chdir(work)
sys.path.insert(0, {tests!r})
sys.path.insert(0, {tests!r} + "/recognition")
sys.path.insert(0, {tests!r} + "/support")
from privileges import drop_file_permission_override
KEPT = []
"""

EPILOGUE = r"""
def files(folders):
    return {os.path.join(f, n): open(os.path.join(f, n), "rb").read()
            for f in folders for n in sorted(os.listdir(f)) if os.path.isfile(os.path.join(f, n))}


def listings(folders):
    return {f: sorted(os.listdir(f)) for f in folders}


before, listed_before, kept_before = files(FOLDERS), listings(FOLDERS), listings(KEPT)
if fault == "size":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
elif fault in ("no space", "quota"):  # no room for a new folder (an inode short); files still written
    code = errno.ENOSPC if fault == "no space" else errno.EDQUOT
    def mkdir(path, *args, **kwargs):  # the project's own folders
        raise OSError(code, os.strerror(code), path)
    os.mkdir = mkdir
    from seam import Fault, Seam
    sys._wendrel_writer_seam = Seam([Fault("mkdir", code)])  # and the kit writer's
elif fault == "full disk":  # every block, then every inode taken
    fd = os.open("filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, bytes(1 << 20))
    except OSError:
        pass
    try:
        while True:
            os.write(fd, bytes(4096))
    except OSError:
        pass
    os.close(fd)
    os.mkdir("inodes")
    try:
        for i in range(100000):
            os.close(os.open(f"inodes/{i}", os.O_WRONLY | os.O_CREAT))
    except OSError:
        pass
    before, listed_before, kept_before = files(FOLDERS), listings(FOLDERS), listings(KEPT)
else:
    for folder in FOLDERS:
        for name in os.listdir(folder):
            if os.path.isfile(os.path.join(folder, name)):
                os.chmod(os.path.join(folder, name), 0o444)
        os.chmod(folder, 0o555)
    drop_file_permission_override()  # root writes into read-only folders
failed_file = failed_file2 = None
try:
    write()
    outcome = "returned"
except OSError as e:
    outcome, failed_file, failed_file2 = e.errno, e.filename, e.filename2
except BaseException as e:
    outcome = f"{type(e).__name__}: {e}"
after, listed_after, kept_after = files(FOLDERS), listings(FOLDERS), listings(KEPT)
changed = sorted(n for n in set(before) | set(after) if before.get(n) != after.get(n))
print("\nRESULT " + json.dumps({"outcome": outcome, "file": failed_file, "file2": failed_file2, "changed": changed,
                              "listed": listed_before == listed_after,
                              "listed_after": listed_after, "kept": kept_before == kept_after,
                              "kept_after": kept_after}))
"""

RECOGNITION_RUN = """
import pathlib, torch
from recognition_support import use_cache_in, use_small_backbone, write_backbone_file, write_images, write_project
torch.set_num_threads(1)
here = pathlib.Path(work)
write_images(here / "data", [0] * 8 + [1] * 8)
yml = write_project(here)
write_backbone_file(use_cache_in(here))
use_small_backbone()
from wendrel_utils import recognition
open("recognizer.m", "wb").write(b"the last good model")
FOLDERS = ["."]
def write():
    recognition.train(yml)
"""

RESULT_FILES = """
import numpy as np, torch
from wendrel_utils import boxwright as bw
p = bw.PostProcess()
for i in range(40):
    p.update({"rois": np.ones((4, 4), np.float32), "class_ids": np.arange(4), "scores": np.full(4, 0.5, np.float32)},
             torch.ones(1, 4, 5), i)
for name in ("evaluation_result.json", "ground_truth_val.json"):
    open(name, "w").write('["the last result"]')
FOLDERS = ["."]
def write():
    p.export()
"""

CHART = """
import pandas as pd
from wendrel_utils import tallyscope as ts
os.makedirs("out")
c = ts.Computer(None, "QT", "OD", {0: "bg", 1: "person", 2: "car"})
df = pd.DataFrame([("a.png", 1), ("a.png", 2), ("b.png", 2)], columns=["img_name", "class_idx"])
open("out/run__possible_target_comb.png", "wb").write(b"the last chart")
FOLDERS = ["out"]
def write():
    c.compute_2d(df, "out/run.png")
"""

LABEL_TABLE = """
from wendrel_utils import tallyscope as ts
class App:
    names = {0: "cat", 1: "dog"}
loader = ts.Loader(App(), "C", 2, {"image_target": "images", "target_groupby_class": "groups", "cls2name": "names"})
for i in range(200):
    for column, value in zip(loader.dict_df, (f"img_{i}.png", 640, 480, "cat", 0)):
        loader.dict_df[column].append(value)
open("labels.csv", "w").write("the last table")
FOLDERS = ["."]
def write():
    loader.to_csv("labels.csv")
"""

DUPLICATED = """
import pandas as pd
from wendrel_utils import tallyscope as ts
os.makedirs("out")
c = ts.Computer(None, "QT", "C", {0: "a", 1: "b", 2: "c"})
df = pd.DataFrame([(f"img_{i}.png", k) for i in range(100) for k in (1, 2)], columns=["img_name", "class_idx"])
open("out/duplicated.csv", "w").write("the last list")
FOLDERS = ["out"]
def write():
    c.compute_2d(df, "out/run.png")
"""

GALLERY = """
import contextlib, io, pathlib
from recognition_support import use_cache_in, write_recognizer
here = pathlib.Path(work)
cache = use_cache_in(here)
model = write_recognizer(here / "set")
from wendrel_utils import recognition
r = recognition.load_recognizer(model, 0)
folders = [str(here / "set" / part) for part in ("train", "tit", "tot")]
with contextlib.redirect_stdout(io.StringIO()):
    r.make_best_features(*folders)  # the gallery of an earlier run
FOLDERS = ["features/best_anchor_with_image/image", "features/best_anchor_with_image/feature"]
for folder in FOLDERS:
    for name in os.listdir(folder):
        open(os.path.join(folder, name), "wb").write(b"the last gallery")
KEPT = [str(cache)]  # the run's feature cache goes, whatever stops the run
def write():
    r.make_best_features(*folders)
"""

DOWNLOAD = """
import http.server, threading
import gdown, requests
PAYLOAD = bytes(range(256)) * 300
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(PAYLOAD)))
        self.end_headers()
        self.wfile.write(PAYLOAD)
    def log_message(self, *args):
        pass
for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(name, None)
os.environ["NO_PROXY"] = "127.0.0.1"
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
from wendrel_utils import utilities as u
u.weight_endpoint = f"http://127.0.0.1:{httpd.server_address[1]}"
os.makedirs("weights")
open("weights/w.pth", "wb").write(b"the last weights")
FOLDERS = ["weights"]
def write():
    u.weight_from_url("1AbC", "weights/w.pth")
"""

# name: (set-up, file-size limit in bytes: above what the row writes before its file, below the file)
ROWS = {
    "model file (recognition.train)": (RECOGNITION_RUN, 4096),
    "result files (PostProcess.export)": (RESULT_FILES, 1000),
    "chart (Computer.compute_2d)": (CHART, 2000),
    "label table (Loader.to_csv)": (LABEL_TABLE, 1000),
    "duplicated.csv (Computer.compute_2d)": (DUPLICATED, 500),
    "gallery copies (make_best_features)": (GALLERY, 400),
    "feature cache (make_best_features)": (GALLERY, 100),
    # the header whole, the array cut short: NumPy reports no short write of an array's data
    "feature cache cut short (make_best_features)": (GALLERY, 129),
    "weight file (weight_from_url)": (DOWNLOAD, 10000),
}
FAULTS = {"size": errno.EFBIG, "read-only": errno.EACCES, "no space": errno.ENOSPC, "quota": errno.EDQUOT,
          "full disk": errno.ENOSPC}
HIDDEN = re.compile(r"^\.([^/]*\.)?[0-9a-f]{8}\.([0-9]|[0-9a-f]{8})\.tmp$")  # the folder of a new file


def unlock(folder):
    for root, dirs, names in os.walk(folder):
        for d in dirs:
            os.chmod(os.path.join(root, d), stat.S_IRWXU)
    os.chmod(folder, stat.S_IRWXU)


MOUNT = mount_namespace()


def run_child(folder, row, fault):
    setup, limit = ROWS[row]
    code = PRELUDE.format(tests=str(TESTS)) + textwrap.dedent(setup) + EPILOGUE
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_ROOT), os.environ.get("PYTHONPATH", "")]),
               NO_ALBUMENTATIONS_UPDATE="1", MPLBACKEND="Agg")
    work = folder / f"{sorted(ROWS).index(row)}-{fault}"
    work.mkdir()
    try:
        return subprocess.run((MOUNT if fault == "full disk" else []) +
                              [sys.executable, "-c", code, str(work), fault, str(limit)], capture_output=True,
                              text=True, timeout=600, env=env)
    finally:
        unlock(work)


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    """Every row under every fault, a few children at a time."""
    folder = tmp_path_factory.mktemp("write_failures")
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = pool.map(lambda case: run_child(folder, *case), CASES)
        return dict(zip(CASES, runs))


# Every row under every fault, but the feature cache only under the size limit (its folder is
# no gallery folder, and the read-only gallery row stops the run with the cache written; no room
# stops the gallery row as it stops the cache), the download under no folder's fault (its
# library makes no folder for its file), and no full disk where no file system can be mounted.
CASES = [(row, fault) for row in ROWS for fault in FAULTS
         if not (fault != "size" and row.startswith("feature cache"))
         and not (fault in ("no space", "quota") and row.startswith("weight file"))
         and not (fault == "full disk" and MOUNT is None)]


@pytest.mark.parametrize("row, fault", CASES, ids=[f"{row}-{fault}" for row, fault in CASES])
def test_a_failed_write_reaches_the_caller_and_keeps_the_old_file(children, row, fault):
    run = children[row, fault]
    assert run.returncode == 0, run.stderr[-3000:]
    (line,) = [text for text in run.stdout.splitlines() if text.startswith("RESULT ")]
    result = json.loads(line[len("RESULT "):])
    assert result["outcome"] == FAULTS[fault], run.stdout[-2000:]
    if row.startswith("feature cache"):  # the error names the cache file, as a failed open would
        assert os.path.basename(os.path.dirname(result["file"])) == ".train" and result["file"].endswith(".npy")
    # and no error names the hidden file that stood in for the caller's (a gallery copy's names both)
    named = [name for name in (result["file"], result["file2"]) if name]
    assert not [name for name in named if any(map(HIDDEN.match, pathlib.PurePath(name).parts))], named
    assert result["changed"] == []  # old files whole, nothing partial or temporary beside them
    assert result["listed"], result["listed_after"]  # no folder of a new file left either
    assert result["kept"], result["kept_after"]


# ----------------------------------------------------------------------------------------
# What a rewrite keeps: a file written again is the same file to its readers, whatever way
# the project keeps the old one while it writes.
# ----------------------------------------------------------------------------------------
def write_result_files(folder):
    import torch
    from wendrel_utils import boxwright as bw
    p = bw.PostProcess()
    p.update({"rois": np.ones((1, 4), np.float32), "class_ids": np.arange(1), "scores": np.ones(1, np.float32)},
             torch.ones(1, 1, 5), 0)
    p.export()
    return "evaluation_result.json"


def write_label_table(folder):
    from wendrel_utils import tallyscope as ts

    class App:
        names = {0: "cat"}
    loader = ts.Loader(App(), "C", 1, {"image_target": "i", "target_groupby_class": "g", "cls2name": "names"})
    for column, value in zip(loader.dict_df, ("a.png", 4, 3, "cat", 0)):
        loader.dict_df[column].append(value)
    loader.to_csv("labels.csv")
    return "labels.csv"


def write_chart(folder):
    import pandas as pd
    from wendrel_utils import tallyscope as ts
    df = pd.DataFrame([("a.png", 1)], columns=["img_name", "class_idx"])
    ts.Computer(None, "QT", "OD", {0: "bg", 1: "person"}).compute_2d(df, "run.png")
    return "run__possible_target_comb.png"


WRITERS = {"result file": (write_result_files, "evaluation_result.json"),
           "label table": (write_label_table, "labels.csv"),
           "chart": (write_chart, "run__possible_target_comb.png")}


# One named reader and the owning group denied (mode 0640), and an attribute of the user's.
ATTRIBUTES = {ACL_ACCESS: READERS, "user.origin": b"camera 3"}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("kind", ["mode", "link", "hard link", "access list"])
def test_a_rewritten_file_keeps_its_mode_and_its_links(tmp_path, monkeypatch, writer, kind):
    write, name = WRITERS[writer]
    monkeypatch.chdir(tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    real = elsewhere / "kept"
    real.write_bytes(b"the last one")
    os.chmod(real, 0o640)
    if kind in ("mode", "access list"):
        os.rename(real, name)
        real = tmp_path / name
    elif kind == "link":
        os.symlink(real, name)
    else:
        os.link(real, name)
    if kind == "access list":
        try:
            for attribute, value in ATTRIBUTES.items():
                os.setxattr(name, attribute, value)
        except OSError as e:
            pytest.skip(f"no access lists or user attributes here: {e}")
    write(tmp_path)
    if kind == "access list":  # who may read it, and what the user noted on it
        assert attributes(name) == ATTRIBUTES
    new = (tmp_path / name).read_bytes()
    # the file a link names is the new one; a hard link's other name keeps the old file
    assert new != b"the last one" and real.read_bytes() == (b"the last one" if kind == "hard link" else new)
    assert stat.S_IMODE(os.stat(name).st_mode) == 0o640
    assert os.path.islink(name) == (kind == "link")
    assert sorted(os.listdir(elsewhere)) == ([] if kind in ("mode", "access list") else ["kept"])
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]


def test_a_stand_in_writer_that_writes_nothing_fails_and_leaves_the_old_file(tmp_path, monkeypatch):
    import matplotlib.pyplot as plt
    monkeypatch.chdir(tmp_path)
    pathlib.Path("run__possible_target_comb.png").write_bytes(b"the last chart")
    calls = []
    # savefig is handed the new file open: where its descriptor leads
    monkeypatch.setattr(plt, "savefig", lambda *args, **kwargs: calls.append(
        (os.readlink(f"/proc/self/fd/{args[0].fileno()}"),)))
    with pytest.raises(FileNotFoundError) as raised:  # an empty chart is no chart
        write_chart(tmp_path)
    assert raised.value.filename == "run__possible_target_comb.png" and ".tmp" not in str(raised.value)
    (path,), = calls  # a new file of the chart's name, in a hidden folder beside the chart
    folder, name = os.path.split(path)
    assert name == "run__possible_target_comb.png" and os.path.basename(folder).startswith(".")
    assert os.path.dirname(folder) == str(tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["run__possible_target_comb.png"]
    assert pathlib.Path("run__possible_target_comb.png").read_bytes() == b"the last chart"
