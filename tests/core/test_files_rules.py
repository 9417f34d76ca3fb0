"""The kit's writer beside a plain write (open and write) where the kernel's own rules decide the
outcome: links it refuses to follow, the group a shared folder gives, what a write takes away
(set-ID bits, file capabilities), security labels, a drop folder its writer cannot list, and the
room a failed copy into a mount point took. Each runs the real thing where the machine allows it
(a mount namespace, another user, root's attributes) and is skipped where it does not."""
import errno
import json
import os
import struct
import subprocess
import sys

import pytest
from mounts import append_only_folder, mount_namespace
from writes import SCRATCH
from seam import recording

import _kit_selftest as kit

# A user other than root: its own group, and a member of the lab's.
USER, OWN_GROUP, LAB = 4321, 4343, 4242

# What every child script starts with: the plain write and the kit's, of the same bytes; the
# user it runs as, where one is given (after every module it uses is loaded, since the user may
# not read the interpreter's own folder).
PRELUDE = r"""
import errno, fcntl, json, os, shutil, stat, subprocess, sys, time
import _kit_selftest as kit
from mounts import take_every_block
if os.environ.get("WRITER_TEST_USER"):
    uid, gid, *groups = map(int, os.environ["WRITER_TEST_USER"].split(","))
    os.setgroups(groups), os.setgid(gid), os.setuid(uid)


def plain(path, data=b"the table"):
    with open(path, "wb") as f:
        f.write(data)


def through_kit(path, data=b"the table"):
    kit.write_replacing(path, lambda file: plain(file, data))


def error_of(write, path):
    try:
        write(path)
    except OSError as e:
        return errno.errorcode[e.errno]
    return None
"""


def run_child(code, cwd, *args, prefix=(), user=None):
    env = {**os.environ, "WRITER_TEST_USER": ",".join(map(str, user or ()))}
    run = subprocess.run([*prefix, sys.executable, "-c", PRELUDE + code, *map(str, args)], cwd=cwd,
                         capture_output=True, text=True, timeout=120, env=env)
    if run.returncode == 77:
        pytest.skip(run.stdout.strip() or "not on this machine")
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout)


def in_a_mount_namespace(code, cwd, *args):
    """Runs a child script in a mount namespace of its own, where it may mount file systems."""
    command = mount_namespace()
    if command is None:
        pytest.skip("no mount namespace here")
    return run_child(code, cwd, *args, prefix=command)


def as_user(code, cwd, *args):
    """Runs a child script as USER (group OWN_GROUP, a member of LAB): its printed JSON."""
    return run_child(code, cwd, *args, user=(USER, OWN_GROUP, LAB))


def users_folder(parent, name="work"):
    folder = parent / name
    folder.mkdir()
    os.chown(folder, USER, OWN_GROUP)
    return folder


# ----------------------------------------------------------------------------------------
# Links: followed only as the kernel's own open follows them.
# ----------------------------------------------------------------------------------------
# A tmpfs mounted nosymfollow, in a mount namespace: a link there to the user's notes in another
# folder, and a dangling one, each written plainly and through the kit.
NO_SYMFOLLOW = r"""
os.mkdir("notes"), os.mkdir("disk")
if subprocess.run(["mount", "-t", "tmpfs", "-o", "nosymfollow,size=1m", "tmpfs", "disk"]).returncode:
    print("no nosymfollow mounts here"), sys.exit(77)
out = {}
for case, link, named in (("a link to a file", "labels.csv", "notes.txt"), ("a dangling link", "new.csv", "made.txt")):
    for how, write in (("plain", plain), ("kit", through_kit)):
        for folder in ("disk", "notes"):
            for n in os.listdir(folder):
                os.remove(os.path.join(folder, n))
        plain("notes/notes.txt", b"my notes")
        os.symlink(os.path.abspath("notes/" + named), "disk/" + link)
        error = error_of(write, "disk/" + link)
        notes = {n: open("notes/" + n, "rb").read().decode() for n in sorted(os.listdir("notes"))}
        out.setdefault(case, {})[how] = [error, notes, sorted(os.listdir("disk"))]
print(json.dumps(out))
"""


def test_a_link_on_a_nosymfollow_mount_is_refused_as_by_a_plain_open(tmp_path):
    out = in_a_mount_namespace(NO_SYMFOLLOW, tmp_path)
    for case, outcome in out.items():
        assert outcome["plain"][0] == "ELOOP" and outcome["plain"][1] == {"notes.txt": "my notes"}, case
        assert outcome["kit"] == outcome["plain"], case


# Links whose following a plain open refuses anywhere: (link, its text) pairs.
REFUSED_LINKS = {
    "a slash after a file": [("view.csv", "table.csv/")],
    "a loop of links": [("view.csv", "loop.csv"), ("loop.csv", "view.csv")],
    "a link through a file": [("view.csv", "table.csv/inner.csv")],
}


@pytest.mark.parametrize("case", REFUSED_LINKS)
def test_a_link_a_plain_open_refuses_gives_its_error_and_changes_nothing(tmp_path, monkeypatch, case):
    outcome = {}
    for how, write in (("plain", lambda p: open(p, "wb").write(b"the table")),
                       ("kit", lambda p: kit.write_replacing(p, lambda f: open(f, "wb").write(b"the table")))):
        (tmp_path / how).mkdir()
        monkeypatch.chdir(tmp_path / how)
        open("table.csv", "wb").write(b"old")
        for link, text in REFUSED_LINKS[case]:
            os.symlink(text, link)
        try:
            write("view.csv")
            error = None
        except OSError as e:
            error = [e.errno, e.filename]
        outcome[how] = [error, sorted(os.listdir()), open("table.csv", "rb").read()]
    assert outcome["plain"][0] is not None and outcome["kit"] == outcome["plain"]


# ----------------------------------------------------------------------------------------
# A shared folder (set-group-ID, the lab's group): its group on a new file, an old file of that
# group replaced whole.
# ----------------------------------------------------------------------------------------
SHARED_FOLDER = r"""
os.umask(0o027)


def status(name):
    s = os.stat(name)
    return [s.st_gid, oct(stat.S_IMODE(s.st_mode)), s.st_ino]


plain("plain.csv")
through_kit("kit.csv")
made = {n: status(n)[:2] for n in ("plain.csv", "kit.csv")}
before = status("plain.csv")
through_kit("plain.csv", b"rewritten")
after = status("plain.csv")
print(json.dumps({"made": made, "kept": after[:2] == before[:2], "replaced": after[2] != before[2],
                  "content": open("plain.csv", "rb").read().decode(), "left": sorted(os.listdir())}))
"""


def test_a_shared_folder_gives_its_group_and_its_files_are_replaced_whole(open_folder):
    data = open_folder / "data"
    data.mkdir()
    os.chown(data, 0, LAB)
    os.chmod(data, 0o2770)
    out = as_user(SHARED_FOLDER, data)
    # a new file of the folder's group, as a plain open makes it; an old one of that group
    # replaced by a new file (a kill could not cut it short), its group and mode kept
    assert out == {"made": {"plain.csv": [LAB, "0o640"], "kit.csv": [LAB, "0o640"]}, "kept": True,
                   "replaced": True, "content": "rewritten", "left": ["kit.csv", "plain.csv"]}


# ----------------------------------------------------------------------------------------
# What a write takes away: set-ID bits (unless the writer may keep them), file capabilities.
# ----------------------------------------------------------------------------------------
SET_ID = r"""
out = {}
for mode in sys.argv[1:]:
    for how, write in (("plain", plain), ("kit", through_kit)):
        name = f"{how}-{mode}"
        plain(name, b"old")
        os.chmod(name, int(mode, 8))
        write(name)
        out.setdefault(mode, {})[how] = oct(stat.S_IMODE(os.stat(name).st_mode))
print(json.dumps(out))
"""
SET_ID_MODES = ["4755", "2755", "6755", "2745", "0755"]


@pytest.mark.parametrize("who", ["a user", "root"])
def test_set_id_bits_are_left_as_a_plain_write_leaves_them(open_folder, who):
    if who == "a user":
        out = as_user(SET_ID, users_folder(open_folder), *SET_ID_MODES)
        assert out["4755"]["plain"] == "0o755"  # cleared by the kernel on a write
    else:
        out = run_child(SET_ID, open_folder, *SET_ID_MODES)
        assert out["4755"]["plain"] == "0o4755"  # root may keep them
    for mode in SET_ID_MODES:
        assert out[mode]["kit"] == out[mode]["plain"], mode


def test_a_write_takes_away_the_file_s_capabilities_as_a_plain_write_does(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("only root gives a file capabilities")
    caps = struct.pack("<5I", 0x02000001, 1 << 13, 0, 0, 0)  # cap_net_raw+ep
    files = {how: tmp_path / how for how in ("plain", "kit")}
    for path in files.values():
        path.write_bytes(b"old")
        os.chmod(path, 0o755)
        try:
            os.setxattr(path, "security.capability", caps)
        except OSError as e:
            pytest.skip(f"no file capabilities here: {e}")
    files["plain"].write_bytes(b"new")
    kit.write_replacing(files["kit"], lambda f: open(f, "wb").write(b"new"))
    assert "security.capability" not in os.listxattr(files["plain"])
    assert os.listxattr(files["kit"]) == os.listxattr(files["plain"]) and files["kit"].read_bytes() == b"new"


# ----------------------------------------------------------------------------------------
# A security label that root set on a user's file: it stays when the user rewrites the file.
# ----------------------------------------------------------------------------------------
LABEL = "security.SMACK64"
REWRITE_BOTH = r"""
plain("plain.csv")
through_kit("kit.csv")
print(json.dumps(sorted(os.listdir())))
"""


def test_a_security_label_stays_on_a_file_its_owner_rewrites(open_folder):
    work = users_folder(open_folder)
    for name in ("plain.csv", "kit.csv"):
        (work / name).write_bytes(b"old")
        os.chown(work / name, USER, OWN_GROUP)
        try:
            os.setxattr(work / name, LABEL, b"lab")
        except OSError as e:
            pytest.skip(f"no security labels here: {e}")
    assert as_user(REWRITE_BOTH, work) == ["kit.csv", "plain.csv"]
    for name in ("plain.csv", "kit.csv"):
        assert os.getxattr(work / name, LABEL) == b"lab" and (work / name).read_bytes() == b"the table", name


# ----------------------------------------------------------------------------------------
# A drop folder: root's, anyone adds, nobody lists, append-only. The user's table in it is
# written ten times and a new one once: nothing is left beside them.
# ----------------------------------------------------------------------------------------
DROP = r"""
for i in range(10):
    through_kit("drop/labels.csv", b"table %d" % i)
through_kit("drop/new.csv")
print(json.dumps(None))
"""


def test_a_drop_folder_its_writer_cannot_list_keeps_nothing_but_the_files(open_folder):
    drop = open_folder / "drop"
    drop.mkdir()
    os.chmod(drop, 0o1733)
    (drop / "labels.csv").write_bytes(b"old")
    os.chown(drop / "labels.csv", USER, OWN_GROUP)
    with append_only_folder(drop):
        as_user(DROP, open_folder)
    assert sorted(os.listdir(drop)) == ["labels.csv", "new.csv"]
    assert (drop / "labels.csv").read_bytes() == b"table 9" and (drop / "new.csv").read_bytes() == b"the table"


# ----------------------------------------------------------------------------------------
# A file mounted on its own from a nearly full ext4 file system (64 KB free): a table too big
# for it fails, and the room the copy took is given back.
# ----------------------------------------------------------------------------------------
NEARLY_FULL = r"""
os.mkdir("disk"), os.mkdir("work")
with open("disk.img", "wb") as f:
    f.truncate(16 << 20)
if subprocess.run(["mkfs.ext4", "-q", "-F", "disk.img"], capture_output=True).returncode or \
        subprocess.run(["mount", "-o", "loop", "disk.img", "disk"], capture_output=True).returncode:
    print("no ext4 image on a loop device here"), sys.exit(77)
old = b"the old table\n" * 100
plain("disk/labels.csv", old)
plain("work/labels.csv", b"")
if subprocess.run(["mount", "--bind", "disk/labels.csv", "work/labels.csv"]).returncode:
    print("no bind mounts here"), sys.exit(77)
take_every_block("disk/filler")
fd = os.open("disk/filler", os.O_WRONLY)
os.ftruncate(fd, os.fstat(fd).st_size - (64 << 10))
os.fsync(fd), os.close(fd)
free = lambda: os.statvfs("disk").f_bfree
before = free()
error = error_of(lambda p: through_kit(p, b"x" * (1 << 20)), "work/labels.csv")
after = free()
print(json.dumps({"error": error, "room given back": after == before, "old table": open("disk/labels.csv", "rb").read() == old,
                  "small write": error_of(lambda p: plain(p, b"y" * (32 << 10)), "disk/small"),
                  "left": sorted(os.listdir("work"))}))
subprocess.run(["umount", "work/labels.csv"]), subprocess.run(["umount", "disk"])
"""


def test_a_failed_copy_into_a_mounted_file_gives_back_the_room_it_took(tmp_path):
    out = in_a_mount_namespace(NEARLY_FULL, tmp_path)
    assert out == {"error": "ENOSPC", "room given back": True, "old table": True, "small write": None,
                   "left": ["labels.csv"]}


# ----------------------------------------------------------------------------------------
# The effective ids decide, as for the kernel's own open: a process of real root and effective
# user may write the user's read-only table no more than that user may.
# ----------------------------------------------------------------------------------------
EFFECTIVE_IDS = r"""
uid, gid = int(sys.argv[1]), int(sys.argv[2])
os.setgroups([gid]), os.setresgid(0, gid, 0), os.setresuid(0, uid, 0)
out = {}
for how, write in (("plain", plain), ("kit", through_kit)):
    name = f"{how}.csv"
    inode = os.stat(name).st_ino
    out[how] = [error_of(write, name), open(name, "rb").read().decode(), os.stat(name).st_ino == inode]
print(json.dumps({**out, "left": sorted(os.listdir())}))
"""


def test_the_effective_user_not_the_real_one_decides_whether_a_table_may_be_written(open_folder):
    work = users_folder(open_folder)
    for name in ("plain.csv", "kit.csv"):
        (work / name).write_bytes(b"old")
        os.chown(work / name, USER, OWN_GROUP)
        os.chmod(work / name, 0o444)
    out = run_child(EFFECTIVE_IDS, work, USER, OWN_GROUP)
    # the owner's own read-only file: refused, and the table stays the file it was
    assert out["plain"] == ["EACCES", "old", True]
    assert out["kit"] == out["plain"] and out["left"] == ["kit.csv", "plain.csv"]


# ----------------------------------------------------------------------------------------
# A set-group-ID folder of a group the user is not in, under a umask that takes the owner's own
# bits: a new file gets the folder's group, as a plain open gives it.
# ----------------------------------------------------------------------------------------
OUTSIDERS_SHARED_FOLDER = r"""
os.umask(int(sys.argv[1], 8))
plain("plain.csv")
through_kit("kit.csv")
made = {}
for name in ("plain.csv", "kit.csv"):
    s = os.stat(name)
    made[name] = [s.st_gid, oct(stat.S_IMODE(s.st_mode))]
print(json.dumps({"made": made, "left": sorted(os.listdir())}))
"""


@pytest.mark.parametrize("umask, mode", [(0o177, 0o600), (0o277, 0o400)], ids=["0177", "0277"])
def test_a_shared_folder_of_a_group_the_user_is_not_in_gives_its_group_whatever_the_umask(open_folder, umask,
                                                                                            mode):
    shared = open_folder / "shared"
    shared.mkdir()
    os.chown(shared, 0, LAB)
    os.chmod(shared, 0o2777)
    out = run_child(OUTSIDERS_SHARED_FOLDER, shared, oct(umask), user=(USER, OWN_GROUP, OWN_GROUP))
    assert out["made"]["plain.csv"] == [LAB, oct(mode)]
    assert out["made"]["kit.csv"] == out["made"]["plain.csv"] and out["left"] == ["kit.csv", "plain.csv"]


# ----------------------------------------------------------------------------------------
# An append-only folder where the kernel refuses statx (an old kernel, a container's filter),
# and the ioctl that reads a folder's flags allowed or not: nothing but the files stays beside
# them, or at most the folders a write could not remove (its slot, the copy lock), which later
# writes take again and never add to.
# ----------------------------------------------------------------------------------------
NO_STATX = r"""
import array
import seccomp
from writes import SCRATCH
statx, getflags = (getattr(errno, e) if e != "-" else None for e in sys.argv[1:3])
if not seccomp.supported():
    print("no seccomp filter for this machine here"), sys.exit(77)
try:
    seccomp.refuse(statx=statx, getflags=getflags)
except OSError as e:
    print(e), sys.exit(77)
refused = seccomp.statx_errno("log")
folder = os.open("log", os.O_RDONLY | os.O_DIRECTORY)
try:
    fcntl.ioctl(folder, seccomp.FS_IOC_GETFLAGS, array.array("l", [0]))
    flags = "-"
except OSError as e:
    flags = errno.errorcode[e.errno]
os.close(folder)
for i in range(10):
    through_kit("log/table.csv", b"table %d" % i)
ours = lambda n: SCRATCH.match(n) or n.endswith(".copy.tmp")  # a temporary folder, or the copy lock
hidden = sorted(n for n in os.listdir("log") if ours(n))
through_kit("log/new.csv")
left = sorted(os.listdir("log"))
files = {n: open(os.path.join("log", n), "rb").read().decode() for n in left if not ours(n)}
print(json.dumps({"statx": errno.errorcode.get(refused, refused), "flags": flags, "hidden after the rewrites": hidden,
                  "files": files, "left": left}))
"""
# what statx gives, what the flags' ioctl gives ("-": allowed)
REFUSALS = {"statx: ENOSYS": ("ENOSYS", "-"), "statx: EPERM": ("EPERM", "-"),
            "statx: ENOSYS, flags: ENOTTY": ("ENOSYS", "ENOTTY")}


@pytest.mark.parametrize("refusal", REFUSALS)
def test_an_append_only_folder_keeps_nothing_else_where_statx_is_refused(tmp_path, refusal):
    statx, getflags = REFUSALS[refusal]
    log = tmp_path / "log"
    log.mkdir()
    (log / "table.csv").write_bytes(b"old")
    with append_only_folder(log):
        out = run_child(NO_STATX, tmp_path, statx, getflags)
    assert (out["statx"], out["flags"]) == (statx, getflags)  # the filter holds
    assert out["files"] == {"new.csv": "the table", "table.csv": "table 9"}
    # nothing tells it: the folders that could not go (a slot of each file, the copy lock), taken
    # again by every later write
    hidden = out["hidden after the rewrites"]
    assert len(hidden) <= 2 and sum(n.endswith(".copy.tmp") for n in hidden) <= 1, hidden
    others = sorted(n for n in out["left"] if n not in ("new.csv", "table.csv") and n not in hidden)
    assert len(others) <= 1 and all(SCRATCH.match(n)["name"] == "new.csv" for n in others), out["left"]


# ----------------------------------------------------------------------------------------
# A file of a kernel pseudo file system (a cgroup's limit): written in place, and no hidden
# folder made there, which in a cgroup hierarchy would be a new cgroup.
# ----------------------------------------------------------------------------------------
def cgroup_hierarchies():
    """(mount point, this process's cgroup under it) of every pids hierarchy: cgroup v1's pids
    controller, and the cgroup2 hierarchy."""
    own = {}
    for line in open("/proc/self/cgroup"):
        _, controllers, path = line.rstrip("\n").split(":", 2)
        own["cgroup2" if controllers == "" else controllers] = path
    found = []
    for line in open("/proc/self/mountinfo"):
        fields, _, tail = line.partition(" - ")
        root, point = fields.split()[3:5]
        kind, _, options = tail.split()[:3]
        if kind == "cgroup" and "pids" in options.split(","):
            path = next((p for c, p in own.items() if "pids" in c.split(",")), None)
        elif kind == "cgroup2":
            path = own.get("cgroup2")
        else:
            continue
        if path is not None and (root == "/" or path.startswith(root)):
            found.append((point, path[len(root.rstrip("/")):].lstrip("/")))
    return found


@pytest.fixture
def own_cgroup():
    """A new cgroup under this process's own, with a limit of its own (pids.max), removed again."""
    if os.geteuid() != 0:
        pytest.skip("only root makes cgroups here")
    name = f"writer-test-{os.getpid()}-{os.urandom(4).hex()}"
    for point, path in cgroup_hierarchies():
        group = os.path.join(point, path, name)
        try:
            os.mkdir(group)
        except OSError:
            continue
        try:
            if os.path.exists(os.path.join(group, "pids.max")):
                yield group
                return
        finally:
            for folder, _, _ in sorted(os.walk(group), key=lambda walked: -len(walked[0])):
                os.rmdir(folder)  # what a write made in it, then the cgroup itself
    pytest.skip("no writable pids cgroup here")


def test_a_cgroup_s_limit_is_written_in_place_and_no_cgroup_is_made(own_cgroup):
    limit = os.path.join(own_cgroup, "pids.max")
    with recording() as seam:
        try:
            kit.write_replacing(limit, lambda path: open(path, "w").write("7\n"))
            error = None
        except OSError as e:
            error = [errno.errorcode.get(e.errno), e.filename]
    made = [name for call, name in seam.calls if call == "mkdir"]
    children = [n for n in os.listdir(own_cgroup) if os.path.isdir(os.path.join(own_cgroup, n))]
    assert seam.calls and (error, made, children) == (None, [], [])  # the writer looked, and made no folder
    assert open(limit).read() == "7\n"


# ----------------------------------------------------------------------------------------
# No inode left: a new file (by its name, or the one a dangling link names) cannot be made,
# first by the writer or by the write's own open; the error is a plain open's, nothing is left.
# ----------------------------------------------------------------------------------------
NO_INODE = r"""
os.mkdir("disk")
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=8", "tmpfs", "disk"]).returncode:
    print("no tmpfs mounts here"), sys.exit(77)
filled = None
for i in range(100):
    try:
        open(f"disk/filler{i}", "wb").close()
    except OSError as e:
        filled = errno.errorcode[e.errno]
        break
os.symlink(os.path.abspath("disk/new.csv"), "view.csv")
before = sorted(os.listdir("disk"))
out = {"filled": filled}
for path in ("view.csv", "disk/new.csv"):
    for how, write in (("plain", plain), ("kit", through_kit)):
        out.setdefault(path, {})[how] = [error_of(write, path), sorted(os.listdir("disk")) == before,
                                         sorted(os.listdir("."))]
print(json.dumps(out))
"""


def test_no_inode_for_a_new_file_gives_a_plain_open_s_error_and_leaves_nothing(tmp_path):
    out = in_a_mount_namespace(NO_INODE, tmp_path)
    assert out.pop("filled") == "ENOSPC"
    for path, outcome in out.items():
        assert outcome["plain"] == ["ENOSPC", True, ["disk", "view.csv"]], path
        assert outcome["kit"] == outcome["plain"], path


# Few descriptors free (the process at its limit of open files, with 0 to 3 left): each write, of
# an old file, a new one and a dangling link's. With none left both writes fail as a plain open
# does and leave every file as it was; with one, a plain write works but this writer, which needs
# one more (its folder's lock), stops with EMFILE and leaves the old file whole rather than write
# it in place (a dangling link's file is written in place anyway); with two or more both work.
FEW_DESCRIPTORS = r"""
import resource
plain("table.csv", b"old")
os.symlink("linked.csv", "view.csv")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)


def lowest_free():
    fd = os.open("/dev/null", os.O_RDONLY)
    os.close(fd)
    return fd


def files():
    return {n: open(n, "rb").read().decode() if os.path.isfile(n) else None for n in sorted(os.listdir())}


out = {}
for left in range(5):
    for path in ("table.csv", "new.csv", "view.csv"):
        for how, write in (("plain", plain), ("kit", through_kit)):
            for n in ("new.csv", "linked.csv"):
                if os.path.exists(n):
                    os.remove(n)
            plain("table.csv", b"old")
            resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free() + left, hard))
            try:
                error = error_of(write, path)
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            out.setdefault(str(left), {}).setdefault(path, {})[how] = [error, files()]
print(json.dumps(out))
"""


def test_few_descriptors_free_never_cost_the_old_file(tmp_path):
    out = run_child(FEW_DESCRIPTORS, tmp_path)
    old = {"table.csv": "old", "view.csv": None}
    written = {"table.csv": {"table.csv": "the table", "view.csv": None},
               "new.csv": {**old, "new.csv": "the table"},
               "view.csv": {"linked.csv": "the table", "table.csv": "old", "view.csv": "the table"}}
    for path, new in written.items():
        assert out["0"][path] == {"plain": ["EMFILE", old], "kit": ["EMFILE", old]}, path
        # Short of what the write holds (the folder, the old file, its temporary folder, the new
        # file), it stops with EMFILE and every file is as it was; from four on it writes as a
        # plain write does.
        for left in ("1", "2", "3"):
            assert out[left][path]["plain"] == [None, new], (left, path)
            assert out[left][path]["kit"] in ([None, new], ["EMFILE", old]), (left, path)
        assert out["4"][path] == {"plain": [None, new], "kit": [None, new]}, path


# A killed write's temporary folder in slot 0 (a half-written table in it), then one write with
# N descriptors free: what it raised, the table, and whether the leftover is still there.
FEW_WITH_A_LEFTOVER = r"""
import resource
from writes import SCRATCH
seen = []
through_kit("table.csv", b"old")
kit.write_replacing("table.csv", lambda f: (seen.append(os.path.basename(os.path.realpath(os.path.dirname(f)))),
                                             plain(f, b"old")))
leftover = seen[0]
assert SCRATCH.match(leftover)["slot"] == "0", leftover
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
out = {}
for free in range(2, 7):
    os.mkdir(leftover)
    plain(os.path.join(leftover, "table.csv"), b"half a ")
    fd = os.open("/dev/null", os.O_RDONLY)
    os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, (fd + free, hard))
    try:
        error = error_of(through_kit, "table.csv")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    out[free] = [error, open("table.csv", "rb").read().decode(), os.path.isdir(leftover)]
    shutil.rmtree(leftover, ignore_errors=True)
    plain("table.csv", b"old")
print(json.dumps(out))
"""


def test_few_descriptors_free_with_a_killed_write_s_folder_stop_the_write_or_remove_it(tmp_path):
    """Never a write that succeeds and leaves the leftover beside the table: with too few
    descriptors the write stops with EMFILE (the old table whole); from four on it removes the
    leftover and takes slot 0."""
    out = run_child(FEW_WITH_A_LEFTOVER, tmp_path)
    for free, (error, table, left) in out.items():
        assert (error, table) in ((None, "the table"), ("EMFILE", "old")), (free, out[free])
        assert error or not left, (free, out[free])
    assert out["4"] == [None, "the table", False], out
