"""Augmentation hot paths: the tilt in a pipeline, the box projection, the shading.

References: Albumentations' own Perspective and a bare cv2.warpPerspective with a fixed
matrix (the floor for one warp), and NumPy builds of the box projection and of the shade
filter (the full square then cropped, as plain context, and the window only, the competent
build); cv2.multiply with a prepared float32 filter as the floor of the shading multiply."""
import tracemalloc

import albumentations as A
import cv2
import numpy as np

from timing import report
from wendrel_utils import augmentation as aug


def numpy_boxes(bbox, matrix):
    b = np.asarray(bbox, np.float64)
    xy = np.concatenate([b[:, [i, j]].T for i, j in ((0, 1), (2, 1), (0, 3), (2, 3))], axis=1)
    p = matrix.dot(np.vstack([xy, np.ones(xy.shape[1])]))
    p = (p[:2] / p[2]).reshape(2, 4, -1)
    return np.stack([p[0].min(0), p[1].min(0), p[0].max(0), p[1].max(0), b[:, 4]], axis=1).astype(np.int32)


def numpy_shade(image, rs=np.random):
    height, width, _ = image.shape
    hi, lo = max(height, width), min(height, width)
    offset = rs.randint(hi - lo) if hi != lo else 0
    k = cv2.getGaussianKernel(hi, hi * 0.8)
    square = np.outer(k, k.transpose())
    square = np.expand_dims(np.clip(square / square.max(), 0, 1), -1) * 0.8
    f = square[:, offset:offset + width] if height >= width else square[offset:offset + height]
    return (image * f).astype(np.uint8)


def numpy_shade_window(image, rs=np.random):
    """The same filter computed on the image's window only, as a competent NumPy user would."""
    height, width, _ = image.shape
    hi, lo = max(height, width), min(height, width)
    offset = rs.randint(hi - lo) if hi != lo else 0
    k = cv2.getGaussianKernel(hi, hi * 0.8)[:, 0]
    rows = k[offset:offset + height] if height < width else k[:height]
    cols = k if height < width else k[offset:offset + width]
    f = np.clip(np.outer(rows, cols) / (k.max() * k.max()), 0, 1)[..., None] * 0.8
    return (image * f).astype(np.uint8)


def peak_mb(fn):
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak / 2**20


def run(quick):
    repeat = 1 if quick else 5
    rs = np.random.RandomState(0)
    for side in (224, 1024):
        image = rs.randint(0, 256, (side, side, 3)).astype(np.uint8)
        tilt = A.Compose([aug.Rotate3D(roll=10, pitch=10, border_mode=cv2.BORDER_CONSTANT, p=1)])
        peer = A.Compose([A.Perspective(p=1)])
        fixed = tilt.transforms[0].get_params_dependent_on_targets({"image": image})["transform_matrix"]
        project = lambda: tilt(image=image)
        report(f"rotate3d_compose_{side} vs albumentations Perspective", project, lambda: peer(image=image),
               repeat=repeat, number=10)
        report(f"rotate3d_compose_{side} vs bare warpPerspective", project,
               lambda: cv2.warpPerspective(image, fixed, (side, side), None, cv2.INTER_LINEAR,
                                           cv2.BORDER_CONSTANT), repeat=repeat, number=10)

    xy = rs.uniform(0, 1000, (10_000, 4))
    boxes = np.hstack([xy, rs.randint(0, 80, (10_000, 1))])
    np.random.seed(1)
    t = aug.Rotate3D()
    matrix = t.get_params_dependent_on_targets({"image": np.zeros((1000, 1000, 3))})["transform_matrix"]
    assert np.array_equal(t.apply_to_bbox(boxes, matrix), numpy_boxes(boxes, matrix))
    report("rotate3d_apply_to_bbox_10000 vs numpy", lambda: t.apply_to_bbox(boxes, matrix),
           lambda: numpy_boxes(boxes, matrix), repeat=repeat, number=5)

    shade = aug.GaussianShade(p=1)
    for height, width in ((512, 512), (1080, 1920), (3000, 4000)):
        image = rs.randint(0, 256, (height, width, 3)).astype(np.uint8)

        def project():
            return shade.apply(image, **shade.get_params_dependent_on_targets({"image": image}))

        np.random.seed(2)
        ours = project()
        np.random.seed(2)
        assert np.array_equal(ours, numpy_shade(image))
        name = f"gaussian_shade_{width}x{height}"
        report(f"{name} vs numpy (full square)", project, lambda: numpy_shade(image), repeat=repeat)
        np.random.seed(2)
        assert np.array_equal(ours, numpy_shade_window(image))
        report(f"{name} vs numpy (window only)", project, lambda: numpy_shade_window(image), repeat=repeat)
        # The multiply alone against OpenCV's, one thread each, on a float32 three-channel copy
        # of the filter prepared beforehand (OpenCV rounds where the module truncates).
        params = shade.get_params_dependent_on_targets({"image": image})
        f3 = np.repeat(params["shade_filter"], 3, axis=2).astype(np.float32)
        threads = cv2.getNumThreads()
        cv2.setNumThreads(1)
        try:
            # Rounds of many calls: a call at 512 x 512 is a tenth of a millisecond.
            report(f"{name} apply vs cv2.multiply", lambda: shade.apply(image, **params),
                   lambda: cv2.multiply(image, f3, dtype=cv2.CV_8U), repeat=max(repeat, 7),
                   number=max(5, 20 * 512 * 512 // (height * width)))
        finally:
            cv2.setNumThreads(threads)
        print(f"{name} peak memory: project {peak_mb(project):.0f} MB, reference {peak_mb(lambda: numpy_shade(image)):.0f} MB",
              flush=True)
