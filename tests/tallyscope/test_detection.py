"""Detection-set loading: label-file parsing, float32 corners rounded half to even, rows,
crop views and running numbers."""
import numpy as np
import pytest

from wendrel_utils import tallyscope as ts


@pytest.fixture
def od(app, nav, files):
    files.image("a.png", files.noise(100, 100))
    return ts.Loader(app, "OD", 3, nav)


def rows(loader):
    cols = list(loader.dict_df)
    return [dict(zip(cols, r)) for r in zip(*loader.dict_df.values())]


def test_corners_round_half_to_even(od, app, files):
    files.text("a.txt", "0 0.5 0.5 0.25 0.25\n")
    od.update("a.png", "a.txt")
    (row,) = rows(od)
    # 37.5 -> 38 and 62.5 -> 62
    assert (row["xmin"], row["ymin"], row["width_mbr"], row["height_mbr"]) == (38, 38, 24, 24)
    assert app.groups[0][0].shape == (24, 24, 3)
    assert all(type(row[k]) is int for k in ("width_image", "height_image", "xmin", "ymin", "width_mbr", "class_idx"))


@pytest.mark.parametrize("width, line, xmin, width_mbr", [
    # right edge: in float32 (0.001 + 0.004) * 100 lies just above 0.5; in double it is 0.5
    (100, "0 0.001 0.5 0.008 0.1", 0, 1),
    # left edge: (0.009 - 0.0015) * 200 lies just below 1.5 in float32
    (200, "0 0.009 0.5 0.003 0.1", 1, 1),
])
def test_label_numbers_are_float32(app, nav, files, width, line, xmin, width_mbr):
    files.image("w.png", files.noise(50, width))
    files.text("w.txt", line + "\n")
    loader = ts.Loader(app, "OD", 3, nav)
    loader.update("w.png", "w.txt")
    assert loader.dict_df["xmin"] == [xmin] and loader.dict_df["width_mbr"] == [width_mbr]
    cx, bw = float(line.split()[1]), float(line.split()[3])
    lo, hi = round((cx - bw / 2) * width), round((cx + bw / 2) * width)
    assert (lo, hi - lo) != (xmin, width_mbr)  # what double precision would give


def test_label_file_forms(od, app, files):
    text = ("1 0.5 0.5 0.2 0.2\r\n"
            "\r\n"
            "\n"
            "   2 0.25 0.25 0.1 0.1   \r\n"
            "\t0 0.75 0.75 0.3 0.3\t\r"
            "2.9 0.5 0.5 1 1")  # last line without a newline; class 2.9 is 2
    files.text("a.txt", text)
    od.update("a.png", "a.txt")
    assert od.dict_df["class_idx"] == [1, 2, 0, 2]
    assert od.dict_df["class"] == ["dog", "bird", "cat", "bird"]
    assert od.dict_df["xmin"] == [40, 20, 60, 0] and od.dict_df["width_mbr"] == [20, 10, 30, 100]
    assert app.images["a.png"]["target"] == [[1, 0], [2, 0], [0, 0], [2, 1]]


@pytest.mark.parametrize("text", ["", "\n", "\n\n\r\n", "\r\n\r"])
def test_files_without_box_lines_give_no_targets(od, app, files, text):
    files.text("a.txt", text)
    od.update("a.png", "a.txt")
    assert app.images["a.png"]["target"] == [] and od.dict_df["img_name"] == []
    assert od.dict_index == {0: 0, 1: 0, 2: 0}


@pytest.mark.parametrize("text", [
    "0 0.5  0.5 0.1 0.1\n",          # two blanks make an empty field
    "0\t0.5\t0.5\t0.1\t0.1\n",       # a tab separates nothing
    "0 0.5 0.5 0.1 0.1\n  \n",       # white space that is not a bare newline
    "0 0.5 0.5 0.1 zero\n",
    "0 0.5 0.5 0.1 0.1\n0 0.5 0.5 0.1\n",
    "0 0.5 0.5 0.1\n0 0.5 0.5 0.1\n",
    "0 0.5 0.5 0.1 0.1 0.3\n",
    "0 0.5 0.5 0.1 0.1\n0 0x1 0.5 0.1 0.1\n",
])
def test_malformed_files_fail_before_any_row(od, app, files, text):
    files.text("a.txt", text)
    with pytest.raises(ValueError):
        od.update("a.png", "a.txt")
    assert app.images["a.png"]["target"] == [] and od.dict_df["img_name"] == []
    assert app.groups == {0: [], 1: [], 2: []} and od.dict_index == {0: 0, 1: 0, 2: 0}


def test_numbers_read_as_python_spells_them(od, files):
    files.text("a.txt", "+1 5e-1 .5 2_5e-3 0.25\n")
    od.update("a.png", "a.txt")
    df = od.dict_df
    assert (df["class_idx"], df["xmin"], df["width_mbr"], df["ymin"], df["height_mbr"]) == ([1], [49], [2], [38], [24])


def test_a_non_finite_corner_fails_its_box_only(od, app, files):
    files.text("a.txt", "0 0.5 0.5 0.2 0.2\n1 nan 0.5 0.2 0.2\n")
    with pytest.raises(ValueError):
        od.update("a.png", "a.txt")
    files.text("b.txt", "1 inf 0.5 0.2 0.2\n")
    with pytest.raises(OverflowError):
        od.update("a.png", "b.txt")
    files.text("c.txt", "1e39 0.5 0.5 0.2 0.2\n")  # float32 overflow: an infinite class
    with pytest.raises(OverflowError):
        od.update("a.png", "c.txt")
    assert od.dict_df["class_idx"] == [0] and len(app.groups[0]) == 1


def test_running_numbers_continue_across_images(od, app, files):
    files.image("b.png", files.noise(60, 80, seed=1))
    files.text("a.txt", "0 0.2 0.2 0.1 0.1\n0 0.6 0.6 0.2 0.2\n")
    files.text("b.txt", "1 0.5 0.5 0.5 0.5\n0 0.5 0.5 0.5 0.5\n")
    od.update("a.png", "a.txt")
    od.update("b.png", "b.txt")
    assert app.images["a.png"]["target"] == [[0, 0], [0, 1]]
    assert app.images["b.png"]["target"] == [[1, 0], [0, 2]]
    assert od.dict_index == {0: 3, 1: 1, 2: 0}
    assert [c.shape for c in app.groups[0]] == [(10, 10, 3), (20, 20, 3), (30, 40, 3)]
    assert od.dict_df["img_name"] == ["a.png", "a.png", "b.png", "b.png"]
    assert od.dict_df["width_image"] == [100, 100, 80, 80] and od.dict_df["height_image"] == [100, 100, 60, 60]
    # the second load of an image appends again and replaces its entry
    od.update("b.png", "b.txt")
    assert app.images["b.png"]["target"] == [[1, 1], [0, 3]] and len(app.groups[0]) == 4


def test_crops_are_views_of_the_full_size_image(od, app, files):
    pixels = files.noise(100, 100, seed=3)
    files.image("v.png", pixels)
    files.text("v.txt", "0 0.3 0.3 0.2 0.2\n1 0.35 0.35 0.2 0.2\n")
    od.update("v.png", "v.txt")
    a, b = app.groups[0][0], app.groups[1][0]
    assert np.array_equal(a, pixels[20:40, 20:40]) and np.array_equal(b, pixels[25:45, 25:45])
    assert a.base is not None and a.base is b.base and a.base.shape == (100, 100, 3)
    assert np.shares_memory(a, b)
    assert a.flags.writeable
    a[10, 10] = 0
    assert (b[5, 5] == 0).all()
    assert app.images["v.png"]["image"].base is not a.base  # the stored small image is its own array


def test_boxes_beyond_the_border_and_before_it(od, app, files):
    pixels = files.noise(100, 100, seed=4)
    files.image("e.png", pixels)
    files.text("e.txt", "0 0.9 0.5 0.4 0.2\n"      # right edge 110: crop ends at the border
                        "1 0.05 0.1 0.3 0.4\n"     # starts at x -10, y -10
                        "2 -0.2 0.5 0.2 0.2\n"     # wholly left of the image
                        "2 0.5 0.5 -0.1 0.2\n")    # end before start
    od.update("e.png", "e.txt")
    df = od.dict_df
    assert df["xmin"] == [70, -10, -30, 55] and df["width_mbr"] == [40, 30, 20, -10]
    assert df["ymin"] == [40, -10, 40, 40] and df["height_mbr"] == [20, 40, 20, 20]
    assert np.array_equal(app.groups[0][0], pixels[40:60, 70:100])
    assert np.array_equal(app.groups[1][0], pixels[0:30, 0:20])  # clipped at 0, never wrapped
    assert app.groups[2][0].shape == (20, 0, 3) and app.groups[2][1].shape == (20, 0, 3)
    assert app.images["e.png"]["target"] == [[0, 0], [1, 0], [2, 0], [2, 1]]


@pytest.mark.parametrize("line", ["7 0.5 0.5 0.2 0.2", "3 0.5 0.5 0.2 0.2"])
def test_a_failed_class_lookup_appends_nothing_and_the_table_still_writes(od, app, files, line):
    app.names[3] = "fish"  # 3 has a name but no class list
    files.text("a.txt", "0 0.5 0.5 0.2 0.2\n" + line + "\n1 0.5 0.5 0.2 0.2\n")
    with pytest.raises(KeyError):
        od.update("a.png", "a.txt")
    assert {len(v) for v in od.dict_df.values()} == {1}
    assert app.images["a.png"]["target"] == [[0, 0]] and od.dict_index == {0: 1, 1: 0, 2: 0}
    assert [len(v) for v in app.groups.values()] == [1, 0, 0]
    od.to_csv("after.csv")
    assert open("after.csv").read().splitlines()[1] == "a.png,100,100,cat,0,40,40,20,20,0.2,0.2,400,0.04"


def test_a_missing_label_file_fails_after_the_entry_is_stored(od, app, files):
    with pytest.raises(FileNotFoundError):
        od.update("a.png", "absent.txt")
    assert app.images["a.png"]["target"] == [] and app.images["a.png"]["image"].shape == (256, 256, 3)
    assert od.dict_df["img_name"] == []


def test_loader_od_by_keyword_and_greyscale_crops(app, nav, files):
    files.image("g.png", files.noise(40, 40, None), "L")
    files.text("g.txt", "2 0.5 0.5 0.5 0.5\n")
    loader = ts.Loader(app, "OD", 3, nav)
    assert loader.loader_od(label_name="g.txt", image_name="g.png") is None
    assert app.groups[2][0].shape == (20, 20) and app.images["g.png"]["image"].shape == (256, 256)
