"""The colour table and the drawing of captioned boxes with OpenCV."""
import cv2
import numpy as np
import pytest

from wendrel_utils import boxwright as bw


class RecordingCV2:
    """Real OpenCV, with every drawing call written down."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        real = getattr(cv2, name)
        if not callable(real):
            return real

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return real(*args, **kwargs)
        return call

    def named(self, name):
        return [(a, k) for n, a, k in self.calls if n == name]


@pytest.fixture
def rec(monkeypatch):
    recorder = RecordingCV2()
    monkeypatch.setattr(bw, "cv2", recorder)
    return recorder


def test_colour_table():
    assert len(bw.STANDARD_COLORS) == 125 and len(bw.color_list) == 89
    assert bw.STANDARD_COLORS[0] == "LawnGreen" and bw.STANDARD_COLORS[88] == "PaleTurquoise"
    assert bw.STANDARD_COLORS[-1] == "YellowGreen"
    assert bw.color_list[0] == (0, 252, 124)
    assert bw.color_list[1] == (255, 255, 0)
    assert bw.color_list[88] == (238, 238, 175)
    assert all(type(c) is tuple and all(type(v) is int for v in c) for c in bw.color_list)


def test_colour_conversion():
    assert bw.from_colorname_to_bgr("lawngreen") == (0, 252, 124)
    with pytest.raises(ValueError):
        bw.from_colorname_to_bgr("NoSuchColour")
    assert bw.standard_to_bgr(["Red"] * 36) == []
    assert bw.standard_to_bgr(["Red"] * 37) == [(0, 0, 255)]


def test_standard_to_bgr_reads_the_converter_at_call_time(monkeypatch):
    monkeypatch.setattr(bw, "from_colorname_to_bgr", lambda name: name.upper())
    assert bw.standard_to_bgr(["a", "b"] + ["x"] * 36) == ["A", "B"]


@pytest.mark.parametrize("h, w, thickness, tl, tf, scale", [
    (400, 300, None, 0, 1, 0.0),
    (1000, 800, None, 1, 1, 1 / 3),
    (2500, 2000, None, 2, 1, 2 / 3),   # 2.5 goes to the even 2
    (1500, 1000, None, 2, 1, 2 / 3),   # 1.5 goes to the even 2
    (100, 3000, None, 3, 1, 1.0),
    (100, 100, 6, 6, 4, 2.0),
])
def test_thickness_and_font_scale(rec, h, w, thickness, tl, tf, scale):
    img = np.zeros((h, w, 3), np.uint8)
    bw.plot_one_box(img, [1, 20, 30, 40], label="car", score=0.5, color=(0, 255, 0), line_thickness=thickness)
    (box_args, box_kw), (_, fill_kw) = rec.named("rectangle")[0], rec.named("rectangle")[1]
    assert box_args[1:] == ((1, 20), (30, 40), (0, 255, 0)) and box_kw == {"thickness": tl}
    for _, kw in rec.named("getTextSize"):
        assert kw == {"fontScale": scale, "thickness": tf}
    (args, kw), = rec.named("putText")
    assert args[3:] == (0, scale, [0, 0, 0]) and kw == {"thickness": tf, "lineType": 0}


@pytest.mark.parametrize("score, caption", [(0.875, "car: 88%"), (-1, "car"), (None, "car"), (0, "car: 0%")])
def test_caption_text_and_background(rec, score, caption):
    img = np.zeros((200, 200, 3), np.uint8)
    out = bw.plot_one_box(img, [10.7, 50.2, 90, 120], label="car", score=score, color=(1, 2, 3))
    assert out is img
    measured = [a[0] for a, _ in rec.named("getTextSize")]
    assert measured == ["-100%" if score in (None, -1) else "{:.0%}".format(score), "car"]
    (args, _), = rec.named("putText")
    assert args[1] == caption and args[2] == (10, 48)
    s_w = cv2.getTextSize(measured[0], 0, fontScale=0.0, thickness=1)[0][0]
    t_w, t_h = cv2.getTextSize("car", 0, fontScale=0.0, thickness=1)[0]
    fill_args, _ = rec.named("rectangle")[1]
    assert fill_args[1:] == ((10, 50), (10 + t_w + s_w + 15, 50 - t_h - 3), (1, 2, 3), -1)


def test_drawing_changes_the_image_in_place():
    img = np.zeros((1200, 900, 3), np.uint8)
    want = img.copy()
    cv2.rectangle(want, (100, 200), (300, 400), (0, 0, 255), thickness=1)
    tsz = cv2.getTextSize("dog", 0, fontScale=1 / 3, thickness=1)[0]
    ssz = cv2.getTextSize("50%", 0, fontScale=1 / 3, thickness=1)[0]
    cv2.rectangle(want, (100, 200), (100 + tsz[0] + ssz[0] + 15, 200 - tsz[1] - 3), (0, 0, 255), -1)
    cv2.putText(want, "dog: 50%", (100, 198), 0, 1 / 3, [0, 0, 0], thickness=1, lineType=0)
    assert bw.plot_one_box(img, np.array([100.9, 200, 300, 400]), "dog", 0.5, (0, 0, 255)) is img
    assert np.array_equal(img, want) and img.any()


@pytest.mark.parametrize("label", [None, ""])
def test_no_label_draws_only_the_box(rec, label):
    img = np.zeros((50, 50, 3), np.uint8)
    assert bw.plot_one_box(img, [5, 5, 20, 20], label=label, color=(255, 0, 0), line_thickness=1) is img
    assert [n for n, _, _ in rec.calls] == ["rectangle"] and img[5, 5, 0] == 255


def test_overwrite_results_colours_by_class_position(rec):
    img = np.zeros((100, 100, 3), np.uint8)
    assert bw.overwrite_results(img, [1, 1, 50, 50], "dog", 0.9, ["cat", "dog"]) is img
    assert rec.named("rectangle")[0][0][3] == (255, 255, 0)


@pytest.mark.parametrize("position, colour", [(88, 88), (89, 0), (90, 1), (89 * 2 + 5, 5)])
def test_classes_past_the_table_reuse_its_colours(rec, position, colour):
    names = [f"c{i}" for i in range(position + 1)]
    bw.overwrite_results(np.zeros((60, 60, 3), np.uint8), [1, 1, 9, 9], names[position], 0.5, names)
    assert rec.named("rectangle")[0][0][3] == bw.color_list[colour]
    assert len(bw.color_list) == 89


@pytest.mark.parametrize("info_class", [["cat"], None])
def test_unknown_label_raises_before_drawing(info_class):
    img = np.zeros((60, 60, 3), np.uint8)
    with pytest.raises(ValueError):
        if info_class is None:
            bw.overwrite_results(img, [1, 1, 9, 9], "dog", 0.5)
        else:
            bw.overwrite_results(img, [1, 1, 9, 9], "dog", 0.5, info_class)
    assert not img.any()
    assert bw.overwrite_results.__defaults__[2] == [] and bw.overwrite_results.__defaults__[2] is \
        bw.overwrite_results.__defaults__[2]


def test_overwrite_results_reads_its_helpers_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(bw, "color_list", ["first", "second"])
    monkeypatch.setattr(bw, "plot_one_box", lambda img, coord, **kw: seen.append(kw) or "drawn")
    assert bw.overwrite_results("img", [0, 0, 1, 1], "b", 0.5, ["a", "b"]) == "drawn"
    assert seen == [{"label": "b", "score": 0.5, "color": "second"}]
    monkeypatch.setattr(bw, "get_index_label", lambda label, obj_list: 2)
    bw.overwrite_results("img", [0, 0, 1, 1], "b", 0.5, ["a", "b"])
    assert seen[-1]["color"] == "first"


def test_get_index_label():
    assert bw.get_index_label("dog", ["cat", "dog", "dog"]) == 1
    assert bw.get_index_label(label="b", obj_list=("a", "b")) == 1
    with pytest.raises(ValueError):
        bw.get_index_label("cow", ["cat"])
    with pytest.raises(AttributeError):
        bw.get_index_label("cow", 5)
