"""Detection result files: PostProcess.update builds image entries of texts, export writes
them as two JSON files laid out as Python's json module lays them out with an indent of 3."""
import io
import json
import sys

import numpy as np
import pytest
import torch

from wendrel_utils import boxwright as bw

EVAL, TRUTH = "evaluation_result.json", "ground_truth_val.json"


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def record(rois, class_ids, scores, dtype=np.float32):
    return {"rois": np.array(rois, dtype).reshape(-1, 4), "class_ids": np.array(class_ids, np.int64),
            "scores": np.array(scores, dtype)}


def empty_record():
    return {"rois": np.zeros(0), "class_ids": np.zeros(0), "scores": np.zeros(0)}


def read(name):
    with open(name) as f:
        return f.read()


GOLDEN_EVAL = """[
   {
      "index": "7",
      "labels": [
         {
            "class": "2",
            "bbox": {
               "xmin": "0.1",
               "ymin": "12.0",
               "xmax": "30.5",
               "ymax": "1e-05"
            },
            "score": "0.875"
         }
      ]
   },
   {
      "index": "8",
      "labels": []
   }
]"""

GOLDEN_TRUTH = """[
   {
      "index": "7",
      "labels": [
         {
            "bbox_index": "0",
            "bbox": {
               "xmin": "0.10000000149011612",
               "ymin": "12.0",
               "xmax": "30.0",
               "ymax": "40.0"
            },
            "class": "2"
         },
         {
            "bbox_index": "1",
            "bbox": {
               "xmin": "-1.0",
               "ymin": "-1.0",
               "xmax": "-1.0",
               "ymax": "-1.0"
            },
            "class": "-1"
         }
      ]
   },
   {
      "index": "8",
      "labels": [
         {
            "bbox_index": "0",
            "bbox": {
               "xmin": "-1.0",
               "ymin": "-1.0",
               "xmax": "-1.0",
               "ymax": "-1.0"
            },
            "class": "-1"
         }
      ]
   }
]"""


def test_golden_files():
    p = bw.PostProcess()
    assert p.update(record([0.1, 12, 30.5, 1e-5], [2], [0.875]),
                    torch.tensor([[[0.1, 12, 30, 40, 2.7], [-1, -1, -1, -1, -1]]]), 7) is None
    p.update(empty_record(), torch.full((1, 1, 5), -1.0), 8)
    assert p.export() is None
    assert read(EVAL) == GOLDEN_EVAL and read(TRUTH) == GOLDEN_TRUTH
    with open(EVAL, "rb") as f:
        assert not f.read().endswith(b"\n")
    # The lists hold what the files show, and export leaves them as they are.
    assert json.loads(GOLDEN_EVAL) == p._result and json.loads(GOLDEN_TRUTH) == p._gt_label
    assert list(p._result[0]["labels"][0]) == ["class", "bbox", "score"]
    assert list(p._gt_label[0]["labels"][0]) == ["bbox_index", "bbox", "class"]


def test_export_before_any_update_writes_empty_arrays(capsys):
    bw.PostProcess().export()
    assert read(EVAL) == "[]" and read(TRUTH) == "[]" and capsys.readouterr().out == ""


def test_export_replaces_the_files_and_can_repeat():
    with open(EVAL, "w") as f:
        f.write("old content that is longer than the new one" * 10)
    p = bw.PostProcess()
    p.export()
    assert read(EVAL) == "[]"
    p.update(empty_record(), torch.full((1, 1, 5), -1.0), 0)
    p.export()
    p.export()
    assert json.loads(read(EVAL)) == [{"index": "0", "labels": []}]


def texts_of(values):
    return [str(v) for v in values]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_detection_texts_are_str_of_the_array_elements(dtype):
    rng = np.random.default_rng(5)
    # Magnitudes on both sides of the exponent-form limits (a float32's upper one is 1e6 from NumPy
    # 2.3 on), zeros, signs, and the specials.
    mags = 10.0 ** rng.uniform(-9, 20, 3000)
    values = np.concatenate([mags * rng.choice([-1, 1], 3000), [0.0, -0.0, 1e-4, 1e16, 9.9999e15, 1e-5,
                                                                123456789.0, 1e6, 999999.94, -1e6,
                                                                np.nan, np.inf, -np.inf]])
    values = values.astype(dtype)
    # A float32 nearest to 1e-4 lies below it: NumPy writes it in exponent form.
    values = np.concatenate([values, np.nextafter(values[:50], np.inf), np.nextafter(values[:50], -np.inf)])
    rois = np.resize(values, (len(values) // 4, 4)).astype(dtype)
    n = len(rois)
    scores = rng.permutation(values)[:n].astype(dtype)
    class_ids = rng.integers(-2**62, 2**62, n)
    p = bw.PostProcess()
    p.update({"rois": rois, "class_ids": class_ids, "scores": scores}, torch.zeros(1, 0, 5), 0)
    got = p._result[0]["labels"]
    assert [e["class"] for e in got] == texts_of(class_ids)
    assert [e["score"] for e in got] == texts_of(scores)
    for k, key in enumerate(["xmin", "ymin", "xmax", "ymax"]):
        assert [e["bbox"][key] for e in got] == texts_of(rois[:, k])
    assert "1e-04" in texts_of(values.astype(np.float32)) or dtype is np.float64


@pytest.mark.filterwarnings("ignore:overflow encountered")
@pytest.mark.parametrize("make", [
    lambda r: {k: v.tolist() for k, v in r.items()},                      # plain lists
    lambda r: {k: v.astype(np.float16) for k, v in r.items()},            # half precision
    lambda r: {**r, "rois": np.asfortranarray(r["rois"])[:, :4]},         # strided
    lambda r: {**r, "rois": np.hstack([r["rois"], r["rois"]])},           # wider rows: extra values ignored
    lambda r: {**r, "class_ids": r["class_ids"].astype(np.uint8)},
    lambda r: {**r, "class_ids": r["class_ids"].astype(np.float64)},
    lambda r: {**r, "class_ids": r["class_ids"].astype(">i8")},           # big-endian
    lambda r: {**r, "scores": np.array([True, False, True])},
    lambda r: {**r, "scores": np.concatenate([r["scores"], [0.5, 0.25]])},  # extra scores ignored
    lambda r: {**r, "class_ids": torch.tensor(r["class_ids"]), "scores": torch.tensor(r["scores"])},
])
def test_detection_texts_of_other_containers(make):
    base = record([[0.1, 2, 3, 4], [1e-7, 2.5, 1e17, -3], [5, 6, 7, 8]], [0, 1, 2], [0.3, 0.2, 0.1])
    rec = make(base)
    p = bw.PostProcess()
    p.update(rec, torch.zeros(1, 0, 5), 0)
    expected = []
    for idx in range(3):
        row = list(rec["rois"][idx])
        expected.append({"class": str(rec["class_ids"][idx]),
                         "bbox": dict(zip(["xmin", "ymin", "xmax", "ymax"], map(str, row[:4]))),
                         "score": str(rec["scores"][idx])})
    assert p._result[0]["labels"] == expected


@pytest.mark.parametrize("label, classes", [
    (torch.tensor([[[1.0, 2, 3, 4, 2.7], [1, 2, 3, 4, -1.0], [1, 2, 3, 4, -2.5]]]), ["2", "-1", "-2"]),
    (torch.tensor([[[1.0, 2, 3, 4, 5], [9, 9, 9, 9, 6]], [[0.0, 0, 0, 0, 7], [0, 0, 0, 0, 8]]]), ["5", "6"]),
    (torch.tensor([[[1.0, 2, 3, 4, 1e20]]], dtype=torch.float64), ["100000000000000000000"]),
])
def test_truth_classes_truncate_toward_zero_and_only_the_first_image_is_read(label, classes):
    p = bw.PostProcess()
    p.update(empty_record(), label, 0)
    assert [e["class"] for e in p._gt_label[0]["labels"]] == classes
    assert [e["bbox_index"] for e in p._gt_label[0]["labels"]] == [str(k) for k in range(len(classes))]


def test_truth_texts_are_str_of_tolist():
    rng = np.random.default_rng(2)
    for label in (torch.tensor(rng.normal(0, 1e3, (1, 40, 5)), dtype=torch.float32),
                  torch.tensor(rng.normal(0, 1e-6, (1, 40, 5)), dtype=torch.float64),
                  torch.tensor(rng.integers(-50, 50, (1, 40, 5))),
                  torch.tensor(rng.normal(0, 1e3, (1, 40, 5))).half()):
        p = bw.PostProcess()
        p.update(empty_record(), label, "x")
        rows = label[0].tolist()
        got = p._gt_label[0]["labels"]
        assert [[e["bbox"][k] for k in ("xmin", "ymin", "xmax", "ymax")] for e in got] == \
            [[str(v) for v in row[:4]] for row in rows]
        assert [e["class"] for e in got] == [str(int(float(row[4]))) for row in rows]


AWKWARD_FLOATS = [0.1, 1e16, 1e-7, -0.0, 5e-324, float("inf"), float("nan"), 1.0, 123456789012345678.0,
                  -float("inf"), 9999999999999998.0, 1e-4, 0.0001234, 1e22, 2.2250738585072014e-308, -1.5e300]


def test_truth_float_texts_are_the_interpreters_repr():
    label = torch.tensor([[[v, v, v, v, 1.0] for v in AWKWARD_FLOATS]], dtype=torch.float64)
    p = bw.PostProcess()
    p.update(empty_record(), label, 0)
    for v, entry in zip(AWKWARD_FLOATS, p._gt_label[0]["labels"]):
        texts = list(entry["bbox"].values())
        assert texts == [repr(v)] * 4
        back = float(texts[0])  # and the text reads back to the same double
        assert (back != back and v != v) or (back == v and np.signbit(back) == np.signbit(v))


@pytest.mark.parametrize("index", [3, "img_é", 'a"b\\c\n\t\x01\x7f', "\U0001F600", 2.5, None, np.int64(4)])
def test_index_texts_and_escapes_match_json(index):
    p = bw.PostProcess()
    p.update(record([1, 2, 3, 4], [0], [0.5]), torch.tensor([[[1.0, 2, 3, 4, 0]]]), index)
    p.update(empty_record(), torch.tensor([[[1.0, 2, 3, 4, 0]]]), index)
    p.export()
    assert p._result[0]["index"] == str(index)
    assert read(EVAL) == json.dumps(p._result, indent=3) and read(TRUTH) == json.dumps(p._gt_label, indent=3)
    read(EVAL).encode("ascii")


def test_entries_the_application_changed_are_written_as_json_writes_them():
    p = bw.PostProcess()
    p.update(record([1, 2, 3, 4], [0], [0.5]), torch.tensor([[[1.0, 2, 3, 4, 0]]]), 0)
    p._result[0]["labels"][0]["score"] = 0.5  # a number
    p._result.append((1, None, True, {3: [1.5]}))  # a tuple, literals and a non-text key
    p._gt_label.append({"index": "1", "labels": []})
    p.export()
    assert read(EVAL) == json.dumps(p._result, indent=3)
    cyclic = bw.PostProcess()
    cyclic._result.append(cyclic._result)
    with pytest.raises(ValueError, match="Circular reference"):
        cyclic.export()


def test_deeply_nested_entries_fail_as_json_fails():
    p = bw.PostProcess()
    deep = []
    for _ in range(5000):
        deep = [deep]
    p._result.append(deep)
    with pytest.raises(RecursionError):
        p.export()


def test_a_rebound_json_module_writes_the_files(monkeypatch):
    calls = []

    class Writer:
        @staticmethod
        def dump(obj, f, indent=None):
            calls.append(indent)
            f.write("custom")
    monkeypatch.setattr(bw, "json", Writer)
    bw.PostProcess().export()
    assert calls == [3, 3] and read(EVAL) == "custom" and read(TRUTH) == "custom"


def test_same_index_twice_gives_two_entries():
    p = bw.PostProcess()
    for _ in range(2):
        p.update(empty_record(), torch.full((1, 1, 5), -1.0), 4)
    assert [e["index"] for e in p._result] == ["4", "4"] == [e["index"] for e in p._gt_label]


# ----------------------------------------------------------------------------------------
# Failures: nothing half-appended, exits that report failure
# ----------------------------------------------------------------------------------------
def filled():
    p = bw.PostProcess()
    p.update(record([1, 2, 3, 4], [1], [0.5]), torch.tensor([[[1.0, 2, 3, 4, 1]]]), 0)
    return p


def lengths(p):
    return len(p._result), len(p._gt_label)


@pytest.mark.parametrize("post_pred, label, error", [
    (record([[1, 2, 3, 4]] * 3, [0, 1, 2], [0.5, 0.5]), torch.zeros(1, 1, 5), IndexError),  # two scores
    ({"rois": np.zeros((1, 3)), "class_ids": [0], "scores": [0.1]}, torch.zeros(1, 1, 5), IndexError),
    ({"rois": np.zeros((1, 4)), "scores": [0.1]}, torch.zeros(1, 1, 5), KeyError),
    # The ground-truth half fails after the detection entry is built: neither list grows.
    (record([1, 2, 3, 4], [0], [0.5]), torch.zeros(1, 1, 4), IndexError),
    (record([1, 2, 3, 4], [0], [0.5]), torch.tensor([[[1.0, 2, 3, 4, float("nan")]]]), ValueError),
    (record([1, 2, 3, 4], [0], [0.5]), torch.tensor([[[1.0, 2, 3, 4, float("inf")]]]), OverflowError),
    (record([1, 2, 3, 4], [0], [0.5]), torch.zeros(0, 1, 5), IndexError),
    (record([1, 2, 3, 4], [0], [0.5]), torch.zeros(1, 3), TypeError),
])
def test_a_failing_update_changes_neither_list(post_pred, label, error):
    p = filled()
    with pytest.raises(error):
        p.update(post_pred, label, 1)
    assert lengths(p) == (1, 1)
    p.export()
    assert len(json.loads(read(EVAL))) == len(json.loads(read(TRUTH))) == 1


def test_count_mismatch_prints_and_exits_with_failure(capsys, monkeypatch):
    stdin = io.StringIO("still open")
    monkeypatch.setattr(sys, "stdin", stdin)
    p = filled()
    with pytest.raises(SystemExit) as e:
        p.update(record([[1, 2, 3, 4]] * 3, [0, 1], [0.1, 0.2, 0.3]), torch.zeros(1, 1, 5), 1)
    assert e.value.code == 1
    assert capsys.readouterr().out == "ERROR ----------------------\n"
    assert lengths(p) == (1, 1) and not stdin.closed and sys.stdin is stdin


def test_export_of_unpaired_lists_writes_both_files_then_exits(capsys, monkeypatch):
    stdin = io.StringIO("")
    monkeypatch.setattr(sys, "stdin", stdin)
    p = filled()
    p._result.append({"index": "9", "labels": []})
    with pytest.raises(SystemExit) as e:
        p.export()
    assert e.value.code == 1 and capsys.readouterr().out == "ERROR\n" and not stdin.closed
    assert len(json.loads(read(EVAL))) == 2 and len(json.loads(read(TRUTH))) == 1


def test_a_file_that_cannot_be_written(tmp_path):
    (tmp_path / TRUTH).mkdir()
    p = filled()
    with pytest.raises(IsADirectoryError):
        p.export()
    assert json.loads(read(EVAL)) == p._result  # the first file was written in full


@pytest.mark.parametrize("call", [
    lambda p: p.update({}, torch.zeros(1, 1, 5)),
    lambda p: p.update({}, torch.zeros(1, 1, 5), 0, 1),
    lambda p: p.update(post_pred={}, label=None, index=0),
    lambda p: p.export(1),
])
def test_wrong_arguments(call):
    with pytest.raises(TypeError):
        call(bw.PostProcess())


def test_methods_in_order():
    assert [k for k in vars(bw.PostProcess) if not k.startswith("__") or k == "__init__"] == \
        ["__init__", "update", "export", "calculate_stat_result"]
    assert bw.PostProcess.update.__qualname__ == "PostProcess.update"
    import inspect
    assert str(inspect.signature(bw.PostProcess.update)) == "(self, post_pred, label, i)"
