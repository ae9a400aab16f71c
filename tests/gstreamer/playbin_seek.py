#!/usr/bin/env python3
"""Plays a WDF file through playbin (the plugin found as any application
finds it), seeks to each frame given and checks the first sample played
there against a reference decode in a WAV file.

    playbin_seek.py FILE.wdf REFERENCE.wav FRAME...

Exit status: 0 when every seek lands on its frame, 1 otherwise, 77 when
Python's GStreamer bindings are missing.
"""
import sys
import wave

try:
    import gi

    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
except (ImportError, ValueError) as missing:
    print(f"playbin_seek: Python's GStreamer bindings are missing ({missing})")
    sys.exit(77)


def main() -> int:
    path, reference, frames = sys.argv[1], sys.argv[2], [int(f) for f in sys.argv[3:]]
    Gst.init(None)
    with wave.open(reference) as wav:
        rate, width, channels = wav.getframerate(), wav.getsampwidth(), wav.getnchannels()
        pcm = wav.readframes(wav.getnframes())
    frame_bytes = width * channels
    sample_format = "U8" if width == 1 else "S16LE"

    playbin = Gst.ElementFactory.make("playbin", None)
    sink = Gst.ElementFactory.make("appsink", None)
    sink.set_property("sync", False)
    sink.set_property("caps", Gst.Caps.from_string(f"audio/x-raw,format={sample_format},channels={channels},rate={rate}"))
    playbin.set_property("audio-sink", sink)
    playbin.set_property("video-sink", Gst.ElementFactory.make("fakesink", None))
    playbin.set_property("uri", Gst.filename_to_uri(path))
    playbin.set_state(Gst.State.PAUSED)
    if playbin.get_state(30 * Gst.SECOND)[0] != Gst.StateChangeReturn.SUCCESS:
        print("playbin_seek: the file does not preroll")
        return 1

    failures = 0
    for frame in frames:
        position = Gst.util_uint64_scale_round(frame, Gst.SECOND, rate)
        if not playbin.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE, position):
            print(f"frame {frame}: the seek is refused")
            failures += 1
            continue
        playbin.get_state(30 * Gst.SECOND)
        sample = sink.emit("try-pull-preroll", 10 * Gst.SECOND)
        if sample is None:
            print(f"frame {frame}: nothing prerolled")
            failures += 1
            continue
        buffer = sample.get_buffer()
        got = buffer.extract_dup(0, min(buffer.get_size(), 64))
        want = pcm[frame * frame_bytes : frame * frame_bytes + len(got)]
        if got != want:
            print(f"frame {frame}: the first samples differ from the decode")
            failures += 1
    playbin.set_state(Gst.State.NULL)
    print(f"playbin_seek: {len(frames) - failures} of {len(frames)} seeks land on their frame")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
