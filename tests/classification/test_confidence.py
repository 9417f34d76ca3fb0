"""BaseAL: squared Mahalanobis distances, the confidence statistics and image confidences."""
import math

import numpy as np
import pytest
import torch

from wendrel_utils import classification as cl


class Features(torch.nn.Module):
    """A classifier stand-in whose feature map for image i is the given map: batches are indices."""

    def __init__(self, maps):
        super().__init__()
        self.maps = maps
        self.head = torch.nn.Linear(1, 1)
        self.calls = 0

    def forward(self, idx):
        self.calls += 1
        return None, self.maps[idx.long()]


def index_loader(n, batch):
    idx = torch.arange(n)
    return [(idx[i:i + batch], None) for i in range(0, n, batch)]


def decode(stats, ref):
    return (stats["b"] / ref.SCALE - ref.OFFSET).double().numpy(), ((stats["c"] - ref.OFFSET) / ref.SCALE).double().numpy()


@pytest.mark.parametrize("u, v, inv, sqrt, expected", [
    ([1., 2.], [1., 2.], torch.eye(2), False, 0.0),
    ([1., 2.], [0., 0.], torch.eye(2), False, 5.0),
    ([1., 2.], [0., 0.], torch.eye(2), True, math.sqrt(5.0)),
    ([1., 2.], [0., 0.], torch.eye(2), 1, math.sqrt(5.0)),
    ([3., 1.], [1., 0.], torch.tensor([[2., 1.], [0., 3.]]), False, 2 * (2 * 2 + 1) + 1 * 3),
    ([0., 0., 1.], [0., 0., 0.], torch.diag(torch.tensor([1., 2., 4.])), False, 4.0),
])
def test_mahalanobis_table(u, v, inv, sqrt, expected):
    d = cl.BaseAL([], 0).mahalanobis(torch.tensor(u), torch.tensor(v), inv, sqrt)
    assert type(d) is float and d == pytest.approx(expected, rel=1e-6)
    assert cl.BaseAL.mahalanobis(None, torch.tensor(u), v=torch.tensor(v), inv_cov=inv, do_sqrt=sqrt) == d


def test_mahalanobis_against_numpy():
    g = torch.Generator().manual_seed(1)
    u, v, a = torch.randn(6, generator=g), torch.randn(6, generator=g), torch.randn(6, 6, generator=g)
    m = a @ a.T
    d = cl.BaseAL([], 0).mahalanobis(u, v, m)
    delta = (u - v).double().numpy()
    assert d == pytest.approx(delta @ (m.double().numpy() @ delta), rel=1e-5)
    assert cl.BaseAL([], 0).mahalanobis(u, v, m, do_sqrt=True) == pytest.approx(math.sqrt(d), rel=1e-6)


@pytest.mark.parametrize("u, v, inv, error", [
    (torch.zeros(2), torch.zeros(3), torch.eye(2), RuntimeError),
    (torch.zeros(2), torch.zeros(2), torch.eye(3), RuntimeError),
    (torch.zeros(2, 2), torch.zeros(2, 2), torch.eye(2), RuntimeError),
    (torch.zeros(2), torch.zeros(2, dtype=torch.float64), torch.eye(2), RuntimeError),
    (torch.zeros(2), torch.zeros(2), "eye", TypeError),
    ("a", torch.zeros(2), torch.eye(2), TypeError),
])
def test_mahalanobis_mismatches_raise(u, v, inv, error):
    with pytest.raises(error):
        cl.BaseAL([], 0).mahalanobis(u, v, inv)


@pytest.mark.parametrize("n, c, batch, eps", [(40, 5, 8, 0.001), (37, 6, 10, 0.01), (12, 16, 5, 0.001),
                                              (300, 200, 64, 0.001)])
def test_update_matches_numpy(ref, n, c, batch, eps):
    g = torch.Generator().manual_seed(n + c)
    maps = torch.randn(n, c, 3, 2, generator=g) * torch.linspace(0.5, 2.0, c).view(1, c, 1, 1) + 1.0
    model = Features(maps)
    model.train()
    stats = cl.BaseAL(index_loader(n, batch), 0, eps=eps).update(model)
    assert list(stats) == ["b", "c", "lb", "ub"]
    assert stats["b"].shape == (c,) and stats["c"].shape == (c, c)
    assert stats["b"].dtype == stats["c"].dtype == torch.float32
    assert type(stats["lb"]) is np.float64 and type(stats["ub"]) is np.float64
    assert not model.training and model.calls == math.ceil(n / batch)

    mean, inv, d, lb, ub = ref.statistics(maps.mean((2, 3)).numpy(), eps)
    got_mean, got_inv = decode(stats, ref)
    np.testing.assert_allclose(got_mean, mean, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got_inv, inv, rtol=2e-3, atol=2e-3 * np.abs(inv).max())
    assert stats["lb"] == pytest.approx(lb, rel=2e-3)
    assert stats["ub"] == pytest.approx(ub, rel=2e-3)


def test_update_on_a_toy_classifier(ref, classifier):
    g = torch.Generator().manual_seed(3)
    images = torch.randn(20, 3, 6, 6, generator=g)
    loader = ref.loader_of(images, 6)
    stats = cl.BaseAL(loader, 0).update(classifier)
    with torch.no_grad():
        pooled = classifier(images)[1].mean((2, 3)).numpy()
    mean, inv, d, lb, ub = ref.statistics(pooled)
    got_mean, got_inv = decode(stats, ref)
    np.testing.assert_allclose(got_mean, mean, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got_inv, inv, rtol=2e-3, atol=2e-3 * np.abs(inv).max())
    assert (stats["lb"], stats["ub"]) == (pytest.approx(lb, rel=2e-3), pytest.approx(ub, rel=2e-3))
    assert torch.is_grad_enabled()


def test_a_mahalanobis_of_the_application_is_called_per_image(ref):
    g = torch.Generator().manual_seed(4)
    maps = torch.randn(15, 3, 2, 2, generator=g)
    calls = []

    class Counting(cl.BaseAL):
        def mahalanobis(self, u, v, inv_cov, do_sqrt=False):
            calls.append(u.shape)
            return super().mahalanobis(u, v, inv_cov, do_sqrt)

    own = cl.BaseAL(index_loader(15, 4), 0).update(Features(maps))
    counted = Counting(index_loader(15, 4), 0).update(Features(maps))
    assert calls == [torch.Size([3])] * 15
    assert torch.equal(own["b"], counted["b"]) and torch.equal(own["c"], counted["c"])
    assert counted["lb"] == pytest.approx(own["lb"], rel=1e-5)
    assert counted["ub"] == pytest.approx(own["ub"], rel=1e-5)


def test_single_channel_features(ref):
    maps = torch.tensor([1., 2., 4., 7.]).view(4, 1, 1, 1)
    stats = cl.BaseAL(index_loader(4, 3), 0, eps=0.5).update(Features(maps))
    var = np.var([1, 2, 4, 7], ddof=1)
    assert stats["b"].shape == (1,) and stats["c"].shape == (1, 1)
    assert float(stats["b"][0]) / ref.SCALE == pytest.approx(3.5)
    assert float(stats["c"][0, 0]) / ref.SCALE == pytest.approx(1 / (var + 0.5), rel=1e-6)
    d = np.array([(x - 3.5) ** 2 / (var + 0.5) for x in (1, 2, 4, 7)])
    assert stats["lb"] == pytest.approx(d.min() / 2, rel=1e-5)
    assert stats["ub"] == pytest.approx(np.percentile(d - d.min() / 2, 97), rel=1e-5)


def test_image_on_the_mean_gives_zero_lb():
    maps = torch.tensor([[0., 0.], [1., 1.], [-1., -1.], [1., -1.], [-1., 1.]]).view(5, 2, 1, 1)
    stats = cl.BaseAL(index_loader(5, 2), 0).update(Features(maps))
    assert stats["lb"] == 0.0 and stats["ub"] > 0


def test_fewer_than_two_images_or_none_fail(classifier):
    with pytest.raises(IndexError, match="at least two images"):
        cl.BaseAL([(torch.zeros(1, 3, 4, 4), 0)], 0).update(classifier)
    try:
        torch.cat([])
    except Exception as e:
        empty = type(e)
    with pytest.raises(empty, match="non-empty"):
        cl.BaseAL([], 0).update(classifier)


@pytest.mark.parametrize("loader, error", [
    ([(torch.zeros(2, 3, 4, 4),)], ValueError),
    ([(torch.zeros(2, 3, 4, 4), 0, 1)], ValueError),
    ([torch.zeros(3, 3, 4, 4)], ValueError),  # a batch alone unpacks by its rows
    ([("image", 0)], AttributeError),
    ([(torch.zeros(2, 3, 4, 4), 0), (torch.zeros(2, 3, 4, 4), 0)] + [(torch.zeros(1, 3), 0)], RuntimeError),
])
def test_bad_loader_items_raise_and_restore_grad_mode(classifier, loader, error):
    classifier.train()
    with pytest.raises(error):
        cl.BaseAL(loader, 0).update(classifier)
    assert not classifier.training and torch.is_grad_enabled()


def test_singular_covariance_without_eps_is_numpys_error():
    maps = torch.ones(4, 3, 1, 1)
    with pytest.raises(np.linalg.LinAlgError):
        cl.BaseAL(index_loader(4, 2), 0, eps=0).update(Features(maps))


def stats_for(lb, ub, c=2):
    return {"b": torch.zeros(c), "c": torch.eye(c) * 4, "lb": lb, "ub": ub}


@pytest.mark.parametrize("lb, ub, point, expected", [
    (np.float64(1.0), np.float64(4.0), [0.5, 0.0], 1.0),  # d = 0.25, below lb
    (np.float64(1.0), np.float64(4.0), [1.0, 0.0], 1.0),  # d = lb
    (np.float64(1.0), np.float64(4.0), [math.sqrt(3.0), 0.0], 0.5),  # d = lb + ub / 2
    (np.float64(1.0), np.float64(4.0), [math.sqrt(5.0), 0.0], 0.0),  # d = lb + ub
    (np.float64(1.0), np.float64(4.0), [3.0, 3.0], 0.0),
    (1.0, 4.0, [math.sqrt(2.0), 0.0], 0.75),  # plain floats
    (np.float64(1.0), np.float64(0.0), [1.0, 0.0], 1.0),  # a window of width 0
    (np.float64(1.0), np.float64(0.0), [0.5, 0.0], 1.0),
    (np.float64(1.0), 0.0, [2.0, 0.0], 0.0),
])
def test_confidence_over_the_window(lb, ub, point, expected):
    maps = torch.tensor([point, [9.0, 9.0]]).view(2, 2, 1, 1)
    model = Features(maps)
    model.train()
    al = cl.BaseAL(None, 0, stats_for(lb, ub))
    conf = al.get_confidence(model, torch.tensor([0, 1]))  # the second image does not count
    assert type(conf) is np.float64 and conf == pytest.approx(expected, abs=1e-6)
    assert not model.training and torch.is_grad_enabled()


def test_round_trip_update_then_confidence(ref, classifier):
    g = torch.Generator().manual_seed(5)
    images = torch.randn(30, 3, 6, 6, generator=g)
    stats = cl.BaseAL(ref.loader_of(images, 8), 0).update(classifier)
    al = cl.BaseAL(None, 0, stats)
    confidences = [float(al.get_confidence(classifier, images[i:i + 1])) for i in range(30)]
    assert all(0.0 <= c <= 1.0 for c in confidences)
    with torch.no_grad():
        pooled = classifier(images)[1].mean((2, 3)).numpy()
    mean, inv, d, lb, ub = ref.statistics(pooled)
    expected = 1 - np.clip((d - lb) / ub, 0, 1)
    np.testing.assert_allclose(confidences, expected, atol=2e-3)


def test_confidence_without_statistics_runs_the_model_then_fails():
    model = Features(torch.zeros(1, 2, 1, 1))
    with pytest.raises(TypeError, match="not subscriptable"):
        cl.BaseAL(None, 0).get_confidence(model, torch.tensor([0]))
    assert model.calls == 1


@pytest.mark.parametrize("missing", ["b", "c", "lb", "ub"])
def test_missing_statistic_raises_key_error(missing):
    stats = stats_for(np.float64(0.0), np.float64(1.0))
    del stats[missing]
    with pytest.raises(KeyError, match=missing):
        cl.BaseAL(None, 0, stats).get_confidence(Features(torch.zeros(1, 2, 1, 1)), torch.tensor([0]))


@pytest.mark.parametrize("model, image, error", [
    (Features(torch.zeros(1, 3, 1, 1)), torch.tensor([0]), RuntimeError),  # C differs from the statistics
    (Features(torch.zeros(1, 2, 1, 1)), torch.tensor([], dtype=torch.long), IndexError),
    (lambda x: (x,), torch.zeros(1, 2, 1, 1), IndexError),
    (lambda x: (None, "map"), torch.zeros(1), AttributeError),
])
def test_bad_models_or_images_raise(model, image, error):
    if isinstance(model, torch.nn.Module):
        run = cl.BaseAL(None, 0, stats_for(0.0, 1.0)).get_confidence
    else:
        run = type("Eval", (cl.BaseAL,), {})(None, 0, stats_for(0.0, 1.0)).get_confidence
        model = type("M", (), {"eval": lambda self: self, "__call__": lambda self, x, f=model: f(x)})()
    with pytest.raises(error):
        run(model, image)
    assert torch.is_grad_enabled()
