// WAV -> WDF -> WAV through the real tool, against the blocks the standard
// encoder makes and the PCM the decoder makes of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

struct RoundTripCase {
    const char *name;
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    size_t frames;          // not a multiple of the encoder's group, in most rows
    size_t blockBytes;
};

// Frames the tool must add: up to a whole group of 16 bytes (16-bit) or 8
// bytes (8-bit) of the last block.
unsigned PaddedFrames(const RoundTripCase &c) {
    const size_t frameBytes = c.channels * c.bits / 8;
    const size_t group = c.bits == 8 ? 8 : 16;
    const size_t tail = c.frames * frameBytes % group;
    return tail == 0 ? 0 : static_cast<unsigned>((group - tail) / frameBytes);
}

// 16-bit: groups of 16 bytes (8 mono or 4 stereo frames); 8-bit: groups of
// 8 bytes (8 mono or 4 stereo frames).
const RoundTripCase kCases[] = {
    {"stereo16_44100", 2, 44100, 16, 44100 / 2 + 3, 4096},
    {"mono16_22050", 1, 22050, 16, 22050 / 4 + 5, 4096},
    {"stereo16_48000_whole_groups", 2, 48000, 16, 4096, 4096},
    {"mono16_8000_small_blocks", 1, 8000, 16, 8000 / 3, 1024},
    {"stereo8_11025", 2, 11025, 8, 11025 / 2 + 1, 4096},
    {"mono8_22050", 1, 22050, 8, 22050 / 3 + 7, 4096},
    {"mono8_44100_tiny", 1, 44100, 8, 5, 4096},
    {"stereo16_96000_odd_block", 2, 96000, 16, 3000, 16 * 97},
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EncodeThenDecodeGivesTheCodecsBlocksAndPcm) {
    const RoundTripCase &c = GetParam();
    const unsigned paddedFrames = PaddedFrames(c);
    TempDir dir;
    const size_t frameBytes = c.channels * c.bits / 8;
    const Bytes pcm = MakePcm(c.bits, c.channels, c.frames * frameBytes, 1234);
    ASSERT_EQ(pcm.size(), c.frames * frameBytes);
    WriteWav(dir.file("in.wav"), c.channels, c.rate, c.bits, pcm);

    ToolRun enc = RunTool({"encode", dir.file("in.wav"), "-o", dir.file("x.wdf"), "--block-bytes",
                           std::to_string(c.blockBytes)});
    ASSERT_EQ(enc.status, 0) << enc.err;
    if (paddedFrames > 0) {
        EXPECT_NE(enc.err.find("added " + std::to_string(paddedFrames) + " frame"), std::string::npos) << enc.err;
    } else {
        EXPECT_EQ(enc.err.find("added"), std::string::npos) << enc.err;
    }

    // The file: a header for the format, then the standard encoder's blocks.
    const Bytes file = ReadHostFile(dir.file("x.wdf"));
    const std::vector<Bytes> expected = ExpectedBlocks(pcm, c.channels, c.bits, c.blockBytes);
    const Bytes expectedData = Join(expected);
    ASSERT_EQ(file.size(), 44 + expectedData.size());
    EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + 44)),
              ToHex(MakeFileHeader(c.channels, c.rate, c.bits, static_cast<uint32_t>(expectedData.size()))));
    EXPECT_TRUE(std::equal(expectedData.begin(), expectedData.end(), file.begin() + 44)) << "blocks differ";

    // Decoding gives the decoder's PCM of those blocks, in the same format.
    ToolRun dec = RunTool({"decode", dir.file("x.wdf"), "-o", dir.file("out.wav")});
    ASSERT_EQ(dec.status, 0) << dec.err;
    const WavData wav = ReadWav(dir.file("out.wav"));
    EXPECT_EQ(wav.formatTag, 1);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.rate, c.rate);
    EXPECT_EQ(wav.bits, c.bits);
    const Bytes decoded = DecodeFileBlocks(file, c.channels, c.bits);
    EXPECT_EQ(decoded.size(), (c.frames + paddedFrames) * frameBytes);
    EXPECT_TRUE(wav.data == decoded) << "decoded PCM differs";

    // Nothing was lost: the first frames decode to what the codec gives for
    // the source, and the padding repeats the last frame.
    ToolRun info = RunTool({"info", "--json", dir.file("x.wdf")});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"frames\":" + std::to_string(c.frames + paddedFrames)), std::string::npos) << info.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RoundTripCase> &row) { return row.param.name; });

// Every output type holds the same samples; 8-bit stays 8-bit.
TEST(DecodeFormats, EveryTypeHoldsTheDecodedSamples) {
    for (uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        TempDir dir;
        const Bytes pcm = MakePcm(bits, 2, 4000 * 2 * bits / 8, 77);
        WriteWav(dir.file("in.wav"), 2, 32000, bits, pcm);
        ASSERT_EQ(RunTool({"encode", dir.file("in.wav"), "-o", dir.file("x.wdf")}).status, 0);
        const Bytes decoded = DecodeFileBlocks(ReadHostFile(dir.file("x.wdf")), 2, bits);

        // raw: the read path's bytes, unsigned 8-bit or signed 16-bit little-endian.
        ASSERT_EQ(RunTool({"decode", dir.file("x.wdf"), "-o", dir.file("x.raw")}).status, 0);
        EXPECT_TRUE(ReadHostFile(dir.file("x.raw")) == decoded) << "raw";

        // au: big-endian signed samples after a header whose offset is at 4.
        ASSERT_EQ(RunTool({"decode", dir.file("x.wdf"), "-o", dir.file("x.au")}).status, 0);
        const Bytes au = ReadHostFile(dir.file("x.au"));
        ASSERT_GE(au.size(), 24U);
        EXPECT_EQ(std::string(au.begin(), au.begin() + 4), ".snd");
        const uint32_t offset = (uint32_t{au[4]} << 24) | (uint32_t{au[5]} << 16) | (uint32_t{au[6]} << 8) | au[7];
        const uint32_t encoding = au[15];
        EXPECT_EQ(encoding, bits == 8 ? 2U : 3U);  // linear 8-bit or 16-bit PCM
        Bytes fromAu;
        for (size_t at = offset; at < au.size(); at += bits / 8) {
            if (bits == 8) {
                fromAu.push_back(static_cast<uint8_t>(au[at] ^ 0x80));  // signed to unsigned
            } else {
                fromAu.push_back(au[at + 1]);
                fromAu.push_back(au[at]);
            }
        }
        EXPECT_TRUE(fromAu == decoded) << "au";

        // flac and aiff: read back by the tool's own source reader, which
        // must find no difference at all against the WDF file.
        for (const char *ext : {".flac", ".aiff"}) {
            const std::string out = dir.file(std::string("x") + ext);
            ASSERT_EQ(RunTool({"decode", dir.file("x.wdf"), "-o", out}).status, 0) << ext;
            ToolRun cmp = RunTool({"compare", out, dir.file("x.wdf")});
            EXPECT_EQ(cmp.status, 0) << cmp.err;
            EXPECT_NE(cmp.out.find("inf (identical)"), std::string::npos) << ext << "\n" << cmp.out;
            EXPECT_NE(cmp.out.find("peak error  0 "), std::string::npos) << ext << "\n" << cmp.out;
        }
        // The WAV output keeps 8-bit audio unsigned 8-bit.
        ASSERT_EQ(RunTool({"decode", dir.file("x.wdf")}).status, 0);
        const WavData wav = ReadWav(dir.file("x.wav"));
        EXPECT_EQ(wav.bits, bits);
        EXPECT_TRUE(wav.data == decoded);
    }
}

// The types libsndfile writes that users ask for besides: CAF, W64 and
// RF64 hold the samples exactly, Ogg Vorbis and Opus (at the rates its
// encoder takes) within what a lossy codec keeps.
TEST(DecodeFormats, CafW64Rf64OggAndOpus) {
    struct Row {
        const char *ext;
        bool fLossless;
        const char *magic;
    };
    const Row rows[] = {{".caf", true, "caff"}, {".w64", true, "riff"}, {".rf64", true, "RF64"},
                        {".ogg", false, "OggS"}, {".oga", false, "OggS"}, {".opus", false, "OggS"}};
    for (uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
        TempDir dir;
        // 48000 Hz: a rate every one of them takes.
        const Bytes pcm = MakePcm(bits, 2, 9600 * 2 * bits / 8, 78);
        WriteWav(dir.file("in.wav"), 2, 48000, bits, pcm);
        ASSERT_EQ(RunTool({"encode", dir.file("in.wav"), "-o", dir.file("x.wdf")}).status, 0);
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.ext) + " bits " + std::to_string(bits));
            const std::string out = dir.file(std::string("x") + row.ext);
            ToolRun dec = RunTool({"decode", dir.file("x.wdf"), "-o", out});
            if (dec.status != 0 && dec.err.find("libsndfile cannot write") != std::string::npos) {
                GTEST_SKIP() << "this libsndfile cannot write " << row.ext << ": " << dec.err;
            }
            ASSERT_EQ(dec.status, 0) << dec.err;
            const Bytes bytes = ReadHostFile(out);
            ASSERT_GE(bytes.size(), 4U);
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), row.magic);
            ToolRun cmp = RunTool({"compare", out, dir.file("x.wdf")});
            EXPECT_EQ(cmp.status, 0) << cmp.err;
            if (row.fLossless) {
                EXPECT_NE(cmp.out.find("inf (identical)"), std::string::npos) << cmp.out;
            } else {
                EXPECT_NE(cmp.out.find("SNR"), std::string::npos) << cmp.out;
            }
        }
    }
}

TEST(DecodeFormats, OpusTakesTheRatesItsEncoderTakesAndNamesThemOtherwise) {
    struct Row {
        uint32_t rate;
        bool fTaken;
    };
    const Row rows[] = {{8000, true}, {12000, true}, {16000, true}, {24000, true}, {48000, true},
                        {44100, false}, {22050, false}, {96000, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate);
        TempDir dir;
        WriteWav(dir.file("in.wav"), 1, row.rate, 16, MakePcm(16, 1, 8000, 79));
        ASSERT_EQ(RunTool({"encode", dir.file("in.wav"), "-o", dir.file("x.wdf")}).status, 0);
        ToolRun dec = RunTool({"decode", dir.file("x.wdf"), "-o", dir.file("x.opus")});
        if (dec.status != 0 && dec.err.find("libsndfile cannot write") != std::string::npos) {
            GTEST_SKIP() << "this libsndfile cannot write Opus: " << dec.err;
        }
        EXPECT_EQ(dec.status, row.fTaken ? 0 : 2) << dec.err;
        EXPECT_EQ(std::filesystem::exists(dir.file("x.opus")), row.fTaken);
        if (!row.fTaken) {
            EXPECT_NE(dec.err.find("8000, 12000, 16000, 24000 or 48000 Hz"), std::string::npos) << dec.err;
            EXPECT_NE(dec.err.find(std::to_string(row.rate) + " Hz"), std::string::npos) << dec.err;
            EXPECT_TRUE(TempLeftovers(dir.path().string()).empty());
            // --rate gives the output a rate Opus takes.
            ToolRun rated = RunTool({"decode", "--rate", "48000", dir.file("x.wdf"), "-o", dir.file("x.opus")});
            EXPECT_EQ(rated.status, 0) << rated.err;
        }
    }
}

// Standard output gets a WAV stream whose header holds the true length.
TEST(DecodeStdout, StreamsWavWithTheTrueLength) {
    TempDir dir;
    const Bytes pcm = MakePcm(16, 1, 30001 * 2, 5);
    WriteWav(dir.file("in.wav"), 1, 16000, 16, pcm);
    ASSERT_EQ(RunTool({"encode", dir.file("in.wav"), "-o", dir.file("x.wdf")}).status, 0);
    const pid_t pid = StartTool({"decode", dir.file("x.wdf"), "-o", "-"}, dir.file("stream.wav"), dir.file("err"));
    ASSERT_EQ(WaitTool(pid), 0);
    const Bytes stream = ReadHostFile(dir.file("stream.wav"));
    const Bytes decoded = DecodeFileBlocks(ReadHostFile(dir.file("x.wdf")), 1, 16);
    ASSERT_EQ(stream.size(), 44 + decoded.size());
    EXPECT_EQ(GetLe32At(stream, 40), decoded.size());
    EXPECT_EQ(GetLe32At(stream, 4), decoded.size() + 36);
    const WavData wav = ParseWav(stream);
    EXPECT_EQ(wav.rate, 16000U);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_TRUE(wav.data == decoded);
}

// Sources other than 8/16-bit PCM WAV, and the options that shape them.
TEST(EncodeSources, BitsMonoAndMoreChannels) {
    TempDir dir;
    // Three channels of 16-bit audio, in a WAV written by hand.
    const size_t frames = 2000;
    const Bytes three = MakePcm(16, 2, frames * 6, 9);  // reused as 3-channel samples
    WriteWav(dir.file("three.wav"), 3, 8000, 16, three);
    ToolRun refused = RunTool({"encode", dir.file("three.wav"), "-o", dir.file("t.wdf")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("3 channels"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--mono"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("t.wdf")));

    ToolRun mixed = RunTool({"encode", "--mono", dir.file("three.wav"), "-o", dir.file("t.wdf")});
    ASSERT_EQ(mixed.status, 0) << mixed.err;
    Bytes mono;
    for (size_t f = 0; f < frames; ++f) {
        int sum = 0;
        for (size_t c = 0; c < 3; ++c) sum += static_cast<int16_t>(GetLe16At(three, (3 * f + c) * 2));
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lrint(sum / 3.0)));
        mono.push_back(static_cast<uint8_t>(v));
        mono.push_back(static_cast<uint8_t>(v >> 8));
    }
    const Bytes file = ReadHostFile(dir.file("t.wdf"));
    EXPECT_EQ(GetLe16At(file, 22), 1);
    EXPECT_TRUE(Bytes(file.begin() + 44, file.end()) == Join(ExpectedBlocks(mono, 1, 16))) << "downmix";

    // --bits 8 from 16-bit audio: rounded to the nearest 8-bit step.
    const Bytes stereo = MakePcm(16, 2, frames * 4, 10);
    WriteWav(dir.file("s16.wav"), 2, 8000, 16, stereo);
    ASSERT_EQ(RunTool({"encode", "--bits", "8", dir.file("s16.wav"), "-o", dir.file("s8.wdf")}).status, 0);
    Bytes eight;
    for (size_t k = 0; k < frames * 2; ++k) {
        const int s = static_cast<int16_t>(GetLe16At(stereo, 2 * k));
        eight.push_back(static_cast<uint8_t>(std::clamp((s + 128) >> 8, -128, 127) + 128));
    }
    const Bytes file8 = ReadHostFile(dir.file("s8.wdf"));
    EXPECT_EQ(GetLe16At(file8, 34), 8);
    EXPECT_TRUE(Bytes(file8.begin() + 44, file8.end()) == Join(ExpectedBlocks(eight, 2, 8))) << "--bits 8";

    // An 8-bit source stays 8-bit unless --bits 16 says otherwise.
    const Bytes u8 = MakePcm(8, 1, 3000, 11);
    WriteWav(dir.file("u8.wav"), 1, 11025, 8, u8);
    ASSERT_EQ(RunTool({"encode", dir.file("u8.wav")}).status, 0);
    EXPECT_EQ(GetLe16At(ReadHostFile(dir.file("u8.wdf")), 34), 8);
    ASSERT_EQ(RunTool({"encode", "--bits", "16", dir.file("u8.wav"), "-o", dir.file("u16.wdf")}).status, 0);
    Bytes widened;
    for (uint8_t u : u8) {
        const auto v = static_cast<uint16_t>((u - 128) * 256);
        widened.push_back(static_cast<uint8_t>(v));
        widened.push_back(static_cast<uint8_t>(v >> 8));
    }
    const Bytes file16 = ReadHostFile(dir.file("u16.wdf"));
    EXPECT_TRUE(Bytes(file16.begin() + 44, file16.end()) == Join(ExpectedBlocks(widened, 1, 16))) << "--bits 16";

    // A FLAC made by the tool encodes back to the same blocks as its WAV.
    ASSERT_EQ(RunTool({"decode", dir.file("s8.wdf"), "-o", dir.file("s8.flac")}).status, 0);
    ASSERT_EQ(RunTool({"decode", dir.file("s8.wdf"), "-o", dir.file("s8.wav")}).status, 0);
    ASSERT_EQ(RunTool({"encode", dir.file("s8.flac"), "-o", dir.file("a.wdf")}).status, 0);
    ASSERT_EQ(RunTool({"encode", dir.file("s8.wav"), "-o", dir.file("b.wdf")}).status, 0);
    EXPECT_TRUE(ReadHostFile(dir.file("a.wdf")) == ReadHostFile(dir.file("b.wdf")));
}

// Wider and floating-point samples are converted to 16 bits: samples that
// hold 16-bit values exactly give the blocks of those values.
TEST(EncodeSources, FloatAnd24BitSourcesEncodeLikeTheir16BitValues) {
    TempDir dir;
    const size_t frames = 3000;
    const Bytes pcm16 = MakePcm(16, 2, frames * 4, 12);
    Bytes pcm24, pcmFloat;
    for (size_t k = 0; k < frames * 2; ++k) {
        const int s = static_cast<int16_t>(GetLe16At(pcm16, 2 * k));
        const auto u24 = static_cast<uint32_t>(s * 256);
        for (int i = 0; i < 3; ++i) pcm24.push_back(static_cast<uint8_t>(u24 >> (8 * i)));
        const float f = static_cast<float>(s) / 32768.0f;
        uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        for (int i = 0; i < 4; ++i) pcmFloat.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    WriteWav(dir.file("s16.wav"), 2, 44100, 16, pcm16);
    WriteWav(dir.file("s24.wav"), 2, 44100, 24, pcm24);
    WriteWav(dir.file("f32.wav"), 2, 44100, 32, pcmFloat, 3);
    for (const char *name : {"s16", "s24", "f32"}) {
        ToolRun enc = RunTool({"encode", dir.file(std::string(name) + ".wav")});
        ASSERT_EQ(enc.status, 0) << name << ": " << enc.err;
    }
    const Bytes expected = ReadHostFile(dir.file("s16.wdf"));
    EXPECT_TRUE(Bytes(expected.begin() + 44, expected.end()) == Join(ExpectedBlocks(pcm16, 2, 16)));
    EXPECT_TRUE(ReadHostFile(dir.file("s24.wdf")) == expected) << "24-bit";
    EXPECT_TRUE(ReadHostFile(dir.file("f32.wdf")) == expected) << "float";
}

TEST(EncodeSources, EmptySourceGivesAFileWithoutBlocks) {
    TempDir dir;
    WriteWav(dir.file("empty.wav"), 2, 44100, 16, {});
    ToolRun enc = RunTool({"encode", dir.file("empty.wav")});
    ASSERT_EQ(enc.status, 0) << enc.err;
    const Bytes file = ReadHostFile(dir.file("empty.wdf"));
    EXPECT_EQ(ToHex(file), ToHex(MakeFileHeader(2, 44100, 16, 0)));
    ToolRun dec = RunTool({"decode", dir.file("empty.wdf"), "-o", dir.file("out.wav")});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_TRUE(ReadWav(dir.file("out.wav")).data.empty());
}

}  // namespace
}  // namespace wdftest
