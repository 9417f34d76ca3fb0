"""The test-only kit extension lives in build/test-ext (scripts/test builds it there)."""
import os
import pathlib
import sys

TEST_EXT = str(pathlib.Path(__file__).resolve().parents[2] / "build" / "test-ext")
if TEST_EXT not in sys.path:
    sys.path.insert(0, TEST_EXT)
# Child processes of the tests find it too.
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in [TEST_EXT, os.environ.get("PYTHONPATH", "")] if p)
