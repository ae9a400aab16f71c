"""Damaged, truncated, not-WDF and empty files: the right exception or
warning, never a crash. What the module reports of a file is checked
against `wdf info --json`, and a stream read forward only must report what
a path reports."""

import io
import os
import pathlib
import warnings

import numpy as np
import pytest

import wdf
from conftest import (EVERY_FUZZ_INPUT, FORWARD_OPENERS, OPENERS, SAMPLES, WDF_CORPUS, ForwardOnly,
                      ReadOnlyStream, file_id, tool_info)


def read_quietly(source, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", wdf.WdfDamageWarning)
        return wdf.read(source, **options)


def damage_warnings(caught):
    return [w for w in caught if issubclass(w.category, wdf.WdfDamageWarning)]


@pytest.fixture(scope="module")
def reports():
    """`wdf info --json` of each corpus file and sample, made once."""
    return {path: tool_info(path) for path in WDF_CORPUS + SAMPLES}


@pytest.mark.parametrize("path", WDF_CORPUS + SAMPLES, ids=file_id)
def test_info_reports_what_the_tool_reports(path, reports):
    report = reports[path]
    if report["status"] == "error":
        with pytest.raises(wdf.WdfError) as refused:
            wdf.info(path)
        assert refused.value.message == report["error"]
        assert refused.value.status in ("NOT_WDF", "BAD_HEADER")
        return
    info = wdf.info(path)
    assert (info.channels, info.samplerate) == (report["format"]["channels"], report["format"]["rate"])
    width = [p.message.split(" (")[0] for p in info.problems if p.kind == "sample-width"]
    if width:
        # The header's width in the tool's words (which width the audio is
        # read as, the module says after libwdf, the tool after itself).
        assert width == [p["message"].split(" (")[0] for p in report["problems"] if p["kind"] == "sample-width"]
    else:
        assert info.bits == report["format"]["bits"]
    assert info.frames == report["frames"]
    assert info.duration == pytest.approx(report["duration"], abs=1e-6)
    assert info.damaged == (report["status"] == "damaged")
    assert [(p.kind, p.offset) for p in info.problems] == [(p["kind"], p["offset"]) for p in report["problems"]]
    assert info.problem_count == report["problem_count"]
    # The tool counts blocks by marker, the module by what becomes of them:
    # they agree on the rejected ones and the total (where the module
    # counts a header the file cuts short as a truncated block too).
    assert info.blocks["rejected"] == report["blocks"]["rejected"]
    assert sum(info.blocks.values()) == report["blocks"]["total"]
    text = repr(info)
    assert str(info.frames) in text and "damaged: {}".format("no" if not info.damaged else "") in text


@pytest.mark.parametrize("name,opener", FORWARD_OPENERS, ids=[name for name, _ in FORWARD_OPENERS])
@pytest.mark.parametrize("path", WDF_CORPUS + SAMPLES, ids=file_id)
def test_a_stream_reports_what_its_path_reports(path, name, opener):
    try:
        expected = wdf.info(path)
    except wdf.WdfError as refused:
        source, cleanup = opener(path)
        try:
            with pytest.raises(wdf.WdfError) as also_refused:
                wdf.info(source)
        finally:
            cleanup()
        assert also_refused.value.code == refused.code
        return
    source, cleanup = opener(path)
    try:
        info = wdf.info(source)
    finally:
        cleanup()
    assert (info.frames, info.channels, info.samplerate, info.bits) == (
        expected.frames, expected.channels, expected.samplerate, expected.bits)
    assert info.blocks == expected.blocks
    assert info.damaged == expected.damaged
    assert [(p.offset, p.kind) for p in info.problems] == [(p.offset, p.kind) for p in expected.problems]
    if expected.bits == 16 or "sample-width" not in [p.kind for p in expected.problems]:
        # (For a header of another width libwdf names that width in its
        # words; a stream's blocks are judged as the 8 bits it reads.)
        assert [p.message for p in info.problems] == [p.message for p in expected.problems]


DAMAGED = [p for p in WDF_CORPUS if os.path.getsize(p) >= 44]


@pytest.mark.parametrize("name,opener", OPENERS, ids=[name for name, _ in OPENERS])
@pytest.mark.parametrize("path", DAMAGED + SAMPLES, ids=file_id)
def test_a_damaged_file_warns_once_and_a_sound_one_never(path, name, opener):
    try:
        info = wdf.info(path)
    except wdf.WdfError:
        pytest.skip("refused: see test_refusals")
    for reading in ("read", "blocks", "pieces"):
        source, cleanup = opener(path)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                if reading == "read":
                    data, _ = wdf.read(source)
                elif reading == "blocks":
                    data = list(wdf.blocks(source, blocksize=50))
                else:
                    with wdf.WdfFile(source) as f:
                        data = [f.read(7) for _ in range(info.frames // 7 + 2)]
            finally:
                cleanup()
        found = damage_warnings(caught)
        if not info.damaged:
            assert found == [], reading
            continue
        assert len(found) == 1, reading
        warning = found[0].message
        assert warning.problems == info.problems
        assert all(p.message in str(warning) for p in info.problems[:10])
        # The warning points at this file's code, not the module's.
        assert found[0].filename == __file__


def _damaged_files():
    found = []
    for path in DAMAGED:
        try:
            if wdf.info(path).damaged:
                found.append(path)
        except wdf.WdfError:
            pass
    return found


@pytest.mark.parametrize("path", _damaged_files(), ids=file_id)
def test_on_damage_raise_and_ignore(path):
    with pytest.raises(wdf.WdfDamageError) as raised:
        wdf.read(path, on_damage="raise")
    assert isinstance(raised.value, wdf.WdfError) and isinstance(raised.value, RuntimeError)
    assert raised.value.problems == wdf.info(path).problems
    assert str(path) in str(raised.value)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        data, _ = wdf.read(path, on_damage="ignore")
    assert len(data) == wdf.info(path).frames
    # A stream finds its damage as it reads: the read that meets it raises.
    with pytest.raises(wdf.WdfDamageError):
        wdf.read(ForwardOnly(path.read_bytes()), on_damage="raise")


def test_on_damage_must_be_known():
    with pytest.raises(ValueError, match="on_damage"):
        wdf.read(SAMPLES[0], on_damage="shout")


def test_sound_files_open_with_on_damage_raise():
    for path in SAMPLES:
        data, _ = wdf.read(path, on_damage="raise")
        assert len(data) == wdf.info(path).frames > 0


def test_the_skipped_audio_is_missing_not_replaced():
    # A rejected block's frames are not delivered: the frames are those of
    # the blocks that decode, exactly.
    for path in DAMAGED:
        try:
            info = wdf.info(path)
        except wdf.WdfError:
            continue
        with wdf.WdfFile(path, on_damage="ignore") as f:
            delivered = sum(1 for _ in iter(lambda: f.read(1, dtype="int16").size, 0))
        assert delivered == info.frames, file_id(path)


# Files that are not WDF files, or not files: (id, how to make it, status).
def _make(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    return path


REFUSALS = [
    ("empty", lambda d: _make(d, "empty.wdf", b""), "NOT_WDF", "empty"),
    ("wave", lambda d: SAMPLES[0].with_suffix(".wav"), "NOT_WDF", "WAVE"),
    ("text", lambda d: _make(d, "notes.wdf", b"these are not samples\n" * 10), "NOT_WDF", "not a WDF file"),
    ("riff_of_another_form", lambda d: _make(d, "x.wdf", b"RIFF\x24\0\0\0AVI " + b"\0" * 40), "NOT_WDF", "AVI"),
    ("header_cut", lambda d: _make(d, "cut.wdf", SAMPLES[0].read_bytes()[:30]), "BAD_HEADER", "30 of 44"),
    ("directory", lambda d: d, "OPEN", "directory"),
    ("missing", lambda d: d / "nothing-here.wdf", "NOT_FOUND", "no such file"),
]


@pytest.mark.parametrize("make,status,words", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(tmp_path, make, status, words):
    path = make(tmp_path)
    for call in (wdf.read, wdf.info, wdf.WdfFile, lambda p: list(wdf.blocks(p, 10))):
        with pytest.raises(wdf.WdfError) as refused:
            call(path)
        assert refused.value.status == status
        assert words in str(refused.value)
        assert repr(str(path)) in str(refused.value)
    if path.is_file():
        for wrap in (io.BytesIO, ForwardOnly, ReadOnlyStream):
            with pytest.raises(wdf.WdfError) as refused:
                wdf.read(wrap(path.read_bytes()))
            assert refused.value.status == status


def _cuts(data):
    # Inside the header, every few bytes of the first blocks (headers,
    # payloads and the boundaries between them), and the file's tail.
    return sorted(set(range(0, 1500, 7)) | set(range(40, 64)) |
                  {len(data) // 2, len(data) - 300, len(data) - 17, len(data) - 16, len(data) - 1, len(data)})


@pytest.mark.parametrize("path", SAMPLES, ids=file_id)
def test_truncated_copies_read_what_the_tool_reads(path, tmp_path, decoded):
    data = path.read_bytes()
    for cut in _cuts(data):
        copy = _make(tmp_path, "cut{}.wdf".format(cut), data[:cut])
        report = tool_info(copy)
        if report["status"] == "error":
            with pytest.raises(wdf.WdfError):
                wdf.read(copy)
            continue
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got, _ = wdf.read(copy, dtype="int16")
        assert len(got) == report["frames"], cut
        assert len(damage_warnings(caught)) == (1 if report["status"] == "damaged" else 0), cut
        wav = decoded(copy)
        if wav is not None:
            import soundfile as sf
            np.testing.assert_array_equal(got, sf.read(wav, dtype="int16", always_2d=got.ndim == 2)[0])
        # The whole file's frames start the cut copy's.
        whole, _ = wdf.read(path, dtype="int16")
        np.testing.assert_array_equal(got, whole[:len(got)])


@pytest.mark.parametrize("path", EVERY_FUZZ_INPUT, ids=file_id)
def test_every_fuzz_input_reads_without_a_crash(path):
    data = path.read_bytes()
    sources = (lambda: path, lambda: io.BytesIO(data), lambda: ForwardOnly(data, piece=13))
    for source in sources:
        for dtype in ("int16", "float64"):
            try:
                got, rate = read_quietly(source(), dtype=dtype)
            except wdf.WdfError as refused:
                assert refused.status in ("NOT_WDF", "BAD_HEADER"), refused
                assert refused.message
                continue
            assert got.dtype == dtype and rate > 0
            assert len(got) == wdf.info(source()).frames


LONGEST_SAMPLE = max(SAMPLES, key=os.path.getsize)


class FailingStream(io.RawIOBase):
    """Gives the bytes of a file until `fail_at`, then fails as `failure`."""

    def __init__(self, data, fail_at, failure, seekable):
        self._data, self._at, self._fail_at = data, 0, fail_at
        self._failure, self._seekable = failure, seekable

    def readable(self):
        return True

    def seekable(self):
        return self._seekable

    def seek(self, offset, whence=0):
        base = {0: 0, 1: self._at, 2: len(self._data)}[whence]
        self._at = base + offset
        return self._at

    def tell(self):
        return self._at

    def readinto(self, buffer):
        if self._at >= self._fail_at:
            return self._failure(self, buffer)
        chunk = self._data[self._at:min(self._at + len(buffer), self._fail_at)]
        buffer[:len(chunk)] = chunk
        self._at += len(chunk)
        return len(chunk)


def _raise_oserror(stream, buffer):
    raise OSError(5, "the disk went away")


def _too_many(stream, buffer):
    return len(buffer) + 1


def _not_an_int(stream, buffer):
    return "plenty"


def _none(stream, buffer):
    return None


FAILURES = [("oserror", _raise_oserror, OSError), ("too_many", _too_many, ValueError),
            ("not_an_int", _not_an_int, TypeError), ("none", _none, ValueError)]


@pytest.mark.parametrize("seekable", [True, False], ids=["seekable", "forward"])
@pytest.mark.parametrize("name,failure,cause", FAILURES, ids=[f[0] for f in FAILURES])
@pytest.mark.parametrize("fail_at", [0, 20, 2000, 30000])
def test_a_failing_file_object_raises_wdf_error_with_its_exception_as_the_cause(name, failure, cause, fail_at,
                                                                                 seekable):
    data = LONGEST_SAMPLE.read_bytes()
    assert fail_at < len(data)
    with pytest.raises(wdf.WdfError) as raised:
        wdf.read(FailingStream(data, fail_at, failure, seekable))
    assert isinstance(raised.value.__cause__, cause)
    assert raised.value.status in ("IO", "NOT_SEEKABLE", "BAD_HEADER", "NOT_WDF")


def _fail_once(stream, buffer):
    stream._fail_at = len(stream._data) + 1
    raise OSError(5, "the disk went away for a moment")


def test_a_failed_read_loses_no_frames_when_the_file_seeks():
    # The read that fails goes back to where it began: when the storage
    # works again, the same call reads the same frames.
    data = LONGEST_SAMPLE.read_bytes()
    expected, _ = wdf.read(LONGEST_SAMPLE, dtype="int16")
    stream = FailingStream(data, len(data) + 1, _fail_once, True)
    with wdf.WdfFile(stream) as f:  # (the open walks every block header)
        first = f.read(100, dtype="int16")
        stream._fail_at = 20000
        with pytest.raises(wdf.WdfError) as raised:
            f.read(dtype="int16")
        assert isinstance(raised.value.__cause__, OSError)
        assert f.tell() == 100
        rest = f.read(dtype="int16")
    np.testing.assert_array_equal(np.concatenate([first, rest]), expected)


def test_text_files_and_odd_objects_are_refused():
    with open(SAMPLES[0], "r", encoding="latin-1") as text:
        with pytest.raises(TypeError, match="binary"):
            wdf.read(text)
    for odd in (3.5, object(), None, [b"RIFF"]):
        with pytest.raises(TypeError):
            wdf.read(odd)
    with pytest.raises((TypeError, ValueError)):
        wdf.read(pathlib.Path("\0"))
