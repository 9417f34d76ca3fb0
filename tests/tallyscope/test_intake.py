"""Image intake shared by the loaders: one decode, the stored downsampled image."""
import cv2
import numpy as np
import pytest
from PIL import Image

from wendrel_utils import tallyscope as ts


def load_c(app, nav, path, label=0):
    loader = ts.Loader(app, "C", 3, nav)
    loader.update(path, label)
    return loader


@pytest.mark.parametrize("rows, cols, stored", [
    (1000, 500, (256, 128)),
    (300, 400, (192, 256)),
    (100, 100, (256, 256)),   # a square counts as taller
    (1024, 10, (256, 2)),     # 2.5 rounds to the even 2
    (1024, 14, (256, 4)),     # 3.5 rounds to the even 4
    (10, 1024, (2, 256)),
    (256, 77, (256, 77)),
])
def test_downsampled_size(app, nav, files, rows, cols, stored):
    pixels = files.noise(rows, cols)
    loader = load_c(app, nav, files.image("a.png", pixels))
    small = app.images["a.png"]["image"]
    assert small.shape == stored + (3,) and small.dtype == np.uint8
    assert np.array_equal(small, cv2.resize(pixels, stored[::-1], interpolation=cv2.INTER_LINEAR))
    assert loader.dict_df["width_image"] == [cols] and loader.dict_df["height_image"] == [rows]


def test_border_size_is_read_at_every_call(app, nav, files):
    loader = ts.Loader(app, "C", 3, nav)
    assert loader.ds_border_size == 256
    loader.ds_border_size = 50
    loader.update(files.image("a.png", files.noise(100, 40)), 1)
    assert app.images["a.png"]["image"].shape == (50, 20, 3)


def test_too_thin_an_image_fails_in_the_resize_and_stores_nothing(app, nav, files):
    loader = ts.Loader(app, "C", 3, nav)
    with pytest.raises(cv2.error):
        loader.update(files.image("thin.png", files.noise(1, 600)), 0)
    assert app.images == {} and app.groups[0] == [] and loader.dict_df["img_name"] == []


@pytest.mark.parametrize("mode, channels, stored", [
    ("L", None, (256, 128)),
    ("RGB", 3, (256, 128, 3)),
    ("RGBA", 4, (256, 128, 4)),
])
def test_channels_follow_the_image_mode(app, nav, files, mode, channels, stored):
    load_c(app, nav, files.image("a.png", files.noise(200, 100, channels), mode))
    assert app.images["a.png"]["image"].shape == stored


def test_no_colour_conversion_palette_indices_and_wide_values_wrap(app, nav, files):
    img = Image.fromarray(np.arange(12, dtype=np.uint8).reshape(3, 4) * 20, "L").convert("P")
    img.putpalette([255 - i % 256 for i in range(768)])
    img.save("p.png")
    loader = ts.Loader(app, "OD", 3, nav)
    files.text("p.txt", "0 0.5 0.5 1 1\n")
    loader.update("p.png", "p.txt")
    assert np.array_equal(app.groups[0][0], np.asarray(Image.open("p.png")))

    wide = np.array([[0, 255, 256, 300], [65535, 1000, 7, 512]], dtype=np.int32)
    Image.fromarray(wide, "I").save("wide.png")
    loader.update("wide.png", "p.txt")
    assert np.array_equal(app.groups[0][1], (wide % 256).astype(np.uint8))


def test_each_update_decodes_each_file_once(app, nav, files, monkeypatch):
    opened = []
    real_open = Image.open

    class CountingImage:
        @staticmethod
        def open(path, *args):
            opened.append(path)
            return real_open(path, *args)

    # the loaders read the module's Image at call time
    monkeypatch.setattr(ts, "Image", CountingImage)
    image = files.image("a.png", files.noise(40, 60))
    mask = files.image("m.png", np.zeros((40, 60), np.uint8))
    files.text("a.txt", "0 0.5 0.5 0.5 0.5\n1 0.2 0.2 0.1 0.1\n")
    for kind, args in [("C", (image, 1)), ("OD", (image, "a.txt")), ("SS", (image, mask))]:
        opened.clear()
        ts.Loader(app, kind, 3, nav).update(*args)
        assert opened == ([image] if kind != "SS" else [image, mask])


def test_a_missing_image_raises_the_file_error_and_stores_nothing(app, nav, files):
    loader = ts.Loader(app, "OD", 3, nav)
    with pytest.raises(FileNotFoundError):
        loader.update("absent.png", "absent.txt")
    files.text("broken.png", "not an image")
    with pytest.raises(Image.UnidentifiedImageError):
        loader.update("broken.png", "absent.txt")
    assert app.images == {} and loader.dict_df["img_name"] == []


def test_base_name_of_a_nested_path(app, nav, files, tmp_path):
    (tmp_path / "sub").mkdir()
    load_c(app, nav, files.image(tmp_path / "sub" / "x.y.png", files.noise(8, 8)), 2)
    assert list(app.images) == ["x.y.png"] and app.groups[2] == ["x.y.png"]
