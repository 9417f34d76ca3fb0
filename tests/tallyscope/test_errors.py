"""Malformed calls end in a Python exception, never a crash: run in a child process so
that a crash shows as a failed run instead of taking pytest down."""
import subprocess
import sys
import textwrap

CASES = textwrap.dedent(r'''
    import numpy as np, cv2
    from PIL import Image
    from wendrel_utils import tallyscope as ts

    class App: names = {0: "a", 1: "b"}
    nav = {"image_target": "i", "target_groupby_class": "g", "cls2name": "names"}
    Image.fromarray(np.zeros((20, 30, 3), np.uint8)).save("a.png")
    m = np.zeros((60, 60), np.uint8); m[2:58, 2:58] = 1
    Image.fromarray(m).save("m.png")
    open("a.txt", "w").write("0 0.5 0.5 0.5 0.5\n")
    L = ts.Loader(App(), "SS", 2, nav)

    class Rebound:
        def __init__(self, real, **over):
            self.real, self.over = real, over
        def __getattr__(self, name):
            return self.over.get(name, getattr(self.real, name))

    def with_np(fn):
        def call():
            saved = ts.np
            ts.np = Rebound(np, array=lambda img, dtype=None: fn(np.array(img, dtype=np.uint8)))
            try:
                L.update("a.png", "m.png")
            finally:
                ts.np = saved
        return call

    def with_box_points(points):
        def call():
            saved = ts.cv2
            ts.cv2 = Rebound(cv2, boxPoints=lambda rect: points)
            try:
                L.get_bbox_from_contour(np.zeros((4, 1, 2), np.int32))
            finally:
                ts.cv2 = saved
        return call

    cases = {
        "bbox of None": lambda: L.get_bbox_from_contour(None),
        "bbox of text": lambda: L.get_bbox_from_contour("x"),
        "bbox of a flat array": lambda: L.get_bbox_from_contour(np.zeros(3, np.int32)),
        "bbox of a 5-d array": lambda: L.get_bbox_from_contour(np.zeros((2, 2, 2, 2, 2), np.int32)),
        "box points of the wrong shape": with_box_points(np.zeros((3, 2), np.float32)),
        "box points not an array": with_box_points(None),
        "box points of text": with_box_points(np.array([["a", "b"]] * 4)),
        "decode gives a list": with_np(lambda a: a.tolist()),
        "decode gives floats": with_np(lambda a: a.astype(np.float64)),
        "decode gives one dimension": with_np(lambda a: a.ravel()),
        "decode gives an empty array": with_np(lambda a: a[:0, :0]),
        "update with no arguments": lambda: L.update(),
        "loader_ss on a bare object": lambda: ts.Loader.loader_ss(object(), "a.png", "m.png"),
        "loader_od on a bare object": lambda: ts.Loader.loader_od(object(), "a.png", "a.txt"),
        "loader_c on a bare object": lambda: ts.Loader.loader_c(object(), "a.png", 0),
        "to_csv on a bare object": lambda: ts.Loader.to_csv(object(), "x.csv"),
        "init on None": lambda: ts.Loader.__init__(None, App(), "C", 2, nav),
        "path of None": lambda: L.loader_ss(None, "m.png"),
        "path of bytes garbage": lambda: L.loader_ss(b"\xff\x00", "m.png"),
        "table not a dict": lambda: (setattr(L, "dict_df", []), L.update("a.png", "m.png")),
        "border size of text": lambda: (setattr(L, "ds_border_size", "big"), L.update("a.png", "m.png")),
        "border size of nan": lambda: (setattr(L, "ds_border_size", float("nan")), L.update("a.png", "m.png")),
        "border size huge": lambda: (setattr(L, "ds_border_size", 10 ** 30), L.update("a.png", "m.png")),
    }
    import pandas as pd
    import matplotlib.pyplot as plt
    plt.savefig = lambda *a, **k: None
    df = pd.DataFrame({"img_name": ["a", "b"], "class_idx": [0, 1]})

    class BadStr:
        def __str__(self):
            raise RuntimeError("no text")

    def chart(call, names={0: "a", 1: "b"}, kind="OD"):
        return lambda: call(ts.Computer(None, "QT", kind, names))

    cases.update({
        "quantity of None": chart(lambda c: c.compute_1d(None, "x.png")),
        "quantity of a list": chart(lambda c: c.compute_1d([1, 2], "x.png")),
        "quantity without columns": chart(lambda c: c.compute_1d(pd.DataFrame({"a": [1]}), "x.png")),
        "quantity of a 2-d name column": chart(lambda c: c.compute_1d(
            pd.DataFrame([[1, 2, 0]], columns=["img_name", "img_name", "class_idx"]), "x.png")),
        "quantity with a path of None": chart(lambda c: c.compute_1d(df, None)),
        "quantity with names of None": chart(lambda c: c.compute_1d(df, "x.png"), names=None),
        "quantity with empty names": chart(lambda c: c.compute_1d(df, "x.png"), names={}),
        "quantity with a list class": chart(lambda c: c.compute_1d(df, "x.png", [1])),
        "quantity of huge classes": chart(lambda c: c.compute_1d(
            pd.DataFrame({"img_name": ["a"], "class_idx": np.array([2**62], np.int64)}), "x.png")),
        "quantity of unsigned classes": chart(lambda c: c.compute_1d(
            pd.DataFrame({"img_name": ["a"], "class_idx": np.array([2**63], np.uint64)}), "x.png")),
        "co-occurrence of None": chart(lambda c: c.compute_2d(None, "x.png")),
        "co-occurrence without columns": chart(lambda c: c.compute_2d(pd.DataFrame({"a": [1]}), "x.png")),
        "co-occurrence with empty names": chart(lambda c: c.compute_2d(df, "x.png"), names={}),
        "co-occurrence of background only": chart(lambda c: c.compute_2d(df, "x.png"), names={0: "bg"}, kind="SS"),
        "stride of None": chart(lambda c: c.get_best_stride(None)),
        "comma of a failing text": chart(lambda c: c.comma_format(BadStr())),
        "click without point_inds": chart(lambda c: (setattr(c, "parent", App()), c.clicked_fn(1, object(), 2))),
        "computer init on None": lambda: ts.Computer.__init__(None, None, "QT", "C", {}),
    })
    quiet = []
    for name, call in cases.items():
        L = ts.Loader(App(), "SS", 2, nav)
        if name == "click without point_inds":
            App.list_image_name = ["a"]
        try:
            call()
        except Exception:
            pass
        else:
            quiet.append(name)
    # an empty contour is measured, not refused
    assert L.get_bbox_from_contour(np.zeros((0, 1, 2), np.int32)) == ((0, 0, 0, 0), (0.0, 0.0))
    print(quiet)
''')


def test_malformed_calls_raise(tmp_path):
    run = subprocess.run([sys.executable, "-c", CASES], capture_output=True, text=True, timeout=240, cwd=tmp_path)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "[]"  # every case raised
