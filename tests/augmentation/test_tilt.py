import albumentations as A
import cv2
import numpy as np
import pytest

from wendrel_utils import augmentation as aug


def draw(transform, shape, seed=None):
    if seed is not None:
        np.random.seed(seed)
    return transform.get_params_dependent_on_targets({"image": np.zeros(shape, np.uint8)})["transform_matrix"]


@pytest.mark.parametrize("shape, settings", [
    ((224, 224, 3), {}),
    ((5, 7, 3), {}),
    ((3, 3, 1), {}),
    ((300, 400, 3), dict(roll=10, pitch=10)),
    ((100, 121, 3), dict(roll=(5, 5), pitch=(-3, 8))),
    ((480, 640, 3), dict(roll=2.5, pitch=0, shift2z=0.5)),
    ((1000, 37, 4), dict(roll=45, pitch=(10, 30), shift2z=0.95)),
])
@pytest.mark.parametrize("seed", [0, 7, 12345])
def test_matrix_and_draws_match_a_twin_generator(reference, shape, settings, seed):
    matrix = draw(aug.Rotate3D(**settings), shape, seed)
    after = np.random.random(3)
    twin = np.random.RandomState(seed)
    expected = reference.tilt_matrix(shape, twin, **settings)
    assert matrix.dtype == np.float32 and matrix.shape == (3, 3)
    assert np.array_equal(matrix, expected)
    # exactly one integer and two uniform draws: the stream goes on where the twin's does
    assert np.array_equal(after, twin.random_sample(3))


def test_zero_angles_give_f_times_identity_and_the_same_image():
    image = np.random.RandomState(3).randint(0, 256, (60, 80, 3)).astype(np.uint8)
    t = aug.Rotate3D(roll=0, pitch=0)
    params = t.get_params_dependent_on_targets({"image": image})
    f = params["transform_matrix"][0, 0]
    assert 60 <= f < 80 and float(f).is_integer()
    assert np.array_equal(params["transform_matrix"], f * np.eye(3, dtype=np.float32))
    assert np.array_equal(t.apply(image, **params, cols=80, rows=60), image)


@pytest.mark.parametrize("shape, low, high", [
    ((224, 224, 3), 179, 223),
    ((100, 120, 3), 96, 119),
    ((120, 100, 3), 96, 119),
    ((100, 121, 3), 117, 120),
    ((300, 400, 3), 380, 399),
    ((2, 3, 3), 2, 2),
])
def test_focal_range(shape, low, high):
    t = aug.Rotate3D(roll=0, pitch=0)
    # Seeded: unseeded, 400 draws miss an end of the range now and then; with this seed both
    # ends of every range appear, and a range one off at either end shows.
    np.random.seed(0)
    focals = {int(draw(t, shape)[2, 2]) for _ in range(400)}
    assert min(focals) == low and max(focals) == high


@pytest.mark.parametrize("shape, settings", [
    ((2, 2, 3), {}),
    ((1, 1, 3), {}),
    ((50, 60, 3), dict(shift2z=1.0)),
])
def test_empty_focal_range_fails_before_any_angle(shape, settings):
    np.random.seed(5)
    with pytest.raises(ValueError):
        draw(aug.Rotate3D(**settings), shape)
    assert np.random.random() == np.random.RandomState(5).random_sample()


@pytest.mark.parametrize("settings, error", [
    (dict(roll=[-5, 5]), TypeError),
    (dict(pitch=[-5, 5]), TypeError),
    (dict(roll="10"), TypeError),
    (dict(roll=(5,)), IndexError),
])
def test_bad_angle_settings(settings, error):
    with pytest.raises(error):
        draw(aug.Rotate3D(**settings), (64, 64, 3))


@pytest.mark.parametrize("params, error", [
    ({"image": np.zeros((64, 64), np.uint8)}, ValueError),
    ({"image": np.zeros((1, 64, 64, 3), np.uint8)}, ValueError),
    ({"mask": np.zeros((64, 64, 3), np.uint8)}, KeyError),
])
def test_bad_params(params, error):
    np.random.seed(2)
    with pytest.raises(error):
        aug.Rotate3D().get_params_dependent_on_targets(params)
    assert np.random.random() == np.random.RandomState(2).random_sample()


def test_tuple_angle_is_exact():
    # roll of exactly 90 degrees folds the image plane edge-on: y' = cy for every pixel
    m = draw(aug.Rotate3D(roll=(90, 90), pitch=(0, 0)), (40, 40, 3))
    for x, y in [(3.0, 11.0), (30.0, 2.0), (20.0, 39.0)]:
        point = m.dot([x, y, 1.0])
        assert point[1] / point[2] == pytest.approx(20.0, abs=1e-3)


def test_apply_needs_cols_and_rows():
    t = aug.Rotate3D()
    with pytest.raises(KeyError):
        t.apply(np.zeros((4, 4, 3), np.uint8), np.eye(3, dtype=np.float32), rows=4)


def training_pipeline():
    return A.Compose([aug.Rotate3D(roll=10, pitch=10, interpolation=cv2.INTER_LINEAR,
                                   border_mode=cv2.BORDER_CONSTANT, p=1)])


def test_recognition_settings_keep_shape_and_fill_uncovered_with_zero():
    image = np.full((224, 224, 3), 200, np.uint8)
    np.random.seed(0)
    out = training_pipeline()(image=image)["image"]
    assert out.shape == (224, 224, 3) and out.dtype == np.uint8
    np.random.seed(0)
    m = aug.Rotate3D(roll=10, pitch=10).get_params_dependent_on_targets({"image": image})["transform_matrix"]
    expected = cv2.warpPerspective(image, m, (224, 224), None, cv2.INTER_LINEAR, cv2.BORDER_CONSTANT)
    assert np.array_equal(out, expected)
    assert (out == 0).any() and set(np.unique(out)) <= set(range(201))


def test_default_border_repeats_edge_pixels():
    image = np.full((224, 224, 3), 200, np.uint8)
    np.random.seed(0)
    out = A.Compose([aug.Rotate3D(p=1)])(image=image)["image"]
    assert (out == 200).all()


def test_mask_follows_with_same_matrix_interpolation_and_mask_value():
    rs = np.random.RandomState(4)
    image = rs.randint(0, 256, (50, 70, 3)).astype(np.uint8)
    mask = rs.randint(0, 4, (50, 70)).astype(np.uint8) * 60
    t = aug.Rotate3D(roll=15, pitch=15, border_mode=cv2.BORDER_CONSTANT, value=17, mask_value=3, p=1)
    np.random.seed(9)
    out = A.Compose([t])(image=image, mask=mask)
    np.random.seed(9)
    m = t.get_params_dependent_on_targets({"image": image})["transform_matrix"]
    args = (m, (70, 50), None, cv2.INTER_LINEAR, cv2.BORDER_CONSTANT)
    assert np.array_equal(out["image"], cv2.warpPerspective(image, *args, 17))
    assert np.array_equal(out["mask"], cv2.warpPerspective(mask, *args, 3))
    # linear interpolation, not nearest: the mask gains values between its classes
    assert not set(np.unique(out["mask"])) <= {0, 3, 60, 120, 180}


def test_single_channel_axis_comes_back_as_the_warp_returns_it():
    image = np.zeros((30, 40, 1), np.uint8)
    out = aug.Rotate3D().apply(image, np.eye(3, dtype=np.float32), cols=40, rows=30)
    assert out.shape == (30, 40)


def test_step_not_applied_draws_nothing():
    np.random.seed(11)
    image = np.zeros((32, 32, 3), np.uint8)
    out = A.Compose([aug.Rotate3D(p=0)])(image=image)["image"]
    assert out is image
    assert np.random.random() == np.random.RandomState(11).random_sample()
