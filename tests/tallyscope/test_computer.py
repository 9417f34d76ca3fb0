"""Computer: construction and binding, tick strides, comma grouping, chart paths, the
save-and-clear sequence and the point-click callback."""
import inspect
import os
import subprocess
import sys
from types import SimpleNamespace

import matplotlib.pyplot as plt
import pandas as pd
import pytest

from wendrel_utils import tallyscope as ts

NAMES = {0: "dog", 7: "cat"}


def computer(kind="OD", analysis="QT", names=None):
    return ts.Computer(pd.DataFrame({"img_name": [], "class_idx": []}), analysis, kind, names or dict(NAMES))


def test_computer_is_a_plain_class_with_its_methods_in_order():
    assert type(ts.Computer) is type and ts.Computer.__bases__ == (object,)
    assert ts.Computer.__module__ == "tallyscope"
    names = [k for k, v in vars(ts.Computer).items() if callable(v)]
    assert names[:6] == ["__init__", "clicked_fn", "comma_format", "get_best_stride", "compute_quantity_1d",
                         "compute_quantity_2d"]
    assert names[-4:] == ["compute_color_distribution_1d", "compute_color_distribution_2d", "compute_embedding_1d",
                          "compute_embedding_2d"]
    sig = {
        "__init__": "(self, df_labels, type_analysis, type_computer, dict_cls2name)",
        "clicked_fn": "(self, trace, points, state)",
        "compute_quantity_1d": "(self, df_selected, save_name, class_idx=-1)",
        "compute_quantity_2d": "(self, df_selected, save_name, class_idx=-1)",
        "compute_color_distribution_1d": "(self, save_name, class_idx=-1)",
        "compute_color_distribution_2d": "(self, df_selected, save_name, class_idx=-1)",
        "compute_embedding_1d": "(self)",
    }
    for name, text in sig.items():
        assert str(inspect.signature(getattr(ts.Computer, name))) == text
    assert ts.Computer.compute_quantity_1d.__defaults__[0] is ts.Computer.compute_quantity_2d.__defaults__[0]


def test_construction_sets_its_attributes_in_order():
    df = pd.DataFrame({"img_name": ["a"], "class_idx": [0]})
    c = ts.Computer(df, "QT", "SS", NAMES)
    assert list(vars(c)) == ["compute_1d", "compute_2d", "dict_cls2name", "type_range", "type_computer", "df_labels",
                             "n_samples", "color_bins"]
    assert c.compute_1d == c.compute_quantity_1d and c.compute_2d == c.compute_quantity_2d
    assert c.dict_cls2name is NAMES and c.df_labels is df
    assert (c.type_range, c.type_computer, c.n_samples, c.color_bins) == ("elps", "SS", 20000, 30)
    assert not hasattr(c, "parent")


@pytest.mark.parametrize("analysis, kind", [("qt", "C"), ("XX", "C"), ("QT", "c"), ("QT", "X"), ("XX", "X")])
def test_unknown_types_are_bare_assertions(analysis, kind):
    with pytest.raises(AssertionError) as info:
        ts.Computer(None, analysis, kind, {})
    assert info.value.args == ()


def test_the_types_that_draw_nothing(files):
    c = computer(analysis="CD")
    assert c.compute_1d("a.png") is None and c.compute_2d(None, "b.png", 3) is None
    with pytest.raises(TypeError):
        c.compute_1d()
    e = computer(analysis="EB")
    assert e.compute_1d() is None and e.compute_2d() is None
    with pytest.raises(TypeError):
        e.compute_1d("a.png")
    assert os.listdir(".") == []


@pytest.mark.parametrize("max_cnt, stride", [
    (100, 10), (37, 5), (375, 30), (0, 1), (1e6, 10000), (1000000, 10000), (-5, 10000), (7, 1), (12.5, 1),
    (25, 2), (250, 25), (2.0, 1),
])
def test_best_stride(max_cnt, stride):
    got = computer().get_best_stride(max_cnt)
    assert got == stride and type(got) is int


def test_best_stride_needs_a_number():
    with pytest.raises(TypeError):
        computer().get_best_stride("100")


@pytest.mark.parametrize("number, text", [
    (1000, "1,000"), (999, "999"), (0, "0"), (-1234, "-1,234"), (-123, "-,123"), (1234.5, "123,4.5"),
    ("abcdefg", "a,bcd,efg"), ("", ""), (1234567, "1,234,567"), (123456, "123,456"), ("분류기준값", "분류,기준값"),
])
def test_comma_format(number, text):
    assert computer().comma_format(number) == text


@pytest.mark.parametrize("save_name, kind, expected", [
    ("out/image-wise/run.png", "per class", "out/class-wise/007_cat_target_count_on_image_per_class.png"),
    # savefig gives a name without an extension its default format's: the project names the file so
    ("img/run", "histogram", "img/run_histogram_of_target_classes.png"),
    ("a/image-wise/b/image-wise/run.jpg", "per class", "a/class-wise/b/class-wise/007_cat_target_count_on_image_per_class.jpg"),
    ("plain/run.png", "per class", "plain/007_cat_target_count_on_image_per_class.png"),
    ("run.png", "per class", "007_cat_target_count_on_image_per_class.png"),  # never the file-system root
    ("dir.v1/run", "histogram", "dir.v1/run_histogram_of_target_classes.png"),
    ("out/.hidden", "histogram", "out/.hidden_histogram_of_target_classes.png"),
    ("out/run.tar.png", "histogram", "out/run.tar_histogram_of_target_classes.png"),
])
def test_chart_paths(files, saved, save_name, kind, expected):
    df = pd.DataFrame({"img_name": ["a", "a", "b"], "class_idx": [7, 7, 0]})
    names = {i: f"c{i}" for i in range(8)}
    names[7] = "cat"
    c = computer(names=names)
    c.compute_1d(df, save_name)
    if kind == "per class":
        saved.calls.clear()
        c.compute_1d(df, save_name, 7)
        assert saved.landed[1][0][0] == expected
    else:
        assert saved.landed[0][0][0] == expected
    # savefig is told the format, so that it never adds an extension to the file it is handed
    assert all(kw == {"bbox_inches": "tight", "format": os.path.splitext(expected)[1][1:]} for _, kw in saved.calls)


def test_a_failed_tight_save_is_retried_plainly(files, monkeypatch):
    calls = []
    real = plt.savefig

    def flaky(path, **kwargs):
        calls.append(kwargs)
        if "bbox_inches" in kwargs:
            raise RuntimeError("tight layout failed")
        return real(path, **kwargs)

    monkeypatch.setattr(plt, "savefig", flaky)
    df = pd.DataFrame({"img_name": ["a", "b"], "class_idx": [0, 0]})
    computer(names={0: "x"}).compute_2d(df, "chart.png")
    assert calls == [{"bbox_inches": "tight", "format": "png"}, {"format": "png"}]
    assert os.path.getsize("chart__possible_target_comb.png") > 0
    ax, = plt.gcf().axes  # cleared after the save: cla leaves one empty axes
    assert not ax.collections and not ax.texts and ax.get_title() == ""


def test_a_failed_second_save_reaches_the_caller(files):
    df = pd.DataFrame({"img_name": ["a", "b"], "class_idx": [0, 0]})
    with pytest.raises(FileNotFoundError):
        computer(names={0: "x"}).compute_2d(df, "missing/folder/chart.png")


class Points:
    point_inds = 1


@pytest.fixture
def opened(files, monkeypatch):
    """The opener replaced by a program that records its arguments."""
    out = os.path.abspath("opened.txt")
    script = f"import sys; open({out!r}, 'a').write(repr(sys.argv[1:]) + '\\n')"
    monkeypatch.setattr(ts, "opener", [sys.executable, "-c", script])

    def read():
        for _ in range(200):
            if os.path.exists(out) and open(out).read().endswith("\n"):
                return [eval(line) for line in open(out).read().splitlines()]
            subprocess.run([sys.executable, "-c", "import time; time.sleep(0.05)"])
        return []
    return read


def test_the_click_writes_the_debugging_file_and_opens_the_image_once(files, opened):
    files.image("b.png", files.noise(4, 4))
    c = computer()
    c.parent = SimpleNamespace(list_image_name=["a.png", "b.png"])
    assert c.clicked_fn(None, Points(), None) is None
    assert open("sdfsd.txt").read() == "1b.png"
    assert opened() == [[os.path.abspath("b.png")]]


@pytest.mark.parametrize("opener", [["open-it"], ("open-it", "--new-window")])
def test_every_click_launches_the_opener_with_its_own_file_only(files, monkeypatch, opener):
    launched = []
    monkeypatch.setattr(subprocess, "Popen", lambda command, **kwargs: launched.append(command))
    monkeypatch.setattr(ts, "opener", opener)
    before = list(opener)
    names = [files.image(f"{k}.png", files.noise(4, 4, seed=k)) for k in range(4)]
    c = computer()
    c.parent = SimpleNamespace(list_image_name=names)
    for k in (2, 0, 3, 2):
        c.clicked_fn(None, SimpleNamespace(point_inds=k), None)
    assert launched == [before + [os.path.abspath(names[k])] for k in (2, 0, 3, 2)]
    assert ts.opener is opener and list(ts.opener) == before  # the setting as the application set it
    assert len({id(command) for command in launched}) == 4


@pytest.mark.parametrize("name", ["missing.png", "-rf", "folder"])
def test_the_click_opens_only_existing_regular_files(files, opened, name):
    os.mkdir("folder")
    c = computer()
    c.parent = SimpleNamespace(list_image_name=["x", name])
    with pytest.raises(FileNotFoundError):
        c.clicked_fn(None, Points(), None)
    assert open("sdfsd.txt").read() == "1" + name


def test_the_click_without_a_parent_fails_after_emptying_the_file(files):
    open("sdfsd.txt", "w").write("old")
    c = computer()
    with pytest.raises(AttributeError):
        c.clicked_fn(None, Points(), None)
    assert open("sdfsd.txt").read() == "1"
    c.parent = SimpleNamespace(list_image_name=["only"])
    with pytest.raises(IndexError):
        c.clicked_fn(None, Points(), None)


def test_the_default_opener_is_a_plain_argument_list():
    assert ts.opener == (None if sys.platform == "win32" else ["open" if sys.platform == "darwin" else "xdg-open"])
