"""Hooks in the os functions a write calls from Python and in the kit writer's seam before each
of its system calls, for tests that make something happen at a chosen step of a write: Steps
runs an action just before the N-th call, Interrupts
raises KeyboardInterrupt just after the N-th call a Python caller of the standard library makes
(where a Ctrl-C is taken). Both count in the thread that made them alone, and take every form of
a call (a path or a descriptor, positional or keyword arguments). And the descriptors a process
holds open, by where they lead."""
import os
import sys
import sysconfig
import threading

# The os functions a writer may call, by their module's attributes (those a platform lacks are skipped).
OS_CALLS = ("fspath", "fsencode", "fsdecode", "getcwd", "open", "close", "dup", "mkdir", "rmdir", "remove",
            "unlink", "replace", "rename", "link", "symlink", "readlink", "stat", "lstat", "fstat", "statvfs",
            "fstatvfs", "fsync", "fdatasync", "chmod", "fchmod", "chown", "fchown", "lchown", "utime", "truncate",
            "ftruncate", "listxattr", "getxattr", "setxattr", "removexattr", "pathconf", "fpathconf", "urandom",
            "scandir", "listdir", "access", "chdir", "fchdir", "read", "write", "pread", "pwrite", "lseek")
PATH_CALLS = ("join", "basename", "dirname", "split", "isabs", "abspath", "realpath", "lexists", "exists",
              "isfile", "isdir", "islink", "samestat", "samefile")
STDLIB = sysconfig.get_paths()["stdlib"]


def _hook(monkeypatch, wrap):
    for module, calls in ((os, OS_CALLS), (os.path, PATH_CALLS)):
        for name in calls:
            if hasattr(module, name):
                monkeypatch.setattr(module, name, wrap(getattr(module, name)))


class Steps:
    """While it is entered (`with steps:`), counts this thread's calls of OS_CALLS and PATH_CALLS;
    just before the call numbered `at` (from 1; None: never) runs `act` once, its own calls not
    counted. `calls` is the count so far, `fired` whether `act` ran; `started` is the test's to
    set, the count at a moment of its own (the user's write's start)."""

    def __init__(self, monkeypatch, act=None, at=None):
        self.calls, self.at, self.act, self.fired, self.counting = 0, at, act, False, False
        self.started = None
        me, busy = threading.get_ident(), [False]

        def count():
            if self.counting and threading.get_ident() == me and not busy[0]:
                self.calls += 1
                if self.calls == self.at:
                    busy[0] = True
                    try:
                        self.act()
                    finally:
                        busy[0] = False
                    self.fired = True

        def wrap(real):
            def call(*args, **kwargs):
                count()
                return real(*args, **kwargs)
            return call
        _hook(monkeypatch, wrap)
        previous = getattr(sys, "_wendrel_writer_seam", None)

        def seam(call, name):
            count()
            if previous:
                previous(call, name)
        monkeypatch.setattr(sys, "_wendrel_writer_seam", seam, raising=False)

    def __enter__(self):
        self.counting = True
        return self

    def __exit__(self, *exc):
        self.counting = False


class Interrupts:
    """While `armed`, counts this thread's calls of OS_CALLS and PATH_CALLS that Python code of
    the standard library makes (shutil's, os.path's): a Ctrl-C is taken between two steps of
    Python code, so there it can come right after such a call returned, before its caller kept
    what it returned. Just after the call numbered `at` returns, raises KeyboardInterrupt, once.
    A call from compiled code (the writer's own) is not counted: no Ctrl-C is taken there."""

    def __init__(self, monkeypatch, at=None):
        self.calls, self.at, self.armed, self.fired = 0, at, False, False
        me = threading.get_ident()

        def wrap(real):
            def call(*args, **kwargs):
                done = real(*args, **kwargs)
                if self.armed and not self.fired and threading.get_ident() == me and from_the_standard_library():
                    self.calls += 1
                    if self.calls == self.at:
                        self.fired = True
                        raise KeyboardInterrupt
                return done
            return call
        _hook(monkeypatch, wrap)


def from_the_standard_library():
    """Whether the caller of the hooked call (two frames up) is Python code of the standard
    library (os and os.path are frozen in the interpreter). Asks no os function, which is hooked."""
    name = sys._getframe(2).f_code.co_filename
    return name.startswith("<frozen ") or (name.startswith(STDLIB + "/") and "site-packages" not in name)


def open_descriptors():
    """This process's open descriptors and where each leads (/proc/self/fd), but the one the
    listing itself opened (closed by the time its link is read)."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[int(name)] = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            pass
    return found
