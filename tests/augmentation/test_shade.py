import albumentations as A
import numpy as np
import pytest

from wendrel_utils import augmentation as aug


def shade_filter(shape, seed=None, shade_range=0.2):
    if seed is not None:
        np.random.seed(seed)
    params = {"image": np.zeros(shape, np.uint8)}
    return aug.GaussianShade(shade_range).get_params_dependent_on_targets(params)["shade_filter"]


@pytest.mark.parametrize("shape, shade_range", [
    ((300, 100, 3), 0.2),
    ((100, 300, 3), 0.2),
    ((64, 64, 3), 0.2),
    ((2, 7, 1), 0),
    ((512, 511, 4), 0.95),
    ((37, 1000, 3), -0.3),
    ((1080, 1920, 3), 0.2),
])
@pytest.mark.parametrize("seed", [0, 3])
def test_filter_matches_the_cropped_square(reference, shape, shade_range, seed):
    f = shade_filter(shape, seed, shade_range)
    after = np.random.random()
    twin = np.random.RandomState(seed)
    expected = reference.shade_filter(shape, twin, shade_range)
    assert f.dtype == np.float64 and f.shape == shape[:2] + (1,)
    assert np.array_equal(f, expected)
    assert after == twin.random_sample()  # one draw for a non-square image, none for a square


def test_one_pixel_image():
    g = aug.GaussianShade()
    f = shade_filter((1, 1, 3))
    assert f.tolist() == [[[0.8]]]
    out = g.apply(np.array([[[255, 101, 3]]], np.uint8), f)
    assert out.dtype == np.uint8 and out.tolist() == [[[204, 80, 2]]]


@pytest.mark.parametrize("shade_range, peak, edge_middle, corner", [
    (0.2, 0.8, 0.658, 0.541),
    (0, 1.0, 0.882, 0.779),
    (0.9, 0.1, None, None),
    (1, 0.1, None, None),
    (2.5, 0.1, None, None),
])
def test_shade_factor_and_fall_off(shade_range, peak, edge_middle, corner):
    f = shade_filter((1001, 1001, 3), shade_range=shade_range)[:, :, 0]
    assert f.max() == f[500, 500] == pytest.approx(peak, abs=1e-12)
    if edge_middle is not None:
        assert f[0, 500] == pytest.approx(edge_middle, abs=1e-3)
        assert f[0, 0] == pytest.approx(corner, abs=1e-3)
    assert (f > 0).all()


@pytest.mark.parametrize("offset, brightest", [(0, 99), (199, 0)])
def test_portrait_offset_moves_the_light(monkeypatch, offset, brightest):
    monkeypatch.setattr(np.random, "randint", lambda high: offset)
    f = shade_filter((300, 100, 3))[:, :, 0]
    assert np.argmax(f[149]) == brightest
    assert set(np.flatnonzero(f[:, brightest] == f[:, brightest].max())) == {149, 150}


def test_apply_shades_every_channel_alike():
    rs = np.random.RandomState(1)
    f = shade_filter((40, 30, 4), 1)
    pixel = np.full((40, 30, 4), 173, np.uint8)
    out = aug.GaussianShade().apply(pixel, f, cols=30, rows=40)
    assert (out == out[:, :, :1]).all()
    image = rs.randint(0, 256, (40, 30, 4)).astype(np.uint8)
    assert np.array_equal(aug.GaussianShade().apply(image, f), (image * f).astype(np.uint8))


def test_products_above_255_saturate_instead_of_wrapping():
    f = shade_filter((9, 9, 3), shade_range=-1.0)  # factor 2 at the centre
    image = np.full((9, 9, 3), 200, np.uint8)
    out = aug.GaussianShade().apply(image, f)
    assert out[4, 4].tolist() == [255, 255, 255]
    assert np.array_equal(out, np.clip(image * f, 0, 255).astype(np.uint8))


@pytest.mark.parametrize("image", [
    np.linspace(-50, 400, 60).reshape(4, 5, 3),                   # float beyond 0..255
    np.linspace(0, 255, 60).astype(np.float32).reshape(4, 5, 3),
    np.arange(60, dtype=np.uint16).reshape(4, 5, 3) * 9,
    np.arange(60, dtype=np.uint8).reshape(4, 5, 3)[:, ::-1],      # not contiguous
])
def test_other_types_convert_to_uint8(image):
    f = shade_filter((4, 5, 3), 2)
    out = aug.GaussianShade().apply(image, f)
    assert out.dtype == np.uint8
    assert np.array_equal(out, np.clip(image * f, 0, 255).astype(np.uint8))


@pytest.mark.parametrize("shape", [(1, 1, 3), (1, 5, 3), (3, 7, 3), (17, 33, 3), (6, 5, 1), (6, 5, 4), (4, 4, 2)])
def test_contiguous_bytes_match_the_double_products_bit_for_bit(shape):
    # every byte value against filters from 0 to above 1, with NaN, infinities and negatives,
    # on pixel counts that leave a tail after the groups of four
    rs = np.random.RandomState(sum(shape))
    image = rs.randint(0, 256, shape).astype(np.uint8)
    f = rs.uniform(-0.5, 3.0, shape[:2] + (1,))
    specials = np.array([np.nan, np.inf, -np.inf, 1.0, 0.0])
    where = np.arange(0, f.size, 7)
    f.flat[where] = specials[np.arange(where.size) % specials.size]
    with np.errstate(invalid="ignore"):
        expected = np.nan_to_num(np.clip(image * f, 0, 255), nan=0.0).astype(np.uint8)
    assert np.array_equal(aug.GaussianShade().apply(image, f), expected)


def test_nan_pixels_become_zero():
    image = np.array([[[np.nan, 100.0]]])
    assert aug.GaussianShade().apply(image, np.array([[[0.5]]])).tolist() == [[[0, 50]]]


def test_mismatched_filter_fails_with_broadcasting_error():
    with pytest.raises(ValueError):
        aug.GaussianShade().apply(np.zeros((4, 5, 3), np.uint8), np.ones((5, 4, 1)))


def test_mask_and_boxes_pass_unchanged():
    g, mask, bbox = aug.GaussianShade(), np.zeros((3, 3)), (0.1, 0.2, 0.3, 0.4)
    assert g.apply_to_mask(mask, shade_filter=None) is mask
    assert g.apply_to_bbox(bbox, cols=3) is bbox
    image = np.full((20, 30, 3), 255, np.uint8)
    out = A.Compose([aug.GaussianShade(p=1)], bbox_params=A.BboxParams("pascal_voc"))(
        image=image, bboxes=[(1, 2, 5, 6, 0)])
    assert out["bboxes"] == [(1, 2, 5, 6, 0)]


@pytest.mark.parametrize("params, shade_range, error", [
    ({}, 0.2, KeyError),
    ({"image": np.zeros((5, 5))}, 0.2, ValueError),
    ({"image": np.zeros((5, 5, 3))}, "0.2", TypeError),
])
def test_bad_params(params, shade_range, error):
    with pytest.raises(error):
        aug.GaussianShade(shade_range).get_params_dependent_on_targets(params)


def test_in_a_pipeline():
    image = np.full((30, 50, 3), 250, np.uint8)
    mask = np.ones((30, 50), np.uint8)
    np.random.seed(4)
    out = A.Compose([aug.GaussianShade(p=1)])(image=image, mask=mask)
    assert out["mask"] is mask
    assert out["image"].shape == (30, 50, 3) and out["image"].max() == 200
