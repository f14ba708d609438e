"""The layout rule: which stored layout a pass reads."""

import pytest

import _morva


@pytest.mark.parametrize(
    "n_rows, n_cols, has_rows, has_cols, want, expected",
    [
        (10, 10, True, True, "auto", "csc"),  # square takes column chunks
        (9, 10, True, True, "auto", "csc"),
        (10, 9, True, True, "auto", "csr"),
        (10, 9, False, True, "auto", "csc"),
        (9, 10, True, False, "auto", "csr"),
        (-5, -6, True, True, "auto", "csr"),  # signed comparison
        (-5, 3, True, True, "auto", "csc"),
        (10, 9, True, False, "csc", "csc"),  # an explicit request is taken as it is
        (0, 0, False, False, "csr", "csr"),
    ],
)
def test_rule(n_rows, n_cols, has_rows, has_cols, want, expected):
    assert _morva.svd_layout_rule(n_rows, n_cols, has_rows, has_cols, want) == expected


def test_want_defaults_to_auto():
    assert _morva.svd_layout_rule(10, 9, True, True) == "csr"
    assert _morva.svd_layout_rule(n_rows=9, n_cols=10, has_row_chunks=True,
                                  has_column_chunks=True) == "csc"


@pytest.mark.parametrize(
    "want, has_chunks, message",
    [
        ("CSR", True, 'layout must be auto, csr or csc, got "CSR"'),
        ("", True, 'layout must be auto, csr or csc, got ""'),
        (' csr', True, 'layout must be auto, csr or csc, got " csr"'),
        ('a"b\\c', True, 'layout must be auto, csr or csc, got "a\\"b\\\\c"'),
        ("x\ny\t\x01\x7f", True, 'layout must be auto, csr or csc, got "x\\ny\\t\\u{1}\\u{7f}"'),
        ("é", True, 'layout must be auto, csr or csc, got "é"'),
        # The request is tested before chunk availability.
        ("Auto", False, 'layout must be auto, csr or csc, got "Auto"'),
        ("auto", False, "matrix  has no chunks in either layout"),
    ],
)
def test_errors(want, has_chunks, message):
    with pytest.raises(ValueError) as info:
        _morva.svd_layout_rule(0, 0, has_chunks, has_chunks, want)
    assert str(info.value) == message
