"""Detection evaluation against what a NumPy user writes for the same outputs (the reference of
each line), with the plain-Python build of the same steps beside it as context: scoring-mode
metric over a validation set, and both average precisions over a long ranked curve, given as
arrays and as lists. One thread; the outputs of every side are checked equal first."""
import numpy as np

import boxwright_eval_reference as ref
from timing import report, torch_threads
from wendrel_utils import boxwright


def run(quick):
    with torch_threads(1):
        _run(quick)


def _run(quick):
    rng = np.random.default_rng(0)
    n_images = 50 if quick else 1000
    images = [ref.random_image(rng, 100, 20, 10) for _ in range(n_images)]
    label = np.stack([gt for gt, _ in images])
    pred = [rows for _, rows in images]
    repeat = 1 if quick else 5
    name = f"metric scoring {n_images} images x 100 predictions x 20 boxes, 10 classes"
    ours = lambda: boxwright.metric(None, label, pred, 10, 0.5, 0.3, None, False)  # noqa: E731
    vectorised = lambda: ref.metric_scores_numpy(label, pred, 10, 0.5)  # noqa: E731
    plain = lambda: ref.metric_scores(label, pred, 10, 0.5)  # noqa: E731
    got = ours()
    assert same_outputs(got, vectorised()) and same_outputs(got, plain())
    report(f"{name} vs NumPy", ours, vectorised, repeat=repeat)
    report(f"{name} vs plain Python", ours, plain, repeat=1 if quick else 3)

    n = 10_000 if quick else 100_000
    rec = np.sort(rng.random(n))
    prec = rng.random(n)
    steps = (("CalculateAveragePrecision", boxwright.CalculateAveragePrecision, ref.every_point_ap_numpy,
              ref.every_point_ap),
             ("ElevenPointInterpolatedAP", boxwright.ElevenPointInterpolatedAP, ref.eleven_point_ap_numpy,
              ref.eleven_point_ap))
    for kind, r, p in (("arrays", rec, prec), ("lists", rec.tolist(), prec.tolist())):
        for name, ours, vectorised, plain in steps:
            got = ours(r, p)
            assert same_outputs(got, vectorised(r, p)) and same_outputs(got, plain(r, p))
            report(f"{name} n={n} {kind} vs NumPy", lambda: ours(r, p), lambda: vectorised(r, p),
                   repeat=3 * repeat)
            report(f"{name} n={n} {kind} vs plain Python", lambda: ours(r, p), lambda: plain(r, p), repeat=repeat)


def same_outputs(a, b):
    """Equal values and item kinds, lists included. Every value here is exactly defined (sums
    in a fixed order, maxima, searches, exactly rounded arithmetic), so equal means equal."""
    if isinstance(a, list) or isinstance(b, list):
        return type(a) is type(b) and len(a) == len(b) and all(same_outputs(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and (a == b or (a != a and b != b))
