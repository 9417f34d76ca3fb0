"""The file a chart or a label table lands in is the one its library's own save of the same
name writes: a chart named by a path object or by bytes, without an extension, gets the
extension a text gets; a CSV named "~/…" goes where pandas expands it, through the writer that
keeps the old table when a write fails."""
import os
import pathlib

import pandas as pd
import pytest

from wendrel_utils import tallyscope as ts

PNG = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("name", ["as_text", pathlib.Path("as_path"), b"as_bytes", pathlib.Path("sub/as_path"),
                                  pathlib.Path("ends_in_a_dot.")])
def test_a_chart_of_any_path_form_lands_as_its_text_names_it(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    os.mkdir("sub")
    text = os.fsdecode(name)
    ts.Computer(None, "QT", "OD", {0: "bg", 1: "person"}).compute_size_1d(pd.Series([1.0, 2.0, 4.0]), "w", name)
    landed = pathlib.Path(text.rstrip(".") + ".png")
    assert landed.read_bytes()[:8] == PNG  # the chart, and nothing else beside it
    top = landed.parent == pathlib.Path(".")
    assert sorted(os.listdir(".")) == sorted(["sub"] + ([landed.name] if top else []))
    assert os.listdir("sub") == ([] if top else [landed.name])


def loader_of(rows):
    class App:
        names = {0: "cat"}
    loader = ts.Loader(App(), "C", 1, {"image_target": "i", "target_groupby_class": "g", "cls2name": "names"})
    for row in rows:
        for column, value in zip(loader.dict_df, row):
            loader.dict_df[column].append(value)
    return loader


class Unwritable:
    def __str__(self):
        raise ValueError("a value with no text")


@pytest.mark.parametrize("name", ["~/labels.csv", pathlib.Path("~/labels.csv")])
def test_a_table_named_from_home_lands_there_and_a_failed_write_keeps_the_old_one(tmp_path, monkeypatch, name):
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "work").mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path / "work")
    loader_of([("a.png", 4, 3, "cat", 0)]).to_csv(name)
    old = (home / "labels.csv").read_text()
    assert old == "img_name,width_image,height_image,class,class_idx\na.png,4,3,cat,0\n"
    assert os.listdir(tmp_path / "work") == []  # no folder named "~"
    # a value pandas cannot write stops the table part-way: the last table stays whole
    with pytest.raises(ValueError, match="no text"):
        loader_of([("b.png", 5, 6, "cat", 0), ("c.png", 7, 8, Unwritable(), 0)]).to_csv(name)
    assert (home / "labels.csv").read_text() == old and os.listdir(home) == ["labels.csv"]
