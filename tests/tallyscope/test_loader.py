"""Loader construction on the application's object, update dispatch, the classification
loader and the label-table CSV."""
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from wendrel_utils import tallyscope as ts

HEADERS = {
    "C": "img_name,width_image,height_image,class,class_idx",
    "OD": "img_name,width_image,height_image,class,class_idx,xmin,ymin,width_mbr,height_mbr,width_mbr_rate,"
          "height_mbr_rate,size_mbr,size_mbr_rate",
    "SS": "img_name,width_image,height_image,class,class_idx,xmin,ymin,width_mbr,height_mbr,width_mar,height_mar,"
          "size_blob,size_blob_rate,width_mbr_rate,height_mbr_rate,size_mbr,size_mbr_rate,width_mar_rate,"
          "height_mar_rate,size_mar,size_mar_rate",
}


def test_construction_sets_its_attributes_in_order(app, nav):
    app.images, app.groups = "old", "old"
    loader = ts.Loader(app, "SS", 3, nav)
    assert list(vars(loader)) == ["parent", "type_loader", "dict_image_target", "dict_target_groupby_class",
                                  "dict_index", "dict_cls2name", "dict_loader", "dict_df", "ds_border_size"]
    assert loader.parent is app and loader.type_loader == "SS"
    assert loader.dict_image_target == "images" and loader.dict_target_groupby_class == "groups"
    assert app.images == {} and app.groups == {0: [], 1: [], 2: []}
    assert app.groups[0] is not app.groups[1]
    assert loader.dict_index == {0: 0, 1: 0, 2: 0}
    assert loader.dict_cls2name is app.names
    assert list(loader.dict_loader) == ["C", "OD", "SS"]
    assert loader.dict_loader["OD"] == loader.loader_od and loader.dict_loader["OD"].__self__ is loader
    assert list(loader.dict_df) == HEADERS["SS"].split(",")[:13]
    assert all(v == [] for v in loader.dict_df.values())
    assert loader.ds_border_size == 256


@pytest.mark.parametrize("kind, columns", [("C", 5), ("OD", 9), ("SS", 13)])
def test_collected_columns_by_kind(app, nav, kind, columns):
    assert list(ts.Loader(app, kind, 2, nav).dict_df) == HEADERS["SS"].split(",")[:columns]


@pytest.mark.parametrize("kind", ["c", "od", "S", "", None, 1])
def test_an_unknown_kind_is_a_bare_assertion_before_anything_is_set(app, nav, kind):
    with pytest.raises(AssertionError) as info:
        ts.Loader(app, kind, 3, nav)
    assert info.value.args == ()
    assert not hasattr(app, "images")


def test_the_kind_check_is_skipped_under_optimisation():
    code = ("from wendrel_utils import tallyscope as ts\n"
            "class A: names = {}\n"
            "L = ts.Loader(A(), 'X', 1, {'image_target': 'i', 'target_groupby_class': 'g', 'cls2name': 'names'})\n"
            "print(list(L.dict_df))\n")
    run = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str(HEADERS["C"].split(","))


def test_navigator_errors_and_what_they_leave(app, nav):
    with pytest.raises(KeyError):
        ts.Loader(app, "C", 3, {"image_target": "images", "cls2name": "names"})
    assert not hasattr(app, "images")
    with pytest.raises(KeyError):
        ts.Loader(app, "C", 3, {"image_target": "images", "target_groupby_class": "groups"})
    assert app.images == {} and app.groups == {0: [], 1: [], 2: []}  # replaced before the failing read
    with pytest.raises(AttributeError):
        ts.Loader(app, "C", 3, dict(nav, cls2name="absent"))
    with pytest.raises(TypeError):
        ts.Loader(app, "C", 2.0, nav)
    # an extra key is ignored
    assert ts.Loader(app, "C", 1, dict(nav, extra="x")).dict_index == {0: 0}


def test_classification_csv_is_exact(app, nav, files):
    loader = ts.Loader(app, "C", 3, nav)
    for name, (h, w), label in [("a.png", (30, 40), 2), ("b.png", (64, 64), 0), ("c d.png", (10, 5), 2)]:
        assert loader.update(files.image(name, files.noise(h, w)), label) is None
    assert app.images["a.png"]["target"] == 2 and list(app.images["a.png"]) == ["image", "target"]
    assert app.groups == {0: ["b.png"], 1: [], 2: ["a.png", "c d.png"]}
    assert loader.dict_index == {0: 0, 1: 0, 2: 0}
    loader.to_csv("labels.csv")
    loader.to_csv("again.csv")  # writing changes nothing
    expected = ("img_name,width_image,height_image,class,class_idx\n"
                "a.png,40,30,bird,2\n"
                "b.png,64,64,cat,0\n"
                "c d.png,5,10,bird,2\n")
    assert open("labels.csv").read() == expected == open("again.csv").read()


def test_the_same_image_twice(app, nav, files):
    loader = ts.Loader(app, "C", 3, nav)
    path = files.image("a.png", files.noise(20, 20))
    loader.update(path, 1)
    first = app.images["a.png"]
    loader.update(path, 1)
    assert app.images["a.png"] is not first and list(app.images) == ["a.png"]
    assert app.groups[1] == ["a.png", "a.png"]
    assert loader.dict_df["img_name"] == ["a.png", "a.png"] and loader.dict_df["class"] == ["dog", "dog"]


@pytest.mark.parametrize("kind", ["C", "OD", "SS"])
def test_header_only_csv_for_an_empty_table(app, nav, files, kind):
    ts.Loader(app, kind, 3, nav).to_csv("empty.csv")
    assert open("empty.csv").read() == HEADERS[kind] + "\n"


@pytest.mark.parametrize("label, error", [(7, KeyError), (1.5, KeyError), ("x", KeyError)])
def test_a_failed_lookup_stores_nothing_and_the_table_still_writes(app, nav, files, label, error):
    loader = ts.Loader(app, "C", 3, nav)
    path = files.image("a.png", files.noise(20, 20))
    loader.update(path, 1)
    with pytest.raises(error):
        loader.update(files.image("b.png", files.noise(20, 20)), label)
    app.names[3] = "fish"  # known name, but no class list
    with pytest.raises(KeyError):
        loader.update("b.png", 3)
    assert list(app.images) == ["a.png"] and app.groups[1] == ["a.png"]
    assert {len(v) for v in loader.dict_df.values()} == {1}
    loader.to_csv("after.csv")
    assert open("after.csv").read().splitlines()[1] == "a.png,20,20,dog,1"


def test_update_takes_positional_arguments_only(app, nav, files):
    loader = ts.Loader(app, "C", 3, nav)
    path = files.image("a.png", files.noise(20, 20))
    with pytest.raises(TypeError):
        loader.update(path_image=path, each_label=1)
    with pytest.raises(TypeError):
        loader.update(path, each_label=1)
    with pytest.raises(TypeError):
        loader.update(path)
    assert app.images == {} and loader.dict_df["img_name"] == []


def test_update_follows_the_current_kind_and_loader_table(app, nav, files):
    loader = ts.Loader(app, "C", 3, nav)
    calls = []
    loader.dict_loader["X"] = lambda *args: calls.append(args) or "ignored"
    loader.type_loader = "X"
    assert loader.update(1, 2, 3) is None
    assert calls == [(1, 2, 3)]
    del loader.dict_loader["X"]
    with pytest.raises(KeyError):
        loader.update(1)


def test_dictionaries_are_found_by_name_on_every_call(app, nav, files):
    first = ts.Loader(app, "C", 3, nav)
    path = files.image("a.png", files.noise(20, 20))
    first.update(path, 0)
    old_images = app.images
    # a second loader on the same parent puts fresh dictionaries there; the first fills them
    second = ts.Loader(app, "C", 3, nav)
    assert app.images == {} and old_images != {}
    first.update(path, 2)
    assert list(app.images) == ["a.png"] and app.groups[2] == ["a.png"]
    assert second.dict_df["img_name"] == []
    # the application may replace them, or the parent itself
    app.images, app.groups = {}, {0: [], 1: [], 2: []}
    first.update(path, 1)
    assert app.groups[1] == ["a.png"]

    class Other:
        pass

    other = Other()
    other.images, other.groups = {}, {1: []}
    first.parent = other
    first.update(path, 1)
    assert other.groups == {1: ["a.png"]} and app.groups[1] == ["a.png"]


def test_csv_round_trip_matches_the_table(app, nav, files):
    loader = ts.Loader(app, "OD", 3, nav)
    files.image("a.png", files.noise(50, 80))
    files.text("a.txt", "0 0.5 0.5 0.5 0.5\n2 0.25 0.3 0.2 0.4\n")
    loader.update("a.png", "a.txt")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the derived columns are plain assignments to pandas
        loader.to_csv("od.csv")
    df = pd.read_csv("od.csv")
    assert list(df.columns) == HEADERS["OD"].split(",")
    assert df["size_mbr"].tolist() == (df["width_mbr"] * df["height_mbr"]).tolist()
    np.testing.assert_allclose(df["width_mbr_rate"], df["width_mbr"] / df["width_image"])
    np.testing.assert_allclose(df["size_mbr_rate"], df["size_mbr"] / (df["width_image"] * df["height_image"]))
    assert ((df["width_mbr_rate"] > 0) & (df["width_mbr_rate"] <= 1)).all()


def test_to_csv_reports_unwritable_paths_and_unequal_columns(app, nav, files, tmp_path):
    loader = ts.Loader(app, "C", 3, nav)
    loader.update(files.image("a.png", files.noise(20, 20)), 1)
    with pytest.raises(OSError):
        loader.to_csv(str(tmp_path / "no" / "such" / "dir.csv"))
    loader.dict_df["class"].append("extra")  # the application broke the table itself
    with pytest.raises(ValueError):
        loader.to_csv("bad.csv")
    assert not (tmp_path / "bad.csv").exists()
