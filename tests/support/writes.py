"""A stand-in for a module's writer, for tests of the kit's writer, and the names of the
writer's hidden folders."""
import os
import re

# ".<name>.<hash>.<slot>.tmp" (a hash alone in the hidden folders of earlier releases)
SCRATCH = re.compile(r"^\.((?P<name>.+)\.)?(?P<hash>[0-9a-f]{8})\.(?P<slot>[0-9]|[0-9a-f]{8})\.tmp$")


class Writer:
    """Writes `content` to the file it is handed and keeps every path it was handed."""

    def __init__(self, content=b"the new file", fail=None):
        self.content, self.fail, self.paths, self.reached = content, fail, [], []

    def __call__(self, path):
        self.paths.append(path)
        # what the handed path led to when the write ran (it may pass through a descriptor the
        # writer holds only while it runs)
        self.reached.append(reached(path))
        if self.content is not None:
            with open(path, "wb") as f:
                f.write(self.content)
        if self.fail:
            raise self.fail


def reached(path):
    """What a path leads to now (a path through /proc/self/fd to the folder's own path); the
    path itself where that cannot be told (no path, or one longer than the system takes)."""
    try:
        return os.path.realpath(path)
    except (OSError, TypeError):
        return path


def where(name, dir_fd=None):
    """The path of `name` as a call with that dir_fd reaches it, told at the call."""
    return reached(os.path.join(f"/proc/self/fd/{dir_fd}", name) if dir_fd is not None else os.path.abspath(name))


def names(folder="."):
    return sorted(os.listdir(folder))


def slot_of(path):
    """The slot of the temporary folder a handed path led to (None: no temporary folder)."""
    for part in os.fsdecode(path).split("/"):
        found = SCRATCH.match(part)
        if found:
            return found["slot"]
    return None
