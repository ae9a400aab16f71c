// gst_support.h - what the GStreamer tests share: the expected decode of a
// file (the read path's PCM, with silence in the place of every block that
// reads skip), the blocks as the walk finds them, the test files of every
// block kind, in-process pipelines with an appsink, and host programs run
// with the plugin found through GST_PLUGIN_PATH.
#ifndef WDF_TESTS_GST_SUPPORT_H
#define WDF_TESTS_GST_SUPPORT_H

#include <gst/gst.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wdf_builders.h"

namespace wdfgsttest {

using wdftest::Bytes;

// ---- expectations, from the core's read path and block walk --------------

struct WalkedBlock {
    uint64_t offset = 0;
    uint64_t bytesInFile = 0;
    uint64_t delivered = 0;  // PCM bytes reads deliver
    uint64_t gap = 0;        // silence bytes of a skipped block
    bool skipped = false;    // rejected or truncated
    bool empty = false;
};

struct Expectation {
    bool wdf = false;  // a WDF header the read path opens
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    std::vector<WalkedBlock> blocks;
    Bytes readPath;  // what reads deliver, in a row (wdf decode's PCM)
    Bytes filled;    // the time line: readPath with each skipped block's gap of silence in its place
    uint32_t FrameBytes() const { return static_cast<uint32_t>(channels) * bits / 8; }
    uint64_t TimelineFrames() const { return FrameBytes() == 0 ? 0 : filled.size() / FrameBytes(); }
    bool Damaged() const;
    // What the plugin plays: 8 or 16 bits, mono or stereo, a rate that caps hold.
    bool Decodable() const {
        return wdf && (bits == 8 || bits == 16) && (channels == 1 || channels == 2) && rate <= 0x7FFFFFFFU;
    }
};

// Reads the file through the WDF IOProc and walks its blocks.
Expectation Expect(const Bytes &file);

// ---- test files ------------------------------------------------------------

struct TestFile {
    std::string name;
    Bytes bytes;
};

// Clean files of every block kind (8-bit mono and stereo "PACK", 16-bit
// mono and stereo "PACK" and "PAC2", an empty block among them) and
// damaged ones (a rejected marker, a payload too short for its codes, a
// block cut short by the end of the file, a partial block header, a header
// that claims gigabytes), each a few blocks long.
std::vector<TestFile> CleanTestFiles();
std::vector<TestFile> DamagedTestFiles();
// The bundled samples, by name.
std::vector<TestFile> SampleFiles();

// A file of `blocks` 16-bit stereo blocks of 1024 frames (for seeks).
Bytes LongStereoFile(size_t blocks, uint32_t seed);

// ---- in-process pipelines ----------------------------------------------------

struct PipelineRun {
    bool eos = false;
    std::string error;                  // the first error message, if any
    std::vector<std::string> warnings;  // warning messages, in order
    Bytes data;                         // what the appsink received, in a row
    std::vector<GstBuffer *> buffers;   // each buffer the appsink received (owned)
    GstCaps *caps = nullptr;            // the appsink's caps (owned)
    PipelineRun() = default;
    PipelineRun(const PipelineRun &) = delete;
    PipelineRun &operator=(const PipelineRun &) = delete;
    PipelineRun(PipelineRun &&other) noexcept;
    ~PipelineRun();
};

// Runs the pipeline to its end or to an error, taking what an appsink
// named "out" receives, if it has one; the file name, if any, replaces every "@FILE@". keepBuffers keeps
// each buffer as well as the bytes.
PipelineRun RunPipeline(const std::string &description, const std::string &file = "", bool keepBuffers = false);

// A pipeline prerolled in PAUSED for seeks, and the first bytes after each.
class SeekablePipeline {
public:
    explicit SeekablePipeline(const std::string &description);
    ~SeekablePipeline();
    SeekablePipeline(const SeekablePipeline &) = delete;
    SeekablePipeline &operator=(const SeekablePipeline &) = delete;
    bool ok() const { return pipeline_ != nullptr; }
    GstElement *pipeline() const { return pipeline_; }
    GstElement *element(const char *name) const;
    // Seeks (flushing, accurate) to the time of frame `frame` and returns
    // the first bytes prerolled there; empty when nothing is left.
    Bytes SeekAndPreroll(uint64_t frame, uint32_t rate);

private:
    GstElement *pipeline_ = nullptr;
    GstElement *sink_ = nullptr;
};

std::string FileUri(const std::string &path);

// ---- host programs -------------------------------------------------------------

struct HostRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs a host program with the plugin found through GST_PLUGIN_PATH and the
// build tree's registry (and, in a sanitizer build, the sanitizer run-time
// preloaded with leak detection off, as the program is not instrumented).
// stdinPath is its standard input.
HostRun RunGstProgram(const std::vector<std::string> &argv, const std::string &stdinPath = "/dev/null");
// The same with the plugin looked for in pluginDir, on the given registry.
HostRun RunGstProgramWith(const std::vector<std::string> &argv, const std::string &pluginDir,
                          const std::string &registry);
// Runs a shell command line under the same environment.
HostRun RunGstShell(const std::string &command);
// Runs the wdf tool; the status is its exit status.
HostRun RunWdfTool(const std::vector<std::string> &args);
bool HaveWdfTool();
// The host program's full path, or "" when the machine lacks it.
std::string FindProgram(const std::string &name);

// What of the named host programs (on PATH) or GStreamer elements (in the
// registry) the machine lacks, as words for a skipped test; "" when all are
// there.
std::string MissingPrograms(const std::vector<std::string> &names);
std::string MissingElements(const std::vector<std::string> &names);

// Writes bytes to a new file in a folder that lives as long as the test
// program; returns its path.
std::string WriteTempFile(const std::string &name, const Bytes &bytes);

// A canonical PCM WAV file and its data chunk.
Bytes MakeWav(uint16_t channels, uint32_t rate, uint16_t bits, const Bytes &pcm);
bool ReadWavData(const Bytes &wav, uint16_t *pChannels, uint32_t *pRate, uint16_t *pBits, Bytes *pPcm);

// A description of the first difference of two byte strings, "" when equal.
std::string FirstDifference(const Bytes &got, const Bytes &want);

}  // namespace wdfgsttest

#endif
