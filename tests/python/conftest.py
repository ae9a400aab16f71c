"""What the Python module's tests share: the tree's WDF files, the wdf tool
(the reference: its decode writes WAV that python-soundfile reads), and file
objects of the kinds a user hands the module."""

import hashlib
import io
import json
import os
import pathlib
import subprocess
import threading

import numpy as np
import pytest

import wdf

SOURCE_DIR = pathlib.Path(os.environ.get("WDF_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])
TOOL = os.environ.get("WDF_TOOL") or None

SAMPLES = sorted((SOURCE_DIR / "samples").glob("*.wdf"))


def _files_under(*folders):
    found = []
    for folder in folders:
        if folder.is_dir():
            found.extend(p for p in sorted(folder.rglob("*")) if p.is_file())
    return found


def _distinct(paths):
    # The corpora share inputs; each content once.
    seen, kept = set(), []
    for path in paths:
        digest = hashlib.sha256(path.read_bytes()).digest()
        if digest not in seen:
            seen.add(digest)
            kept.append(path)
    return kept


# Inputs that are WDF files, sound or damaged or refused: the corpora of
# the targets that take whole files, and their regression files.
WDF_CORPUS = _distinct(_files_under(SOURCE_DIR / "fuzz" / "corpus" / "fuzz_ioproc",
                                    SOURCE_DIR / "fuzz" / "corpus" / "fuzz_tool",
                                    SOURCE_DIR / "tests" / "regressions" / "fuzz_ioproc",
                                    SOURCE_DIR / "tests" / "regressions" / "fuzz_tool"))
# Every fuzz input and regression file, WDF or not.
EVERY_FUZZ_INPUT = _files_under(SOURCE_DIR / "fuzz" / "corpus", SOURCE_DIR / "tests" / "regressions")


def file_id(path):
    path = pathlib.Path(path)
    try:
        return str(path.relative_to(SOURCE_DIR))
    except ValueError:
        return path.name


def require_tool():
    if not TOOL or not os.path.exists(TOOL):
        pytest.skip("the wdf tool is not built (WDF_BUILD_TOOLS=OFF), and it is the reference here")
    return TOOL


def run_tool(*args, check=True):
    result = subprocess.run([require_tool(), *map(str, args)], capture_output=True, text=True)
    if check and result.returncode not in (0, 1):
        raise AssertionError("wdf {} failed ({}): {}".format(" ".join(map(str, args)), result.returncode,
                                                            result.stderr))
    return result


def tool_info(path):
    """`wdf info --json` of a file, as a dict."""
    return json.loads(run_tool("info", "--json", path, check=False).stdout)


class ToolDecodes:
    """WAV files that `wdf decode` made of WDF files, made once per session."""

    def __init__(self, folder):
        self.folder = folder
        self.made = {}

    def __call__(self, path):
        """The WAV of path, or None when the tool refuses the file (status 2)."""
        path = pathlib.Path(path)
        if path not in self.made:
            wav = self.folder / "{}-{}.wav".format(len(self.made), path.name)
            result = run_tool("decode", "-q", "-f", path, "-o", wav, check=False)
            assert result.returncode in (0, 1, 2), result.stderr
            # Status 2, or 1 with nothing written (no channel count it decodes).
            self.made[path] = wav if result.returncode in (0, 1) and wav.exists() else None
        return self.made[path]


@pytest.fixture(scope="session")
def decoded(tmp_path_factory):
    require_tool()
    return ToolDecodes(tmp_path_factory.mktemp("decoded"))


class ForwardOnly(io.RawIOBase):
    """A stream that can only be read forward, as a pipe: no seek(), no
    tell() that works, readinto() giving at most `piece` bytes a call."""

    def __init__(self, data, piece=None):
        self._data = memoryview(bytes(data))
        self._at = 0
        self._piece = piece

    def readable(self):
        return True

    def seekable(self):
        return False

    def readinto(self, buffer):
        count = len(buffer) if self._piece is None else min(len(buffer), self._piece)
        chunk = self._data[self._at:self._at + count]
        buffer[:len(chunk)] = chunk
        self._at += len(chunk)
        return len(chunk)


class ReadOnlyStream:
    """A minimal object of the old protocol: read() and nothing else."""

    def __init__(self, data):
        self._stream = io.BytesIO(data)

    def read(self, count=-1):
        return self._stream.read(count)


class OsPipe:
    """A real pipe whose far end a thread feeds with data: the file object
    is the reading end, as sys.stdin.buffer under `cat song.wdf |`."""

    def __init__(self, data):
        read_fd, write_fd = os.pipe()
        self.reader = open(read_fd, "rb")

        def feed():
            with open(write_fd, "wb") as sink:
                try:
                    sink.write(data)
                except BrokenPipeError:
                    pass

        self.thread = threading.Thread(target=feed, daemon=True)
        self.thread.start()

    def close(self):
        self.reader.close()
        self.thread.join()


# The ways a user hands the module a file to read: (name, opener). Each
# opener takes a path and returns (file argument, cleanup).
def _by_path(path):
    return str(path), lambda: None


def _by_pathlike(path):
    return pathlib.Path(path), lambda: None


def _by_open_file(path):
    handle = open(path, "rb")
    return handle, handle.close


def _by_bytesio(path):
    return io.BytesIO(pathlib.Path(path).read_bytes()), lambda: None


def _by_forward_stream(path):
    return ForwardOnly(pathlib.Path(path).read_bytes(), piece=997), lambda: None


def _by_read_only_object(path):
    return ReadOnlyStream(pathlib.Path(path).read_bytes()), lambda: None


def _by_os_pipe(path):
    pipe = OsPipe(pathlib.Path(path).read_bytes())
    return pipe.reader, pipe.close


def _by_descriptor(path):
    fd = os.open(path, os.O_RDONLY)
    return fd, lambda: None  # closefd=True: the module closes it


SEEKABLE_OPENERS = [("path", _by_path), ("pathlike", _by_pathlike), ("open_file", _by_open_file),
                    ("bytesio", _by_bytesio), ("descriptor", _by_descriptor)]
FORWARD_OPENERS = [("forward_stream", _by_forward_stream), ("read_only_object", _by_read_only_object),
                   ("os_pipe", _by_os_pipe)]
OPENERS = SEEKABLE_OPENERS + FORWARD_OPENERS


def sine(frames, channels, rate=44100, amplitude=0.5, seed=0):
    """A mixture of tones and a little noise, (frames, channels) float64."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    columns = []
    for c in range(channels):
        tone = amplitude * np.sin(2 * np.pi * (220 + 110 * c + 7 * seed) * t)
        tone += 0.2 * amplitude * np.sin(2 * np.pi * 3100 * t + c)
        columns.append(tone + 0.01 * rng.standard_normal(frames))
    return np.stack(columns, axis=1)
