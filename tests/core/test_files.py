"""The kit's one writer, kit::write_replacing, through the self-test extension: the writer it
runs writes a new file of the target's name in a hidden folder beside the target, which is
flushed and renamed over the target; what the old file was to its readers (mode, links)
stays, a failed write or one that wrote nothing changes nothing, and where a new file cannot
stand in for the old one the writer writes in place. (A write killed half-way:
tests/test_write_kills.py.)"""
import errno
import io
import os
import re
import stat

import pytest

import _kit_selftest as kit

SCRATCH = re.compile(r"^\.(?P<name>.+)\.[0-9a-f]{16}\.tmp$")


class Writer:
    """Writes `content` to the file it is handed and keeps every path it was handed."""

    def __init__(self, content=b"the new file", fail=None):
        self.content, self.fail, self.paths = content, fail, []

    def __call__(self, path):
        self.paths.append(path)
        if self.content is not None:
            with open(path, "wb") as f:
                f.write(self.content)
        if self.fail:
            raise self.fail


@pytest.fixture
def here(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def names(folder="."):
    return sorted(os.listdir(folder))


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("name", ["table.csv", "table.tar.gz", "chart", ".hidden", ".hidden.png", "a.b.c.json",
                                  "x" * 200 + ".csv", "ä" * 60 + ".csv"])
def test_the_writer_writes_a_file_of_the_target_s_name_in_a_hidden_folder_beside_it(here, name):
    os.mkdir("out")
    seen = []

    def write(path):
        seen.append((path, oct(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode))))
        open(path, "wb").write(b"the new file")
    kit.write_replacing(f"out/{name}", write)
    ((path, mode),) = seen
    folder, base = os.path.split(path)
    assert base == name  # the same format, compression and member names, by the name
    parent, scratch = os.path.split(folder)
    assert parent == "out" and SCRATCH.match(scratch)["name"] == name[:40] and mode == "0o700"
    assert (here / "out" / name).read_bytes() == b"the new file" and names("out") == [name]


def test_the_folder_is_its_owner_s_whatever_the_umask(here):
    seen = []
    old = os.umask(0o777)
    try:
        kit.write_replacing("table.csv", lambda path: seen.append(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode)))
    finally:
        os.umask(old)
    assert seen == [0o700] and names() == []


def test_every_write_has_a_file_of_its_own(here):
    write = Writer()
    for _ in range(3):
        kit.write_replacing("table.csv", write)
    assert len({os.path.dirname(p) for p in write.paths}) == 3 and names() == ["table.csv"]


def test_a_new_file_follows_the_umask(here):
    old = os.umask(0o027)
    try:
        kit.write_replacing("new.csv", Writer())
    finally:
        os.umask(old)
    assert mode_of("new.csv") == 0o640


def test_a_rewritten_file_keeps_its_mode(here):
    open("table.csv", "wb").write(b"old")
    os.chmod("table.csv", 0o604)
    kit.write_replacing("table.csv", Writer())
    assert open("table.csv", "rb").read() == b"the new file" and mode_of("table.csv") == 0o604


@pytest.mark.parametrize("existed", [True, False])
def test_a_writer_that_raises_leaves_the_old_file_and_no_new_one(here, existed):
    if existed:
        open("table.csv", "wb").write(b"the last table")
    with pytest.raises(OSError, match="disk full"):
        kit.write_replacing("table.csv", Writer(b"half a tab", OSError(errno.ENOSPC, "disk full")))
    assert names() == (["table.csv"] if existed else [])
    if existed:
        assert open("table.csv", "rb").read() == b"the last table"


def test_an_interrupt_in_the_writer_goes_on_and_leaves_the_old_file(here):
    open("table.csv", "wb").write(b"the last table")
    with pytest.raises(KeyboardInterrupt):
        kit.write_replacing("table.csv", Writer(b"half", KeyboardInterrupt()))
    assert names() == ["table.csv"] and open("table.csv", "rb").read() == b"the last table"


@pytest.mark.parametrize("existed", [True, False])
def test_a_writer_that_writes_nothing_changes_nothing(here, existed):
    if existed:
        open("chart.png", "wb").write(b"the last chart")
    write = Writer(content=None)  # a stand-in that only records its call
    kit.write_replacing("chart.png", write)
    assert len(write.paths) == 1
    assert names() == (["chart.png"] if existed else [])
    if existed:
        assert open("chart.png", "rb").read() == b"the last chart"


def test_a_writer_that_writes_an_empty_file_replaces_the_old_one(here):
    open("list.csv", "wb").write(b"the last list")
    kit.write_replacing("list.csv", Writer(b""))
    assert names() == ["list.csv"] and open("list.csv", "rb").read() == b""


def test_what_a_writer_writes_under_another_name_is_removed(here):
    def write(path):
        open(path + ".png", "wb").write(b"a name of its own")
    open("chart", "wb").write(b"the last chart")
    kit.write_replacing("chart", write)
    assert names() == ["chart"] and open("chart", "rb").read() == b"the last chart"


def test_a_writer_that_replaces_the_file_it_is_handed_is_put_in_place(here):
    def write(path):
        open(path + ".own", "wb").write(b"written aside")
        os.rename(path + ".own", path)
    open("table.csv", "wb").write(b"old")
    kit.write_replacing("table.csv", write)
    assert names() == ["table.csv"] and open("table.csv", "rb").read() == b"written aside"


def test_the_new_file_is_on_the_disk_before_it_takes_the_name(here, monkeypatch):
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        events.append(("fsync", os.fstat(fd).st_ino))
        real_fsync(fd)

    def replace(src, dst):
        events.append(("replace", os.stat(src).st_ino, open(src, "rb").read(), dst))
        real_replace(src, dst)

    open("table.csv", "wb").write(b"old")
    with monkeypatch.context() as m:
        m.setattr(os, "fsync", fsync)
        m.setattr(os, "replace", replace)
        kit.write_replacing("table.csv", Writer())
    (first, inode), (second, replaced, content, dst), *folder = events
    assert (first, second, inode, content, dst) == ("fsync", "replace", replaced, b"the new file", "table.csv")
    assert [name for name, *_ in folder] in ([], ["fsync"])  # the folder's entry, where it can be synced


@pytest.mark.parametrize("failing", ["fsync", "replace"])
def test_a_failed_flush_or_rename_leaves_the_old_file_and_no_new_one(here, monkeypatch, failing):
    open("table.csv", "wb").write(b"the last table")

    def fail(*args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")

    with monkeypatch.context() as m:
        m.setattr(os, failing, fail)
        with pytest.raises(OSError, match="No space left"):
            kit.write_replacing("table.csv", Writer())
    assert names() == ["table.csv"] and open("table.csv", "rb").read() == b"the last table"


def test_a_link_is_followed_and_stays(here):
    os.mkdir("elsewhere")
    open("elsewhere/kept", "wb").write(b"old")
    os.chmod("elsewhere/kept", 0o640)
    os.symlink("elsewhere/kept", "table.csv")
    write = Writer()
    kit.write_replacing("table.csv", write)
    folder, name = os.path.split(write.paths[0])
    assert name == "table.csv"  # the name asked for, whose format the writer picks
    assert os.path.dirname(folder) == os.path.realpath("elsewhere")  # beside the file it names
    assert os.path.islink("table.csv") and open("elsewhere/kept", "rb").read() == b"the new file"
    assert mode_of("elsewhere/kept") == 0o640
    assert names("elsewhere") == ["kept"] and names() == ["elsewhere", "table.csv"]


def test_a_dangling_link_gets_the_file_it_names(here):
    os.symlink("real.csv", "table.csv")
    kit.write_replacing("table.csv", Writer())
    assert os.path.islink("table.csv") and open("real.csv", "rb").read() == b"the new file"
    assert names() == ["real.csv", "table.csv"]


def test_a_file_with_hard_links_is_written_in_place(here):
    open("table.csv", "wb").write(b"old")
    os.link("table.csv", "other.csv")
    write = Writer()
    kit.write_replacing("table.csv", write)
    assert write.paths == ["table.csv"]
    assert open("other.csv", "rb").read() == b"the new file" and os.path.samefile("table.csv", "other.csv")


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="only root gives a file away")
def test_a_file_of_another_owner_is_written_in_place(here):
    open("table.csv", "wb").write(b"old")
    os.chown("table.csv", 4321, 4321)
    write = Writer()
    kit.write_replacing("table.csv", write)
    assert write.paths == ["table.csv"] and os.stat("table.csv").st_uid == 4321
    assert open("table.csv", "rb").read() == b"the new file"


def test_a_folder_that_takes_no_new_entry_is_written_in_place(here, monkeypatch):
    def refusing_folders(path, *args, **kwargs):
        raise PermissionError(errno.EACCES, "Permission denied", path)

    open("table.csv", "wb").write(b"old")
    write = Writer()
    with monkeypatch.context() as m:
        m.setattr(os, "mkdir", refusing_folders)
        kit.write_replacing("table.csv", write)
        kit.write_replacing("new.csv", write)
    assert write.paths == ["table.csv", "new.csv"] and names() == ["new.csv", "table.csv"]
    assert open("table.csv", "rb").read() == b"the new file"


def test_a_missing_folder_is_the_writer_s_to_report(here):
    with pytest.raises(FileNotFoundError):
        kit.write_replacing("no/such/folder.csv", Writer())
    assert names() == []


@pytest.mark.parametrize("path", [b"table.csv", "table.csv"])
def test_bytes_and_text_paths(here, path):
    kit.write_replacing(path, Writer())
    assert names() == ["table.csv"]


def test_an_open_file_is_handed_to_the_writer_alone(here):
    buffer = io.BytesIO()
    kit.write_replacing(buffer, lambda f: f.write(b"into the object"))
    assert buffer.getvalue() == b"into the object" and names() == []
