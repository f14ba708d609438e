"""The module frame: registration, argument matching, conversion kinds, flat views, result
arrays and the mapping of failures to exceptions.

Registered functions are used where they reach a path; `_morva_probe` (a test-only module built
from the same frame) reaches the kinds no registered function takes yet."""

import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import _morva
import _morva_probe as probe

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from motif_reference import random_scan_input  # noqa: E402

TABLE_ORDER = [
    "fused_matmul_reduce", "fused_matmul_reduce_f32", "score_complete", "scan_motifs_fwd",
    "svd_pass", "svd_layout", "svd_pass_source", "svd_layout_rule", "leiden_csr",
    "chrom_sizes", "known_genomes",
]
SIGNATURES = {
    "scan_motifs_fwd": "(pssms, widths, thresholds, seq_codes, seq_offsets, n_threads=0)",
    "svd_layout_rule": '(n_rows, n_cols, has_row_chunks, has_column_chunks, want="auto")',
    "chrom_sizes": "(genome)",
    "known_genomes": "()",
}
SCAN_ARGS = ([0.0] * 5, [1], [0.0], b"\x00\x01", [0, 2])


def test_module_registration():
    assert _morva.__doc__ == ""
    registered = [name for name in TABLE_ORDER if hasattr(_morva, name)]
    assert set(SIGNATURES) <= set(registered)
    assert _morva.__all__ == registered
    for name in registered:
        function = getattr(_morva, name)
        assert function.__module__ == "_morva"
        assert function.__name__ == name
        assert function.__self__ is _morva
    for name, signature in SIGNATURES.items():
        assert getattr(_morva, name).__text_signature__ == signature


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _morva.chrom_sizes(),
         "chrom_sizes() missing 1 required positional argument: 'genome'"),
        (lambda: _morva.chrom_sizes("hg38", "mm10"),
         "chrom_sizes() takes 1 positional arguments but 2 were given"),
        (lambda: _morva.svd_layout_rule(1, 2, True, True, "auto", 6),
         "svd_layout_rule() takes from 4 to 5 positional arguments but 6 were given"),
        (lambda: _morva.svd_layout_rule(1),
         "svd_layout_rule() missing 3 required positional arguments: "
         "'n_cols', 'has_row_chunks', and 'has_column_chunks'"),
        (lambda: _morva.svd_layout_rule(1, 2),
         "svd_layout_rule() missing 2 required positional arguments: "
         "'has_row_chunks' and 'has_column_chunks'"),
        (lambda: _morva.svd_layout_rule(want="csr", n_cols=2, has_row_chunks=True),
         "svd_layout_rule() missing 2 required positional arguments: "
         "'n_rows' and 'has_column_chunks'"),
        (lambda: _morva.chrom_sizes(genom="hg38"),
         "chrom_sizes() got an unexpected keyword argument 'genom'"),
        (lambda: _morva.chrom_sizes("hg38", genome="hg38"),
         "chrom_sizes() got multiple values for argument 'genome'"),
        (lambda: _morva.svd_layout_rule(1, 2, True, True, n_rows=1),
         "svd_layout_rule() got multiple values for argument 'n_rows'"),
        (lambda: _morva.scan_motifs_fwd(*SCAN_ARGS, 0, 1),
         "scan_motifs_fwd() takes from 5 to 6 positional arguments but 7 were given"),
    ],
)
def test_argument_matching(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def test_no_argument_function_refuses_arguments():
    with pytest.raises(TypeError, match="takes no arguments"):
        _morva.known_genomes(1)


@pytest.mark.parametrize(
    "call, error, message, parameter",
    [
        (lambda: _morva.chrom_sizes(5), TypeError,
         "'int' object is not an instance of 'str'", "genome"),
        (lambda: _morva.chrom_sizes(b"hg38"), TypeError,
         "'bytes' object is not an instance of 'str'", "genome"),
        (lambda: _morva.chrom_sizes(None), TypeError,
         "'None' is not an instance of 'str'", "genome"),
        (lambda: _morva.svd_layout_rule(1, 2, 1, True), TypeError,
         "'int' object is not an instance of 'bool'", "has_row_chunks"),
        (lambda: _morva.svd_layout_rule(2.0, 2, True, True), TypeError,
         "'float' object cannot be interpreted as an integer", "n_rows"),
        (lambda: _morva.svd_layout_rule(2**63, 2, True, True), OverflowError,
         None, "n_rows"),
        (lambda: _morva.svd_layout_rule(1, 2, True, True, want=None), TypeError,
         "'None' is not an instance of 'str'", "want"),
        # Declaration order decides which of two bad arguments is reported.
        (lambda: _morva.svd_layout_rule(has_column_chunks=0, has_row_chunks=1, n_cols=1,
                                        n_rows=1), TypeError,
         "'int' object is not an instance of 'bool'", "has_row_chunks"),
        (lambda: _morva.scan_motifs_fwd(*SCAN_ARGS, n_threads=-1), OverflowError,
         None, "n_threads"),
        (lambda: _morva.scan_motifs_fwd(*SCAN_ARGS, n_threads=2.0), TypeError,
         None, "n_threads"),
        (lambda: _morva.scan_motifs_fwd(5, *SCAN_ARGS[1:]), TypeError,
         "'int' object is not an instance of 'Sequence'", "pssms"),
        (lambda: _morva.scan_motifs_fwd("ACGT", *SCAN_ARGS[1:]), TypeError,
         "a str cannot be taken as a vector: pass a sequence of numbers", "pssms"),
        (lambda: _morva.scan_motifs_fwd(*SCAN_ARGS[:3], "AC", [0, 2]), TypeError,
         "a str cannot be taken as a vector: pass a sequence of numbers", "seq_codes"),
        (lambda: _morva.scan_motifs_fwd(*SCAN_ARGS[:3], [0, 256], [0, 2]), OverflowError,
         "out of range integral type conversion attempted", "seq_codes"),
        (lambda: _morva.scan_motifs_fwd(*SCAN_ARGS[:3], [0, -1], [0, 2]), OverflowError,
         "out of range integral type conversion attempted", "seq_codes"),
        (lambda: _morva.scan_motifs_fwd([0.0] * 4 + ["x"], *SCAN_ARGS[1:]), TypeError,
         "must be real number, not str", "pssms"),
    ],
)
def test_conversion_errors_name_the_parameter(call, error, message, parameter):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_accepted_scalar_forms():
    assert _morva.svd_layout_rule(np.int64(3), 2, np.bool_(True), np.True_) == "csr"
    assert _morva.svd_layout_rule(2, 3, True, np.bool_(False), want="auto") == "csr"
    best, hits = _morva.scan_motifs_fwd(*SCAN_ARGS, n_threads=True)
    assert best.shape == hits.shape == (1, 1)


@pytest.mark.parametrize("codes", [b"\x00\x01", bytearray(b"\x00\x01"), [0, 1], (0, 1),
                                   np.array([0, 1], dtype=np.uint8)])
def test_byte_vector_forms(codes):
    assert probe.byte_vector(codes) == [0, 1]


class _Subclass(np.ndarray):
    pass




def _readonly(values):
    values.flags.writeable = False
    return values


# NumPy arrays given to the vector kinds: a dtype that converts every value exactly is copied in
# one step, anything else goes item by item. Either way the outcome (values, or exception type,
# message and note) is that of the same items given as a list.
_VECTOR_KINDS = {"byte": probe.byte_vector, "f64": probe.f64_vector, "u64": probe.u64_vector}


def _signaling_nan_f32():
    return np.array([0x7FA00001, 0xFFC00002], dtype=np.uint32).view(np.float32)


_ARRAY_INPUTS = {
    "uint8": np.array([0, 7, 255], np.uint8),
    "uint8_strided": np.arange(40, dtype=np.uint8)[3::7],
    "uint8_reversed": np.arange(5, dtype=np.uint8)[::-1],
    "uint8_readonly": _readonly(np.arange(4, dtype=np.uint8)),
    "uint8_empty": np.empty(0, np.uint8),
    "int8_non_negative": np.array([0, 5, 127], np.int8),
    "int8_negative": np.array([3, -1, 4], np.int8),
    "int16_above_255": np.array([1, 256], np.int16),
    "int32_small": np.array([0, 4, 2**31 - 1], np.int32),
    "int64_negative_late": np.array([5, 6, -7], np.int64),
    "int64_big_endian": np.array([1, 2**40, 3], ">i8"),
    "int64_big_endian_strided_negative": np.array([1, -2, 3, -4], ">i8")[::2],
    "uint16_big_endian": np.array([1, 255, 65535], ">u2"),
    "uint64_top": np.array([2**64 - 1, 0], np.uint64),
    "uint32_fortran_view": np.asfortranarray(np.arange(6, dtype=np.uint32).reshape(2, 3))[0],
    "float64": np.array([0.5, -0.0, np.inf, np.nan, 1e-310]),
    "float64_big_endian_strided": np.array([1.25, 2.0, -3.5, 4.0], ">f8")[::-2],
    "float32": np.array([0.1, -2.5, np.inf], np.float32),
    "float32_nan_payloads": _signaling_nan_f32(),
    "float16": np.array([0.1, 65504.0], np.float16),
    "float64_integral": np.array([1.0, 2.0]),
    "bool": np.array([True, False]),
    "object": np.array([1, 2.5, "x"], dtype=object),
    "object_ints": np.array([1, 2], dtype=object),
    "complex": np.array([1 + 0j]),
    "two_dimensional": np.zeros((2, 2), np.uint8),
    "subclass": np.arange(3, dtype=np.uint8).view(_Subclass),
}


def _outcome(function, value):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a warning only one path gives shows as a difference
            result = function(value)
    except Exception as error:  # compared by type, message and notes
        return ("raised", type(error), str(error), getattr(error, "__notes__", None))
    # bits, so that NaN payloads and -0.0 count
    return ("returned", np.array(result, dtype=np.float64).tobytes() if result and
            isinstance(result[0], float) else result)


@pytest.mark.parametrize("kind", list(_VECTOR_KINDS))
@pytest.mark.parametrize("name", list(_ARRAY_INPUTS))
def test_vector_kinds_take_arrays_as_their_items(kind, name):
    array = _ARRAY_INPUTS[name]
    function = _VECTOR_KINDS[kind]
    assert _outcome(function, array) == _outcome(function, list(array))


def test_vector_kinds_refuse_zero_dimensional_arrays_item_by_item():
    for function in _VECTOR_KINDS.values():
        with pytest.raises(TypeError) as info:
            function(np.array(3, np.uint8))
        assert str(info.value) == "iteration over a 0-d array"
        assert info.value.__notes__ == ["while processing 'value'"]


def test_scan_takes_numpy_arrays_for_every_parameter():
    args = random_scan_input(np.random.default_rng(8), 5, 12, max_length=80)
    as_arrays = {
        "pssms": np.asarray(args["pssms"], np.float64),
        "widths": np.asarray(args["widths"], np.int64),
        "thresholds": np.asarray(args["thresholds"], np.float32).astype(np.float64),
        "seq_codes": np.frombuffer(args["seq_codes"], np.uint8),
        "seq_offsets": np.asarray(args["seq_offsets"], np.uint64),
    }
    args["thresholds"] = [float(t) for t in as_arrays["thresholds"]]
    best, hits = _morva.scan_motifs_fwd(**args)
    array_best, array_hits = _morva.scan_motifs_fwd(**as_arrays)
    assert array_best.tobytes() == best.tobytes() and array_hits.tobytes() == hits.tobytes()
    with pytest.raises(OverflowError) as info:
        _morva.scan_motifs_fwd(**{**as_arrays, "widths": -as_arrays["widths"]})
    assert info.value.__notes__ == ["while processing 'widths'"]


@pytest.mark.parametrize(
    "function, value, expected",
    [
        (probe.f64_1d, np.arange(4.0), [0, 1, 2, 3]),
        (probe.f64_1d, _readonly(np.arange(3.0)), [0, 1, 2]),
        (probe.f64_1d, np.arange(3.0).view(_Subclass), [0, 1, 2]),
        (probe.f64_1d, np.empty(0), []),
        (probe.f64_1d, np.arange(2.0)[::-1][:0], []),
        (probe.f64_2d, np.asfortranarray(np.arange(6.0).reshape(2, 3)), [0, 3, 1, 4, 2, 5]),
        (probe.f32_2d, np.ones((2, 2), np.float32), [1, 1, 1, 1]),
        (probe.i32_1d, np.array([5, -1], np.int32), [5, -1]),
        (probe.i64_1d, np.array([2**40], np.int64), [2**40]),
    ],
)
def test_arrays_accepted_without_copy_semantics_change(function, value, expected):
    assert function(value).tolist() == expected


CAST = "'ndarray' object is not an instance of 'ndarray'"


@pytest.mark.parametrize(
    "function, value, message, dtype_note",
    [
        (probe.f64_1d, np.ones(3, np.float32), CAST, "expected a float64 array, got float32"),
        (probe.f64_1d, np.ones((1, 3)), CAST,
         "expected a 1-D float64 array, got a 2-D float64 array"),
        (probe.f64_1d, np.ones(3, ">f8"), CAST, "expected a float64 array, got >f8"),
        (probe.f64_1d, np.ones((1, 3), np.int8), CAST,
         "expected a 1-D float64 array, got a 2-D int8 array"),
        (probe.f64_1d, [1.0, 2.0], "'list' object is not an instance of 'ndarray'", None),
        (probe.f64_1d, None, "'None' is not an instance of 'ndarray'", None),
        (probe.i32_1d, np.ones(3, np.int64), CAST, "expected an int32 array, got int64"),
        (probe.i64_1d, np.ones(3, np.int32), CAST, "expected an int64 array, got int32"),
        (probe.f32_2d, np.ones((2, 2), np.float64), CAST, "expected a float32 array, got float64"),
        (probe.f32_2d, np.ones(2, np.str_), CAST,
         "expected a 2-D float32 array, got a 1-D <U1 array"),
    ],
)
def test_arrays_refused_in_cast_form(function, value, message, dtype_note):
    # The frame's message as it was, then a note naming the dtypes, then the parameter's note.
    with pytest.raises(TypeError) as info:
        function(value)
    assert str(info.value) == message
    notes = [dtype_note] if dtype_note else []
    assert info.value.__notes__ == notes + ["while processing 'value'"]


@pytest.mark.parametrize(
    "value",
    [np.arange(4.0)[::-1], np.arange(8.0)[::2],
     np.frombuffer(b"\x00" + bytes(8 * 3), dtype=np.float64, offset=1)],
)
def test_flat_view_refuses_strided_or_misaligned(value):
    with pytest.raises(TypeError) as info:
        probe.f64_1d(value)
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("rows, cols", [(2, 3), (0, 3), (3, 0)])
def test_result_array_takes_over_native_buffer(rows, cols):
    result = probe.result_2d(rows, cols)
    assert type(result) is np.ndarray and result.dtype == np.float64
    assert result.shape == (rows, cols)
    assert result.flags.c_contiguous and result.flags.writeable
    np.testing.assert_array_equal(result.ravel(), np.arange(rows * cols, dtype=np.float64))
    if rows * cols:
        assert result.base is not None and not isinstance(result.base, np.ndarray)
        result[0, 0] = 7.0  # the buffer is ours to write
        assert result[0, 0] == 7.0


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("invalid", ValueError, "bad input"),
        ("machinery", RuntimeError, "no threads"),
        ("bad_alloc", MemoryError, None),
        ("internal", "internal", "index 7 out of range for length 3"),
        ("checked_at", "internal", "index 7 out of range for length 3"),
        ("std", "internal", "unexpected library failure"),
        ("internal_empty", "internal", None),
    ],
)
def test_failures_map_to_exceptions(kind, error, message):
    with pytest.raises(BaseException) as info:
        probe.fail(kind)
    if error == "internal":
        cls = type(info.value)
        assert cls.__name__ == "InternalFailure"
        assert cls.__bases__ == (BaseException,)
        assert not isinstance(info.value, Exception)
        assert len(info.value.args) == 1 and info.value.args[0]
    else:
        assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_internal_failure_class_is_created_once():
    classes = set()
    for _ in range(3):
        with pytest.raises(BaseException) as info:
            probe.fail("internal")
        classes.add(type(info.value))
    assert len(classes) == 1


def test_warning_and_warning_as_error():
    with pytest.warns(RuntimeWarning, match="probe warning"):
        assert probe.fail("warn") == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="probe warning"):
            probe.fail("warn")
