"""An internal failure's text reaches Python whole, NUL bytes included, whether it is thrown on the
calling thread (the module's InternalFailure) or inside a released job (RuntimeError "{name}:
{text}"), and a failure without a text has one wording on both paths.
`_morva_probe.internal_failure(text, released)` throws the text on the chosen path."""

import pytest

import _morva_probe as probe

TEXTS = ["field 'chr\x001' out of range", "\x00", "ends with a NUL\x00", "caf\u00e9 \x00 \u4e2d"]


@pytest.mark.parametrize("text", TEXTS)
def test_released_failure_text_keeps_nul_bytes(text):
    with pytest.raises(RuntimeError) as raised:
        probe.internal_failure(text, True)
    assert str(raised.value) == "probe: " + text


@pytest.mark.parametrize("text", TEXTS)
def test_calling_thread_failure_text_keeps_nul_bytes(text):
    with pytest.raises(BaseException) as raised:
        probe.internal_failure(text, False)
    assert type(raised.value).__name__ == "InternalFailure"
    assert str(raised.value) == text


def test_failure_without_text_has_one_wording():
    with pytest.raises(RuntimeError) as released:
        probe.internal_failure("", True)
    with pytest.raises(BaseException) as calling:
        probe.internal_failure("", False)
    assert str(released.value) == "probe: internal failure without a message"
    assert type(calling.value).__name__ == "InternalFailure"
    assert str(calling.value) == "internal failure without a message"
