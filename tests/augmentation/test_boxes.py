import warnings

import numpy as np
import pytest

from wendrel_utils import augmentation as aug

IDENTITY = np.eye(3, dtype=np.float32)


def tilt(bbox, matrix=IDENTITY, **extra):
    return aug.Rotate3D().apply_to_bbox(bbox, matrix, **extra)


@pytest.mark.parametrize("bbox, matrix, expected", [
    ([[10.6, 20.2, 30.9, 40.5, 3]], IDENTITY, [[10, 20, 30, 40, 3]]),
    ([[30, 40, 10, 20, 1]], IDENTITY, [[10, 20, 30, 40, 1]]),
    ([[10, 21, 31, 41, 7]], np.diag([1, 1, 2]).astype(np.float32), [[5, 10, 15, 20, 7]]),
    ([[100, 50, 200, 150, 1]], np.array([[1, 0, 0], [0, 1, 0], [0.001, 0, 1]]), [[90, 41, 166, 136, 1]]),
    ([[-3.7, -0.7, 5, 5, 1]], IDENTITY, [[-3, 0, 5, 5, 1]]),
    ([[0, 0, 10, 10, 2.9]], IDENTITY, [[0, 0, 10, 10, 2]]),
    ([[1, 2, 3, 4, 5, 6], [7, 8, 9, 10, 11, 12]], IDENTITY, [[1, 2, 3, 4, 5], [7, 8, 9, 10, 11]]),
    # moved partly off the image: nothing is clipped
    ([[0, 0, 50, 50, 0]], np.array([[1, 0, -20], [0, 1, 500], [0, 0, 1]], np.float32), [[-20, 500, 30, 550, 0]]),
    (np.array([[1, 2, 3, 4, 2_000_000_000]], np.int64), IDENTITY, [[1, 2, 3, 4, 2_000_000_000]]),
])
def test_known_boxes(bbox, matrix, expected):
    out = tilt(bbox, matrix)
    assert out.dtype == np.int32
    assert out.tolist() == expected


def test_no_boxes_give_a_flat_empty_array():
    out = tilt(np.zeros((0, 5)))
    assert out.dtype == np.int32 and out.shape == (0,)


def test_extra_keywords_change_nothing():
    boxes = [[10.5, 20, 30, 40, 1]]
    assert tilt(boxes, cols=5, rows=7, interpolation=0).tolist() == tilt(boxes).tolist()


def test_random_tilts_match_numpy_projection(reference):
    rs = np.random.RandomState(0)
    xy = rs.uniform(0, 400, (500, 4))
    boxes = np.hstack([xy, rs.randint(0, 80, (500, 1))])
    before = boxes.copy()
    t = aug.Rotate3D(roll=30, pitch=30)
    for seed in range(20):
        np.random.seed(seed)
        matrix = t.get_params_dependent_on_targets({"image": np.zeros((400, 300, 3))})["transform_matrix"]
        assert np.array_equal(tilt(boxes, matrix), reference.project_boxes(boxes, matrix))
    assert np.array_equal(boxes, before)


def test_select_bbox_bounds_given_corners():
    p11 = np.array([[1.5, -2.5], [7.0, 0.0]])
    p21 = np.array([[9.9, 4.0], [6.0, 1.0]])
    p12 = np.array([[3.0, 8.0], [12.2, -4.5]])
    p22 = np.array([[2.0, 6.0], [11.0, 3.0]])
    out = aug.select_bbox(p11, p21, p12, p22, np.array([4, 5.7]))
    assert out.dtype == np.int32
    assert out.tolist() == [[1, 6, 9, 12, 4], [-2, -4, 8, 3, 5]]
    assert aug.select_bbox(pts_11=p11, pts_21=p21, pts_12=p12, pts_22=p22, cls=[0, 1]).shape == (2, 5)


def test_select_bbox_short_inputs_fail():
    block = np.zeros((2, 3))
    with pytest.raises(IndexError):
        aug.select_bbox(block, block, np.zeros((2, 2)), block, [0, 1, 2])
    with pytest.raises(IndexError):
        aug.select_bbox(block, block, block, block, [0, 1])


@pytest.mark.parametrize("bad", [None, "7", object()])
def test_non_numbers_in_object_arrays_raise_numpys_type_error(bad):
    block = np.array([[1.0, 2.0], [3.0, bad]], dtype=object)
    fine = np.zeros((2, 2))
    with pytest.raises(TypeError):
        np.add(block, 0.0)  # what NumPy's own arithmetic does with it
    with pytest.raises(TypeError):
        aug.select_bbox(block, fine, fine, fine, [0, 1])
    with pytest.raises(TypeError):
        aug.select_bbox(fine, fine, fine, fine, np.array([0, bad], dtype=object))
    with pytest.raises(TypeError):
        tilt(np.array([[1, 2, 3, 4, bad]], dtype=object), IDENTITY)
    # numbers held as objects still work
    assert aug.select_bbox(fine.astype(object), fine, fine, fine, np.array([1, 2.5], dtype=object)).tolist() == [
        [0, 0, 0, 0, 1], [0, 0, 0, 0, 2]]


@pytest.mark.parametrize("bbox, matrix, error", [
    ([[1, 2, 3, 4]], IDENTITY, IndexError),           # no class column
    ([[1, 2, 3]], IDENTITY, IndexError),
    ([], IDENTITY, IndexError),
    ([1, 2, 3, 4, 5], IDENTITY, ValueError),          # one flat box, the library's per-box call
    ([[1, 2, 3, 4, 5]], np.eye(3, 4), ValueError),
    ([[1, 2, 3, 4, 5]], np.eye(2, 3), IndexError),
])
def test_malformed_input_fails(bbox, matrix, error):
    with pytest.raises(error):
        tilt(bbox, matrix)


def test_corners_at_infinity_are_clamped_with_a_warning():
    # w = 0 for every corner: x / 0 is +-inf, 0 / 0 is NaN
    matrix = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 0]], np.float32)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = tilt([[0, -5, 10, 20, 3e10]], matrix)
    assert {str(w.message) for w in caught} == {"divide by zero encountered in divide",
                                                "invalid value encountered in divide"}
    lo, hi = -2**31, 2**31 - 1
    # x: NaN among the corners gives NaN for both bounds; y: -inf to +inf; the class saturates
    assert out.tolist() == [[lo, lo, lo, hi, hi]]


def test_huge_finite_values_saturate():
    out = tilt([[-1e12, 0, 1e12, 5e9, -7e9]])
    assert out.tolist() == [[-2**31, 0, 2**31 - 1, 2**31 - 1, -2**31]]


def test_apply_to_bbox_calls_select_bbox_as_bound_at_call_time(monkeypatch):
    seen = []

    def recording(*args):
        seen.append(args)
        return "from the rebound function"

    monkeypatch.setattr(aug, "select_bbox", recording)
    boxes = np.array([[10, 20, 30, 40, 3], [1, 2, 5, 6, 8]], np.int64)
    assert tilt(boxes, np.diag([1, 1, 2]).astype(np.float32)) == "from the rebound function"
    (p11, p21, p12, p22, cls), = seen
    assert [b.tolist() for b in (p11, p21, p12, p22)] == [
        [[5, 0.5], [10, 1]], [[15, 2.5], [10, 1]], [[5, 0.5], [20, 3]], [[15, 2.5], [20, 3]]]
    assert all(b.dtype == np.float64 and b.shape == (2, 2) for b in (p11, p21, p12, p22))
    assert cls.dtype == np.int64 and cls.tolist() == [3, 8]

    monkeypatch.undo()
    assert tilt(boxes).tolist() == [[10, 20, 30, 40, 3], [1, 2, 5, 6, 8]]
