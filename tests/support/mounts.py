"""The command that runs a child in a mount namespace of its own, where it may mount a small
file system for a test (a tmpfs to fill up), or None where the machine allows none; the one
that runs it with /proc covered; and the filling of such a file system, and what a write of a
table there did."""
import contextlib
import json
import os
import subprocess
import sys

import pytest


def mount_namespace():
    for command in (["unshare", "-m"], ["unshare", "-rm"]):
        try:
            mounted = subprocess.run(command + ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", "/mnt"],
                                     capture_output=True)
        except OSError:
            return None
        if mounted.returncode == 0:
            return command
    return None


def without_proc():
    """The command that runs a child in a mount namespace of its own with a tmpfs over /proc."""
    command = mount_namespace()
    if command is None:
        pytest.skip("no mount namespace here")
    return [*command, "sh", "-c", 'mount -t tmpfs tmpfs /proc || exit 77; exec "$@"', "sh"]


def run_child(code, cwd, *args, prefix=(), timeout=300):
    """Runs a child script (behind `prefix`, a command that runs it): its printed JSON. Exit 77
    skips the test, with what the child printed as the reason."""
    run = subprocess.run([*prefix, sys.executable, "-c", code, *map(str, args)], cwd=cwd, capture_output=True,
                         text=True, timeout=timeout)
    if run.returncode == 77:
        pytest.skip(run.stdout.strip() or "not on this machine")
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.splitlines()[-1])


def take_every_block(path):
    """Writes `path` until its file system has no block left."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    os.close(fd)


def write_table(write_replacing, path, old, new):
    """Writes `new` at `path` through the writer: the error it raised (errno and file names) or
    None, and whether the table is then the old, the new or neither."""
    try:
        write_replacing(path, lambda file: open(file, "wb").write(new))
        outcome = None
    except OSError as e:
        outcome = [e.errno, e.filename, e.filename2]
    content = open(path, "rb").read()
    return {"outcome": outcome, "table": {old: "old", new: "new"}.get(content, f"{len(content)} bytes")}


@contextlib.contextmanager
def append_only_folder(folder):
    """`folder` append-only (chattr +a: new entries, none renamed over or removed) while the
    block runs; the test is skipped where the file system or the process cannot set it."""
    try:
        refused = subprocess.run(["chattr", "+a", str(folder)], capture_output=True).returncode
    except OSError:
        refused = True
    if refused:
        pytest.skip("no append-only folders here")
    try:
        yield folder
    finally:
        subprocess.run(["chattr", "-a", str(folder)], check=True)
