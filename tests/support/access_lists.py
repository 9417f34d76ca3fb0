"""Access lists as the kernel keeps them (the attribute system.posix_acl_access), for tests of
what a rewritten file is to its readers."""
import os
import struct

ACL_ACCESS, ACL_DEFAULT = "system.posix_acl_access", "system.posix_acl_default"


def acl(*entries):
    """An access list in the kernel's attribute form, from entries as "user:65534:r--"."""
    tags = {("user", False): 0x01, ("user", True): 0x02, ("group", False): 0x04, ("group", True): 0x08,
            ("mask", False): 0x10, ("other", False): 0x20}
    packed = struct.pack("<I", 2)
    for entry in entries:
        kind, who, perms = entry.split(":")
        perm = sum(bit for char, bit in zip(perms, (4, 2, 1)) if char != "-")
        packed += struct.pack("<HHI", tags[kind, bool(who)], perm, int(who) if who else 0xFFFFFFFF)
    return packed


# One named reader, the owning group denied: the mode shows 0640, the group bits being the mask.
READERS = acl("user::rw-", "user:65534:r--", "group::---", "mask::r--", "other::---")


def attributes(path):
    """What decides and notes a file's readers: its access list and the user's attributes."""
    return {name: os.getxattr(path, name) for name in os.listxattr(path)
            if name == ACL_ACCESS or name.startswith("user.")}
