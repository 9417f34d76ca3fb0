"""Malformed calls end in a Python exception (or a result), never in a crash of the interpreter.

The calls run in a child process, so that a crash fails the test instead of ending the run."""
import subprocess
import sys
import textwrap

CHILD = r'''
import numpy as np
import torch
from wendrel_utils import classification as cl

head = torch.nn.Sequential(torch.nn.Identity(), torch.nn.Linear(2, 3))
cfg = type("Cfg", (), {"dataset_mean": 0.5, "dataset_std": 0.5, "input_size": 2})()
stats = {"b": torch.zeros(2), "c": torch.eye(2), "lb": 0.0, "ub": 1.0}


def with_map(cam):
    return cl.XAI(None, cfg, flag_blend=False, method=lambda m, s, **k: cam)


class Pooled(torch.nn.Module):
    def __init__(self, fm):
        super().__init__()
        self.fm = fm

    def forward(self, x):
        return None, self.fm


big_endian = np.zeros((1, 2, 2, 1), ">f4")
fortran = np.asfortranarray(np.random.rand(2, 3, 3, 1).astype(np.float32))
cases = [
    lambda: cl.IC(head, 4, feature=torch.zeros(0, 2, 3, 3), pred=torch.zeros(0, 3)),
    lambda: cl.IC(head, 4, feature=torch.zeros(1, 2, 0, 3), pred=torch.zeros(1, 3)),
    lambda: cl.IC(head, 4, feature=torch.zeros(1, 0, 3, 3), pred=torch.zeros(1, 3)),
    lambda: cl.IC(head, 4, feature=torch.zeros(1, 2, 3, 3), pred=torch.zeros(1, 0)),
    lambda: cl.IC(head, 4, feature=torch.zeros(1, 2, 3, 3), pred=torch.zeros(1, 7)),
    lambda: cl.IC(head, 4, feature=torch.zeros(1, 2, 3, 3).to_sparse(), pred=torch.zeros(1, 3)),
    lambda: cl.IC(head, 4, feature=torch.zeros(1, 2, 3, 3), pred=torch.zeros(1, 3, dtype=torch.bool)),
    lambda: cl.IC(head, 4, feature=torch.zeros(1, 2, 3, 3, dtype=torch.int64), pred=torch.zeros(1, 3)),
    lambda: cl.IC(head, 4, feature=torch.zeros(1, 2, 3, 3).permute(0, 1, 3, 2), pred=torch.zeros(1, 3)),
    lambda: cl.IC(head, 2 ** 70, feature=torch.zeros(1, 2, 3, 3), pred=torch.zeros(1, 3)),
    lambda: cl.IC(head, (4, 2 ** 70), feature=torch.zeros(1, 2, 3, 3), pred=torch.zeros(1, 3)),
    lambda: cl.IC(head, None, feature=torch.zeros(1, 2, 3, 3), pred=torch.zeros(1, 3)),
    lambda: cl.IC(head, 4, feature=torch.zeros(1, 2, 3, 3), pred=torch.zeros(1, 3, device="meta")),
    lambda: cl.IC(type("M", (torch.nn.Module,), {})(), 4, feature=1, pred=2),
    lambda: with_map(np.zeros((0, 2, 2, 1), np.float32)).get_cam(torch.zeros(0, 3, 2, 2)),
    lambda: with_map(np.zeros((1, 0, 2, 1), np.float32)).get_cam(torch.zeros(1, 3, 2, 2)),
    lambda: with_map(np.zeros((1, 2, 2, 2), np.float32)).get_cam(torch.zeros(1, 3, 2, 2)),
    lambda: with_map(np.zeros((1, 2, 2, 3), np.float64)).get_cam(torch.zeros(1, 3, 2, 2)),
    lambda: with_map(big_endian).get_cam(torch.zeros(1, 3, 2, 2)),
    lambda: with_map(fortran).get_cam(torch.zeros(2, 3, 3, 3)),
    lambda: with_map(np.zeros((1, 2, 2, 1), object)).get_cam(torch.zeros(1, 3, 2, 2)),
    lambda: with_map(np.float32(1)).get_cam(torch.zeros(1, 3, 2, 2)),
    lambda: with_map(None).get_cam(torch.zeros(1, 3, 2, 2)),
    lambda: with_map([[[[1.0]]]]).get_cam(torch.zeros(1, 3, 1, 1)),
    lambda: with_map(np.zeros((1, 2, 2, 1))).get_cam(torch.zeros(1, 0, 2, 2)),
    lambda: with_map(np.zeros((1, 2, 2, 1))).get_cam(torch.zeros(1, 3, 2, 2, dtype=torch.complex64)),
    lambda: with_map(np.zeros((1, 2, 2, 1))).get_cam(torch.zeros(1, 3, 2, 2).to_sparse()),
    lambda: cl.XAI(None, type("C", (), {"dataset_mean": np.zeros((1, 0)), "dataset_std": 1, "input_size": 2})(),
                   method=lambda m, s, **k: np.zeros((1, 2, 2, 1))).get_cam(torch.zeros(1, 3, 2, 2)),
    lambda: cl.XAI(None, type("C", (), {"dataset_mean": "x", "dataset_std": 1, "input_size": 2})(),
                   method=lambda m, s, **k: np.zeros((1, 2, 2, 1))).get_cam(torch.zeros(1, 3, 2, 2)),
    lambda: cl.XAI(None, cfg, alpha="a", method=lambda m, s, **k: np.zeros((1, 2, 2, 1))).get_cam(
        torch.zeros(1, 3, 2, 2)),
    lambda: cl.BaseAL([], 0).mahalanobis(torch.tensor(1.0), torch.tensor(2.0), torch.tensor(3.0)),
    lambda: cl.BaseAL([], 0).mahalanobis(torch.zeros(0), torch.zeros(0), torch.zeros(0, 0)),
    lambda: cl.BaseAL([], 0).mahalanobis(torch.zeros(2).to_sparse(), torch.zeros(2), torch.eye(2)),
    lambda: cl.BaseAL([], 0).mahalanobis(torch.zeros(2, device="meta"), torch.zeros(2), torch.eye(2)),
    lambda: cl.BaseAL([], 0).mahalanobis(torch.zeros(2, dtype=torch.int64), torch.zeros(2, dtype=torch.int64),
                                         torch.eye(2, dtype=torch.int64)),
    lambda: cl.BaseAL([(torch.zeros(2), 0)], 0).update(Pooled(torch.zeros(2, 0, 3, 3))),
    lambda: cl.BaseAL([(torch.zeros(2), 0)], 0).update(Pooled(torch.zeros(3, 3))),
    lambda: cl.BaseAL([(torch.zeros(2), 0)], 0).update(Pooled(torch.zeros(2, 3, 3, 3, device="meta"))),
    lambda: cl.BaseAL([(torch.zeros(2), 0)], 0).update(Pooled(torch.zeros(2, 3, 3, 3, dtype=torch.float64))),
    lambda: cl.BaseAL([(torch.zeros(2), 0)], 0, eps="x").update(Pooled(torch.zeros(2, 3, 3, 3))),
    lambda: cl.BaseAL([(torch.zeros(2), 0)], 0, eps=float("nan")).update(Pooled(torch.rand(2, 3, 3, 3))),
    lambda: cl.BaseAL(5, 0).update(Pooled(torch.zeros(2, 3, 3, 3))),
    lambda: cl.BaseAL(None, 0, stats).get_confidence(Pooled(torch.zeros(3, 3)), torch.zeros(1)),
    lambda: cl.BaseAL(None, 0, stats).get_confidence(Pooled(torch.zeros(2, 2, 3, 3, device="meta")), torch.zeros(1)),
    lambda: cl.BaseAL(None, 0, dict(stats, b="b")).get_confidence(Pooled(torch.zeros(1, 2, 3, 3)), torch.zeros(1)),
    lambda: cl.BaseAL(None, 0, dict(stats, c=torch.zeros(3))).get_confidence(Pooled(torch.zeros(1, 2, 3, 3)),
                                                                             torch.zeros(1)),
    lambda: cl.BaseAL(None, 0, dict(stats, ub=np.zeros(2))).get_confidence(Pooled(torch.zeros(1, 2, 3, 3)),
                                                                           torch.zeros(1)),
]
for i, case in enumerate(cases):
    try:
        case()
    except Exception:
        pass
print("survived", len(cases))
'''


def test_malformed_calls_never_crash():
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split()[0] == "survived", r.stdout + r.stderr[-3000:]
