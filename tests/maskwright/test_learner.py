"""The segmentation learner: its constructor on a segmenter, and a learner that ranks images."""
import pytest
import torch

from wendrel_utils import maskwright as mw

pytestmark = pytest.mark.filterwarnings("ignore:The epoch parameter", "ignore:Detected call of")


def build(model, input_size=64, model_type=None, init_lr=1e-3, epochs=5, pretrained=False, **kw):
    return mw.BaseAL(model, input_size, init_lr, epochs, pretrained, model_type, **kw)


@pytest.mark.parametrize("size, model_type, shape", [
    (500, "SegFormer", (1, 3, 512, 512)),
    ([500, 700], "SegFormer", (1, 3, 512, 704)),  # a list becomes a tuple
    ((464, 496), "SegFormer", (1, 3, 448, 512)),  # halves to the even quotient
    ((500, 700, 3), "SegFormer", (1, 3, 512, 704)),
    (16, "SegFormer", (1, 3, 0, 0)),
    (500, "segformer", (1, 3, 500, 500)),  # case-sensitive
    (500, None, (1, 3, 500, 500)),
    ((333, 97), "DeepLab", (1, 3, 333, 97)),
])
def test_input_size_is_rounded_for_segformer_only(ref, size, model_type, shape):
    model = ref.FixedSegmenter()
    build(model, size, model_type)
    assert model.shapes == [shape]


@pytest.mark.parametrize("size, model_type, error", [
    ([500, 700], None, TypeError),  # a list is refused at the probe
    (True, None, TypeError),
    (500.0, None, TypeError),
    ((500,), "SegFormer", IndexError),
    (500.0, "SegFormer", TypeError),
])
def test_sizes_that_fail(ref, size, model_type, error):
    model = ref.FixedSegmenter()
    with pytest.raises(error):
        build(model, size, model_type)
    assert model.shapes == []
    assert model.training == (model_type == "SegFormer")  # the rounding fails before evaluation mode


def test_the_device_is_read_before_the_size():
    with pytest.raises(StopIteration):
        build(torch.nn.Identity(), (500,), "SegFormer")


def test_probe_reads_the_feature_list_of_item_one(ref):
    model = ref.Segmenter(extra=True)
    learner = build(model, 64)
    assert model.shapes == [((1, 3, 64, 64), False, False)]
    assert not model.training and torch.is_grad_enabled()
    head = learner.extractor
    assert type(head) is mw.CFD and head.num_channels == 4
    assert [getattr(head, f"feature_{i}").in_features for i in range(1, 5)] == [32, 64, 160, 256]
    assert list(vars(learner)) == ["extractor", "criterion", "optimizer", "scheduler"]
    assert learner.criterion is mw._learning_loss
    assert learner.optimizer.param_groups[0]["lr"] == 1e-3 and learner.optimizer.param_groups[0]["amsgrad"]
    assert learner.scheduler.T_max == 5


class Output(torch.nn.Module):
    def __init__(self, out):
        super().__init__()
        self.w = torch.nn.Parameter(torch.zeros(1))
        self.out = out

    def forward(self, x):
        return self.out


@pytest.mark.parametrize("out, error", [
    ((torch.zeros(1, 2, 2, 2),), IndexError),
    (("scores", [torch.zeros(1, 4, 2, 2)]), AttributeError),
    ((torch.zeros(1, 2, 2, 2), [torch.zeros(1, 4, 2, 2), 5]), AttributeError),
])
def test_malformed_segmenter_outputs(out, error):
    with pytest.raises(error):
        build(Output(out))


def test_checkpoints(ref, tmp_path):
    torch.manual_seed(3)
    state = mw.CFD([4, 6]).state_dict()
    path = tmp_path / "head.pt"
    torch.save({"cfdext_state_dict": {"module." + k: v for k, v in state.items()}}, path)
    learner = build(ref.FixedSegmenter(), pretrained=str(path))
    for k, v in state.items():
        assert torch.equal(learner.state_dict()[k], v)
    with pytest.raises(AttributeError, match="seek"):
        build(ref.FixedSegmenter(), pretrained=None)


def brightness_batch(n, g):
    """Images whose brightness sets how hard they are: the per-image loss rises with it."""
    level = torch.rand(n, 1, 1, 1, generator=g)
    return torch.rand(n, 3, 32, 32, generator=g) * level, level.view(n)


@pytest.fixture
def one_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # many tiny steps: more threads only wait on each other
    yield
    torch.set_num_threads(threads)


def test_a_learner_on_a_toy_segmenter_ranks_images(ref, one_thread):
    torch.manual_seed(0)
    model = ref.Segmenter(channels=(8, 16, 32, 64))
    learner = build(model, 32, init_lr=1e-2, epochs=4)
    g = torch.Generator().manual_seed(1)
    for epoch in range(4):
        for _ in range(15):
            images, level = brightness_batch(8, g)
            with torch.no_grad():
                features = model(images)[1]
            learner.update(features, level * 5)
        learner.step(epoch + 1)
    images, level = brightness_batch(16, g)
    with torch.no_grad():
        confidence = learner.get_confidence(model(images)[1]).squeeze(1)
    # pairs put in the true order by the confidence
    i, j = torch.triu_indices(16, 16, 1)
    agree = ((confidence[i] - confidence[j]) * (level[i] - level[j]) > 0).float().mean()
    assert agree > 0.9


def test_criterion_losses_train_the_learner(ref):
    torch.manual_seed(0)
    model = ref.Segmenter(channels=(4, 4, 4, 4))
    learner = build(model, 32, init_lr=1e-2)
    images = torch.rand(4, 3, 32, 32)
    scores, features = model(images)
    target = torch.randint(0, 3, (4, 16, 16))
    loss = mw.Criterion()(scores, target)
    ranking = learner.update(features, loss)
    assert ranking.dim() == 0 and loss.grad_fn is not None  # the application's graph stays its own
    assert all(p.grad is None for p in model.parameters())
