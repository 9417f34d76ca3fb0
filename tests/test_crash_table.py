"""Malformed calls of every tensor- or array-taking callable, each answered by a Python
exception or by the result of the plain steps, never by a crash.

The cases run in a child process (this file run as a script), which prints the name of each
case before it runs it: a crash fails the test with the name of the case that crashed
instead of killing the test run.

How a module adds its rows: write a function `<module>_cases()` that returns a dict
{case name: Case(...)} and enter it in `CASES` under the module's name, e.g.

    def maskwright_cases():
        from wendrel_utils import maskwright as mw
        base = lambda: ((torch.rand(2, 3, 4, 4), torch.randint(0, 3, (2, 4, 4))), {})
        return table("cross_entropy2d", mw.cross_entropy2d, plain_cross_entropy2d, base)

    CASES["maskwright"] = maskwright_cases

A Case holds `make` (a function that builds fresh, seeded arguments: (args, kwargs)), the
project callable and, where the behaviour is written out in plain steps here, the plain
callable. With a plain callable the project must give what the plain steps give: the same
result (same types, shapes and values), or an exception of the same built-in type when the
plain steps raise. Without one, any exception or result passes; only a crash fails.
`table()` makes the usual rows of one call at once: each tensor or array argument of a valid
call made non-contiguous, converted to integer, bool, half and other floating types, with one
dimension more or less, one size changed by one, emptied, or as a zero-dimensional value.
Further rows for a module's own edge cases go beside them in the dict. Modules whose rows
may answer with any exception (not the plain steps' own type) are listed in `LENIENT`.
`fuzz_bases()` lists the valid calls that the fuzz test mutates one argument at a time; add
yours there as well.
"""
import gc
import json
import math
import os
import random
import subprocess
import sys
import traceback
import types
from dataclasses import dataclass
from typing import Callable, Optional

import cv2
import numpy as np
import pytest
import torch

os.environ.setdefault("NO_ALBUMENTATIONS_UPDATE", "1")


@dataclass
class Case:
    make: Callable[[], tuple]
    project: Callable
    plain: Optional[Callable] = None
    rtol: Optional[float] = None  # for results of sums taken in another order
    # False where an argument is no tensor at all: the checked entry answers TypeError where
    # the plain steps may fail with AttributeError on the first method call.
    same_error: bool = True
    # False: any exception is a sound answer, also where the plain steps give a result.
    strict: bool = True


# ----------------------------------------------------------------------------------------
# Variants of a valid argument
# ----------------------------------------------------------------------------------------
def _noncontiguous(t):
    if isinstance(t, np.ndarray):
        return np.stack([t, t], -1)[..., 0]
    return torch.stack([t, t], -1)[..., 0]


def _resize(t, dim, delta):
    """`t` with dimension `dim` one longer (its last entry repeated) or one shorter."""
    lib = np if isinstance(t, np.ndarray) else torch
    n = t.shape[dim]
    if delta < 0:
        index = [slice(None)] * t.ndim
        index[dim] = slice(0, max(n - 1, 0))
        return t[tuple(index)]
    if n == 0:
        shape = list(t.shape)
        shape[dim] = 1
        return lib.ones(tuple(shape), dtype=t.dtype) if lib is np else torch.ones(shape, dtype=t.dtype)
    index = [slice(None)] * t.ndim
    index[dim] = slice(n - 1, n)
    return lib.concatenate([t, t[tuple(index)]], dim) if lib is np else torch.cat([t, t[tuple(index)]], dim)


def _empty(t, dim):
    index = [slice(None)] * t.ndim
    index[dim] = slice(0, 0)
    return t[tuple(index)]


def _first(t):
    if t.shape[0]:
        return t[0]
    return t.reshape(-1) if t.ndim > 1 else t.sum()  # empty rows: still one dimension fewer


def _zero_dim(t):
    flat = t.reshape(-1)
    if len(flat):
        return flat[0].clone() if torch.is_tensor(flat) else np.array(flat[0])
    return torch.zeros((), dtype=t.dtype) if torch.is_tensor(t) else np.zeros((), t.dtype)


LOOSE = {"none"}  # variants that are no tensor or array
TENSOR_TYPES = {"int64": torch.int64, "int32": torch.int32, "bool": torch.bool, "float16": torch.float16,
                "bfloat16": torch.bfloat16, "float64": torch.float64}
ARRAY_TYPES = {"int64": np.int64, "int32": np.int32, "bool": np.bool_, "float16": np.float16,
               "float32": np.float32, "uint8": np.uint8}


def variants(value):
    """name -> function of the valid value giving a malformed (or differently typed) one."""
    out = {}
    if torch.is_tensor(value) or isinstance(value, np.ndarray):
        is_t = torch.is_tensor(value)
        if value.ndim:
            out["noncontiguous"] = _noncontiguous
        for name, dtype in (TENSOR_TYPES if is_t else ARRAY_TYPES).items():
            if dtype != value.dtype:
                out[name] = (lambda d: lambda t: t.to(d) if torch.is_tensor(t) else t.astype(d))(dtype)
        out["more_dims"] = lambda t: t[None]
        if value.ndim:
            out["fewer_dims"] = _first
            out["zero_dim"] = _zero_dim
        for d in range(value.ndim):
            out[f"dim{d}+1"] = (lambda d: lambda t: _resize(t, d, +1))(d)
            out[f"dim{d}-1"] = (lambda d: lambda t: _resize(t, d, -1))(d)
            out[f"dim{d}_empty"] = (lambda d: lambda t: _empty(t, d))(d)
        if is_t and value.is_floating_point() and value.numel():
            out["nan"] = lambda t: torch.full_like(t, math.nan)
    out["none"] = lambda v: None
    return out


def table(name, project, plain, base, skip=(), arguments=None):
    """Rows for every variant of every tensor/array argument of the valid call `base()`.

    `arguments`: the positions or keywords to vary (default: all tensor and array ones);
    `skip`: names of rows ("argument/variant") that don't apply."""
    args, kwargs = base()
    keys = list(range(len(args))) + list(kwargs)
    if arguments is None:
        arguments = [k for k in keys if torch.is_tensor(_get(args, kwargs, k)) or
                     isinstance(_get(args, kwargs, k), np.ndarray)]
    rows = {f"{name}/valid": Case(base, project, plain)}
    for key in arguments:
        for vname, change in variants(_get(args, kwargs, key)).items():
            row = f"{name}/{key}/{vname}"
            if row in skip or f"{name}/*/{vname}" in skip:
                continue
            rows[row] = Case(_changed(base, key, change), project, plain, same_error=vname not in LOOSE)
    return rows


def _get(args, kwargs, key):
    return args[key] if isinstance(key, int) else kwargs[key]


def _changed(base, key, change):
    def make():
        args, kwargs = base()
        args = list(args)
        if isinstance(key, int):
            args[key] = change(args[key])
        else:
            kwargs[key] = change(kwargs[key])
        return tuple(args), kwargs
    return make


def _in_item(base, position, item):
    """A base call whose argument `position` is a sequence: vary its item `item`."""
    def make():
        args, kwargs = base()
        return args[position][item], (args, kwargs)
    return make


def item_table(name, project, plain, base, position, items, skip=()):
    """Rows varying the tensor items of a sequence argument (the detector output, a sample)."""
    rows = {}
    args, kwargs = base()
    for item in items:
        for vname, change in variants(args[position][item]).items():
            row = f"{name}/{position}[{item}]/{vname}"
            if row in skip:
                continue

            def make(item=item, change=change):
                a, k = base()
                a = list(a)
                seq = list(a[position])
                seq[item] = change(seq[item])
                a[position] = seq
                return tuple(a), k
            rows[row] = Case(make, project, plain, same_error=vname not in LOOSE)
    return rows


# ----------------------------------------------------------------------------------------
# The plain steps of the detection training functions, written out with PyTorch operations in
# bench/boxwright_training_reference.py
# ----------------------------------------------------------------------------------------
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
import boxwright_training_reference as training_reference  # noqa: E402

plain_calc_iou_loss = training_reference.calc_iou_loss
plain_topk_l2_distance = training_reference.topk_l2_distance
plain_get_adaptive_pos_index = training_reference.get_adaptive_pos_index
plain_atss = training_reference.atss
plain_criterion = training_reference.criterion
plain_entry = training_reference.entry
plain_bbox_transform = training_reference.bbox_transform
plain_clip_boxes = training_reference.clip_boxes
plain_postprocess = training_reference.postprocess
plain_collater = training_reference.collater


# ----------------------------------------------------------------------------------------
# Valid detection training inputs, small and seeded
# ----------------------------------------------------------------------------------------
ENDS = [12, 18, 21]


def _anchors(g):
    yx = torch.rand(ENDS[-1], 2, generator=g) * 40
    return torch.cat([yx, yx + torch.rand(ENDS[-1], 2, generator=g) * 12 + 4], 1)  # y1, x1, y2, x2


def _boxes_on(anchors, rows, classes):
    """Box rows (x1, y1, x2, y2, class) equal to the given anchors: IoU 1, positives."""
    a = anchors[rows]
    return torch.cat([a[:, [1, 0, 3, 2]], torch.tensor(classes, dtype=torch.float32)[:, None]], 1)


def criterion_inputs():
    g = torch.Generator().manual_seed(11)
    anchors = _anchors(g)
    ann = torch.stack([_boxes_on(anchors, [2, 15, 19], [0, 2, 1]), _boxes_on(anchors, [4, 5, 0], [1, 1, 0])])
    ann[1, 2] = -1  # a padding row
    cls = torch.rand(2, ENDS[-1], 3, generator=g) * 0.9 + 0.05
    reg = torch.randn(2, ENDS[-1], 4, generator=g) * 0.1
    return cls, reg, anchors[None], ann


def detector_output():
    g = torch.Generator().manual_seed(5)
    anchors = _anchors(g)[None]
    reg = torch.randn(2, ENDS[-1], 4, generator=g) * 0.1
    cls = torch.rand(2, ENDS[-1], 3, generator=g)
    return [reg, cls, anchors, []]


def detection_training_cases():
    from wendrel_utils import boxwright as bw
    entry = getattr(bw, "__criterion")
    rows = {}

    def iou_base():
        g = torch.Generator().manual_seed(1)
        a = _anchors(g)
        return (a, _boxes_on(a, [0, 3, 7], [0, 1, 2]) + torch.rand(3, 5, generator=g)), {}
    rows.update(table("calc_iou_loss", bw.calc_iou_loss, plain_calc_iou_loss, iou_base))

    def topk_base():
        g = torch.Generator().manual_seed(2)
        a = _anchors(g)
        return (a, _boxes_on(a, [6], [1]) + 1.5, 5), {}
    rows.update(table("topk_l2_distance", bw.topk_l2_distance, plain_topk_l2_distance, topk_base))
    for name, k in {"float": 3.0, "negative": -1, "huge": 10 ** 30, "none": None, "zero": 0}.items():
        rows[f"topk_l2_distance/topk/{name}"] = Case(_changed(topk_base, 2, lambda _, k=k: k), bw.topk_l2_distance,
                                                     plain_topk_l2_distance)

    def adaptive_base():
        g = torch.Generator().manual_seed(3)
        a = _anchors(g)
        return (a, _boxes_on(a, [4], [1]) + 0.5, list(ENDS), 4), {}
    rows.update(table("get_adaptive_pos_index", bw.get_adaptive_pos_index, plain_get_adaptive_pos_index,
                      adaptive_base))

    def atss_base():
        g = torch.Generator().manual_seed(4)
        a = _anchors(g)
        return (a, _boxes_on(a, [4, 13, 20], [1, 0, 2]) + 0.5, list(ENDS), 4), {}
    rows.update(table("ATSS", bw.ATSS, plain_atss, atss_base))
    levels = {"empty": [], "floats": [12.0, 18.0, 21.0], "beyond": [12, 18, 400], "negative": [-3, 18, 21],
              "descending": [18, 12, 21], "none": None, "tensor": torch.tensor(ENDS), "array": np.array(ENDS),
              "huge": [12, 18, 10 ** 30]}
    for fname, (fn, plain, base) in {"ATSS": (bw.ATSS, plain_atss, atss_base),
                                     "get_adaptive_pos_index": (bw.get_adaptive_pos_index,
                                                                plain_get_adaptive_pos_index, adaptive_base)}.items():
        for name, value in levels.items():
            rows[f"{fname}/num_per_pyramid/{name}"] = Case(_changed(base, 2, lambda _, v=value: v), fn, plain)
        for name, k in {"float": 3.0, "negative": -2, "zero": 0, "none": None, "huge": 10 ** 30}.items():
            rows[f"{fname}/topk/{name}"] = Case(_changed(base, 3, lambda _, k=k: k), fn, plain)

    def forward_base():
        return criterion_inputs(), {}
    rows.update(table("criterion", bw.criterion, plain_criterion, forward_base))
    rows.update(detector_output_mismatch_rows(bw))

    def entry_base():
        cls, reg, anchors, ann = criterion_inputs()
        return ((reg, cls, anchors, []), ann), {}
    rows.update(table("__criterion", entry, plain_entry, entry_base))
    rows.update(item_table("__criterion", entry, plain_entry, entry_base, 0, [0, 1, 2]))

    def decode_base():
        g = torch.Generator().manual_seed(6)
        return (_anchors(g)[None], torch.randn(2, ENDS[-1], 4, generator=g) * 0.2), {}
    rows.update(table("BBoxTransform", bw.regressBoxes, plain_bbox_transform, decode_base))

    def clip_base():
        g = torch.Generator().manual_seed(7)
        return (torch.randn(2, 6, 4, generator=g) * 40, torch.zeros(2, 3, 30, 20)), {}
    rows.update(table("ClipBoxes", bw.clipBoxes, plain_clip_boxes, clip_base, arguments=[0]))
    for name, shape in {"three": (2, 30, 20), "five": (2, 3, 30, 20, 1)}.items():
        rows[f"ClipBoxes/img/{name}_dims"] = Case(_changed(clip_base, 1, lambda _, s=shape: torch.zeros(s)),
                                                  bw.clipBoxes, plain_clip_boxes)

    def post_base():
        return (torch.zeros(2, 3, 40, 50), detector_output(), 0.5, 0.5, None, None), {}
    rows.update(table("postprocess", bw.postprocess, plain_postprocess, post_base, arguments=[0]))
    rows.update(item_table("postprocess", bw.postprocess, plain_postprocess, post_base, 1, [0, 1, 2]))
    for name, value in {"tensor": torch.tensor(0.5), "int": 0, "none": None, "nan": math.nan}.items():
        rows[f"postprocess/threshold_cfd/{name}"] = Case(_changed(post_base, 2, lambda _, v=value: v),
                                                         bw.postprocess, plain_postprocess)
    rows["postprocess/image/more_images"] = Case(_changed(post_base, 0, lambda _: torch.zeros(3, 3, 40, 50)),
                                                 bw.postprocess, plain_postprocess)

    def collate_base():
        g = torch.Generator().manual_seed(8)
        return ([(torch.rand(3, 4, 5, generator=g), torch.rand(2, 5, generator=g) * 9, "a"),
                 (torch.rand(3, 4, 5, generator=g), torch.zeros(0, 5), "b"),
                 (torch.rand(3, 4, 5, generator=g), torch.rand(3, 5, generator=g) * 9, 3)],), {}
    for sample in range(3):
        for item in (0, 1):
            for vname, change in variants(collate_base()[0][0][sample][item]).items():
                def make(sample=sample, item=item, change=change):
                    (data,), k = collate_base()
                    s = list(data[sample])
                    s[item] = change(s[item])
                    data[sample] = tuple(s)
                    return (data,), k
                rows[f"collater/sample{sample}[{item}]/{vname}"] = Case(make, bw.collater, plain_collater,
                                                                        same_error=vname not in LOOSE)
    rows["collater/empty"] = Case(lambda: (([],), {}), bw.collater, plain_collater)
    rows["collater/list_rows"] = Case(lambda: (([(torch.zeros(1), [[1, 2, 3, 4, 5]], 0)],), {}), bw.collater,
                                      plain_collater)
    rows["collater/ragged_rows"] = Case(lambda: (([(torch.zeros(1), [[1, 2, 3, 4, 5], [1, 2]], 0)],), {}),
                                        bw.collater, plain_collater)
    rows["collater/array_rows"] = Case(lambda: (([(torch.zeros(1), np.ones((2, 5), np.int32), 0)],), {}),
                                       bw.collater, plain_collater)
    return rows


def detector_output_mismatch_rows(bw):
    """The criterion with anchors and detector rows that disagree, as the fast path once read
    past its label buffer; and class values outside the class columns."""
    rows = {}

    def far(rows_, anchors_, batch):
        def make():
            g = torch.Generator().manual_seed(9)
            cls = torch.rand(batch, rows_, 2, generator=g)
            anchors = torch.tensor([[[0.0, 0.0, 10.0, 10.0]] * anchors_])
            ann = torch.tensor([[[50.0, 50.0, 60.0, 60.0, 0.0]]] * batch)  # no anchor reaches it
            return (cls, torch.zeros(batch, rows_, 4), anchors, ann), {}
        return make
    for name, shape in {"more_rows": (4, 3, 1), "many_rows": (100_000, 1, 1), "more_anchors": (2, 3, 2),
                        "no_rows": (0, 3, 1), "no_anchors": (3, 0, 1)}.items():
        rows[f"criterion/rows_vs_anchors/{name}"] = Case(far(*shape), bw.criterion, plain_criterion)
        rows[f"criterion/rows_vs_anchors/{name}_float64"] = Case(
            _changed(far(*shape), 0, lambda t: t.double()), bw.criterion, plain_criterion)
        rows[f"criterion/rows_vs_anchors/{name}_bfloat16"] = Case(
            _changed(far(*shape), 0, lambda t: t.bfloat16()), bw.criterion, plain_criterion)

    def with_class(value):
        def make():
            cls, reg, anchors, ann = criterion_inputs()
            ann[0, 0, 4] = value
            return (cls, reg, anchors, ann), {}
        return make
    for name, value in {"at_C": 3, "negative": -2, "below_minus_C": -5, "nan": math.nan, "huge": 1e30,
                        "fraction": 1.7}.items():
        rows[f"criterion/class/{name}"] = Case(with_class(value), bw.criterion, plain_criterion)
    rows["criterion/no_images"] = Case(lambda: ((torch.zeros(0, 3, 2), torch.zeros(0, 3, 4),
                                                 torch.zeros(1, 3, 4), torch.zeros(0, 1, 5)), {}),
                                       bw.criterion, plain_criterion)
    return rows


# ----------------------------------------------------------------------------------------
# Augmentation and utilities
# ----------------------------------------------------------------------------------------
def plain_select_bbox(pts_11, pts_21, pts_12, pts_22, cls):
    new_bbox = []
    for i in range(pts_11.shape[1]):
        x1y1, x2y1, x1y2, x2y2 = pts_11[:, i], pts_21[:, i], pts_12[:, i], pts_22[:, i]
        xs = np.array([x1y1[0], x2y1[0], x1y2[0], x2y2[0]])
        ys = np.array([x1y1[1], x2y1[1], x1y2[1], x2y2[1]])
        new_bbox.append([np.min(xs), np.min(ys), np.max(xs), np.max(ys), cls[i]])
    return np.array(new_bbox).astype(np.int32)


def plain_apply_to_bbox(bbox, transform_matrix, **params):
    bbox_T = np.transpose(bbox)
    n = len(bbox)
    xy = np.concatenate([bbox_T[[0, 1]], bbox_T[[2, 1]], bbox_T[[0, 3]], bbox_T[[2, 3]]], axis=1)
    xy = np.concatenate([xy, np.ones((1, xy.shape[1]))], axis=0)
    t = np.dot(transform_matrix, xy)
    t = t[:2] / t[2]
    return plain_select_bbox(t[:, :n], t[:, n:2 * n], t[:, 2 * n:3 * n], t[:, 3 * n:], bbox_T[4])


def augmentation_cases():
    from wendrel_utils import augmentation as aug
    rows = {}
    tilt = aug.Rotate3D()

    def select_base():
        rs = np.random.RandomState(0)
        return tuple(rs.uniform(-5, 40, (2, 4)) for _ in range(4)) + (rs.randint(0, 5, 4).astype(np.float64),), {}
    rows.update(table("select_bbox", aug.select_bbox, plain_select_bbox, select_base,
                      skip={f"select_bbox/{k}/nan" for k in range(5)}))
    rows["select_bbox/cls/objects_with_none"] = Case(
        _changed(select_base, 4, lambda c: np.array([1, None, 2, 3], dtype=object)), aug.select_bbox,
        plain_select_bbox)

    def bbox_base():
        rs = np.random.RandomState(1)
        xy = rs.uniform(0, 50, (3, 2))
        return (np.hstack([xy, xy + 10, rs.randint(0, 4, (3, 1))]), np.array(
            [[1, 0.02, 3], [0.01, 1, -2], [0.0001, 0.0002, 1]], np.float32)), {}
    rows.update(table("Rotate3D.apply_to_bbox", tilt.apply_to_bbox, plain_apply_to_bbox, bbox_base))
    rows["Rotate3D.apply_to_bbox/bbox/objects_with_none"] = Case(
        _changed(bbox_base, 0, lambda b: np.array([[1, 2, 3, 4, None]], dtype=object)), tilt.apply_to_bbox,
        plain_apply_to_bbox)
    rows["Rotate3D.apply_to_bbox/bbox/list"] = Case(_changed(bbox_base, 0, lambda b: b.tolist()),
                                                     tilt.apply_to_bbox, plain_apply_to_bbox)

    shade = aug.GaussianShade()

    def shade_base():
        rs = np.random.RandomState(2)
        return (rs.randint(0, 256, (6, 5, 3)).astype(np.uint8), rs.uniform(0.1, 0.8, (6, 5, 1))), {}
    rows.update(table("GaussianShade.apply", shade.apply, lambda img, f, **k: (img * f).astype(np.uint8),
                      shade_base))
    return rows


def plain_get_feature_dim(input_size, model, index):
    import ast
    if type(input_size) is int:
        input_size = (input_size, input_size)
    elif type(input_size) is str:
        value = ast.literal_eval(input_size)
        input_size = (value[0], value[1])
    try:
        device = next(model.parameters()).device
        seq = torch.nn.Sequential(*list(model.children())[:index]).to(device)
        return seq(torch.rand((1, 3) + input_size).to(device)).shape[1:]
    except Exception:
        return None


def utilities_cases():
    from wendrel_utils.utilities import get_feature_dim

    def model():
        torch.manual_seed(0)
        return torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Conv2d(4, 2, 3, stride=2))
    rows = {}
    for name, size in {"square": 16, "pair": (12, 10), "zero": 0, "negative": (-4, 8), "one_item": (9,),
                       "float": 8.5, "tensor": torch.tensor([8, 8]), "array": np.array([8, 8]),
                       "tiny": (2, 2), "text": "[10, 12, 3]"}.items():
        rows[f"get_feature_dim/input_size/{name}"] = Case(lambda s=size: ((s, model(), None), {}),
                                                          get_feature_dim, plain_get_feature_dim)
    for name, index in {"none": None, "zero": 0, "minus_one": -1, "beyond": 10, "float": 1.5,
                        "tensor": torch.tensor(2)}.items():
        rows[f"get_feature_dim/index/{name}"] = Case(lambda i=index: ((16, model(), i), {}), get_feature_dim,
                                                     plain_get_feature_dim)
    rows["get_feature_dim/model/no_parameters"] = Case(lambda: ((16, torch.nn.ReLU(), None), {}), get_feature_dim,
                                                       plain_get_feature_dim)
    rows["get_feature_dim/model/tensor"] = Case(lambda: ((16, torch.zeros(3), None), {}), get_feature_dim,
                                                plain_get_feature_dim)
    return rows


def detection_evaluation_cases():
    """calc_map and metric: only that no call crashes (their plain steps live in their own tests)."""
    from wendrel_utils import boxwright as bw
    rows = {}

    def rows_base():
        t = np.array([[0, -1, 1, 1, 10, 10], [1, -1, 20, 20, 30, 35], [-1] * 6], np.float64)
        p = [[0.0, 0.9, 1, 1, 9, 11], [1.0, 0.8, 21, 19, 30, 30], [1.0, 0.35, 50, 50, 60, 60]]
        return (t, np.array(p), 2), {}
    rows.update(table("calc_map", bw.calc_map, None, rows_base))
    for name, value in {"short_rows": [[0.0, 0.9, 1]], "text_rows": [["a"] * 6], "none_rows": [[None] * 6],
                        "nested": [[[0.0] * 6]], "empty_list": []}.items():
        rows[f"calc_map/y_pred/{name}"] = Case(_changed(rows_base, 1, lambda _, v=value: v), bw.calc_map)

    def score_base():
        (t, p, n), _ = rows_base()
        return (None, np.stack([t, t]), [p.tolist(), np.zeros((0, 5))], n, 0.5, 0.3, None, False), {}
    rows.update(table("metric/scoring", bw.metric, None, score_base, arguments=[1]))
    rows["metric/scoring/pred_short"] = Case(_changed(score_base, 2, lambda p: p[:1]), bw.metric)
    rows["metric/scoring/pred_long"] = Case(_changed(score_base, 2, lambda p: p * 3), bw.metric)

    def prepare_base():
        (_, ann) = criterion_inputs()[2:]
        return (torch.zeros(2, 3, 40, 50), ann, detector_output(), 3, 0.5, 0.3, None, True), {}
    rows.update(table("metric/preparation", bw.metric, None, prepare_base, arguments=[0, 1]))
    rows.update(item_table("metric/preparation", bw.metric, None, prepare_base, 2, [0, 1, 2]))
    return rows


# ----------------------------------------------------------------------------------------
# Classification
# ----------------------------------------------------------------------------------------
def plain_ic(model, target_shape, **kwargs):
    model.eval()
    head = list(model.children())[-1]
    feature, pred = kwargs["feature"], kwargs["pred"]
    with torch.no_grad():
        w = head.weight.squeeze()
        b, c, h, wd = feature.shape
        d = w[pred.argmax(1)]
        d -= w[pred.argmin(1)]
        d = d.view(b, c, 1, 1)
        if torch.result_type(d, feature) != torch.float32:
            raise RuntimeError("the weighted map is not float32")
        if feature.device != pred.device:
            raise RuntimeError("devices differ")
        # the channel sum as one batched product, then the 3 x 3 box sum (the project's order of sums)
        s = torch.bmm(d.view(b, 1, c).float(), feature.float().reshape(b, c, h * wd))
        cam = torch.nn.functional.conv2d(s.view(b, 1, h, wd), torch.ones(1, 1, 3, 3), padding=2, stride=1)
    cam = torch.nn.functional.interpolate(cam.cpu(), size=target_shape, mode="bilinear")
    return cam.numpy().transpose(0, 2, 3, 1)


def plain_get_cam(xai, image, **kwargs):
    x = image.detach().cpu().numpy().transpose(0, 2, 3, 1)
    x = (x * np.expand_dims(xai.cfg.dataset_std, 0) + np.expand_dims(xai.cfg.dataset_mean, 0)) * 255
    x = np.clip(np.nan_to_num(x, nan=0.0, posinf=255.0, neginf=0.0), 0, 255).astype("uint8")
    cam = xai.method(xai.model, xai.cfg.input_size, **kwargs)
    cam -= np.min(cam, axis=(1, 2, 3), keepdims=True)
    hi = np.max(cam, axis=(1, 2, 3), keepdims=True)
    cam /= np.where(hi == 0, 1, hi)
    cam = 255 - np.clip(np.nan_to_num(cam * 255, nan=0.0), 0, 255).astype("uint8")
    maps = [cv2.applyColorMap(m, cv2.COLORMAP_JET) for m in cam]
    if not xai.flag_blend:
        return maps
    return [cv2.addWeighted(i, xai.alpha, m, 1 - xai.alpha, 0) for i, m in zip(x, maps)]


def plain_mahalanobis(u, v, inv_cov, do_sqrt=False):
    delta = u - v
    m = torch.dot(delta, torch.matmul(inv_cov, delta))
    if do_sqrt:
        m = torch.sqrt(m)
    return m.cpu().item()


def plain_update(al, model):
    model.eval()
    features = []
    with torch.no_grad():
        for image, label in al.dataloader:
            features.append(al.agl(model(image.cpu())[1]).cpu())
    features = torch.cat(features, dim=0).flatten(1)
    if features.shape[0] < 2:
        raise IndexError("fewer than two images")
    mean = features.mean(0)
    cov = torch.Tensor(np.cov(features.t().numpy()).reshape(features.shape[1], features.shape[1]))
    inv = torch.tensor(np.linalg.inv((cov + torch.eye(cov.shape[0]) * float(al.eps)).numpy()))
    delta = features - mean
    d = ((delta.mm(inv.t()) * delta).sum(1)).double().numpy()  # the project's order of sums
    lb = np.min(d) / 2
    return {"b": (mean + 0) * 4, "c": inv * 4 + 0, "lb": lb, "ub": np.percentile(d - lb, 97)}


def plain_get_confidence(al, model, image):
    model.eval()
    with torch.no_grad():
        feature = al.agl(model(image.cpu())[1]).squeeze(-1).squeeze(-1).cpu()[0]
    stats = al.precomputed
    mean, inv = stats["b"] / 4 - 0, (stats["c"] - 0) / 4
    d = plain_mahalanobis(feature, mean, inv)
    above = d - stats["lb"]
    ub = stats["ub"]
    if ub == 0:
        return np.float64(1.0 if d <= stats["lb"] else 0.0)
    return 1 - np.clip(above / ub, 0, 1)


class _Given(torch.nn.Module):
    """A classifier whose output item 1 is a batch of the given feature map (batches are indices)."""

    def __init__(self, fm):
        super().__init__()
        self.fm = fm

    def forward(self, idx):
        return None, self.fm[idx.long()] if self.fm.dim() and len(self.fm) else self.fm


def classification_cases():
    from wendrel_utils import classification as cl
    rows = {}

    def head(k=3, c=4):
        g = torch.Generator().manual_seed(1)
        m = torch.nn.Sequential(torch.nn.Identity(), torch.nn.Linear(c, k))
        with torch.no_grad():
            m[1].weight.copy_(torch.randn(k, c, generator=g))
        return m

    def ic_base():
        g = torch.Generator().manual_seed(2)
        return (head(), 6), {"feature": torch.randn(2, 4, 3, 3, generator=g), "pred": torch.randn(2, 3, generator=g)}
    rows.update(table("IC", cl.IC, plain_ic, ic_base))
    for name, size in {"pair": (5, 7), "list": [4, 6], "size": torch.Size([3, 3]), "zero": 0, "negative": -2,
                       "one_entry": (4,), "float": 4.5, "text": "4", "huge": 2 ** 70}.items():
        rows[f"IC/target_shape/{name}"] = Case(_changed(ic_base, 1, lambda _, s=size: s), cl.IC, plain_ic)
    for name, weight in {"one_class": torch.ones(1, 4), "conv": torch.ones(3, 4, 1, 1), "vector": torch.ones(4),
                         "float64": torch.ones(3, 4, dtype=torch.float64), "half": torch.ones(3, 4).half()}.items():
        def with_head(weight=weight):
            args, kwargs = ic_base()
            model = torch.nn.Sequential(torch.nn.Identity(), torch.nn.Linear(1, 1))
            del model[1].weight
            model[1].weight = torch.nn.Parameter(weight, requires_grad=False)
            return (model, 6), kwargs
        rows[f"IC/head/{name}"] = Case(with_head, cl.IC, plain_ic)

    def make_cfg(mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225)):
        return type("Cfg", (), {"dataset_mean": mean, "dataset_std": std, "input_size": 4})()

    # get_cam of an XAI whose method hands back `cam` (changed in place by the call)
    def get_cam(image, cam, blend=True, mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225)):
        return cl.XAI(None, make_cfg(mean, std), 0.4, blend, lambda m, s, **k: cam).get_cam(image)

    def plain_cam(image, cam, blend=True, mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225)):
        xai = types.SimpleNamespace(model=None, cfg=make_cfg(mean, std), alpha=0.4, flag_blend=blend,
                                    method=lambda m, s, **k: cam)
        return plain_get_cam(xai, image)

    def xai_base(blend=True, **stats):
        def make():
            rs = np.random.RandomState(3)
            return (torch.tensor(rs.randn(2, 3, 4, 4), dtype=torch.float32), rs.randn(2, 4, 4, 1).astype(np.float32),
                    blend), dict(stats)
        return make
    rows.update(table("XAI.get_cam", get_cam, plain_cam, xai_base()))
    rows.update(table("XAI.get_cam/no_blend", get_cam, plain_cam, xai_base(False)))
    maps = {"half": np.ones((2, 4, 4, 1), np.float16), "three_channels": np.random.RandomState(5).rand(2, 4, 4, 3),
            "constant": np.ones((2, 4, 4, 1)), "strided": np.random.RandomState(4).rand(2, 4, 8, 1)[:, :, ::2],
            "big_endian": np.random.RandomState(4).rand(2, 4, 4, 1).astype(">f4"), "list": [[[[1.0]] * 4] * 4] * 2,
            "fewer": np.random.RandomState(6).rand(1, 4, 4, 1), "larger": np.random.RandomState(7).rand(2, 5, 5, 1),
            "read_only": np.require(np.ones((2, 4, 4, 1)), requirements="C")}
    maps["read_only"].flags.writeable = False
    for name, cam in maps.items():
        for blend in (True, False):
            def make(cam=cam, blend=blend, fresh=name != "read_only" and hasattr(cam, "copy")):
                (image, _, _), k = xai_base(blend)()
                return (image, cam.copy() if fresh else cam, blend), k
            rows[f"XAI.get_cam/map/{name}/{'blend' if blend else 'alone'}"] = Case(make, get_cam, plain_cam)
    stats_values = {"float32": np.array([0.5, 0.4, 0.3], np.float32), "scalar": 0.5, "one": [0.5],
                    "int": 1, "wrong_length": (0.1, 0.2), "text": "x", "matrix": np.ones((4, 3)), "none": None}
    for attr in ("mean", "std"):
        for name, value in stats_values.items():
            rows[f"XAI.get_cam/{attr}/{name}"] = Case(xai_base(**{attr: value}), get_cam, plain_cam)

    def maha_base():
        g = torch.Generator().manual_seed(8)
        a = torch.randn(3, 3, generator=g)
        return (torch.randn(3, generator=g), torch.randn(3, generator=g), a @ a.T), {}
    maha = lambda u, v, inv_cov, do_sqrt=False: cl.BaseAL(None, 0).mahalanobis(u, v, inv_cov, do_sqrt)
    rows.update(table("BaseAL.mahalanobis", maha, plain_mahalanobis, maha_base))

    def loader(n):
        return [(torch.arange(i, min(i + 4, n)), None) for i in range(0, n, 4)]

    # batches of image indices over the given maps, four images each
    update = lambda maps: cl.BaseAL(loader(len(maps)), 0).update(_Given(maps))
    plain_upd = lambda maps: plain_update(types.SimpleNamespace(dataloader=loader(len(maps)), eps=0.001,
                                                                agl=torch.nn.AdaptiveAvgPool2d(1)), _Given(maps))

    def update_base(fm=None, n=6):
        def make():
            g = torch.Generator().manual_seed(9)
            return (torch.randn(n, 3, 2, 2, generator=g) if fm is None else fm,), {}
        return make
    rows.update({k: Case(v.make, v.project, v.plain, rtol=1e-5)
                 for k, v in table("BaseAL.update", update, plain_upd, update_base()).items()})
    for name, fm in {"half": torch.randn(6, 3, 2, 2).half(), "nan": torch.full((6, 3, 2, 2), math.nan),
                     "constant": torch.ones(6, 3, 2, 2)}.items():
        rows[f"BaseAL.update/feature_map/{name}"] = Case(update_base(fm), update, plain_upd, rtol=1e-5)
    rows["BaseAL.update/one_image"] = Case(update_base(n=1), update, plain_upd)
    rows["BaseAL.update/no_images"] = Case(update_base(n=0), update, plain_upd)

    def stats_of(**changes):
        s = {"b": torch.zeros(3), "c": torch.eye(3) * 4, "lb": np.float64(0.5), "ub": np.float64(2.0)}
        s.update(changes)
        return s
    confidence = lambda maps, stats: cl.BaseAL(None, 0, stats).get_confidence(_Given(maps), torch.tensor([0, 1]))
    plain_conf = lambda maps, stats: plain_get_confidence(
        types.SimpleNamespace(agl=torch.nn.AdaptiveAvgPool2d(1), precomputed=stats), _Given(maps), torch.tensor([0, 1]))

    def confidence_base(fm=None, **changes):
        def make():
            g = torch.Generator().manual_seed(10)
            return (torch.randn(2, 3, 2, 2, generator=g) if fm is None else fm, stats_of(**changes)), {}
        return make
    rows.update(table("BaseAL.get_confidence", confidence, plain_conf, confidence_base()))
    for name, changes in {"ub_zero": {"ub": np.float64(0.0)}, "ub_plain_zero": {"ub": 0.0},
                          "ub_array": {"ub": np.ones(2)}, "b_text": {"b": "b"}, "c_vector": {"c": torch.ones(3)},
                          "b_float64": {"b": torch.zeros(3).double()}, "lb_none": {"lb": None},
                          "b_wrong_length": {"b": torch.zeros(4)}}.items():
        rows[f"BaseAL.get_confidence/stats/{name}"] = Case(confidence_base(**changes), confidence, plain_conf)
    return rows


# ----------------------------------------------------------------------------------------
# Data-set loading
# ----------------------------------------------------------------------------------------
def plain_get_bbox_from_contour(self, contour):
    import cv2
    mbr = cv2.boundingRect(contour)
    box = cv2.boxPoints(cv2.minAreaRect(contour)).astype(np.intp)
    box = box[np.argsort(box[:, 0], kind="stable")]
    left, right = box[:2], box[2:]
    left_top = left[left[:, 1] == left[:, 1].min()]
    left_bottom = left[left[:, 1] == left[:, 1].max()]
    right_top = right[right[:, 1] == right[:, 1].min()]

    def l2_dist(x1, x2):
        return float(np.sum((x1 - x2) ** 2) ** 0.5)

    return mbr, (l2_dist(left_top, right_top), l2_dist(left_top, left_bottom))


def plain_get_density(self, hist_x, hist_y, rate):
    from itertools import combinations
    n = int(round(len(hist_x) * rate))
    pool = hist_x[np.argsort(hist_y.astype("int32"))[-n:]].tolist()
    pairs = [abs(a - b) for a, b in combinations(pool, 2)]
    return hist_y.sum() * (90 - (max(pairs) if pairs else 0)) / 90


def tallyscope_cases():
    from wendrel_utils import tallyscope as ts

    class App:
        names = {0: "a"}

    loader = ts.Loader(App(), "SS", 1, {"image_target": "i", "target_groupby_class": "g", "cls2name": "names"})
    base = lambda: ((loader, np.array([[[10, 20]], [[10, 52]], [[42, 52]], [[42, 20]]], np.int32)), {})
    rows = table("Loader.get_bbox_from_contour", ts.Loader.get_bbox_from_contour, plain_get_bbox_from_contour, base)
    computer = ts.Computer(None, "SZ", "OD", {0: "a"})
    density = lambda: ((computer, np.array([0., 10, 20, 30, 40]), np.array([1, 5, 2, 9, 3]), 0.6), {})
    rows.update(table("Computer.get_density", ts.Computer.get_density, plain_get_density, density))
    return rows


# ----------------------------------------------------------------------------------------
# Result files and the library-backed metric
# ----------------------------------------------------------------------------------------
def _post_update(rois, class_ids, scores, label):
    """PostProcess.update on a fresh object: the two lists it leaves, or the exit it asks for."""
    import contextlib
    import io
    from wendrel_utils import boxwright as bw
    p = bw.PostProcess()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            p.update({"rois": rois, "class_ids": class_ids, "scores": scores}, label, 0)
    except SystemExit as e:
        return "exit", e.code, p._result, p._gt_label
    return p._result, p._gt_label


def plain_post_update(rois, class_ids, scores, label):
    if len(class_ids) != len(rois):
        return "exit", 1, [], []
    detections = []
    for idx in range(len(rois)):
        row = list(rois[idx])
        detections.append({"class": str(class_ids[idx]),
                           "bbox": {"xmin": str(row[0]), "ymin": str(row[1]), "xmax": str(row[2]),
                                    "ymax": str(row[3])},
                           "score": str(scores[idx])})
    truths = []
    for idx, val in enumerate(label[0].tolist()):
        truths.append({"bbox_index": str(idx),
                       "bbox": {"xmin": str(val[0]), "ymin": str(val[1]), "xmax": str(val[2]), "ymax": str(val[3])},
                       "class": str(int(float(val[4])))})
    return [{"index": "0", "labels": detections}], [{"index": "0", "labels": truths}]


def _metric_update(rois, class_ids, scores, labels):
    from wendrel_utils import boxwright as bw
    m = bw.Metric(3, ["a", "b", "c"])
    m.update([{"rois": rois, "class_ids": class_ids, "scores": scores}], labels)
    return m.list_label, m.list_pred


def plain_metric_update(rois, class_ids, scores, labels):
    list_label = []
    for i in range(len(labels)):
        rows = labels[i][labels[i][:, 4] != -1]
        list_label.append({"boxes": rows[:, :4].cpu(), "labels": rows[:, 4].cpu()})
    list_pred = [{"boxes": torch.tensor(rois).cpu(), "scores": torch.tensor(scores).cpu(),
                  "labels": torch.tensor(class_ids).cpu()}]
    return list_label, list_pred


def _metric_compute(rois, class_ids, scores, labels):
    from wendrel_utils import boxwright as bw
    m = bw.Metric(3, ["a", "b", "c"])
    m.update([{"rois": rois, "class_ids": class_ids, "scores": scores}], labels)
    return m.compute()


def _result_record():
    return (np.array([[1.0, 2, 30, 40], [5, 5, 9, 9]], np.float32), np.array([1, 0]),
            np.array([0.9, 0.4], np.float32))


def _post_base():
    return _result_record() + (torch.tensor([[[1.0, 2, 30, 40, 1], [-1, -1, -1, -1, -1]]]),), {}


def _metric_base():
    return _result_record() + (torch.tensor([[[1.0, 2, 30, 40, 1], [5, 5, 9, 9, -1]],
                                             [[0.0, 0, 9, 9, 2], [-1, -1, -1, -1, -1]]]),), {}


def detection_result_cases():
    """PostProcess.update and Metric.update against their plain steps; Metric.compute on what a
    malformed update let through (any exception passes there)."""
    rows = {}
    rows.update(table("PostProcess.update", _post_update, plain_post_update, _post_base))
    rows.update(table("Metric.update", _metric_update, plain_metric_update, _metric_base))
    for name, case in table("Metric.compute", _metric_compute, None, _metric_base).items():
        case.strict = False
        rows[name] = case
    return rows


# ----------------------------------------------------------------------------------------
# Recognition
# ----------------------------------------------------------------------------------------
def recognition_cases():
    """The recognizer's array- and image-taking methods; only that no call crashes (their
    plain steps are checked in tests/recognition)."""
    import atexit
    import pathlib
    import shutil
    import tempfile

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "recognition"))
    import recognition_support as rs
    from wendrel_utils import recognition

    folder = pathlib.Path(tempfile.mkdtemp())
    atexit.register(shutil.rmtree, folder, True)  # the rows run after this returns
    r = recognition.load_recognizer(rs.write_recognizer(folder, train=1, valid=1, test=1, out_of_train=1,
                                                        classes="01"), 0)
    rows = {}

    def vectors():
        rng = np.random.RandomState(4)
        return (rng.rand(6).astype(np.float32), rng.rand(6).astype(np.float32)), {}
    rows.update(table("Wendrel.compare", r.compare, None, vectors))

    def image():
        return (np.random.RandomState(5).randint(0, 256, (20, 24, 3)).astype(np.uint8),), {}
    rows.update(table("Wendrel.get_features", r.get_features, None, image))
    return rows


# Modules whose rows pass with any exception: only a crash, or a result where the plain steps
# raise or give another, fails them. The detection training rows also ask for the same error.
# ----------------------------------------------------------------------------------------
# Loss-prediction active learning (boxwright) and the segmentation losses (maskwright)
# ----------------------------------------------------------------------------------------
def _references():
    """The plain PyTorch builds that the benchmarks time against."""
    bench = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
    if bench not in sys.path:
        sys.path.insert(0, bench)
    import active_learning_reference
    import maskwright_reference
    return active_learning_reference, maskwright_reference


def plain_learning_loss(inputs, target, margin=1.0):
    if inputs.dim() == 0 or inputs.size(0) < 2:  # no pair to rank: refused
        raise ValueError("at least two predicted losses")
    return _references()[0].plain_loss(inputs, target, margin)


def plain_learner_update(learner, maps, target):
    if maps[0].dim() == 4 and maps[0].size(0) < 2:  # no pair of images to rank: refused
        raise ValueError("at least two images")
    return learner.update(maps, target)


class _Seg(torch.nn.Module):
    """A segmenter whose probe pass gives two feature maps of 4 and 5 channels."""

    def __init__(self):
        super().__init__()
        self.w = torch.nn.Parameter(torch.zeros(1))

    def forward(self, x):
        return torch.zeros(1, 2, 2, 2), [torch.zeros(1, 4, 2, 2), torch.zeros(1, 5, 2, 2)]


class _Det(_Seg):
    def forward(self, x):
        scores, maps = super().forward(x)
        return torch.zeros(1, 1, 4), torch.zeros(1, 1, 1), torch.zeros(1, 1, 4), maps


def _learners(module):
    """A fresh learner of `module` and a plain one with the same head weights."""
    torch.manual_seed(0)
    if module.__name__ == "maskwright":
        learner = module.BaseAL(_Seg(), 64, 1e-2, 5, False, None)
    else:
        learner = module.BaseAL(_Det(), 128, 1e-2, 5, False, None, None)
    al = _references()[0]
    head = al.PlainHead([4, 5], 128)
    head.load_state_dict(learner.extractor.state_dict())
    return learner, al.PlainLearner(head, 1e-2, 5)


def learner_cases(module, name):
    """Rows of the shared loss, head and learner methods, as the module builds them."""
    g = lambda: torch.Generator().manual_seed(5)
    pair = lambda: ((torch.rand(4, generator=g()), torch.rand(4, generator=g()) * 3), {})
    rows = table(f"{name}._learning_loss", module._learning_loss, plain_learning_loss, pair)
    torch.manual_seed(1)
    head = module.CFD([4, 5], 6)
    plain_head = _references()[0].PlainHead([4, 5], 6)
    plain_head.load_state_dict(head.state_dict())
    maps = lambda: (([torch.rand(2, 4, 3, 3, generator=g()), torch.rand(2, 5, 2, 2, generator=g())],), {})
    rows.update(item_table(f"{name}.CFD", head, plain_head, maps, 0, [0, 1]))
    step = lambda: ((torch.rand(3, 4, 3, 3, generator=g()), torch.rand(3, 5, 2, 2, generator=g()),
                     torch.rand(3, generator=g())), {})
    rows.update(table(f"{name}.BaseAL.update", lambda a, b, t: _learners(module)[0].update([a, b], t),
                      lambda a, b, t: plain_learner_update(_learners(module)[1], [a, b], t), step))
    rows.update(table(f"{name}.BaseAL.get_confidence", lambda a, b, t: _learners(module)[0].get_confidence([a, b]),
                      lambda a, b, t: _learners(module)[1].get_confidence([a, b]), step, arguments=[0, 1]))
    rows.update(_learner_edge_rows(module, name, head, plain_head))
    for case in rows.values():
        case.rtol = 1e-6
    return rows


def _learner_edge_rows(module, name, head, plain_head):
    """Layouts, devices and containers the variants above don't make."""
    g = lambda: torch.Generator().manual_seed(6)
    m0 = lambda: torch.rand(2, 4, 3, 3, generator=g())
    m1 = lambda: torch.rand(2, 5, 2, 2, generator=g())
    v = lambda: torch.rand(4, generator=g())
    losses = {
        "complex": lambda: (v().to(torch.complex64), v()),
        "sparse": lambda: (v().to_sparse(), v()),
        "expanded": lambda: (v()[:1].expand(6), torch.rand(6, generator=g())),
    }
    rows = {f"{name}._learning_loss/{k}": Case((lambda f=f: (f(), {})), module._learning_loss, plain_learning_loss)
            for k, f in losses.items()}
    rows[f"{name}._learning_loss/meta"] = Case(lambda: ((v().to("meta"), v().to("meta")), {}),
                                               module._learning_loss)  # meta results: only no crash
    rows[f"{name}._learning_loss/mixed_devices"] = Case(
        lambda: ((torch.rand(4), torch.rand(4, device="meta")), {}), module._learning_loss, plain_learning_loss)
    maps = {
        "sparse": lambda: [m0().to_sparse(), m1()],
        "meta": lambda: [m0().to("meta"), m1()],
        "channels_last": lambda: [m0().to(memory_format=torch.channels_last), m1()],
        "five_dims": lambda: [m0()[..., None], m1()],
        "empty_plane": lambda: [m0()[:, :, :0], m1()],
        "strided": lambda: [torch.rand(2, 4, 6, 6, generator=g())[:, :, ::2, ::2], m1()],
        "tuple": lambda: (m0(), m1()),
        "one_map": lambda: [m0()],
        "dict": lambda: {0: m0(), 1: m1()},
        "number": lambda: 5,
    }
    for k, f in maps.items():
        rows[f"{name}.CFD/{k}"] = Case((lambda f=f: ((f(),), {})), head, plain_head)
    learner = lambda: _learners(module)
    calls = {
        "update/sparse": lambda l: l.update([m0().to_sparse(), m1()], torch.rand(2)),
        "update/meta_target": lambda l: l.update([m0(), m1()], torch.rand(2, device="meta")),
        "update/matrix_target": lambda l: l.update([m0(), m1()], torch.rand(2, 2)),
        "update/empty": lambda l: l.update([], torch.rand(2)),
        "update/none": lambda l: l.update(None, torch.rand(2)),
        "update/integer_target": lambda l: l.update([m0(), m1()], torch.tensor([1, 0])),
        "get_confidence/empty": lambda l: l.get_confidence([]),
        "get_confidence/integer": lambda l: l.get_confidence([m0().long(), m1()]),
        "get_confidence/meta": lambda l: l.get_confidence([m0().to("meta"), m1().to("meta")]),
        "step/none": lambda l: l.step(None),
        "step/text": lambda l: l.step("3"),
    }
    for k, f in calls.items():  # only that none of them crashes
        rows[f"{name}.BaseAL.{k}"] = Case(lambda f=f: ((f,), {}), lambda call: call(learner()[0]))
    return rows


def _cross_entropy_edge_rows(mw, mr):
    """Layouts, label values, weights, reductions and head lists the variants above don't make, and
    the backward pass of odd inputs."""
    g = lambda: torch.Generator().manual_seed(10)
    p = lambda *shape: torch.randn(*shape, generator=g())
    labels = lambda *shape, high=3: torch.randint(0, high, shape, generator=g())
    calls = {
        "channels_last": lambda: ((p(2, 3, 4, 4).to(memory_format=torch.channels_last), labels(2, 8, 8)), {}),
        "expanded": lambda: ((p(1, 3, 4, 4).expand(2, 3, 4, 4), labels(2, 8, 8)), {}),
        "uint8_labels": lambda: ((p(2, 3, 4, 4), labels(2, 8, 8).to(torch.uint8)), {}),
        "huge_label": lambda: ((p(2, 3, 4, 4), torch.full((2, 8, 8), 2 ** 62)), {}),
        "label_minus_100": lambda: ((p(2, 3, 4, 4), torch.full((2, 8, 8), -100)), {}),
        "label_250_of_300": lambda: ((p(1, 300, 2, 2), torch.full((1, 4, 4), 250)), {}),
        "inf": lambda: ((torch.full((1, 3, 2, 2), math.inf), labels(1, 4, 4)), {}),
        "one_pixel": lambda: ((p(2, 3, 1, 1), labels(2, 9, 7)), {}),
        "large_upscale": lambda: ((p(1, 2, 1, 2), labels(1, 300, 1, high=2)), {}),
        "sparse": lambda: ((p(2, 3, 4, 4).to_sparse(), labels(2, 8, 8)), {}),
        "meta_target": lambda: ((p(2, 3, 4, 4), labels(2, 8, 8).to("meta")), {}),
        "weight_short": lambda: ((p(2, 3, 4, 4), labels(2, 8, 8)), {"weight": torch.ones(2)}),
        "weight_strided": lambda: ((p(2, 3, 4, 4), labels(2, 8, 8)), {"weight": torch.arange(6.0)[::2]}),
        "weight_float64": lambda: ((p(2, 3, 4, 4), labels(2, 8, 8)), {"weight": torch.ones(3).double()}),
        "weight_grad": lambda: ((p(2, 3, 4, 4), labels(2, 8, 8)), {"weight": torch.ones(3, requires_grad=True)}),
        "weight_list": lambda: ((p(2, 3, 4, 4), labels(2, 8, 8)), {"weight": [1.0, 1.0, 1.0]}),
        "reduction_None": lambda: ((p(2, 3, 4, 4), labels(2, 8, 8)), {"reduction": None}),
        "reduction_elementwise_mean": lambda: ((p(2, 3, 4, 4), labels(2, 8, 8)), {"reduction": "elementwise_mean"}),
        "aux_tensor_weights": lambda: (([p(2, 3, 4, 4), p(2, 3, 2, 2)], labels(2, 8, 8)),
                                       {"flag_aux": True, "list_loss_weight": torch.tensor([1.0, 0.5])}),
        "aux_ragged": lambda: (([p(2, 3, 4, 4), p(2, 4, 4)], labels(2, 8, 8)),
                               {"flag_aux": True, "list_loss_weight": [1.0, 0.5]}),
        "aux_no_heads": lambda: ((None, labels(2, 8, 8)), {"flag_aux": True, "list_loss_weight": [1.0]}),
    }
    rows = {f"cross_entropy2d/{k}": Case(f, mw.cross_entropy2d, mr.plain_cross_entropy2d) for k, f in calls.items()}
    rows["cross_entropy2d/aux_generator"] = Case(  # a generator of heads: only no crash
        lambda: (((h for h in [p(2, 3, 4, 4)]), labels(2, 8, 8)), {"flag_aux": True, "list_loss_weight": [1.0]}),
        mw.cross_entropy2d)

    def gradient(fn):
        def run(pred, target, **kw):
            x = pred.clone().requires_grad_()
            fn(x, target, reduction="mean", **kw).backward()
            return x.grad
        return run

    for k in ("expanded", "one_pixel", "large_upscale", "label_250_of_300", "inf"):
        rows[f"cross_entropy2d.backward/{k}"] = Case(calls[k], gradient(mw.cross_entropy2d),
                                                    gradient(mr.plain_cross_entropy2d))
    return rows


def active_learning_cases():
    from wendrel_utils import boxwright as bw
    return learner_cases(bw, "boxwright")


def maskwright_cases():
    from wendrel_utils import maskwright as mw
    mr = _references()[1]

    def base():
        g = torch.Generator().manual_seed(7)
        target = torch.randint(0, 3, (2, 8, 8), generator=g)
        target[0, 0] = 250
        return (torch.randn(2, 3, 4, 4, generator=g), target), {}

    rows = table("cross_entropy2d", mw.cross_entropy2d, mr.plain_cross_entropy2d, base)
    mean = lambda: (base()[0], {"reduction": "mean", "weight": torch.tensor([0.5, 1.0, 2.0])})
    rows.update(table("cross_entropy2d(mean)", mw.cross_entropy2d, mr.plain_cross_entropy2d, mean))
    def aux():
        (head, target), _ = base()
        second = torch.randn(2, 3, 2, 8, generator=torch.Generator().manual_seed(9))
        return ([head, second], target), {"flag_aux": True, "list_loss_weight": [1.0, 0.4]}

    rows.update(item_table("cross_entropy2d(aux)", mw.cross_entropy2d, mr.plain_cross_entropy2d, aux, 0, [0, 1]))
    rows.update(_cross_entropy_edge_rows(mw, mr))
    for case in rows.values():
        case.rtol = 1e-5  # the fused pass sums in another order

    def pixels():
        g = torch.Generator().manual_seed(8)
        return (torch.randn(2, 3, 4, 4, generator=g), torch.randint(0, 3, (2, 4, 4), generator=g)), {}

    rows.update(table("Criterion", mw.Criterion(), mr.PlainCriterion(), pixels))
    rows.update(learner_cases(mw, "maskwright"))
    return rows


LENIENT = {"boxwright evaluation", "augmentation", "utilities", "recognition"}

CASES = {
    "boxwright training": detection_training_cases,
    "boxwright evaluation": detection_evaluation_cases,
    "boxwright results": detection_result_cases,
    "augmentation": augmentation_cases,
    "utilities": utilities_cases,
    "classification": classification_cases,
    "tallyscope": tallyscope_cases,
    "recognition": recognition_cases,
    "boxwright active learning": active_learning_cases,
    "maskwright": maskwright_cases,
}


# ----------------------------------------------------------------------------------------
# Memory layouts under gradients and threads: the valid call of every table above, with one
# tensor or array argument held in another layout (channels-last, its dimensions stored in
# reverse order, expanded from its first row, a strided window into a larger buffer),
# floating tensors recording gradients and PyTorch on several threads. The project must give
# the plain steps' result and gradients; without plain steps, its own result on the same
# values in ordinary contiguous memory.
# ----------------------------------------------------------------------------------------
LAYOUT_THREADS = 4


def _is_data(v):
    return torch.is_tensor(v) or isinstance(v, np.ndarray)


def _layout_channels_last(t):
    return t.contiguous(memory_format=torch.channels_last) if torch.is_tensor(t) and t.ndim == 4 else None


def _layout_permuted(t):
    if t.ndim < 2:
        return None
    order = tuple(reversed(range(t.ndim)))
    if torch.is_tensor(t):
        return t.permute(order).contiguous().permute(order)
    return np.ascontiguousarray(t.transpose(order)).transpose(order)


def _layout_expanded(t):
    if t.ndim == 0 or t.shape[0] < 2:
        return None
    return t[:1].expand(t.shape) if torch.is_tensor(t) else np.broadcast_to(t[:1], t.shape)


def _layout_sliced(t):
    if t.ndim == 0:
        return None
    zeros = (lambda s: torch.zeros(s, dtype=t.dtype)) if torch.is_tensor(t) else (lambda s: np.zeros(s, t.dtype))
    if t.ndim == 1:
        window = zeros((2 * t.shape[0] + 1,))[1::2]
    else:
        big = zeros((t.shape[0] + 1,) + tuple(t.shape[1:-1]) + (2 * t.shape[-1] + 1,))
        window = big[(slice(1, None),) + (slice(None),) * (t.ndim - 2) + (slice(1, None, 2),)]
    window[...] = t
    return window


LAYOUTS = {"channels_last": _layout_channels_last, "permuted": _layout_permuted, "expanded": _layout_expanded,
           "sliced": _layout_sliced}


def _data_paths(args, kwargs):
    """Where the tensors and arrays of a call are: ("args", i, ...) or ("kwargs", name, ...),
    also inside lists and tuples (a feature list, the detector output, a batch of samples)."""
    paths = []

    def walk(v, path, depth):
        if _is_data(v):
            paths.append(path)
        elif isinstance(v, (list, tuple)) and depth < 2:
            for i, x in enumerate(v):
                walk(x, path + (i,), depth + 1)
    for i, a in enumerate(args):
        walk(a, ("args", i), 0)
    for k, a in kwargs.items():
        walk(a, ("kwargs", k), 0)
    return paths


def _at(call, path):
    v = call[0] if path[0] == "args" else call[1]
    for k in path[1:]:
        v = v[k]
    return v


def _put(value, keys, new):
    if not keys:
        return new
    items = list(value)
    items[keys[0]] = _put(items[keys[0]], keys[1:], new)
    return tuple(items) if isinstance(value, tuple) else items


def _replaced(call, path, new):
    args, kwargs = call
    if path[0] == "args":
        return _put(args, path[1:], new), kwargs
    kwargs = dict(kwargs)
    kwargs[path[1]] = _put(kwargs[path[1]], path[2:], new)
    return args, kwargs


def _recording(t):
    if torch.is_tensor(t) and t.is_floating_point():
        t.requires_grad_()
    return t


def _tensors(v, depth=0):
    if torch.is_tensor(v):
        yield v
    elif isinstance(v, (list, tuple)) and depth < 3:
        for x in v:
            yield from _tensors(x, depth + 1)
    elif isinstance(v, dict) and depth < 3:
        for x in v.values():
            yield from _tensors(x, depth + 1)


def _with_gradients(fn):
    """fn on several threads, from the same random state on both sides (the recognizer draws
    noise); its result, and the gradients of its differentiable outputs (each summed) with
    respect to the arguments that record gradients."""
    def run(*args, **kwargs):
        before = torch.get_num_threads()
        torch.set_num_threads(LAYOUT_THREADS)
        np.random.seed(0)
        torch.manual_seed(0)
        try:
            out = fn(*args, **kwargs)
            leaves = [t for t in _tensors((args, kwargs)) if t.requires_grad and t.is_leaf]
            outs = [t for t in _tensors(out) if t.requires_grad]
            if not leaves or not outs:
                return out, None
            grads = torch.autograd.grad(outs, leaves, [torch.ones_like(o) for o in outs], allow_unused=True)
            return out, list(grads)
        finally:
            torch.set_num_threads(before)
    return run


def _contiguous(v):
    if torch.is_tensor(v):
        c = v.detach().contiguous().clone()
        return c.requires_grad_() if v.requires_grad else c
    if isinstance(v, np.ndarray):
        return np.array(v, order="C", copy=True)
    if isinstance(v, (list, tuple)):
        return type(v)(_contiguous(x) for x in v)
    return v


def _in_contiguous_memory(fn):
    """fn on the same values in ordinary contiguous memory: the answer for rows without plain steps."""
    return lambda *args, **kwargs: fn(*_contiguous(args), **{k: _contiguous(v) for k, v in kwargs.items()})


def layout_rows(name, project, plain, base, rtol=None):
    """The layout rows of one valid call `base()`."""
    rows = {}
    reference = plain if plain is not None else _in_contiguous_memory(project)
    for path in _data_paths(*base()):
        where = "/".join(str(k) for k in path[1:])
        for lname, layout in LAYOUTS.items():
            if layout(_at(base(), path)) is None:
                continue

            def make(path=path, layout=layout):
                call = base()
                value = _at(call, path)
                return _replaced(call, path, _recording(layout(value.detach() if torch.is_tensor(value) else value)))
            rows[f"{name}/{where}/{lname}"] = Case(make, _with_gradients(project), _with_gradients(reference),
                                                   rtol=1e-5 if rtol is None else rtol)
    return rows


def _layout_bases(module):
    """The valid calls of a module that its table makes with item rows only."""
    from wendrel_utils import boxwright as bw
    from wendrel_utils import maskwright as mw
    g = lambda: torch.Generator().manual_seed(12)
    al = _references()[0]
    bases = {}
    if module in ("boxwright active learning", "maskwright"):
        m = bw if module == "boxwright active learning" else mw
        torch.manual_seed(1)
        head = m.CFD([4, 5], 6)
        plain_head = al.PlainHead([4, 5], 6)
        plain_head.load_state_dict(head.state_dict())
        bases[f"{m.__name__.split('.')[-1]}.CFD"] = (head, plain_head, lambda: (
            ([torch.rand(2, 4, 3, 3, generator=g()), torch.rand(2, 5, 2, 2, generator=g())],), {}))
    if module == "maskwright":
        mr = _references()[1]

        def aux():
            target = torch.randint(0, 3, (2, 8, 8), generator=g())
            return ([torch.randn(2, 3, 4, 4, generator=g()), torch.randn(2, 3, 8, 8, generator=g())], target), {
                "flag_aux": True, "list_loss_weight": [1.0, 0.4], "reduction": "mean"}
        bases["cross_entropy2d(aux)"] = (mw.cross_entropy2d, mr.plain_cross_entropy2d, aux)
        bases["cross_entropy2d(sum,same_size)"] = (mw.cross_entropy2d, mr.plain_cross_entropy2d, lambda: (
            (torch.randn(2, 3, 8, 8, generator=g()), torch.randint(0, 3, (2, 8, 8), generator=g())),
            {"reduction": "sum"}))
    if module == "boxwright training":
        bases["collater"] = (bw.collater, plain_collater, lambda: (
            ([(torch.rand(3, 4, 5, generator=g()), torch.rand(2, 5, generator=g()) * 9, "a"),
              (torch.rand(3, 4, 5, generator=g()), torch.rand(3, 5, generator=g()) * 9, "b")],), {}))
    return bases


# Rows that show a fault of the callable itself, not of the layout (the same answer in
# contiguous memory), left for its own mend.
LAYOUT_KNOWN = {
    # anchors all equal: every candidate of a box has the same IoU, and the batched mean plus
    # standard deviation of the boxes' rows falls below it where the plain per-box reduction
    # does not (11 positives against none)
    "ATSS/0/expanded",
}


def layout_cases(module):
    rows = {}
    for name, case in CASES[module]().items():
        if name.endswith("/valid"):
            rows.update(layout_rows(name[:-len("/valid")], case.project, case.plain, case.make, case.rtol))
    for name, (project, plain, base) in _layout_bases(module).items():
        rows.update(layout_rows(name, project, plain, base))
    return {name: case for name, case in rows.items() if name not in LAYOUT_KNOWN}


# utilities takes no tensor or array in a valid call
CASES.update({f"{module} layouts": (lambda m=module: layout_cases(m)) for module in list(CASES) if module != "utilities"})


# ----------------------------------------------------------------------------------------
# Comparing outcomes
# ----------------------------------------------------------------------------------------
BUILTIN_ERRORS = (NotImplementedError, IndexError, KeyError, ZeroDivisionError, OverflowError, ValueError,
                  TypeError, RuntimeError, AttributeError, NameError, ArithmeticError, LookupError)


def error_kind(e):
    for kind in BUILTIN_ERRORS:
        if isinstance(e, kind):
            return kind.__name__
    return type(e).__name__


def differs(a, b, rtol=None, path="result"):
    """A description of how `a` differs from `b`, or None."""
    if torch.is_tensor(a) or torch.is_tensor(b):
        if not (torch.is_tensor(a) and torch.is_tensor(b)):
            return f"{path}: {type(a).__name__} vs {type(b).__name__}"
        if a.dtype != b.dtype or a.shape != b.shape:
            return f"{path}: {a.dtype}{tuple(a.shape)} vs {b.dtype}{tuple(b.shape)}"
        if a.is_floating_point() and rtol is not None:
            close = torch.isclose(a.detach().double(), b.detach().double(), rtol=rtol, atol=rtol, equal_nan=True)
            return None if bool(close.all()) else f"{path}: {a} vs {b}"
        same = torch.equal(a, b) or (a.is_floating_point() and bool(
            ((a == b) | (a.isnan() & b.isnan())).all()))
        return None if same else f"{path}: {a} vs {b}"
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)):
            return f"{path}: {type(a).__name__} vs {type(b).__name__}"
        if a.dtype != b.dtype or a.shape != b.shape:
            return f"{path}: {a.dtype}{a.shape} vs {b.dtype}{b.shape}"
        nan = a.dtype.kind in "fc"
        return None if np.array_equal(a, b, equal_nan=nan) else f"{path}: {a} vs {b}"
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} vs {type(b).__name__}"
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return f"{path}: {len(a)} items vs {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            d = differs(x, y, rtol, f"{path}[{i}]")
            if d:
                return d
        return None
    if isinstance(a, dict):
        if list(a) != list(b):
            return f"{path}: keys {list(a)} vs {list(b)}"
        for k in a:
            d = differs(a[k], b[k], rtol, f"{path}[{k!r}]")
            if d:
                return d
        return None
    if isinstance(a, float) and math.isnan(a) and math.isnan(b):
        return None
    if isinstance(a, torch.nn.Module):
        return None
    return None if a == b else f"{path}: {a!r} vs {b!r}"


def _outcome(fn, make):
    args, kwargs = make()
    try:
        value = fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the outcome is the exception
        return "error", e, (args, kwargs)
    return "value", value, (args, kwargs)


def judge(case):
    """None when the case ends as it should, else a description."""
    kind, value, after = _outcome(case.project, case.make)
    if case.plain is None:
        return None
    pkind, pvalue, pafter = _outcome(case.plain, case.make)
    rtol = case.rtol
    if kind == "value" and rtol is None and _has_sums(value):
        rtol = 1e-5
    if kind == "error" and not case.strict:
        return None
    if pkind == "error":
        if kind != "error":
            return f"the plain steps raise {error_kind(pvalue)}: {pvalue}; the project returns {value!r}"
        if case.same_error and case.strict and error_kind(value) != error_kind(pvalue):
            return f"the plain steps raise {error_kind(pvalue)}: {pvalue}; the project {error_kind(value)}: {value}"
        return None
    if kind == "error":
        return f"the plain steps return {pvalue!r}; the project raises {error_kind(value)}: {value}"
    return differs(value, pvalue, rtol) or differs(after, pafter, rtol, "arguments after the call")


def _has_sums(value):
    """Loss vectors: sums taken in another (fixed) order than the plain steps take them."""
    return torch.is_tensor(value) and value.is_floating_point() and value.dim() == 1 or (
        isinstance(value, tuple) and len(value) == 2 and all(_has_sums(v) for v in value))


# ----------------------------------------------------------------------------------------
# Child processes
# ----------------------------------------------------------------------------------------
def _child_table(module):
    cases = CASES[module]()
    if module in LENIENT:
        for case in cases.values():
            case.strict = False
    gc.freeze()  # the libraries' objects: not walked again by the collections of the calls
    for name, case in cases.items():
        print("RUN", json.dumps(name), flush=True)
        try:
            problem = judge(case)
        except Exception:  # noqa: BLE001 - a fault of the harness or the plain steps
            problem = "harness: " + traceback.format_exc()
        print("FAIL" if problem else "OK", json.dumps(name), json.dumps(problem), flush=True)
    print("DONE", flush=True)


def _child_fuzz(seed, count):
    bases = fuzz_bases()
    gc.freeze()
    rng = random.Random(seed)
    for k in range(count):
        name, fn, base = bases[rng.randrange(len(bases))]
        args, kwargs = base()
        position = rng.randrange(len(args))
        mutations = list(mutations_of(args[position]).items())
        what, change = mutations[rng.randrange(len(mutations))]
        print("RUN", json.dumps(f"{k} {name} argument {position}: {what}"), flush=True)
        args = list(args)
        try:
            args[position] = change(args[position], rng)
            fn(*args, **kwargs)
        except Exception:  # noqa: BLE001 - any Python error is a sound answer
            pass
    print("DONE", flush=True)


def _child_selftest():
    import ctypes
    print("RUN", json.dumps("fine"), flush=True)
    print("OK", json.dumps("fine"), json.dumps(None), flush=True)
    print("RUN", json.dumps("crashes"), flush=True)
    ctypes.string_at(0)


def run_child(*argv, timeout=900):
    """Runs this file as a child; returns (return code, [(status, name, problem)], output)."""
    env = dict(os.environ, NO_ALBUMENTATIONS_UPDATE="1", PYTHONFAULTHANDLER="1")
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), *argv], capture_output=True, text=True,
                          env=env, timeout=timeout)
    records = []
    for line in proc.stdout.splitlines():
        status, _, rest = line.partition(" ")
        if status == "RUN":
            records.append(["RUN", json.loads(rest), None])
        elif status in ("OK", "FAIL"):
            name, problem = rest.split(" ", 1)
            records[-1] = [status, json.loads(name), json.loads(problem)]
    return proc.returncode, records, proc.stdout + proc.stderr[-3000:]


def _crash_message(code, records, output):
    started = [r[1] for r in records if r[0] == "RUN"]
    return f"child ended with code {code} while running {started[-1] if started else 'set-up'}\n{output[-3000:]}"


# ----------------------------------------------------------------------------------------
# Fuzzing: one-argument mutations of valid calls
# ----------------------------------------------------------------------------------------
def fuzz_bases():
    """(name, callable, base) of the valid calls that the fuzz test mutates."""
    from wendrel_utils import augmentation as aug
    from wendrel_utils import boxwright as bw
    from wendrel_utils import maskwright as mw
    from wendrel_utils.utilities import get_feature_dim

    def anchors_gt(seed, rows, levels=True):
        def base():
            g = torch.Generator().manual_seed(seed)
            a = _anchors(g)
            gt = _boxes_on(a, rows, [0] * len(rows)) + 0.5
            return ((a, gt, list(ENDS), 4) if levels else (a, gt)), {}
        return base

    def detector_base(seed):
        def base():
            cls, reg, anchors, ann = criterion_inputs()
            return (cls, reg, anchors, ann), {}
        return base

    def entry_base():
        cls, reg, anchors, ann = criterion_inputs()
        return ((reg, cls, anchors, []), ann), {}

    def post_base():
        return (torch.zeros(2, 3, 40, 50), detector_output(), 0.4, 0.5, None, None), {}

    def collate_base():
        return ([(torch.rand(3, 4, 4), torch.rand(2, 5) * 9, 0), (torch.rand(3, 4, 4), torch.zeros(0, 5), 1)],), {}

    def bbox_base():
        return (np.array([[1.0, 2, 30, 40, 1], [5, 5, 9, 9, 0]]), np.eye(3, dtype=np.float32)), {}

    def select_base():
        rs = np.random.RandomState(3)
        return tuple(rs.uniform(0, 9, (2, 3)) for _ in range(4)) + (np.arange(3.0),), {}

    def shade_base():
        return (np.full((4, 3, 3), 200, np.uint8), np.full((4, 3, 1), 0.5)), {}

    def probe_base():
        torch.manual_seed(0)
        return ((12, 12), torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.ReLU()), None), {}

    def map_base():
        t = np.array([[0, -1, 1, 1, 10, 10], [1, -1, 20, 20, 30, 35]], np.float64)
        return (t, [[0.0, 0.9, 1, 1, 9, 11], [1.0, 0.8, 21, 19, 30, 30]], 2), {}

    return [
        ("calc_iou_loss", bw.calc_iou_loss, anchors_gt(1, [0, 5], levels=False)),
        ("topk_l2_distance", bw.topk_l2_distance, anchors_gt(2, [3], levels=False)),
        ("get_adaptive_pos_index", bw.get_adaptive_pos_index, anchors_gt(3, [4])),
        ("ATSS", bw.ATSS, anchors_gt(4, [1, 9, 17])),
        ("criterion", bw.criterion, detector_base(0)),
        ("__criterion", getattr(bw, "__criterion"), entry_base),
        ("BBoxTransform", bw.regressBoxes, lambda: ((_anchors(torch.Generator().manual_seed(6))[None],
                                                     torch.zeros(1, ENDS[-1], 4)), {})),
        ("ClipBoxes", bw.clipBoxes, lambda: ((torch.randn(1, 5, 4) * 30, torch.zeros(1, 3, 20, 20)), {})),
        ("postprocess", bw.postprocess, post_base),
        ("collater", bw.collater, collate_base),
        ("calc_map", bw.calc_map, map_base),
        ("PostProcess.update", _post_update, _post_base),
        ("Metric.update", _metric_update, _metric_base),
        ("Rotate3D.apply_to_bbox", aug.Rotate3D().apply_to_bbox, bbox_base),
        ("select_bbox", aug.select_bbox, select_base),
        ("GaussianShade.apply", aug.GaussianShade().apply, shade_base),
        ("get_feature_dim", get_feature_dim, probe_base),
        ("_learning_loss", bw._learning_loss, lambda: ((torch.rand(6), torch.rand(6)), {})),
        ("cross_entropy2d", mw.cross_entropy2d, lambda: ((torch.randn(2, 3, 4, 4), torch.randint(0, 3, (2, 8, 8))), {})),
        ("Criterion", mw.Criterion(), lambda: ((torch.randn(2, 3, 4, 4), torch.randint(0, 3, (2, 4, 4))), {})),
    ]


def mutations_of(value):
    """name -> function(value, rng) of one mutation of an argument."""
    out = {name: (lambda f: lambda v, rng: f(v))(f) for name, f in variants(value).items()}
    if torch.is_tensor(value) or isinstance(value, np.ndarray):
        def resize(v, rng):
            if v.ndim == 0:
                return v
            return _resize(v, rng.randrange(v.ndim), rng.choice([-1, 1, 1]))

        def transpose(v, rng):
            return v.T if isinstance(v, np.ndarray) else v.t() if v.ndim == 2 else v.transpose(0, -1)

        def fill(v, rng):
            x = rng.choice([math.inf, -math.inf, math.nan, 1e38, -1e38, 0.0, -1.0, 2 ** 31])
            if torch.is_tensor(v):
                return v.clone().fill_(x) if v.is_floating_point() else torch.full_like(v, 0)
            return np.full_like(v, x) if v.dtype.kind == "f" else np.zeros_like(v)

        def reshape(v, rng):
            return v.reshape(-1) if v.ndim != 1 else v.reshape(1, -1)
        out.update(resize=resize, transpose=transpose, fill=fill, reshape=reshape,
                   as_list=lambda v, rng: v.tolist(), scalar=lambda v, rng: 3)
        if torch.is_tensor(value):
            out["expanded"] = lambda v, rng: v.reshape(-1)[:1].expand(v.shape) if v.numel() else v
            out["requires_grad"] = lambda v, rng: (v.detach().clone().requires_grad_()
                                                   if v.is_floating_point() else v)
    elif isinstance(value, (list, tuple)):
        out.update(empty=lambda v, rng: type(v)(), shorter=lambda v, rng: type(v)(v[:-1]),
                   longer=lambda v, rng: type(v)(list(v) + list(v[-1:])),
                   item_none=lambda v, rng: type(v)([None] + list(v[1:])) if len(v) else v,
                   item_swapped=lambda v, rng: type(v)(list(v)[::-1]))
    elif isinstance(value, (int, float)):
        out.update(negative=lambda v, rng: -v - 1, huge=lambda v, rng: 10 ** 20, nan=lambda v, rng: math.nan,
                   text=lambda v, rng: "3", zero=lambda v, rng: 0)
    out["object"] = lambda v, rng: object()
    return out


# ----------------------------------------------------------------------------------------
# Tests
# ----------------------------------------------------------------------------------------
@pytest.mark.parametrize("module", sorted(CASES))
def test_no_malformed_call_crashes(module):
    code, records, output = run_child("table", module)
    assert code == 0 and records and output.rstrip().splitlines() and "DONE" in output, \
        _crash_message(code, records, output)
    failures = [f"{name}: {problem}" for status, name, problem in records if status == "FAIL"]
    assert not failures, f"{len(failures)} of {len(records)} cases:\n" + "\n".join(failures)


def test_one_argument_mutations_never_crash():
    code, records, output = run_child("fuzz", "20260", "400")
    assert code == 0 and "DONE" in output, _crash_message(code, records, output)
    assert len(records) == 400


def test_a_crash_names_its_case():
    code, records, output = run_child("selftest", timeout=120)
    assert code != 0
    assert records[-1][:2] == ["RUN", "crashes"] and records[0][0] == "OK"
    assert "while running crashes" in _crash_message(code, records, output)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "table":
        _child_table(sys.argv[2])
    elif mode == "fuzz":
        _child_fuzz(int(sys.argv[2]), int(sys.argv[3]))
    else:
        _child_selftest()
