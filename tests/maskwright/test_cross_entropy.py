"""cross_entropy2d: the bilinear resize, the ignore label 250, the reductions, auxiliary heads,
its gradients, and each vector kernel of the walk along the class planes."""
import numpy as np
import pytest
import torch

from wendrel_utils import maskwright as mw


def case(pred_shape, target_shape, classes=None, seed=0, dtype=torch.float32):
    g = torch.Generator().manual_seed(seed)
    pred = torch.randn(*pred_shape, generator=g, dtype=dtype)
    c = pred_shape[1] if classes is None else classes
    target = torch.randint(0, c, target_shape, generator=g)
    return pred, target


SHAPES = [
    ((2, 3, 4, 4), (2, 8, 8)),  # both sides differ
    ((2, 3, 8, 4), (2, 8, 8)),  # only the width differs: resized as well
    ((2, 3, 4, 8), (2, 8, 8)),  # only the height
    ((2, 3, 8, 8), (2, 8, 8)),  # no resize
    ((2, 3, 9, 7), (2, 4, 5)),  # shrinking
    ((1, 5, 3, 2), (1, 13, 11)),
    ((3, 1, 2, 2), (3, 5, 3)),  # a single class
]


@pytest.mark.parametrize("pred_shape, target_shape", SHAPES)
@pytest.mark.parametrize("weighted", [False, True])
def test_equals_the_cross_entropy_of_a_hand_resized_prediction(ref, pred_shape, target_shape, weighted):
    pred, target = case(pred_shape, target_shape)
    target.view(-1)[::5] = 250
    weight = torch.linspace(0.5, 2.0, pred_shape[1]) if weighted else None
    resized = ref.bilinear(pred, *target_shape[1:])
    loss, pixel_w = ref.hand(resized, target, None if weight is None else weight.numpy())
    none = mw.cross_entropy2d(pred, target, weight)
    assert none.shape == (np.prod(target_shape),) and none.dtype == torch.float32
    np.testing.assert_allclose(none.numpy(), loss, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(mw.cross_entropy2d(pred, target, weight, "sum").item(), loss.sum(), rtol=1e-5)
    mean = mw.cross_entropy2d(pred, target, weight, reduction="mean")
    assert mean.dim() == 0
    np.testing.assert_allclose(mean.item(), loss.sum() / pixel_w.sum(), rtol=1e-5)


@pytest.mark.parametrize("reduction", ["none", "mean", "sum"])
@pytest.mark.parametrize("pred_shape, target_shape", SHAPES[:4] + [((2, 21, 16, 16), (2, 64, 64))])
def test_values_and_gradients_match_plain_pytorch(ref, pred_shape, target_shape, reduction):
    pred, target = case(pred_shape, target_shape, seed=1)
    target[:, 0] = 250
    g = torch.Generator().manual_seed(2)
    for weight in (None, torch.rand(pred_shape[1], generator=g)):
        mine_in = pred.clone().requires_grad_()
        plain_in = pred.clone().requires_grad_()
        mine = mw.cross_entropy2d(mine_in, target, weight, reduction)
        plain = ref.cross_entropy2d(plain_in, target, weight, reduction)
        torch.testing.assert_close(mine, plain, rtol=1e-5, atol=1e-6)
        out_grad = torch.rand(plain.shape, generator=g)
        (mine * out_grad).sum().backward()
        (plain * out_grad).sum().backward()
        # a resized pixel's gradient sums up to 16 float32 terms, in another order than the
        # library's: up to a few float32 units of 1 apart
        torch.testing.assert_close(mine_in.grad, plain_in.grad, rtol=1e-4, atol=1e-6)


def test_double_precision_and_second_derivatives(ref):
    pred, target = case((2, 3, 3, 4), (2, 5, 6), dtype=torch.float64)
    x = pred.clone().requires_grad_()
    y = pred.clone().requires_grad_()
    (gx,) = torch.autograd.grad(mw.cross_entropy2d(x, target, reduction="mean"), x, create_graph=True)
    (gy,) = torch.autograd.grad(ref.cross_entropy2d(y, target, reduction="mean"), y, create_graph=True)
    torch.testing.assert_close(gx, gy)
    (hx,) = torch.autograd.grad(gx.square().sum(), x)
    (hy,) = torch.autograd.grad(gy.square().sum(), y)
    torch.testing.assert_close(hx, hy)
    assert torch.autograd.gradcheck(lambda p: mw.cross_entropy2d(p, target, reduction="sum"), (x,))


def test_ignored_pixels_have_loss_zero_and_stay_out_of_the_mean():
    pred, target = case((1, 4, 6, 6), (1, 6, 6), seed=3)
    target[0, :3] = 250
    none = mw.cross_entropy2d(pred, target)
    ignored = (target.view(-1) == 250)
    assert (none[ignored] == 0).all() and (none[~ignored] > 0).all()
    mean = mw.cross_entropy2d(pred, target, reduction="mean")
    torch.testing.assert_close(mean, none[~ignored].mean())
    pred.requires_grad_()
    mw.cross_entropy2d(pred, target, reduction="mean").backward()
    assert (pred.grad[0, :, :3] == 0).all()  # no resize here: each ignored pixel is its own score


def test_all_pixels_ignored_gives_the_librarys_mean_of_nothing():
    pred, target = case((1, 2, 2, 2), (1, 4, 4))
    target[:] = 250
    assert mw.cross_entropy2d(pred, target).tolist() == [0.0] * 16
    assert torch.isnan(mw.cross_entropy2d(pred, target, reduction="mean"))


def test_auxiliary_heads_are_summed_with_their_weights(ref):
    heads = [case((2, 3, 4, 4), (2, 8, 8), seed=s)[0] for s in (4, 5)]
    _, target = case((2, 3, 4, 4), (2, 8, 8), seed=6)
    heads[1] = torch.randn(2, 3, 2, 8)  # its own size
    out = mw.cross_entropy2d(heads, target, flag_aux=True, list_loss_weight=[1.0, 0.4])
    expected = 1.0 * mw.cross_entropy2d(heads[0], target) + 0.4 * mw.cross_entropy2d(heads[1], target)
    assert out.shape == (128,)
    torch.testing.assert_close(out, expected)
    mean = mw.cross_entropy2d(heads, target, None, "mean", True, [1.0, 0.4])
    torch.testing.assert_close(mean, ref.cross_entropy2d(heads, target, None, "mean", True, [1.0, 0.4]))


def test_the_shorter_of_heads_and_weights_wins():
    head, target = case((2, 3, 4, 4), (2, 8, 8))
    one = mw.cross_entropy2d(head, target)
    # a third head that is no tensor is never read; nor is a third weight that is no number
    torch.testing.assert_close(mw.cross_entropy2d([head, head, "never"], target, flag_aux=True,
                                                  list_loss_weight=[1.0, 0.5]), one * 1.5)
    torch.testing.assert_close(mw.cross_entropy2d([head, head], target, flag_aux=True,
                                                  list_loss_weight=[1.0, 0.5, "never"]), one * 1.5)
    torch.testing.assert_close(mw.cross_entropy2d([head], target, flag_aux=True,
                                                  list_loss_weight=(torch.tensor(2.0),)), one * 2)


@pytest.mark.parametrize("heads, weights", [([], [1.0]), ([torch.zeros(1, 2, 2, 2)], [])])
def test_auxiliary_mode_without_a_pair_is_the_number_zero(heads, weights):
    out = mw.cross_entropy2d(heads, torch.zeros(1, 4, 4, dtype=torch.long), flag_aux=True, list_loss_weight=weights)
    assert type(out) is float and out == 0.0


def test_auxiliary_mode_needs_the_weights():
    head, target = case((2, 3, 4, 4), (2, 8, 8))
    with pytest.raises(TypeError):
        mw.cross_entropy2d([head], target, flag_aux=True)
    with pytest.raises(ValueError, match="expected 4, got 3"):  # a lone tensor is taken apart
        mw.cross_entropy2d(head, target, flag_aux=1, list_loss_weight=[1.0, 1.0])


def test_weights_are_not_read_outside_auxiliary_mode():
    head, target = case((2, 3, 4, 4), (2, 8, 8))
    torch.testing.assert_close(mw.cross_entropy2d(head, target, list_loss_weight="never", flag_aux=0),
                               mw.cross_entropy2d(head, target))


@pytest.mark.parametrize("pred, target, error, match", [
    (torch.zeros(2, 3, 4, 4), torch.zeros(2, 1, 8, 8, dtype=torch.long), ValueError, "too many values"),
    (torch.zeros(2, 3, 4, 4), torch.zeros(2, 8, dtype=torch.long), ValueError, "not enough values"),
    (torch.zeros(2, 3, 4), torch.zeros(2, 8, 8, dtype=torch.long), ValueError, "expected 4, got 3"),
    ([torch.zeros(2, 3, 4, 4)], torch.zeros(2, 8, 8, dtype=torch.long), AttributeError, "size"),
    (torch.zeros(2, 3, 4, 4), [[0]], AttributeError, "size"),
    (torch.zeros(3, 3, 8, 8), torch.zeros(2, 8, 8, dtype=torch.long), ValueError, "batch_size"),
    (torch.zeros(2, 3, 4, 4), torch.full((2, 8, 8), 3), IndexError, "out of bounds"),
    (torch.zeros(2, 3, 4, 4), torch.full((2, 8, 8), -100), IndexError, "out of bounds"),  # not ignored here
    (torch.zeros(2, 3, 4, 4), torch.zeros(2, 8, 8), RuntimeError, "Float"),  # labels must be integers
    (torch.zeros(2, 3, 4, 4), torch.zeros(2, 16, 8, dtype=torch.long)[:, ::2].transpose(1, 2), RuntimeError,
     "view"),
], ids=["target-4d", "target-2d", "pred-3d", "pred-list", "target-list", "batch", "label", "minus-100", "float-labels",
        "no-flat-view"])
def test_malformed_calls(pred, target, error, match):
    with pytest.raises(error, match=match):
        mw.cross_entropy2d(pred, target)


def test_unknown_reduction_and_bad_weight_are_the_librarys_errors():
    head, target = case((2, 3, 4, 4), (2, 8, 8))
    with pytest.raises(ValueError, match="not a valid value for reduction"):
        mw.cross_entropy2d(head, target, reduction="average")
    with pytest.raises(RuntimeError):
        mw.cross_entropy2d(head, target, weight=torch.ones(4))


def test_a_rebound_functional_module_is_called(monkeypatch):
    import types
    import torch.nn.functional as F
    calls = []

    def cross_entropy(x, t, **kw):
        calls.append((tuple(x.shape), kw["ignore_index"], kw["reduction"]))
        return F.cross_entropy(x, t, **kw)

    def interpolate(x, **kw):
        calls.append(kw)
        return F.interpolate(x, **kw)

    monkeypatch.setattr(mw, "F", types.SimpleNamespace(cross_entropy=cross_entropy, interpolate=interpolate))
    head, target = case((2, 3, 4, 4), (2, 8, 8))
    mw.cross_entropy2d(head, target, reduction="sum")
    assert calls == [{"size": (8, 8), "mode": "bilinear", "align_corners": False}, ((128, 3), 250, "sum")]


def test_meta_tensors_follow_the_library():
    out = mw.cross_entropy2d(torch.zeros(2, 3, 4, 4, device="meta"), torch.zeros(2, 8, 8, dtype=torch.long,
                                                                                 device="meta"))
    assert out.device.type == "meta" and out.shape == (128,)


# Without a resize, float32 scores whose class planes run unit-stride along a row are walked
# plane by plane by a vector kernel: AVX-512, AVX2 or the portable one, the widest the
# processor has as far as the library's own capability goes (ATEN_CPU_CAPABILITY narrows
# both). Each kernel runs in a process of its own, on the same inputs (made here: the library's
# random numbers themselves depend on its capability): partial vectors at the ends of runs,
# runs row by row in windows and expansions, several blocks, non-finite scores, exponentials
# that underflow, large and equal scores.
_KERNEL_CASES = '''
import torch
from wendrel_utils import maskwright as mw


def kernel_inputs(tensors):
    """The scores and label maps, a window and an expansion among them."""
    out = list(zip(tensors[0:-4:2], tensors[1:-4:2]))
    window, window_target, image, image_target = tensors[-4:]
    out.append((window[1:, :, 2:11, 3:22], window_target))  # one run per row
    out.append((image.expand(2, *image.shape[1:]), image_target))  # the same image twice
    return out


def exact(n, m, k):
    """(i % m + k) / 16 for i < n: the same bits whatever the library's kernels."""
    return (torch.arange(n) % m + k) / 16


def kernel_results(inputs, cross_entropy2d=mw.cross_entropy2d, contiguous=False):
    out = []
    for pred, target in inputs:
        for w in (None, exact(pred.shape[1], 32, 8)):
            for reduction in ("none", "mean", "sum"):
                x = (pred.contiguous() if contiguous else pred).detach().requires_grad_()
                loss = cross_entropy2d(x, target, w, reduction)
                loss.backward(exact(loss.numel(), 13, 1).view(loss.shape))
                out += [loss.detach(), x.grad]
    return out
'''

KERNELS = {"avx512": "AVX512", "avx2": "AVX2", "portable": "DEFAULT"}


def _kernel_tensors():
    g = torch.Generator().manual_seed(11)
    out = []
    for shape, spread in [((2, 21, 16, 40), 1), ((3, 5, 9, 7), 1), ((2, 3, 1, 17), 1), ((1, 4, 70, 70), 1),
                          ((2, 6, 5, 33), 60)]:  # a partial vector, short rows, several blocks, underflow
        pred = torch.randn(*shape, generator=g) * spread
        flat = pred.view(-1)
        spots = torch.randint(0, flat.numel(), (9,), generator=g)
        flat[spots[:3]] = float("inf")
        flat[spots[3:6]] = float("-inf")
        flat[spots[6:]] = float("nan")
        target = torch.randint(0, shape[1], (shape[0],) + shape[2:], generator=g)
        target.view(-1)[::7] = 250
        out += [pred, target]
    # large scores: ties 16 roundings apart at 2^23, and equal scores of 1e30 in the second image
    large = 2.0 ** 23 + 16 * torch.randint(-1, 2, (2, 4, 3, 21), generator=g).float()
    large[1] = 1e30
    out += [large, torch.randint(0, 4, (2, 3, 21), generator=g)]
    out += [torch.randn(3, 4, 12, 23, generator=g), torch.randint(0, 4, (2, 9, 19), generator=g)]
    out += [torch.randn(1, 5, 6, 19, generator=g), torch.randint(0, 5, (2, 6, 19), generator=g)]
    return out


def _kernel_namespace():
    namespace = {}
    exec(_KERNEL_CASES, namespace)
    return namespace


@pytest.fixture(scope="module")
def kernel_runs(tmp_path_factory):
    """Each kernel's results, from a process whose library capability selects it (None where
    the processor lacks it)."""
    import os
    import subprocess
    import sys
    folder = tmp_path_factory.mktemp("kernels")
    torch.save(_kernel_tensors(), folder / "inputs.pt")
    code = (_KERNEL_CASES + "\nimport sys\ntorch.save(kernel_results(kernel_inputs(torch.load(sys.argv[1]))), "
            "sys.argv[2])\nprint(torch.backends.cpu.get_cpu_capability())\n")
    processes = {kernel: subprocess.Popen([sys.executable, "-c", code, str(folder / "inputs.pt"),
                                           str(folder / f"{kernel}.pt")],
                                          env=dict(os.environ, ATEN_CPU_CAPABILITY=capability.lower()),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for kernel, capability in KERNELS.items()}  # at once: each is mostly its imports
    runs = {}
    for kernel, process in processes.items():
        out, err = process.communicate()
        assert process.returncode == 0, err
        runs[kernel] = torch.load(folder / f"{kernel}.pt") if out.split()[-1] == KERNELS[kernel] else None
    return runs


@pytest.mark.parametrize("kernel", list(KERNELS))
def test_every_plane_kernel_gives_the_plain_losses_and_gradients(ref, kernel_runs, kernel):
    got = kernel_runs[kernel]
    if got is None:
        pytest.skip(f"this processor (or the library) lacks the {kernel} kernel")
    ns = _kernel_namespace()
    expected = ns["kernel_results"](ns["kernel_inputs"](_kernel_tensors()), ref.cross_entropy2d, contiguous=True)
    assert len(got) == len(expected)
    for mine, plain in zip(got, expected):
        torch.testing.assert_close(mine, plain, rtol=1e-4, atol=1e-5, equal_nan=True)


def test_the_plane_kernels_give_the_same_bits(kernel_runs):
    """Every lane's arithmetic is the same IEEE steps in each kernel, and the sums over pixels
    are taken after them in one order: the kernels agree to the bit, with this process's too."""
    ns = _kernel_namespace()
    here = ns["kernel_results"](ns["kernel_inputs"](_kernel_tensors()))
    runs = {k: v for k, v in kernel_runs.items() if v is not None}
    assert "portable" in runs
    for kernel, got in runs.items():
        assert len(got) == len(here)
        for a, b in zip(got, here):
            assert torch.equal(a.isnan(), b.isnan()) and torch.equal(a.nan_to_num(), b.nan_to_num()), kernel
