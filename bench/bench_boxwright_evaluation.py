"""Detection evaluation against a plain Python/NumPy build of the same steps: scoring-mode
metric over a validation set, and both average precisions over a long ranked curve."""
import numpy as np

import boxwright_eval_reference as ref
from timing import report
from wendrel_utils import boxwright


def run(quick):
    rng = np.random.default_rng(0)
    n_images = 50 if quick else 1000
    images = [ref.random_image(rng, 100, 20, 10) for _ in range(n_images)]
    label = np.stack([gt for gt, _ in images])
    pred = [rows for _, rows in images]
    repeat = 1 if quick else 3
    report(f"metric scoring {n_images} images x 100 predictions x 20 boxes, 10 classes",
           lambda: boxwright.metric(None, label, pred, 10, 0.5, 0.3, None, False),
           lambda: ref.metric_scores(label, pred, 10, 0.5), repeat=repeat)

    n = 10_000 if quick else 100_000
    rec = np.sort(rng.random(n))
    prec = rng.random(n)
    report(f"CalculateAveragePrecision n={n}", lambda: boxwright.CalculateAveragePrecision(rec, prec),
           lambda: ref.every_point_ap(rec, prec), repeat=repeat)
    report(f"ElevenPointInterpolatedAP n={n}", lambda: boxwright.ElevenPointInterpolatedAP(rec, prec),
           lambda: ref.eleven_point_ap(rec, prec), repeat=repeat)
