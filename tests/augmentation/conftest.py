"""Independent NumPy builds of the tilt matrix and the shade filter, drawing from a given
generator in the same order as the transforms do."""
import math
from fractions import Fraction

import cv2
import numpy as np
import pytest


def fma32(a, b, c):
    """a * b + c rounded once to float32 (to nearest, ties to even), from the exact value."""
    exact = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    near = np.float32(float(exact))  # within one unit of the answer (two roundings)
    candidates = [np.nextafter(near, np.float32(-np.inf)), near, np.nextafter(near, np.float32(np.inf))]
    return min(candidates, key=lambda v: (abs(Fraction(float(v)) - exact), int(v.view(np.int32)) & 1))


def fma_dot(a, b):
    """The float32 product with one fused multiply-add per term, in index order: the
    arithmetic of the transform's matrix, the same on every processor (NumPy's dot of
    float32 matrices runs through the BLAS kernel of the processor, fused or not)."""
    out = np.zeros((a.shape[0], b.shape[1]), np.float32)
    for i in range(a.shape[0]):
        for j in range(b.shape[1]):
            acc = np.float32(0)
            for k in range(a.shape[1]):
                acc = fma32(a[i, k], b[k, j], acc)
            out[i, j] = acc
    return out


def tilt_matrix(shape, rs, roll=20, pitch=20, shift2z=0.8):
    height, width, _ = shape
    cy, cx = round(height / 2), round(width / 2)
    lo, hi = min(height, width), max(height, width)
    if hi - lo > 20:
        f = rs.randint(lo + round((hi - lo) * shift2z), hi)
    else:
        f = rs.randint(round(hi * shift2z), hi)

    def angle(limit):
        value = rs.uniform(limit[0], limit[1]) if type(limit) is tuple else rs.uniform(-limit, limit)
        return value * (math.pi / 180)

    a, b = angle(roll), angle(pitch)
    to3d = np.array([[1, 0, -cx], [0, 1, -cy], [0, 0, 0], [0, 0, 1]], np.float32)
    to2d = np.array([[f, 0, cx, 0], [0, f, cy, 0], [0, 0, 1, 0]], np.float32)
    rx = np.array([[1, 0, 0, 0], [0, math.cos(a), -math.sin(a), 0], [0, math.sin(a), math.cos(a), 0],
                   [0, 0, 0, 1]], np.float32)
    ry = np.array([[math.cos(b), 0, -math.sin(b), 0], [0, 1, 0, 0], [math.sin(b), 0, math.cos(b), 0],
                   [0, 0, 0, 1]], np.float32)
    trans = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, f], [0, 0, 0, 1]], np.float32)
    return fma_dot(to2d, fma_dot(trans, fma_dot(fma_dot(rx, ry), to3d)))


def shade_filter(shape, rs, shade_range=0.2):
    height, width, _ = shape
    hi, lo = max(height, width), min(height, width)
    offset = rs.randint(hi - lo) if hi != lo else 0
    s = max(1 - shade_range, 0.1)
    k = cv2.getGaussianKernel(hi, hi * s)
    square = np.outer(k, k.transpose())
    square = np.expand_dims(np.clip(square / square.max(), 0, 1), -1) * s
    return square[:, offset:offset + width] if height >= width else square[offset:offset + height]


def project_boxes(bbox, matrix):
    """Corners of every box through the matrix, bounded, truncated to int32."""
    b = np.asarray(bbox, np.float64)
    corners = [(0, 1), (2, 1), (0, 3), (2, 3)]
    xy = np.concatenate([b[:, [i, j]].T for i, j in corners], axis=1)
    xy = np.vstack([xy, np.ones(xy.shape[1])])
    p = np.asarray(matrix).dot(xy)
    p = (p[:2] / p[2]).reshape(2, 4, -1)
    out = np.stack([p[0].min(0), p[1].min(0), p[0].max(0), p[1].max(0), b[:, 4]], axis=1)
    return out.astype(np.int32)


@pytest.fixture
def reference():
    class Reference:
        pass

    ref = Reference()
    ref.tilt_matrix = tilt_matrix
    ref.shade_filter = shade_filter
    ref.project_boxes = project_boxes
    return ref
