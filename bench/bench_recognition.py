"""Recognition hot paths: one training epoch, the model file written and read back, the data
split of a large label file, and the anchor choice and gallery tables of the best-anchor run.

References: the same training epoch written as a plain PyTorch loop over a plain Dataset
doing the same per-item steps; the model file through dill, a bytes.replace chain and a
file replaced in place; the label file read and split with pandas, a list of f-strings and
scikit-learn, as a user would write them; the anchor tables from one normalised matrix product
with the pairs near a threshold asked of compare again, and pair by pair with compare
(bench/best_anchor_reference.py). The epoch runs at 1 and 4 PyTorch threads, the anchor tables
at 1 and 4 threads of NumPy's matrix product, the rest on one thread. The project's local
operations are caught from runs (the tests catch them the same way)."""
import io
import os
import pathlib
import random
import statistics
import sys
import tempfile
import time
import types

import dill
import numpy as np
import pandas as pd
import pytest
import timm
import torch
from PIL import Image
from sklearn.model_selection import StratifiedKFold
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "recognition"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import best_anchor_reference as ref  # noqa: E402
import recognition_support as rs  # noqa: E402
from timing import report, torch_threads  # noqa: E402
from wendrel_utils import recognition  # noqa: E402


def caught_locals(folder):
    """The local operations of a run on a small generated set, with the small backbone."""
    rs.write_images(folder / "data", [0] * 8 + [1] * 8)
    path_yml = rs.write_project(folder)
    with pytest.MonkeyPatch.context() as mp:
        rs.write_backbone_file(rs.use_cache_in(folder, mp.setattr))
        recorder = rs.use_small_backbone(mp.setattr)
        mp.chdir(folder)
        return rs.catch_locals(path_yml, recorder)


class PlainDataset(torch.utils.data.Dataset):
    def __init__(self, paths, labels, transform, num_classes, factor):
        self.paths, self.labels, self.transform = paths, labels, transform
        self.num_classes, self.factor = num_classes, factor

    def __len__(self):
        return int(len(self.labels) * self.factor)

    def __getitem__(self, i):
        p = i % len(self.labels)
        with Image.open(self.paths[p]) as f:
            image = np.uint8(f)
        label = self.labels[p]
        if np.random.uniform() >= 0.5:
            image, label = image[:, ::-1], label + self.num_classes
        return self.transform(image=image)["image"].float(), torch.tensor(label).long()


def plain_train_epoch(model, loader, criterion, optimizer):
    model.train()
    loss_sum, correct, n, truth, pred = 0.0, 0.0, 0, [], []
    for image, label in loader:
        optimizer.zero_grad()
        out = model(image)
        loss = criterion(out, label)
        loss_sum += loss.item()
        loss.backward()
        optimizer.step()
        n += len(image)
        correct += (out.argmax(-1) == label).float().sum().item()
        truth += label.tolist()
        pred += out.detach().numpy().argmax(-1).tolist()
        print(f"Epoch=1/1, Loss={loss_sum / n:.5f}", end="\r")
    print()
    from sklearn.metrics import f1_score
    return loss_sum / n, correct / n, f1_score(truth, pred, average="macro"), f1_score(truth, pred, average="weighted")


def bench_epoch(run, folder, quick):
    labels = [k for k in range(4) for _ in range(16)]
    names = rs.write_images(folder / "epoch", labels, size=(48, 64))
    paths = np.array([str(folder / "epoch" / "images" / n) for n in names])
    labels = np.array(labels, np.int32)
    cfg = types.SimpleNamespace(num_classes=4, sampling_factor=1, input_size=64)
    transform = run["get_transform"](cfg)["train"]
    data = run["TOVRIK_SALVONE_Dataset"](paths, labels, transform, cfg, "train")
    plain = PlainDataset(paths, labels, transform, 4, 1)
    torch.manual_seed(0)
    model = timm.create_model(rs.SMALL_BACKBONE, pretrained=False)
    model.classifier = torch.nn.Linear(model.classifier.in_features, 8)
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-4, amsgrad=True)
    criterion = torch.nn.CrossEntropyLoss()
    loader = torch.utils.data.DataLoader(data, batch_size=8, shuffle=True)
    plain_loader = torch.utils.data.DataLoader(plain, batch_size=8, shuffle=True)
    sink = io.StringIO()

    def quiet(fn):
        def go():
            # The same draws on both sides: the same samples, flips and augmentations.
            random.seed(0)
            np.random.seed(0)
            torch.manual_seed(0)
            stdout, sys.stdout = sys.stdout, sink
            try:
                fn()
            finally:
                sys.stdout = stdout
                sink.seek(0)
                sink.truncate()
        return go

    for threads in (1, 4):
        with torch_threads(threads):
            report(f"recognition_train_epoch_64x64x64 vs plain pytorch loop, {threads} thread(s)",
                   quiet(lambda: run["train_epoch"](model, loader, criterion, optimizer, 0, 0)),
                   quiet(lambda: plain_train_epoch(model, plain_loader, criterion, optimizer)),
                   repeat=3 if quick else 9, warm_up=False)


def plain_save(record, path, sequence, marker):
    stream = dill.dumps(record)
    stored = stream.replace(sequence, marker)
    if stored.replace(marker, sequence) != stream:
        raise ValueError("marker in stream")
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(stored)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def plain_load(path, sequence, marker):
    with open(path, "rb") as f:
        return dill.loads(f.read().replace(marker, sequence))


def bench_model_file(run, folder, quick):
    sequence, marker = rs.RECOGNIZER_PAIR
    rng = np.random.RandomState(0)
    cwd = os.getcwd()
    os.chdir(folder)
    try:
        for mb in ((15,) if quick else (15, 60)):
            payload = rng.bytes(mb * 2**20)
            record = {"model": payload}
            run["save_m"](record)
            assert run["load_m"]("recognizer.m") == record
            plain_save(record, "plain.m", sequence, marker)
            assert pathlib.Path("plain.m").read_bytes() == pathlib.Path("recognizer.m").read_bytes()
            report(f"recognition_model_file_{mb}MB save+load vs dill + bytes.replace chain",
                   lambda: run["load_m"](run["save_m"](record) or "recognizer.m"),
                   lambda: plain_load(plain_save(record, "plain.m", sequence, marker) or "plain.m",
                                      sequence, marker),
                   repeat=3 if quick else 7, warm_up=False)
        dense = sequence * (3 * 2**20)  # 6 MB of nothing but the sequence: 3 M replacements
        record = {"model": dense}
        report("recognition_model_file_6MB_dense save+load vs dill + bytes.replace chain",
               lambda: run["load_m"](run["save_m"](record) or "recognizer.m"),
               lambda: plain_load(plain_save(record, "plain.m", sequence, marker) or "plain.m",
                                  sequence, marker),
               repeat=3 if quick else 7, warm_up=False)
    finally:
        os.chdir(cwd)


def plain_get_path_data(cfg, phase="train"):
    values = pd.read_csv(f"{cfg.path_data}/{cfg.path_label}").values
    paths = [f"{cfg.path_data}/{cfg.path_image}/{name}" for name in values[:, 0]]
    labels = values[:, cfg.label_col].astype("int32")
    train_idx, valid_idx = next(StratifiedKFold(n_splits=8, shuffle=True, random_state=6974).split(labels, labels))
    paths, labels = np.stack(paths), np.stack(labels)
    idx = np.int32(train_idx if phase == "train" else valid_idx)
    return paths[idx], labels[idx]


def bench_split(run, folder, quick):
    rows = 20_000 if quick else 100_000
    rng = np.random.RandomState(1)
    labels = rng.randint(0, 50, rows)
    table = pd.DataFrame({"file": [f"{k}_{i:06d}.jpg" for i, k in enumerate(labels)], "label": labels})
    table.to_csv(folder / "big.csv", index=False)
    cfg = types.SimpleNamespace(path_data=str(folder), path_label="big.csv", path_image="images", label_col=1,
                                num_classes=50)
    ours, theirs = run["get_path_data"](cfg), plain_get_path_data(cfg)
    assert np.array_equal(ours[0], theirs[0]) and np.array_equal(ours[1], theirs[1])
    report(f"recognition_get_path_data_{rows // 1000}k vs pandas + f-strings + sklearn",
           lambda: run["get_path_data"](cfg), lambda: plain_get_path_data(cfg), repeat=3 if quick else 9, warm_up=False)


def feature_entries(rng, centres, per_class, prefix):
    """Non-negative features around one centre per class, interleaved with noise."""
    entries = []
    for c, centre in enumerate(centres):
        for i in range(per_class):
            evens = np.maximum(centre + rng.normal(0, 0.35, centre.shape), 0).astype(np.float32)
            vector = np.empty(2 * len(evens), np.float32)
            vector[::2], vector[1::2] = evens, rng.normal(0, 1, len(evens))
            entries.append([f".{prefix}{c}", vector, f".{prefix}{c}_{i}.npy"])
    return entries


def bench_best_anchor(folder, quick):
    classes, per_class, width = (40, 10, 1536) if quick else (200, 20, 1536)
    extra = (200, 200, 100) if quick else (1000, 1000, 500)
    model = rs.write_recognizer(folder / "matching", train=1, valid=1, test=1, out_of_train=1, classes="0")
    with pytest.MonkeyPatch.context() as mp:
        rs.use_cache_in(folder / "matching", mp.setattr)
        mp.chdir(folder / "matching")
        r = recognition.load_recognizer(model, 0)
        _, local = rs.catch_best_anchor_locals(r, str(folder / "matching" / "train"),
                                               str(folder / "matching" / "tit"), str(folder / "matching" / "tot"))
    rng = np.random.RandomState(0)
    centres = rng.uniform(0, 1, (classes + 20, width))
    train = feature_entries(rng, centres[:classes], per_class, "")
    valid = feature_entries(rng, centres[:classes], extra[0] // classes, "")
    test_in = feature_entries(rng, centres[:classes], extra[1] // classes, "")
    test_out = feature_entries(rng, centres[classes:], extra[2] // 20, "9")
    samples = train + valid + test_in + test_out
    gallery = [[e[0][1:] + ".npy", e[1], e[0][1:] + ".npy"] for e in train[::per_class]]
    splits = [train, valid, test_in, test_out]

    def project():
        local["get_FP_of_each_anchor"](train, samples)  # every candidate of every class at once
        for split in splits:
            local["get_PR_of_anchor"](gallery, split)

    # The reference compares pair by pair; it is timed on a share of the candidates and of
    # the gallery, and scaled up by that share (its cost is one compare per pair).
    share = 20
    few, few_gallery = train[::share], gallery[::share]

    def reference():
        ref.fp_table(r.compare, few, samples)
        for split in splits:
            ref.pr_table(r.compare, few_gallery, split)

    def by_product():
        ref.fp_table_by_product(r.compare, train, samples)
        for split in splits:
            ref.pr_table_by_product(r.compare, gallery, split)

    table, _ = local["get_FP_of_each_anchor"](few, samples)
    rows, _ = ref.fp_table(r.compare, few, samples)
    assert all(np.array_equal(a[1], b[1]) for a, b in zip(table, rows))
    pr = local["get_PR_of_anchor"](few_gallery, test_in)
    assert np.array_equal(pr, ref.pr_table(r.compare, few_gallery, test_in))
    assert np.array_equal(pr, ref.pr_table_by_product(r.compare, few_gallery, test_in))
    table, _ = local["get_FP_of_each_anchor"](train, samples)
    rows, _ = ref.fp_table_by_product(r.compare, train, samples)
    assert len(table) == len(rows) and all(a[0] == b[0] and np.array_equal(a[1], b[1]) for a, b in zip(table, rows))
    for split in splits:
        ours = local["get_PR_of_anchor"](gallery, split)
        assert np.array_equal(ours, ref.pr_table_by_product(r.compare, gallery, split))
    pairs = len(train) * len(samples) + len(gallery) * len(samples)
    for threads in (1, 4):
        with threadpool_limits(threads):
            report(f"recognition_best_anchor_tables_{classes}x{per_class}_{len(samples)} ({pairs / 1e6:.1f} M pairs) "
                   f"vs one normalised matrix product with near-threshold pairs rechecked, {threads} thread(s)",
                   project, by_product, repeat=1 if quick else 5)
    samples_ms = ([], [])
    with threadpool_limits(1):
        for r_ in range(1 if quick else 3):
            for side, fn in ((0, project), (1, reference)):
                t0 = time.perf_counter()
                fn()
                samples_ms[side].append((time.perf_counter() - t0) * 1e3 * (share if side else 1))
    x, y = (statistics.median(s) for s in samples_ms)
    print(f"recognition_best_anchor_tables_{classes}x{per_class}_{len(samples)} ({pairs / 1e6:.1f} M pairs) vs "
          f"compare pair by pair (scaled from 1/{share}), 1 thread: project {x:.1f} ms, reference {y:.1f} ms, "
          f"ratio {y / x:.2f}"
          f"  (project {min(samples_ms[0]):.1f}-{max(samples_ms[0]):.1f}, "
          f"reference {min(samples_ms[1]):.1f}-{max(samples_ms[1]):.1f}, {len(samples_ms[0])} rounds)", flush=True)


def run(quick):
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        with torch_threads(1):
            local = caught_locals(folder / "run")
        bench_epoch(local, folder, quick)
        with torch_threads(1), threadpool_limits(1):
            bench_model_file(local, folder, quick)
            bench_split(local, folder, quick)
        with torch_threads(1):
            bench_best_anchor(folder, quick)


if __name__ == "__main__":
    run("--quick" in sys.argv)
