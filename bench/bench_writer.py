"""The writer every module's files go through (a new file in a hidden folder beside the
target, flushed, renamed over it, the folder synced): 1 KB writes into an empty folder and
into one of 100,000 other entries, and N files written one after another into one folder; and
one write of an old table on a slow file system (the tests' own FUSE server, every look-up
answered 0.05 s late), with the requests each write sends.

Reference: the plain loop a careful user writes, a temporary file in the same folder, fsync,
os.replace, and an fsync of the folder. The writer is reached through the kit's self-test
extension, which scripts/test builds into build/test-ext."""
import collections
import os
import pathlib
import shutil
import sys
import tempfile

from timing import report

TEST_EXT = pathlib.Path(__file__).resolve().parents[1] / "build" / "test-ext"
TEST_SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"
LOOKUP_DELAY = 0.05  # seconds: a network file system's round trip, kept short
ASYNC = {"release", "releasedir", "forget", "batch_forget"}
CONTENT = bytes(range(256)) * 4  # 1 KB


def _write(path):
    with open(path, "wb") as f:
        f.write(CONTENT)


def _plain(path):
    folder = os.path.dirname(path) or "."
    temporary = os.path.join(folder, f".{os.path.basename(path)}.tmp")
    with open(temporary, "wb") as f:
        f.write(CONTENT)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def run(quick=False):
    sys.path.insert(0, str(TEST_EXT))
    try:
        import _kit_selftest as kit
    except ImportError:
        print(f"# writer: skipped, no self-test extension in {TEST_EXT} (scripts/test builds it)", flush=True)
        return
    finally:
        sys.path.remove(str(TEST_EXT))
    entries, counts, repeat = (2_000, (200,), 5) if quick else (100_000, (1_000, 5_000, 20_000), 30)
    with tempfile.TemporaryDirectory(dir=os.environ.get("WENDREL_BENCH_DIR")) as root:
        empty, crowded = os.path.join(root, "empty"), os.path.join(root, "crowded")
        os.mkdir(empty)
        os.mkdir(crowded)
        for i in range(entries):
            os.close(os.open(os.path.join(crowded, f"image_{i:06d}.png"), os.O_WRONLY | os.O_CREAT))
        for folder, where in ((empty, "an empty folder"), (crowded, f"a folder of {entries:,} entries")):
            target = os.path.join(folder, "table.csv")
            report(f"writer, 1 KB into {where}, against the plain loop",
                   lambda: kit.write_replacing(target, _write), lambda: _plain(target), repeat, number=1)
        # The same write beside many entries and beside none: what the other entries cost it.
        report(f"writer, 1 KB among {entries:,} entries, against the same write in an empty folder",
               lambda: kit.write_replacing(os.path.join(crowded, "table.csv"), _write),
               lambda: kit.write_replacing(os.path.join(empty, "table.csv"), _write), repeat, number=1)
        shutil.rmtree(crowded)
        for n in counts:
            rounds = []

            def loop(write):
                folder = os.path.join(root, f"files_{len(rounds)}")
                rounds.append(folder)
                os.mkdir(folder)
                for i in range(n):
                    write(os.path.join(folder, f"feature_{i:06d}.npy"))

            report(f"writer, {n:,} files of 1 KB into one folder, against the plain loop",
                   lambda: loop(lambda path: kit.write_replacing(path, _write)), lambda: loop(_plain),
                   repeat=1 if n > 1_000 else 3, warm_up=False)
            for folder in rounds:
                shutil.rmtree(folder)
    _on_fuse(kit, 3 if quick else 10)


def _on_fuse(kit, repeat):
    """One write of an old table in a folder of its own on the tests' FUSE server, whose
    look-ups each take LOOKUP_DELAY: the time, then the requests of one write by kind."""
    sys.path.insert(0, str(TEST_SUPPORT))
    try:
        import pytest
        from fuse import mounted
    except ImportError as e:
        print(f"# writer on FUSE: skipped, {e}", flush=True)
        return
    finally:
        sys.path.remove(str(TEST_SUPPORT))
    with tempfile.TemporaryDirectory(dir=os.environ.get("WENDREL_BENCH_DIR")) as root:
        with open(os.path.join(root, "table.csv"), "wb") as f:
            f.write(CONTENT)
        try:
            with mounted(root, lookup={"delay": LOOKUP_DELAY}) as fs:
                target = fs / "table.csv"
                report(f"writer on FUSE with look-ups of {LOOKUP_DELAY} s, 1 KB over an old table, against the "
                       "plain loop", lambda: kit.write_replacing(target, _write), lambda: _plain(target),
                       repeat, number=1)
                sent = {}
                for name, write in (("project", lambda: kit.write_replacing(target, _write)),
                                    ("reference", lambda: _plain(target))):
                    fs.clear()
                    write()
                    # (not the releases the kernel sends in its own time after a close: no call waits on them)
                    sent[name] = collections.Counter(e["op"] for e in fs.log() if e["op"] not in ASYNC)
        except pytest.skip.Exception as e:  # no /dev/fuse, or no right to mount it
            print(f"# writer on FUSE: skipped, {e.msg}", flush=True)
            return
    kinds = ("lookup", "getattr", "opendir", "flush")
    for name, counts in sent.items():
        rest = sum(counts.values()) - sum(counts[k] for k in kinds)
        print(f"# writer on FUSE, requests of one write, {name}: {sum(counts.values())} in all, "
              + ", ".join(f"{k} {counts[k]}" for k in kinds) + f", other {rest}", flush=True)
