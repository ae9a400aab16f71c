/*
 * Works out what a WDF file should play as, and runs GStreamer and host programs to get results to
 * hold against that. Expect puts the bytes into a memory file, walks its blocks and reads it
 * through the IOProc, which yields the plain PCM and the PCM with silence in the gaps. The file
 * makers build intact and damaged input from fixed seeds. RunPipeline and SeekablePipeline play
 * inside this process and need GStreamer initialised first, while Spawn starts other programs and
 * catches their output in temporary files. FirstDifference turns a comparison into a text that is
 * empty when both sides agree.
 */
#include "gst_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "block_walk.h"
#include "codec.h"
#include "memory_block.h"
#include "mmio.h"
#include "test_paths.h"
#include "wdf_ioproc.h"
#include "wdf_layout.h"

// POSIX leaves it to the program to declare this. The environments handed to Spawn are built from
// it.
extern char **environ;

namespace wdfgsttest {

namespace {

// The blank pads the code to the four characters a FOURCC has.
constexpr FOURCC kWdfIOProc = mmioFOURCC('W', 'D', 'F', ' ');
// A host program that runs longer than this is stopped and fails.
constexpr auto kHostTimeout = std::chrono::seconds(300);

// Expect calls this each time; the once flag makes repeated and concurrent calls harmless, and the
// IOProc stays installed for the rest of the process.
void InstallIOProc() {
    static std::once_flag once;
    std::call_once(once, [] { mmioInstallIOProc(kWdfIOProc, MMIOENTRY, MMIO_INSTALLPROC); });
}

// Memory files are found by name, so each call gets its own: the process number and a counter, as
// in "gsttest-812-0" and then "gsttest-812-1".
std::string UniqueMemoryName() {
    static std::atomic<unsigned> counter{0};
    return "gsttest-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// The header given to the encoder says 16 bits and 44100 Hz whatever the file will say; the rate a
// reader sees comes from MakeWdfFile. The result is empty when the encoder fails.
Bytes EncodePac2(const Bytes &pcm, uint16_t channels) {
    MMAUDIOHEADER header = wdftest::StreamHeader(channels, 16, 44100);
    MMAUDIOHEADER outHeader{};
    CodecBuffer in{const_cast<BYTE *>(pcm.data()), static_cast<ULONG>(pcm.size()), &header};
    // No output memory is supplied: the encoder provides it, and it goes back through WdfFreeBlock
    // once the bytes are copied.
    CodecBuffer out{nullptr, 0, &outHeader};
    if (WdfEncodePac2Block(&out, &in) != WDF_CODEC_OK) return {};
    Bytes block(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);
    return block;
}

// bits counts for "PACK" blocks only, as EncodePac2 works on 16-bit samples; pass fPac2 with
// 16-bit PCM.
Bytes EncodeKind(const Bytes &pcm, uint16_t channels, uint16_t bits, bool fPac2) {
    return fPac2 ? EncodePac2(pcm, channels) : wdftest::EncodeBlock(pcm, channels, bits);
}

// A file of the kind whose blocks hold the given PCM byte counts; an empty
// block stands where a count is 0.
Bytes MakeKindFile(uint16_t channels, uint32_t rate, uint16_t bits, bool fPac2, const std::vector<size_t> &sizes,
                   uint32_t seed) {
    std::vector<Bytes> blocks;
    for (size_t size : sizes) {
        // The encoders are not asked for an empty block; it is put together by hand as a header
        // with zero counts and no payload.
        if (size == 0) {
            blocks.push_back(wdftest::MakeBlock({"PACK", 0, 0, 0, 0}, {}));
        } else {
            // The seed moves on with each block that has audio, so blocks swapped or repeated by a
            // reader show up as a difference.
            blocks.push_back(EncodeKind(wdftest::MakePcm(bits, channels, size, seed++), channels, bits, fPac2));
        }
    }
    return wdftest::MakeWdfFile(channels, rate, bits, blocks);
}

// A file that cannot be opened reads as an empty text, not as an error.
std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the environment for GStreamer programs: this process's own, with the plugin directory and
// the registry replaced, so that they load the plugin under test and keep their registry apart
// from the user's.
std::vector<std::string> GstEnvironment(const std::string &pluginDir = WDF_GST_PLUGIN_DIR,
                                        const std::string &registry = WDF_GST_HOST_REGISTRY) {
    std::vector<std::string> env;
    for (char **p = environ; *p != nullptr; ++p) {
        // The old entries are left out and not just followed by new ones, since a name that stands
        // twice has no defined winner. The "=" in each prefix keeps longer names such as
        // GST_REGISTRY_FORK.
        const std::string entry(*p);
        // The program's own settings replace these.
        if (entry.rfind("GST_PLUGIN_PATH=", 0) == 0 || entry.rfind("GST_REGISTRY=", 0) == 0 ||
            entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("GST_PLUGIN_PATH=" + pluginDir);
    env.push_back("GST_REGISTRY=" + registry);
    const std::string preload = WDF_GST_PRELOAD;
    if (!preload.empty()) {
        // The GStreamer programs are not instrumented: the sanitizer
        // run-time comes first so that the plugin can be loaded, and leak
        // detection is off, as the programs keep what they allocate.
        env.push_back("LD_PRELOAD=" + preload);
        // The copy loop dropped this variable, so its value is fetched again from this process and
        // kept in front: "verbosity=1" becomes "verbosity=1:detect_leaks=0", where the later
        // option wins.
        const char *asan = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                      "detect_leaks=0");
    }
    return env;
}

// Turns the end of a child into one number, as a shell does: its exit status, or 128 plus the
// signal that ended it. A child stopped at the deadline gives 128 + 9 = 137, and a failing waitpid
// gives -1.
int WaitWithTimeout(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kHostTimeout;
    int status = 0;
    for (;;) {
        // Polled without blocking, because a blocking wait could not keep the deadline.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The blocking wait before this has already collected the killed child, so no zombie
            // stays and status holds the signal for the code below.
            ADD_FAILURE() << "a host program ran longer than " << kHostTimeout.count() << " s and was stopped";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Runs a program to its end and returns its status and both outputs. Output goes to files and not
// to pipes, as nobody reads while WaitWithTimeout polls and a full pipe would block the child.
HostRun Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &stdinPath) {
    HostRun run;
    char outName[] = "/tmp/wdf-gst-out-XXXXXX";
    char errName[] = "/tmp/wdf-gst-err-XXXXXX";
    ::close(::mkstemp(outName));
    ::close(::mkstemp(errName));
    // posix_spawnp wants pointers to writable text, so the strings are copied. The vectors must
    // not change once their pointers are taken.
    std::vector<std::string> args = argv;
    std::vector<char *> cargv;
    for (std::string &a : args) cargv.push_back(a.data());
    // The null pointer ends the list; the environment list needs one as well.
    cargv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char *> cenv;
    for (std::string &e : envCopy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outName, O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errName, O_WRONLY | O_TRUNC, 0);
    pid_t pid = -1;
    // The error comes back as the return value and not in errno, which is why strerror is given
    // spawned below.
    const int spawned = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        run.status = WaitWithTimeout(pid);
    } else {
        run.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    }
    run.out = ReadText(outName);
    // Appended, so that a message about a failed start stays in front.
    run.err += ReadText(errName);
    ::unlink(outName);
    ::unlink(errName);
    return run;
}

// Made on first use and kept until the program ends, so paths from WriteTempFile stay good across
// tests.
const wdftest::TempDir &ProgramTempDir() {
    static const wdftest::TempDir dir;
    return dir;
}

}  // namespace

// ---- expectations ------------------------------------------------------------

bool Expectation::Damaged() const {
    // Only skipped blocks count; a file with empty blocks is not damaged.
    return std::any_of(blocks.begin(), blocks.end(), [](const WalkedBlock &b) { return b.skipped; });
}

// Computes what a file must play as without GStreamer. When it does not open as WDF, the result
// keeps its default values and wdf is not set. readPath is the PCM that plain reads deliver, and
// filled is the same with silence in place of each skipped block.
Expectation Expect(const Bytes &file) {
    InstallIOProc();
    Expectation e;
    const std::string name = UniqueMemoryName();
    wdftest::SetMemFile(name, file);
    MMIOINFO info{};
    info.fccIOProc = kWdfIOProc;
    // The WDF IOProc reads its bytes from the memory storage, so no file on disk is involved.
    info.fccChildIOProc = FOURCC_MEM;
    HMMIO hAudio = mmioOpen(name.c_str(), &info, MMIO_READ);
    if (hAudio == nullptr) {
        mmioMemFileRemove(name.c_str());
        return e;
    }
    e.wdf = true;
    MMAUDIOHEADER header{};
    LONG got = 0;
    mmioGetHeader(hAudio, &header, sizeof header, &got, 0, 0);
    const WAVE_HEADER &wave = header.mmXWAVHeader.WAVEHeader;
    e.channels = wave.usChannels;
    e.rate = wave.ulSamplesPerSec;
    e.bits = wave.usBitsPerSample;

    MMIOINFO storageInfo{};
    storageInfo.fccIOProc = FOURCC_MEM;
    // A second handle on the same bytes, without identification: the block walk needs the raw
    // file, where hAudio gives decoded PCM.
    HMMIO hStorage = mmioOpen(name.c_str(), &storageInfo, MMIO_READ | MMIO_NOIDENTIFY);
    WdfBlockWalk walk;
    uint64_t delivered = 0;
    if (hStorage != nullptr && WdfBeginBlockWalk(&walk, hStorage, &header) == MMIO_SUCCESS) {
        WdfBlockRecord record;
        while (WdfNextBlock(&walk, &record) == 1) {
            WalkedBlock b;
            b.offset = record.ullOffset;
            b.bytesInFile = record.ullBytesInFile;
            b.delivered = record.ulDeliveredBytes;
            b.gap = record.ullGapBytes;
            // Only these two kinds leave a gap to fill; an empty block is noted apart and is no
            // damage.
            b.skipped = record.kind == WDF_KIND_REJECTED || record.kind == WDF_KIND_TRUNCATED;
            b.empty = record.kind == WDF_KIND_EMPTY;
            delivered += b.delivered;
            e.blocks.push_back(b);
        }
    }
    if (hStorage != nullptr) mmioClose(hStorage, 0);

    // The read path stops at each block it cannot deliver and goes on with
    // the next read: it is read until it has delivered what the walk counts.
    std::vector<char> buffer(1 << 20);
    // The limit on calls keeps the loop finite when reads return 0, which does not end it: five
    // blocks allow 18 calls. A negative result does end it.
    for (size_t calls = 0; e.readPath.size() < delivered && calls < 2 * e.blocks.size() + 8; ++calls) {
        const LONG n = mmioRead(hAudio, buffer.data(), static_cast<LONG>(buffer.size()));
        if (n < 0) break;
        e.readPath.insert(e.readPath.end(), buffer.begin(), buffer.begin() + n);
    }
    mmioClose(hAudio, 0);
    // The name goes away only after both handles on it are closed.
    mmioMemFileRemove(name.c_str());

    // 8-bit PCM is unsigned with its middle at 0x80, while 16-bit PCM is signed with its middle at
    // 0.
    const uint8_t silence = e.bits == 8 ? 0x80 : 0x00;
    size_t at = 0;
    for (const WalkedBlock &b : e.blocks) {
        // Bounded by what was really read: if the reads gave less than the walk counted, the copy
        // stops there and does not run past the end of readPath.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(b.delivered, e.readPath.size() - at));
        e.filled.insert(e.filled.end(), e.readPath.begin() + static_cast<std::ptrdiff_t>(at),
                        e.readPath.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        // If the second of five 4096-byte blocks is skipped and delivers nothing, readPath holds
        // 16384 bytes, and filled has the gap after the first 4096 of them.
        if (b.skipped) e.filled.insert(e.filled.end(), static_cast<size_t>(b.gap), silence);
    }
    return e;
}

// ---- test files ------------------------------------------------------------------

std::vector<TestFile> CleanTestFiles() {
    // Each list gives the PCM bytes per block. Most files end in a shorter block, and some have an
    // empty one in the middle: "pack8_mono" holds 2048 + 2048 + 1000 = 5096 bytes, and its empty
    // block must neither add to that nor end the reading.
    return {
        {"pack8_mono", MakeKindFile(1, 22050, 8, false, {2048, 2048, 0, 1000}, 11)},
        {"pack8_stereo", MakeKindFile(2, 11025, 8, false, {4096, 4096, 2000}, 12)},
        {"pack16_mono", MakeKindFile(1, 32000, 16, false, {4096, 0, 4096, 1040}, 13)},
        {"pack16_stereo", MakeKindFile(2, 44100, 16, false, {4096, 4096, 4096, 96}, 14)},
        {"pac2_mono", MakeKindFile(1, 8000, 16, true, {4096, 4096, 2048}, 15)},
        {"pac2_stereo", MakeKindFile(2, 48000, 16, true, {4096, 0, 4096, 512}, 16)},
        {"header_only", wdftest::MakeWdfFile(2, 44100, 16, {})},
    };
}

std::vector<TestFile> DamagedTestFiles() {
    std::vector<TestFile> files;
    // Five blocks of 1024 frames each, seeded from seed to seed + 4. The calls below are ten seeds
    // apart, so no two of these files share their PCM.
    auto stereo = [](uint32_t seed) {
        std::vector<Bytes> blocks;
        for (int i = 0; i < 5; ++i) {
            blocks.push_back(wdftest::EncodeBlock(wdftest::MakePcm(16, 2, 4096, seed + static_cast<uint32_t>(i)), 2, 16));
        }
        return blocks;
    };
    {
        std::vector<Bytes> blocks = stereo(21);
        std::memcpy(blocks[1].data(), "XXXX", 4);  // a marker 16-bit audio does not have
        files.push_back({"rejected_marker", wdftest::MakeWdfFile(2, 44100, 16, blocks)});
    }
    {
        std::vector<Bytes> blocks = stereo(31);
        // Codes without their direction bytes: the payload is too short.
        const uint32_t codes = wdftest::GetLe32At(blocks[2], 8) + wdftest::GetLe32At(blocks[2], 12);
        // The sum of the two counts stays the same, so the block still covers its old bytes and
        // the next one is found behind it. Counts of 1024 and 256 would turn into 1280 and 0.
        wdftest::PutLe32At(blocks[2], 8, codes);
        wdftest::PutLe32At(blocks[2], 12, 0);
        files.push_back({"short_payload", wdftest::MakeWdfFile(2, 44100, 16, blocks)});
    }
    {
        Bytes file = wdftest::MakeWdfFile(2, 44100, 16, stereo(41));
        file.resize(file.size() - 700);  // the last block cut short
        files.push_back({"truncated_block", file});
    }
    {
        Bytes file = wdftest::MakeWdfFile(2, 44100, 16, stereo(51));
        const Bytes next = wdftest::EncodeBlock(wdftest::MakePcm(16, 2, 4096, 56), 2, 16);
        // Ten bytes hold the marker and stop two bytes into the count at offset 8. The five blocks
        // before them stay whole.
        file.insert(file.end(), next.begin(), next.begin() + 10);  // ends inside a block header
        files.push_back({"partial_header", file});
    }
    {
        std::vector<Bytes> blocks = stereo(61);
        // 0x40000000 is 1073741824 codes. A reader that reserves memory by the header alone would
        // ask for far more than the file holds.
        Bytes huge = wdftest::MakeBlock({"PACK", 0, 0, 0x40000000, 0}, wdftest::MakeRandomBytes(300, 62));
        blocks.push_back(huge);  // claims a gigabyte, holds 300 bytes
        files.push_back({"huge_claim", wdftest::MakeWdfFile(2, 44100, 16, blocks)});
    }
    {
        std::vector<Bytes> blocks;
        for (int i = 0; i < 4; ++i) {
            blocks.push_back(wdftest::EncodeBlock(wdftest::MakePcm(8, 1, 2048, 71 + static_cast<uint32_t>(i)), 1, 8));
        }
        // The damage sits on the first and the last block, so the time line has to begin and end
        // with a gap.
        std::memcpy(blocks[0].data(), "PAC2", 4);  // 8-bit audio has "PACK" blocks only
        std::memcpy(blocks[3].data(), "ABCD", 4);
        files.push_back({"mono8_rejected", wdftest::MakeWdfFile(1, 22050, 8, blocks)});
    }
    return files;
}

// The order matters: the tag test in dec_test.cpp takes the first entry.
std::vector<TestFile> SampleFiles() {
    std::vector<TestFile> files;
    for (const char *name : {"tones", "melody8"}) {
        files.push_back({name, wdftest::ReadHostFile(std::string(WDF_SOURCE_DIR) + "/samples/" + name + ".wdf")});
    }
    return files;
}

// Blocks 4, 9, 14 and so on are "PAC2". Each block is made from 1024 frames, so a caller can name
// the frame a block starts at, such as 10240 for block 10.
Bytes LongStereoFile(size_t blocks, uint32_t seed) {
    std::vector<Bytes> encoded;
    for (size_t i = 0; i < blocks; ++i) {
        const Bytes pcm = wdftest::MakePcm(16, 2, 4096, seed + static_cast<uint32_t>(i));
        // Every fifth block a "PAC2" one, so seeks meet both kinds.
        encoded.push_back(i % 5 == 4 ? EncodePac2(pcm, 2) : wdftest::EncodeBlock(pcm, 2, 16));
    }
    return wdftest::MakeWdfFile(2, 44100, 16, encoded);
}

// ---- pipelines -------------------------------------------------------------------

PipelineRun::PipelineRun(PipelineRun &&other) noexcept
    : eos(other.eos),
      error(std::move(other.error)),
      warnings(std::move(other.warnings)),
      data(std::move(other.data)),
      buffers(std::move(other.buffers)),
      caps(other.caps) {
    // A moved-from vector may hold anything, so it is emptied here. Buffers or caps left in other
    // would be released by both destructors.
    other.buffers.clear();
    other.caps = nullptr;
}

// Gives up the references that RunPipeline took: one for each kept buffer and one for the copied
// caps.
PipelineRun::~PipelineRun() {
    for (GstBuffer *b : buffers) gst_buffer_unref(b);
    if (caps != nullptr) gst_caps_unref(caps);
}

namespace {

// Replaces each "@FILE@" (six characters) and searches again from the start, so the path must not
// contain that mark itself.
std::string Substitute(std::string text, const std::string &file) {
    for (size_t at; (at = text.find("@FILE@")) != std::string::npos;) text.replace(at, 6, file);
    return text;
}

// Call it for errors and warnings only, as whatever is not an error is parsed as a warning. The
// debug text follows in brackets when there is one.
std::string MessageText(GstMessage *message) {
    GError *error = nullptr;
    gchar *debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, &debug);
    } else {
        gst_message_parse_warning(message, &error, &debug);
    }
    std::string text = error != nullptr ? error->message : "";
    if (debug != nullptr) text += std::string(" (") + debug + ")";
    if (error != nullptr) g_error_free(error);
    g_free(debug);
    return text;
}

// Takes the bus's messages, waiting up to `wait` for the first; true once
// an error or the end was met.
bool DrainBus(GstBus *bus, PipelineRun *pRun, GstClockTime wait = 0) {
    bool fEnded = false;
    while (GstMessage *message = gst_bus_timed_pop(bus, wait)) {
        // Only the first pop may wait; what is queued behind it is taken at once.
        wait = 0;
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_ERROR:
                // The first error is kept, as later ones are often just its consequences in other
                // elements.
                if (pRun->error.empty()) pRun->error = MessageText(message);
                fEnded = true;
                break;
            case GST_MESSAGE_WARNING: pRun->warnings.push_back(MessageText(message)); break;
            case GST_MESSAGE_EOS:
                pRun->eos = true;
                fEnded = true;
                break;
            default: break;
        }
        gst_message_unref(message);
    }
    return fEnded;
}

}  // namespace

// Plays a pipeline to its end or first error. With an appsink named "out" its data is collected;
// without one only the bus is watched.
PipelineRun RunPipeline(const std::string &description, const std::string &file, bool keepBuffers) {
    PipelineRun run;
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(Substitute(description, file).c_str(), &error);
    // gst_parse_launch can return a pipeline and an error together, so both are checked, and a
    // half-built pipeline counts as a failure.
    if (pipeline == nullptr || error != nullptr) {
        run.error = std::string("cannot build the pipeline: ") + (error != nullptr ? error->message : "?");
        if (error != nullptr) g_error_free(error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return run;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    // Without this the sink would hand out audio at playing speed.
    if (sink != nullptr) g_object_set(sink, "sync", FALSE, nullptr);
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool fEnded = false;
    while (!fEnded) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the pipeline did not end: " << description;
            break;
        }
        if (sink == nullptr) {
            // No appsink: the bus says when it ends.
            fEnded = DrainBus(bus, &run, 20 * GST_MSECOND);
            continue;
        }
        // Samples are taken first, and the bus is looked at only when none came within 20 ms. That
        // way audio already queued is collected before an end or an error stops the loop.
        GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND);
        if (sample != nullptr) {
            GstBuffer *buffer = gst_sample_get_buffer(sample);
            if (run.caps == nullptr && gst_sample_get_caps(sample) != nullptr) {
                // The sample owns its caps and its buffer, so the caps are copied, and a kept
                // buffer gets a reference, before the sample is released.
                run.caps = gst_caps_copy(gst_sample_get_caps(sample));
            }
            GstMapInfo map;
            if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                run.data.insert(run.data.end(), map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
                if (keepBuffers) run.buffers.push_back(gst_buffer_ref(buffer));
            }
            gst_sample_unref(sample);
            continue;
        }
        // appsink reports its end only when no sample is left in it, so nothing is cut off.
        fEnded = DrainBus(bus, &run) || gst_app_sink_is_eos(GST_APP_SINK(sink));
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    DrainBus(bus, &run);
    if (sink != nullptr && gst_app_sink_is_eos(GST_APP_SINK(sink))) run.eos = true;
    gst_object_unref(bus);
    // gst_bin_get_by_name gave out a reference of its own, apart from the one the pipeline holds.
    if (sink != nullptr) gst_object_unref(sink);
    gst_object_unref(pipeline);
    return run;
}

// Builds the pipeline and brings it to PAUSED, where the sink holds its first buffer and
// SeekAndPreroll can be called. The description must name its appsink "out".
SeekablePipeline::SeekablePipeline(const std::string &description) {
    GError *error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        ADD_FAILURE() << "cannot build the pipeline: " << error->message;
        g_error_free(error);
        if (pipeline_ != nullptr) gst_object_unref(pipeline_);
        // Null marks a pipeline that was not built, and the destructor then has nothing to do.
        pipeline_ = nullptr;
        return;
    }
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    g_object_set(sink_, "sync", FALSE, nullptr);
    gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    // The change to PAUSED goes on in other threads, so this waits up to 30 s for it. A timeout
    // counts as a failure too.
    if (gst_element_get_state(pipeline_, nullptr, nullptr, 30 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) {
        ADD_FAILURE() << "the pipeline does not preroll: " << description;
    }
}

SeekablePipeline::~SeekablePipeline() {
    if (pipeline_ == nullptr) return;
    // An element must be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
}

// The caller owns the reference returned and must release it; the result is null when no element
// has the name.
GstElement *SeekablePipeline::element(const char *name) const { return gst_bin_get_by_name(GST_BIN(pipeline_), name); }

// Seeks to a frame and returns the bytes of the first buffer the sink gets from there. The result
// is empty when no buffer arrives, so callers should check for that.
Bytes SeekablePipeline::SeekAndPreroll(uint64_t frame, uint32_t rate) {
    // Rounded to the nearest nanosecond, as the time stamps in dec_test.cpp are: frame 1024 at
    // 44100 Hz becomes 23219955.
    const GstClockTime time = gst_util_uint64_scale_round(frame, GST_SECOND, rate);
    // The flush drops the buffer held from before and makes the sink preroll again; the accurate
    // flag asks for this very frame and not for a handy point near it.
    EXPECT_TRUE(gst_element_seek_simple(pipeline_, GST_FORMAT_TIME,
                                        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                        static_cast<gint64>(time)))
        << "seek to frame " << frame;
    // The seek returns before the new preroll is there, so this waits until the pipeline has
    // settled again.
    gst_element_get_state(pipeline_, nullptr, nullptr, 30 * GST_SECOND);
    Bytes first;
    GstSample *sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink_), 10 * GST_SECOND);
    if (sample == nullptr) return first;
    GstMapInfo map;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        first.assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return first;
}

// Gives an empty text when the path cannot be turned into a URI.
std::string FileUri(const std::string &path) {
    gchar *uri = gst_filename_to_uri(path.c_str(), nullptr);
    std::string text = uri != nullptr ? uri : "";
    g_free(uri);
    return text;
}

// ---- host programs ---------------------------------------------------------------

HostRun RunGstProgram(const std::vector<std::string> &argv, const std::string &stdinPath) {
    return Spawn(argv, GstEnvironment(), stdinPath);
}

HostRun RunGstProgramWith(const std::vector<std::string> &argv, const std::string &pluginDir,
                          const std::string &registry) {
    return Spawn(argv, GstEnvironment(pluginDir, registry), "/dev/null");
}

// The shell reads the command, so pipes and redirections work and the caller has to quote its
// paths.
HostRun RunGstShell(const std::string &command) { return Spawn({"/bin/sh", "-c", command}, GstEnvironment(), "/dev/null"); }

// Ask this before RunWdfTool, which uses the path unchecked.
bool HaveWdfTool() { return std::string(WDF_TOOL_PATH).size() > 0; }

HostRun RunWdfTool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{WDF_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The tool gets this process's environment as it is, without the plugin settings and the
    // preload meant for GStreamer programs.
    std::vector<std::string> env;
    for (char **p = environ; *p != nullptr; ++p) env.emplace_back(*p);
    return Spawn(argv, env, "/dev/null");
}

// Searches PATH in order, as a shell would, and returns the first executable match or an empty
// text.
std::string FindProgram(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// An empty result means that nothing is missing; otherwise the text is ready to be the reason for
// a skipped test. MissingElements works the same way.
std::string MissingPrograms(const std::vector<std::string> &names) {
    std::string missing;
    for (const std::string &name : names) {
        if (FindProgram(name).empty()) missing += (missing.empty() ? "" : ", ") + name;
    }
    return missing.empty() ? "" : "the host lacks " + missing + " (run scripts/setup.sh)";
}

std::string MissingElements(const std::vector<std::string> &names) {
    std::string missing;
    for (const std::string &name : names) {
        GstElementFactory *factory = gst_element_factory_find(name.c_str());
        if (factory == nullptr) {
            missing += (missing.empty() ? "" : ", ") + name;
        } else {
            // A factory that was found comes with a reference, which is given back as only its
            // presence matters.
            gst_object_unref(factory);
        }
    }
    return missing.empty() ? "" : "GStreamer lacks the element(s) " + missing + " (run scripts/setup.sh)";
}

// The counter stands in front, so the same name can be used again and the extension stays:
// "0-source.wav", then "1-source.wav".
std::string WriteTempFile(const std::string &name, const Bytes &bytes) {
    static std::atomic<unsigned> counter{0};
    const std::string path = ProgramTempDir().file(std::to_string(counter.fetch_add(1)) + "-" + name);
    wdftest::WriteHostFile(path, bytes);
    return path;
}

Bytes MakeWav(uint16_t channels, uint32_t rate, uint16_t bits, const Bytes &pcm) {
    // Starts as zeros, so the upper bytes of the 16-bit fields that are set by a single byte below
    // are already right. Channels and the frame size must therefore stay below 256.
    Bytes wav(44, 0);
    auto put4 = [&](size_t at, const char *text) { std::memcpy(wav.data() + at, text, 4); };
    put4(0, "RIFF");
    // Counts all that follows this field: 36 bytes of header and the PCM, so 40004 bytes of PCM
    // give 40040.
    wdftest::PutLe32At(wav, 4, static_cast<uint32_t>(36 + pcm.size()));
    put4(8, "WAVE");
    put4(12, "fmt ");
    wdftest::PutLe32At(wav, 16, 16);
    // Format tag 1 is plain PCM.
    wav[20] = 1;
    wav[22] = static_cast<uint8_t>(channels);
    wdftest::PutLe32At(wav, 24, rate);
    // Bytes per second: 44100 Hz in 16-bit stereo gives 176400, with 4 bytes per frame in the
    // field after it.
    wdftest::PutLe32At(wav, 28, rate * channels * bits / 8);
    wav[32] = static_cast<uint8_t>(channels * bits / 8);
    wav[34] = static_cast<uint8_t>(bits);
    put4(36, "data");
    wdftest::PutLe32At(wav, 40, static_cast<uint32_t>(pcm.size()));
    wav.insert(wav.end(), pcm.begin(), pcm.end());
    return wav;
}

// Walks the chunks and skips those it does not know. True needs a format chunk before the data
// chunk; on false some of the outputs may already be set.
bool ReadWavData(const Bytes &wav, uint16_t *pChannels, uint32_t *pRate, uint16_t *pBits, Bytes *pPcm) {
    if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0) {
        return false;
    }
    bool fFormat = false;
    for (size_t at = 12; at + 8 <= wav.size();) {
        const uint32_t size = wdftest::GetLe32At(wav, at + 4);
        const size_t body = at + 8;
        if (std::memcmp(wav.data() + at, "fmt ", 4) == 0 && body + 16 <= wav.size()) {
            *pChannels = wdftest::GetLe16At(wav, body + 2);
            *pRate = wdftest::GetLe32At(wav, body + 4);
            *pBits = wdftest::GetLe16At(wav, body + 14);
            fFormat = true;
        } else if (std::memcmp(wav.data() + at, "data", 4) == 0) {
            // A size that claims more than the file holds is cut to the end of the file, so a
            // header written before the length was known can still be read.
            const size_t end = std::min<size_t>(wav.size(), body + size);
            pPcm->assign(wav.begin() + static_cast<std::ptrdiff_t>(body), wav.begin() + static_cast<std::ptrdiff_t>(end));
            return fFormat;
        }
        // Chunks start at even distances: one at 12 with 5 bytes of content is followed by the
        // next at 12 + 8 + 5 + 1 = 26.
        at = body + size + (size & 1);
    }
    return false;
}

// Lets tests compare with "" and fail with one readable line where whole buffers would be printed.
// Contents are checked before lengths: {1, 2, 3} against {1, 9} reports byte 1 of 2, got 2, want
// 9, and the lengths are reported only when the common part agrees.
std::string FirstDifference(const Bytes &got, const Bytes &want) {
    const size_t common = std::min(got.size(), want.size());
    for (size_t i = 0; i < common; ++i) {
        if (got[i] != want[i]) {
            return "first difference at byte " + std::to_string(i) + " of " + std::to_string(want.size()) + " (got " +
                   std::to_string(got[i]) + ", want " + std::to_string(want[i]) + ")";
        }
    }
    if (got.size() != want.size()) {
        return std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) + " are expected";
    }
    return "";
}

}  // namespace wdfgsttest
