"""The augmentation module's shading kernels, each one wherever the processor has its
instructions, against the double products clipped and truncated (exactly defined)."""
import numpy as np
import pytest

import _kit_selftest as k


KERNELS = ["flat", "flat_avx2", "rgb_avx2", "rgb_avx512"]


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("pixels", [1, 3, 4, 7, 8, 9, 15, 16, 17, 100, 1001])
def test_every_vector_kernel_matches_the_double_products_bit_for_bit(kernel, pixels):
    # Each kernel the processor has, whichever the module picks here: every byte value by
    # factors from below 0 to above 1 with NaN and infinities, on counts that leave tails.
    rs = np.random.RandomState(pixels)
    values = np.concatenate([np.arange(256), rs.randint(0, 256, 3 * pixels)]).astype(np.uint8)[:3 * pixels]
    per = rs.uniform(-0.5, 3.0, pixels if kernel.startswith("rgb") else 3 * pixels)
    specials = np.array([np.nan, np.inf, -np.inf, 1.0, 0.0, -0.0, 255.5 / 255, 1e300, -1e-300])
    per[::5] = specials[np.arange(per[::5].size) % specials.size]
    factors = np.repeat(per, 3) if kernel.startswith("rgb") else per
    with np.errstate(invalid="ignore", over="ignore"):
        expected = np.nan_to_num(np.clip(values * factors, 0, 255), nan=0.0).astype(np.uint8)
    got = k.shade_kernel(kernel, values, per)
    if got is None:
        pytest.skip(f"this processor lacks the {kernel} kernel")
    assert np.array_equal(got, expected)
