"""Arrays whose operations are their own (masked arrays, np.matrix, __array_ufunc__ overrides)
get what NumPy's own steps give them, result or error; plain arrays and subclasses that
override nothing keep the fast path and its values."""
import warnings

import numpy as np
import pytest

from wendrel_utils import augmentation as aug


# The steps written out with NumPy, as the transforms take them.
def select_bbox_steps(p11, p21, p12, p22, cls):
    rows = []
    for i in range(np.shape(p11)[1]):
        corners = [p[:, i] for p in (p11, p21, p12, p22)]
        xs, ys = [c[0] for c in corners], [c[1] for c in corners]
        rows.append((np.min(xs), np.min(ys), np.max(xs), np.max(ys), cls[i]))
    return np.array(rows).astype(np.int32)


def apply_to_bbox_steps(bbox, matrix):
    n = len(bbox)
    t = np.transpose(bbox)
    xy = np.concatenate([t[[0, 1]], t[[2, 1]], t[[0, 3]], t[[2, 3]]], axis=1)
    xy = np.concatenate([xy, np.ones((1, 4 * n))], axis=0)
    p = np.dot(matrix, xy)
    p = p[:2] / p[2]
    return select_bbox_steps(p[:, :n], p[:, n:2 * n], p[:, 2 * n:3 * n], p[:, 3 * n:], t[4])


def shade_steps(img, f):
    return np.nan_to_num(np.clip(img * f, 0, 255), nan=0.0).astype(np.uint8)


class Refusing(np.ndarray):
    """Takes part in no ufunc: NumPy's arithmetic on it raises."""

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        return NotImplemented


class Doubling(np.ndarray):
    """Its own multiply: every ufunc result doubled."""

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        inputs = [np.asarray(x) for x in inputs]
        return getattr(ufunc, method)(*inputs, **kwargs) * 2


class Plain(np.ndarray):
    def described(self):
        return "a subclass with a method of its own"


def outcome(call):
    """(kind, value): the result, or the error's type and text."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return "result", call()
        except Exception as e:  # the comparison is of whatever NumPy raises
            return "error", (type(e), str(e))


def assert_same_outcome(ours, expected):
    assert ours[0] == expected[0], (ours, expected)
    if ours[0] == "error":
        assert ours[1] == expected[1]
        return
    a, b = ours[1], expected[1]
    assert type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape
    assert np.array_equal(np.ma.getdata(a), np.ma.getdata(b))
    assert np.array_equal(np.ma.getmaskarray(a), np.ma.getmaskarray(b))


BOXES = np.array([[10.5, 20.0, 30.0, 40.0, 3.0], [100.0, 50.0, 200.0, 150.0, 1.0], [5.0, 6.0, 7.0, 8.0, 2.0]])
TILT = np.array([[1.0, 0.02, 3.0], [0.01, 1.0, -2.0], [0.0005, 0.0002, 1.0]])


def masked_boxes():
    m = np.ma.masked_array(BOXES.copy(), mask=np.zeros(BOXES.shape, bool))
    m.data[1, 2] = 5000.0  # hidden under the mask: a plain read of the buffer would see it
    m.mask[1, 2] = True
    return m


@pytest.mark.parametrize("bbox, matrix", [
    (masked_boxes(), TILT),
    (BOXES, np.ma.masked_array(TILT, mask=np.eye(3, dtype=bool))),
    (np.matrix(BOXES), TILT),
    (BOXES[:1].copy(), np.matrix(TILT)),
    (BOXES, np.matrix(TILT)),
    (BOXES.view(Refusing), TILT),
    (BOXES, TILT.view(Refusing)),
    (BOXES.view(Doubling), TILT),
], ids=["masked boxes", "masked matrix", "matrix boxes", "matrix transform one box", "matrix transform",
        "refusing boxes", "refusing matrix", "doubling boxes"])
def test_apply_to_bbox_gives_what_numpys_steps_give(bbox, matrix):
    expected = outcome(lambda: apply_to_bbox_steps(bbox, matrix))
    assert_same_outcome(outcome(lambda: aug.Rotate3D().apply_to_bbox(bbox, matrix)), expected)


def _blocks():
    rs = np.random.RandomState(5)
    return [rs.uniform(-20, 60, (2, 4)) for _ in range(4)], np.array([1.0, 2.5, 3.0, 4.0])


@pytest.mark.parametrize("convert, which", [
    (lambda b: np.ma.masked_array(b, mask=b > 40), 0),
    (lambda b: np.ma.masked_array(b, mask=b > 40), 4),
    (np.matrix, 2),
    (lambda b: b.view(Refusing), 1),
    (lambda b: b.view(Doubling), 3),
    (lambda b: b.view(Doubling), 4),
], ids=["masked block", "masked classes", "matrix block", "refusing block", "doubling block",
        "doubling classes"])
def test_select_bbox_gives_what_numpys_steps_give(convert, which):
    blocks, cls = _blocks()
    args = blocks + [cls]
    args[which] = convert(args[which])
    expected = outcome(lambda: select_bbox_steps(*args))
    assert_same_outcome(outcome(lambda: aug.select_bbox(*args)), expected)


def test_subclasses_that_override_nothing_keep_the_fast_values():
    blocks, cls = _blocks()
    plain = aug.select_bbox(*blocks, cls)
    assert np.array_equal(aug.select_bbox(*[b.view(Plain) for b in blocks], cls.view(Plain)), plain)
    assert type(aug.select_bbox(blocks[0].view(Plain), *blocks[1:], cls)) is np.ndarray
    tilted = aug.Rotate3D().apply_to_bbox(BOXES, TILT)
    assert np.array_equal(aug.Rotate3D().apply_to_bbox(BOXES.view(Plain), TILT.view(Plain)), tilted)
    assert np.array_equal(tilted, apply_to_bbox_steps(BOXES, TILT))


def _image_and_filter():
    rs = np.random.RandomState(2)
    return rs.randint(0, 256, (6, 5, 3)).astype(np.uint8), rs.uniform(0.2, 0.9, (6, 5, 1))


@pytest.mark.parametrize("convert_image, convert_filter", [
    (lambda x: np.ma.masked_array(x, mask=x > 200), None),
    (None, lambda f: np.ma.masked_array(f, mask=f > 0.8)),
    (lambda x: x.view(Refusing), None),
    (None, lambda f: f.view(Refusing)),
    (lambda x: x.view(Doubling), None),
    (lambda x: x.view(Plain), None),
    (None, lambda f: f.view(Plain)),
], ids=["masked image", "masked filter", "refusing image", "refusing filter", "doubling image",
        "no-override image", "no-override filter"])
def test_shading_gives_what_numpys_steps_give(convert_image, convert_filter):
    img, f = _image_and_filter()
    img = convert_image(img) if convert_image else img
    f = convert_filter(f) if convert_filter else f
    expected = outcome(lambda: shade_steps(img, f))
    assert_same_outcome(outcome(lambda: aug.GaussianShade().apply(img, f)), expected)
