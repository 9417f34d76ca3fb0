"""The loss-prediction head, the ranking loss and one learner step written in plain PyTorch:
the reference of the benchmark and of the tests."""
import torch
from torch import nn


class PlainHead(nn.Module):
    """The head with the same layer names, so that state dicts pass between the two."""

    def __init__(self, channels, f_nodes=128):
        super().__init__()
        self.agl = nn.AdaptiveAvgPool2d(1)
        for i, c in enumerate(channels):
            setattr(self, f"feature_{i + 1}", nn.Linear(c, f_nodes))
        self.regressor = nn.Linear(f_nodes * len(channels), 1)
        self.num_channels = len(channels)

    def forward(self, features):
        out = []
        for i in range(self.num_channels):
            n = features[0].size(0)
            x = self.agl(features[i]).view(n, -1)
            out.append(torch.relu(getattr(self, f"feature_{i + 1}")(x)))
        return self.regressor(torch.cat(out, 1))


def plain_loss(inputs, target, margin=1.0):
    d = (inputs - inputs.flip(0))[:len(inputs) // 2]
    t = (target - target.flip(0))[:len(target) // 2].detach()
    return (torch.clamp(margin - torch.sign(t) * d, min=0).sum() / d.size(0)).mean()


class PlainLearner:
    """One training step of a head and its confidence, with Adam (amsgrad) and the cosine
    schedule."""

    def __init__(self, head, lr, epochs=10):
        self.extractor = head
        self.optimizer = torch.optim.Adam(head.parameters(), lr=lr, amsgrad=True)
        self.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(self.optimizer, T_max=epochs)

    def update(self, features, target_loss):
        self.extractor.train()
        self.optimizer.zero_grad()
        pred = self.extractor([f.detach() for f in features])
        loss = plain_loss(pred.squeeze(), target_loss)
        loss.backward()
        self.optimizer.step()
        return loss

    def get_confidence(self, features):
        self.extractor.eval()
        with torch.no_grad():
            return torch.sigmoid(self.extractor(features))
