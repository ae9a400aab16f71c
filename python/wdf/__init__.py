"""WDF compressed audio as numpy arrays, in the shape of python-soundfile.

The functions and the class have python-soundfile's names, positional
arguments and defaults, so code written for soundfile reads and writes WDF
files by changing its import::

    import wdf
    data, samplerate = wdf.read("song.wdf")              # float64, (frames, 2)
    print(wdf.info("song.wdf"))                          # blocks, damage
    for block in wdf.blocks("song.wdf", blocksize=4096, dtype="int16"):
        ...
    wdf.write("copy.wdf", data, samplerate)              # PCM_16, or subtype="PCM_U8"

Options of this module's own are keyword-only: ``on_damage`` when reading,
``quality`` and ``block_frames`` when writing.

A file is a path (str, bytes or os.PathLike), a file descriptor, or a
binary file object: one that can seek (an opened file, io.BytesIO) is
sought in; one that cannot (a pipe) is read forward only. The audio is
exactly what the WDF read path delivers (libwdf): the frames that decode,
without the blocks that do not. A damaged file reads what decodes and warns
once (WdfDamageWarning, listing the problems), or raises WdfDamageError
with ``on_damage='raise'``. Failures raise WdfError, a RuntimeError, with
libwdf's message. The library runs without the GIL, so threads decode
several files at once.
"""

import collections
import io as _io
import os as _os
import stat as _stat
import sys as _sys
import warnings as _warnings

import numpy as _np

from . import _wdf
from ._version import __version__

__libwdf_version__ = _wdf.library_version

__all__ = [
    "read", "write", "blocks", "info", "WdfFile", "SoundFile", "WdfInfo", "Problem",
    "WdfError", "WdfDamageError", "WdfDamageWarning",
    "available_formats", "available_subtypes", "default_subtype", "check_format",
    "SEEK_SET", "SEEK_CUR", "SEEK_END",
]

SEEK_SET = _io.SEEK_SET
SEEK_CUR = _io.SEEK_CUR
SEEK_END = _io.SEEK_END

# libwdf's statuses (wdf.h), by number.
STATUS_NAMES = {
    0: "OK", 1: "INVALID_ARGUMENT", 2: "BAD_STATE", 3: "NO_MEMORY", 4: "NOT_FOUND", 5: "OPEN",
    6: "NOT_WDF", 7: "BAD_HEADER", 8: "IO", 9: "NOT_SEEKABLE", 10: "TOO_LARGE", 11: "MMIO",
    12: "INCONSISTENT",
}
_INVALID_ARGUMENT = 1
_BAD_STATE = 2
_NOT_SEEKABLE = 9

# libwdf's block kinds, by number, as info().blocks names them.
BLOCK_KINDS = ("pack8", "pack16", "pac2", "empty", "rejected", "truncated")
_BLOCK_KIND_WORDS = {"pack8": "8-bit PACK", "pack16": "16-bit PACK", "pac2": "16-bit PAC2",
                     "empty": "empty", "rejected": "rejected", "truncated": "truncated"}

_DTYPES = ("float32", "float64", "int16", "int32")
_SUBTYPES = {"PCM_16": (16, "Signed 16 bit PCM"), "PCM_U8": (8, "Unsigned 8 bit PCM")}
_FORMAT_INFO = "WDF compressed audio"
_DEFAULT_BLOCK_BYTES = 4096  # as `wdf encode` writes
_MAX_BLOCK_BYTES = 16777216
_STREAM_CHUNK_BYTES = 1 << 22  # a stream of unknown length is read in pieces of this size
_PROBLEMS_IN_A_WARNING = 10
_ON_DAMAGE = ("warn", "raise", "ignore")
# The 44-byte file header: a WAVE format record at offset 20, whose bits
# per sample stand at offset 34.
_FILE_HEADER_BYTES = 44
_FORMAT_RECORD_OFFSET = 20
_WIDTH_OFFSET = 34


class WdfError(RuntimeError):
    """A failure libwdf reports (or one the module finds about a file).

    ``code`` is libwdf's status number (``STATUS_NAMES`` names it; None for
    damage), ``message`` the library's words, ``prefix`` what the module
    put before them (which file, which operation).
    """

    def __init__(self, code, message, prefix=""):
        RuntimeError.__init__(self, prefix + message)
        self.code = code
        self.message = message
        self.prefix = prefix

    @property
    def status(self):
        """The name of ``code`` ("NOT_WDF", ...), or None."""
        return STATUS_NAMES.get(self.code)

    @property
    def error_string(self):
        """The library's message, as soundfile's LibsndfileError names it."""
        return self.message

    def __str__(self):
        return self.prefix + self.message

    def __reduce__(self):
        return (type(self), (self.code, self.message, self.prefix))


class WdfDamageError(WdfError):
    """A damaged file opened with ``on_damage='raise'``; ``problems`` lists
    what is wrong (Problem records)."""

    def __init__(self, message, problems=(), prefix=""):
        WdfError.__init__(self, None, message, prefix)
        self.problems = list(problems)

    def __reduce__(self):
        return (type(self), (self.message, self.problems, self.prefix))


class WdfDamageWarning(UserWarning):
    """A damaged file was read: what decodes was delivered, the rest
    skipped. ``name`` is the file, ``problems`` the Problem records."""

    def __init__(self, message, name=None, problems=()):
        UserWarning.__init__(self, message)
        self.name = name
        self.problems = list(problems)


Problem = collections.namedtuple("Problem", "offset kind message")
Problem.__doc__ = """What damages a file: the file offset where it is, its kind ("rejected-block",
"truncated-block", "truncated-header", "sample-width") and what it is in words."""

_PROBLEM_KIND = {4: "rejected-block", 5: "truncated-block"}


def available_formats():
    """The formats this module reads and writes: {'WDF': ...}."""
    return {"WDF": _FORMAT_INFO}


def available_subtypes(format=None):
    """The subtypes of WDF files: {'PCM_16': ..., 'PCM_U8': ...}."""
    if format is not None and str(format).upper() != "WDF":
        return {}
    return {name: words for name, (_, words) in _SUBTYPES.items()}


def default_subtype(format):
    """'PCM_16' for WDF files, None for any other format."""
    return "PCM_16" if str(format).upper() == "WDF" else None


def check_format(format, subtype=None, endian=None):
    """Whether WDF files can have the subtype and endian-ness."""
    try:
        _check_format(format)
        _bits_of(subtype)
        _check_endian(endian)
    except (TypeError, ValueError):
        return False
    return True


def read(file, frames=-1, start=0, stop=None, dtype="float64", always_2d=False,
         fill_value=None, out=None, samplerate=None, channels=None,
         format=None, subtype=None, endian=None, closefd=True, *, on_damage="warn"):
    """Reads a WDF file into a numpy array: returns (data, samplerate).

    As soundfile.read(): ``frames`` or ``start``/``stop`` choose the range
    (negative values count from the end), ``dtype`` is 'float64',
    'float32', 'int32' or 'int16', data is (frames,) for mono unless
    ``always_2d``, (frames, channels) otherwise; more frames asked than the
    file holds give a shorter array, or one filled with ``fill_value``;
    ``out`` is an array to read into. 8-bit audio comes as soundfile gives
    unsigned 8-bit audio. ``on_damage`` ('warn', 'raise' or 'ignore') says
    what a damaged file does.
    """
    with WdfFile(file, "r", samplerate, channels, subtype, endian, format, closefd,
                 on_damage=on_damage) as f:
        frames = f._prepare_read(start, stop, frames)
        data = f.read(frames, dtype, always_2d, fill_value, out)
    return data, f.samplerate


def write(file, data, samplerate, subtype=None, endian=None, format=None, closefd=True, *,
          quality=0, block_frames=None):
    """Writes a numpy array as a WDF file.

    ``data`` is 1-D (mono) or (frames, channels) with 1 or 2 channels, of
    dtype float64, float32, int32 or int16, converted as soundfile.write()
    converts it. ``subtype`` is 'PCM_16' (the default) or 'PCM_U8' (an
    8-bit file). ``quality`` 0 is the standard encoder, 1 to 4 the search
    encoder's levels (slower, smaller error, same size). ``block_frames``
    is the frames of each block (default: 4096 bytes of PCM, as
    ``wdf encode``). The last block is padded to whole groups of samples by
    repeating its last frame, as ``wdf encode`` does.
    """
    data = _np.asarray(data)
    channels = _channels_of(data)
    _check_dtype(data.dtype)
    with WdfFile(file, "w", samplerate, channels, subtype, endian, format, closefd,
                 quality=quality, block_frames=block_frames) as f:
        f.write(data)


def blocks(file, blocksize=None, overlap=0, frames=-1, start=0, stop=None,
           dtype="float64", always_2d=False, fill_value=None, out=None,
           samplerate=None, channels=None, format=None, subtype=None, endian=None,
           closefd=True, *, on_damage="warn"):
    """Yields the audio of a WDF file block by block, as soundfile.blocks():
    arrays of ``blocksize`` frames (the last one shorter, or filled with
    ``fill_value``), each beginning with the last ``overlap`` frames of the
    one before."""
    with WdfFile(file, "r", samplerate, channels, subtype, endian, format, closefd,
                 on_damage=on_damage) as f:
        frames = f._prepare_read(start, stop, frames)
        yield from f.blocks(blocksize, overlap, frames, dtype, always_2d, fill_value, out)


def info(file, verbose=False):
    """What a WDF file holds: a WdfInfo with samplerate, channels, bits,
    frames, duration, blocks (counts by kind), damaged and problems. A file
    read forward only (a pipe) is read to its end."""
    return WdfInfo(file, verbose)


class WdfInfo:
    """What a WDF file holds (see info())."""

    def __init__(self, file, verbose=False):
        self.verbose = verbose
        with WdfFile(file, on_damage="ignore") as f:
            if not f.seekable():
                f._read_to_end()
            self.name = f.name
            self.samplerate = f.samplerate
            self.channels = f.channels
            self.bits = f.bits
            self.frames = f.frames
            self.duration = self.frames / self.samplerate
            self.format = f.format
            self.subtype = f.subtype
            self.endian = f.endian
            self.format_info = f.format_info
            self.subtype_info = f.subtype_info
            self.sections = f.sections
            self.extra_info = f.extra_info
            self.blocks = f.block_counts
            self.damaged = f.damaged
            self.problems = f.problems
            self.problem_count = f.problem_count

    def __repr__(self):
        seconds = self.duration
        minutes, seconds = divmod(seconds, 60)
        hours, minutes = divmod(int(minutes), 60)
        clock = ("{}:{:02d}:{:06.3f}".format(hours, minutes, seconds) if hours
                 else "{}:{:06.3f}".format(minutes, seconds))
        kinds = ", ".join("{} {}".format(n, _BLOCK_KIND_WORDS[kind])
                          for kind, n in self.blocks.items() if n) or "none"
        lines = [
            str(self.name),
            "samplerate: {} Hz".format(self.samplerate),
            "channels: {}".format(self.channels),
            "bits: {}".format(self.bits),
            "duration: {} ({} frames)".format(clock, self.frames),
            "format: {} [{}]".format(self.format_info, self.format),
            "subtype: {} [{}]".format(self.subtype_info, self.subtype),
            "blocks: {} ({})".format(sum(self.blocks.values()), kinds),
        ]
        if self.damaged:
            lines.append("damaged: {} problem{}".format(
                self.problem_count, "" if self.problem_count == 1 else "s"))
            shown = self.problems if self.verbose else self.problems[:_PROBLEMS_IN_A_WARNING]
            lines.extend("  - {}".format(p.message) for p in shown)
            if self.problem_count > len(shown):
                lines.append("  ... and {} more".format(self.problem_count - len(shown)))
        else:
            lines.append("damaged: no")
        return "\n".join(lines)


class WdfFile:
    """A WDF file opened for reading or writing, as soundfile.SoundFile.

    Reading (mode 'r'): samplerate, channels, frames, read(), seek(),
    tell(), blocks(). Writing (mode 'w', or 'x' that refuses an existing
    file): samplerate and channels are needed, subtype 'PCM_16' or
    'PCM_U8'; write() appends frames. A context manager; close() ends it.
    Keyword-only: ``on_damage`` (reading), ``quality`` and
    ``block_frames`` (writing), as for read() and write().
    """

    _reader = None
    _writer = None
    _owned = None
    _write_failed = False

    def __init__(self, file, mode="r", samplerate=None, channels=None, subtype=None,
                 endian=None, format=None, closefd=True, *, on_damage="warn", quality=0,
                 block_frames=None):
        file = _os.fspath(file) if isinstance(file, _os.PathLike) else file
        self._name = file
        if mode is None:
            mode = getattr(file, "mode", "r")
        self._mode = mode
        reading = _check_mode(mode)
        self._on_damage = _check_on_damage(on_damage)
        self._damage_reported = False
        self._survey = None
        self._padding_frames = 0
        if reading:
            if any(arg is not None for arg in (samplerate, channels, subtype, endian)) or (
                    format is not None and str(format).upper() != "WDF"):
                raise TypeError("Not allowed for existing files: samplerate, channels, "
                                "format, subtype, endian")
            if quality != 0 or block_frames is not None:
                raise TypeError("quality and block_frames are for writing")
            self._open_reading(file, closefd)
        else:
            self._open_writing(file, mode, samplerate, channels, subtype, endian, format,
                               closefd, quality, block_frames)

    # -- what the file is ---------------------------------------------------------

    name = property(lambda self: self._name, doc="The file name, or the file object.")
    mode = property(lambda self: self._mode, doc="The mode the file was opened with.")
    samplerate = property(lambda self: self._samplerate, doc="Frames per second.")
    channels = property(lambda self: self._channels, doc="1 or 2.")
    bits = property(lambda self: self._bits, doc="8 or 16: the width of the file's samples.")
    format = property(lambda self: "WDF", doc="The major format: 'WDF'.")
    subtype = property(lambda self: "PCM_U8" if self._bits == 8 else "PCM_16",
                       doc="'PCM_16' or 'PCM_U8'.")
    endian = property(lambda self: "FILE", doc="'FILE': WDF files are little-endian.")
    format_info = property(lambda self: _FORMAT_INFO)
    subtype_info = property(lambda self: _SUBTYPES[self.subtype][1])
    sections = property(lambda self: 1)
    extra_info = property(lambda self: "")
    padding_frames = property(lambda self: self._padding_frames,
                              doc="Writing: the frames close() added to pad the last block.")

    @property
    def closed(self):
        """Whether the file is closed."""
        handle = self._reader or self._writer
        return handle is None or handle.closed

    @property
    def frames(self):
        """The frames of the file: those that decode (reading), or those
        written so far (writing). -1 for a stream read forward only until
        its end has been read."""
        if self._writer is not None:
            return self._writer.tell() if not self._writer.closed else self._frames_written
        self._check_if_closed()
        facts = self._reader.info()
        return facts["frames"] if facts["length_known"] else -1

    def seekable(self):
        """Whether seek() works: a file read from a path or a file object
        that seeks."""
        return self._reader is not None and self._seekable

    @property
    def damaged(self):
        """Reading: whether a block is rejected or truncated, or the header's
        sample width is not 8 or 16 (for a stream: in what was read)."""
        self._check_if_closed()
        self._check_reading()
        return bool(self._reader.info()["damaged"]) or self._header_width not in (8, 16)

    @property
    def problems(self):
        """Reading: the Problem records of the file (the first
        PROBLEMS_KEPT; problem_count counts all)."""
        return self._problem_survey()[1]

    @property
    def problem_count(self):
        return self._problem_survey()[2]

    @property
    def block_counts(self):
        """Reading: the blocks by kind, {'pack8': n, 'pack16': n, ...}."""
        return self._problem_survey()[0]

    def __repr__(self):
        return ("WdfFile({0.name!r}, mode={0.mode!r}, samplerate={0.samplerate}, "
                "channels={0.channels}, format={0.format!r}, subtype={0.subtype!r}, "
                "endian={0.endian!r})".format(self))

    def __len__(self):
        frames = self.frames
        if frames < 0:
            raise TypeError("the length of a stream read forward only is known at its end")
        return frames

    def __bool__(self):
        return True

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # -- reading ---------------------------------------------------------------------

    def read(self, frames=-1, dtype="float64", always_2d=False, fill_value=None, out=None):
        """Reads frames from the position on (all of the rest for frames < 0)
        into a new array of dtype, or into out; returns the array, shorter
        than asked at the end unless fill_value fills it."""
        self._check_if_closed()
        self._check_reading()
        if out is None:
            dtype = _check_dtype(dtype)
            if frames < 0 and not self._seekable:
                return self._read_rest(dtype, always_2d)
            frames = self._check_frames(frames, fill_value)
            out = self._create_empty_array(frames, always_2d, dtype)
        else:
            if not isinstance(out, _np.ndarray):
                raise TypeError("out must be a numpy array")
            if frames < 0 or frames > len(out):
                frames = len(out)
        frames = self._read_into(out, frames)
        if len(out) > frames:
            if fill_value is None:
                out = out[:frames]
            else:
                out[frames:] = fill_value
        return out

    def seek(self, frames, whence=SEEK_SET):
        """Moves the read position, sample-accurately: to frames from the
        start (SEEK_SET), from the position (SEEK_CUR) or from the end
        (SEEK_END). Returns the new position."""
        self._check_if_closed()
        if whence not in (SEEK_SET, SEEK_CUR, SEEK_END):
            raise ValueError("whence must be SEEK_SET, SEEK_CUR or SEEK_END, not {!r}".format(whence))
        if self._writer is not None:
            if frames == 0 and whence in (SEEK_CUR, SEEK_END):
                return self._writer.tell()
            raise WdfError(_BAD_STATE, "a WDF file being written is appended to; it cannot seek",
                           self._prefix("seeking in"))
        if whence == SEEK_CUR:
            target = self.tell() + frames
        elif whence == SEEK_END:
            length = self.frames
            if length < 0:
                raise WdfError(_NOT_SEEKABLE, "a stream read forward only has no known end",
                               self._prefix("seeking in"))
            target = length + frames
        else:
            target = frames
        if target < 0:
            raise WdfError(_INVALID_ARGUMENT,
                           "frame {} is before the first frame".format(target),
                           self._prefix("seeking in"))
        with self._errors("seeking in"):
            return self._reader.seek(target)

    def tell(self):
        """The position in frames: of reading, or of writing (frames taken)."""
        self._check_if_closed()
        return (self._reader or self._writer).tell()

    def blocks(self, blocksize=None, overlap=0, frames=-1, dtype="float64",
               always_2d=False, fill_value=None, out=None):
        """Yields blocks of audio from the position on, as soundfile's
        SoundFile.blocks(): blocksize frames each (or len(out), reading
        into out), every block starting with the last overlap frames of the
        one before; frames (>= 0) limits the frames read."""
        self._check_if_closed()
        if self._reader is None:
            raise WdfError(_BAD_STATE, "blocks() is not allowed in write-only mode")
        if out is None:
            if blocksize is None:
                raise TypeError("One of {blocksize, out} must be specified")
            out = self._create_empty_array(blocksize, always_2d, _check_dtype(dtype))
            copy_out = True
        else:
            if blocksize is not None:
                raise TypeError("Only one of {blocksize, out} may be specified")
            blocksize = len(out)
            copy_out = False
        if not 0 <= overlap < blocksize:
            raise ValueError("overlap must be at least 0 and less than the block size "
                             "({}), not {}".format(blocksize, overlap))
        if frames >= 0 or self._seekable:
            frames = self._check_frames(frames, fill_value)
        else:
            frames = None  # a stream, to its end
        kept = None  # the last overlap frames of the block before
        while frames is None or frames > 0:
            offset = 0 if kept is None else len(kept)
            if kept is not None:
                out[:offset] = kept
            wanted = blocksize - offset if frames is None else min(blocksize - offset, frames)
            got = self._read_into(out[offset:], wanted)
            if got == 0 and (fill_value is None or frames is None):
                return  # the end, met at a block's start
            if fill_value is not None:
                out[offset + got:] = fill_value
                block = out
            else:
                block = out[:offset + got]
            if overlap:
                kept = _np.copy(out[len(out) - overlap:])
            if frames is not None:
                frames -= wanted
            yield _np.copy(block) if copy_out else block
            if got < wanted and (frames is None or fill_value is None):
                return

    # -- writing ---------------------------------------------------------------------

    def write(self, data):
        """Appends frames: a 1-D array (mono) or (frames, channels), of
        dtype float64, float32, int32 or int16, converted as soundfile
        converts them."""
        self._check_if_closed()
        if self._writer is None:
            raise WdfError(_BAD_STATE, "the file is open for reading", self._prefix("writing"))
        data = _np.ascontiguousarray(data)
        _check_dtype(data.dtype)
        if (data.ndim not in (1, 2) or (data.ndim == 1 and self._channels != 1)
                or (data.ndim == 2 and data.shape[1] != self._channels)):
            raise ValueError("Invalid shape: {!r}: the file takes {} channel{}".format(
                data.shape, self._channels, "" if self._channels == 1 else "s"))
        try:
            with self._errors("writing"):
                self._writer.write(data)
        except WdfError:
            # The recording ends with it; close() reports no second time.
            self._write_failed = True
            raise

    def flush(self):
        """Nothing to do: whole blocks are written as soon as they are
        complete, the last one by close()."""

    def close(self):
        """Closes the file; writing, codes the last block and rewrites the
        header. May be called more than once."""
        try:
            if self._writer is not None and not self._writer.closed:
                self._frames_written = self._writer.tell()
                try:
                    with self._errors("closing"):
                        self._padding_frames = self._writer.close()
                except WdfError:
                    if not self._write_failed:
                        raise
            elif self._reader is not None and not self._reader.closed:
                with self._errors("closing"):
                    self._reader.close()
        finally:
            owned, self._owned = self._owned, None
            if owned is not None:
                owned.close()

    # -- inside -------------------------------------------------------------------

    def _open_reading(self, file, closefd):
        source, seekable = _reading_source(file, closefd)
        if not isinstance(source, bytes) and source is not file:
            self._owned = source
        self._header_start = None
        try:
            with self._errors("opening"):
                if isinstance(source, bytes):
                    self._reader = _wdf.Reader.open_path(source)
                else:
                    if seekable:
                        self._header_start = source.tell()
                    self._reader = _wdf.Reader.open_file(source, seekable)
        except BaseException:
            self.close()
            raise
        self._source = source
        facts = self._reader.info()
        self._samplerate = facts["samplerate"]
        self._channels = facts["channels"]
        self._bits = facts["bits"]
        self._seekable = facts["seekable"]
        try:
            self._header_width = self._read_header_width()
            if self.damaged:
                self._report_damage()
        except BaseException:
            self.close()
            raise

    def _open_writing(self, file, mode, samplerate, channels, subtype, endian, format,
                      closefd, quality, block_frames):
        if samplerate is None:
            raise TypeError("samplerate must be specified")
        if channels is None:
            raise TypeError("channels must be specified")
        samplerate = _check_int("samplerate", samplerate, 1, 0xFFFFFFFF)
        channels = _check_int("channels", channels, 0, None)
        if channels not in (1, 2):
            raise ValueError("WDF files hold 1 or 2 channels, not {}: mix the audio down "
                             "first".format(channels))
        _check_format(format)
        bits = _bits_of(subtype)
        _check_endian(endian)
        quality = _check_int("quality", quality, 0, 4)
        block_bytes = _block_bytes(block_frames, channels, bits)
        self._samplerate, self._channels, self._bits = samplerate, channels, bits
        self._seekable = False
        self._frames_written = 0
        target, seekable = _writing_source(file, mode, closefd)
        if not isinstance(target, bytes) and target is not file:
            self._owned = target
        try:
            with self._errors("creating"):
                if isinstance(target, bytes):
                    self._writer = _wdf.Writer.create_path(target, samplerate, channels, bits,
                                                           block_bytes, quality)
                else:
                    self._writer = _wdf.Writer.create_file(target, seekable, samplerate, channels,
                                                           bits, block_bytes, quality)
        except BaseException:
            self.close()
            raise

    def _prefix(self, doing):
        return "Error {} {!r}: ".format(doing, self._name)

    def _errors(self, doing):
        return _PrefixedErrors(self._prefix(doing))

    def _check_if_closed(self):
        if self.closed:
            raise WdfError(_BAD_STATE, "I/O operation on closed file")

    def _check_reading(self):
        if self._reader is None:
            raise WdfError(_BAD_STATE, "the file is open for writing", self._prefix("reading"))

    def _check_frames(self, frames, fill_value):
        # As soundfile: no more than the rest of the file, unless filled.
        if self._seekable:
            remaining = self.frames - self.tell()
            if frames < 0 or (frames > remaining and fill_value is None):
                frames = remaining
        elif frames < 0:
            raise ValueError("frames must be given for a stream read forward only")
        return frames

    def _create_empty_array(self, frames, always_2d, dtype):
        shape = (frames, self._channels) if always_2d or self._channels > 1 else (frames,)
        return _np.empty(shape, dtype, order="C")

    def _prepare_read(self, start, stop, frames):
        # As soundfile: start and stop as slice indices, or start and frames.
        if frames >= 0 and stop is not None:
            raise TypeError("Only one of {frames, stop} may be used")
        if self._seekable:
            start, stop, _ = slice(start, stop).indices(self.frames)
            if stop < start:
                stop = start
            if frames < 0:
                frames = stop - start
            self.seek(start, SEEK_SET)
            return frames
        # A stream: forward from where it stands, so no count from its end.
        if start < 0 or (stop is not None and stop < 0):
            raise ValueError("start and stop count from the end, which a stream read "
                             "forward only does not know")
        self._skip(start)
        if stop is not None:
            frames = max(stop - start, 0)
        return frames

    def _skip(self, frames):
        if frames <= 0:
            return
        scratch = self._create_empty_array(min(frames, self._chunk_frames(2)), True, "int16")
        while frames > 0:
            want = min(frames, len(scratch))
            got = self._read_into(scratch, want)
            frames -= got
            if got < want:
                return

    def _read_into(self, out, frames):
        if out.dtype.name not in _DTYPES:
            raise ValueError("dtype must be one of {!r} and not {!r}".format(
                sorted(_DTYPES), out.dtype.name))
        if (out.ndim not in (1, 2) or (out.ndim == 1 and self._channels != 1)
                or (out.ndim == 2 and out.shape[1] != self._channels)):
            raise ValueError("Invalid shape: {!r}".format(out.shape))
        if not out.flags.c_contiguous:
            raise ValueError("Data must be C-contiguous")
        with self._errors("reading"):
            got = self._reader.read_into(out, frames)
        if not self._seekable and not self._damage_reported and self.damaged:
            self._report_damage()
        return got

    def _read_rest(self, dtype, always_2d):
        pieces = []
        while True:
            piece = self._create_empty_array(self._chunk_frames(_np.dtype(dtype).itemsize), always_2d, dtype)
            got = self._read_into(piece, len(piece))
            pieces.append(piece[:got])
            if got < len(piece):
                break
        return _np.concatenate(pieces) if len(pieces) > 1 else pieces[0].copy()

    def _chunk_frames(self, sample_bytes):
        # (A header may give up to 65535 channels.)
        return max(1, _STREAM_CHUNK_BYTES // (self._channels * sample_bytes))

    def _read_to_end(self):
        self._skip(_np.iinfo(_np.int64).max)

    def _problem_survey(self):
        # (counts by kind, problems, problem count). A file that seeks is
        # surveyed once; a stream answers for what was read so far.
        self._check_if_closed()
        self._check_reading()
        if self._survey is not None:
            return self._survey
        with self._errors("examining"):
            counts, problem_count, records = self._reader.survey()
        problems = [Problem(offset, _PROBLEM_KIND[kind] if bytes_ >= 16 or kind != 5
                            else "truncated-header", message)
                    for _, kind, _, offset, bytes_, _, message in records]
        if self._header_width not in (8, 16):
            problems.insert(0, Problem(_FORMAT_RECORD_OFFSET, "sample-width",
                                       "the header gives {} bits per sample (read as {}-bit); only 8 and 16 "
                                       "are defined".format(self._header_width, self._bits)))
            problem_count += 1
        survey = (dict(zip(BLOCK_KINDS, counts)), problems, problem_count)
        if self._seekable:
            self._survey = survey
        return survey

    def _read_header_width(self):
        # The header's bits per sample. libwdf reports a width other than 8
        # or 16 as damage, except 0, which it reads as 16-bit and keeps
        # quiet about; the width is read here so that 0 is damage as well.
        if isinstance(self._source, bytes):
            with open(self._source, "rb") as f:
                header = f.read(_FILE_HEADER_BYTES)
        elif self._seekable:
            position = self._source.tell()
            try:
                self._source.seek(self._header_start)
                header = self._source.read(_FILE_HEADER_BYTES)
            finally:
                self._source.seek(position)
        else:
            header = self._reader.stream_header() or b""
        if len(header) < _FILE_HEADER_BYTES:
            return self._bits  # it changed under us; libwdf's word stands
        return int.from_bytes(header[_WIDTH_OFFSET:_WIDTH_OFFSET + 2], "little")

    def _report_damage(self):
        self._damage_reported = True
        if self._on_damage == "ignore":
            return
        _, problems, count = self._problem_survey()
        lines = ["  - {}".format(p.message) for p in problems[:_PROBLEMS_IN_A_WARNING]]
        if count > len(lines):
            lines.append("  ... and {} more".format(count - len(lines)))
        message = "{!r} is damaged; what decodes is read, the rest skipped ({} problem{}):\n{}".format(
            self._name, count, "" if count == 1 else "s", "\n".join(lines))
        if self._on_damage == "raise":
            raise WdfDamageError(message, problems, self._prefix("reading"))
        _warnings.warn(WdfDamageWarning(message, self._name, problems), stacklevel=_caller_level())


SoundFile = WdfFile


class _PrefixedErrors:
    # Puts which file and which operation before libwdf's message.

    def __init__(self, prefix):
        self.prefix = prefix

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if isinstance(error, WdfError) and not error.prefix and type(error) is WdfError:
            prefixed = WdfError(error.code, error.message, self.prefix)
            raise prefixed.with_traceback(traceback) from error.__cause__
        return False


_PACKAGE_DIR = _os.path.dirname(_os.path.abspath(__file__))


def _caller_level():
    # The stack level of the first frame outside this package, for warnings.
    frame = _sys._getframe(1)
    level = 1
    while frame is not None and _os.path.dirname(_os.path.abspath(frame.f_code.co_filename)) == _PACKAGE_DIR:
        frame = frame.f_back
        level += 1
    return level


def _check_mode(mode):
    # True for reading.
    if not isinstance(mode, str):
        raise TypeError("Invalid mode: {!r}".format(mode))
    letters = set(mode)
    if letters.difference("xrwb+") or len(mode) > len(letters):
        raise ValueError("Invalid mode: {!r}".format(mode))
    if len(letters.intersection("xrw")) != 1:
        raise ValueError("mode must contain exactly one of 'xrw'")
    if "+" in letters:
        raise ValueError("WDF files are opened for reading or for writing, not both: "
                         "{!r}".format(mode))
    return "r" in letters


def _check_on_damage(on_damage):
    if on_damage not in _ON_DAMAGE:
        raise ValueError("on_damage must be one of {!r}, not {!r}".format(_ON_DAMAGE, on_damage))
    return on_damage


def _check_dtype(dtype):
    try:
        name = _np.dtype(dtype).name
    except TypeError:
        name = None
    if name not in _DTYPES:
        raise ValueError("dtype must be one of {!r} and not {!r}".format(
            sorted(_DTYPES), name if name is not None else dtype))
    return name


def _check_int(what, value, lowest, highest):
    if isinstance(value, bool) or not isinstance(value, (int, _np.integer)):
        raise TypeError("{} must be an int, not {!r}".format(what, value))
    value = int(value)
    if value < lowest or (highest is not None and value > highest):
        raise ValueError("{} must be from {} to {}, not {}".format(what, lowest, highest, value))
    return value


def _check_format(format):
    if format is None:
        return
    if not isinstance(format, str):
        raise TypeError("Invalid format: {!r}".format(format))
    if format.upper() != "WDF":
        raise ValueError("this module writes WDF files only, not {!r}".format(format))


def _bits_of(subtype):
    if subtype is None:
        return 16
    if not isinstance(subtype, str):
        raise TypeError("Invalid subtype: {!r}".format(subtype))
    try:
        return _SUBTYPES[subtype.upper()][0]
    except KeyError:
        raise ValueError("WDF files hold 'PCM_16' or 'PCM_U8' audio, not {!r}".format(
            subtype)) from None


def _check_endian(endian):
    if endian is None:
        return
    if not isinstance(endian, str):
        raise TypeError("Invalid endian-ness: {!r}".format(endian))
    if endian.upper() == "BIG" or (endian.upper() == "CPU" and _sys.byteorder == "big"):
        raise ValueError("WDF files are little-endian")
    if endian.upper() not in ("FILE", "LITTLE", "CPU"):
        raise ValueError("Unknown endian-ness: {!r}".format(endian))


def _channels_of(data):
    if data.ndim == 1:
        return 1
    if data.ndim == 2:
        return data.shape[1]
    raise ValueError("data must be 1-D (mono) or 2-D (frames x channels), not of shape "
                     "{!r}".format(data.shape))


def _block_bytes(block_frames, channels, bits):
    frame_bytes = channels * bits // 8
    if block_frames is None:
        return _DEFAULT_BLOCK_BYTES
    block_frames = _check_int("block_frames", block_frames, 1, None)
    block_bytes = block_frames * frame_bytes
    if block_bytes % 16 or block_bytes > _MAX_BLOCK_BYTES:
        step = 16 // frame_bytes
        raise ValueError(
            "block_frames must make blocks of a multiple of 16 bytes up to {} bytes: {} frames "
            "of {}-bit {} are {} bytes; use a multiple of {} frames up to {}".format(
                _MAX_BLOCK_BYTES, block_frames, bits, "mono" if channels == 1 else "stereo",
                block_bytes, step, _MAX_BLOCK_BYTES // frame_bytes))
    return block_bytes


def _is_stream_path(path):
    # FIFOs and character devices are read through a file object, whose
    # bytes the module sees (a stream's blocks are known only so).
    try:
        mode = _os.stat(path).st_mode
    except OSError:
        return False
    return _stat.S_ISFIFO(mode) or _stat.S_ISCHR(mode)


def _file_object_seekable(file):
    try:
        return bool(file.seekable()) and hasattr(file, "seek") and hasattr(file, "tell")
    except (AttributeError, OSError, ValueError):
        return False


def _check_binary(file, reading):
    if isinstance(file, _io.TextIOBase):
        raise TypeError("a text file cannot hold WDF audio: open it in binary mode ('rb' or 'wb')")
    needed = ("readinto", "read") if reading else ("write",)
    if not any(callable(getattr(file, name, None)) for name in needed):
        raise TypeError("Invalid file: {!r}".format(file))


def _reading_source(file, closefd):
    # A path (bytes) for libwdf to open, or a file object and whether it seeks.
    if isinstance(file, (str, bytes)):
        if _is_stream_path(file):
            return open(file, "rb", buffering=0), False
        return _os.fsencode(file), True
    if isinstance(file, int) and not isinstance(file, bool):
        stream = open(file, "rb", buffering=0, closefd=closefd)
        return stream, _file_object_seekable(stream)
    _check_binary(file, True)
    return file, _file_object_seekable(file)


def _writing_source(file, mode, closefd):
    if isinstance(file, (str, bytes)):
        if "x" in mode and _os.path.exists(file):
            raise FileExistsError("File exists: {!r}".format(file))
        return _os.fsencode(file), False
    if isinstance(file, int) and not isinstance(file, bool):
        stream = open(file, "wb", buffering=0, closefd=closefd)
        return stream, _file_object_seekable(stream)
    _check_binary(file, False)
    return file, _file_object_seekable(file)
