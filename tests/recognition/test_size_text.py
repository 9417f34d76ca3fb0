"""The text of a size pair in the project file, read by the pipelines: what is a pair, and the
error for what is not."""
import types

import pytest


@pytest.fixture
def get_transform(run_locals):
    return lambda input_size: run_locals["get_transform"](types.SimpleNamespace(input_size=input_size))


@pytest.mark.parametrize("text, pair", [
    ("240, 320", (240, 320)),
    ("(240,320)", (240, 320)),
    ("[240, 320]", (240, 320)),
    (" \t\n( 240 ,\f320\v)\r ", (240, 320)),
    ("+240, +320", (240, 320)),
    ("05, 0320", (5, 320)),  # leading zeros read as decimal digits
    ("000000000000000000000000000000240, 8", (240, 8)),
])
def test_pair_texts_give_height_and_width(get_transform, text, pair):
    resize = get_transform(text)["valid"].transforms[0]
    assert (resize.height, resize.width) == pair


@pytest.mark.parametrize("text", [
    "", " ", "240", "240,", "240, 320,", "(240, 320,)", "((240, 320))", "(240), 320", "[240], 320",
    "240, (320)", "(240, 320]", "[240, 320)", "(240, 320", "240, 320)", "240 320", "240,, 320", ", 320",
    "+ 240, 320", "240, - 320", "--240, 320", "+-240, 320", "240.0, 320", "240., 320", "1e2, 3", "0x10, 3",
    "0o10, 3", "0b10, 3", "1_0, 4", "True, 4", "None, 4", "a, b", "'240', 320", "240, 320, 3",
    "\u0662\u0664, 3", "\u3000240, 320", "240\u00a0, 320", "2*3, 4", "(240, 320) x",
])
def test_other_texts_are_refused_with_the_pair_error(get_transform, text):
    with pytest.raises(ValueError) as info:
        get_transform(text)
    assert str(info.value) == ('input_size must be an integer or the text of two integers such as "240, 320", '
                               f"not {text!r}")


@pytest.mark.parametrize("value, type_name", [(224.0, "float"), (True, "bool"), ([240, 320], "list"),
                                              (None, "NoneType")])
def test_values_that_are_no_text_nor_integer(get_transform, value, type_name):
    with pytest.raises(TypeError) as info:
        get_transform(value)
    assert str(info.value) == f"input_size must be an integer or the text of two integers, not '{type_name}'"
