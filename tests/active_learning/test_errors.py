"""Malformed calls of the loss, the head and the learner methods end in a Python exception or in
the result of the plain steps, never in a crash of the interpreter.

The calls run in a child process, so that a crash fails the test with the name of the case
that was running instead of ending the run."""
import json
import os
import subprocess
import sys

CHILD = r'''
import json
import warnings
import torch
from wendrel_utils import boxwright as bw
sys_path = __import__("sys").path
sys_path.insert(0, HERE)
from conftest import PlainHead, plain_loss, FixedDetector  # also puts the plain builds on the path

warnings.simplefilter("ignore")
torch.manual_seed(0)
head = bw.CFD([4, 5], 6)
plain_head = PlainHead([4, 5], 6)
plain_head.load_state_dict(head.state_dict())
learner = bw.BaseAL(FixedDetector((4, 5)), 128, 1e-3, 5, False, None, None)


def maps(a=None, b=None):
    return [torch.rand(2, 4, 3, 3) if a is None else a, torch.rand(2, 5, 2, 2) if b is None else b]


def vec(n=4, **kw):
    return torch.rand(n, **kw)


LOSS = {
    "non-contiguous": lambda: (torch.rand(4, 2)[:, 0], torch.rand(4, 2)[:, 1]),
    "integer": lambda: (torch.arange(4), torch.arange(4)),
    "bool": lambda: (torch.tensor([True, False]), torch.tensor([False, True])),
    "half": lambda: (vec(dtype=torch.half), vec(dtype=torch.half)),
    "complex": lambda: (vec(dtype=torch.complex64), vec()),
    "sparse": lambda: (vec().to_sparse(), vec()),
    "meta": lambda: (vec(device="meta"), vec(device="meta")),
    "mixed-devices": lambda: (vec(), vec(device="meta")),
    "matrix": lambda: (torch.rand(4, 3), torch.rand(4, 3)),
    "empty-rows": lambda: (torch.rand(4, 0), torch.rand(4)),
    "target-empty": lambda: (vec(), torch.zeros(0)),
    "target-matrix": lambda: (vec(), torch.rand(4, 4)),
    "expanded": lambda: (torch.rand(1).expand(6), torch.rand(6)),
    "nan": lambda: (torch.tensor([float("nan"), 0.0]), torch.tensor([1.0, 0.0])),
}

HEAD = {
    "sparse-map": lambda: maps(torch.rand(2, 4, 3, 3).to_sparse()),
    "meta-map": lambda: maps(torch.rand(2, 4, 3, 3, device="meta")),
    "channels-last": lambda: maps(torch.rand(2, 4, 3, 3).to(memory_format=torch.channels_last)),
    "integer-map": lambda: maps(torch.randint(0, 3, (2, 4, 3, 3))),
    "half-map": lambda: maps(torch.rand(2, 4, 3, 3).half()),
    "two-dims": lambda: maps(torch.rand(2, 4)),
    "three-dims": lambda: maps(torch.rand(4, 3, 3)),
    "five-dims": lambda: maps(torch.rand(2, 4, 3, 3, 1)),
    "empty-batch": lambda: maps(torch.rand(0, 4, 3, 3), torch.rand(0, 5, 2, 2)),
    "empty-plane": lambda: maps(torch.rand(2, 4, 0, 3)),
    "zero-channels": lambda: maps(torch.rand(2, 0, 3, 3)),
    "strided": lambda: maps(torch.rand(2, 4, 6, 6)[:, :, ::2, ::2]),
    "one-map": lambda: maps()[:1],
    "not-a-list": lambda: 5,
    "dict": lambda: {0: torch.rand(2, 4, 3, 3), 1: torch.rand(2, 5, 2, 2)},
}

CALLS = {
    "update-sparse": lambda: learner.update(maps(torch.rand(2, 4, 3, 3).to_sparse()), vec(2)),
    "update-meta-target": lambda: learner.update(maps(), vec(2, device="meta")),
    "update-matrix-target": lambda: learner.update(maps(), torch.rand(2, 2)),
    "update-empty": lambda: learner.update([], vec(2)),
    "update-none": lambda: learner.update(None, vec(2)),
    "update-integer-target": lambda: learner.update(maps(), torch.tensor([1, 0])),
    "update-nan": lambda: learner.update(maps(torch.full((2, 4, 3, 3), float("nan"))), vec(2)),
    "confidence-empty": lambda: learner.get_confidence([]),
    "confidence-meta": lambda: learner.get_confidence(maps(torch.rand(2, 4, 3, 3, device="meta"))),
    "confidence-integer": lambda: learner.get_confidence(maps(torch.randint(0, 3, (2, 4, 3, 3)))),
    "step-none": lambda: learner.step(None),
    "step-text": lambda: learner.step("3"),
}


def outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as e:
        return type(e).__name__, None
    return "value", value


def same(a, b):
    if a[0] != b[0]:
        return False
    if a[0] != "value":
        return True
    x, y = a[1], b[1]
    if x.device.type == "meta" or x.layout != torch.strided:
        return x.shape == y.shape and x.dtype == y.dtype
    return x.shape == y.shape and x.dtype == y.dtype and torch.allclose(x, y, equal_nan=True)


for name, make in LOSS.items():
    print("RUN", json.dumps("loss " + name), flush=True)
    torch.manual_seed(1); args = make()
    mine = outcome(bw._learning_loss, *args)
    theirs = outcome(plain_loss, *args)
    # a non-tensor or a lone prediction is refused with the loss's own error
    print("OK" if same(mine, theirs) or mine[0] in ("ValueError", "TypeError") else "FAIL",
          json.dumps("loss " + name), json.dumps([mine[0], theirs[0]]), flush=True)

for name, make in HEAD.items():
    print("RUN", json.dumps("head " + name), flush=True)
    torch.manual_seed(2); features = make()
    mine = outcome(head, features)
    theirs = outcome(plain_head, features)
    ok = same(mine, theirs) or (mine[0] == "TypeError" and theirs[0] in ("AttributeError", "TypeError", "KeyError"))
    print("OK" if ok else "FAIL", json.dumps("head " + name), json.dumps([mine[0], theirs[0]]), flush=True)

for name, call in CALLS.items():
    print("RUN", json.dumps(name), flush=True)
    outcome(call)
    print("OK", json.dumps(name), json.dumps(None), flush=True)
print("DONE", flush=True)
'''


def test_malformed_calls_never_crash():
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"HERE = {here!r}\n" + CHILD
    env = dict(os.environ, NO_ALBUMENTATIONS_UPDATE="1", PYTHONFAULTHANDLER="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=600)
    lines = proc.stdout.splitlines()
    started = [json.loads(line[4:]) for line in lines if line.startswith("RUN ")]
    assert proc.returncode == 0 and lines and lines[-1] == "DONE", (
        f"child ended with code {proc.returncode} while running {started[-1] if started else 'set-up'}\n"
        f"{proc.stderr[-3000:]}")
    failed = [line for line in lines if line.startswith("FAIL ")]
    assert not failed, "\n".join(failed)
