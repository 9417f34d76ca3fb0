"""A file system of the tests' own: a child process serves the kernel's FUSE device and passes
every request through to a backing folder, and can be told, kind of request by kind, to wait,
to answer an error, or to hold a request until the test lets it go (the test is told of each
one held). It keeps a log of every request. The server is a process of its own: the code under
test may hold the interpreter lock through a system call that only the server can answer.

    with mounted(backing, mkdir=errno.ENOSYS, lookup={"path": r"table\\.csv", "error": errno.EINTR,
                                                     "times": 1}) as fs:
        os.fspath(fs)          # the mount point; fs / "table.csv" is a path in it
        fs.rules(rename={"hold": True})   # the rules from now on (none: pass everything)
        fs.held(timeout)       # the next request held (a log entry), or None
        fs.release(entry_id)   # answers it (None: every one held)
        fs.log(), fs.clear()   # the requests so far (dicts: id, op, path, error, ...)

A rule is an errno (answered instead of the request), or a dict of: "path" (a regular expression
the request's path in the mount must match whole: the entry a request names, such as the name
looked up, made, removed or renamed, else the node's own), "error", "delay" (seconds before the
answer), "hold" (until released; after `hold_timeout` seconds the server answers it itself,
logs "timeout" and holds no more), "times" (how many requests it takes; unset: every one), "interrupts": "ignored" (the kernel's
interrupt of a request it holds or delays goes unanswered, as a hung server leaves it); or a
list of such. "rename" covers renames with flags too (their "flags" are logged). A write's
"offset" and "size" (asked) are logged, and "written" once answered.

Two more for some kinds: "written" (a write: only the first that many bytes of what it asks are
written, and that count answered, so 0 writes nothing and answers 0), and "direct_io" (an open
or a create: the file is opened for I/O straight to the server, past the page cache, so that a
count a write is answered with reaches the caller's write as it is, 0 too; through the page
cache a short answer ends the caller's write there, and one of 0 before any byte of it is
through fails it with EIO).

    mounted(backing, open={"path": r"table\\.csv", "direct_io": True},
            write={"path": r"table\\.csv", "written": 0, "times": 1})"""
import contextlib
import ctypes
import errno
import json
import os
import re
import select
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

OPS = {1: "lookup", 2: "forget", 3: "getattr", 4: "setattr", 5: "readlink", 6: "symlink", 8: "mknod",
       9: "mkdir", 10: "unlink", 11: "rmdir", 12: "rename", 13: "link", 14: "open", 15: "read", 16: "write",
       17: "statfs", 18: "release", 20: "fsync", 21: "setxattr", 22: "getxattr", 23: "listxattr",
       24: "removexattr", 25: "flush", 26: "init", 27: "opendir", 28: "readdir", 29: "releasedir",
       30: "fsyncdir", 34: "access", 35: "create", 36: "interrupt", 39: "ioctl", 42: "batch_forget",
       43: "fallocate", 45: "rename"}
IN = struct.Struct("<IIQQIIIHH")
OUT = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
ENTRY = struct.Struct("<QQQQII")  # then ATTR
ATTR_OUT = struct.Struct("<QII")  # then ATTR
OPEN_OUT = struct.Struct("<QII")
FOPEN_DIRECT_IO = 1
INIT_OUT = struct.Struct("<IIIIHHIIHH32x")
SETATTR_IN = struct.Struct("<IIQQQQQQIIIIIIII")
IO_IN = struct.Struct("<QQII")  # read and write: fh, offset, size, flags
KSTATFS = struct.Struct("<QQQQQIIII24x")
DIRENT = struct.Struct("<QQII")
FATTR_MODE, FATTR_UID, FATTR_GID, FATTR_SIZE, FATTR_ATIME, FATTR_MTIME, FATTR_FH = 1, 2, 4, 8, 16, 32, 64
FATTR_ATIME_NOW, FATTR_MTIME_NOW = 128, 256
# asynchronous reads, big writes, look-ups in one folder side by side (as the usual servers)
INIT_FLAGS = 1 | 1 << 5 | 1 << 18
MAX_WRITE = 1 << 17
NO_REPLY = {2, 36, 42}
libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def checked(result):
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))


def cstrings(data, count):
    return [os.fsdecode(part) for part in data.split(b"\0")[:count]]


def attr(st):
    return ATTR.pack(st.st_ino, st.st_size, st.st_blocks, st.st_atime_ns // 10**9, st.st_mtime_ns // 10**9,
                     st.st_ctime_ns // 10**9, st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9,
                     st.st_ctime_ns % 10**9, st.st_mode, st.st_nlink, st.st_uid, st.st_gid, st.st_rdev,
                     st.st_blksize, 0)


class Server:
    """One mount's server: every node is held by an O_PATH descriptor of its backing file, so a
    rename anywhere moves nothing the kernel holds."""

    def __init__(self, dev, control, backing, rules, hold_timeout):
        self.dev, self.control, self.hold_timeout = dev, control, hold_timeout
        self.root = os.path.realpath(backing)
        fd = os.open(self.root, os.O_PATH | os.O_DIRECTORY)
        st = os.fstat(fd)
        self.nodes = {1: [fd, 1]}  # nodeid: [descriptor, look-ups the kernel holds]
        self.keys = {(st.st_dev, st.st_ino): 1}
        self.next_node, self.dirs, self.next_dir = 2, {}, 1
        self.pending = {}  # unique: [when, held, request, entry, rule]
        self.log, self.commands = [], b""
        self.set_rules(rules)

    def set_rules(self, rules):
        self.rules = {op: [dict(r, path=re.compile(r["path"]) if r.get("path") else None) for r in spec]
                      for op, spec in rules.items()}
        self.gave_up = False

    def send(self, message):
        self.control.sendall(json.dumps(message).encode() + b"\n")

    # ---- the loop --------------------------------------------------------------------
    def serve(self):
        while True:
            now = time.monotonic()
            for unique, p in sorted(self.pending.items(), key=lambda item: item[1][0]):
                if p[0] <= now:
                    self.finish(unique, "timeout" if p[1] else None)
            wait = min((p[0] for p in self.pending.values()), default=now + 3600) - now
            ready, _, _ = select.select([self.dev, self.control], [], [], max(wait, 0))
            if self.control in ready and not self.command():
                return
            if self.dev in ready:
                try:
                    request = os.read(self.dev, MAX_WRITE + 4096)
                except InterruptedError:
                    continue
                except BlockingIOError:
                    continue
                except OSError as e:
                    if e.errno == errno.ENOENT:  # a request interrupted before it was read
                        continue
                    return  # ENODEV: unmounted
                self.take(request)

    def command(self):
        data = self.control.recv(65536)
        if not data:
            return False
        self.commands += data
        while b"\n" in self.commands:
            line, self.commands = self.commands.split(b"\n", 1)
            cmd = json.loads(line)
            what = cmd["cmd"]
            if what == "release":
                for unique in [u for u, p in self.pending.items() if p[1] and cmd["id"] in (None, u)]:
                    self.finish(unique, "test")
                self.send({"reply": None})
            elif what == "rules":
                self.set_rules(cmd["rules"])
                self.send({"reply": None})
            elif what == "log":
                self.send({"reply": self.log})
            elif what == "clear":
                self.log = []
                self.send({"reply": None})
            elif what == "quit":
                for unique in list(self.pending):
                    self.finish(unique, "quit")
                return False
        return True

    def take(self, request):
        length, opcode, unique, nodeid, uid, gid, pid, _, _ = IN.unpack_from(request)
        body = request[IN.size:length]
        if opcode == 26:
            major, minor, readahead, flags = struct.unpack_from("<IIII", body)
            self.reply(unique, 0, INIT_OUT.pack(7, 31, readahead, flags & INIT_FLAGS, 16, 12, MAX_WRITE, 1, 0, 0))
            return
        if opcode == 36:  # an interrupt: a request still waiting here gives up (unless its rule ignores them)
            (target,) = struct.unpack_from("<Q", body)
            if target in self.pending and self.pending[target][4].get("interrupts") == "ignored":
                self.pending[target][3]["interrupted"] = True
            elif target in self.pending:
                self.pending.pop(target)[3].update(released="interrupt", error="EINTR")
                self.reply(target, -errno.EINTR)
            return
        if opcode in (2, 42):
            pairs = [(nodeid, struct.unpack_from("<Q", body)[0])] if opcode == 2 else [
                struct.unpack_from("<QQ", body, 8 + 16 * i) for i in range(struct.unpack_from("<I", body)[0])]
            for node, count in pairs:
                self.forget(node, count)
            return
        op = OPS.get(opcode, f"op{opcode}")
        entry = {"id": unique, "op": op, "pid": pid, "t": time.monotonic()}
        try:
            entry.update(self.describe(opcode, nodeid, body))
        except (OSError, KeyError, struct.error):
            entry["path"] = None
        self.log.append(entry)
        rule = self.match(op, entry["path"])
        if rule and rule.get("hold") and not self.gave_up:
            entry["held"] = True
            self.pending[unique] = [time.monotonic() + self.hold_timeout, True, (opcode, unique, nodeid, body),
                                    entry, rule]
            self.send({"held": entry})
        elif rule and rule.get("delay"):
            self.pending[unique] = [time.monotonic() + rule["delay"], False, (opcode, unique, nodeid, body), entry,
                                    rule]
        else:
            self.answer((opcode, unique, nodeid, body), entry, rule)

    def match(self, op, path):
        for rule in self.rules.get(op, []):
            if rule["path"] is not None and (path is None or not rule["path"].fullmatch(path)):
                continue
            if rule.get("times") is not None:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            return rule
        return None

    def finish(self, unique, how):
        _, _, request, entry, rule = self.pending.pop(unique)
        if how:
            entry["released"] = how
        if how == "timeout":
            self.gave_up = True  # one such wait tells it; the rest of the write runs on
        self.answer(request, entry, rule)

    def answer(self, request, entry, rule):
        opcode, unique, nodeid, body = request
        if opcode in NO_REPLY:
            return
        if rule and rule.get("error"):
            code, out = rule["error"], b""
        else:
            try:
                if opcode == 16 and rule and rule.get("written") is not None:
                    out = self.short_write(body, rule["written"])
                else:
                    out = getattr(self, "do_" + OPS.get(opcode, "unknown"), self.do_unknown)(opcode, nodeid, body)
                code = 0
            except OSError as e:
                code, out = e.errno or errno.EIO, b""
            if code == 0 and opcode in (14, 35) and rule and rule.get("direct_io"):
                fh, flags, _ = OPEN_OUT.unpack_from(out, len(out) - OPEN_OUT.size)
                out = out[:-OPEN_OUT.size] + OPEN_OUT.pack(fh, flags | FOPEN_DIRECT_IO, 0)
            if code == 0 and opcode == 16:
                entry["written"] = struct.unpack_from("<I", out)[0]
        entry["error"] = errno.errorcode.get(code, code) if code else None
        entry["done"] = time.monotonic()
        self.reply(unique, -code, out)

    def reply(self, unique, error, body=b""):
        try:
            os.write(self.dev, OUT.pack(OUT.size + len(body), error, unique) + body)
        except OSError as e:
            if e.errno != errno.ENOENT:  # ENOENT: the request was interrupted meanwhile
                raise

    # ---- nodes -----------------------------------------------------------------------
    def fd(self, nodeid):
        return self.nodes[nodeid][0]

    def proc(self, nodeid):
        return f"/proc/self/fd/{self.fd(nodeid)}"

    def path_of(self, nodeid):
        where = os.readlink(self.proc(nodeid)).removesuffix(" (deleted)")
        rel = os.path.relpath(where, self.root)
        return "" if rel == "." else rel

    def describe(self, opcode, nodeid, body):
        """The path the request names, for the log and the rules, and what else it asks."""
        def named(name, parent=nodeid):
            base = self.path_of(parent)
            return f"{base}/{name}" if base else name
        if opcode in (1, 10, 11):
            return {"path": named(cstrings(body, 1)[0])}
        if opcode == 9:
            return {"path": named(cstrings(body[8:], 1)[0])}
        if opcode in (8, 35):
            flags = struct.unpack_from("<I", body)[0]
            return {"path": named(cstrings(body[16:], 1)[0]), **({"flags": flags} if opcode == 35 else {})}
        if opcode == 6:
            return {"path": named(cstrings(body, 1)[0])}
        if opcode == 13:
            return {"path": named(cstrings(body[8:], 1)[0])}
        if opcode in (12, 45):
            newdir, flags = struct.unpack_from("<QI", body) if opcode == 45 else (struct.unpack_from("<Q", body)[0], 0)
            old, new = cstrings(body[16 if opcode == 45 else 8:], 2)
            return {"path": named(old), "path2": named(new, newdir), "flags": flags}
        out = {"path": self.path_of(nodeid)}
        if opcode == 14:
            out["flags"] = struct.unpack_from("<I", body)[0]
        if opcode == 16:
            _, offset, size, _ = IO_IN.unpack_from(body)
            out.update(offset=offset, size=size)
        if opcode == 4:
            valid, size = struct.unpack_from("<I", body)[0], struct.unpack_from("<Q", body, 16)[0]
            out.update(valid=valid, **({"size": size} if valid & FATTR_SIZE else {}))
        return out

    def node(self, parent_fd, name):
        """The entry reply for `name`, one look-up more of its node."""
        fd = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent_fd)
        st = os.fstat(fd)
        key = (st.st_dev, st.st_ino)
        if key in self.keys:
            os.close(fd)
            nodeid = self.keys[key]
            self.nodes[nodeid][1] += 1
        else:
            nodeid, self.next_node = self.next_node, self.next_node + 1
            self.nodes[nodeid] = [fd, 1]
            self.keys[key] = nodeid
        # no time the kernel may keep the entry or its attributes: every look-up comes here
        return ENTRY.pack(nodeid, 0, 0, 0, 0, 0) + attr(st)

    def forget(self, nodeid, count):
        held = self.nodes.get(nodeid)
        if nodeid == 1 or held is None:
            return
        held[1] -= count
        if held[1] <= 0:
            st = os.fstat(held[0])
            self.keys.pop((st.st_dev, st.st_ino), None)
            os.close(held[0])
            del self.nodes[nodeid]

    # ---- the requests, passed through ----------------------------------------------------
    def do_unknown(self, opcode, nodeid, body):
        raise OSError(errno.ENOSYS, "not served")

    def do_lookup(self, opcode, nodeid, body):
        return self.node(self.fd(nodeid), cstrings(body, 1)[0])

    def do_getattr(self, opcode, nodeid, body):
        flags, _, fh = struct.unpack_from("<IIQ", body)
        return ATTR_OUT.pack(0, 0, 0) + attr(os.fstat(fh if flags & 1 else self.fd(nodeid)))

    def do_setattr(self, opcode, nodeid, body):
        (valid, _, fh, size, _, atime, mtime, _, atimens, mtimens, _, mode, _, uid, gid, _) = SETATTR_IN.unpack(
            body[:SETATTR_IN.size])
        target = fh if valid & FATTR_FH else self.proc(nodeid)
        if valid & FATTR_MODE:
            os.chmod(target, stat.S_IMODE(mode))
        if valid & (FATTR_UID | FATTR_GID):
            os.chown(target, uid if valid & FATTR_UID else -1, gid if valid & FATTR_GID else -1)
        if valid & FATTR_SIZE:
            os.truncate(target, size)
        if valid & (FATTR_ATIME | FATTR_MTIME):
            now, st = time.time_ns(), os.stat(target)
            a = (now if valid & FATTR_ATIME_NOW else atime * 10**9 + atimens) if valid & FATTR_ATIME else st.st_atime_ns
            m = (now if valid & FATTR_MTIME_NOW else mtime * 10**9 + mtimens) if valid & FATTR_MTIME else st.st_mtime_ns
            os.utime(target, ns=(a, m))
        return ATTR_OUT.pack(0, 0, 0) + attr(os.fstat(fh) if valid & FATTR_FH else os.fstat(self.fd(nodeid)))

    def do_readlink(self, opcode, nodeid, body):
        return os.fsencode(os.readlink("", dir_fd=self.fd(nodeid)))

    def do_symlink(self, opcode, nodeid, body):
        name, target = cstrings(body, 2)
        os.symlink(target, name, dir_fd=self.fd(nodeid))
        return self.node(self.fd(nodeid), name)

    def do_mknod(self, opcode, nodeid, body):
        mode, rdev = struct.unpack_from("<II", body)
        name = cstrings(body[16:], 1)[0]
        os.mknod(name, mode, rdev, dir_fd=self.fd(nodeid))
        return self.node(self.fd(nodeid), name)

    def do_mkdir(self, opcode, nodeid, body):
        (mode,) = struct.unpack_from("<I", body)
        name = cstrings(body[8:], 1)[0]
        os.mkdir(name, mode, dir_fd=self.fd(nodeid))
        return self.node(self.fd(nodeid), name)

    def do_unlink(self, opcode, nodeid, body):
        os.unlink(cstrings(body, 1)[0], dir_fd=self.fd(nodeid))
        return b""

    def do_rmdir(self, opcode, nodeid, body):
        os.rmdir(cstrings(body, 1)[0], dir_fd=self.fd(nodeid))
        return b""

    def do_rename(self, opcode, nodeid, body):
        if opcode == 45:
            newdir, flags = struct.unpack_from("<QI", body)
            old, new = cstrings(body[16:], 2)
        else:
            (newdir,), flags = struct.unpack_from("<Q", body), 0
            old, new = cstrings(body[8:], 2)
        checked(libc.renameat2(self.fd(nodeid), os.fsencode(old), self.fd(newdir), os.fsencode(new), flags))
        return b""

    def do_link(self, opcode, nodeid, body):
        (old,) = struct.unpack_from("<Q", body)
        name = cstrings(body[8:], 1)[0]
        os.link(self.proc(old), name, dst_dir_fd=self.fd(nodeid), follow_symlinks=True)
        return self.node(self.fd(nodeid), name)

    def do_open(self, opcode, nodeid, body):
        (flags,) = struct.unpack_from("<I", body)
        # (reopened by the descriptor's name, which is a link: the kernel followed the caller's own)
        fd = os.open(self.proc(nodeid), flags & ~(os.O_CREAT | os.O_EXCL | os.O_NOCTTY | os.O_NOFOLLOW) | os.O_CLOEXEC)
        return OPEN_OUT.pack(fd, 0, 0)

    def do_create(self, opcode, nodeid, body):
        flags, mode = struct.unpack_from("<II", body)
        name = cstrings(body[16:], 1)[0]
        fd = os.open(name, flags | os.O_CREAT | os.O_CLOEXEC, mode, dir_fd=self.fd(nodeid))
        try:
            return self.node(self.fd(nodeid), name) + OPEN_OUT.pack(fd, 0, 0)
        except OSError:
            os.close(fd)
            raise

    def do_read(self, opcode, nodeid, body):
        fh, offset, size, _ = IO_IN.unpack_from(body)
        return os.pread(fh, size, offset)

    def do_write(self, opcode, nodeid, body):
        fh, offset, size, _ = IO_IN.unpack_from(body)
        return struct.pack("<II", os.pwrite(fh, body[40:40 + size], offset), 0)

    def short_write(self, body, most):
        """A write of no more than `most` bytes of what it asks."""
        fh, offset, size, _ = IO_IN.unpack_from(body)
        size = min(size, most)
        return struct.pack("<II", os.pwrite(fh, body[40:40 + size], offset) if size else 0, 0)

    def do_statfs(self, opcode, nodeid, body):
        s = os.statvfs(self.root)
        return KSTATFS.pack(s.f_blocks, s.f_bfree, s.f_bavail, s.f_files, s.f_ffree, s.f_bsize, s.f_namemax,
                            s.f_frsize, 0)

    def do_release(self, opcode, nodeid, body):
        os.close(struct.unpack_from("<Q", body)[0])
        return b""

    def do_flush(self, opcode, nodeid, body):
        return b""

    def do_fsync(self, opcode, nodeid, body):
        fh, flags = struct.unpack_from("<QI", body)
        fd = self.dirs[fh][0] if opcode == 30 else fh
        (os.fdatasync if flags & 1 else os.fsync)(fd)
        return b""

    do_fsyncdir = do_fsync

    def do_opendir(self, opcode, nodeid, body):
        fh, self.next_dir = self.next_dir, self.next_dir + 1
        self.dirs[fh] = [os.open(self.proc(nodeid), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC), []]
        return OPEN_OUT.pack(fh, 0, 0)

    def do_readdir(self, opcode, nodeid, body):
        fh, offset, size, _ = IO_IN.unpack_from(body)
        fd, entries = self.dirs[fh]
        if offset == 0:  # from the start: the folder as it is now
            entries[:] = [(".", os.fstat(fd).st_ino, stat.S_IFDIR), ("..", 1, stat.S_IFDIR)]
            for name in os.listdir(fd):
                try:
                    st = os.lstat(name, dir_fd=fd)
                except FileNotFoundError:
                    continue
                entries.append((name, st.st_ino, stat.S_IFMT(st.st_mode)))
        out = b""
        for index in range(offset, len(entries)):
            name, ino, kind = entries[index]
            raw = os.fsencode(name)
            record = DIRENT.pack(ino, index + 1, len(raw), kind >> 12) + raw
            record += b"\0" * (-len(record) % 8)
            if len(out) + len(record) > size:
                break
            out += record
        return out

    def do_releasedir(self, opcode, nodeid, body):
        os.close(self.dirs.pop(struct.unpack_from("<Q", body)[0])[0])
        return b""

    def do_access(self, opcode, nodeid, body):
        if not os.access(self.proc(nodeid), struct.unpack_from("<I", body)[0]):
            raise OSError(errno.EACCES, "no access")
        return b""

    def do_getxattr(self, opcode, nodeid, body):
        raise OSError(errno.ENODATA, "no attributes")

    def do_listxattr(self, opcode, nodeid, body):
        return struct.pack("<II", 0, 0) if struct.unpack_from("<I", body)[0] == 0 else b""

    def do_setxattr(self, opcode, nodeid, body):
        raise OSError(errno.EOPNOTSUPP, "no attributes")

    do_removexattr = do_getxattr

    def do_ioctl(self, opcode, nodeid, body):
        raise OSError(errno.ENOTTY, "no ioctls")

    def do_fallocate(self, opcode, nodeid, body):
        fh, offset, length, mode = struct.unpack_from("<QQQI", body)
        checked(libc.fallocate(fh, mode, offset, length))
        return b""


def serve(control_fd, config, in_process=False):
    control = socket.socket(fileno=control_fd)
    if not in_process:
        os.umask(0)  # the kernel applied the caller's umask already
    try:
        dev = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = f"fd={dev},rootmode=40000,user_id=0,group_id=0".encode()
        checked(libc.mount(b"testfs", os.fsencode(config["point"]), b"fuse", 0x2 | 0x4, options))  # nosuid, nodev
    except OSError as e:
        control.sendall(json.dumps({"ready": False, "error": str(e)}).encode() + b"\n")
        return
    os.set_blocking(dev, False)
    server = Server(dev, control, config["backing"], config["rules"], config["hold_timeout"])
    server.send({"ready": True})
    server.serve()


# ---- the test's side ---------------------------------------------------------------------
def normal_rules(rules):
    out = {}
    for op, spec in rules.items():
        if isinstance(spec, int):
            spec = {"error": spec}
        out[op] = [dict(s) for s in ([spec] if isinstance(spec, dict) else spec)]
    return out


class Mount:
    """The mount point (os.fspath) and the test's line to its server."""

    def __init__(self, point, backing, control, process):
        self.point, self.backing, self.control, self.process = point, backing, control, process
        self.buffer, self.notices, self.mounted = b"", [], False

    def __fspath__(self):
        return self.point

    def __truediv__(self, name):
        return os.path.join(self.point, name)

    def _message(self, timeout):
        deadline = None if timeout is None else time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            self.control.settimeout(left)
            try:
                data = self.control.recv(1 << 20)
            except socket.timeout:
                return None
            if not data:
                raise RuntimeError("the file system's server is gone")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def _call(self, **command):
        self.control.sendall(json.dumps(command).encode() + b"\n")
        while True:
            # a generous bound, that only turns a server that hangs into a failure
            message = self._message(60)
            if message is None:
                raise RuntimeError(f"the file system's server did not answer {command}")
            if "held" in message:
                self.notices.append(message["held"])
            elif "reply" in message:
                return message["reply"]

    def held(self, timeout=None):
        """The next request held (its log entry), or None once `timeout` seconds passed."""
        if self.notices:
            return self.notices.pop(0)
        message = self._message(timeout)
        return message and message.get("held")

    def release(self, entry_id=None):
        self._call(cmd="release", id=entry_id)

    def rules(self, **rules):
        self._call(cmd="rules", rules=normal_rules(rules))

    def log(self):
        return self._call(cmd="log")

    def clear(self):
        self._call(cmd="clear")
        self.notices = []

    def close(self):
        if self.mounted:
            libc.umount2(os.fsencode(self.point), 2)  # MNT_DETACH: whatever still holds it
        with contextlib.suppress(OSError):
            self.control.sendall(b'{"cmd": "quit"}\n')
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.control.close()
        with contextlib.suppress(OSError):
            os.rmdir(self.point)


class ServingThread:
    """A server run by a thread of the test's own process (as an in-process Python server is),
    waited for as a server process is."""

    def __init__(self, control_fd, config):
        import threading
        self.thread = threading.Thread(target=serve, args=(control_fd, config, True), daemon=True)
        self.thread.start()

    def wait(self, timeout=None):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise subprocess.TimeoutExpired("the serving thread", timeout)

    def kill(self):
        pass  # a daemon thread, ended with the process


def need_fuse():
    import pytest
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse")


@contextlib.contextmanager
def mounted(backing, hold_timeout=20.0, in_process=False, **rules):
    """`backing` served through a FUSE mount of its own while the block runs, by `rules` (see
    the module's text), by a server process or (`in_process`) a thread of this process; the
    test is skipped where FUSE cannot be mounted."""
    import pytest
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse")
    point = tempfile.mkdtemp(prefix="fuse-")
    ours, theirs = socket.socketpair()
    config = {"point": point, "backing": os.fspath(backing), "rules": normal_rules(rules),
              "hold_timeout": hold_timeout}
    if in_process:
        process = ServingThread(theirs.detach(), config)
    else:
        process = subprocess.Popen([sys.executable, __file__, str(theirs.fileno()), json.dumps(config)],
                                   pass_fds=[theirs.fileno()])
        theirs.close()
    mount = Mount(point, os.fspath(backing), ours, process)
    try:
        ready = mount._message(60)
        if not ready or not ready.get("ready"):
            pytest.skip(f"no FUSE mount here: {ready and ready.get('error')}")
        mount.mounted = True
        yield mount
    finally:
        mount.close()


if __name__ == "__main__":
    serve(int(sys.argv[1]), json.loads(sys.argv[2]))
