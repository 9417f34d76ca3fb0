"""The best-anchor run: the stage lines, the feature cache (this run's alone), the anchor per
class and the gallery files, the report checked against a pair-by-pair reference, and the
local operations' tables against the same reference on vectors of every kind."""
import io
import os
import pathlib
import shutil

import numpy as np
import pytest

import best_anchor_reference as ref
from recognition_support import catch_best_anchor_locals, colour_image, COLOURS, write_recognizer
from wendrel_utils import recognition

STAGES = "load model ... done !\nmake features ... done !\nselect best features ... done !\n"


@pytest.fixture
def setup(tmp_path, cache_dir, monkeypatch):
    model = write_recognizer(tmp_path / "set")
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return tmp_path / "set", recognition.load_recognizer(model, 0), cache_dir


def entries_of(pairs):
    """Feature entries as the cache gives them back, from get_features pairs."""
    out = []
    for path, vector in pairs:
        name = "." + os.path.splitext(os.path.basename(path))[0] + ".npy"
        out.append([name.split("_")[0], vector, name])
    return out


def listed(folder):
    return [str(p) for p in map(pathlib.Path, [os.path.join(folder, n) for n in os.listdir(folder)])
            if not p.name.startswith(".")]


def split_lists(r, folder):
    record_paths = lambda part: [str(p) for p in sorted((folder / part).iterdir())]
    lists = [entries_of(r.get_features(record_paths("train"))), entries_of(r.get_features(record_paths("valid"))),
             entries_of(r.get_features(listed(folder / "tit"))), entries_of(r.get_features(listed(folder / "tot")))]
    return lists


def gallery_entries():
    folder = "features/best_anchor_with_image/feature"
    return [[n.split("_")[0], np.load(os.path.join(folder, n)), n] for n in os.listdir(folder)
            if not n.startswith(".")]


def run_keeping_cache(r, folder, monkeypatch, kept):
    """make_best_features, with a copy of its feature cache taken each time before it is
    removed (the last copy is of the cache that the run wrote)."""
    real = shutil.rmtree

    def rmtree(path, *args, **kwargs):
        if str(path).endswith("/.features"):
            if os.path.exists(kept):
                real(kept)
            shutil.copytree(path, kept)
        return real(path, *args, **kwargs)

    monkeypatch.setattr(shutil, "rmtree", rmtree)
    return catch_best_anchor_locals(r, str(folder / "train"), str(folder / "tit"), str(folder / "tot"))


def test_a_run_stores_the_gallery_and_prints_the_report(setup, monkeypatch, tmp_path):
    folder, r, cache_dir = setup
    out, found = run_keeping_cache(r, folder, monkeypatch, tmp_path / "kept")
    lists = split_lists(r, folder)
    assert out == STAGES + ref.report(r.compare, gallery_entries(), lists)
    assert out.count("=====") == 4 and out.endswith(")\n\n")

    # Each gallery file is the cache file of a candidate of its class with the fewest other-class
    # samples at 0.01 (ties go to the first in listing order, which the test does not fix).
    kept = {p.name: p.read_bytes() for p in (tmp_path / "kept" / ".train").iterdir()}
    samples = lists[0] + lists[1] + lists[2] + lists[3]
    assert sorted(os.listdir("features/best_anchor_with_image/feature")) == ["0.npy", "1.npy", "2.npy"]
    for gid in "012":
        with open(f"features/best_anchor_with_image/feature/{gid}.npy", "rb") as f:
            data = f.read()
        (name,) = [n for n, b in kept.items() if b == data]
        assert name.startswith(f".{gid}_")
        rows, names = ref.fp_table(r.compare, [e for e in lists[0] if e[0] == "." + gid], samples)
        assert rows[0][1][names.index(name)] == min(rows[0][1])
        with open(f"features/best_anchor_with_image/image/{gid}.jpg", "rb") as f:
            assert f.read() == (folder / "train" / (name[1:-4] + ".jpg")).read_bytes()
    assert sorted(os.listdir(tmp_path / "kept")) == [".test_in_train", ".test_out_train", ".train", ".valid"]
    assert sorted(os.listdir(tmp_path / "kept" / ".train")) == sorted("." + p.stem + ".npy"
                                                                     for p in (folder / "train").iterdir())
    assert os.listdir(cache_dir) == []  # the feature cache is removed
    assert sorted(found) == sorted(["get_features", "get_FP_of_each_anchor", "get_best_features",
                                    "get_PR_of_anchor", "get_best_over_P_or_highest", "<lambda>", "printPR"])


def test_a_stale_cache_file_takes_no_part(setup, monkeypatch, tmp_path):
    folder, r, cache_dir = setup
    stale = cache_dir / ".features" / ".train"
    stale.mkdir(parents=True)
    np.save(stale / ".7_left_behind.npy", np.float32([1, 0, 1, 0, 1, 0]))
    np.save(stale / ".8_other_width.npy", np.float32([1, 0]))
    out, _ = run_keeping_cache(r, folder, monkeypatch, tmp_path / "kept")
    assert sorted(os.listdir("features/best_anchor_with_image/feature")) == ["0.npy", "1.npy", "2.npy"]
    assert ".7_left_behind.npy" not in os.listdir(tmp_path / "kept" / ".train")
    assert out.startswith(STAGES)


def test_folder_names_are_not_patterns(setup, monkeypatch, tmp_path):
    folder, r, _ = setup
    rng = np.random.RandomState(3)
    odd = tmp_path / "odd[1]*?"
    for k in "012":
        colour_image(odd / f"{k}_x.jpg", COLOURS[k], rng)
    colour_image(tmp_path / "odd1" / "0_decoy.jpg", COLOURS["0"], rng)  # what "odd[1]" would match
    shutil.copytree(odd, tmp_path / "odd1*?", dirs_exist_ok=True)
    out, found = catch_best_anchor_locals(r, str(folder / "train"), str(odd), str(folder / "tot"))
    lists = split_lists(r, folder)
    lists[2] = entries_of(r.get_features(listed(odd)))
    assert out == STAGES + ref.report(r.compare, gallery_entries(), lists)


def test_only_the_trailing_extension_names_the_anchor_image(tmp_path, cache_dir, monkeypatch):
    folder = tmp_path / "set"
    model = write_recognizer(folder, train=1, classes="0")
    os.rename(folder / "train" / "0_0.jpg", folder / "train" / "0_a.npy.b.jpg")
    import dill
    from recognition_support import RECOGNIZER_PAIR
    record = dill.loads(open(model, "rb").read().replace(RECOGNIZER_PAIR[1], RECOGNIZER_PAIR[0]))
    record["dict_split"]["train"]["path_images"] = np.array([str(folder / "train" / "0_a.npy.b.jpg")])
    open(model, "wb").write(dill.dumps(record).replace(*RECOGNIZER_PAIR))
    monkeypatch.chdir(tmp_path)
    r = recognition.load_recognizer(model, 0)
    r.make_best_features(str(folder / "train"), str(folder / "tit"), str(folder / "tot"))
    with open("features/best_anchor_with_image/image/0.jpg", "rb") as f:
        assert f.read() == (folder / "train" / "0_a.npy.b.jpg").read_bytes()


def test_an_empty_test_folder_counts_nothing_and_the_run_completes(tmp_path, cache_dir, monkeypatch):
    folder = tmp_path / "set"
    model = write_recognizer(folder, out_of_train=0)
    monkeypatch.chdir(tmp_path)
    r = recognition.load_recognizer(model, 0)
    out, found = catch_best_anchor_locals(r, str(folder / "train"), str(folder / "tit"), str(folder / "tot"))
    assert "threshold(0.01) =====" in out.split("\n\n")[2]  # no false match at any threshold
    table = found["get_PR_of_anchor"](gallery_entries(), [])
    assert table.shape == (99, 7) and not table[:, 1:].any()
    table = found["get_PR_of_anchor"]([], [[".0", np.float32([1, 0]), ".0_a.npy"]])
    assert not table[:, 1:].any()


def test_a_missing_test_folder_is_refused_before_any_output(setup, capsys):
    folder, r, _ = setup
    with pytest.raises(AssertionError):
        r.make_best_features(str(folder / "train"), str(folder / "nothing"), str(folder / "tot"))
    with pytest.raises(AssertionError):
        r.make_best_features(str(folder / "train"), str(folder / "tit"), str(folder / "train" / "0_0.jpg"))
    assert capsys.readouterr().out == ""


def test_a_sub_folder_in_a_test_folder_stops_the_run_with_the_stage_open(setup, capsys, cache_dir):
    folder, r, _ = setup
    (folder / "tot" / "inner").mkdir()
    with pytest.raises(Exception):
        r.make_best_features(str(folder / "train"), str(folder / "tit"), str(folder / "tot"))
    assert capsys.readouterr().out == "load model ... done !\nmake features ... "
    assert not (cache_dir / ".features").exists()


@pytest.fixture(scope="module")
def run_locals_of_matching(tmp_path_factory):
    folder = tmp_path_factory.mktemp("matching")
    model = write_recognizer(folder / "set", train=1, valid=1, test=1, out_of_train=1, classes="0")
    with pytest.MonkeyPatch.context() as mp:
        from recognition_support import use_cache_in
        use_cache_in(folder, mp.setattr)
        mp.chdir(folder)
        r = recognition.load_recognizer(model, 0)
        out, found = catch_best_anchor_locals(r, str(folder / "set" / "train"), str(folder / "set" / "tit"),
                                              str(folder / "set" / "tot"))
    return r, found


def random_entries(rng, n, width, classes, dtype=np.float32, prefix="."):
    entries = []
    for i in range(n):
        v = rng.uniform(-0.2, 1.0, width).astype(dtype)
        entries.append([f"{prefix}{rng.randint(classes)}", v, f"{prefix}{i}_x.npy"])
    return entries


@pytest.mark.parametrize("kind", ["float32", "float64", "special", "mixed"])
def test_tables_match_the_pair_by_pair_reference(run_locals_of_matching, kind):
    r, found = run_locals_of_matching
    rng = np.random.RandomState({"float32": 0, "float64": 1, "special": 2, "mixed": 3}[kind])
    dtype = np.float64 if kind == "float64" else np.float32
    anchor = random_entries(rng, 7, 24, 3, dtype)
    corres = random_entries(rng, 60, 24, 4, dtype)
    if kind == "special":
        anchor[2][1][::2] = 0           # all even entries zero: similarities are no number
        corres[5][1][4] = np.inf
        corres[6][1][::2] = 0
        corres[7][1] = corres[8][1] = anchor[0][1].copy()  # self-similarity 1
    if kind == "mixed":
        corres[3][1] = corres[3][1].astype(np.float64)
    with np.errstate(invalid="ignore"):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            table, names = found["get_FP_of_each_anchor"](anchor, corres)
            rows, ref_names = ref.fp_table(r.compare, anchor, corres)
            gallery = [[a[0][1:] + ".npy", a[1], a[2]] for a in anchor]
            pr = found["get_PR_of_anchor"](gallery, corres)
            ref_pr = ref.pr_table(r.compare, gallery, corres)
    assert table.shape == (99, 2) and table.dtype == object
    assert list(names) == ref_names
    for (t, counts), (rt, rcounts) in zip(table, rows):
        assert t == rt
        np.testing.assert_array_equal(counts, rcounts)
    np.testing.assert_array_equal(pr, ref_pr)
    assert (pr[:, 3:].sum(1) <= len(gallery) * len(corres)).all()


@pytest.mark.parametrize("interval, count, last", [(0.3, 3, 0.8999999999999999), (1.0, 0, None), (0.01, 99, 0.99)])
def test_thresholds_of_the_tables(run_locals_of_matching, interval, count, last):
    r, found = run_locals_of_matching
    entries = random_entries(np.random.RandomState(4), 3, 6, 2)
    table, names = found["get_FP_of_each_anchor"](entries, entries, interval)
    assert len(table) == count and list(names) == [e[2] for e in entries]
    if count:
        assert table[-1][0] == last and table[0][0] == interval


def test_fp_counts_of_a_single_candidate(run_locals_of_matching):
    _, found = run_locals_of_matching
    anchor = [[".1", np.float32([1, 0, 1, 0]), ".1_a.npy"]]
    corres = anchor + [[".2", np.float32([1, 5, 1, 5]), ".2_b.npy"], [".2", np.float32([1, 0, 0, 0]), ".2_c.npy"]]
    table, names = found["get_FP_of_each_anchor"](anchor, corres)
    counts = [int(row[1][0]) for row in table]
    # Similarities: 1 to itself (same class, never counted), 1 and 0.7071 to the others.
    assert counts[:70] == [2] * 70 and counts[70:] == [1] * 29
    assert list(names) == [".1_a.npy"]
    with pytest.raises(ValueError):
        found["get_FP_of_each_anchor"]([[".1", np.float32([1, 0])]], corres)


@pytest.mark.parametrize("precisions, expected", [
    ([0.995, 0.992, 0.98, 0.999], 0.992),
    ([0.5, 0.4, 0.3], 0.5),
    ([0, 0, 0.5, 0.9, 0.9, 0.8], "second 0.9"),
    ([0.3], 0.3),
])
def test_best_row_by_precision(run_locals_of_matching, precisions, expected):
    _, found = run_locals_of_matching
    n = len(precisions)
    table = np.array([[0.01 * (n - i), p, 0, 0, 0, 0, 0] for i, p in enumerate(precisions)])[::-1]
    row = found["get_best_over_P_or_highest"](table)
    if expected == "second 0.9":
        assert row[0] == table[-5][0] and row[1] == 0.9
    else:
        assert row[1] == expected
    with pytest.raises(IndexError):
        found["get_best_over_P_or_highest"](np.zeros((0, 7)))


def test_print_pr(run_locals_of_matching, capsys):
    _, found = run_locals_of_matching
    found["printPR"]([0.5, 0.25, 1], [0.125, 0, 0.75], 0.9, "99")
    found["printPR"]([0.5, 0.25], [0.125, 0], np.float64(0.62), 100)
    assert capsys.readouterr().out == (
        "\n===== Performance at Precision 99% or Highest Precision  :  threshold(0.90) =====\n"
        "         train  :  Precision(0.5000)  /  Recall(0.1250)\n"
        "         valid  :  Precision(0.2500)  /  Recall(0.0000)\n"
        " test_in_train  :  Precision(1.0000)  /  Recall(0.7500)\n"
        "\n===== Performance at Precision 100% or Highest Precision  :  threshold(0.62) =====\n"
        "         train  :  Precision(0.5000)  /  Recall(0.1250)\n"
        "         valid  :  Precision(0.2500)  /  Recall(0.0000)\n")


def test_loaders_of_the_cache_and_the_gallery(run_locals_of_matching, tmp_path, monkeypatch):
    _, found = run_locals_of_matching
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "features" / "best_anchor_with_image" / "feature"
    folder.mkdir(parents=True)
    for name in ["3.npy", "dog.npy.npy", ".hidden.npy"]:
        np.save(folder / name, np.float32([1, 2]))
    got = found["get_best_features"]()
    assert sorted(e[0] for e in got) == ["3.npy", "dog.npy.npy"] and sorted(e[2] for e in got) == ["3.npy",
                                                                                                    "dog.npy.npy"]
    assert found["get_features"]("valid") == []  # this run's cache is gone
    assert found["<lambda>"]([7, 8]) == 7


def test_a_similarity_a_rounding_below_a_threshold_counts_as_compare_says(run_locals_of_matching):
    r, found = run_locals_of_matching
    anchor = [[".1", np.float32([3, 0, 4, 0]), ".1_a.npy"]]
    corres = [[".2", np.float32([4, 9, 3, 9]), ".2_b.npy"]]
    # compare gives 24/25 in single precision, a little under the threshold 0.96; unit rows
    # multiplied in single precision give a little over it.
    assert r.compare(anchor[0][1], corres[0][1]) < np.arange(0.01, 1.0, 0.01)[95]
    table, _ = found["get_FP_of_each_anchor"](anchor, corres)
    assert [int(row[1][0]) for row in table[94:97]] == [1, 0, 0]
    pr = found["get_PR_of_anchor"]([["1.npy", anchor[0][1], "1.npy"]], corres)
    assert list(pr[94:97, 4]) == [1, 0, 0]


def scaled_entries(seed, scales, dtype=np.float32):
    """Entries of three classes whose vectors are random ones scaled by the given factors in
    turn, in double, then stored in `dtype`."""
    entries = random_entries(np.random.RandomState(seed), len(scales), 24, 3)
    for entry, scale in zip(entries, scales):
        entry[1] = (entry[1].astype(np.float64) * scale).astype(dtype)
    return entries


def quiet(fn, *args):
    import warnings
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return fn(*args)


# Norms whose squares or products leave the normal range of the floating type: compare's own
# arithmetic there differs from the true cosine by far more than its rounding, and the tables
# count what compare gives.
@pytest.mark.parametrize("dtype, anchor_scales, corres_scales", [
    (np.float32, [1e-22] * 7, [1e-22] * 60),                     # subnormal squares throughout
    (np.float32, [1e-22, 1, 3e-20, 1, 1e-21, 1, 1e-22], [1e-22, 1, 2e-20] * 20),  # mixed with ordinary norms
    (np.float64, [1e-161] * 7, [1e-161, 1, 3e-162] * 20),       # subnormal squares in double
    # Norms near the top of the range and past it (squares that overflow to an infinite norm).
    (np.float32, [3e18, 2e19, 1, 3e18, 2e19, 1, 5e18], [1e-19, 5e18, 1, 2e19] * 15),
    (np.float64, [1e153, 1e155, 1, 1e153, 1e155, 1, 3e153], [1e153, 1e-150, 1, 1e155] * 15),
])
def test_tables_of_tiny_and_huge_norms_count_what_compare_gives(run_locals_of_matching, dtype, anchor_scales,
                                                               corres_scales):
    r, found = run_locals_of_matching
    anchor, corres = scaled_entries(5, anchor_scales, dtype), scaled_entries(6, corres_scales, dtype)
    table, _ = quiet(found["get_FP_of_each_anchor"], anchor, corres)
    rows, _ = quiet(ref.fp_table, r.compare, anchor, corres)
    assert len(table) == len(rows) == 99
    assert table[49][0] == rows[49][0] == np.arange(0.01, 1.0, 0.01)[49]  # the threshold 0.50
    for (t, counts), (rt, rcounts) in zip(table, rows):
        np.testing.assert_array_equal(counts, rcounts, err_msg=f"threshold {t}")
    gallery = [[a[0][1:] + ".npy", a[1], a[2]] for a in anchor]
    np.testing.assert_array_equal(quiet(found["get_PR_of_anchor"], gallery, corres),
                                  quiet(ref.pr_table, r.compare, gallery, corres))


def test_the_fixture_of_tiny_norms_is_one_where_compare_differs_from_the_cosine(run_locals_of_matching):
    r, _ = run_locals_of_matching
    a, c = scaled_entries(5, [1e-22] * 2)
    cosine = np.dot(a[1][::2].astype(np.float64), c[1][::2]) / (np.linalg.norm(a[1][::2].astype(np.float64)) *
                                                                  np.linalg.norm(c[1][::2].astype(np.float64)))
    assert abs(quiet(r.compare, a[1], c[1]) - max(cosine, 0)) > 1e-3


def recording(calls, similarity):
    def compare(feat1, feat2):
        calls.append((feat1, feat2))
        return similarity(feat1, feat2)
    return compare


def first_entries_similarity(feat1, feat2):
    """A similarity that is no cosine: the tables can only follow it by calling it."""
    return float(1.0 - min(1.0, abs(float(feat1[0]) - float(feat2[0]))))


@pytest.mark.parametrize("where", ["instance", "class"])
def test_a_replaced_compare_is_called_for_every_pair(run_locals_of_matching, monkeypatch, where):
    r, found = run_locals_of_matching
    rng = np.random.RandomState(8)
    anchor, corres = random_entries(rng, 5, 24, 3), random_entries(rng, 40, 24, 4)
    calls = []
    replacement = recording(calls, first_entries_similarity)
    if where == "instance":
        # Through the instance's own dict: monkeypatch would leave the bound method behind.
        monkeypatch.setitem(vars(r), "compare", replacement)
    else:
        monkeypatch.setattr(type(r), "compare", lambda self, feat1, feat2: replacement(feat1, feat2))
    table, _ = found["get_FP_of_each_anchor"](anchor, corres)
    rows, _ = ref.fp_table(first_entries_similarity, anchor, corres)
    pairs = [(a[1], c[1]) for a in anchor for c in corres]
    assert len(calls) == len(pairs) and all(x is p and y is q for (x, y), (p, q) in zip(calls, pairs))
    for (t, counts), (rt, rcounts) in zip(table, rows):
        np.testing.assert_array_equal(counts, rcounts)
    calls.clear()
    gallery = [[a[0][1:] + ".npy", a[1], a[2]] for a in anchor]
    np.testing.assert_array_equal(found["get_PR_of_anchor"](gallery, corres),
                                  ref.pr_table(first_entries_similarity, gallery, corres))
    assert len(calls) == len(pairs)
    monkeypatch.undo()
    assert "compare" not in vars(r)
    calls.clear()
    found["get_FP_of_each_anchor"](anchor, corres)  # the recognizer's own again: its fast path
    assert calls == []


def test_a_run_with_a_replaced_compare_calls_it_for_every_pair(setup, monkeypatch):
    folder, r, _ = setup
    own = r.compare
    calls = []
    r.compare = recording(calls, own)
    out, _ = catch_best_anchor_locals(r, str(folder / "train"), str(folder / "tit"), str(folder / "tot"))
    lists = split_lists(r, folder)
    assert out == STAGES + ref.report(own, gallery_entries(), lists)
    classes = [e[0] for e in lists[0]]
    samples = sum(len(entries) for entries in lists)
    anchor_pairs = sum(classes.count(k) for k in set(classes)) * samples
    assert len(calls) == anchor_pairs + len(set(classes)) * samples
