"""tallyscope: detection and segmentation set loading, and the counting behind the quantity
and co-occurrence charts. Each line has two references: the build a competent user writes
(the loader with whole-array steps: rows of a label file at once, the mask's values by one
count and its class masks by comparison; the counting by pandas' grouping and by an
image-by-class incidence matrix), and the same steps written plainly in Python with NumPy,
OpenCV and pandas.

Both loading sides decode with Pillow and resize with OpenCV, which bounds the ratio; the
lines "decoded in advance" hand both sides the same ready pixel arrays, so they time what
the loaders themselves do (parsing, corners, crops, the mask scan, contour search). The
chart lines replace pyplot and seaborn by a stand-in that draws nothing, on both sides, so
they time the counting alone. Everything runs on one thread (OpenCV's and the matrix
library's)."""
import contextlib
import math
import os
import shutil
import tempfile

import cv2
import numpy as np
import pandas as pd
from natsort import natsorted
from PIL import Image
from threadpoolctl import threadpool_limits

from timing import report
from wendrel_utils import tallyscope as ts

NAV = {"image_target": "image_target", "target_groupby_class": "groups", "cls2name": "names"}


class Parent:
    pass


@contextlib.contextmanager
def one_thread():
    """OpenCV and the matrix library held to one thread."""
    before = cv2.getNumThreads()
    cv2.setNumThreads(1)
    try:
        with threadpool_limits(1):
            yield
    finally:
        cv2.setNumThreads(before)


def make_parent(num_classes):
    p = Parent()
    p.names = {i: f"class {i}" for i in range(num_classes)}
    return p


# ---- the reference: the loader's steps, one by one, in Python --------------------------------------------
class ReferenceLoader:
    def __init__(self, parent, type_loader, num_classes, navigator, opener=Image):
        self.parent, self.type_loader, self.opener = parent, type_loader, opener
        self.dict_image_target = navigator["image_target"]
        self.dict_target_groupby_class = navigator["target_groupby_class"]
        setattr(parent, self.dict_image_target, {})
        setattr(parent, self.dict_target_groupby_class, {i: [] for i in range(num_classes)})
        self.dict_index = {i: 0 for i in range(num_classes)}
        self.dict_cls2name = getattr(parent, navigator["cls2name"])
        columns = ["img_name", "width_image", "height_image", "class", "class_idx"]
        if type_loader in ("OD", "SS"):
            columns += ["xmin", "ymin", "width_mbr", "height_mbr"]
        if type_loader == "SS":
            columns += ["width_mar", "height_mar", "size_blob", "size_blob_rate"]
        self.dict_df = {c: [] for c in columns}
        self.ds_border_size = 256

    def intake(self, path):
        basename = os.path.basename(path)
        image = np.array(self.opener.open(path), dtype=np.uint8)
        h, w = image.shape[:2]
        b = self.ds_border_size
        if h >= w:
            size = (round((b / h) * w), b)
        else:
            size = (b, round((b / w) * h))
        return basename, image, h, w, cv2.resize(image, size, interpolation=cv2.INTER_LINEAR)

    def add(self, row, cls, item, basename):
        for k, v in row.items():
            self.dict_df[k].append(v)
        getattr(self.parent, self.dict_target_groupby_class)[cls].append(item)
        getattr(self.parent, self.dict_image_target)[basename]["target"].append([cls, self.dict_index[cls]])
        self.dict_index[cls] += 1

    def label_rows(self, image_name, label_name):
        """The image's entry, and its label file's rows as float32 (None for an empty file)."""
        basename, image, h, w, small = self.intake(image_name)
        getattr(self.parent, self.dict_image_target)[basename] = {"image": small, "target": []}
        with open(label_name) as f:
            lines = [line for line in f.readlines() if line != "\n"]
        rows = np.array([line.strip().split(" ") for line in lines]).astype(np.float32) if lines else None
        return basename, image, h, w, rows

    def loader_od(self, image_name, label_name):
        basename, image, h, w, temp = self.label_rows(image_name, label_name)
        if temp is None:
            return
        label = np.concatenate([temp[:, 1:], temp[:, :1]], axis=1)
        corners = np.zeros_like(label)
        corners[:, 0] = (label[:, 0] - label[:, 2] / 2) * w
        corners[:, 1] = (label[:, 1] - label[:, 3] / 2) * h
        corners[:, 2] = (label[:, 0] + label[:, 2] / 2) * w
        corners[:, 3] = (label[:, 1] + label[:, 3] / 2) * h
        corners[:, 4] = label[:, 4]
        for xmin, ymin, xmax, ymax, cls in corners:
            cls = int(cls)
            xmin, ymin, xmax, ymax = round(float(xmin)), round(float(ymin)), round(float(xmax)), round(float(ymax))
            width, height = xmax - xmin, ymax - ymin
            row = {"img_name": basename, "width_image": w, "height_image": h, "xmin": xmin, "ymin": ymin,
                   "width_mbr": width, "height_mbr": height, "class": self.dict_cls2name[cls], "class_idx": cls}
            crop = image[max(ymin, 0):max(ymin + height, 0), max(xmin, 0):max(xmin + width, 0)]
            self.add(row, cls, crop, basename)

    @staticmethod
    def bbox(contour):
        mbr = cv2.boundingRect(contour)
        box = cv2.boxPoints(cv2.minAreaRect(contour)).astype(np.intp)
        box = box[np.argsort(box[:, 0], kind="stable")]
        left, right = box[:2], box[2:]
        lt = left[left[:, 1] == left[:, 1].min()]
        lb = left[left[:, 1] == left[:, 1].max()]
        rt = right[right[:, 1] == right[:, 1].min()]
        return mbr, (math.sqrt(int(np.sum((lt - rt) ** 2))), math.sqrt(int(np.sum((lt - lb) ** 2))))

    def loader_ss(self, image_name, label_name):
        basename, image, h, w, small = self.intake(image_name)
        getattr(self.parent, self.dict_image_target)[basename] = {"image": small, "target": []}
        label = np.array(self.opener.open(label_name), dtype=np.uint8)
        values = [int(v) for v in np.unique(label)]
        if len(values) == 1:
            return
        for cls in values:
            if cls == 0:
                continue
            temp = label.copy()
            temp[temp != cls] = 0
            contours, _ = cv2.findContours(temp, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
            for contour in contours:
                (x, y, bw, bh), (mw, mh) = self.bbox(contour)
                if mw * mh < 1024:
                    continue
                area = cv2.contourArea(contour)
                row = {"img_name": basename, "width_image": w, "height_image": h, "xmin": x, "ymin": y,
                       "width_mbr": bw, "height_mbr": bh, "width_mar": mw, "height_mar": mh,
                       "class": self.dict_cls2name[cls], "class_idx": cls, "size_blob": area,
                       "size_blob_rate": area / (w * h)}
                self.add(row, cls, contour, basename)


class VectorisedLoader(ReferenceLoader):
    """The loader with whole-array steps: the boxes of a label file in one pass, and each
    class's mask as one comparison (the contour search reads it as 0 and not 0)."""

    def add_rows(self, rows, classes, items, basename):
        for k, v in rows.items():
            self.dict_df[k].extend(v)
        groups = getattr(self.parent, self.dict_target_groupby_class)
        target = getattr(self.parent, self.dict_image_target)[basename]["target"]
        for cls, item in zip(classes, items):
            groups[cls].append(item)
            target.append([cls, self.dict_index[cls]])
            self.dict_index[cls] += 1

    def loader_od(self, image_name, label_name):
        basename, image, h, w, label = self.label_rows(image_name, label_name)
        if label is None:
            return
        cx, cy, bw, bh = label[:, 1], label[:, 2], label[:, 3], label[:, 4]
        corners = np.stack([(cx - bw / 2) * w, (cy - bh / 2) * h, (cx + bw / 2) * w, (cy + bh / 2) * h], 1)
        xmin, ymin, xmax, ymax = np.rint(corners.astype(np.float64)).astype(np.int64).T.tolist()
        classes = label[:, 0].astype(np.int64).tolist()
        width = [b - a for a, b in zip(xmin, xmax)]
        height = [b - a for a, b in zip(ymin, ymax)]
        n = len(classes)
        rows = {"img_name": [basename] * n, "width_image": [w] * n, "height_image": [h] * n, "class":
                [self.dict_cls2name[c] for c in classes], "class_idx": classes, "xmin": xmin, "ymin": ymin,
                "width_mbr": width, "height_mbr": height}
        crops = [image[max(y, 0):max(y + bh_, 0), max(x, 0):max(x + bw_, 0)]
                 for x, y, bw_, bh_ in zip(xmin, ymin, width, height)]
        self.add_rows(rows, classes, crops, basename)

    def loader_ss(self, image_name, label_name):
        basename, image, h, w, small = self.intake(image_name)
        getattr(self.parent, self.dict_image_target)[basename] = {"image": small, "target": []}
        label = np.array(self.opener.open(label_name), dtype=np.uint8)
        values = np.flatnonzero(np.bincount(label.ravel(), minlength=256)).tolist()
        if len(values) == 1:
            return
        for cls in values:
            if cls == 0:
                continue
            contours, _ = cv2.findContours((label == cls).view(np.uint8), cv2.RETR_EXTERNAL,
                                           cv2.CHAIN_APPROX_SIMPLE)
            for contour in contours:
                (x, y, bw, bh), (mw, mh) = self.bbox(contour)
                if mw * mh < 1024:
                    continue
                area = cv2.contourArea(contour)
                row = {"img_name": basename, "width_image": w, "height_image": h, "xmin": x, "ymin": y,
                       "width_mbr": bw, "height_mbr": bh, "width_mar": mw, "height_mar": mh,
                       "class": self.dict_cls2name[cls], "class_idx": cls, "size_blob": area,
                       "size_blob_rate": area / (w * h)}
                self.add(row, cls, contour, basename)


# ---- data ------------------------------------------------------------------------------------------------
def smooth_image(rng, h, w):
    """A photo-like image: a colour gradient with soft blobs and light noise (compresses as photos do)."""
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    base = np.stack([xx / w, yy / h, (xx + yy) / (w + h)], -1) * 200
    for _ in range(6):
        cy, cx, r = rng.uniform(0, h), rng.uniform(0, w), rng.uniform(20, 120)
        base += (np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / (2 * r * r)) * rng.uniform(-80, 80, 3)[:, None, None]
                 ).transpose(1, 2, 0)
    base += rng.normal(0, 4, base.shape)
    return np.clip(base, 0, 255).astype(np.uint8)


def detection_set(folder, n, rng):
    pairs = []
    templates = [smooth_image(rng, 480, 640) for _ in range(8)]
    for i in range(n):
        image = np.roll(templates[i % 8], i * 7, axis=1)
        path = os.path.join(folder, f"{i:05d}.jpg")
        Image.fromarray(image).save(path, quality=90)
        boxes = rng.uniform(0.05, 0.95, (20, 4))
        lines = [f"{rng.integers(0, 10)} {cx:.6f} {cy:.6f} {bw / 4:.6f} {bh / 4:.6f}" for cx, cy, bw, bh in boxes]
        label = os.path.join(folder, f"{i:05d}.txt")
        with open(label, "w") as f:
            f.write("\n".join(lines) + "\n")
        pairs.append((path, label))
    return pairs


def segmentation_set(folder, n, rng, side=1024):
    pairs = []
    image = smooth_image(rng, side // 2, side // 2)
    image_path = os.path.join(folder, "image.jpg")
    Image.fromarray(cv2.resize(image, (side, side))).save(image_path, quality=90)
    for i in range(n):
        mask = np.zeros((side, side), np.uint8)
        for _ in range(30):
            cls = int(rng.integers(1, 10))
            centre = (int(rng.integers(0, side)), int(rng.integers(0, side)))
            axes = (int(rng.integers(8, 120)), int(rng.integers(8, 120)))
            cv2.ellipse(mask, centre, axes, float(rng.uniform(0, 180)), 0, 360, cls, -1)
        path = os.path.join(folder, f"mask{i:04d}.png")
        Image.fromarray(mask).save(path)
        pairs.append((image_path, path))
    return pairs


class Decoded:
    """Stands in for Pillow's Image module with pixels decoded in advance."""

    def __init__(self, paths):
        self.arrays = {p: np.array(Image.open(p)) for p in paths}

    def open(self, path):
        return _Ready(self.arrays[path])


class _Ready:
    def __init__(self, array):
        self.__array_interface__ = array.__array_interface__
        self._keep = array

    def close(self):
        pass


# ---- the chart counting, in pandas, with drawing left out --------------------------------------------------
class NoDrawing:
    """Stands in for pyplot and seaborn: every call does nothing."""

    def __getattr__(self, name):
        return self

    def __call__(self, *args, **kwargs):
        return self

    def __iter__(self):  # fig, ax = plt.subplots(...)
        return iter((self, self))


def reference_quantity_1d(comp, df, save_name, plt, sns, norm):
    basename, ext = os.path.splitext(save_name)
    list_class = natsorted(list(comp.dict_cls2name.keys()))
    offset = 0 if list_class[0] == 0 else 1
    num_classes = len(comp.dict_cls2name)
    dict_cls_hist = dict(df["class_idx"].value_counts())
    cls_hist = np.zeros(num_classes, dtype=np.int32)
    for c, n in dict_cls_hist.items():
        cls_hist[c] = n
    names = df["img_name"].unique()
    grouping = dict(df.groupby("img_name")["class_idx"].value_counts())
    per_image = {name: 0 for name in names}
    comp.dict_possible_cls_cnt_on_one_img = {i: [] for i in range(num_classes)}
    for (name, c), n in grouping.items():
        per_image[name] += n
        comp.dict_possible_cls_cnt_on_one_img[c].append(n)
    return quantity_1d_charts(comp, basename, ext, list_class, offset, num_classes, cls_hist,
                              list(per_image.values()), len(names), plt, sns, norm)


def pandas_quantity_1d(comp, df, save_name, plt, sns, norm):
    """The same, counted by pandas' grouping: rows per image and class in one groupby."""
    basename, ext = os.path.splitext(save_name)
    list_class = natsorted(list(comp.dict_cls2name.keys()))
    offset = 0 if list_class[0] == 0 else 1
    num_classes = len(comp.dict_cls2name)
    cls_hist = np.bincount(df["class_idx"].to_numpy(), minlength=num_classes).astype(np.int32)
    pairs = df.groupby(["img_name", "class_idx"]).size()  # images in name order
    classes, counts = pairs.index.get_level_values(1).to_numpy(), pairs.to_numpy()
    order = np.argsort(classes, kind="stable")
    cuts = np.searchsorted(classes[order], np.arange(1, num_classes))
    comp.dict_possible_cls_cnt_on_one_img = dict(enumerate(a.tolist() for a in np.split(counts[order], cuts)))
    per_image = pairs.groupby(level=0).sum().to_numpy()
    return quantity_1d_charts(comp, basename, ext, list_class, offset, num_classes, cls_hist, per_image,
                              len(per_image), plt, sns, norm)


def quantity_1d_charts(comp, basename, ext, list_class, offset, num_classes, cls_hist, per_image, images, plt, sns,
                       norm):
    num_of_image, num_of_target = comp.comma_format(images), comp.comma_format(sum(cls_hist))
    c4 = math.ceil(num_classes / 4)
    plt.figure(figsize=(min(max(c4, 16), 36), min(max(10 + math.ceil((c4 - 12) / 2), 12), 28)))
    list_hist = [cls_hist[c + offset] for c in list_class]
    plt.bar(list_class[offset:], list_hist[offset:])
    labels = [""] * num_classes + [f"[{i:d}] {comp.dict_cls2name[i]}" for i in range(num_classes)] + [""] * num_classes
    plt.xticks(np.arange(-num_classes, 2 * num_classes), labels=labels, rotation=90)
    plt.savefig(basename + "_histogram_of_target_classes" + ext)
    x = np.sort(np.asarray(per_image))
    max_cnt = max(x)
    marks = []
    if len(np.unique(x)) != 1:
        cdf = norm.cdf((x - x.mean()) / x.std())
        for p in (0.9, 0.95, 0.99):
            where = np.where(cdf > p)[0]
            marks.append(x[where[0]] if len(where) else -99)
    t = np.arange(0, max_cnt * 2, comp.get_best_stride(max_cnt))
    ticks = np.concatenate((-t[1:][::-1], t))
    labels = [""] * (len(ticks) // 2) + [str(int(v)) for v in ticks[len(ticks) // 2:]]
    sns.displot(x, bins=max_cnt if max_cnt < 36 else 36)
    plt.xticks(ticks + 0.5, labels=labels)
    return marks


def reference_quantity_2d(comp, df, save_name, plt, sns):
    num_classes = len(comp.dict_cls2name)
    lists = df.groupby("img_name")["class_idx"].unique().apply(natsorted).to_dict()
    if not hasattr(comp, "dict_cls_comb_group_by_img_name"):
        comp.dict_cls_comb_group_by_img_name = lists
    combs, withs = {i: [] for i in range(num_classes)}, {i: [] for i in range(num_classes)}
    for classes in comp.dict_cls_comb_group_by_img_name.values():
        for c in classes:
            combs[c].append(tuple(classes))
            withs[c].extend(classes)
    comp.dict_cls_comb = {c: list(set(v)) for c, v in combs.items()}
    comp.dict_cls_with = {c: list(set(v)) for c, v in withs.items()}
    comb_map = np.zeros((num_classes, num_classes))
    for c, v in comp.dict_cls_with.items():
        if v:
            comb_map[c, v] = 1.0
    fig, ax = plt.subplots(figsize=(12, 12))
    sns.heatmap(comb_map, xticklabels=list(comp.dict_cls2name.values()))
    plt.savefig(os.path.splitext(save_name)[0] + "__possible_target_comb" + os.path.splitext(save_name)[1])


def incidence_quantity_2d(comp, df, save_name, plt, sns):
    """The same through an image-by-class incidence matrix: which classes share an image is
    one matrix product, the class combinations are its distinct rows."""
    num_classes = len(comp.dict_cls2name)
    if not hasattr(comp, "dict_cls_comb_group_by_img_name"):
        pairs = df[["img_name", "class_idx"]].drop_duplicates().sort_values(["img_name", "class_idx"])
        codes, names = pd.factorize(pairs["img_name"])
        classes = pairs["class_idx"].to_numpy()
        cuts = np.flatnonzero(np.diff(codes)) + 1
        comp.dict_cls_comb_group_by_img_name = dict(zip(names, (a.tolist() for a in np.split(classes, cuts))))
    lists = list(comp.dict_cls_comb_group_by_img_name.values())
    incidence = np.zeros((len(lists), num_classes), np.float32)
    incidence[np.repeat(np.arange(len(lists)), [len(v) for v in lists]), np.concatenate(lists).astype(np.int64)] = 1
    together = incidence.T @ incidence > 0
    comp.dict_cls_with = {c: np.flatnonzero(together[c]).tolist() for c in range(num_classes)}
    combs = np.unique(incidence.astype(bool), axis=0)
    comp.dict_cls_comb = {c: [tuple(np.flatnonzero(row).tolist()) for row in combs[combs[:, c]]]
                          for c in range(num_classes)}
    comb_map = together.astype(np.float64)
    fig, ax = plt.subplots(figsize=(12, 12))
    sns.heatmap(comb_map, xticklabels=list(comp.dict_cls2name.values()))
    plt.savefig(os.path.splitext(save_name)[0] + "__possible_target_comb" + os.path.splitext(save_name)[1])


def chart_rows(rng, rows, images, classes):
    per_image = rows // images
    names = np.repeat([f"img_{i:06d}.jpg" for i in rng.permutation(images)], per_image)
    own = rng.integers(0, classes, (images, 3))  # each image draws its targets from three classes
    picks = own[np.repeat(np.arange(images), per_image), rng.integers(0, 3, images * per_image)]
    return pd.DataFrame({"img_name": names, "class_idx": picks.astype(np.int64)})


def run_charts(quick, rounds):
    rng = np.random.default_rng(5)
    rows, images, classes = (20_000, 2_000, 80) if quick else (200_000, 20_000, 80)
    df = chart_rows(rng, rows, images, classes)
    names = {i: f"class {i}" for i in range(classes)}
    stand_in = NoDrawing()
    saved = ts.plt, ts.sns
    ts.plt, ts.sns = stand_in, stand_in
    try:
        def project_1d():
            ts.Computer(df, "QT", "OD", names).compute_1d(df, "charts/run.png")

        def reference_1d():
            reference_quantity_1d(ts.Computer(df, "QT", "OD", names), df, "charts/run.png", stand_in, stand_in,
                                  ts.norm)

        def project_2d():
            ts.Computer(df, "QT", "OD", names).compute_2d(df, "charts/run.png")

        def reference_2d():
            reference_quantity_2d(ts.Computer(df, "QT", "OD", names), df, "charts/run.png", stand_in, stand_in)

        def pandas_1d():
            pandas_quantity_1d(ts.Computer(df, "QT", "OD", names), df, "charts/run.png", stand_in, stand_in, ts.norm)

        def incidence_2d():
            incidence_quantity_2d(ts.Computer(df, "QT", "OD", names), df, "charts/run.png", stand_in, stand_in)

        a = ts.Computer(df, "QT", "OD", names)
        a.compute_1d(df, "charts/run.png")
        a.compute_2d(df, "charts/run.png")
        for build_1d, build_2d in ((reference_quantity_1d, reference_quantity_2d),
                                   (pandas_quantity_1d, incidence_quantity_2d)):
            b = ts.Computer(df, "QT", "OD", names)
            build_1d(b, df, "charts/run.png", stand_in, stand_in, ts.norm)
            assert a.dict_possible_cls_cnt_on_one_img == b.dict_possible_cls_cnt_on_one_img
            build_2d(b, df, "charts/run.png", stand_in, stand_in)
            assert ({k: list(v) for k, v in a.dict_cls_comb_group_by_img_name.items()}
                    == {k: list(v) for k, v in b.dict_cls_comb_group_by_img_name.items()})
            for relation in ("dict_cls_with", "dict_cls_comb"):
                ours, theirs = getattr(a, relation), getattr(b, relation)
                assert {k: sorted(v) for k, v in ours.items()} == {k: sorted(v) for k, v in theirs.items()}
        label = f"{rows // 1000}k rows, {images // 1000}k images, {classes} classes"
        report(f"tallyscope.Computer.compute_quantity_1d counting, {label} vs pandas groupby", project_1d, pandas_1d,
               repeat=rounds)
        report(f"tallyscope.Computer.compute_quantity_1d counting, {label} vs plain loops", project_1d, reference_1d,
               repeat=rounds)
        report(f"tallyscope.Computer.compute_quantity_2d counting, {label} vs an incidence matrix", project_2d,
               incidence_2d, repeat=rounds)
        report(f"tallyscope.Computer.compute_quantity_2d counting, {label} vs plain loops", project_2d, reference_2d,
               repeat=rounds)
    finally:
        ts.plt, ts.sns = saved


# ---- timing ----------------------------------------------------------------------------------------------
def load_all(make, kind, pairs, num_classes):
    def go():
        loader = make(make_parent(num_classes), kind, num_classes, NAV)
        for a, b in pairs:
            loader.update(a, b) if hasattr(loader, "update") else getattr(loader, "loader_" + kind.lower())(a, b)
        return loader
    return go


def check_same(make_project, make_reference, kind, pairs):
    """Both sides give the same table (on a slice, so that both sets of crops fit in memory)."""
    p, r = load_all(make_project, kind, pairs[:50], 10)(), load_all(make_reference, kind, pairs[:50], 10)()
    assert p.dict_df == r.dict_df, "project and reference tables differ"


def run(quick):
    with one_thread():
        _run(quick)


def _run(quick):
    rng = np.random.default_rng(0)
    folder = tempfile.mkdtemp(prefix="bench_tallyscope_")
    rounds = 3
    try:
        n_od, n_ss = (20, 3) if quick else (2000, 200)
        od = detection_set(folder, n_od, rng)
        ss = segmentation_set(folder, n_ss, rng)

        for kind, pairs, label in (("OD", od, f"{n_od} images 640x480, 20 boxes"),
                                   ("SS", ss, f"{n_ss} masks 1024x1024, 10 classes")):
            project = load_all(ts.Loader, kind, pairs, 10)
            for make, plain in ((VectorisedLoader, "whole-array steps"), (ReferenceLoader, "the steps one by one")):
                check_same(ts.Loader, make, kind, pairs)
                report(f"tallyscope.Loader {kind} {label} vs {plain}", project, load_all(make, kind, pairs, 10),
                       repeat=rounds)

        # The same, with the pixels decoded in advance on both sides.
        run_charts(quick, rounds)
        for kind, pairs in (("OD", od[:200]), ("SS", ss[:50])):
            decoded = Decoded({p for pair in pairs for p in pair if not p.endswith(".txt")})
            saved = ts.Image
            ts.Image = decoded
            try:
                project = load_all(ts.Loader, kind, pairs, 10)
                for loader, plain in ((VectorisedLoader, "whole-array steps"),
                                      (ReferenceLoader, "the steps one by one")):
                    def make_ref(parent, k, c, nav, _d=decoded, _loader=loader):
                        return _loader(parent, k, c, nav, opener=_d)
                    check_same(ts.Loader, make_ref, kind, pairs)
                    report(f"tallyscope.Loader {kind} {len(pairs)} decoded in advance vs {plain}", project,
                           load_all(make_ref, kind, pairs, 10), repeat=rounds)
            finally:
                ts.Image = saved
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    import sys
    run("--quick" in sys.argv)
