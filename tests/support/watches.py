"""A watch on a folder that counts the renames onto each name in it, by the process that made
them: how a test tells that every write which returned put its file at the name, however many
writes race. It takes fanotify with the moved file's own identity in each event, so that no two
renames are merged into one (inotify merges two alike events in a row: two renames onto one
name would count once); None where the kernel, the file system or the process allows none."""
import ctypes
import os
import struct

FAN_CLOEXEC, FAN_NONBLOCK = 0x1, 0x2
FAN_REPORT_FID, FAN_REPORT_DIR_FID, FAN_REPORT_NAME, FAN_REPORT_TARGET_FID = 0x200, 0x400, 0x800, 0x1000
FAN_MARK_ADD, FAN_MOVED_TO, FAN_Q_OVERFLOW = 0x1, 0x80, 0x4000
INFO_DFID_NAME = 2
METADATA = struct.Struct("=IBBHQii")  # length, version, reserved, its own length, mask, fd, pid
INFO = struct.Struct("=BBH")  # type, pad, length
FSID_AND_HANDLE = struct.Struct("=8sIi")  # file system id, handle length, handle type


class Renames:
    """Counts, by name and by the renaming process's id, the entries renamed into `folder` from
    now on; `overflowed` where the kernel's queue dropped some (then the counts are short). Read
    often enough that the queue (16384 events by default) does not fill."""

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        self.fd = libc.fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID | FAN_REPORT_DIR_FID |
                                     FAN_REPORT_NAME | FAN_REPORT_TARGET_FID, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "no fanotify here")
        if libc.fanotify_mark(self.fd, FAN_MARK_ADD, FAN_MOVED_TO, -100, os.fsencode(folder)) != 0:
            code = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(code, os.strerror(code), folder)
        self.counts, self.by_process, self.overflowed = {}, {}, False

    @classmethod
    def where_possible(cls, folder):
        try:
            return cls(folder)
        except (OSError, AttributeError):
            return None

    def read(self):
        """Takes in what the kernel queued since the last read: the counts by name so far."""
        while True:
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return self.counts
            offset = 0
            while offset + METADATA.size <= len(data):
                length, _, _, own, mask, _, pid = METADATA.unpack_from(data, offset)
                if mask & FAN_Q_OVERFLOW:
                    self.overflowed = True
                elif mask & FAN_MOVED_TO:
                    name = self._name(data[offset + own:offset + length])
                    self.counts[name] = self.counts.get(name, 0) + 1
                    self.by_process.setdefault(name, {})
                    self.by_process[name][pid] = self.by_process[name].get(pid, 0) + 1
                offset += length

    @staticmethod
    def _name(records):
        """The entry's name, from the record of its folder's identity and its name."""
        at = 0
        while at + INFO.size <= len(records):
            kind, _, length = INFO.unpack_from(records, at)
            if kind == INFO_DFID_NAME:
                _, handle, _ = FSID_AND_HANDLE.unpack_from(records, at + INFO.size)
                start = at + INFO.size + FSID_AND_HANDLE.size + handle
                return os.fsdecode(records[start:at + length].split(b"\0", 1)[0])
            at += length
        return None

    def close(self):
        os.close(self.fd)
