// wdfweb.cpp - the page's WebAssembly interface to libwdf.
//
// The worker reads the files the user dropped, which never enter the
// module whole: libwdf reads them through wdf_io callbacks that ask the
// worker's JavaScript for bytes at an offset (Module.wdfSourceRead, over a
// File), and writes recordings through callbacks that hand bytes to it
// (Module.wdfSinkWrite). Positions and counts cross into JavaScript as
// doubles, which hold every offset and frame count a file can have.
#include <emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "report.h"
#include "wdf.h"

// clang-format off
EM_JS(int, wdfweb_js_source_read, (int source, double offset, uint8_t *buffer, int bytes), {
    return Module.wdfSourceRead(source, offset, buffer, bytes);
});
EM_JS(int, wdfweb_js_sink_write, (int sink, double offset, const uint8_t *buffer, int bytes), {
    return Module.wdfSinkWrite(sink, offset, buffer, bytes);
});
// clang-format on

namespace {

// One file of the worker's, as a stream that can seek. A source has a
// fixed size; a sink grows as it is written.
struct WebStream {
    int id = 0;
    uint64_t size = 0;
    uint64_t position = 0;
};

constexpr int64_t kLargestCall = 1 << 24;  // bytes per call into JavaScript

int64_t StreamRead(void *user, void *buffer, int64_t bytes) {
    auto *stream = static_cast<WebStream *>(user);
    if (stream->position >= stream->size) return 0;
    const auto want = static_cast<int>(std::min({bytes, kLargestCall, static_cast<int64_t>(stream->size - stream->position)}));
    const int got = wdfweb_js_source_read(stream->id, static_cast<double>(stream->position), static_cast<uint8_t *>(buffer), want);
    if (got < 0) return -1;
    stream->position += static_cast<uint64_t>(got);
    return got;
}

int64_t StreamWrite(void *user, const void *buffer, int64_t bytes) {
    auto *stream = static_cast<WebStream *>(user);
    const auto want = static_cast<int>(std::min(bytes, kLargestCall));
    const int took = wdfweb_js_sink_write(stream->id, static_cast<double>(stream->position), static_cast<const uint8_t *>(buffer), want);
    if (took <= 0) return -1;
    stream->position += static_cast<uint64_t>(took);
    stream->size = std::max(stream->size, stream->position);
    return took;
}

int64_t StreamSeek(void *user, int64_t offset, int whence) {
    auto *stream = static_cast<WebStream *>(user);
    int64_t base = 0;
    if (whence == WDF_SEEK_CUR) base = static_cast<int64_t>(stream->position);
    if (whence == WDF_SEEK_END) base = static_cast<int64_t>(stream->size);
    if (offset < -base) return -1;
    stream->position = static_cast<uint64_t>(base + offset);
    return static_cast<int64_t>(stream->position);
}

int64_t StreamTell(void *user) { return static_cast<int64_t>(static_cast<WebStream *>(user)->position); }

int StreamClose(void *user) {
    delete static_cast<WebStream *>(user);
    return 0;
}

wdf_io StreamIo() {
    wdf_io io{};
    io.struct_size = sizeof io;
    io.read = StreamRead;
    io.write = StreamWrite;
    io.seek = StreamSeek;
    io.tell = StreamTell;
    io.close = StreamClose;
    return io;
}

// A new handle, and the stream of JavaScript's source or sink `id` it
// will go through; false, with nothing left, when memory is short.
bool NewHandle(int id, wdf_file **ppFile, WebStream **ppStream) {
    wdf_file *file = wdf_new();
    auto *stream = new (std::nothrow) WebStream;
    if (file == nullptr || stream == nullptr) {
        wdf_delete(file);
        delete stream;
        return false;
    }
    stream->id = id;
    *ppFile = file;
    *ppStream = stream;
    return true;
}

// The report's reads of the header and of every block header, in file
// order: served from a buffer of the next bytes, so that a block costs no
// call into JavaScript.
struct ReportReader {
    WebStream source;
    static constexpr size_t kBufferBytes = 1 << 16;
    uint8_t buffer[kBufferBytes];
    uint64_t start = 0;
    size_t length = 0;
};

size_t ReadSource(const WebStream &source, uint64_t offset, uint8_t *buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes && offset + done < source.size) {
        const auto want = static_cast<int>(std::min<uint64_t>({bytes - done, kLargestCall, source.size - offset - done}));
        const int got = wdfweb_js_source_read(source.id, static_cast<double>(offset + done), buffer + done, want);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

size_t ReportReadAt(void *user, uint64_t offset, uint8_t *buffer, size_t bytes) {
    auto *reader = static_cast<ReportReader *>(user);
    if (offset < reader->start || offset + bytes > reader->start + reader->length) {
        if (bytes > ReportReader::kBufferBytes) return ReadSource(reader->source, offset, buffer, bytes);
        reader->start = offset;
        reader->length = ReadSource(reader->source, offset, reader->buffer, ReportReader::kBufferBytes);
    }
    const size_t from = static_cast<size_t>(offset - reader->start);
    const size_t n = std::min(bytes, reader->length > from ? reader->length - from : 0);
    std::memcpy(buffer, reader->buffer + from, n);
    return n;
}

struct ReportTask {
    ReportReader reader;
    wdfweb::Report *report = nullptr;
    bool failed = false;
    std::string text;  // the cause of a failure, or the JSON
};

char *CopyText(const std::string &text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The waveform's columns: the smallest and largest sample of every channel
// in each of bins equal spans of the file's frames.
struct WaveScan {
    wdf_file *file = nullptr;
    unsigned channels = 0;
    uint64_t frames = 0;
    uint64_t done = 0;
    uint32_t bins = 0;
    uint32_t bin = 0;         // the bin the next frame falls in
    uint64_t binEnd = 0;      // the first frame of the next bin
    int16_t *mins = nullptr;  // [bin * channels + channel]
    int16_t *maxs = nullptr;
    int16_t *buffer = nullptr;
    size_t bufferFrames = 0;
};

constexpr uint32_t kMostBins = 1U << 16;

// The first frame of the bin after bin. With at most 2^16 bins and fewer
// than 2^47 frames (wdfweb_wave_new refuses more) the product fits.
uint64_t BinEnd(const WaveScan &scan, uint32_t bin) {
    return (static_cast<uint64_t>(bin) + 1) * scan.frames / scan.bins;
}

// The min and max of each channel over count interleaved samples (of one
// or two channels) into mins and maxs. Eight lanes, each of one channel
// (8 is a multiple of the channel count), so that the compiler keeps them
// in one vector.
void SpanMinMax(const int16_t *samples, size_t count, unsigned channels, int16_t *mins, int16_t *maxs) {
    constexpr size_t kLanes = 8;
    int16_t lo[kLanes], hi[kLanes];
    for (size_t j = 0; j < kLanes; ++j) {
        lo[j] = mins[j % channels];
        hi[j] = maxs[j % channels];
    }
    size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (size_t j = 0; j < kLanes; ++j) {
            lo[j] = std::min(lo[j], samples[i + j]);
            hi[j] = std::max(hi[j], samples[i + j]);
        }
    }
    for (size_t j = 0; i + j < count; ++j) {  // whole frames are left: lane j is of channel j % channels
        lo[j] = std::min(lo[j], samples[i + j]);
        hi[j] = std::max(hi[j], samples[i + j]);
    }
    for (size_t j = 0; j < kLanes; ++j) {
        mins[j % channels] = std::min(mins[j % channels], lo[j]);
        maxs[j % channels] = std::max(maxs[j % channels], hi[j]);
    }
}

}  // namespace

extern "C" {

// A handle with the source's file open for reading: wdf_last_error() says
// whether the open succeeded. NULL only when memory is short.
EMSCRIPTEN_KEEPALIVE wdf_file *wdfweb_open(int source, double size) {
    wdf_file *file = nullptr;
    WebStream *stream = nullptr;
    if (!NewHandle(source, &file, &stream)) return nullptr;
    stream->size = static_cast<uint64_t>(size);
    const wdf_io io = StreamIo();
    if (wdf_open_io(file, &io, stream) != WDF_OK) delete stream;  // the close callback frees it otherwise
    return file;
}

// A handle recording to the sink, as wdf_create_io() records.
EMSCRIPTEN_KEEPALIVE wdf_file *wdfweb_create(int sink, uint32_t rate, uint32_t channels, uint32_t bits, uint32_t level) {
    wdf_file *file = nullptr;
    WebStream *stream = nullptr;
    if (!NewHandle(sink, &file, &stream)) return nullptr;
    wdf_format format{};
    format.struct_size = sizeof format;
    format.rate = rate;
    format.channels = static_cast<uint16_t>(std::min<uint32_t>(channels, UINT16_MAX));
    format.bits = static_cast<uint16_t>(std::min<uint32_t>(bits, UINT16_MAX));
    format.encoder_level = level;
    const wdf_io io = StreamIo();
    if (wdf_create_io(file, &io, stream, &format) != WDF_OK) delete stream;
    return file;
}

// The report of `wdf info --json` for the open file, made in steps:
// begin (NULL only when memory is short), steps until one answers 1 (all
// blocks seen) or -1 (a failure), then finish, which answers a string the
// caller frees: the JSON object, or the error line of a failure (NULL
// when memory is short); then delete.
EMSCRIPTEN_KEEPALIVE ReportTask *wdfweb_report_begin(wdf_file *file, int source, double size) {
    auto *task = new (std::nothrow) ReportTask;
    if (task == nullptr) return nullptr;
    task->reader.source.id = source;
    task->reader.source.size = static_cast<uint64_t>(size);
    wdfweb::ReportSource report;
    report.file = file;
    report.fileBytes = task->reader.source.size;
    report.readAt = ReportReadAt;
    report.user = &task->reader;
    task->report = wdfweb::ReportBegin(report, &task->text);
    return task;
}

EMSCRIPTEN_KEEPALIVE int wdfweb_report_step(ReportTask *task, uint32_t blocks) {
    if (task->report == nullptr || task->failed) return -1;
    const int step = wdfweb::ReportStep(task->report, blocks, &task->text);
    task->failed = step < 0;
    return step;
}

// How far the steps have come, in bytes of the file.
EMSCRIPTEN_KEEPALIVE double wdfweb_report_reached(const ReportTask *task) {
    return task->report != nullptr ? static_cast<double>(wdfweb::ReportReached(task->report)) : 0;
}

EMSCRIPTEN_KEEPALIVE char *wdfweb_report_finish(ReportTask *task) {
    if (task->report != nullptr && !task->failed) {
        wdfweb::ReportFinish(task->report, &task->text);
    } else {
        task->text = wdfweb::ReportErrorJson(task->report, task->text.c_str());
    }
    return CopyText(task->text);
}

// The error line of a file that could not be opened (file NULL: memory
// was short), as a string the caller frees; NULL when memory is short.
EMSCRIPTEN_KEEPALIVE char *wdfweb_open_error_report(const wdf_file *file) {
    return CopyText(wdfweb::ReportErrorJson(nullptr, file != nullptr ? wdf_last_message(file) : "not enough memory to open it"));
}

EMSCRIPTEN_KEEPALIVE void wdfweb_report_delete(ReportTask *task) {
    if (task == nullptr) return;
    if (task->report != nullptr) wdfweb::ReportDelete(task->report);
    delete task;
}

// wdf_read_pcm, wdf_read_float, wdf_seek and wdf_write_pcm with counts
// and positions as doubles.
EMSCRIPTEN_KEEPALIVE double wdfweb_read_pcm(wdf_file *file, void *pcm, uint32_t frames) {
    return static_cast<double>(wdf_read_pcm(file, pcm, frames));
}

EMSCRIPTEN_KEEPALIVE double wdfweb_read_float(wdf_file *file, float *samples, uint32_t frames) {
    return static_cast<double>(wdf_read_float(file, samples, frames));
}

EMSCRIPTEN_KEEPALIVE double wdfweb_seek(wdf_file *file, double frame) {
    if (!(frame >= 0)) return -1;
    return static_cast<double>(wdf_seek(file, static_cast<uint64_t>(frame)));
}

EMSCRIPTEN_KEEPALIVE double wdfweb_write_pcm(wdf_file *file, const void *pcm, uint32_t frames) {
    return static_cast<double>(wdf_write_pcm(file, pcm, frames));
}

// Closes the file: the padding frames of a recording (0 for a file read),
// or -1 with the failure left on the handle.
EMSCRIPTEN_KEEPALIVE double wdfweb_close(wdf_file *file) {
    uint64_t padding = 0;
    if (wdf_close(file, &padding) != WDF_OK) return -1;
    return static_cast<double>(padding);
}

EMSCRIPTEN_KEEPALIVE void wdfweb_delete(wdf_file *file) { wdf_delete(file); }

EMSCRIPTEN_KEEPALIVE int wdfweb_last_error(const wdf_file *file) { return wdf_last_error(file); }

EMSCRIPTEN_KEEPALIVE const char *wdfweb_last_message(const wdf_file *file) { return wdf_last_message(file); }

// A waveform scan of frames frames from the file's position on, through
// reads of up to chunk frames; one or two channels (the read path
// delivers nothing of others), from 1 to 65536 bins.
EMSCRIPTEN_KEEPALIVE WaveScan *wdfweb_wave_new(wdf_file *file, uint32_t channels, double frames, uint32_t bins,
                                               uint32_t chunk) {
    if (channels == 0 || channels > 2 || bins == 0 || bins > kMostBins || chunk == 0 || !(frames >= 0) || frames >= 0x1p47) {
        return nullptr;
    }
    auto *scan = new (std::nothrow) WaveScan;
    if (scan == nullptr) return nullptr;
    scan->file = file;
    scan->channels = channels;
    scan->frames = static_cast<uint64_t>(frames);
    scan->bins = bins;
    scan->binEnd = BinEnd(*scan, 0);
    scan->bufferFrames = chunk;
    const size_t cells = static_cast<size_t>(bins) * channels;
    scan->mins = static_cast<int16_t *>(std::malloc(cells * sizeof(int16_t)));
    scan->maxs = static_cast<int16_t *>(std::malloc(cells * sizeof(int16_t)));
    scan->buffer = static_cast<int16_t *>(std::malloc(scan->bufferFrames * channels * sizeof(int16_t)));
    if (scan->mins == nullptr || scan->maxs == nullptr || scan->buffer == nullptr) {
        std::free(scan->mins);
        std::free(scan->maxs);
        std::free(scan->buffer);
        delete scan;
        return nullptr;
    }
    // A bin no frame reaches shows nothing: min above max.
    std::fill(scan->mins, scan->mins + cells, INT16_MAX);
    std::fill(scan->maxs, scan->maxs + cells, INT16_MIN);
    return scan;
}

// One read of the scan: the frames it took in, 0 at the end, -1 on a
// failure (left on the file's handle).
EMSCRIPTEN_KEEPALIVE double wdfweb_wave_step(WaveScan *scan) {
    if (scan->done >= scan->frames) return 0;
    const auto want = static_cast<size_t>(std::min<uint64_t>(scan->bufferFrames, scan->frames - scan->done));
    const int64_t got = wdf_read_int16(scan->file, scan->buffer, want);
    if (got <= 0) return got < 0 ? -1 : 0;
    const unsigned channels = scan->channels;
    const int16_t *sample = scan->buffer;
    uint64_t frame = scan->done;
    const uint64_t end = scan->done + static_cast<uint64_t>(got);
    while (frame < end) {
        while (frame >= scan->binEnd && scan->bin + 1 < scan->bins) scan->binEnd = BinEnd(*scan, ++scan->bin);
        // The last bin ends at the last frame, so every frame has a bin.
        const uint64_t spanEnd = std::min(end, scan->binEnd);
        SpanMinMax(sample, static_cast<size_t>(spanEnd - frame) * channels, channels,
                   scan->mins + static_cast<size_t>(scan->bin) * channels,
                   scan->maxs + static_cast<size_t>(scan->bin) * channels);
        sample += static_cast<size_t>(spanEnd - frame) * channels;
        frame = spanEnd;
    }
    scan->done = end;
    return static_cast<double>(got);
}

EMSCRIPTEN_KEEPALIVE int16_t *wdfweb_wave_mins(const WaveScan *scan) { return scan->mins; }
EMSCRIPTEN_KEEPALIVE int16_t *wdfweb_wave_maxs(const WaveScan *scan) { return scan->maxs; }

EMSCRIPTEN_KEEPALIVE void wdfweb_wave_delete(WaveScan *scan) {
    if (scan == nullptr) return;
    std::free(scan->mins);
    std::free(scan->maxs);
    std::free(scan->buffer);
    delete scan;
}

}  // extern "C"
