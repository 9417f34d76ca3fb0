"""The detection module's set-up: names, signatures, shared instances, call-time binding."""
import importlib
import inspect
import subprocess
import sys

import pytest
import torch

from wendrel_utils import boxwright as bw

LIBRARIES = {"gc": "gc", "cv2": "cv2", "json": "json", "traceback": "traceback", "np": "numpy",
             "A": "albumentations", "torch": "torch", "nn": "torch.nn", "F": "torch.nn.functional"}

FUNCTIONS = [
    ("get_meta", "(image)", None),
    ("collater", "(data)", None),
    ("calc_iou_loss", "(a, b)", None),
    ("topk_l2_distance", "(anchor, gt, topk=9)", (9,)),
    ("get_adaptive_pos_index", "(anchors, gt, num_per_pyramid, topk=9)", (9,)),
    ("ATSS", "(anchors, gt, num_per_pyramid, topk=9)", (9,)),
    ("__criterion", "(pred, label, **kwargs)", None),
    ("postprocess", "(image, pred, threshold_cfd, threshold_iou, meta, debug)", None),
]

METHODS = [
    ("Adjust", "meta_transform", "(image, bboxes, meta)"),  # bound to the class
    ("BBoxTransform", "forward", "(self, anchors, regression)"),
    ("ClipBoxes", "__init__", "(self)"),
    ("ClipBoxes", "forward", "(self, boxes, img)"),
    ("Criterion", "__init__", "(self)"),
    ("Criterion", "forward", "(self, classifications, regressions, anchors, annotations, **kwargs)"),
]

# Names that later steps of the same set-up add (evaluation, active learning).
LATER = {"is_overlapped", "calc_area", "calc_inter", "calc_union", "calc_iou", "CalculateAveragePrecision",
         "ElevenPointInterpolatedAP", "calc_map", "metric", "Metric", "webcolors", "STANDARD_COLORS",
         "from_colorname_to_bgr", "standard_to_bgr", "get_index_label", "color_list", "plot_one_box",
         "overwrite_results", "PostProcess", "_learning_loss", "CFD", "CFDExt", "BaseAL"}
OWN = set(LIBRARIES) | {"ExifTags", "Counter", "batched_nms", "MeanAveragePrecision", "Adjust", "BBoxTransform",
                        "ClipBoxes", "regressBoxes", "clipBoxes", "Criterion", "criterion"} | {f[0] for f in FUNCTIONS}


def test_libraries_are_bound_under_their_short_names():
    for short, name in LIBRARIES.items():
        assert getattr(bw, short) is importlib.import_module(name)
    from collections import Counter
    from PIL import ExifTags
    from torchmetrics.detection.mean_ap import MeanAveragePrecision
    from torchvision.ops.boxes import batched_nms
    assert (bw.ExifTags, bw.Counter, bw.batched_nms, bw.MeanAveragePrecision) == (
        ExifTags, Counter, batched_nms, MeanAveragePrecision)


def test_namespace_holds_only_the_module_names():
    public = {k for k in vars(bw) if not (k.startswith("__") and k.endswith("__"))}
    assert OWN <= public
    assert public - OWN <= LATER
    names = [k for k in vars(bw) if k in OWN]
    assert names.index("regressBoxes") > names.index("ClipBoxes") > names.index("BBoxTransform")
    assert names.index("criterion") > names.index("Criterion") > names.index("ATSS")


@pytest.mark.parametrize("name, signature, defaults", FUNCTIONS)
def test_function_signatures(name, signature, defaults):
    f = getattr(bw, name)
    assert str(inspect.signature(f)) == signature
    assert f.__defaults__ == defaults
    assert (f.__module__, f.__name__, f.__qualname__) == ("boxwright", name, name)


@pytest.mark.parametrize("cls, method, signature", METHODS)
def test_method_signatures(cls, method, signature):
    owner = getattr(bw, cls)
    m = getattr(owner, method)
    assert str(inspect.signature(m)) == signature
    assert m.__qualname__ == f"{cls}.{method}" and m.__module__ == "boxwright"
    assert owner.__module__ == "boxwright" and owner.__qualname__ == cls


def test_class_bases_and_kinds():
    assert bw.Adjust.__bases__ == (object,)
    assert isinstance(inspect.getattr_static(bw.Adjust, "meta_transform"), classmethod)
    for cls in (bw.BBoxTransform, bw.ClipBoxes, bw.Criterion):
        assert cls.__bases__ == (torch.nn.Module,)
    assert "__init__" not in vars(bw.BBoxTransform)
    doc = bw.BBoxTransform.forward.__doc__
    assert "anchors: [batchsize, boxes, (y1, x1, y2, x2)]" in doc
    assert "regression: [batchsize, boxes, (dy, dx, dh, dw)]" in doc and "Returns:" in doc


def test_shared_instances_are_parameterless_training_modules():
    for name, cls in (("regressBoxes", bw.BBoxTransform), ("clipBoxes", bw.ClipBoxes),
                      ("criterion", bw.Criterion)):
        obj = getattr(bw, name)
        assert type(obj) is cls and isinstance(obj, torch.nn.Module)
        assert obj.training and list(obj.parameters()) == [] and list(obj.buffers()) == []
    assert bw.criterion is not bw.Criterion and bw.clipBoxes is not bw.ClipBoxes


def test_reload_and_reimport_keep_the_shared_instances():
    before = (bw.regressBoxes, bw.clipBoxes, bw.criterion, bw.Adjust.rot90)
    again = importlib.reload(bw)
    from wendrel_utils import boxwright as third
    assert again is bw is third
    assert (bw.regressBoxes, bw.clipBoxes, bw.criterion, bw.Adjust.rot90) == before
    assert all(a is b for a, b in zip(before, (bw.regressBoxes, bw.clipBoxes, bw.criterion, bw.Adjust.rot90)))


def test_fresh_interpreter_imports_without_torch_first():
    code = "import wendrel_utils.boxwright as b; print(type(b.criterion).__name__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "Criterion"


def _pred():
    return [torch.zeros(1, 1, 4), torch.tensor([[[0.9]]]), torch.tensor([[[0.0, 0.0, 10.0, 10.0]]]), []]


def test_criterion_entry_reads_the_instance_at_call_time(monkeypatch):
    seen = []

    def stub(cls, reg, anchors, label, **kw):
        seen.append(kw)
        return torch.tensor([1.0]), torch.tensor([2.0])

    monkeypatch.setattr(bw, "criterion", stub)
    assert bw.__criterion(_pred(), torch.zeros(1, 1, 5), flag=1).tolist() == [3.0]
    assert seen == [{"flag": 1}]
    monkeypatch.delattr(bw, "criterion")
    with pytest.raises(NameError, match="criterion"):
        bw.__criterion(_pred(), torch.zeros(1, 1, 5))


@pytest.mark.parametrize("name", ["regressBoxes", "clipBoxes", "batched_nms", "torch", "np", "gc"])
def test_postprocess_needs_its_names_at_call_time(monkeypatch, name):
    pred = [torch.zeros(1, 1, 4), torch.tensor([[[0.1]]]), torch.tensor([[[0.0, 0.0, 10.0, 10.0]]]), []]
    monkeypatch.delattr(bw, name)
    with pytest.raises(NameError, match=name):
        # a threshold that leaves an empty record, so that `np` is reached as well
        bw.postprocess(torch.zeros(1, 3, 20, 20), pred, 0.5, 0.5, None, None)


def test_postprocess_uses_rebound_helpers(monkeypatch):
    calls = []
    real_nms = bw.batched_nms

    def decode(anchors, regression):
        calls.append("decode")
        return anchors.clone() + 1

    def nms(boxes, scores, classes, iou_threshold):
        calls.append(("nms", iou_threshold))
        return real_nms(boxes, scores, classes, iou_threshold=iou_threshold)

    monkeypatch.setattr(bw, "regressBoxes", decode)
    monkeypatch.setattr(bw, "batched_nms", nms)
    (record,) = bw.postprocess(torch.zeros(1, 3, 20, 20), _pred(), 0.5, 0.25, None, None)
    assert calls == ["decode", ("nms", 0.25)]
    assert record["rois"].tolist() == [[1.0, 1.0, 11.0, 11.0]]


@pytest.mark.parametrize("module, name", [("torchvision.ops.boxes", "batched_nms"),
                                          ("torchmetrics.detection.mean_ap", "MeanAveragePrecision")])
def test_a_library_without_a_taken_name_fails_the_import(module, name):
    code = (f"import sys, types, importlib; importlib.import_module({module!r}); "
            f"m = types.ModuleType({module!r}); sys.modules[{module!r}] = m\n"
            "try:\n    import wendrel_utils.boxwright\nexcept ImportError as e:\n"
            "    print(type(e).__name__, e, e.__cause__)\n"
            f"del sys.modules[{module!r}]\n"
            "import wendrel_utils.boxwright as bw\nprint('again', len(bw.color_list))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    # The step's own error reaches the importer unchanged, and a later import sets up anew.
    first, again = out.stdout.splitlines()[-2:]
    assert first.startswith(f"ImportError cannot import name '{name}' from '{module}'")
    assert first.endswith(" None")
    assert again == "again 89"
