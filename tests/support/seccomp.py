"""For a child process of a test: a seccomp filter that makes the kernel refuse chosen system
calls with a chosen errno (a kernel or a container that has no statx, or forbids it), the rest
allowed. Installed for the process and whatever it starts, for good."""
import ctypes
import errno
import platform

# The machines whose call numbers are known here: (audit arch, statx, ioctl).
MACHINES = {"x86_64": (0xC000003E, 332, 16), "aarch64": (0xC00000B7, 291, 29)}
FS_IOC_GETFLAGS = 0x80086601  # _IOR('f', 1, long)
UNSHARE = {"x86_64": 272, "aarch64": 97}  # the call numbers of unshare
GETRANDOM = {"x86_64": 318, "aarch64": 278}

PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO = 0x7FFF0000, 0x00050000
# classic BPF: load a word of seccomp_data, jump on equality, return
LD_W_ABS, JEQ_K, RET_K = 0x20, 0x15, 0x06
NR, ARCH, ARG1 = 0, 4, 24  # offsets in seccomp_data (args[1]'s low half: little-endian)


class Filter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]


class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Filter))]


def supported():
    return platform.machine() in MACHINES


def refuse(statx=None, getflags=None, unshare=None, getrandom=None):
    """Makes statx fail with errno `statx`, the FS_IOC_GETFLAGS ioctl with errno `getflags`,
    unshare with errno `unshare` and getrandom with errno `getrandom` (None: allowed). Raises
    OSError where the kernel takes no filter."""
    arch, statx_nr, ioctl_nr = MACHINES[platform.machine()]
    # (code, jump target if equal, jump target if not, k), targets by label
    program = [(LD_W_ABS, None, None, ARCH), (JEQ_K, None, "allow", arch), (LD_W_ABS, None, None, NR)]
    if statx is not None:
        program.append((JEQ_K, "statx", None, statx_nr))
    if unshare is not None:
        program.append((JEQ_K, "unshare", None, UNSHARE[platform.machine()]))
    if getrandom is not None:
        program.append((JEQ_K, "getrandom", None, GETRANDOM[platform.machine()]))
    if getflags is not None:
        program += [(JEQ_K, None, "allow", ioctl_nr), (LD_W_ABS, None, None, ARG1),
                    (JEQ_K, "getflags", "allow", FS_IOC_GETFLAGS)]
    labels = {"allow": len(program)}
    program.append((RET_K, None, None, SECCOMP_RET_ALLOW))
    for label, code in (("statx", statx), ("getflags", getflags), ("unshare", unshare), ("getrandom", getrandom)):
        if code is not None:
            labels[label] = len(program)
            program.append((RET_K, None, None, SECCOMP_RET_ERRNO | code))
    filters = (Filter * len(program))()
    for i, (code, jt, jf, k) in enumerate(program):
        # a jump counts from the next instruction; no target: the next instruction
        filters[i] = Filter(code, labels[jt] - i - 1 if jt else 0, labels[jf] - i - 1 if jf else 0, k)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    prog = Program(len(program), filters)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.cast(ctypes.byref(prog), ctypes.c_void_p), 0, 0):
        code = ctypes.get_errno()
        raise OSError(code, f"no seccomp filter: {errno.errorcode.get(code, code)}")


def statx_errno(path):
    """What a raw statx of `path` gives: 0, or its errno (to check that the filter holds)."""
    _, statx_nr, _ = MACHINES[platform.machine()]
    libc = ctypes.CDLL(None, use_errno=True)
    buffer = ctypes.create_string_buffer(256)
    libc.syscall.restype = ctypes.c_long
    done = libc.syscall(ctypes.c_long(statx_nr), ctypes.c_int(-100), ctypes.c_char_p(path.encode()), ctypes.c_int(0),
                        ctypes.c_uint(0x7FF), buffer)
    return 0 if done == 0 else ctypes.get_errno()
