"""The recognizer model file: the dill stream under the substitution, written whole through
a new file beside it or not at all, refused when it would not restore to the same record,
and read back by load_m."""
import errno
import os

import dill
import numpy as np
import pytest

from recognition_support import RECOGNIZER_PAIR, folder_names
from seam import Fault, faults, pending, recording

SEQUENCE, MARKER = RECOGNIZER_PAIR


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def stored_form(record):
    return dill.dumps(record).replace(SEQUENCE, MARKER)


@pytest.mark.parametrize("payload", [
    b"",
    SEQUENCE * 3,
    b"\x80" + SEQUENCE + b"\x04" + SEQUENCE + SEQUENCE[:1],
    MARKER[:-1] + SEQUENCE,                  # a marker's beginning right before a sequence
    SEQUENCE + MARKER[1:],                   # ... and its end right after one
    MARKER[:4] + SEQUENCE + MARKER[4:],
    bytes(range(256)) * 4,
])
def test_save_then_load_round_trip(run_locals, in_tmp, payload):
    record = {"model": payload, "epoch": 3, "weights": np.arange(10, dtype=np.float32), "text": "ä"}
    run_locals["save_m"](record)
    stored = (in_tmp / "recognizer.m").read_bytes()
    assert stored == stored_form(record)
    back = run_locals["load_m"]("recognizer.m")
    assert list(back) == list(record)
    assert back["model"] == payload and back["epoch"] == 3 and back["text"] == "ä"
    np.testing.assert_array_equal(back["weights"], record["weights"])
    assert folder_names(in_tmp) == ["recognizer.m"]


@pytest.mark.parametrize("payload", [MARKER, b"x" + MARKER + b"y", SEQUENCE + MARKER + SEQUENCE])
def test_a_stream_holding_the_marker_is_refused_without_writing(run_locals, in_tmp, payload):
    (in_tmp / "recognizer.m").write_bytes(b"the last good model")
    with pytest.raises(ValueError, match="marker"):
        run_locals["save_m"]({"model": payload})
    assert (in_tmp / "recognizer.m").read_bytes() == b"the last good model"
    assert folder_names(in_tmp) == ["recognizer.m"]


def test_a_record_that_cannot_be_serialised_keeps_the_old_file(run_locals, in_tmp):
    (in_tmp / "recognizer.m").write_bytes(b"the last good model")
    with pytest.raises(Exception):
        run_locals["save_m"]({"model": (i for i in range(3))})
    assert (in_tmp / "recognizer.m").read_bytes() == b"the last good model"
    assert folder_names(in_tmp) == ["recognizer.m"]


@pytest.mark.parametrize("failing", ["fsync", "rename"])
def test_a_failed_write_keeps_the_old_file_and_leaves_no_temporary_file(run_locals, in_tmp, failing):
    (in_tmp / "recognizer.m").write_bytes(b"the last good model")
    with faults(Fault(failing, errno.ENOSPC)):
        with pytest.raises(OSError, match="No space left"):
            run_locals["save_m"]({"model": b"new"})
    assert (in_tmp / "recognizer.m").read_bytes() == b"the last good model"
    assert folder_names(in_tmp) == ["recognizer.m"]


def test_each_save_writes_a_new_file_beside_the_model_file(run_locals, in_tmp):
    replaced = []

    def look(call, name):  # what each rename is to put in place
        if call == "rename":
            replaced.append((name, [(p, os.path.getsize(p)) for p in pending(".", name)]))

    with recording(look):
        run_locals["save_m"]({"model": b"first"})
        run_locals["save_m"]({"model": b"second"})
    (dst1, [(first, _)]), (dst2, [(second, size2)]) = replaced  # one new file at each
    assert dst1 == dst2 == "recognizer.m"
    assert not [name for name in os.listdir() if name.startswith(".")]  # each save's folder gone with it
    for src in (first, second):
        # of the model file's name, in a hidden folder beside it
        folder, name = os.path.split(os.path.abspath(src))
        assert name == "recognizer.m" and os.path.basename(folder).startswith(".recognizer.m.")
        assert os.path.dirname(folder) == os.getcwd()
    assert size2 == len(stored_form({"model": b"second"}))
    assert run_locals["load_m"]("recognizer.m") == {"model": b"second"}


def test_a_new_model_file_follows_the_umask(run_locals, in_tmp):
    old = os.umask(0o027)
    try:
        run_locals["save_m"]({"model": 1})
    finally:
        os.umask(old)
    assert os.stat(in_tmp / "recognizer.m").st_mode & 0o777 == 0o640


def test_a_stream_without_the_sequence_is_stored_as_it_is(run_locals, in_tmp):
    # Every dill stream begins with the protocol mark, which is the sequence; past it the
    # stored bytes are the stream's own.
    record = {"model": b"plain"}
    stream = dill.dumps(record)
    run_locals["save_m"](record)
    stored = (in_tmp / "recognizer.m").read_bytes()
    assert stored[:len(MARKER)] == MARKER and stored[len(MARKER):] == stream[len(SEQUENCE):]


@pytest.mark.parametrize("content, error", [(b"not a model", Exception), (None, FileNotFoundError)])
def test_load_m_of_what_is_not_a_model_file(run_locals, in_tmp, content, error):
    if content is not None:
        (in_tmp / "other.m").write_bytes(content)
    with pytest.raises(error):
        run_locals["load_m"]("other.m")
