"""Split a labelled set into stratified folds, then probe the feature size of a backbone prefix."""
import torch
from torch import nn

from wendrel_utils import utilities

labels = [0] * 12 + [1] * 8 + [2] * 4
for fold in range(4):
    train_index, val_index = utilities.splitter(labels, 4, fold)
    print(f"fold {fold}: {len(train_index)} train, validation {val_index.tolist()}")

backbone = nn.Sequential(
    nn.Conv2d(3, 16, 3, stride=2, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
    nn.Conv2d(16, 32, 3, stride=2, padding=1), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
)
print("features after the second conv:", utilities.get_feature_dim("(224, 160)", backbone, 4))
print("feature vector:", utilities.get_feature_dim(224, backbone, None))
print("unusable size:", utilities.get_feature_dim([224, 160], backbone, None))
assert torch.count_nonzero(backbone[1].running_mean) == 0  # the probe left the statistics alone
