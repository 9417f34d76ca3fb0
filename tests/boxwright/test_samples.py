"""Orientation codes from EXIF, turning images and boxes upright, and batch collation."""
import numpy as np
import pytest
import torch
from PIL import Image

from wendrel_utils import boxwright as bw

S = 6
IMAGE = np.arange(S * S * 3, dtype=np.uint8).reshape(S, S, 3)
BOX = (1, 0, 3, 2, 7)  # x1, y1, x2, y2, class


# Expected pixels and box of each turn on the square fixture, in closed form.
def hflip(img, b):
    return img[:, ::-1], (S - b[2], b[1], S - b[0], b[3], b[4])


def ccw(img, b):  # +90 degrees
    return np.rot90(img, 1), (b[1], S - b[2], b[3], S - b[0], b[4])


def cw(img, b):  # -90 degrees
    return np.rot90(img, -1), (S - b[3], b[0], S - b[1], b[2], b[4])


def half(img, b):
    return np.rot90(img, 2), (S - b[2], S - b[3], S - b[0], S - b[1], b[4])


def chain(*steps):
    def run(img, b):
        for step in steps:
            img, b = step(img, b)
        return img, b
    return run


@pytest.mark.parametrize("code, expected", [
    (2, hflip), (3, half), (4, chain(half, hflip)), (5, chain(cw, hflip)),
    (6, cw), (7, chain(ccw, hflip)), (8, ccw), (6.0, cw),
])
def test_orientation_codes_turn_image_and_box(code, expected):
    image, boxes = bw.Adjust.meta_transform(IMAGE, [BOX], code)
    want_image, want_box = expected(IMAGE, BOX)
    np.testing.assert_array_equal(image, want_image)
    assert len(boxes) == 1
    np.testing.assert_allclose(boxes[0][:4], want_box[:4], atol=1e-9)
    assert boxes[0][4] == 7


def test_code_four_equals_a_vertical_flip():
    image, _ = bw.Adjust.meta_transform(IMAGE, [BOX], 4)
    np.testing.assert_array_equal(image, IMAGE[::-1])


@pytest.mark.parametrize("code", [-1, 1])
def test_upright_codes_return_the_given_objects(code):
    boxes = [BOX]
    image, out = bw.Adjust.meta_transform(IMAGE, boxes, code)
    assert image is IMAGE and out is boxes


@pytest.mark.parametrize("code", [0, 9, "6", None, 2.5])
def test_unknown_codes_give_the_sentinel(code):
    assert bw.Adjust.meta_transform(IMAGE, [BOX], code) == ("???????", "?????")


def test_meta_transform_on_an_instance_and_by_keyword():
    image, boxes = bw.Adjust().meta_transform(image=IMAGE, bboxes=[BOX], meta=8)
    np.testing.assert_array_equal(image, np.rot90(IMAGE, 1))


def test_pipelines_are_built_once_with_pascal_voc_boxes():
    import albumentations as A
    pipelines = [bw.Adjust.rot90, bw.Adjust.rot180, bw.Adjust.rot270, bw.Adjust.hflip]
    for p in pipelines:
        assert isinstance(p, A.Compose)
        assert p.processors["bboxes"].params.format == "pascal_voc"
    assert [type(t).__name__ for t in bw.Adjust.rot180.transforms] == ["HorizontalFlip", "VerticalFlip"]
    assert bw.Adjust.rot90.transforms[0].limit == (90, 90)
    assert bw.Adjust.rot270.transforms[0].limit == (-90, -90)
    assert bw.Adjust().rot90 is bw.Adjust.rot90


def _jpeg(path, orientation=None):
    img = Image.new("RGB", (8, 4), (200, 10, 10))
    if orientation is None:
        img.save(path, "JPEG")
    else:
        exif = Image.Exif()
        exif[0x0112] = orientation
        img.save(path, "JPEG", exif=exif)
    return Image.open(path)


def test_get_meta_reads_the_orientation_of_a_jpeg(tmp_path):
    assert bw.get_meta(_jpeg(tmp_path / "six.jpg", 6)) == 6
    assert bw.get_meta(_jpeg(tmp_path / "plain.jpg")) == -1


def test_get_meta_answers_minus_one_for_missing_entries():
    with_other_tag = Image.new("RGB", (2, 2))
    with_other_tag.getexif()[0x010F] = "maker"
    assert bw.get_meta(with_other_tag) == -1
    assert bw.get_meta(object()) == -1


def test_get_meta_passes_other_errors_on():
    class Broken:
        def getexif(self):
            raise RuntimeError("unreadable")
    with pytest.raises(RuntimeError, match="unreadable"):
        bw.get_meta(Broken())


def _sample(n_boxes, tag):
    rows = [[i, i + 1, i + 10, i + 11, i % 3] for i in range(n_boxes)]
    return torch.full((3, 4, 5), float(n_boxes)), rows, tag


@pytest.mark.parametrize("counts", [[2, 0, 3], [0, 0], [1], [3, 3]])
def test_collater_pads_box_rows_with_minus_one(counts):
    data = [_sample(n, f"m{i}") for i, n in enumerate(counts)]
    images, annotations, metas = bw.collater(data)
    assert images.shape == (len(counts), 3, 4, 5)
    assert annotations.dtype == torch.float32
    assert annotations.shape == (len(counts), max(max(counts), 1), 5)
    for i, n in enumerate(counts):
        assert torch.equal(images[i], data[i][0])
        if n:
            assert torch.equal(annotations[i, :n], torch.tensor(data[i][1], dtype=torch.float32))
        assert bool((annotations[i, n:] == -1).all())
    assert metas == [f"m{i}" for i in range(len(counts))]


def test_collater_takes_tensor_and_array_rows_and_returns_a_tuple():
    rows_t = torch.tensor([[1, 2, 3, 4, 0]])  # integers come out as floats
    rows_a = np.array([[5.5, 6, 7, 8, 1], [1, 1, 2, 2, 2]])
    out = bw.collater([(torch.zeros(1, 2, 2), rows_t, None), (torch.ones(1, 2, 2), rows_a, {"k": 1})])
    assert isinstance(out, tuple) and len(out) == 3
    _, annotations, metas = out
    assert annotations.tolist() == [[[1, 2, 3, 4, 0], [-1] * 5], [[5.5, 6, 7, 8, 1], [1, 1, 2, 2, 2]]]
    assert metas == [None, {"k": 1}]


@pytest.mark.parametrize("data, error", [
    ([], RuntimeError),
    ([(torch.zeros(1, 2, 2), [], 0), (torch.zeros(1, 3, 2), [], 0)], RuntimeError),
    ([(torch.zeros(1, 2, 2), [[1, 2, 3]], 0)], RuntimeError),
])
def test_collater_passes_library_errors_on(data, error):
    with pytest.raises(error):
        bw.collater(data)
