"""Faults in the kit writer's own system calls, and a record of them, through its test seam:
while `sys._wendrel_writer_seam` is set, the writer calls it as seam(call, name) before each
named call ("mkdir", "rename", "fsync", "open", "setxattr", ...; name: the entry's name, for
the attribute calls the attribute's, else None). Raising OSError fails that call with its
errno without making it; any other exception ends the write as a signal handler's would;
returning makes the call.

    with faults(Fault("rename", errno.EBUSY)) as seam:
        kit.write_replacing("table.csv", Writer())
    seam.calls  # every (call, name) the write reached, in order
"""
import contextlib
import os
import re
import sys
import threading

from writes import SCRATCH

ANY = object()  # a fault's name that matches every name, None too


def matches(pattern, value):
    if pattern is ANY:
        return True
    if isinstance(pattern, re.Pattern):
        return value is not None and pattern.search(value) is not None
    return pattern == value


class Fault:
    """Fails `call` (ANY: every call) on `name` with `error`: an errno (OSError(errno, its text)),
    an exception or an exception class. `after`: only once a (call, name) matching it reached the
    seam earlier in the same write (e.g. the open that follows a refused rename); `times`: at
    most that many calls (None: every one). `needed`: the block fails where the fault never
    fired, so that a writer that stopped reaching the seam cannot pass a test unseen."""

    def __init__(self, call, error, name=ANY, *, after=None, times=None, needed=True):
        self.call, self.error, self.name, self.after, self.times, self.needed = call, error, name, after, times, needed
        self.armed = after is None
        self.fired = []

    def exception(self):
        if isinstance(self.error, int):
            return OSError(self.error, os.strerror(self.error))
        return self.error() if isinstance(self.error, type) else self.error

    def applies(self, call, name):
        return (self.armed and matches(self.call, call) and matches(self.name, name)
                and (self.times is None or len(self.fired) < self.times))

    def arm(self, call, name):
        if not self.armed and matches(self.after[0], call) and matches(self.after[1], name):
            self.armed = True

    def __repr__(self):
        return f"Fault({self.call!r}, {self.error!r}, name={self.name!r}, after={self.after!r})"


class Seam:
    """The callable set as the seam: records each (call, name), runs `on_call(call, name)` (which
    may raise, as a fault does), then fails the call by the first fault that applies."""

    def __init__(self, faults=(), on_call=None):
        self.faults, self.on_call = list(faults), on_call
        self.calls, self.failed = [], []
        self.lock = threading.Lock()  # writes in threads share one seam

    def __call__(self, call, name):
        with self.lock:
            self.calls.append((call, name))
            fault = next((f for f in self.faults if f.applies(call, name)), None)
            if fault is not None:
                fault.fired.append((call, name))
                self.failed.append((call, name))
            for f in self.faults:
                f.arm(call, name)
        if self.on_call is not None:
            self.on_call(call, name)
        if fault is not None:
            raise fault.exception()

    def named(self, *calls):
        """The (call, name) pairs of these calls, in order."""
        return [(c, n) for c, n in self.calls if c in calls]


@contextlib.contextmanager
def faults(*rules, on_call=None):
    """Sets the seam for the block (restoring what was set before) and yields it; on a block
    that ends without an exception, checks that every needed fault fired."""
    seam = Seam(rules, on_call)
    missing = object()
    before = getattr(sys, "_wendrel_writer_seam", missing)
    sys._wendrel_writer_seam = seam
    try:
        yield seam
    finally:
        if before is missing:
            del sys._wendrel_writer_seam
        else:
            sys._wendrel_writer_seam = before
    unfired = [f for f in seam.faults if f.needed and not f.fired]
    assert not unfired, f"the writer never reached {unfired}; it reached {seam.calls}"


def recording(on_call=None):
    """The seam that fails nothing: a record of the writer's calls."""
    return faults(on_call=on_call)


def pending(folder, name):
    """The new files named `name` in the temporary folders beside `folder`'s entries (in the
    folder itself, or one folder down where the write was handed a path of its own in it)."""
    found = []
    for scratch in sorted(os.listdir(folder)):
        if not SCRATCH.match(scratch):
            continue
        top = os.path.join(folder, scratch)
        for root, dirs, files in os.walk(top):
            if name in files:
                found.append(os.path.join(root, name))
            if root != top:
                dirs.clear()
    return found
