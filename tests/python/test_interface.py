"""The interface is python-soundfile's: the same names, positional
arguments and defaults (so code changes only its import), options of our
own keyword-only, errors that are RuntimeErrors, and the file's facts."""

import inspect
import io
import os
import pickle

import numpy as np
import pytest

import wdf
from conftest import SAMPLES

sf = pytest.importorskip("soundfile", reason="python-soundfile (Debian: python3-soundfile) is the model")

OUR_KEYWORDS = {"on_damage", "quality", "block_frames"}


def positional(function):
    return [(p.name, p.default) for p in inspect.signature(function).parameters.values()
            if p.kind == p.POSITIONAL_OR_KEYWORD]


def keyword_only(function):
    return {p.name for p in inspect.signature(function).parameters.values() if p.kind == p.KEYWORD_ONLY}


@pytest.mark.parametrize("ours,theirs", [
    (wdf.read, sf.read), (wdf.write, sf.write), (wdf.blocks, sf.blocks), (wdf.info, sf.info),
    (wdf.WdfFile.__init__, sf.SoundFile.__init__), (wdf.WdfFile.read, sf.SoundFile.read),
    (wdf.WdfFile.write, sf.SoundFile.write), (wdf.WdfFile.seek, sf.SoundFile.seek),
    (wdf.WdfFile.tell, sf.SoundFile.tell), (wdf.WdfFile.blocks, sf.SoundFile.blocks),
    (wdf.WdfFile.close, sf.SoundFile.close),
], ids=lambda f: f.__qualname__)
def test_signatures_are_soundfiles(ours, theirs):
    assert positional(ours) == positional(theirs)
    assert keyword_only(ours) <= OUR_KEYWORDS


def test_names_of_soundfile():
    assert wdf.SoundFile is wdf.WdfFile
    assert (wdf.SEEK_SET, wdf.SEEK_CUR, wdf.SEEK_END) == (sf.SEEK_SET, sf.SEEK_CUR, sf.SEEK_END)
    assert issubclass(wdf.WdfError, RuntimeError) and issubclass(sf.LibsndfileError, RuntimeError)
    assert wdf.available_formats() == {"WDF": "WDF compressed audio"}
    assert set(wdf.available_subtypes("WDF")) == {"PCM_16", "PCM_U8"}
    assert wdf.available_subtypes("WAV") == {}
    assert wdf.default_subtype("WDF") == "PCM_16" and wdf.default_subtype("FLAC") is None
    assert wdf.check_format("WDF", "PCM_U8") and not wdf.check_format("WDF", "FLOAT")
    assert not wdf.check_format("WAV")


def test_an_error_carries_the_librarys_message_and_status(tmp_path):
    path = tmp_path / "not.wdf"
    path.write_bytes(b"RIFF\x24\0\0\0WAVEfmt " + b"\0" * 40)
    with pytest.raises(RuntimeError) as raised:
        wdf.read(path)
    error = raised.value
    assert isinstance(error, wdf.WdfError)
    assert error.status == "NOT_WDF" and error.code == 6
    assert error.message.startswith("is a plain RIFF WAVE file, not a WDF file")
    assert error.error_string == error.message
    assert str(error) == "Error opening {!r}: {}".format(str(path), error.message)
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.code) == (wdf.WdfError, str(error), error.code)


@pytest.mark.parametrize("path", SAMPLES, ids=lambda p: p.name)
def test_the_facts_of_an_open_file(path, decoded):
    with wdf.WdfFile(path) as f, sf.SoundFile(decoded(path)) as g:
        for fact in ("samplerate", "channels", "frames", "subtype", "endian", "sections"):
            assert getattr(f, fact) == getattr(g, fact), fact
        assert len(f) == len(g)
        assert f.format == "WDF" and f.mode == "r" and f.name == str(path)
        assert f.bits == (8 if g.subtype == "PCM_U8" else 16)
        assert not f.damaged and f.problems == [] and f.problem_count == 0
        assert sum(f.block_counts.values()) == wdf.info(path).blocks["pack8"] + wdf.info(path).blocks["pack16"]
        assert "WdfFile(" in repr(f) and "samplerate={}".format(f.samplerate) in repr(f)
    assert f.closed
    f.close()  # again: nothing happens
    for call in (lambda: f.read(1), lambda: f.seek(0), f.tell, lambda: f.frames):
        with pytest.raises(wdf.WdfError, match="closed file"):
            call()


def test_info_shows_what_a_file_holds():
    path = [p for p in SAMPLES if p.name == "tones.wdf"][0]
    info = wdf.info(path)
    assert (info.samplerate, info.channels, info.bits, info.frames) == (44100, 2, 16, 132300)
    assert info.duration == 3.0
    assert info.blocks == {"pack8": 0, "pack16": 130, "pac2": 0, "empty": 0, "rejected": 0, "truncated": 0}
    assert not info.damaged and info.problems == []
    assert (info.format, info.subtype, info.subtype_info) == ("WDF", "PCM_16", "Signed 16 bit PCM")
    text = repr(info)
    for words in (str(path), "samplerate: 44100 Hz", "channels: 2", "bits: 16", "0:03.000 (132300 frames)",
                  "130 16-bit PACK", "damaged: no"):
        assert words in text


def test_seeks_past_the_ends_are_refused():
    with wdf.WdfFile(SAMPLES[0]) as f:
        for frames, whence in ((-1, wdf.SEEK_SET), (f.frames + 1, wdf.SEEK_SET), (1, wdf.SEEK_END),
                               (-f.frames - 1, wdf.SEEK_END)):
            with pytest.raises(wdf.WdfError) as refused:
                f.seek(frames, whence)
            assert refused.value.status == "INVALID_ARGUMENT"
        with pytest.raises(ValueError, match="whence"):
            f.seek(0, 7)
        assert f.seek(0, wdf.SEEK_END) == f.frames
        assert len(f.read()) == 0


def test_a_descriptor_is_closed_only_when_closefd(tmp_path):
    fd = os.open(SAMPLES[0], os.O_RDONLY)
    wdf.read(fd, closefd=False)
    os.fstat(fd)  # still open
    wdf.read(fd if os.lseek(fd, 0, os.SEEK_SET) == 0 else None)
    with pytest.raises(OSError):
        os.fstat(fd)


def test_reading_into_out(decoded):
    path = SAMPLES[-1]
    channels = wdf.info(path).channels
    out = np.full((5000, channels), 7, dtype=np.int32)
    data, _ = wdf.read(path, out=out, start=10)
    assert data is out
    np.testing.assert_array_equal(out, sf.read(decoded(path), dtype="int32", frames=5000, start=10)[0])
    for bad, words in ((np.zeros((10, channels + 1), dtype=np.int16), "Invalid shape"),
                       (np.zeros((10, channels), dtype=np.int8), "dtype"),
                       (np.zeros((10, channels * 2), dtype=np.int16)[:, ::2], "C-contiguous"),
                       ([[0] * channels] * 10, "numpy array")):
        with pytest.raises((ValueError, TypeError), match=words):
            wdf.read(path, out=bad)
    frozen = np.zeros((10, channels), dtype=np.float32)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        wdf.read(path, out=frozen)


def test_dtype_names_and_types(decoded):
    path = SAMPLES[0]
    for dtype in (np.float32, "float", np.dtype("int16"), "i4"):
        data, _ = wdf.read(path, dtype=dtype)
        np.testing.assert_array_equal(data, sf.read(decoded(path), dtype=np.dtype(dtype).name)[0])
    for dtype in ("int8", "uint16", "complex64", "no such type"):
        with pytest.raises(ValueError, match="dtype must be one of"):
            wdf.read(path, dtype=dtype)


def test_reading_options_are_refused_for_existing_files():
    for options in (dict(samplerate=44100), dict(channels=2), dict(subtype="PCM_16"), dict(format="WAV")):
        with pytest.raises(TypeError, match="Not allowed for existing files"):
            wdf.read(SAMPLES[0], **options)
    data, _ = wdf.read(SAMPLES[0], format="WDF")
    assert len(data)
    with pytest.raises(TypeError, match="Only one of"):
        wdf.read(SAMPLES[0], frames=10, stop=20)
    with pytest.raises(TypeError, match="blocksize"):
        list(wdf.blocks(SAMPLES[0]))
    with pytest.raises(ValueError, match="overlap"):
        list(wdf.blocks(SAMPLES[0], blocksize=10, overlap=10))


def test_a_file_object_is_not_closed_by_the_module():
    with open(SAMPLES[0], "rb") as handle:
        with wdf.WdfFile(handle) as f:
            f.read(10)
        assert not handle.closed
    stream = io.BytesIO(SAMPLES[0].read_bytes())
    wdf.read(stream)
    assert not stream.closed
