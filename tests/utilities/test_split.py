"""splitter: one fold of a shuffled stratified k-fold split."""
import numpy as np
import pytest
from sklearn.model_selection import StratifiedKFold

from wendrel_utils.utilities import splitter

LABELS = [0] * 10 + [1] * 6 + [2] * 4


def reference_folds(labels, splits, seed):
    return list(StratifiedKFold(n_splits=splits, shuffle=True, random_state=seed).split(labels, labels))


@pytest.mark.parametrize("labels", [LABELS, np.array(LABELS), ["cat", "dog"] * 6 + ["eel"] * 3])
@pytest.mark.parametrize("splits, seed", [(3, 2580), (2, 7), (3, 0)])
def test_folds_equal_reference_and_partition_the_positions(labels, splits, seed):
    expected = reference_folds(labels, splits, seed)
    vals = []
    for fold in range(splits):
        train, val = splitter(labels, splits, fold, seed)
        np.testing.assert_array_equal(train, expected[fold][0])
        np.testing.assert_array_equal(val, expected[fold][1])
        assert sorted(np.concatenate([train, val]).tolist()) == list(range(len(labels)))
        vals.append(val)
    assert sorted(np.concatenate(vals).tolist()) == list(range(len(labels)))


def test_default_fold_and_seed():
    train, val = splitter(LABELS, 4)
    expected = reference_folds(LABELS, 4, 2580)[0]
    np.testing.assert_array_equal(train, expected[0])
    np.testing.assert_array_equal(val, expected[1])
    again = splitter(labels=LABELS, splits=4)
    np.testing.assert_array_equal(again[1], val)


@pytest.mark.parametrize(
    "fold, wanted",
    [(2, 2), (1.0, 1), (3, 2), (99, 2), (-1, 2), ("1", 2), (None, 2), (np.int64(1), 1)],
)
def test_fold_numbers_match_by_equality_else_last_fold(fold, wanted):
    expected = reference_folds(LABELS, 3, 2580)[wanted]
    train, val = splitter(LABELS, 3, fold)
    np.testing.assert_array_equal(train, expected[0])
    np.testing.assert_array_equal(val, expected[1])


def test_seed_none_shuffles_anew():
    labels = [0, 1] * 50
    vals = {tuple(splitter(labels, 2, 0, None)[1]) for _ in range(6)}
    assert len(vals) > 1


@pytest.mark.parametrize(
    "labels, splits",
    [(LABELS, 1), ([0] * 3 + [1] * 3, 4), ([0, 1], 2)],  # too few folds; more folds than members
)
def test_scikit_learn_errors_reach_the_caller(labels, splits):
    with pytest.raises(ValueError):
        splitter(labels, splits)
