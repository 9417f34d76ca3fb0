"""For a child process of a test: root passes over file permissions (it writes into read-only
folders, reads files of mode 0200); with its effective capabilities dropped it is held to them
as any other user is. Nothing changes for a user other than root."""
import ctypes
import os


def drop_file_permission_override():
    if os.geteuid() != 0:
        return

    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]
    libc = ctypes.CDLL(None, use_errno=True)
    header, data = Header(0x20080522, 0), (Data * 2)()
    assert libc.capget(ctypes.byref(header), data) == 0
    for d in data:
        d.effective = 0
    assert libc.capset(ctypes.byref(header), data) == 0, ctypes.get_errno()
