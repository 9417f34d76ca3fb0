"""The test-only kit extension lives in build/test-ext (scripts/test builds it there)."""
import os
import pathlib
import shutil
import sys
import tempfile

import pytest
from access_lists import ACL_ACCESS, READERS

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEST_EXT = str(ROOT / "build" / "test-ext")
if TEST_EXT not in sys.path:
    sys.path.insert(0, TEST_EXT)
# Child processes of the tests find it too, and the tests' support modules.
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in [TEST_EXT, str(ROOT / "tests" / "support"), os.environ.get("PYTHONPATH", "")] if p)


@pytest.fixture
def here(tmp_path, monkeypatch):
    """The test's own folder, as the working folder."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def open_folder():
    """A folder another user can reach (pytest's own are root's alone), for tests run as root."""
    if os.geteuid() != 0:
        pytest.skip("only root runs a child as another user")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="writer-"))
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


@pytest.fixture
def acl_here(here):
    """`here` where its file system takes an access list and user attributes."""
    probe = here / "probe"
    probe.write_bytes(b"")
    try:
        os.setxattr(probe, ACL_ACCESS, READERS)
        os.setxattr(probe, "user.origin", b"camera 3")
    except OSError as e:
        pytest.skip(f"no access lists or user attributes here: {e}")
    probe.unlink()
    return here
