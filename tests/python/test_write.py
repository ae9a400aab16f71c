"""Writing: wdf.write() of an array makes, byte for byte, the file that
`wdf encode` makes of the same audio written as WAV by python-soundfile
(so the conversions of the samples are soundfile's), at every quality
level; odd arrays are taken or refused with clear messages."""

import io
import os

import numpy as np
import pytest

import wdf
from conftest import run_tool, sine

sf = pytest.importorskip("soundfile", reason="python-soundfile (Debian: python3-soundfile) writes the reference WAV")

RATE = 22050


def tool_encode(tmp_path, data, subtype="PCM_16", quality=0, block_bytes=None, rate=RATE):
    """The WDF file `wdf encode` makes of data as soundfile writes it."""
    wav = tmp_path / "source.wav"
    sf.write(wav, data, rate, subtype=subtype)
    out = tmp_path / "tool.wdf"
    arguments = ["encode", "-q", "-f", wav, "-o", out, "--quality", quality]
    if subtype == "PCM_U8":
        arguments += ["--bits", "8"]
    if block_bytes is not None:
        arguments += ["--block-bytes", block_bytes]
    run_tool(*arguments)
    return out.read_bytes()


def written(tmp_path, data, **options):
    path = tmp_path / "module.wdf"
    wdf.write(path, data, RATE, **options)
    return path.read_bytes()


def _stereo(frames, dtype, scale=1.0, seed=0):
    x = sine(frames, 2, seed=seed) * scale
    return _as(x, dtype)


def _mono(frames, dtype, scale=1.0, seed=0):
    return _as(sine(frames, 1, seed=seed)[:, 0] * scale, dtype)


def _as(x, dtype):
    if dtype == "int16":
        return np.round(x * 32767).astype(np.int16)
    if dtype == "int32":
        return np.round(x * 2147483647).astype(np.int32)
    return x.astype(dtype)


def _special_values():
    # Past full scale both ways, infinities, NaN, the rounding edges.
    x = np.array([0.0, 1.0, -1.0, 1.5, -1.5, 0.99999, -1.0000001, np.inf, -np.inf, np.nan,
                  0.5 / 32768, 1.5 / 32768, 2.5 / 32768, -0.5 / 32768, -1.5 / 32768, 1e30, -1e30, 0.5, -0.5])
    return np.tile(x, 50)


# The arrays written: (id, data). Every shape and dtype soundfile takes.
ARRAYS = [
    ("stereo_float64", _stereo(30000, "float64")),
    ("stereo_float32", _stereo(30001, "float32", seed=1)),
    ("stereo_int32", _stereo(20003, "int32", seed=2)),
    ("stereo_int16", _stereo(20000, "int16", seed=3)),
    ("mono_float64", _mono(25000, "float64", seed=4)),
    ("mono_int16", _mono(25007, "int16", seed=5)),
    ("mono_as_n_by_1", _mono(12345, "float32", seed=6)[:, np.newaxis]),
    ("stereo_fortran_order", np.asfortranarray(_stereo(9999, "int16", seed=7))),
    ("stereo_strided_view", _stereo(20000, "float64", seed=8)[::2]),
    ("channels_reversed_view", _stereo(8000, "int32", seed=9)[:, ::-1]),
    ("clipping_float64", _special_values()),
    ("clipping_float32", np.stack([_special_values(), -_special_values()], axis=1).astype(np.float32)),
    ("loud_int32", np.array([2 ** 31 - 1, -2 ** 31, 65535, -65536, 32768, -1] * 100, dtype=np.int32)),
    ("one_frame", np.array([[0.25, -0.25]])),
    ("seven_frames", _mono(7, "int16")),
    ("a_block_and_one", _stereo(1025, "int16")),
]


@pytest.mark.parametrize("subtype", ["PCM_16", "PCM_U8"])
@pytest.mark.parametrize("data", [a[1] for a in ARRAYS], ids=[a[0] for a in ARRAYS])
def test_write_makes_the_file_wdf_encode_makes(tmp_path, data, subtype):
    expected = tool_encode(tmp_path, data, subtype)
    assert written(tmp_path, data, subtype=subtype) == expected


@pytest.mark.parametrize("subtype", ["PCM_16", "PCM_U8"])
@pytest.mark.parametrize("quality", [0, 1, 2, 3, 4])
@pytest.mark.parametrize("data", [ARRAYS[0][1], ARRAYS[5][1]], ids=["stereo", "mono"])
def test_every_quality_level(tmp_path, data, quality, subtype):
    expected = tool_encode(tmp_path, data, subtype, quality=quality)
    mine = written(tmp_path, data, subtype=subtype, quality=quality)
    assert mine == expected
    # What reads back is the tool's file's audio, exactly the frames written
    # and the padding of the last block.
    back, rate = wdf.read(io.BytesIO(mine), dtype="int16")
    reference, _ = wdf.read(io.BytesIO(expected), dtype="int16")
    np.testing.assert_array_equal(back, reference)
    assert rate == RATE
    frame_bytes = (2 if subtype == "PCM_16" else 1) * (1 if data.ndim == 1 else data.shape[1])
    group = 16 if subtype == "PCM_16" else 8
    assert len(data) <= len(back) < len(data) + group // frame_bytes + 1
    assert (len(back) * frame_bytes) % group == 0


def test_higher_levels_come_closer_to_the_source(tmp_path):
    data = _stereo(40000, "int16", seed=11)
    errors = []
    for quality in range(5):
        back, _ = wdf.read(io.BytesIO(written(tmp_path, data, quality=quality)), dtype="int16")
        errors.append(np.mean((back[:len(data)].astype(np.float64) - data) ** 2))
    assert errors[4] < errors[0]
    # And the standard encoder follows the audio (a lossy code, not noise).
    assert errors[0] < 0.01 * np.mean(data.astype(np.float64) ** 2)


# Block sizes in frames, and the --block-bytes they are for each format.
@pytest.mark.parametrize("subtype,data,block_frames,block_bytes", [
    ("PCM_16", ARRAYS[0][1], 4, 16),
    ("PCM_16", ARRAYS[0][1], 1000, 4000),
    ("PCM_16", ARRAYS[0][1], 50000, 200000),
    ("PCM_16", ARRAYS[5][1], 8, 16),
    ("PCM_16", ARRAYS[5][1], 4096, 8192),
    ("PCM_U8", ARRAYS[0][1], 8, 16),
    ("PCM_U8", ARRAYS[5][1], 16, 16),
    ("PCM_U8", ARRAYS[5][1], 3008, 3008),
], ids=["16s-4", "16s-1000", "16s-50000", "16m-8", "16m-4096", "8s-8", "8m-16", "8m-3008"])
def test_block_frames_are_the_tools_block_bytes(tmp_path, subtype, data, block_frames, block_bytes):
    expected = tool_encode(tmp_path, data, subtype, block_bytes=block_bytes)
    assert written(tmp_path, data, subtype=subtype, block_frames=block_frames) == expected


def test_writes_in_pieces_make_the_file_of_one_write(tmp_path):
    data = _stereo(30000, "float32", seed=12)
    whole = written(tmp_path, data)
    path = tmp_path / "pieces.wdf"
    with wdf.WdfFile(path, "w", RATE, 2) as f:
        at = 0
        for size in (1, 3, 1000, 0, 7777, 1):
            f.write(data[at:at + size])
            at += size
            assert f.tell() == f.frames == at
        f.write(data[at:])
    assert f.closed
    assert path.read_bytes() == whole
    assert f.padding_frames == (-len(data)) % 4


@pytest.mark.parametrize("sink", ["bytesio", "open_file", "descriptor"])
def test_file_objects_that_seek_get_the_file_a_path_gets(tmp_path, sink):
    data = _mono(10000, "int16", seed=13)
    expected = written(tmp_path, data, subtype="PCM_U8")
    target = tmp_path / "sink.wdf"
    if sink == "bytesio":
        buffer = io.BytesIO()
        wdf.write(buffer, data, RATE, "PCM_U8")
        assert buffer.getvalue() == expected
        return
    if sink == "open_file":
        with open(target, "wb") as handle:
            wdf.write(handle, data, RATE, "PCM_U8")
    else:
        wdf.write(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), data, RATE, "PCM_U8")
    assert target.read_bytes() == expected


class WriteOnly:
    """A stream that only takes bytes forward, as a pipe: write() alone,
    taking at most `piece` bytes a call."""

    def __init__(self, piece):
        self.data = bytearray()
        self.piece = piece

    def write(self, buffer):
        taken = bytes(buffer[:self.piece])
        self.data += taken
        return len(taken)


def test_a_stream_that_cannot_seek_keeps_its_first_header_and_reads_back(tmp_path):
    data = _stereo(15000, "int16", seed=14)
    expected = written(tmp_path, data)
    sink = WriteOnly(piece=1000)
    wdf.write(sink, data, RATE)
    # Everything but the sizes in the header, which a stream cannot go back to.
    assert len(sink.data) == len(expected) and sink.data[44:] == expected[44:]
    back, _ = wdf.read(io.BytesIO(bytes(sink.data)), dtype="int16")
    np.testing.assert_array_equal(back, wdf.read(io.BytesIO(expected), dtype="int16")[0])


def test_a_real_pipe_takes_a_recording(tmp_path):
    import subprocess
    data = _stereo(5000, "int16", seed=15)
    target = tmp_path / "piped.wdf"
    with open(target, "wb") as out:
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=out)
        wdf.write(cat.stdin, data, RATE)
        cat.stdin.close()
        assert cat.wait() == 0
    np.testing.assert_array_equal(wdf.read(target, dtype="int16")[0],
                                  wdf.read(io.BytesIO(written(tmp_path, data)), dtype="int16")[0])


def test_x_mode_refuses_an_existing_file_and_w_replaces_it(tmp_path):
    path = tmp_path / "there.wdf"
    path.write_bytes(b"old")
    with pytest.raises(FileExistsError):
        wdf.WdfFile(path, "x", RATE, 1)
    assert path.read_bytes() == b"old"
    with wdf.WdfFile(path, "w", RATE, 1) as f:
        f.write(np.zeros(16, dtype=np.int16))
    assert wdf.info(path).frames == 16


# Refusals: (id, call, exception, words of its message).
def _write(data, **options):
    return lambda path: wdf.write(path, data, options.pop("samplerate", RATE), **options)


REFUSALS = [
    ("three_channels", _write(np.zeros((100, 3))), ValueError, "1 or 2 channels"),
    ("six_channels", _write(np.zeros((100, 6), dtype=np.int16)), ValueError, "1 or 2 channels, not 6"),
    ("no_channels", _write(np.zeros((100, 0))), ValueError, "1 or 2 channels, not 0"),
    ("three_dimensions", _write(np.zeros((10, 2, 2))), ValueError, r"1-D \(mono\) or 2-D"),
    ("a_scalar", _write(np.float64(0.5)), ValueError, r"1-D \(mono\) or 2-D"),
    ("int8", _write(np.zeros(100, dtype=np.int8)), ValueError, "dtype must be one of"),
    ("uint8", _write(np.zeros(100, dtype=np.uint8)), ValueError, "'uint8'"),
    ("int64_from_a_list", _write([1, 2, 3]), ValueError, "'int64'"),
    ("complex", _write(np.zeros(100, dtype=np.complex128)), ValueError, "'complex128'"),
    ("bool", _write(np.zeros(100, dtype=bool)), ValueError, "'bool'"),
    ("objects", _write(np.array(["a", "b"], dtype=object)), ValueError, "'object'"),
    ("float_subtype", _write(np.zeros(100), subtype="FLOAT"), ValueError, "'PCM_16' or 'PCM_U8'"),
    ("pcm_24", _write(np.zeros(100), subtype="PCM_24"), ValueError, "not 'PCM_24'"),
    ("big_endian", _write(np.zeros(100), endian="BIG"), ValueError, "little-endian"),
    ("wav_format", _write(np.zeros(100), format="WAV"), ValueError, "WDF files only"),
    ("no_rate", _write(np.zeros(100), samplerate=None), TypeError, "samplerate must be specified"),
    ("zero_rate", _write(np.zeros(100), samplerate=0), ValueError, "samplerate must be from 1"),
    ("float_rate", _write(np.zeros(100), samplerate=44100.5), TypeError, "samplerate must be an int"),
    ("quality_5", _write(np.zeros(100), quality=5), ValueError, "quality must be from 0 to 4"),
    ("quality_text", _write(np.zeros(100), quality="best"), TypeError, "quality must be an int"),
    ("odd_block_frames", _write(np.zeros((100, 2)), block_frames=1001), ValueError, "multiple of 4 frames"),
    ("odd_block_frames_8bit", _write(np.zeros(100), subtype="PCM_U8", block_frames=20), ValueError,
     "multiple of 16 frames"),
    ("huge_block_frames", _write(np.zeros(100), block_frames=2 ** 24), ValueError, "up to 8388608"),
    ("zero_block_frames", _write(np.zeros(100), block_frames=0), ValueError, "block_frames must be from 1"),
    ("read_write_mode", lambda p: wdf.WdfFile(p, "w+", RATE, 1), ValueError, "not both"),
    ("bad_mode", lambda p: wdf.WdfFile(p, "q", RATE, 1), ValueError, "Invalid mode"),
    ("no_channels_given", lambda p: wdf.WdfFile(p, "w", RATE), TypeError, "channels must be specified"),
    ("options_when_reading", lambda p: wdf.WdfFile(p, "r", quality=2), TypeError, "for writing"),
]


@pytest.mark.parametrize("call,error,words", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_say_why_and_create_nothing(tmp_path, call, error, words):
    path = tmp_path / "refused.wdf"
    with pytest.raises(error, match=words):
        call(path)
    assert not path.exists()


def test_writing_a_wrong_shape_into_an_open_file(tmp_path):
    with wdf.WdfFile(tmp_path / "a.wdf", "w", RATE, 2) as f:
        with pytest.raises(ValueError, match="Invalid shape"):
            f.write(np.zeros(100))
        with pytest.raises(ValueError, match="Invalid shape"):
            f.write(np.zeros((100, 1)))
        with pytest.raises(ValueError, match="dtype"):
            f.write(np.zeros((100, 2), dtype=np.uint16))
        f.write(np.zeros((100, 2)))
        with pytest.raises(wdf.WdfError, match="cannot seek"):
            f.seek(0)
        with pytest.raises(wdf.WdfError, match="open for writing"):
            f.read(10)
        with pytest.raises(wdf.WdfError, match="write-only"):
            next(f.blocks(10))
    assert wdf.info(tmp_path / "a.wdf").frames == 100
    with pytest.raises(wdf.WdfError, match="closed"):
        f.write(np.zeros((1, 2)))


def test_a_failing_sink_raises_wdf_error_with_its_exception_as_the_cause():
    class Full:
        def __init__(self):
            self.taken = 0

        def write(self, buffer):
            if self.taken > 5000:
                raise OSError(28, "No space left on device")
            self.taken += len(buffer)
            return len(buffer)

    with pytest.raises(wdf.WdfError) as raised:
        wdf.write(Full(), _stereo(50000, "int16"), RATE)
    assert isinstance(raised.value.__cause__, OSError)
    assert raised.value.status == "IO"
