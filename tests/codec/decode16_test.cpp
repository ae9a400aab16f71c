// 16-bit "PACK" and "PAC2" decoding: the known blocks, the accumulator's
// carries and borrows between its halves, the mono copy step, blocked
// exponent-15 steps, code counts that are not a multiple of 4, and the
// doubled "PAC2" output.
#include <gtest/gtest.h>

#include <vector>

#include "codec_fixture.h"

namespace wdftest {
namespace {

struct Vector16 {
    const char *name;
    USHORT usChannels;
    const char *block;  // written with marker "PACK"; also run as "PAC2"
    std::vector<int> samples;  // "PACK" output, in stream order
};

const Vector16 kVectors16[] = {
    {"mono_known", 1, "50 41 43 4B 00 80 00 80 04 00 00 00 01 00 00 00 FF 46 57 FF B0",
     {0, 0, 64, 80, -48, -80, 32688, -80}},
    {"stereo_known", 2, "50 41 43 4B 00 80 00 00 04 00 00 00 01 00 00 00 FF F9 F8 F9 4A",
     {0, -32768, 512, -32768, 768, 0, 256, 0}},
    {"stereo_count5", 2, "50 41 43 4B 00 80 00 80 05 00 00 00 02 00 00 00 11 22 33 44 55 00 FF",
     {2, 2, 6, 6, 14, 14, 30, 30, -2, -2}},
    {"mono_count5", 1, "50 41 43 4B 00 80 00 80 05 00 00 00 02 00 00 00 11 22 33 44 55 00 FF",
     {2, 4, 8, 12, 20, 28, 44, 60, 28, -4}},
    {"mono_exp15_at_7FFF", 1, "50 41 43 4B FF 7F 00 00 01 00 00 00 01 00 00 00 FF 00", {32767, 32767}},
    {"mono_exp15_at_8000", 1, "50 41 43 4B 00 80 00 00 01 00 00 00 01 00 00 00 FF 03", {-32768, -32768}},
    {"stereo_carry_into_right", 2, "50 41 43 4B FF FF 00 00 01 00 00 00 01 00 00 00 F0 02", {-32768, -32767}},
    {"stereo_borrow_from_right", 2, "50 41 43 4B 00 00 00 80 01 00 00 00 01 00 00 00 F0 03", {32767, -1}},
    {"mono_copy_keeps_carried_bit", 1, "50 41 43 4B FF FF 00 00 01 00 00 00 01 00 00 00 F0 02", {-32768, -32767}},
    // A borrow in mono: 0x0000 - 1 sets the whole high half, which the
    // copy keeps; the high code then steps from 0xFFFF.
    {"mono_borrow_fills_high_half", 1, "50 41 43 4B 00 00 00 00 01 00 00 00 01 00 00 00 00 01", {32767, -32768}},
    // The borrow of a stereo left step crosses into the right channel and
    // the blocked right code keeps it.
    {"stereo_borrow_left_into_right", 2, "50 41 43 4B 00 00 05 00 01 00 00 00 01 00 00 00 F0 03", {32767, -32764}},
    // Upper bits of the last direction byte belong to no code.
    {"mono_count1_stray_direction_bits", 1, "50 41 43 4B 00 80 00 00 01 00 00 00 01 00 00 00 21 FC", {2, 6}},
};

// The same samples written twice (mono: each sample; stereo: each frame).
std::vector<int> Doubled(const std::vector<int> &samples, USHORT usChannels) {
    std::vector<int> out;
    if (usChannels == 1) {
        for (int s : samples) out.insert(out.end(), {s, s});
    } else {
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
            out.insert(out.end(), {samples[i], samples[i + 1], samples[i], samples[i + 1]});
        }
    }
    return out;
}

TEST(Decode16, KnownBlocksAsPack) {
    for (const Vector16 &v : kVectors16) {
        SCOPED_TRACE(v.name);
        const auto r = Decode(WdfDecodeBlock, FromHex(v.block), StreamHeader(v.usChannels, 16));
        ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
        EXPECT_EQ(Samples16(r.bytes), v.samples);
        EXPECT_EQ(r.ulOutLength, 2 * v.samples.size());
    }
}

TEST(Decode16, KnownBlocksAsPac2) {
    for (const Vector16 &v : kVectors16) {
        SCOPED_TRACE(v.name);
        Bytes block = FromHex(v.block);
        block[3] = '2';
        const auto viaEntry = Decode(WdfDecodeBlock, block, StreamHeader(v.usChannels, 16));
        const auto direct = Decode(WdfDecodePac2Block, block, StreamHeader(v.usChannels, 16));
        ASSERT_EQ(viaEntry.ulResult, WDF_CODEC_OK);
        ASSERT_EQ(direct.ulResult, WDF_CODEC_OK);
        EXPECT_EQ(Samples16(viaEntry.bytes), Doubled(v.samples, v.usChannels));
        EXPECT_EQ(direct.bytes, viaEntry.bytes);
    }
}

TEST(Decode16, KnownBytesOfMonoAndStereo) {
    const auto mono = Decode(WdfDecodeBlock, FromHex(kVectors16[0].block), StreamHeader(1, 16));
    EXPECT_EQ(ToHex(mono.bytes), "00 00 00 00 40 00 50 00 D0 FF B0 FF B0 7F B0 FF");
    const auto stereo = Decode(WdfDecodeBlock, FromHex(kVectors16[1].block), StreamHeader(2, 16));
    EXPECT_EQ(ToHex(stereo.bytes), "00 00 00 80 00 02 00 80 00 03 00 00 00 01 00 00");
}

TEST(DecodePac2, KnownBlocks) {
    const auto mono = Decode(WdfDecodePac2Block,
                             FromHex("50 41 43 32 00 80 05 80 04 00 00 00 01 00 00 00 3F 33 34 33 00"), StreamHeader(1, 16));
    ASSERT_EQ(mono.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(Samples16(mono.bytes), (std::vector<int>{0, 0, 8, 8, 16, 16, 24, 24, 40, 40, 48, 48, 56, 56, 64, 64}));

    const auto stereo = Decode(WdfDecodeBlock, FromHex("50 41 43 32 00 80 00 80 04 00 00 00 01 00 00 00 FF 77 88 77 A8"),
                               StreamHeader(2, 16));
    ASSERT_EQ(stereo.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(ToHex(stereo.bytes),
              "00 00 00 00 00 00 00 00 80 00 80 FF 80 00 80 FF 80 01 80 FE 80 01 80 FE 00 02 00 FE 00 02 00 FE");
}

TEST(DecodePac2, MonoPayloadAsPackHasUndoubledValues) {
    const auto r = Decode(WdfDecodeBlock, FromHex("50 41 43 4B 00 80 05 80 04 00 00 00 01 00 00 00 3F 33 34 33 00"),
                          StreamHeader(1, 16));
    ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(Samples16(r.bytes), (std::vector<int>{0, 8, 16, 24, 40, 48, 56, 64}));
}

TEST(Decode16, MonoIgnoresFirst1) {
    Bytes a = FromHex(kVectors16[0].block);
    Bytes b = a;
    b[6] = 0x34;
    b[7] = 0x12;
    EXPECT_EQ(Decode(WdfDecodeBlock, a, StreamHeader(1, 16)).bytes, Decode(WdfDecodeBlock, b, StreamHeader(1, 16)).bytes);
}

TEST(Decode16, ExtraLengthIsNotRead) {
    Bytes block = FromHex(kVectors16[1].block);
    block[12] = 0;  // extraLength 0, the direction byte still present
    const auto r = Decode(WdfDecodeBlock, block, StreamHeader(2, 16));
    ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(Samples16(r.bytes), kVectors16[1].samples);
}

// Code counts 0 to 9 in both channel layouts and both kinds: sizes, and
// a payload whose codes are all "up 1" gives a ramp of known values.
TEST(Decode16, RampForEveryCountUpToNine) {
    for (ULONG n = 0; n <= 9; ++n) {
        for (USHORT usChannels : {USHORT{1}, USHORT{2}}) {
            for (bool fPac2 : {false, true}) {
                SCOPED_TRACE("n=" + std::to_string(n) + " channels=" + std::to_string(usChannels) +
                             (fPac2 ? " PAC2" : " PACK"));
                Bytes block = FromHex("50 41 43 4B 00 80 00 80 00 00 00 00 00 00 00 00");
                if (fPac2) block[3] = '2';
                block[8] = static_cast<uint8_t>(n);
                block.insert(block.end(), n, 0x00);            // exponent 0 twice
                block.insert(block.end(), (n + 3) / 4, 0x00);  // all up
                const auto r = Decode(WdfDecodeBlock, block, StreamHeader(usChannels, 16));
                ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
                ASSERT_EQ(r.ulOutLength, n * (fPac2 ? 8 : 4));
                std::vector<int> expected;
                for (ULONG j = 0; j < n; ++j) {
                    if (usChannels == 2) {
                        expected.insert(expected.end(), {static_cast<int>(j + 1), static_cast<int>(j + 1)});
                    } else {
                        expected.insert(expected.end(), {static_cast<int>(2 * j + 1), static_cast<int>(2 * j + 2)});
                    }
                }
                EXPECT_EQ(Samples16(r.bytes), fPac2 ? Doubled(expected, usChannels) : expected);
            }
        }
    }
}

TEST(Decode16, TwelveBitStreamGoesToEightBitDecoder) {
    const Bytes block = FromHex("50 41 43 4B 80 00 80 00 04 00 00 00 00 00 00 00 77 B4 BC 70");
    const auto r = Decode(WdfDecodeBlock, block, StreamHeader(1, 12));
    ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(ToHex(r.bytes), "80 80 90 88 78 70 71 F1");
    Bytes pac2 = block;
    pac2[3] = '2';
    EXPECT_EQ(Decode(WdfDecodeBlock, pac2, StreamHeader(1, 12)).ulResult, WDF_CODEC_BAD_MARKER);
    EXPECT_EQ(Decode(WdfDecodePac2Block, pac2, StreamHeader(1, 8)).ulResult, WDF_CODEC_BAD_MARKER);
}

TEST(Decode16, OutputHeaderIsCopyOfInput) {
    MMAUDIOHEADER header = StreamHeader(2, 16, 44100);
    header.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInMS = 1234;
    const auto r = Decode(WdfDecodeBlock, FromHex(kVectors16[1].block), header);
    ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(std::memcmp(&r.header, &header, sizeof header), 0);
}

}  // namespace
}  // namespace wdftest
