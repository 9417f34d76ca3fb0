"""The writer every module's files go through (a new file in a hidden folder beside the
target, flushed, renamed over it, the folder synced): 1 KB writes into an empty folder and
into one of 100,000 other entries, and N files written one after another into one folder.

Reference: the plain loop a careful user writes, a temporary file in the same folder, fsync,
os.replace, and an fsync of the folder. The writer is reached through the kit's self-test
extension, which scripts/test builds into build/test-ext."""
import os
import pathlib
import shutil
import sys
import tempfile

from timing import report

TEST_EXT = pathlib.Path(__file__).resolve().parents[1] / "build" / "test-ext"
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
