// 8-bit "PACK" blocks: the known vectors in both directions, the blocked
// 128 steps, wrapping, and the sizes the encoder picks.
#include <gtest/gtest.h>

#include "codec_fixture.h"

namespace wdftest {
namespace {

// decoded is kept apart from pcm because the coding is lossy: a step often lands only near the
// sample. block and decoded are compared as text with ToHex output, so their spacing and letter
// case matter.
struct Vector8 {
    const char *name;
    USHORT usChannels;
    const char *pcm;
    const char *block;
    const char *decoded;
};

// Each code byte holds two steps, low nibble first. Nibbles 0 to 7 add 1, 2, 4 up to 128; 8 to F
// subtract the same amounts. In the mono row B4 takes 80 up 16 to 90, then down 8 to 88, the
// nearest reach to 85. In the last row FF is approached by 128, 64, 32, 16, 8 and 4, which ends at
// FC.
const Vector8 kVectors8[] = {
    {"mono", 1, "80 80 90 85 70 70 71 FF", "50 41 43 4B 80 00 80 00 04 00 00 00 00 00 00 00 77 B4 BC 70",
     "80 80 90 88 78 70 71 F1"},
    {"stereo_no_change_at_40", 2, "40 C0 40 C0 48 B0 48 B0",
     "50 41 43 4B 40 00 C0 00 04 00 00 00 00 00 00 00 7F 7F C3 7F", "40 C0 40 C0 48 B0 48 B0"},
    {"mono_jump_to_FF", 1, "00 00 FF FF FF FF FF FF",
     "50 41 43 4B 00 00 00 00 04 00 00 00 00 00 00 00 FF 67 45 23", "00 00 80 C0 E0 F0 F8 FC"},
};

TEST(Block8, KnownVectorsEncode) {
    for (const Vector8 &v : kVectors8) {
        SCOPED_TRACE(v.name);
        const auto r = Encode(WdfEncode8BitBlock, FromHex(v.pcm), StreamHeader(v.usChannels, 8));
        ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
        EXPECT_EQ(ToHex(r.bytes), v.block);
        // The entry encoder hands 8-bit streams on unchanged.
        const auto viaEntry = Encode(WdfEncodeBlock, FromHex(v.pcm), StreamHeader(v.usChannels, 8));
        ASSERT_EQ(viaEntry.ulResult, WDF_CODEC_OK);
        EXPECT_EQ(ToHex(viaEntry.bytes), v.block);
    }
}

TEST(Block8, KnownVectorsDecode) {
    for (const Vector8 &v : kVectors8) {
        SCOPED_TRACE(v.name);
        // All three decoders must give the same bytes for an 8-bit block, whichever one a caller
        // enters through.
        for (auto op : {WdfDecode8BitBlock, WdfDecodeBlock, WdfDecodePac2Block}) {
            const auto r = Decode(op, FromHex(v.block), StreamHeader(v.usChannels, 8));
            ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
            EXPECT_EQ(ToHex(r.bytes), v.decoded);
        }
    }
}

// One code byte at a chosen running value: (first0, code byte) -> the two
// decoded bytes. The second nibble is picked so its own effect is known.
struct Step8Case {
    const char *name;
    USHORT usChannels;
    uint8_t first0;
    uint8_t first1;
    uint8_t codeByte;
    const char *decoded;
};

// A step of 128 is dropped when it would leave the byte range, so 7 holds a value of 80 or more
// and F holds one below 80; this is how "no change" is coded. Smaller steps wrap instead: F0 plus
// 64 is 30. In stereo the low nibble moves the left value and the high nibble the right, so 80
// turns 10 F0 into 11 EF; in mono both act on one value, giving 11 then 10.
const Step8Case kSteps8[] = {
    {"mono_down128_blocked_at_40", 1, 0x40, 0x00, 0xFF, "40 40"},
    {"stereo_down128_blocked_at_40_both", 2, 0x40, 0x40, 0xFF, "40 40"},
    {"mono_up128_blocked_at_C0", 1, 0xC0, 0x00, 0x77, "C0 C0"},
    {"mono_up128_from_7F", 1, 0x7F, 0x00, 0x77, "FF FF"},
    {"mono_down128_from_80", 1, 0x80, 0x00, 0xFF, "00 00"},
    {"mono_up64_wraps_F0", 1, 0xF0, 0x00, 0xF6, "30 30"},
    {"mono_down1_wraps_00", 1, 0x00, 0x00, 0x08, "FF 00"},
    {"stereo_channels_apart", 2, 0x10, 0xF0, 0x80, "11 EF"},
    {"mono_ignores_first1", 1, 0x10, 0xF0, 0x80, "11 10"},
    {"stereo_up128_blocked_right_only", 2, 0x00, 0x80, 0x77, "80 80"},
};

TEST(Block8, SingleStepsAtChosenValues) {
    for (const Step8Case &c : kSteps8) {
        SCOPED_TRACE(c.name);
        // The count at offset 8 is already 1, matching the single code byte appended below.
        Bytes block = FromHex("50 41 43 4B 00 00 00 00 01 00 00 00 00 00 00 00");
        block[4] = c.first0;
        block[6] = c.first1;
        block.push_back(c.codeByte);
        const auto r = Decode(WdfDecode8BitBlock, block, StreamHeader(c.usChannels, 8));
        ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
        EXPECT_EQ(ToHex(r.bytes), c.decoded);
    }
}

TEST(Block8, HighByteOfFirstValuesIsNotUsed) {
    const Bytes plain = FromHex("50 41 43 4B 40 00 C0 00 04 00 00 00 00 00 00 00 7F 7F C3 7F");
    Bytes high = plain;
    // Offsets 5 and 7 are the upper halves of the two 16-bit start values; 8-bit decoding takes
    // only the lower halves at 4 and 6.
    high[5] = 0x12;
    high[7] = 0xFF;
    const auto a = Decode(WdfDecode8BitBlock, plain, StreamHeader(2, 8));
    const auto b = Decode(WdfDecode8BitBlock, high, StreamHeader(2, 8));
    ASSERT_EQ(b.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(a.bytes, b.bytes);
}

TEST(Block8, ExtraLengthIsNotRead) {
    // Offset 12 claims 5 extra bytes although the block ends after its four codes, so the output
    // must match the one for a zero there.
    Bytes block = FromHex("50 41 43 4B 80 00 80 00 04 00 00 00 05 00 00 00 77 B4 BC 70");
    const auto r = Decode(WdfDecode8BitBlock, block, StreamHeader(1, 8));
    ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(ToHex(r.bytes), "80 80 90 88 78 70 71 F1");
}

TEST(Block8, CodeCountNotMultipleOfFour) {
    // 5 and 6 code bytes take the tail path after one group of four.
    const auto r5 = Decode(WdfDecode8BitBlock, FromHex("50 41 43 4B 80 00 00 00 05 00 00 00 00 00 00 00 77 B4 BC 70 10"),
                           StreamHeader(1, 8));
    ASSERT_EQ(r5.ulResult, WDF_CODEC_OK);
    // The fifth code, 10, continues from F1: plus 1 gives F2, plus 2 gives F4.
    EXPECT_EQ(ToHex(r5.bytes), "80 80 90 88 78 70 71 F1 F2 F4");
    const auto r3 = Decode(WdfDecode8BitBlock, FromHex("50 41 43 4B 40 00 C0 00 03 00 00 00 00 00 00 00 7F 7F C3"),
                           StreamHeader(2, 8));
    ASSERT_EQ(r3.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(ToHex(r3.bytes), "40 C0 40 C0 48 B0");
}

TEST(Block8, EmptyBlockStillGetsOutput) {
    const auto r = Decode(WdfDecode8BitBlock, FromHex("50 41 43 4B 80 00 80 00 00 00 00 00 00 00 00 00"), StreamHeader(1, 8));
    EXPECT_EQ(r.ulResult, WDF_CODEC_OK);
    // Success with zero codes still hands over a block, so a caller has one to release even at
    // length 0.
    EXPECT_TRUE(r.fHasBlock);
    EXPECT_EQ(r.ulOutLength, 0U);
}

// Sizes the encoder picks: n = 4 * floor(L / 8) code bytes.
struct Size8Case {
    const char *name;
    USHORT usChannels;
    size_t pcmLength;
    ULONG blockLength;
};

// Input beyond the last full group of eight bytes yields no code: 17 bytes give 4 * 2 = 8 codes,
// and with the 16-byte header 24 in all. Under eight bytes only the header remains.
const Size8Case kSizes8[] = {
    {"one_byte", 1, 1, 16},      {"seven_bytes", 1, 7, 16},        {"eight_bytes", 1, 8, 20},
    {"thirteen_bytes", 1, 13, 20}, {"stereo_odd_15", 2, 15, 20},   {"stereo_odd_17", 2, 17, 24},
    {"sixteen_stereo", 2, 16, 24}, {"4096_mono", 1, 4096, 16 + 2048},
};

TEST(Block8, EncoderSizes) {
    for (const Size8Case &c : kSizes8) {
        SCOPED_TRACE(c.name);
        Bytes pcm(c.pcmLength);
        // The odd factor keeps neighbouring bytes different, so swapped start values would be
        // noticed: the first two are 11 and 48.
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 37 + 11);
        const auto r = Encode(WdfEncode8BitBlock, pcm, StreamHeader(c.usChannels, 8));
        ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
        ASSERT_EQ(r.ulOutLength, c.blockLength);
        const ULONG n = c.blockLength - 16;
        // The shifted bytes are promoted to int, hence the cast of n for a comparison of equal
        // signedness.
        EXPECT_EQ(r.bytes[8] | (r.bytes[9] << 8) | (r.bytes[10] << 16) | (r.bytes[11] << 24), static_cast<int>(n));
        EXPECT_EQ(r.bytes[12] | r.bytes[13] | r.bytes[14] | r.bytes[15], 0);
        // The header values are the first two input bytes.
        EXPECT_EQ(r.bytes[4], pcm[0]);
        EXPECT_EQ(r.bytes[6], c.pcmLength > 1 ? pcm[1] : 0);
        EXPECT_EQ(r.bytes[5] | r.bytes[7], 0);
        // Its header says what was produced.
        EXPECT_EQ(r.header.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, c.blockLength);
    }
}

TEST(Block8, ThirteenBytesCoverOnlyTheFirstEight) {
    // The first eight bytes are the mono vector, and the five after them must leave no trace in
    // the count or codes.
    const Bytes pcm = FromHex("80 80 90 85 70 70 71 FF 01 02 03 04 05");
    const auto r = Encode(WdfEncode8BitBlock, pcm, StreamHeader(1, 8));
    ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(ToHex(r.bytes), "50 41 43 4B 80 00 80 00 04 00 00 00 00 00 00 00 77 B4 BC 70");
}

TEST(Block8, OneByteInputHasZeroSecondValue) {
    // Even in stereo the missing second byte is written as 0 rather than read past the input.
    const auto r = Encode(WdfEncode8BitBlock, FromHex("9C"), StreamHeader(2, 8));
    ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(ToHex(r.bytes), "50 41 43 4B 9C 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(Block8, EncoderNormalizesItsHeader) {
    MMAUDIOHEADER header = StreamHeader(2, 8, 11025);
    // Both values are deliberately wrong for this format; the encoder has to derive 2 * 8 / 8 = 2
    // and 11025 * 2 = 22050 itself.
    header.mmXWAVHeader.WAVEHeader.usBlockAlign = 77;
    header.mmXWAVHeader.WAVEHeader.ulAvgBytesPerSec = 0;
    header.mmXWAVHeader.XWAVHeaderInfo.ulReserved = 0x5EED;  // not the encoder's to change
    const auto r = Encode(WdfEncode8BitBlock, Bytes(64, 0x80), header);
    ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
    EXPECT_EQ(r.header.mmXWAVHeader.WAVEHeader.usBlockAlign, 2);
    EXPECT_EQ(r.header.mmXWAVHeader.WAVEHeader.ulAvgBytesPerSec, 22050U);
    // 64 input bytes become 32 codes behind the 16-byte header, so the length describes the packed
    // block, not the PCM.
    EXPECT_EQ(r.header.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, 16U + 32U);
    EXPECT_EQ(r.header.mmXWAVHeader.XWAVHeaderInfo.ulReserved, 0x5EEDU);
}

}  // namespace
}  // namespace wdftest
