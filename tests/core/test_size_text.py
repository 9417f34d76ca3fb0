"""The kit's size texts: the literal reading against the interpreter's own literal_eval, and
the strict pair of decimal integers."""
import ast

import pytest

import _kit_selftest as k

LITERALS = [
    "(224, 224)", "[320, 480]", "240, 320", "240,", "(240,)", "()", "[]", "[1, [2, (3, 4)], 'a']", "((5, 6))",
    "(5), (6)", "+ 5, - 6", "-0, +0", "0x1F, 0o17, 0b101, 0X1f", "1_000, 0x_ff", "1.5, .5, 5., 1e3, 1E-3, 1.5e+2",
    "True, False, None", "'a', \"b\"", "'\\n\\t\\\\\\'\\\"\\a\\b\\f\\v\\r'", "'\\x41\\u00e9\\U0001F600'", "'\\101\\7\\08'",
    "'\\q'", "'line\\\nnext'", "  ( 1 ,\t2 ,\n)  ", "[[[[[[[[[[1]]]]]]]]]]", "123456789012345678901234567890",
    "-1.0e308", "'é', 'ü'", "00", "0.0, 00.5, 0e0",
]


@pytest.mark.parametrize("text", LITERALS)
def test_literal_reads_as_the_interpreter_does(text):
    expected = ast.literal_eval(text)
    got = k.size_literal(text)
    assert got == expected and type(got) is type(expected)
    assert repr(got) == repr(expected)


REFUSED = [
    "", "  ", "05", "1e", "1_", "1__0", "0x", "2j", "1+2j", "a", "true", "x, 1", "2*3", "-(5)", "--5", "+-5",
    "(1, 2", "1, 2)", "(1, 2]", "[1, 2)", "1 2", "1,, 2", ", 1", "{1: 2}", "{1, 2}", "b'1'", "r'1'", "f'{1}'",
    "'open", "'a\nb'", "'\\x4'", "'\\U00110000'", "1; 2", "(1) x", "[" * 102 + "]" * 102, "\u0662", "\u3000 1",
    "__import__('os')", "(lambda: 1)()",
]


@pytest.mark.parametrize("text", REFUSED)
def test_literal_refuses_what_is_no_literal_of_these_forms(text):
    with pytest.raises(ValueError, match="^refused$"):
        k.size_literal(text)


@pytest.mark.parametrize("text, pair", [
    ("240, 320", (240, 320)), ("(240, 320)", (240, 320)), ("[240, 320]", (240, 320)),
    (" \t( 240 ,\n320 ) ", (240, 320)), ("+5, -6", (5, -6)), ("05, 007", (5, 7)),
    ("123456789012345678901234567890, 0", (123456789012345678901234567890, 0)),
])
def test_pair_reads_two_decimal_integers(text, pair):
    got = k.size_pair(text)
    assert got == pair and all(type(v) is int for v in got)


@pytest.mark.parametrize("text", [
    "240", "240,", "240, 320,", "(240, 320,)", "((240, 320))", "([240, 320])", "(240), 320", "240, [320]",
    "+ 5, 6", "5, - 6", "0x10, 3", "1_0, 4", "1.0, 2", "1e2, 3", "True, 1", "'1', 2", "1, 2, 3", "(1, 2) x",
    "", "()", "[]", "(240, 320]",
])
def test_pair_refuses_every_other_text(text):
    with pytest.raises(ValueError, match="^refused$"):
        k.size_pair(text)
