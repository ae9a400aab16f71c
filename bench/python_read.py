#!/usr/bin/python3
"""How fast the Python module reads, run by hand (not a test):

  /usr/bin/python3 bench/python_read.py [--build DIR] [--minutes 10] [--repeats 5]

Makes a stereo 44.1 kHz recording of --minutes minutes (tones, a sweep and
noise), as a WDF file (wdf.write) and as an IMA ADPCM WAV file (sox), then
times, best of --repeats:

  - libwdf's own read of the WDF file as 16-bit samples into one buffer
    (DIR/python/wdf_lib_read_speed, a C program on wdf.h);
  - wdf.read(path, dtype='int16') of the same file;
  - soundfile.read(path, dtype='int16') of the IMA ADPCM WAV;
  - eight threads reading eight different WDF files at once, against one
    thread reading them one after the other.

The targets: wdf.read at 80 % of libwdf's speed or more, at least 5 times
as fast as soundfile on IMA ADPCM, and threads faster than one.
DIR is a build tree of the project (default build/release), whose
python/package holds the module.
"""

import argparse
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def best_time(call, repeats):
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def recording(np, seconds, rate, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    sweep = np.sin(2 * np.pi * (100 + 40 * t) * t)
    left = 0.3 * np.sin(2 * np.pi * (220 + seed) * t) + 0.2 * sweep + 0.05 * rng.standard_normal(len(t))
    right = 0.3 * np.sin(2 * np.pi * (330 + seed) * t) - 0.2 * sweep + 0.05 * rng.standard_normal(len(t))
    return np.round(np.stack([left, right], axis=1) * 32767).astype(np.int16)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    build = pathlib.Path(args.build).resolve()
    sys.path.insert(0, str(build / "python" / "package"))
    import numpy as np
    import soundfile as sf
    import wdf

    timer = build / "python" / "wdf_lib_read_speed"
    if not timer.exists():
        sys.exit("no {} (a build with the benchmarks: WDF_BUILD_BENCH=ON)".format(timer))
    if shutil.which("sox") is None:
        sys.exit("sox makes the IMA ADPCM WAV file; install it (Debian: sox)")

    rate = 44100
    with tempfile.TemporaryDirectory(prefix="wdf-bench-") as work:
        work = pathlib.Path(work)
        data = recording(np, args.minutes * 60, rate, seed=0)
        pcm = work / "recording.wav"
        sf.write(pcm, data, rate, subtype="PCM_16")
        song = work / "recording.wdf"
        wdf.write(song, data, rate)
        adpcm = work / "recording-ima.wav"
        subprocess.run(["sox", str(pcm), "-e", "ima-adpcm", str(adpcm)], check=True)
        assert sf.info(adpcm).subtype == "IMA_ADPCM"
        frames = len(data)
        print("{:.1f} minutes of 16-bit stereo at {} Hz: {} frames; WDF {:.1f} MB, IMA ADPCM WAV {:.1f} MB".format(
            args.minutes, rate, frames, song.stat().st_size / 1e6, adpcm.stat().st_size / 1e6))

        # Each timing reads the whole file from the page cache.
        answer = subprocess.run([str(timer), str(song), str(args.repeats)], check=True, capture_output=True,
                                text=True).stdout.split()
        library = float(answer[0])
        assert int(answer[1]) == frames
        module = best_time(lambda: wdf.read(song, dtype="int16"), args.repeats)
        assert len(wdf.read(song, dtype="int16")[0]) == frames
        soundfile = best_time(lambda: sf.read(adpcm, dtype="int16"), args.repeats)

        def speed(seconds):
            return "{:7.3f} s  {:6.0f}x real time".format(seconds, frames / rate / seconds)

        print("libwdf (wdf_read_int16)        ", speed(library))
        print("wdf.read(dtype='int16')        ", speed(module))
        print("soundfile.read of IMA ADPCM WAV", speed(soundfile))
        print("wdf.read against libwdf:   {:.1f} % of its speed (target: 80 % or more)".format(100 * library / module))
        print("wdf.read against soundfile: {:.1f} times as fast (target: 5 or more)".format(soundfile / module))

        # Eight threads, eight different files of an eighth of the length each.
        files = []
        for i in range(8):
            path = work / "part{}.wdf".format(i)
            wdf.write(path, recording(np, args.minutes * 60 / 8, rate, seed=i + 1), rate)
            files.append(path)
        one = best_time(lambda: [wdf.read(p, dtype="int16") for p in files], args.repeats)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            eight = best_time(lambda: list(pool.map(lambda p: wdf.read(p, dtype="int16"), files)), args.repeats)
        print("8 files, one thread: {:.3f} s; eight threads: {:.3f} s; {:.1f} times as fast on {} cores".format(
            one, eight, one / eight, os.cpu_count()))


if __name__ == "__main__":
    main()
