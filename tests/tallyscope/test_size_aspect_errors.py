"""Malformed calls of the size and aspect-ratio charts and of the density score end in a
Python exception, never a crash: run in a child process so that a crash shows as a failed
run instead of taking pytest down."""
import subprocess
import sys
import textwrap

CASES = textwrap.dedent(r'''
    import numpy as np, pandas as pd
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from wendrel_utils import tallyscope as ts

    plt.savefig = lambda *a, **k: None
    names = {0: "a", 1: "b"}
    labels = pd.DataFrame({"width_image": [640], "height_image": [480]})
    good = pd.DataFrame({"w": [10.0, 20, 30], "h": [5.0, 40, 30]})
    texts = pd.DataFrame({"w": ["a", "b"], "h": ["c", "d"]})
    doubled = pd.DataFrame([[1, 2, 3]], columns=["w", "w", "h"])
    uneven = {"w": np.arange(5.0) + 1, "h": np.arange(2.0) + 1}  # a table object of columns of two lengths

    class Rebound:
        def __init__(self, real, **over):
            self.real, self.over = real, over
        def __getattr__(self, name):
            return self.over.get(name, getattr(self.real, name))

    def with_module(name, replacement, call):
        def run():
            saved = getattr(ts, name)
            setattr(ts, name, replacement(saved))
            try:
                call()
            finally:
                setattr(ts, name, saved)
        return run

    def sz(rule="elps", labels=labels):
        c = ts.Computer(labels, "SZ", "OD", names)
        c.type_range = rule
        return c

    def ar(n_samples=20000):
        c = ts.Computer(None, "AR", "OD", names)
        c.n_samples = n_samples
        return c

    def size_2d(df, rule="elps", **over):
        args = dict(width_col_name="w", height_col_name="h", xmean=20, ymean=20, xsigma=5, ysigma=5,
                    save_name="x.png", flag_relative_rate=False, flag_about_original_image=False,
                    flag_static_lim=True)
        args.update(over)
        return lambda: sz(rule).compute_2d(df, **args)

    many = pd.DataFrame({"w": np.linspace(1, 2, 9), "h": np.ones(9)})

    def levels(change):
        """The percentile levels of the sampling (n_samples 2: step 50) changed."""
        def arange(*args, **kwargs):
            out = np.arange(*args, **kwargs)
            return change(out) if len(args) == 3 and args[0] == 0 and args[2] == 50 else out
        return with_module("np", lambda n: Rebound(n, arange=arange), lambda: ar(2).compute_2d(many, "w", "h", "x.png"))
    cases = {
        "size 1d of None": lambda: sz().compute_1d(None, "size", "x.png"),
        "size 1d of a list": lambda: sz().compute_1d([1, 2], "size", "x.png"),
        "size 1d of texts": lambda: sz().compute_1d(pd.Series(["a", "b"]), "size", "x.png"),
        "size 1d with a column name of None": lambda: sz().compute_1d(pd.Series([1, 2]), None, "x.png"),
        "size 1d with a list class": lambda: sz().compute_1d(pd.Series([1, 2]), "s", "x.png", [1]),
        "size 1d of complex values": lambda: sz().compute_1d(pd.Series([1j, 2]), "s", "x.png"),
        "size 1d with a rebound displot": with_module("sns", lambda s: Rebound(s, displot=lambda *a, **k: None),
                                                      lambda: sz().compute_1d(pd.Series([1, 2]), "s", "x.png")),
        "size 2d of None": size_2d(None),
        "size 2d of uneven columns, box": size_2d(uneven, "box"),
        "size 2d of uneven columns, ellipse": size_2d(uneven),
        "size 2d of uneven columns, same size": lambda: sz(labels=labels).compute_2d(
            {"width_image": np.ones(3), "height_image": np.ones(2)}, "width_image", "height_image", 1, 1, 1, 1,
            "x.png", False, True, True),
        "size 2d of texts": size_2d(texts, "box"),
        "size 2d of doubled columns": size_2d(doubled, "box"),
        "size 2d with a centre of None": size_2d(good, "box", xmean=None),
        "size 2d with a text spread": size_2d(good, xsigma="5"),
        "size 2d with an array spread": size_2d(good, xsigma=np.ones(3)),
        "size 2d with labels of None": lambda: sz(labels=None).compute_2d(good, "w", "h", 1, 1, 1, 1, "x.png",
                                                                          False, False, True),
        "size 2d with an empty fit": with_module("LinearRegression", lambda L: (lambda: Rebound(
            L(), coef_=np.array([]), fit=lambda *a: None, predict=lambda X: np.zeros(len(X)))), size_2d(good)),
        "size 2d with a text slope": with_module("LinearRegression", lambda L: (lambda: Rebound(
            L(), coef_=["a"], fit=lambda *a: None, predict=lambda X: np.zeros(len(X)))), size_2d(good)),
        "density of None": lambda: ar().get_density(None, None, 0.5),
        "density of lists": lambda: ar().get_density([1, 2], [3, 4], 0.5),
        "density of text counts": lambda: ar().get_density(np.arange(3), np.array(["a", "b", "c"]), 0.5),
        "density of 2-d positions": lambda: ar().get_density(np.ones((3, 3)), np.arange(3), 1.0),
        "density with a NaN rate": lambda: ar().get_density(np.arange(3), np.arange(3), float("nan")),
        "density with a text rate": lambda: ar().get_density(np.arange(3), np.arange(3), "x"),
        "density of None positions": lambda: ar().get_density(np.array([None, 1, 2], dtype=object), np.arange(3), 1.0),
        "density of text positions": lambda: ar().get_density(np.array(["a", "b"]), np.arange(2), 1.0),
        "density of complex positions": lambda: ar().get_density(np.array([1j, 2]), np.arange(2), 1.0),
        "aspect 1d of None": lambda: ar().compute_1d(None, "w", "h", "x.png"),
        "aspect 1d of uneven columns": lambda: ar().compute_1d(uneven, "w", "h", "x.png"),
        "aspect 1d of texts": lambda: ar().compute_1d(texts, "w", "h", "x.png"),
        "aspect 1d of doubled columns": lambda: ar().compute_1d(doubled, "w", "h", "x.png"),
        "aspect 1d with a numerator name of None": lambda: ar().compute_1d(good, None, "h", "x.png"),
        "aspect 1d with a rebound density": with_module("norm", lambda n: Rebound(n, pdf=lambda z: 0.5),
                                                        lambda: ar().compute_1d(good, "w", "h", "x.png")),
        "aspect 1d with a short density": with_module("norm", lambda n: Rebound(n, pdf=lambda z: np.ones(1)),
                                                      lambda: ar().compute_1d(many, "w", "h", "x.png")),
        "aspect 1d with a text density": with_module("norm", lambda n: Rebound(n, pdf=lambda z: ["a"] * len(z)),
                                                     lambda: ar().compute_1d(good, "w", "h", "x.png")),
        "aspect 2d of None": lambda: ar().compute_2d(None, "w", "h", "x.png"),
        "aspect 2d of uneven columns": lambda: ar().compute_2d(uneven, "w", "h", "x.png"),
        "aspect 2d of texts": lambda: ar().compute_2d(texts, "w", "h", "x.png"),
        "aspect 2d with samples of None": lambda: ar(None).compute_2d(good, "w", "h", "x.png"),
        "aspect 2d with samples of 0": lambda: ar(0).compute_2d(good, "w", "h", "x.png"),
        "aspect 2d with samples of text": lambda: ar("2").compute_2d(good, "w", "h", "x.png"),
        "aspect 2d with negative levels": levels(lambda q: q - 1),
        "aspect 2d with text levels": levels(lambda q: np.array(["a"] * len(q))),
        "aspect 2d with 2-d levels": levels(lambda q: np.full((3, 3), -5.0)),
        "aspect 2d with far ranks": with_module("np", lambda n: Rebound(
            n, argsort=lambda x: np.arange(len(x)) + 10 ** 6), lambda: ar(2).compute_2d(many, "w", "h", "x.png")),
        "aspect 2d with text ranks": with_module("np", lambda n: Rebound(
            n, argsort=lambda x: np.array(["a"] * len(x))), lambda: ar(2).compute_2d(many, "w", "h", "x.png")),
        "aspect 2d of an infinite ratio": lambda: ar().compute_2d(pd.DataFrame({"w": [np.inf, 1], "h": [1, 1]}),
                                                                 "w", "h", "x.png"),
    }
    quiet = []
    for name, call in cases.items():
        try:
            call()
        except Exception:
            pass
        else:
            quiet.append(name)
    print(quiet)
''')


def test_malformed_calls_raise(tmp_path):
    run = subprocess.run([sys.executable, "-c", CASES], capture_output=True, text=True, timeout=240, cwd=tmp_path)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip().splitlines()[-1] == "[]"  # every case raised
