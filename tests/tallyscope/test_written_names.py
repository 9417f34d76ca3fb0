"""The file a chart or a label table lands in is the one its library's own save of the same
name writes: a chart named by a path object or by bytes, without an extension, gets the
extension a text gets, and every chart method writes for such a name what it writes for its
text; a chart named by a folder ("sub/") lands where savefig puts it; a CSV named "~/…" goes
where pandas expands it, through the writer that keeps the old table when a write fails."""
import errno
import os
import pathlib

import matplotlib.pyplot as plt
import pandas as pd
import pytest
from seam import Fault, faults

from wendrel_utils import tallyscope as ts

PNG = b"\x89PNG\r\n\x1a\n"


def files_under(folder):
    """Every file below `folder`, as paths relative to it (bytes: names need not be UTF-8)."""
    folder = os.fsencode(folder)
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, _, names in os.walk(folder) for name in names)


def size_chart(name):
    ts.Computer(None, "QT", "OD", {0: "bg", 1: "person"}).compute_size_1d(pd.Series([1.0, 2.0, 4.0]), "w", name)


@pytest.mark.parametrize("name", ["as_text", pathlib.Path("as_path"), b"as_bytes", pathlib.Path("sub/as_path"),
                                  pathlib.Path("ends_in_a_dot."), b"sub/"])
def test_a_chart_of_any_path_form_lands_as_its_text_names_it(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    os.mkdir("sub")
    text = os.fsdecode(name)
    size_chart(name)
    landed = pathlib.Path(text.rstrip(".") + ".png")
    assert landed.read_bytes()[:8] == PNG  # the chart, and nothing else beside it
    top = landed.parent == pathlib.Path(".")
    assert sorted(os.listdir(".")) == sorted(["sub"] + ([landed.name] if top else []))
    assert os.listdir("sub") == ([] if top else [landed.name])


# A name whose file has no extension of its own (".png") is written in the format savefig chose
# for the name, never with one more extension.
@pytest.mark.parametrize("name", ["sub/", "sub/.", ".", "./", "sub/..", "run", "sub/run.", "sub/run.jpg", ".hidden",
                                  pathlib.Path("sub/"), pathlib.Path("sub/run.jpg")])
def test_a_chart_lands_where_a_plain_savefig_of_its_name_writes(tmp_path, monkeypatch, name):
    for folder in ("plain", "chart"):
        (tmp_path / folder / "sub").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "plain")
    plt.plot([1, 2])
    plt.savefig(name)
    plt.close("all")
    monkeypatch.chdir(tmp_path / "chart")
    size_chart(name)
    (plain,) = files_under(tmp_path / "plain")
    assert files_under(tmp_path / "chart") == [plain]
    assert (tmp_path / "chart" / os.fsdecode(plain)).read_bytes()[:4] == (tmp_path / "plain" / os.fsdecode(plain)).read_bytes()[:4]


NAMES = {0: "bg", 1: "person", 2: "car"}
ROWS = pd.DataFrame({"img_name": ["a.png", "a.png", "b.png"], "class_idx": [1, 2, 1]})
BOXES = pd.DataFrame({"width_mbr": [90.0, 100, 110, 130], "height_mbr": [45.0, 50, 55, 70]})
SQUARE = pd.DataFrame({"width_mbr": [30.0], "height_mbr": [30.0]})
IMAGES = pd.DataFrame({"width_image": [640, 320], "height_image": [480, 200]})

# Every chart method that takes a save name: how it is called, and the files it writes for the
# name "out/image-wise/{stem}".
CHARTS = {
    "quantity 1d": (lambda name: ts.Computer(None, "QT", "OD", NAMES).compute_quantity_1d(ROWS, name),
                    ["out/image-wise/{}_histogram_of_target_classes.png", "out/image-wise/{}_target_count_on_image.png",
                     "out/image-wise/{}_target_count_on_image_sorted.png"]),
    "quantity 1d of a class": (lambda name: ts.Computer(None, "QT", "OD", NAMES).compute_quantity_1d(ROWS, name, 1),
                               ["out/class-wise/001_person_target_count_on_image_per_class.png",
                                "out/class-wise/001_person_target_count_on_image_per_class_sorted.png"]),
    "co-occurrence": (lambda name: ts.Computer(None, "QT", "C", NAMES).compute_quantity_2d(ROWS, name),
                      ["out/image-wise/duplicated.csv", "out/image-wise/{}__possible_target_comb.png"]),
    "co-occurrence of a class": (lambda name: ts.Computer(None, "QT", "C", NAMES).compute_quantity_2d(ROWS, name, 1),
                                 ["out/class-wise/001_person__possible_target_comb.png", "out/image-wise/duplicated.csv"]),
    "size 1d": (lambda name: ts.Computer(None, "SZ", "OD", NAMES).compute_size_1d(BOXES["width_mbr"], "width_mbr", name),
                ["out/image-wise/{}.png"]),
    "size 2d": (lambda name: ts.Computer(IMAGES, "SZ", "OD", NAMES).compute_size_2d(
        BOXES, "width_mbr", "height_mbr", 100, 50, 10, 5, name, False, False, True), ["out/image-wise/{}_static.png"]),
    "aspect 1d": (lambda name: ts.Computer(None, "AR", "OD", NAMES).compute_aspect_ratio_1d(
        BOXES, "width_mbr", "height_mbr", name), ["out/image-wise/{}.png"]),
    "aspect 2d": (lambda name: ts.Computer(None, "AR", "OD", NAMES).compute_aspect_ratio_2d(
        SQUARE, "height_mbr", "width_mbr", name), ["out/image-wise/{}.png"]),
}


def chart_folders(tmp_path, monkeypatch):
    os.makedirs(tmp_path / "out" / "image-wise")
    os.makedirs(tmp_path / "out" / "class-wise")
    monkeypatch.chdir(tmp_path)


@pytest.mark.parametrize("name", ["out/image-wise/run", b"out/image-wise/run", pathlib.Path("out/image-wise/run"),
                                  b"out/image-wise/r\xffn"], ids=["text", "bytes", "path", "bytes not UTF-8"])
@pytest.mark.parametrize("chart", CHARTS)
def test_every_chart_method_writes_for_bytes_or_a_path_object_what_it_writes_for_the_text(
        tmp_path, monkeypatch, chart, name):
    chart_folders(tmp_path, monkeypatch)
    call, expected = CHARTS[chart]
    call(name)
    stem = os.fsdecode(os.path.basename(os.fsencode(name)))
    assert files_under(tmp_path) == sorted(os.fsencode(f.format(stem)) for f in expected)
    for f in expected:
        head = (tmp_path / f.format(stem)).read_bytes()[:8]
        assert head == (b"img_name" if f.endswith(".csv") else PNG)


@pytest.mark.parametrize("name", [None, 7, 2.5], ids=["None", "an int", "a float"])
@pytest.mark.parametrize("chart", ["quantity 1d", "quantity 1d of a class", "co-occurrence", "co-occurrence of a class",
                                   "size 2d"])
def test_a_chart_method_given_no_path_writes_nothing(tmp_path, monkeypatch, chart, name):
    # the methods that make names of the save name: it is read before anything is written
    chart_folders(tmp_path, monkeypatch)
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object"):
        CHARTS[chart][0](name)
    assert files_under(tmp_path) == []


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


# A name of bytes is the caller's to the end: every error of the write names it as bytes, as a
# plain save of that name would, whatever step failed.
BYTES_WRITES = {
    "label table": (lambda name: write_label_table(name), b"labels.csv"),
    "chart": (lambda name: size_chart(name), b"chart.png"),
}
FAILED_STEPS = {"the temporary folder's creation": ("mkdir", errno.ENOSPC),
                "the new file's flush": ("fsync", errno.EIO), "the rename": ("rename", errno.EIO)}


def write_label_table(name):
    class App:
        names = {0: "cat"}
    loader = ts.Loader(App(), "C", 1, {"image_target": "i", "target_groupby_class": "g", "cls2name": "names"})
    for column, value in zip(loader.dict_df, ("a.png", 4, 3, "cat", 0)):
        loader.dict_df[column].append(value)
    loader.to_csv(name)


@pytest.mark.parametrize("step", FAILED_STEPS)
@pytest.mark.parametrize("written", BYTES_WRITES)
def test_an_error_of_a_write_named_by_bytes_names_those_bytes(tmp_path, monkeypatch, written, step):
    monkeypatch.chdir(tmp_path)
    write, name = BYTES_WRITES[written]
    call, code = FAILED_STEPS[step]
    with pytest.raises(OSError) as caught, faults(Fault(call, code)):
        write(name)
    assert (caught.value.errno, caught.value.filename) == (code, name)
    assert os.listdir(".") == []


# A chart named by bytes that no folder is held for (its folder missing, a name too long): written
# in place by its name, it fails as savefig of those bytes fails, its error naming bytes.
UNWRITABLE_BY_BYTES = {
    "its folder missing": b"missing/chart.png",
    "its folder missing, a name not UTF-8": b"missing/r\xffn.png",
    "its name too long": b"c" * 256 + b".png",
    "its folder's name too long": b"f" * 256 + b"/chart.png",
}


@pytest.mark.parametrize("case", UNWRITABLE_BY_BYTES)
def test_a_chart_named_by_bytes_that_cannot_be_written_fails_as_its_savefig_does(tmp_path, monkeypatch, case):
    monkeypatch.chdir(tmp_path)
    name = UNWRITABLE_BY_BYTES[case]
    plt.plot([1, 2])
    with pytest.raises(OSError) as plain:
        plt.savefig(name)
    plt.close("all")
    with pytest.raises(OSError) as charted:
        size_chart(name)
    assert isinstance(plain.value.filename, bytes)  # what savefig names, as its own
    assert type(charted.value) is type(plain.value)
    assert (charted.value.errno, charted.value.filename) == (plain.value.errno, plain.value.filename)
    assert type(charted.value.filename) is bytes
    assert os.listdir(".") == []
