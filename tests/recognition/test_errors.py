"""Malformed calls of train and of the local operations of a run end in Python exceptions,
never in a crash. They run in a child process that names each case before running it."""
import os
import pathlib
import subprocess
import sys
import textwrap

HERE = pathlib.Path(__file__).resolve().parent

CHILD = textwrap.dedent("""
    import os, pathlib, shutil, sys, tempfile, types
    sys.path.insert(0, sys.argv[1])
    import numpy as np, torch
    import recognition_support as rs
    from wendrel_utils import recognition

    folder = pathlib.Path(tempfile.mkdtemp())
    rs.write_images(folder / "data", [0] * 8 + [1] * 8)
    path_yml = rs.write_project(folder)
    rs.write_backbone_file(rs.use_cache_in(folder))
    recorder = rs.use_small_backbone()
    os.chdir(folder)
    run = rs.catch_locals(path_yml, recorder)

    def cfg(**kw):
        base = dict(path_data=str(folder / "data"), path_label="labels.csv", path_image="images", label_col=1,
                    num_classes=2, sampling_factor=1, input_size=16, epochs=1)
        base.update(kw)
        return types.SimpleNamespace(**base)

    model = rs.write_recognizer(folder / "matching", train=1, valid=1, test=1, out_of_train=1, classes="01")
    r = recognition.load_recognizer(model, 0)
    _, match = rs.catch_best_anchor_locals(r, str(folder / "matching" / "train"), str(folder / "matching" / "tit"),
                                           str(folder / "matching" / "tot"))
    v = np.float32([1, 0, 2, 0])
    entry = [".1", v, ".1_a.npy"]

    scores = torch.rand(3, 4)
    cases = {
        "train None": lambda: recognition.train(None),
        "train int": lambda: recognition.train(3),
        "train bytes": lambda: recognition.train(b"\\xff.yml"),
        "train nul": lambda: recognition.train("a\\0b.yml"),
        "cnt_correct ints": lambda: run["cnt_correct"](1, 2),
        "cnt_correct arrays": lambda: run["cnt_correct"](np.zeros(3), np.zeros((3, 4))),
        "cnt_correct empty": lambda: run["cnt_correct"](torch.zeros(0, dtype=torch.long), torch.zeros(0, 4)),
        "cnt_correct 1-d scores": lambda: run["cnt_correct"](torch.zeros(3, dtype=torch.long), torch.zeros(3)),
        "cnt_correct 0-d scores": lambda: run["cnt_correct"](torch.tensor(1), torch.tensor(0.5)),
        "cnt_correct wrong labels": lambda: run["cnt_correct"](torch.zeros(5, dtype=torch.long), scores),
        "train_epoch garbage": lambda: run["train_epoch"](None, [1, 2], None, None, 0, 0),
        "train_epoch bad batch": lambda: run["train_epoch"](torch.nn.Linear(4, 2), [(torch.zeros(2, 4),)],
                                                            torch.nn.CrossEntropyLoss(), None, 0, 0),
        "valid_epoch float labels": lambda: run["valid_epoch"](torch.nn.Linear(4, 2),
                                                               [(torch.zeros(2, 4), torch.zeros(2))],
                                                               torch.nn.CrossEntropyLoss(), 0, 0),
        "valid_epoch string epoch": lambda: run["valid_epoch"](torch.nn.Linear(4, 2),
                                                               [(torch.zeros(2, 4), torch.zeros(2).long())],
                                                               torch.nn.CrossEntropyLoss(), "x", 0),
        "dataset garbage": lambda: run["TOVRIK_SALVONE_Dataset"](None, None, None, None, None),
        "dataset item of nothing": lambda: run["TOVRIK_SALVONE_Dataset"]([], [], None, cfg(), "train")[0],
        "dataset item index text": lambda: run["TOVRIK_SALVONE_Dataset"](["a"], [0], None, cfg(), "train")["x"],
        "get_transform surrogate": lambda: run["get_transform"](cfg(input_size="\\ud800, 3")),
        "get_transform huge": lambda: run["get_transform"](cfg(input_size="9" * 400 + ", 3")),
        "get_transform object": lambda: run["get_transform"](cfg(input_size=object())),
        "get_path_data bytes label": lambda: run["get_path_data"](cfg(path_label=b"labels.csv")),
        "get_path_data list label": lambda: run["get_path_data"](cfg(path_label=[".csv"])),
        "get_path_data float classes": lambda: run["get_path_data"](cfg(label_col=0)),
        "get_path_data huge classes": lambda: run["get_path_data"](cfg(num_classes=10 ** 30)),
        "get_path_data 2-d label column": lambda: run["get_path_data"](cfg(label_col=slice(None))),
        "save_m unpicklable": lambda: run["save_m"]({"x": (i for i in [])}),
        "load_m directory": lambda: run["load_m"](str(folder)),
        "load_m int": lambda: run["load_m"](None),
        "load_recognizer None": lambda: recognition.load_recognizer(None, 0),
        "load_recognizer folder": lambda: recognition.load_recognizer(str(folder), 0),
        "compare objects": lambda: r.compare(np.array([object()] * 4), np.array([object()] * 4)),
        "compare complex": lambda: r.compare(np.ones(4, complex), np.ones(4, complex)),
        "compare empty": lambda: r.compare(np.zeros(0, np.float32), np.zeros(0, np.float32)),
        "compare 0-d": lambda: r.compare(np.float32(1).reshape(()), np.float32(1).reshape(())),
        "get_features 0-d": lambda: r.get_features(np.zeros((), np.uint8)),
        "get_features float image": lambda: r.get_features(np.zeros((8, 8, 3), np.float64)),
        "get_features bad paths": lambda: r.get_features([None, 3]),
        "make_best_features files": lambda: r.make_best_features(None, None, None),
        "fp widths differ": lambda: match["get_FP_of_each_anchor"]([entry], [[".2", np.float32([1, 2])]]),
        "fp 2-d vectors": lambda: match["get_FP_of_each_anchor"]([[".1", np.ones((2, 2)), "n"]], [[".2", np.ones((2, 2))]]),
        "fp object vectors": lambda: match["get_FP_of_each_anchor"]([[".1", np.array([1, None]), "n"]], [entry]),
        "fp short entries": lambda: match["get_FP_of_each_anchor"]([entry], [[".2"]]),
        "fp non-sequence": lambda: match["get_FP_of_each_anchor"](3, 4),
        "fp bad interval": lambda: match["get_FP_of_each_anchor"]([entry], [entry], "x"),
        "fp zero interval": lambda: match["get_FP_of_each_anchor"]([entry], [entry], 0.0),
        "fp nan vectors": lambda: match["get_FP_of_each_anchor"]([[".1", np.float32([np.nan] * 4), "n"]], [entry]),
        "fp unhashable ids": lambda: match["get_FP_of_each_anchor"]([[[1], v, "n"]], [[[1], v]]),
        "pr int vectors": lambda: match["get_PR_of_anchor"]([["1.npy", np.array([1, 0, 2, 0]), "n"]], [entry]),
        "pr id not text": lambda: match["get_PR_of_anchor"]([[1, v, "n"]], [[2, v]]),
        "best row of nothing": lambda: match["get_best_over_P_or_highest"]([]),
        "best row of texts": lambda: match["get_best_over_P_or_highest"](["ab", "cd"]),
        "printPR garbage": lambda: match["printPR"](None, None, None, None),
        "lambda of nothing": lambda: match["<lambda>"](None),
    }
    for name, case in cases.items():
        print(name, flush=True)
        try:
            case()
        except BaseException as e:
            if not isinstance(e, Exception):
                raise
    os.chdir("/")
    shutil.rmtree(folder)
    print("done", flush=True)
""")


def test_malformed_calls_raise_and_never_crash():
    run = subprocess.run([sys.executable, "-c", CHILD, str(HERE)], capture_output=True, text=True, timeout=600,
                         env={**os.environ, "NO_ALBUMENTATIONS_UPDATE": "1"})
    lines = run.stdout.split()
    assert run.returncode == 0 and lines and lines[-1] == "done", \
        f"crashed after {run.stdout.splitlines()[-1:]}: {run.stderr[-2000:]}"
