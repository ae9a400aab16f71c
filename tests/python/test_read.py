"""Reading against python-soundfile: every WDF file of the tree that the
wdf tool decodes, read by the module, gives the arrays, dtypes and shapes
that soundfile gives for the tool's WAV, whole and in ranges, from paths
and from every kind of file object."""

import warnings

import numpy as np
import pytest

import wdf
from conftest import (FORWARD_OPENERS, OPENERS, SAMPLES, SEEKABLE_OPENERS, WDF_CORPUS, file_id)

sf = pytest.importorskip("soundfile", reason="python-soundfile (Debian: python3-soundfile) is the reference")

DTYPES = ["float64", "float32", "int32", "int16"]
# Damaged files warn; that is test_damage's subject, not this file's.
pytestmark = pytest.mark.filterwarnings("ignore::wdf.WdfDamageWarning")


@pytest.fixture(params=SAMPLES + WDF_CORPUS, ids=file_id)
def pair(request, decoded):
    """(WDF file, the tool's WAV of it)."""
    wav = decoded(request.param)
    if wav is None:
        pytest.skip("the tool refuses it (test_damage checks the module refuses it too)")
    return request.param, wav


@pytest.mark.parametrize("always_2d", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_whole_file_is_what_soundfile_reads_of_the_decode(pair, dtype, always_2d):
    path, wav = pair
    expected, expected_rate = sf.read(wav, dtype=dtype, always_2d=always_2d)
    data, rate = wdf.read(path, dtype=dtype, always_2d=always_2d)
    assert rate == expected_rate
    assert data.dtype == expected.dtype
    assert data.shape == expected.shape
    np.testing.assert_array_equal(data, expected)


def test_default_is_float64_and_1d_for_mono():
    for path in SAMPLES:
        data, _ = wdf.read(path)
        assert data.dtype == np.float64
        assert data.ndim == (1 if wdf.info(path).channels == 1 else 2)


# Ranges as soundfile.read() takes them; the same arguments go to both.
RANGES = [
    dict(start=0, stop=1),
    dict(start=100, stop=5000),
    dict(start=1023, frames=2049),
    dict(start=-1000),
    dict(start=-1000, stop=-10),
    dict(stop=-1),
    dict(frames=777),
    dict(frames=0),
    dict(start=5, stop=3),
    dict(start=10 ** 9),
    dict(start=-10 ** 9, stop=10),
    dict(frames=10 ** 7),
    dict(start=-50, frames=100, fill_value=0),
    dict(frames=300, fill_value=-1),
]


@pytest.mark.parametrize("dtype", ["int16", "float64"])
@pytest.mark.parametrize("ranged", RANGES, ids=lambda r: ",".join("{}={}".format(*i) for i in r.items()))
def test_ranges_are_what_soundfile_reads(pair, ranged, dtype):
    path, wav = pair
    expected, _ = sf.read(wav, dtype=dtype, **ranged)
    data, _ = wdf.read(path, dtype=dtype, **ranged)
    assert data.dtype == expected.dtype
    assert data.shape == expected.shape
    np.testing.assert_array_equal(data, expected)


@pytest.mark.parametrize("name,opener", OPENERS, ids=[name for name, _ in OPENERS])
def test_file_objects_read_as_paths_do(pair, name, opener):
    path, wav = pair
    expected, rate = sf.read(wav, dtype="int16")
    source, cleanup = opener(path)
    try:
        data, got_rate = wdf.read(source, dtype="int16")
    finally:
        cleanup()
    assert got_rate == rate
    assert data.shape == expected.shape
    np.testing.assert_array_equal(data, expected)


@pytest.mark.parametrize("name,opener", SEEKABLE_OPENERS, ids=[name for name, _ in SEEKABLE_OPENERS])
@pytest.mark.parametrize("ranged", [dict(start=700, stop=2100), dict(start=-333), dict(start=3, frames=5000)],
                         ids=["start-stop", "from-end", "start-frames"])
def test_file_objects_that_seek_read_ranges(name, opener, ranged, decoded):
    path = SAMPLES[0]
    expected, _ = sf.read(decoded(path), dtype="float32", **ranged)
    source, cleanup = opener(path)
    try:
        data, _ = wdf.read(source, dtype="float32", **ranged)
    finally:
        cleanup()
    np.testing.assert_array_equal(data, expected)


@pytest.mark.parametrize("name,opener", FORWARD_OPENERS, ids=[name for name, _ in FORWARD_OPENERS])
def test_streams_read_forward_ranges_and_refuse_counts_from_the_end(name, opener, decoded):
    path = SAMPLES[0]
    expected, _ = sf.read(decoded(path), dtype="int16", start=1500, stop=4000)
    source, cleanup = opener(path)
    try:
        data, _ = wdf.read(source, dtype="int16", start=1500, stop=4000)
    finally:
        cleanup()
    np.testing.assert_array_equal(data, expected)
    source, cleanup = opener(path)
    try:
        with pytest.raises(ValueError, match="stream read forward only"):
            wdf.read(source, start=-10)
    finally:
        cleanup()


def test_a_file_object_keeps_its_place_before_the_file(decoded):
    # The file starts where the object stands: a WDF file inside a larger one.
    path = SAMPLES[0]
    expected, _ = sf.read(decoded(path), dtype="int16")
    import io
    container = io.BytesIO(b"\0" * 1000 + path.read_bytes())
    container.seek(1000)
    data, _ = wdf.read(container, dtype="int16")
    np.testing.assert_array_equal(data, expected)


# Steps on an open file: the same calls on wdf.WdfFile and on
# soundfile.SoundFile of the decode answer alike.
STEPS = [
    ("read", dict(frames=1000)),
    ("tell", {}),
    ("read", dict(frames=1, dtype="int32")),
    ("seek", dict(frames=12345)),
    ("read", dict(frames=4096, dtype="float32", always_2d=True)),
    ("seek", dict(frames=-100, whence=wdf.SEEK_CUR)),
    ("read", dict(frames=250, dtype="int16")),
    ("seek", dict(frames=-77, whence=wdf.SEEK_END)),
    ("read", dict(frames=1000)),
    ("read", dict(frames=10)),
    ("seek", dict(frames=0, whence=wdf.SEEK_END)),
    ("tell", {}),
    ("seek", dict(frames=3)),
    ("read", dict(frames=20, fill_value=0.25)),
    ("read", dict(out=np.zeros((900, 2), dtype=np.int16))),
    ("read", dict(out=np.zeros((10 ** 6, 2), dtype=np.float32))),
]


@pytest.mark.parametrize("path", SAMPLES, ids=file_id)
def test_steps_on_an_open_file_answer_as_soundfile(path, decoded):
    with wdf.WdfFile(path) as f, sf.SoundFile(decoded(path)) as g:
        assert (f.frames, f.samplerate, f.channels) == (g.frames, g.samplerate, g.channels)
        assert f.seekable() and not f.closed
        for method, arguments in STEPS:
            arguments = dict(arguments)
            if "out" in arguments and f.channels == 1:
                arguments["out"] = arguments["out"][:, 0].copy()
            mine = getattr(f, method)(**{k: (v.copy() if isinstance(v, np.ndarray) else v)
                                         for k, v in arguments.items()})
            theirs = getattr(g, method)(**arguments)
            if isinstance(theirs, np.ndarray):
                assert mine.dtype == theirs.dtype and mine.shape == theirs.shape, (method, arguments)
                np.testing.assert_array_equal(mine, theirs)
            else:
                assert mine == theirs, (method, arguments)
    assert f.closed


BLOCKINGS = [
    dict(blocksize=1024),
    dict(blocksize=4000, overlap=1000),
    dict(blocksize=3333, overlap=1, dtype="int16"),
    dict(blocksize=5000, frames=22222, dtype="float32"),
    dict(blocksize=5000, start=1000, stop=30000, overlap=100),
    dict(blocksize=7000, fill_value=0, dtype="int32"),
    dict(blocksize=7000, frames=10 ** 6, fill_value=0.5),
]


@pytest.mark.parametrize("blocking", BLOCKINGS, ids=lambda b: ",".join("{}={}".format(*i) for i in b.items()))
@pytest.mark.parametrize("path", SAMPLES, ids=file_id)
def test_blocks_are_soundfiles(path, blocking, decoded):
    theirs = list(sf.blocks(decoded(path), **blocking))
    mine = list(wdf.blocks(path, **blocking))
    assert len(mine) == len(theirs)
    for a, b in zip(mine, theirs):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)


def test_blocks_into_out_reuse_it(decoded):
    path = SAMPLES[0]
    out = np.empty((2048, wdf.info(path).channels), dtype=np.int16)
    theirs = [b.copy() for b in sf.blocks(decoded(path), out=out.copy(), overlap=48)]
    mine = []
    for block in wdf.blocks(path, out=out, overlap=48):
        assert np.shares_memory(block, out)
        mine.append(block.copy())
    assert len(mine) == len(theirs)
    for a, b in zip(mine, theirs):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name,opener", FORWARD_OPENERS, ids=[name for name, _ in FORWARD_OPENERS])
@pytest.mark.parametrize("blocking", [dict(blocksize=1000), dict(blocksize=4096, overlap=96),
                                      dict(blocksize=999, fill_value=0)], ids=["plain", "overlap", "fill"])
def test_blocks_of_a_stream_run_to_its_end(name, opener, blocking, decoded):
    path = SAMPLES[0]
    # A stream's length is unknown, so soundfile needs it given; the same
    # blocks result.
    with sf.SoundFile(decoded(path)) as g:
        theirs = list(g.blocks(dtype="int16", **blocking))
    source, cleanup = opener(path)
    try:
        mine = list(wdf.blocks(source, dtype="int16", **blocking))
    finally:
        cleanup()
    assert len(mine) == len(theirs)
    for a, b in zip(mine, theirs):
        np.testing.assert_array_equal(a, b)


def test_a_stream_learns_its_length_at_its_end(decoded):
    from conftest import ForwardOnly
    path = SAMPLES[0]
    expected, _ = sf.read(decoded(path), dtype="int16")
    with wdf.WdfFile(ForwardOnly(path.read_bytes())) as f:
        assert not f.seekable()
        assert f.frames == -1
        first = f.read(1000, dtype="int16")
        rest = f.read(dtype="int16")
        assert f.frames == len(expected) == f.tell()
        with pytest.raises(wdf.WdfError):
            f.seek(0)
    np.testing.assert_array_equal(np.concatenate([first, rest]), expected)


def test_8_bit_audio_reads_as_soundfile_reads_unsigned_8_bit(decoded):
    eight_bit = [p for p in SAMPLES + WDF_CORPUS if decoded(p) is not None and sf.info(decoded(p)).subtype == "PCM_U8"]
    assert eight_bit, "the tree has 8-bit WDF files"
    for path in eight_bit:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            info = wdf.info(path)
        assert (info.bits, info.subtype) == (8, "PCM_U8")
        for dtype in DTYPES:
            np.testing.assert_array_equal(wdf.read(path, dtype=dtype)[0], sf.read(decoded(path), dtype=dtype)[0])
