"""11-point and every-point average precision on worked curves, and against the same
steps in plain Python for long curves of every input kind."""
import numpy as np
import pytest

import boxwright_eval_reference as ref
from wendrel_utils import boxwright as bw

POINTS = [1.0, 0.9, 0.8, 0.7000000000000001, 0.6000000000000001, 0.5, 0.4, 0.30000000000000004, 0.2, 0.1, 0.0]


def test_eleven_point_empty_input():
    assert bw.ElevenPointInterpolatedAP([], []) == [0.0, [0] * 11, POINTS, None]


def test_eleven_point_two_step_curve():
    ap, precisions, recalls, last = bw.ElevenPointInterpolatedAP([0.5, 1.0], [1.0, 0.5])
    assert ap == 8.5 / 11 == 0.7727272727272727
    assert recalls == [1.0, 1.0, 0.9, 0.8, 0.7000000000000001, 0.6000000000000001, 0.5, 0.5, 0.4,
                       0.30000000000000004, 0.2, 0.1, 0.0, 0]
    assert precisions == [0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0]
    assert last is None


@pytest.mark.parametrize("rec, prec, ap", [
    ([0.3], [1.0], 3 / 11),                 # 0.3 is below the point 0.30000000000000004
    ([1.0, 0.0], [0.2, 0.8], sum([0.8] * 11) / 11),  # the range runs to the end of the list
    ([1.0], [0.25], 0.25 * 11 / 11),
    ([0.5, 0.5, 1.0], [1.0, 0.5, 0.6667], (6 * 1.0 + 5 * 0.6667) / 11),
])
def test_eleven_point_values(rec, prec, ap):
    assert bw.ElevenPointInterpolatedAP(rec, prec)[0] == ap


def test_eleven_point_keeps_item_types_and_the_first_maximum():
    a, b = np.float64(0.5), np.float64(0.5)
    _, precisions, recalls, _ = bw.ElevenPointInterpolatedAP([0.2, 1.0], [a, b])
    # From recall 1.0 only b qualifies; from 0.2 down both do and the first, a, wins.
    assert precisions[recalls.index(0.9)] is b and precisions[recalls.index(0.1)] is a
    result = bw.ElevenPointInterpolatedAP(np.array([0.5, 1.0]), np.array([1.0, 0.5]))
    assert type(result[1][1]) is np.float64 and type(result[2][0]) is np.float64


def test_every_point_worked_curves():
    assert bw.CalculateAveragePrecision([0.5, 1.0], [1.0, 0.5]) == [0.75, [1.0, 1.0, 0.5], [0, 0.5, 1.0], [1, 2]]
    ap, env, recalls, ii = bw.CalculateAveragePrecision([0.5, 0.5, 1.0], [1.0, 0.5, 0.6667])
    assert ii == [1, 3] and env == [1.0, 1.0, 0.6667, 0.6667] and recalls == [0, 0.5, 0.5, 1.0]
    assert ap == 0.5 * 1.0 + 0.5 * 0.6667 and isinstance(ap, np.floating)
    # Unequal lengths that stay inside the lists: both cut at len(prec) + 1.
    assert bw.CalculateAveragePrecision([0.5, 1.0, 1.0], [1.0, 0.5])[2] == [0, 0.5, 1.0]


def test_every_point_empty_and_single_point():
    ap, env, recalls, ii = bw.CalculateAveragePrecision([], [])
    assert ap == 0 and (env, recalls, ii) == ([0], [0], [1])
    assert bw.CalculateAveragePrecision([1.0], [0.5]) == [0.5, [0.5, 0.5], [0, 1.0], [1]]


@pytest.mark.parametrize("kind", ["array", "list", "float32", "floats", "ints"])
@pytest.mark.parametrize("n", [1, 7, 300, 20000])
def test_long_curves_match_the_python_steps(kind, n):
    rng = np.random.default_rng(n)
    rec, prec = np.sort(rng.random(n)), rng.random(n)
    convert = {"array": lambda x: x, "list": list, "float32": lambda x: x.astype(np.float32),
               "floats": lambda x: x.tolist(), "ints": lambda x: (x * 4).astype(int).tolist()}[kind]
    r, p = convert(rec), convert(prec)
    for ours, theirs in ((bw.ElevenPointInterpolatedAP, ref.eleven_point_ap),
                         (bw.CalculateAveragePrecision, ref.every_point_ap)):
        got, want = ours(r, p), theirs(r, p)
        assert repr(got) == repr(want)  # values, item types and list kinds alike


def unaligned(x):
    """A float64 array whose memory starts one byte off an 8-byte boundary."""
    raw = np.zeros(x.size * 8 + 1, np.uint8)
    a = raw[1:].view(np.float64)
    a[:] = x
    return a


@pytest.mark.parametrize("kind", ["array", "list", "strided", "unaligned"])
@pytest.mark.parametrize("curve", ["nan", "ties", "negative", "unsorted"])
def test_awkward_curves_match_the_python_steps(kind, curve):
    """NaN (which the builtin max neither takes nor leaves), equal items (the first one wins),
    precisions below the sentinels' 0 and recalls out of order, in every block position."""
    rng = np.random.default_rng(abs(hash((kind, curve))) % 2**32)
    convert = {"array": lambda x: x, "list": lambda x: x.tolist(), "strided": lambda x: np.repeat(x, 2)[::2],
               "unaligned": unaligned}[kind]
    for n in (1, 2, 7, 8, 9, 16, 17, 63, 300, 1000):
        for _ in range(4):
            rec, prec = np.sort(rng.random(n)), rng.random(n)
            if curve == "nan":
                prec[rng.random(n) < rng.random()] = np.nan
                rec[rng.random(n) < 0.1] = np.nan
            elif curve == "ties":
                rec, prec = rec.round(1), prec.round(1)
            elif curve == "negative":
                prec = -prec
                prec[rng.random(n) < 0.2] = 0.0
            else:
                rng.shuffle(rec)
            r, p = convert(rec), convert(prec)
            for ours, theirs in ((bw.ElevenPointInterpolatedAP, ref.eleven_point_ap),
                                 (bw.CalculateAveragePrecision, ref.every_point_ap)):
                assert repr(ours(r, p)) == repr(theirs(r, p))


def test_inputs_are_not_modified_and_bad_input_raises():
    rec, prec = [0.5, 1.0], [1.0, 0.5]
    bw.CalculateAveragePrecision(rec, prec)
    bw.ElevenPointInterpolatedAP(rec, prec)
    assert (rec, prec) == ([0.5, 1.0], [1.0, 0.5])
    with pytest.raises(ValueError):  # max() of an empty slice
        bw.ElevenPointInterpolatedAP([0.5, 1.0], [1.0])
    with pytest.raises(IndexError):
        bw.CalculateAveragePrecision([0.5, 0.7, 1.0], [1.0])
    with pytest.raises(TypeError):
        bw.ElevenPointInterpolatedAP([1.0])
