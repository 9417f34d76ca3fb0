"""Segmentation-set loading: blobs of each class value, the rectangles of a contour, the
1024 square-pixel threshold on the rotated rectangle."""
import math

import cv2
import numpy as np
import pytest

from wendrel_utils import tallyscope as ts


def reference_bbox(contour):
    mbr = cv2.boundingRect(contour)
    box = cv2.boxPoints(cv2.minAreaRect(contour)).astype(np.intp)
    box = box[np.argsort(box[:, 0], kind="stable")]
    left, right = box[:2], box[2:]
    left_top = left[left[:, 1] == left[:, 1].min()]
    left_bottom = left[left[:, 1] == left[:, 1].max()]
    right_top = right[right[:, 1] == right[:, 1].min()]

    def l2_dist(x1, x2):
        # The correctly rounded root of the integer sum: a NumPy power of 0.5 rounds
        # differently with the processor's vector unit.
        return math.sqrt(int(np.sum((x1 - x2) ** 2)))

    return mbr, (l2_dist(left_top, right_top), l2_dist(left_top, left_bottom))


def reference_rows(mask, w, h, names):
    """The rows, contours and class order that one mask gives, step by step in NumPy."""
    rows, contours = [], []
    values = [int(v) for v in np.unique(mask)]
    if len(values) == 1:
        return rows, contours
    for cls in values:
        if cls == 0:
            continue
        temp = mask.copy()
        temp[temp != cls] = 0
        found, _ = cv2.findContours(temp, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        for c in found:
            (x, y, bw, bh), (mw, mh) = reference_bbox(c)
            if mw * mh < 1024:
                continue
            area = cv2.contourArea(c)
            rows.append([w, h, names[cls], cls, x, y, bw, bh, mw, mh, area, area / (w * h)])
            contours.append((cls, c))
    return rows, contours


@pytest.fixture
def ss(app, nav, files):
    app.names = {i: f"c{i}" for i in range(6)}
    files.image("a.png", files.noise(120, 160))
    return ts.Loader(app, "SS", 6, nav)


def load_mask(loader, files, mask, name="m.png"):
    files.image(name, mask)
    loader.update("a.png", name)


@pytest.mark.parametrize("rows, cols, kept, mar", [
    (33, 33, True, (32.0, 32.0)),    # product exactly 1024 passes
    (32, 32, False, (31.0, 31.0)),   # 961, though the bounding rectangle covers 1024 pixels
    (20, 100, True, (99.0, 19.0)),
    (18, 60, False, (59.0, 17.0)),   # 1003
    (1, 1, False, (0.0, 0.0)),
    (1, 150, False, (math.sqrt(2 * 149 ** 2), 0.0)),  # a flat pair: both top corners count
])
def test_blob_threshold_uses_the_rotated_rectangle(ss, app, files, rows, cols, kept, mar):
    mask = np.zeros((120, 160), np.uint8)
    mask[20:20 + rows, 10:10 + cols] = 1
    load_mask(ss, files, mask)
    contour, = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)[0]
    assert ss.get_bbox_from_contour(contour) == ((10, 20, cols, rows), mar)
    df = ss.dict_df
    if kept:
        assert (df["xmin"], df["ymin"], df["width_mbr"], df["height_mbr"]) == ([10], [20], [cols], [rows])
        assert (df["width_mar"], df["height_mar"]) == ([mar[0]], [mar[1]])
        assert df["size_blob"] == [float((rows - 1) * (cols - 1))]
        assert app.images["a.png"]["target"] == [[1, 0]] and np.array_equal(app.groups[1][0], contour)
    else:
        assert df["img_name"] == [] and app.images["a.png"]["target"] == [] and app.groups[1] == []


def test_the_33_pixel_square_row(ss, app, files):
    mask = np.zeros((120, 160), np.uint8)
    mask[20:53, 10:43] = 1
    load_mask(ss, files, mask)
    row = [v[0] for v in ss.dict_df.values()]
    assert row == ["a.png", 160, 120, "c1", 1, 10, 20, 33, 33, 32.0, 32.0, 1024.0, 1024.0 / (160 * 120)]
    assert ss.dict_index[1] == 1


def test_holes_and_nested_blobs(ss, app, files):
    mask = np.zeros((200, 200), np.uint8)  # a mask need not match the image size
    mask[10:110, 10:110] = 2
    mask[30:90, 30:90] = 0        # a hole
    mask[45:75, 45:75] = 2        # a blob of the same class inside the hole: no target of its own
    mask[40:45, 40:80] = 3        # another class inside the hole is searched on its own (too thin)
    mask[120:160, 120:160] = 3
    mask[50:90, 110:140] = 4      # touches the class-2 ring on its right edge
    load_mask(ss, files, mask)
    df = ss.dict_df
    assert df["class_idx"] == [2, 3, 4]
    assert (df["xmin"], df["width_mbr"]) == ([10, 120, 110], [100, 40, 30])
    assert app.images["a.png"]["target"] == [[2, 0], [3, 0], [4, 0]]
    assert df["size_blob"][0] == 99.0 * 99.0  # the outer boundary's area: the hole is not taken off
    assert (df["width_image"], df["height_image"]) == ([160] * 3, [120] * 3)


def test_class_order_and_consecutive_running_numbers(ss, app, files):
    mask = np.zeros((120, 160), np.uint8)
    mask[5:45, 100:150] = 5
    mask[60:100, 10:50] = 2
    mask[5:45, 10:50] = 2
    load_mask(ss, files, mask)
    assert ss.dict_df["class_idx"] == [2, 2, 5]
    assert app.images["a.png"]["target"] == [[2, 0], [2, 1], [5, 0]]
    assert len(app.groups[2]) == 2 and len(app.groups[5]) == 1
    load_mask(ss, files, mask, "n.png")
    assert app.images["a.png"]["target"] == [[2, 2], [2, 3], [5, 1]]
    assert ss.dict_index == {0: 0, 1: 0, 2: 4, 3: 0, 4: 0, 5: 2}


@pytest.mark.parametrize("value", [0, 3])
def test_a_mask_of_one_value_gives_no_targets(ss, app, files, value):
    load_mask(ss, files, np.full((40, 40), value, np.uint8))
    assert app.images["a.png"]["target"] == [] and ss.dict_df["img_name"] == []


def test_size_rate_uses_the_full_size_image(app, nav, files):
    app.names = {0: "bg", 1: "thing"}
    files.image("big.png", files.noise(480, 640))
    mask = np.zeros((100, 100), np.uint8)  # a mask need not match the image size
    mask[0:33, 0:33] = 1
    files.image("m.png", mask)
    loader = ts.Loader(app, "SS", 2, nav)
    loader.update("big.png", "m.png")
    assert loader.dict_df["size_blob_rate"] == [1024 / (640 * 480)]
    assert (loader.dict_df["width_image"], loader.dict_df["height_image"]) == ([640], [480])
    loader.to_csv("ss.csv")
    header, line = open("ss.csv").read().splitlines()
    values = dict(zip(header.split(","), line.split(",")))
    assert float(values["size_mar"]) == 32.0 * 32.0
    assert float(values["size_mar_rate"]) == 1024 / (640 * 480)
    assert float(values["width_mar_rate"]) == 32 / 640


def test_random_masks_match_the_step_by_step_reference(app, nav, files):
    rng = np.random.default_rng(7)
    app.names = {i: f"c{i}" for i in range(5)}
    loader = ts.Loader(app, "SS", 5, nav)
    files.image("a.png", files.noise(90, 70))
    expected_rows, expected_contours = [], []
    for k in range(12):
        h, w = (int(v) for v in rng.integers(30, 200, 2))
        mask = np.zeros((h, w), np.uint8)
        for _ in range(int(rng.integers(1, 9))):
            cls = int(rng.integers(1, 5))
            x, y = int(rng.integers(0, w)), int(rng.integers(0, h))
            a, b = (int(v) for v in rng.integers(3, 60, 2))
            if rng.random() < 0.5:
                mask[y:y + b, x:x + a] = cls
            else:
                cv2.ellipse(mask, (x, y), (a, b), float(rng.integers(0, 180)), 0, 360, cls, -1)
        if k % 3 == 0:
            mask[rng.random((h, w)) < 0.02] = 1
        files.image(f"m{k}.png", mask)
        loader.update("a.png", f"m{k}.png")
        rows, contours = reference_rows(mask, 70, 90, app.names)
        expected_rows += rows
        expected_contours += contours
    got = [list(r)[1:] for r in zip(*loader.dict_df.values())]
    assert got == expected_rows and len(got) > 10
    by_class = {c: [x for k, x in expected_contours if k == c] for c in range(5)}
    for c in range(5):
        assert len(app.groups[c]) == len(by_class[c])
        assert all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(app.groups[c], by_class[c]))


@pytest.mark.parametrize("seed", range(6))
def test_rectangles_of_a_contour_match_the_reference(ss, seed):
    rng = np.random.default_rng(seed)
    for _ in range(40):
        kind = rng.integers(0, 3)
        if kind == 0:   # rotated rectangles
            rect = ((float(rng.uniform(20, 80)), float(rng.uniform(20, 80))),
                    (float(rng.uniform(1, 50)), float(rng.uniform(1, 50))), float(rng.uniform(-90, 90)))
            pts = cv2.boxPoints(rect).astype(np.int32)
        elif kind == 1:  # point clouds
            pts = rng.integers(-5, 100, (int(rng.integers(1, 12)), 2)).astype(np.int32)
        else:            # axis-aligned squares and diamonds: corners that share x or y
            s = int(rng.integers(1, 30))
            pts = np.array([[s, 0], [2 * s, s], [s, 2 * s], [0, s]] if rng.random() < 0.5
                           else [[0, 0], [s, 0], [s, s], [0, s]], np.int32)
        contour = pts.reshape(-1, 1, 2)
        mbr, mar = ss.get_bbox_from_contour(contour)
        ref_mbr, ref_mar = reference_bbox(contour)
        assert mbr == ref_mbr and type(mbr) is tuple
        assert mar == tuple(float(v) for v in ref_mar) and all(type(v) is float for v in mar)


@pytest.mark.parametrize("pts, mar", [
    # sums of squares whose power of 0.5 in the C library is one unit above the nearest root
    ([[0, 0], [331, 0]], (468.10468914549443, 0.0)),  # 2 * 331 ** 2, a flat pair
    ([[0, 0], [0, 2389]], (3378.5562005093243, 0.0)),  # 2 * 2389 ** 2, an upright pair
])
def test_a_side_length_is_the_nearest_double_to_the_root(ss, pts, mar):
    _, got = ss.get_bbox_from_contour(np.array(pts, np.int32).reshape(-1, 1, 2))
    assert got == mar


def test_a_colour_mask_with_several_values_fails_at_the_contour_search(ss, app, files):
    mask = np.zeros((40, 40, 3), np.uint8)
    mask[5:30, 5:30] = (1, 1, 1)
    with pytest.raises(cv2.error):
        load_mask(ss, files, mask)
    assert app.images["a.png"]["target"] == [] and ss.dict_df["img_name"] == []
    load_mask(ss, files, np.full((40, 40, 3), 2, np.uint8))  # one value: nothing to search
    assert ss.dict_df["img_name"] == []


def test_a_missing_mask_fails_after_the_entry_is_stored(ss, app, files):
    with pytest.raises(FileNotFoundError):
        ss.update("a.png", "absent.png")
    assert app.images["a.png"]["target"] == []


@pytest.mark.parametrize("names, error_class", [
    ({0: "bg", 1: "one", 2: "two"}, 4),        # no name for 4
    ({0: "bg", 1: "one", 2: "two", 4: "x"}, 4),  # a name, but 4 is not below num_classes
])
def test_a_failed_class_lookup_appends_nothing_and_the_table_still_writes(app, nav, files, names, error_class):
    app.names = names
    files.image("a.png", files.noise(60, 60))
    mask = np.zeros((60, 60), np.uint8)
    mask[0:40, 0:40] = 1
    mask[40:60, 0:60] = error_class
    files.image("m.png", mask)
    loader = ts.Loader(app, "SS", 3, nav)
    with pytest.raises(KeyError):
        loader.update("a.png", "m.png")
    assert {len(v) for v in loader.dict_df.values()} == {1}
    assert app.images["a.png"]["target"] == [[1, 0]] and loader.dict_index == {0: 0, 1: 1, 2: 0}
    loader.to_csv("after.csv")
    assert len(open("after.csv").read().splitlines()) == 2


def test_an_overridden_rectangle_method_is_used(ss, app, files):
    mask = np.zeros((120, 160), np.uint8)
    mask[3, 3] = 1
    calls = []

    def wide(contour):
        calls.append(contour)
        return (7, 8, 9, 10), (64.0, 64.0)

    ss.get_bbox_from_contour = wide
    load_mask(ss, files, mask)
    assert len(calls) == 1
    assert (ss.dict_df["xmin"], ss.dict_df["width_mar"], ss.dict_df["size_blob"]) == ([7], [64.0], [0.0])
