"""get_feature_dim with a text input_size: the literal it is read as, and the error for a text
that is none."""
import pytest
import torch
from torch import nn

from wendrel_utils.utilities import get_feature_dim


@pytest.fixture
def model():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 2, 1), nn.ReLU())


@pytest.mark.parametrize("text, hw", [
    ("(64, 48)", (64, 48)),
    ("64, 48", (64, 48)),
    ("64, 48,", (64, 48)),
    ("(64, 48,)", (64, 48)),
    ("((64, 48))", (64, 48)),  # brackets around a tuple change nothing
    ("(64), (48)", (64, 48)),
    ("[64, 48, 'x', None, True]", (64, 48)),  # further items of any literal kind are ignored
    ("+ 64, 48", (64, 48)),  # a sign may stand apart
    ("0x40, 0o60", (64, 48)),
    ("0b1000000, 4_8", (64, 48)),
    (" \t\n64 ,\f48\v\r", (64, 48)),
    ("(True, 3)", (1, 3)),
    ("(64, 48), 7", None),  # item 0 is a tuple: no size for the probe
    ("'6', 4", None),
    ("64.0, 48", None),
    ("-1, 48", None),
])
def test_texts_read_as_python_literals(model, text, hw):
    got = get_feature_dim(text, model, None)
    assert got == (None if hw is None else torch.Size((2,) + hw))


@pytest.mark.parametrize("text", [
    "", " ", "05, 6", "00x1, 2", "64 48", "(64, 48", "64, 48)", "(64, 48]", "[64, 48)", "64,, 48", ", 48",
    "--64, 48", "+-64, 48", "- (64), 48", "64e, 48", "1e, 2", "0x, 1", "1_, 2", "1__0, 2", "1+2j, 3", "2j, 3",
    "2*3, 4", "a, b", "true, 1", "'unterminated, 3", "'a\\x4', 1", "'\\U00110000', 1", "'two\nlines', 1",
    "b'64', 48", "r'64', 48", "f'{64}', 48", "{64: 1}", "{64, 48}", "64; 48", "(64, 48) x",
    "[" * 102 + "]" * 102, "\u0662\u0664, 3", "\u3000 64, 48",
])
def test_other_texts_are_refused_with_the_literal_error(model, text):
    with pytest.raises(ValueError) as info:
        get_feature_dim(text, model, None)
    assert str(info.value) == f"input_size is not a literal: {text!r}"


@pytest.mark.parametrize("text, value", [
    ("'a\\tb', 1", ("a\tb", 1)),
    ("'\\x41\\u0042\\U00000043\\101\\q', 1", ("ABCA\\q", 1)),
    ('"it\'s", 2', ("it's", 2)),
    ("'line\\\ncontinued', 3", ("linecontinued", 3)),
    ("[[" * 50 + "]]" * 50 + ", 1", None),
])
def test_string_and_nested_literals_parse(model, text, value):
    # They parse (no literal error); the probe then refuses them as sizes.
    assert get_feature_dim(text, model, None) is None
