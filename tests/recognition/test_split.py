"""The label file and the data split: paths and class numbers in file order, the first of
eight stratified folds, the seeded fallback shuffle, the file-name guard and the class check."""
import io
import sys
import types

import numpy as np
import pytest
import sklearn.model_selection
from sklearn.model_selection import StratifiedKFold


def write_labels(folder, labels, names=None, name="labels.csv", extra=False):
    folder.mkdir(parents=True, exist_ok=True)
    names = names if names is not None else [f"img_{i}.png" for i in range(len(labels))]
    header = "file,label,note" if extra else "file,label"
    rows = [f"{n},{c},x" if extra else f"{n},{c}" for n, c in zip(names, labels)]
    (folder / name).write_text("\n".join([header] + rows) + "\n")
    return names


def cfg_for(folder, path_label="labels.csv", label_col=1, num_classes=3, **more):
    return types.SimpleNamespace(path_data=str(folder), path_label=path_label, path_image="images",
                                 label_col=label_col, num_classes=num_classes, **more)


@pytest.fixture
def get_path_data(run_locals):
    return run_locals["get_path_data"]


def both_parts(get_path_data, cfg):
    return get_path_data(cfg, "train"), get_path_data(cfg, "valid")


def test_stratified_split_is_the_first_of_eight_folds(get_path_data, tmp_path):
    labels = [0] * 16 + [1] * 24 + [2] * 8
    rng = np.random.RandomState(3)
    labels = list(rng.permutation(labels))
    names = write_labels(tmp_path, labels)
    state = np.random.get_state()
    (train_paths, train_labels), (valid_paths, valid_labels) = both_parts(get_path_data, cfg_for(tmp_path))

    arr = np.array(labels, np.int32)
    want_train, want_valid = next(StratifiedKFold(8, shuffle=True, random_state=6974).split(arr, arr))
    expect = np.array([f"{tmp_path}/images/{n}" for n in names])
    np.testing.assert_array_equal(train_paths, expect[want_train])
    np.testing.assert_array_equal(valid_paths, expect[want_valid])
    np.testing.assert_array_equal(train_labels, arr[want_train])
    np.testing.assert_array_equal(valid_labels, arr[want_valid])
    assert train_labels.dtype == np.int32 and train_paths.dtype.kind == "U"
    assert np.all(np.diff(want_valid) > 0)  # each part keeps the file order
    assert np.bincount(valid_labels).tolist() == [2, 3, 1]  # one eighth of every class
    # The splitter draws from its own generator: NumPy's global one is untouched.
    after = np.random.get_state()
    assert all(np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b for a, b in zip(state, after))


@pytest.mark.parametrize("rows, sizes", [
    (1, (1, 0)), (2, (2, 0)), (3, (3, 0)), (4, (4, 0)), (5, (4, 1)), (6, (5, 1)), (7, (6, 1)),
    (12, (10, 2)), (20, (18, 2)), (100, (88, 12)),
])
def test_fallback_split_sizes_order_and_generator_state(get_path_data, tmp_path, rows, sizes):
    # Every class has fewer members than folds, so the stratified splitter refuses the table.
    labels = [i % max(1, rows // 5 + 1) for i in range(rows)] if rows >= 8 else list(range(rows))
    names = write_labels(tmp_path, labels)
    cfg = cfg_for(tmp_path, num_classes=rows)
    np.random.seed(123)
    train_paths, train_labels = get_path_data(cfg)
    after_first = np.random.random()
    valid_paths, valid_labels = get_path_data(cfg, "valid")
    after_second = np.random.random()

    np.random.seed(6974)
    order = np.arange(rows)
    np.random.shuffle(order)
    expected_next = np.random.random()
    assert (after_first, after_second) == (expected_next, expected_next)
    assert (len(train_paths), len(valid_paths)) == sizes
    expect = np.array([f"{tmp_path}/images/{n}" for n in names])
    np.testing.assert_array_equal(train_paths, expect[order[:sizes[0]]])
    np.testing.assert_array_equal(valid_paths, expect[order[sizes[0]:]])
    np.testing.assert_array_equal(np.concatenate([train_labels, valid_labels]), np.array(labels)[order])


class _Refusing:
    error = None

    def __init__(self, *args, **kwargs):
        raise self.error


@pytest.mark.parametrize("error", [RuntimeError("no"), ImportError("gone"), ValueError("small")])
def test_any_error_of_the_splitter_takes_the_fallback(get_path_data, tmp_path, monkeypatch, error):
    write_labels(tmp_path, [0] * 8 + [1] * 8)
    monkeypatch.setattr(sklearn.model_selection, "StratifiedKFold", type("S", (_Refusing,), {"error": error}))
    train, valid = both_parts(get_path_data, cfg_for(tmp_path))
    assert (len(train[0]), len(valid[0])) == (14, 2)
    np.random.seed(6974)
    order = np.arange(16)
    np.random.shuffle(order)
    np.testing.assert_array_equal(valid[1], np.array([0] * 8 + [1] * 8)[order[14:]])


def test_a_missing_splitter_library_takes_the_fallback(get_path_data, tmp_path, monkeypatch):
    write_labels(tmp_path, [0] * 8 + [1] * 8)
    monkeypatch.setitem(sys.modules, "sklearn.model_selection", None)
    train, valid = both_parts(get_path_data, cfg_for(tmp_path))
    assert (len(train[0]), len(valid[0])) == (14, 2)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_the_splitter_is_not_swallowed(get_path_data, tmp_path, monkeypatch, error):
    write_labels(tmp_path, [0] * 8 + [1] * 8)
    monkeypatch.setattr(sklearn.model_selection, "StratifiedKFold", type("S", (_Refusing,), {"error": error()}))
    np.random.seed(5)
    with pytest.raises(error):
        get_path_data(cfg_for(tmp_path))
    # The fallback did not run either: the generator was neither reseeded nor advanced.
    assert np.random.random() == np.random.RandomState(5).random_sample()


@pytest.mark.parametrize("path_label", ["labels.csv", "labels.csv.bak"])
def test_a_label_file_name_containing_csv_is_read(get_path_data, tmp_path, path_label):
    write_labels(tmp_path, [0, 1], name=path_label)
    paths, labels = get_path_data(cfg_for(tmp_path, path_label=path_label))
    assert sorted(labels.tolist()) == [0, 1]


@pytest.mark.parametrize("path_label", ["labels.CSV", "labels.txt", "labels"])
def test_a_label_file_name_without_csv_prints_two_lines_and_exits_with_status_1(
        get_path_data, tmp_path, monkeypatch, capsys, path_label):
    write_labels(tmp_path, [0, 1], name=path_label)
    stdin = io.StringIO("kept open")
    monkeypatch.setattr(sys, "stdin", stdin)
    with pytest.raises(SystemExit) as exit_info:
        get_path_data(cfg_for(tmp_path, path_label=path_label))
    assert exit_info.value.code == 1
    assert capsys.readouterr().out == ("if label_type is csv, the file extension of path_label should be csv.\n"
                                       "you should grow up.\n")
    assert not stdin.closed


@pytest.mark.parametrize("labels, row, name, value", [
    ([0, 1, 3, 2, 5], 3, "img_2.png", 3),
    ([0, -1, 1, 7], 2, "img_1.png", -1),
    ([2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 9], 19, "img_18.png", 9),
])
def test_class_numbers_outside_the_classes_name_the_first_bad_row(get_path_data, tmp_path, labels, row, name,
                                                                   value):
    write_labels(tmp_path, labels)
    with pytest.raises(ValueError, match=rf"labels\.csv: row {row} \({name}\) has the class number {value}, "
                                         r"outside 0 to 2 for num_classes 3"):
        get_path_data(cfg_for(tmp_path))


def test_without_num_classes_the_classes_are_not_checked(get_path_data, tmp_path):
    write_labels(tmp_path, [0, 5])
    cfg = types.SimpleNamespace(path_data=str(tmp_path), path_label="labels.csv", path_image="images", label_col=1)
    assert sorted(get_path_data(cfg)[1].tolist()) == [0, 5]


def test_paths_are_joined_as_texts_and_names_taken_in_text_form(get_path_data, tmp_path):
    write_labels(tmp_path, [0, 1, 2], names=["12", "ä ö.png", "3.5"])
    cfg = cfg_for(tmp_path)
    cfg.path_data = str(tmp_path) + "/"
    paths, labels = get_path_data(cfg)
    assert sorted(paths.tolist()) == sorted(f"{tmp_path}//images/{n}" for n in ["12", "ä ö.png", "3.5"])


def test_label_column_counts_from_the_end_when_negative(get_path_data, tmp_path):
    write_labels(tmp_path, [0, 1, 2], extra=True)
    (tmp_path / "labels.csv").write_text("file,note,label\na.png,x,0\nb.png,y,1\nc.png,z,2\n")
    paths, labels = get_path_data(cfg_for(tmp_path, label_col=-1))
    assert dict(zip(paths.tolist(), labels.tolist())) == {f"{tmp_path}/images/{n}": c for n, c in
                                                          [("a.png", 0), ("b.png", 1), ("c.png", 2)]}


@pytest.mark.parametrize("content, label_col, error", [
    ("file,label\na.png,0\n", 5, IndexError),
    ("file,label\na.png,zero\n", 1, ValueError),
    ("file,label\n", 1, ValueError),   # no data rows: nothing to stack
])
def test_unusable_label_files(get_path_data, tmp_path, content, label_col, error):
    (tmp_path / "labels.csv").write_text(content)
    with pytest.raises(error):
        get_path_data(cfg_for(tmp_path, label_col=label_col))


def test_a_missing_label_file(get_path_data, tmp_path):
    with pytest.raises(FileNotFoundError):
        get_path_data(cfg_for(tmp_path))


@pytest.mark.parametrize("phase, part", [("train", 0), ("valid", 1), ("Train", 1), (None, 1)])
def test_phase_selects_a_part(get_path_data, tmp_path, phase, part):
    write_labels(tmp_path, [0, 1, 2, 0, 1, 2])
    cfg = cfg_for(tmp_path)
    parts = both_parts(get_path_data, cfg)
    got = get_path_data(cfg, phase)
    np.testing.assert_array_equal(got[0], parts[part][0])
