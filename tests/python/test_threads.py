"""Threads: the module decodes and encodes without the GIL, so threads work
on several files at once and get what one thread gets. (How much faster
they are is bench/python_read.py's figure, not a test's.)"""

import concurrent.futures
import faulthandler
import io
import os
import threading

import numpy as np
import pytest

import wdf
from conftest import sine

THREADS = 8
RATE = 22050


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Eight different files, 8-bit and 16-bit, mono and stereo."""
    folder = tmp_path_factory.mktemp("threads")
    paths = []
    for i in range(THREADS):
        path = folder / "take{}.wdf".format(i)
        wdf.write(path, sine(RATE * 6 + 37 * i, 1 + i % 2, seed=i), RATE, "PCM_U8" if i % 4 == 3 else "PCM_16",
                  quality=i % 3)
        paths.append(path)
    return paths


@pytest.fixture(autouse=True)
def watchdog():
    # A GIL kept while the library waits would hang a test: end it with the
    # threads' stacks instead of waiting for CTest's timeout.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def _in_threads(call, items):
    barrier = threading.Barrier(len(items))

    def started_together(item):
        barrier.wait()
        return call(item)

    with concurrent.futures.ThreadPoolExecutor(len(items)) as pool:
        return list(pool.map(started_together, items))


@pytest.mark.parametrize("dtype", ["int16", "float64"])
def test_eight_threads_read_what_one_thread_reads(recordings, dtype):
    alone = [wdf.read(path, dtype=dtype)[0] for path in recordings]
    for _ in range(3):
        together = _in_threads(lambda path: wdf.read(path, dtype=dtype)[0], recordings)
        for a, b in zip(alone, together):
            assert a.shape == b.shape
            np.testing.assert_array_equal(a, b)


def test_eight_threads_read_file_objects(recordings):
    # Their callbacks take the GIL inside the library's reads.
    alone = [wdf.read(path, dtype="int16")[0] for path in recordings]
    together = _in_threads(lambda path: wdf.read(io.BytesIO(path.read_bytes()), dtype="int16")[0], recordings)
    for a, b in zip(alone, together):
        np.testing.assert_array_equal(a, b)


def test_eight_threads_write_what_one_thread_writes(tmp_path):
    sources = [sine(RATE * 3 + i, 2, seed=20 + i) for i in range(THREADS)]

    def record(i, folder):
        path = tmp_path / folder / "out{}.wdf".format(i)
        path.parent.mkdir(exist_ok=True)
        wdf.write(path, sources[i], RATE, quality=1 + i % 4)
        return path.read_bytes()

    alone = [record(i, "alone") for i in range(THREADS)]
    together = _in_threads(lambda i: record(i, "together"), list(range(THREADS)))
    assert together == alone


def test_threads_sharing_one_file_take_turns(recordings):
    # One handle, four threads reading at once: every read is whole, and
    # together they read the file once.
    path = recordings[1]
    expected = wdf.read(path, dtype="int16")[0]
    with wdf.WdfFile(path) as f:
        def drain(_):
            pieces = []
            while True:
                piece = f.read(333, dtype="int16")
                if len(piece) == 0:
                    return pieces
                pieces.append(piece)

        everything = [p for pieces in _in_threads(drain, [0, 1, 2, 3]) for p in pieces]
    assert sum(len(p) for p in everything) == len(expected)
    assert all(0 < len(p) <= 333 for p in everything)
    # Each piece is a run of the file's frames.
    starts = {expected[i:i + 8].tobytes(): i for i in range(len(expected) - 8)}
    for piece in everything:
        if len(piece) >= 8:
            at = starts[piece[:8].tobytes()]
            np.testing.assert_array_equal(piece, expected[at:at + len(piece)])


def test_the_library_reads_a_fifo_without_the_gil(tmp_path, recordings):
    # The compiled part opens a FIFO by path itself: its open waits in the
    # library until a writer comes, and each read for the next bytes. Only
    # with the GIL released can this thread then write them.
    source = recordings[0].read_bytes()
    fifo = tmp_path / "fifo.wdf"
    os.mkfifo(fifo)
    result = {}

    def read_it():
        reader = wdf._wdf.Reader.open_path(os.fsencode(fifo))
        out = np.empty(10 ** 6, dtype=np.int16)
        result["frames"] = reader.read_into(out, len(out))
        result["data"] = out[:result["frames"]]
        reader.close()

    thread = threading.Thread(target=read_it)
    thread.start()
    with open(fifo, "wb", buffering=0) as writer:
        for at in range(0, len(source), 4096):
            writer.write(source[at:at + 4096])
    thread.join()
    np.testing.assert_array_equal(result["data"], wdf.read(recordings[0], dtype="int16")[0])


def test_the_library_records_into_a_fifo_without_the_gil(tmp_path):
    data = sine(RATE * 2, 2, seed=30)
    expected = io.BytesIO()
    wdf.write(expected, data, RATE)
    fifo = tmp_path / "fifo.wdf"
    os.mkfifo(fifo)

    def record():
        writer = wdf._wdf.Writer.create_path(os.fsencode(fifo), RATE, 2, 16, 0, 0)
        writer.write(data)
        writer.close()

    thread = threading.Thread(target=record)
    thread.start()
    received = bytearray()
    with open(fifo, "rb", buffering=0) as reader:
        while True:
            chunk = reader.read(1000)
            if not chunk:
                break
            received += chunk
    thread.join()
    # A FIFO cannot take the header's sizes back; everything else is the same.
    assert len(received) == len(expected.getvalue())
    assert bytes(received[44:]) == expected.getvalue()[44:]
