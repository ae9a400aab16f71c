// The host's GStreamer programs on the built plugin, as a user runs them:
// decodebin gives the PCM of `wdf decode` (and, for damaged files, the
// time line with silence in the skipped blocks' places), gst-discoverer
// the duration of `wdf info`, gst-play plays to the end, playbin seeks to
// the frame, recordings equal `wdf encode`'s files, a pipe plays, and the
// plugin installs into the GStreamer plugin folder under the prefix.
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>

#include "gst_support.h"
#include "test_paths.h"

namespace wdfgsttest {
namespace {

// Drives separate host processes and judges them by exit status, printed text and the files they
// leave behind. A typical test checks with the REQUIRE macros that the programs and elements
// exist, writes its input to a temporary file, runs a GStreamer program on it, asserts the exit
// status and only then reads the output back. The reference is the in-process result of Expect,
// the wdf tool's output for the same input, or a bundled sample. FirstDifference turns a byte
// mismatch into text, so comparing it with "" shows where the two part.
std::vector<TestFile> AllTestFiles() {
    std::vector<TestFile> files = SampleFiles();
    for (auto &list : {CleanTestFiles(), DamagedTestFiles()}) files.insert(files.end(), list.begin(), list.end());
    return files;
}

// Zeros and an empty pcm are what remains of a field that ReadWavData does not fill.
struct Wav {
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    Bytes pcm;
};

Wav ReadWav(const std::string &path) {
    Wav wav;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns a Wav. After a failure the caller still gets the
    // struct and goes on to its own comparisons.
    EXPECT_TRUE(ReadWavData(wdftest::ReadHostFile(path), &wav.channels, &wav.rate, &wav.bits, &wav.pcm)) << path;
    return wav;
}

// Skips the test, saying why, when the tool, a host program or a
// GStreamer element it runs is missing.
#define REQUIRE_HOST(programs, elements)                                                          \
    do {                                                                                          \
        const std::string missing = MissingPrograms(programs) + MissingElements(elements);        \
        if (!missing.empty()) GTEST_SKIP() << missing;                                            \
    } while (false)
// GTEST_SKIP returns from the function it stands in, so this must be used in the test body itself,
// before any work. The do/while wrapper makes it one statement that takes a semicolon.
#define REQUIRE_TOOL()                                                                            \
    do {                                                                                          \
        if (!HaveWdfTool()) GTEST_SKIP() << "the wdf tool is not built (WDF_BUILD_TOOLS=OFF)";    \
    } while (false)

using Names = std::vector<std::string>;

TEST(HostDecode, DecodebinGivesWhatWdfDecodeGives) {
    REQUIRE_TOOL();
    // The second list needs its own parentheses: the preprocessor splits macro arguments at
    // commas, and braces do not protect them. A list of one name has no comma and can go bare.
    REQUIRE_HOST(Names{"gst-launch-1.0"}, (Names{"decodebin", "audioconvert", "wavenc"}));
    for (const TestFile &file : AllTestFiles()) {
        SCOPED_TRACE(file.name);
        const Expectation e = Expect(file.bytes);
        const std::string path = WriteTempFile(file.name + ".wdf", file.bytes);
        // Each word is its own argument and no shell is involved, so the "!" links and the path
        // need no quoting.
        const HostRun gst = RunGstProgram({"gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "decodebin", "!",
                                           "audioconvert", "!", "wavenc", "!", "filesink", "location=" + path + ".gst.wav"});
        // An ASSERT leaves the whole test, so the files after a failing one are not tried; an
        // EXPECT lets the loop go on.
        ASSERT_EQ(gst.status, 0) << gst.out << gst.err;
        const Wav got = ReadWav(path + ".gst.wav");
        EXPECT_EQ(got.channels, e.channels);
        EXPECT_EQ(got.rate, e.rate);
        EXPECT_EQ(got.bits, e.bits);
        const HostRun tool = RunWdfTool({"decode", "-q", path, "-o", path + ".tool.wav"});
        if (e.Damaged()) {
            // The tool leaves skipped blocks out; the time line keeps their place.
            EXPECT_EQ(tool.status, 1) << tool.err;
            // The two references differ just by the gaps. If a skipped block has a gap of 1024
            // frames of 16-bit stereo, e.filled holds 1024 * 4 = 4096 bytes of silence there that
            // e.readPath lacks, and what follows sits that much later.
            EXPECT_EQ(FirstDifference(ReadWav(path + ".tool.wav").pcm, e.readPath), "");
            EXPECT_EQ(FirstDifference(got.pcm, e.filled), "");
        } else {
            ASSERT_EQ(tool.status, 0) << tool.err;
            EXPECT_EQ(FirstDifference(got.pcm, ReadWav(path + ".tool.wav").pcm), "");
        }
    }
}

TEST(HostDecode, APipePlaysFromStartToEnd) {
    REQUIRE_HOST(Names{"gst-launch-1.0"}, (Names{"decodebin", "wavenc"}));
    for (const TestFile &file : AllTestFiles()) {
        SCOPED_TRACE(file.name);
        const Expectation e = Expect(file.bytes);
        const std::string path = WriteTempFile(file.name + ".wdf", file.bytes);
        // cat turns standard input into a real pipe, which cannot seek, unlike the filesrc of the
        // test above. The decoder therefore has to get through damaged files as well by reading
        // forwards only. The single quotes keep the shell from splitting the paths.
        const HostRun gst = RunGstShell("cat '" + path + "' | gst-launch-1.0 -q fdsrc fd=0 ! decodebin ! wavenc ! filesink location='" +
                                        path + ".pipe.wav'");
        ASSERT_EQ(gst.status, 0) << gst.out << gst.err;
        EXPECT_EQ(FirstDifference(ReadWav(path + ".pipe.wav").pcm, e.filled), "");
    }
}

// "Duration: 0:00:03.000000000" as nanoseconds.
bool DiscoveredDuration(const std::string &out, uint64_t *pNs) {
    const std::string label = "Duration: ";
    const size_t at = out.find(label);
    unsigned hours = 0, minutes = 0, seconds = 0;
    unsigned long long ns = 0;
    int used = 0;
    // The npos test comes first, so that no pointer is built from a missing label. %n stores the
    // characters consumed and does not count towards the 4 results. Exactly 17 characters means
    // one hour digit and all nine decimals (1+1+2+1+2+1+9); without that check ".5" would pass as
    // 5 nanoseconds instead of half a second.
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at + label.size(), "%u:%2u:%2u.%9llu%n", &hours, &minutes, &seconds, &ns, &used) != 4 ||
        used != 17) {
        return false;
    }
    *pNs = ((uint64_t{hours} * 60 + minutes) * 60 + seconds) * 1000000000ULL + ns;
    // For "0:01:02.500000000" the sum is (0 * 60 + 1) * 60 + 2 = 62 seconds, stored as
    // 62500000000. On the false return above, *pNs is left as it was.
    return true;
}

// The number behind "key": in a line of JSON.
bool JsonNumber(const std::string &json, const std::string &key, double *pValue) {
    // The opening quote is part of the search, so "rate" does not match inside a longer key that
    // merely ends in rate. The first match in the text wins, whatever its nesting.
    const std::string quoted = "\"" + key + "\":";
    const size_t at = json.find(quoted);
    if (at == std::string::npos) return false;
    char *end = nullptr;
    *pValue = std::strtod(json.c_str() + at + quoted.size(), &end);
    // strtod leaves end at its start when it finds no number, so a string or null value gives
    // false.
    return end != json.c_str() + at + quoted.size();
}

TEST(HostDiscoverer, ReportsTheDurationOfWdfInfoAndSeekable) {
    REQUIRE_TOOL();
    REQUIRE_HOST(Names{"gst-discoverer-1.0"}, Names{"uridecodebin"});
    std::vector<TestFile> files = SampleFiles();
    for (const TestFile &file : CleanTestFiles()) {
        if (file.name != "header_only") files.push_back(file);
    }
    for (const TestFile &file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = WriteTempFile(file.name + ".wdf", file.bytes);
        const HostRun info = RunWdfTool({"info", "--json", path});
        ASSERT_EQ(info.status, 0) << info.err;
        double rateValue = 0, framesValue = 0, seconds = 0;
        ASSERT_TRUE(JsonNumber(info.out, "rate", &rateValue) && JsonNumber(info.out, "frames", &framesValue) &&
                    JsonNumber(info.out, "duration", &seconds))
            << info.out;
        // The values came through a double, which holds whole numbers exactly up to 2^53.
        const auto rate = static_cast<uint64_t>(rateValue), frames = static_cast<uint64_t>(framesValue);

        const HostRun discoverer = RunGstProgram({"gst-discoverer-1.0", path});
        ASSERT_EQ(discoverer.status, 0) << discoverer.out << discoverer.err;
        uint64_t ns = 0;
        ASSERT_TRUE(DiscoveredDuration(discoverer.out, &ns)) << discoverer.out;
        // Equality to the nanosecond works because the expected time is computed from whole frames
        // with GStreamer's own rounding: 132300 frames at 44100 Hz give 3000000000. The tool's
        // duration is decimal text, so the next check allows a microsecond.
        EXPECT_EQ(ns, GST_FRAMES_TO_CLOCK_TIME(frames, rate));
        EXPECT_NEAR(static_cast<double>(ns) / 1e9, seconds, 1e-6);
        EXPECT_NE(discoverer.out.find("Seekable: yes"), std::string::npos) << discoverer.out;
    }
}

TEST(HostPlay, GstPlayPlaysToTheEnd) {
    REQUIRE_HOST(Names{"gst-play-1.0"}, (Names{"playbin", "fakesink"}));
    for (const char *name : {"tones", "melody8"}) {
        SCOPED_TRACE(name);
        // fakesink takes the place of an audio device, and without interactive mode the program
        // does not wait for keys.
        const HostRun play = RunGstProgram({"gst-play-1.0", "--no-interactive", "--audiosink=fakesink",
                                            std::string(WDF_SOURCE_DIR) + "/samples/" + name + ".wdf"});
        EXPECT_EQ(play.status, 0) << play.out << play.err;
        EXPECT_NE(play.out.find("Reached end of play list"), std::string::npos) << play.out << play.err;
        EXPECT_EQ(play.out.find("ERROR"), std::string::npos) << play.out;
    }
}

TEST(HostPlay, PlaybinSeeksToTheFrame) {
    REQUIRE_TOOL();
    REQUIRE_HOST(Names{}, (Names{"playbin", "appsink"}));
    if (std::string(WDF_GST_PYTHON).empty()) GTEST_SKIP() << "no Python with GStreamer's bindings (python3-gst-1.0)";
    // 60 blocks of 1024 frames make 61440 frames, numbered 0 to 61439.
    const Bytes file = LongStereoFile(60, 21);
    const std::string path = WriteTempFile("playbin.wdf", file);
    ASSERT_EQ(RunWdfTool({"decode", "-q", path, "-o", path + ".wav"}).status, 0);
    // The targets include both sides of the first block boundary (1023 and 1024), places inside
    // later blocks and the very last frame, then a jump back to 2048, the start of the third
    // block. The tool's WAV is handed over as the reference.
    const HostRun run = RunGstProgram({WDF_GST_PYTHON, WDF_GST_PLAYBIN_SCRIPT, path, path + ".wav", "0", "1", "1023",
                                       "1024", "30000", "45677", "61439", "2048"});
    // Status 77 counts as a skip, with the script's output as the reason.
    if (run.status == 77) GTEST_SKIP() << run.out;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The count is tied to the number of frames passed above; adding a target means changing this
    // text too.
    EXPECT_NE(run.out.find("8 of 8 seeks land on their frame"), std::string::npos) << run.out;
}

TEST(HostRecord, AudiotestsrcRecordsWhatWdfEncodeWrites) {
    REQUIRE_TOOL();
    REQUIRE_HOST(Names{"gst-launch-1.0"}, (Names{"audiotestsrc", "wavenc"}));
    struct Row {
        const char *name;
        const char *caps;
        // num-buffers ends the stream, without which the recording would never finish. The source
        // runs twice, once per recording, so its settings must produce the same samples each time.
        const char *source;  // audiotestsrc settings, the same for both recordings
        unsigned blockBytes, quality;
    };
    const Row rows[] = {
        {"stereo16", "audio/x-raw,format=S16LE,rate=44100,channels=2", "num-buffers=37 samplesperbuffer=999", 4096, 0},
        {"mono16_search", "audio/x-raw,format=S16LE,rate=22050,channels=1", "num-buffers=11 wave=saw freq=300", 1024, 2},
        {"mono8", "audio/x-raw,format=U8,rate=8000,channels=1", "num-buffers=9 wave=square samplesperbuffer=333", 512, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The empty file only serves to get a path in the temporary folder; the outputs add their
        // own endings to it.
        const std::string base = WriteTempFile(std::string(row.name) + ".none", {});
        std::string source = std::string("audiotestsrc ") + row.source + " ! " + row.caps;
        const HostRun wdf = RunGstShell("gst-launch-1.0 -q " + source + " ! wdfenc block-bytes=" +
                                        std::to_string(row.blockBytes) + " quality=" + std::to_string(row.quality) +
                                        " ! filesink location=" + base + ".gst.wdf");
        ASSERT_EQ(wdf.status, 0) << wdf.err;
        const HostRun wav = RunGstShell("gst-launch-1.0 -q " + source + " ! wavenc ! filesink location=" + base + ".wav");
        ASSERT_EQ(wav.status, 0) << wav.err;
        const HostRun tool = RunWdfTool({"encode", "-q", "--block-bytes", std::to_string(row.blockBytes), "--quality",
                                         std::to_string(row.quality), base + ".wav", "-o", base + ".tool.wdf"});
        ASSERT_EQ(tool.status, 0) << tool.err;
        // Whole files are compared, header included, so block size and quality must reach both
        // encoders alike.
        EXPECT_EQ(FirstDifference(wdftest::ReadHostFile(base + ".gst.wdf"), wdftest::ReadHostFile(base + ".tool.wdf")), "");
    }
}

TEST(HostRecord, WavparseRecordsTheSamplesAsWdfEncodeDid) {
    REQUIRE_HOST(Names{"gst-launch-1.0"}, Names{"wavparse"});
    // The bundled WDF samples are `wdf encode`'s files of the WAV samples.
    for (const char *name : {"tones", "melody8"}) {
        SCOPED_TRACE(name);
        const std::string samples = std::string(WDF_SOURCE_DIR) + "/samples/";
        const std::string out = WriteTempFile(std::string(name) + ".none", {}) + ".wdf";
        // wdfenc gets no settings here, so its defaults must keep producing the bundled files;
        // changing a default means encoding the samples again.
        const HostRun run = RunGstProgram({"gst-launch-1.0", "-q", "filesrc", "location=" + samples + name + ".wav", "!",
                                           "wavparse", "!", "wdfenc", "!", "filesink", "location=" + out});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(FirstDifference(wdftest::ReadHostFile(out), wdftest::ReadHostFile(samples + name + ".wdf")), "");
    }
}

TEST(HostRecord, ARecordingOnAPipeReadsWithItsSizesAsNotes) {
    REQUIRE_TOOL();
    REQUIRE_HOST(Names{"gst-launch-1.0"}, (Names{"wavparse", "fdsink"}));
    const std::string samples = std::string(WDF_SOURCE_DIR) + "/samples/";
    const std::string out = WriteTempFile("piped.none", {}) + ".wdf";
    // The cat matters: redirecting straight to a file would give fdsink a descriptor that can
    // seek.
    const HostRun run = RunGstShell("gst-launch-1.0 -q filesrc location=" + samples +
                                    "tones.wav ! wavparse ! wdfenc ! fdsink fd=1 | cat > " + out);
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes piped = wdftest::ReadHostFile(out);
    const Bytes sample = wdftest::ReadHostFile(samples + "tones.wdf");
    // Must stay ahead of the std::equal below, which takes no end for the sample and would read
    // past it if the recording were longer.
    ASSERT_EQ(piped.size(), sample.size());
    EXPECT_EQ(wdftest::GetLe32At(piped, 40), 0U) << "a pipe cannot take the header's sizes back";
    EXPECT_TRUE(std::equal(piped.begin() + 44, piped.end(), sample.begin() + 44));
    const HostRun info = RunWdfTool({"info", "--json", out});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_NE(info.out.find("\"sizes_agree\":false"), std::string::npos) << info.out;
    // The frame count has to come out right even though the header's sizes were never filled in.
    EXPECT_NE(info.out.find("\"frames\":132300"), std::string::npos) << info.out;
}

TEST(HostInstall, InstallsIntoTheGstreamerPluginFolderUnderThePrefix) {
    REQUIRE_HOST(Names{"gst-inspect-1.0"}, Names{});
    wdftest::TempDir prefix;
    const HostRun install = RunGstProgram({WDF_CMAKE_COMMAND, "--install", WDF_BUILD_DIR, "--prefix",
                                           prefix.path().string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    // The install folder must be a relative path: joining an absolute one with / would drop the
    // prefix.
    const std::filesystem::path folder = prefix.path() / WDF_GST_PLUGIN_INSTALL_DIR;
    ASSERT_TRUE(std::filesystem::exists(folder / "libgstwdf.so")) << install.out;
    EXPECT_NE(std::string(WDF_GST_PLUGIN_INSTALL_DIR).find("gstreamer-1.0"), std::string::npos);
    // The installed plugin loads on its own, from its folder.
    const HostRun inspect =
        RunGstProgramWith({"gst-inspect-1.0", "wdfdec"}, folder.string(), prefix.file("registry.bin"));
    EXPECT_EQ(inspect.status, 0) << inspect.out << inspect.err;
    // The path in the output proves that the installed copy was loaded, not the one in the build
    // tree; the new registry file inside the prefix keeps earlier scans out of it.
    EXPECT_NE(inspect.out.find((folder / "libgstwdf.so").string()), std::string::npos) << inspect.out;
}

}  // namespace
}  // namespace wdfgsttest
