"""The command that runs a child in a mount namespace of its own, where it may mount a small
file system for a test (a tmpfs to fill up), or None where the machine allows none."""
import subprocess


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
