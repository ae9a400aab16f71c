// The command line: help, version, usage errors, output naming, overwrite
// refusal, temporary files, terminals, parallel runs, --quality and compare.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

// Runs the tool and judges it by exit status, its two output streams and the files it leaves in a
// temporary folder. Sources come from a seed, so a test can rebuild the expected PCM later instead
// of keeping a copy. MakeWav writes 16-bit stereo, 4 bytes a frame, so its default of 5000 frames
// gives 20000 bytes of PCM. Within a test the runs build on each other, files encoded by one step
// being the inputs of the next, so their order matters. The tests of signals, size limits and
// terminals also change process state by hand and put it back in a fixed order.
void MakeWav(const TempDir &dir, const std::string &name, uint32_t seed, size_t frames = 5000) {
    WriteWav(dir.file(name), 2, 22050, 16, MakePcm(16, 2, frames * 4, seed));
}

TEST(Cli, HelpVersionAndUsageErrors) {
    struct Row {
        std::vector<std::string> args;
        int status;
        const char *words;  // in standard output (status 0) or error
    };
    const Row rows[] = {
        {{"--help"}, 0, "decode"},
        {{"--version"}, 0, "wdf 0."},
        {{"-V"}, 0, "wdf 0."},
        {{"decode", "--help"}, 0, "--start"},
        {{"encode", "--help"}, 0, "--block-bytes"},
        {{"info", "--help"}, 0, "--json"},
        {{"verify", "--help"}, 0, "WDF files"},
        {{"compare", "--help"}, 0, "original"},
        {{}, 2, "a command is required"},
        {{"transmogrify"}, 2, "transmogrify"},
        {{"decode"}, 2, "FILE.wdf is required"},
        {{"encode", "--quality", "99", "x.wav"}, 2, "--quality"},
        {{"encode", "--block-bytes", "100", "x.wav"}, 2, "--block-bytes"},
        {{"encode", "--bits", "12", "x.wav"}, 2, "--bits"},
        {{"decode", "-t", "mp3", "x.wdf"}, 2, "mp3"},
        {{"decode", "-j", "0", "x.wdf"}, 2, "jobs"},
    };
    for (const Row &row : rows) {
        // The joined arguments go into the trace, since the checks below would otherwise not tell
        // which row failed.
        std::string line;
        for (const std::string &a : row.args) line += a + " ";
        SCOPED_TRACE(line);
        ToolRun run = RunTool(row.args);
        EXPECT_EQ(run.status, row.status) << run.err;
        // Help and version belong on standard output, complaints on standard error. Only the
        // stream that fits the expected status is searched, so the right words in the wrong stream
        // fail the row.
        const std::string &text = row.status == 0 ? run.out : run.err;
        EXPECT_NE(text.find(row.words), std::string::npos) << text;
    }
}

// Slips on the command line get the nearest command or option, and every
// line of the answer is the tool's own, those of the option parser too.
TEST(Cli, SlipsAreAnsweredWithTheNearestWordOnLinesOfTheTool) {
    // Has no status field: each row is a usage error, for which the loop expects status 2 and an
    // empty standard output.
    struct Row {
        std::vector<std::string> args;
        const char *words;
    };
    const Row rows[] = {
        {{"decod", "x.wdf"}, "did you mean \"decode\"?"},
        {{"verfy", "x.wdf"}, "did you mean \"verify\"?"},
        {{"infos"}, "did you mean \"info\"?"},
        {{"decode", "--fill-gap", "x.wdf"}, "unknown option --fill-gap; did you mean --fill-gaps?"},
        {{"encode", "--qualty", "2", "x.wav"}, "did you mean --quality?"},
        {{"info", "--jsno", "x.wdf"}, "did you mean --json?"},
        {{"decode", "--fill", "x.wdf"}, "did you mean --fill-gaps?"},
        {{"compare", "a.wav"}, "compare: FILE.wdf is required"},
        {{"compare", "a.wav", "b.wdf", "c.wdf"}, "unexpected argument \"c.wdf\""},
        {{"decode", "-j", "0", "x.wdf"}, "jobs"},
        {{"decode", "-o"}, "--output"},
        {{}, "a command is required"},
    };
    for (const Row &row : rows) {
        std::string line;
        for (const std::string &a : row.args) line += a + " ";
        SCOPED_TRACE(line);
        ToolRun run = RunTool(row.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(row.words), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        // On empty text the loop below would run zero times and check nothing.
        ASSERT_FALSE(run.err.empty());
        // Walks the answer line by line: at is the start of a line, end its newline. An empty line
        // fails too, as it lacks the prefix. A last line without a newline ends the walk by moving
        // at to the size; with one, end + 1 is already the size.
        for (size_t at = 0; at < run.err.size();) {
            const size_t end = run.err.find('\n', at);
            EXPECT_EQ(run.err.compare(at, 5, "wdf: "), 0) << run.err.substr(at, end - at);
            at = end == std::string::npos ? run.err.size() : end + 1;
        }
    }
    // A word far from every command gets none.
    EXPECT_EQ(RunTool({"xyzzy"}).err.find("did you mean"), std::string::npos);
}

// The help of -j says what the command does with files at once.
TEST(Cli, HelpOfJobsSaysWhatIsDoneAtOnce) {
    EXPECT_NE(RunTool({"verify", "--help"}).out.find("Files examined at once"), std::string::npos);
    EXPECT_NE(RunTool({"info", "--help"}).out.find("files examined at once, the rest walk each file's blocks"),
              std::string::npos);
    // These two commands share one wording, while verify and info above each have their own.
    for (const char *command : {"decode", "encode"}) {
        EXPECT_NE(RunTool({command, "--help"}).out.find("files converted at once, the rest shared by each file's work"),
                  std::string::npos)
            << command;
    }
}

// The steps lean on each other: a.wdf from the first encode is decoded and copied further down,
// the enc folder feeds both decodes into dec, and dec is the existing folder of the fourth step
// only because the third one created it.
TEST(Outputs, NamingBesideFolderAndFile) {
    TempDir dir;
    MakeWav(dir, "a.wav", 1);
    MakeWav(dir, "b.wav", 2);
    // Beside the input.
    ASSERT_EQ(RunTool({"encode", dir.file("a.wav")}).status, 0);
    EXPECT_TRUE(fs::exists(dir.file("a.wdf")));
    // Several inputs: -o is a folder, created when missing.
    ToolRun several = RunTool({"encode", dir.file("a.wav"), dir.file("b.wav"), "-o", dir.file("enc")});
    ASSERT_EQ(several.status, 0) << several.err;
    EXPECT_TRUE(fs::exists(dir.file("enc/a.wdf")) && fs::exists(dir.file("enc/b.wdf")));
    // A name ending in "/" is a folder; -t names the type there.
    ASSERT_EQ(RunTool({"decode", "-t", "flac", dir.file("enc/a.wdf"), "-o", dir.file("dec") + "/"}).status, 0);
    EXPECT_TRUE(fs::exists(dir.file("dec/a.flac")));
    // An existing folder.
    ASSERT_EQ(RunTool({"decode", dir.file("enc/b.wdf"), "-o", dir.file("dec")}).status, 0);
    // No -t was given, so this also fixes WAV as the type a decode into a folder falls back to.
    EXPECT_TRUE(fs::exists(dir.file("dec/b.wav")));
    // A file whose extension names the format.
    ASSERT_EQ(RunTool({"decode", dir.file("a.wdf"), "-o", dir.file("named.AIFF")}).status, 0);
    // The upper-case extension must be recognised as well. An AIFF file starts with the four
    // letters FORM, which a WAV written under that name would not.
    const Bytes aiff = ReadHostFile(dir.file("named.AIFF"));
    ASSERT_GE(aiff.size(), 4U);
    EXPECT_EQ(std::string(aiff.begin(), aiff.begin() + 4), "FORM");
    // An extension that names no format, two inputs into one name, an
    // output that is the input: usage errors, nothing written.
    EXPECT_EQ(RunTool({"decode", dir.file("a.wdf"), "-o", dir.file("x.mp3")}).status, 2);
    EXPECT_FALSE(fs::exists(dir.file("x.mp3")));
    // The copy has the same base name in another folder, so both inputs would become one/a.wav.
    // Neither may silently replace the other.
    fs::create_directory(dir.file("sub"));
    fs::copy_file(dir.file("a.wdf"), dir.file("sub/a.wdf"));
    ToolRun clash = RunTool({"decode", dir.file("a.wdf"), dir.file("sub/a.wdf"), "-o", dir.file("one")});
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("both"), std::string::npos) << clash.err;
    // With -f the check for existing outputs is out of the way, so the refusal has to come from
    // comparing the output with the input.
    ToolRun self = RunTool({"encode", dir.file("a.wav"), "-o", dir.file("a.wav"), "-f"});
    EXPECT_EQ(self.status, 2);
    EXPECT_NE(self.err.find("input itself"), std::string::npos) << self.err;
    // Rebuilds the source from seed 1 and 5000 frames of 4 bytes. These numbers repeat the MakeWav
    // call above and its default, and must change with them.
    EXPECT_TRUE(ReadWav(dir.file("a.wav")).data == MakePcm(16, 2, 5000 * 4, 1));
    EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
}

TEST(Outputs, ExistingOutputsAreKeptWithoutForce) {
    TempDir dir;
    MakeWav(dir, "a.wav", 1);
    // Five arbitrary bytes, far too short for a WDF file, so that a replaced output can't be
    // mistaken for the old one.
    const Bytes keep = FromHex("0102030405");
    WriteHostFile(dir.file("a.wdf"), keep);
    ToolRun refused = RunTool({"encode", dir.file("a.wav")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("exists"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("-f"), std::string::npos) << refused.err;
    EXPECT_TRUE(ReadHostFile(dir.file("a.wdf")) == keep);
    ASSERT_EQ(RunTool({"encode", "-f", dir.file("a.wav")}).status, 0);
    // The two bytes at offset 20 are the format tag. The old file ended after five bytes, so the
    // tag can only come from the new encode.
    EXPECT_EQ(GetLe16At(ReadHostFile(dir.file("a.wdf")), 20), 761);

    WriteHostFile(dir.file("a.wav.bak"), keep);
    // The other direction: the output named here is the original source, which exists, and no -f
    // is given. It is not the input of this run, so the plain check for existing files has to stop
    // it.
    ToolRun decodeRefused = RunTool({"decode", dir.file("a.wdf"), "-o", dir.file("a.wav")});
    EXPECT_EQ(decodeRefused.status, 2);
    EXPECT_TRUE(ReadWav(dir.file("a.wav")).data == MakePcm(16, 2, 5000 * 4, 1));
    EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
}

// Both inputs carry the right extension but random content, so the failure comes from reading them
// and not from the command line. The outputs are named outright, which tells the checks where a
// leftover would lie.
TEST(Outputs, FailedConversionsLeaveNothing) {
    TempDir dir;
    WriteHostFile(dir.file("junk.wav"), MakeRandomBytes(1000, 1));
    WriteHostFile(dir.file("junk.wdf"), MakeRandomBytes(1000, 2));
    EXPECT_EQ(RunTool({"encode", dir.file("junk.wav"), "-o", dir.file("out.wdf")}).status, 2);
    EXPECT_EQ(RunTool({"decode", dir.file("junk.wdf"), "-o", dir.file("out.wav")}).status, 2);
    EXPECT_FALSE(fs::exists(dir.file("out.wdf")));
    EXPECT_FALSE(fs::exists(dir.file("out.wav")));
    EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
}

// A file system that stops taking bytes (here a file size limit) fails the
// encode with status 2 and leaves no output, whether the refusal comes
// while blocks are still being written or only when the last of them reach
// the file at close.
TEST(Outputs, AFullDiskFailsTheEncodeAndLeavesNothing) {
    struct Case {
        const char *name;
        size_t frames;  // 16-bit stereo
    };
    // Both encodes come out larger than the 20000-byte limit set below, so neither can succeed;
    // the sizes differ to move the moment of the refusal.
    const Case cases[] = {
        {"refused while writing", 500000},  // about 630 KB of blocks
        {"refused at close", 40000},        // about 50 KB of blocks
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Has to come before the limit is lowered: the first source alone holds 500000 * 4 =
        // 2000000 bytes, and this process is bound by the limit as well.
        MakeWav(dir, "a.wav", 7, c.frames);
        ToolRun run;
        {
            // The limit and the ignored SIGXFSZ pass to the tool; writes past
            // the limit fail with EFBIG.
            rlimit saved{};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
            rlimit limit = saved;
            // Lowers the soft limit only. The hard limit stays as it was, so the process may raise
            // the soft one again without privileges.
            limit.rlim_cur = 20000;
            // By default SIGXFSZ ends the process that writes past the limit. Ignored, it lets the
            // write return an error, which the tool can report and clean up after.
            void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            run = RunTool({"encode", dir.file("a.wav"), "-o", dir.file("out.wdf")});
            // The limit goes back before the signal handler does, so there is no moment when a
            // write of this process could be ended by SIGXFSZ. The next case also needs it lifted
            // to write its source.
            EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
            signal(SIGXFSZ, previous);
        }
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("a.wav"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.file("out.wdf")));
        EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
    }
}

// A signal in the middle of a conversion removes the unfinished output.
TEST(Outputs, TerminationRemovesTheTemporaryFile) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        TempDir dir;
        MakeWav(dir, "a.wav", 3, 20000);
        const Bytes wav = ReadHostFile(dir.file("a.wav"));
        // The source arrives through a pipe that stalls halfway.
        ASSERT_EQ(mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
        // The tool has to run before the pipe is opened below: opening a FIFO for writing blocks
        // until some process opens it for reading.
        const pid_t pid = StartTool({"encode", dir.file("pipe.wav"), "-o", dir.file("out.wdf")}, "", dir.file("err"));
        const int fd = open(dir.file("pipe.wav").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Half of the file is about 40000 bytes, enough for the header and some audio. The tool
        // then waits for the rest, which keeps the conversion unfinished for as long as fd is
        // open.
        ASSERT_EQ(write(fd, wav.data(), wav.size() / 2), static_cast<ssize_t>(wav.size() / 2));
        bool fSeen = false;
        // Polls up to 3000 times with 10 ms between, about 30 seconds, and stops as soon as the
        // temporary file shows. Signalling earlier could hit the tool before it has anything to
        // remove.
        for (int i = 0; i < 3000 && !fSeen; ++i) {
            fSeen = !TempLeftovers(dir.path().string()).empty();
            if (!fSeen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(fSeen) << "no temporary file appeared";
        kill(pid, sig);
        // Expects 143 for SIGTERM (15) and 130 for SIGINT (2). The lambda runs only when the check
        // fails, as gtest evaluates the streamed message just then.
        EXPECT_EQ(WaitTool(pid), 128 + sig) << [&] {
            const Bytes err = ReadHostFile(dir.file("err"));
            return std::string(err.begin(), err.end());
        }();
        // Closed only after the tool has ended. An earlier close would give it the end of the
        // input, and it could finish by itself instead of through the signal.
        close(fd);
        EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
        EXPECT_FALSE(fs::exists(dir.file("out.wdf")));
    }
}

TEST(Outputs, NoAudioToATerminal) {
    TempDir dir;
    MakeWav(dir, "a.wav", 4);
    ASSERT_EQ(RunTool({"encode", dir.file("a.wav")}).status, 0);
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The slave side can be opened only after grantpt and unlockpt.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The slave side is passed as the tool's standard output, so "-" leads to a real terminal.
    // Standard error goes to a file, where the reason is read afterwards.
    const pid_t pid = StartTool({"decode", dir.file("a.wdf"), "-o", "-"}, "", dir.file("err"), "/dev/null", slave);
    EXPECT_EQ(WaitTool(pid), 2);
    close(slave);
    close(master);
    const Bytes err = ReadHostFile(dir.file("err"));
    EXPECT_NE(std::string(err.begin(), err.end()).find("terminal"), std::string::npos);
}

TEST(Parallel, JobsGiveTheSameOutputsAsOneAtATime) {
    TempDir dir;
    std::vector<std::string> wavs, wdfs;
    // Each file has its own seed and length, 3000 to 5500 frames, so outputs swapped between jobs
    // would differ from the sequential ones.
    for (uint32_t i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i);
        MakeWav(dir, name + ".wav", 50 + i, 3000 + 500 * i);
        wavs.push_back(dir.file(name + ".wav"));
    }
    std::vector<std::string> args{"encode", "-j", "4", "-o", dir.file("par")};
    args.insert(args.end(), wavs.begin(), wavs.end());
    ASSERT_EQ(RunTool(args).status, 0);
    // Reuses the list by position: args[2] is the value of -j and args[4] the folder after -o. An
    // option put in front would shift both.
    args[2] = "1";
    args[4] = dir.file("seq");
    ASSERT_EQ(RunTool(args).status, 0);
    std::vector<std::string> decodeArgs{"decode", "-j", "4", "-o", dir.file("dec")};
    for (uint32_t i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i) + ".wdf";
        EXPECT_TRUE(ReadHostFile(dir.file("par/" + name)) == ReadHostFile(dir.file("seq/" + name))) << name;
        decodeArgs.push_back(dir.file("par/" + name));
    }
    ASSERT_EQ(RunTool(decodeArgs).status, 0);
    for (uint32_t i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_TRUE(ReadWav(dir.file("dec/" + name + ".wav")).data ==
                    DecodeFileBlocks(ReadHostFile(dir.file("seq/" + name + ".wdf")), 2, 16))
            << name;
    }
}

// The figures compare prints, against the same figures computed here.
double NumberAfter(const std::string &text, const std::string &label) {
    // Takes the first occurrence of the label and the number after it; strtod skips spaces and
    // stops at the first character that doesn't fit. A missing label gives NAN, which fails the
    // EXPECT_NEAR, EXPECT_EQ and EXPECT_GE checks on it.
    const size_t at = text.find(label);
    if (at == std::string::npos) return NAN;
    return std::strtod(text.c_str() + at + label.size(), nullptr);
}

TEST(Compare, SnrAndPeakErrorAgainstTheSource) {
    TempDir dir;
    const Bytes pcm = MakePcm(16, 2, 8000 * 4, 21);
    WriteWav(dir.file("a.wav"), 2, 16000, 16, pcm);
    ASSERT_EQ(RunTool({"encode", dir.file("a.wav")}).status, 0);
    const Bytes decoded = DecodeFileBlocks(ReadHostFile(dir.file("a.wdf")), 2, 16);
    double signal = 0, noise = 0;
    long peak = 0;
    // Steps through single 16-bit samples, so both channels enter one common sum, as the figure
    // printed by compare must.
    for (size_t k = 0; k + 1 < pcm.size(); k += 2) {
        const int x = static_cast<int16_t>(GetLe16At(pcm, k));
        const int y = static_cast<int16_t>(GetLe16At(decoded, k));
        signal += double(x) * x;
        // The cast to double comes before the product: a difference can reach 65535, and its
        // square would overflow an int.
        noise += double(y - x) * (y - x);
        peak = std::max(peak, static_cast<long>(std::abs(y - x)));
    }
    ToolRun cmp = RunTool({"compare", dir.file("a.wav"), dir.file("a.wdf")});
    ASSERT_EQ(cmp.status, 0) << cmp.err;
    // The tolerance leaves room for a printed figure rounded to two decimals, which is off by at
    // most 0.005. The peak is a whole number and must match exactly.
    EXPECT_NEAR(NumberAfter(cmp.out, "SNR"), 10 * std::log10(signal / noise), 0.006) << cmp.out;
    EXPECT_EQ(NumberAfter(cmp.out, "peak error"), static_cast<double>(peak)) << cmp.out;
    EXPECT_NE(cmp.out.find("8000 frames"), std::string::npos) << cmp.out;

    // Formats that cannot be compared are refused.
    WriteWav(dir.file("r.wav"), 2, 8000, 16, pcm);
    // The samples are the same and only the rate differs, 8000 against 16000. The next two runs
    // fail for a missing source and for a WAV in the place of the WDF file.
    EXPECT_EQ(RunTool({"compare", dir.file("r.wav"), dir.file("a.wdf")}).status, 2);
    EXPECT_EQ(RunTool({"compare", dir.file("missing.wav"), dir.file("a.wdf")}).status, 2);
    EXPECT_EQ(RunTool({"compare", dir.file("a.wav"), dir.file("a.wav")}).status, 2);
}

TEST(Quality, SearchLevelsDecodeAndDoNoWorse) {
    TempDir dir;
    WriteWav(dir.file("a.wav"), 2, 22050, 16, MakePcm(16, 2, 6000 * 4, 31));
    ASSERT_EQ(RunTool({"encode", dir.file("a.wav"), "-o", dir.file("default.wdf")}).status, 0);
    ASSERT_EQ(RunTool({"encode", "--quality", "0", dir.file("a.wav"), "-o", dir.file("q0.wdf")}).status, 0);
    // Pins level 0 as the default, byte for byte, so the sizes and SNR taken from q0.wdf below
    // also stand for a plain encode.
    EXPECT_TRUE(ReadHostFile(dir.file("default.wdf")) == ReadHostFile(dir.file("q0.wdf")));
    const double snr0 = NumberAfter(RunTool({"compare", dir.file("a.wav"), dir.file("q0.wdf")}).out, "SNR");
    for (int level = 1; level <= 4; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string out = dir.file("q" + std::to_string(level) + ".wdf");
        ASSERT_EQ(RunTool({"encode", "--quality", std::to_string(level), dir.file("a.wav"), "-o", out}).status, 0);
        // Same size, every block decodes with the standard decoder.
        EXPECT_EQ(fs::file_size(out), fs::file_size(dir.file("q0.wdf")));
        EXPECT_EQ(RunTool({"verify", out}).status, 0);
        const double snr = NumberAfter(RunTool({"compare", dir.file("a.wav"), out}).out, "SNR");
        // Both figures are read from printed text, so the small allowance keeps rounding from
        // failing a level that does equally well.
        EXPECT_GE(snr, snr0 - 0.01);
    }
}

}  // namespace
}  // namespace wdftest
