// 16-bit encoding: the known blocks, the sizes the encoder picks for every
// input length, no-change codes, the climb of a full-scale jump, and
// stereo channels that never meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec_fixture.h"

namespace wdftest {
namespace {

// One encoder check in both directions: the samples must encode to exactly these block bytes, and
// that block must decode to the listed values, which differ from the input wherever a step fell
// short.
struct EncodeVector {
    const char *name;
    CodecOperation encoder;
    USHORT usChannels;
    std::vector<int> samples;
    const char *block;
    // For "PAC2" each coded sample (mono) or frame (stereo) is listed twice, as the decoder writes
    // it.
    std::vector<int> decoded;
};

// Sixteen mono samples, 0 to 75, are 32 bytes, the least that gives a "PAC2" block any codes. The
// encoder aims at the first of each pair (0, 10, 20, ...), while the second sample, 5, still shows
// up in the header as 05 80.
std::vector<int> RisingByFive() {
    std::vector<int> s;
    for (int i = 0; i < 16; ++i) s.push_back(5 * i);
    return s;
}

// Each code moves the running value by the largest power of two that does not pass the sample. In
// pack_mono, 100 is reached from 0 by 64 (exponent 6), then 90 from 64 by 16 (exponent 4), giving
// 80. The earlier code takes the low nibble, so the byte is 46. An unchanged sample is coded as an
// exponent-15 step that would leave the 16-bit range, which the decoder does not carry out.
const EncodeVector kEncodeVectors[] = {
    {"pack_mono", WdfEncodeBlock, 1, {0, 0, 100, 90, -100, -100, 32767, -32768},
     "50 41 43 4B 00 80 00 80 04 00 00 00 01 00 00 00 FF 46 57 FF B0", {0, 0, 64, 80, -48, -80, 32688, -80}},
    {"pack_stereo", WdfEncodeBlock, 2, {0, -32768, 1000, -32768, 1000, 0, -1, 0},
     "50 41 43 4B 00 80 00 00 04 00 00 00 01 00 00 00 FF F9 F8 F9 4A", {0, -32768, 512, -32768, 768, 0, 256, 0}},
    {"pac2_mono_rising", WdfEncodePac2Block, 1, RisingByFive(),
     "50 41 43 32 00 80 05 80 04 00 00 00 01 00 00 00 3F 33 34 33 00",
     {0, 0, 8, 8, 16, 16, 24, 24, 40, 40, 48, 48, 56, 56, 64, 64}},
    // Silence at 0: exponent 15 up (blocked at 0x8000). At -1: 15 down.
    {"pack_silence_at_zero", WdfEncodeBlock, 1, std::vector<int>(8, 0),
     "50 41 43 4B 00 80 00 80 04 00 00 00 01 00 00 00 FF FF FF FF 00", std::vector<int>(8, 0)},
    {"pack_silence_at_minus_one", WdfEncodeBlock, 1, std::vector<int>(8, -1),
     "50 41 43 4B FF 7F FF 7F 04 00 00 00 01 00 00 00 FF FF FF FF FF", std::vector<int>(8, -1)},
    // From -32768 to 32767: 15 up to offset 0x8000, then 14, 13, ...
    {"pack_full_scale_climb", WdfEncodeBlock, 1, {-32768, 32767, 32767, 32767, 32767, 32767, 32767, 32767},
     "50 41 43 4B 00 00 FF FF 04 00 00 00 01 00 00 00 FF DE BC 9A 01",
     {-32768, 0, 16384, 24576, 28672, 30720, 31744, 32256}},
    // Stereo: left goes up, right goes down; left directions sit in the
    // even bits, right ones in the odd bits.
    {"pack_stereo_opposite_channels", WdfEncodeBlock, 2, {0, 0, 1, -1, 3, -3, 7, -7},
     "50 41 43 4B 00 80 00 80 04 00 00 00 01 00 00 00 FF 00 11 22 A8", {0, 0, 1, -1, 3, -3, 7, -7}},
    {"pac2_stereo_drops_odd_frames", WdfEncodePac2Block, 2,
     {0, 0, 9, 9, 1, -1, 9, 9, 3, -3, 9, 9, 7, -7, 9, 9},
     "50 41 43 32 00 80 00 80 04 00 00 00 01 00 00 00 FF 00 11 22 A8", {0, 0, 0, 0, 1, -1, 1, -1, 3, -3, 3, -3, 7, -7, 7, -7}},
};

TEST(Encode16, KnownBlocks) {
    for (const EncodeVector &v : kEncodeVectors) {
        SCOPED_TRACE(v.name);
        const auto r = Encode(v.encoder, Pcm16(v.samples), StreamHeader(v.usChannels, 16));
        ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
        EXPECT_EQ(ToHex(r.bytes), v.block);
        EXPECT_EQ(r.ulOutLength, r.bytes.size());
        // The one decoding entry serves both kinds, since it goes by the marker in the block.
        const auto d = Decode(WdfDecodeBlock, r.bytes, StreamHeader(v.usChannels, 16));
        ASSERT_EQ(d.ulResult, WDF_CODEC_OK);
        EXPECT_EQ(Samples16(d.bytes), v.decoded);
    }
}

// Block sizes for input lengths: 16 + 5 * floor(L / 16) for "PACK",
// 16 + 5 * floor(L / 32) for "PAC2", and only the covered bytes matter.
TEST(Encode16, SizesForEveryLengthUpTo100) {
    Bytes pcm(100);
    // 113 is odd, so the 100 bytes all differ.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 113 + 7);
    for (bool fPac2 : {false, true}) {
        for (USHORT usChannels : {USHORT{1}, USHORT{2}}) {
            // Starts at 1 because an empty input is refused with WDF_CODEC_BAD_INPUT.
            for (size_t L = 1; L <= pcm.size(); ++L) {
                SCOPED_TRACE(std::string(fPac2 ? "PAC2" : "PACK") + " channels=" + std::to_string(usChannels) +
                             " L=" + std::to_string(L));
                const Bytes input(pcm.begin(), pcm.begin() + static_cast<long>(L));
                const auto op = fPac2 ? WdfEncodePac2Block : WdfEncodeBlock;
                const auto r = Encode(op, input, StreamHeader(usChannels, 16));
                ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
                // A group is 4 code bytes, or 8 codes: 16 bytes of 16-bit PCM, or 32 where only
                // half the samples are coded. For L = 100, "PACK" has 6 groups, m = 24 and 16 + 24
                // + 6 = 46 bytes; "PAC2" has 3 groups, m = 12 and 31 bytes.
                const size_t unit = fPac2 ? 32 : 16;
                const size_t m = 4 * (L / unit);
                ASSERT_EQ(r.ulOutLength, 16 + m + m / 4);
                // The low byte of each 32-bit field is enough here, as m is at most 24.
                EXPECT_EQ(static_cast<size_t>(r.bytes[8]), m);
                EXPECT_EQ(static_cast<size_t>(r.bytes[12]), m / 4);
                // The output audio header must carry the size of the encoded block, not that of
                // the PCM.
                EXPECT_EQ(r.header.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, r.ulOutLength);
                // The same block as from the covered bytes alone (headers
                // need the first four bytes).
                const size_t covered = std::max<size_t>(unit * (L / unit), std::min<size_t>(L, 4));
                // With no full group the prefix is up to 4 bytes: L = 3 keeps 3, L = 15 keeps 4.
                // For L = 18 in "PACK" it is 16.
                const Bytes prefix(pcm.begin(), pcm.begin() + static_cast<long>(covered));
                EXPECT_EQ(Encode(op, prefix, StreamHeader(usChannels, 16)).bytes, r.bytes);
            }
        }
    }
}

TEST(Encode16, EighteenTwentyThirtyBytesGiveTheBlockOfSixteen) {
    const Bytes pcm = Pcm16({0, 0, 100, 90, -100, -100, 32767, -32768, 5, 6, 7, 8, 9, 10, 11});
    // The tails of 2, 4 and 14 bytes do not complete a second group of 16, so they must leave no
    // trace in the block.
    for (size_t L : {16, 18, 20, 30}) {
        SCOPED_TRACE(L);
        const auto r = Encode(WdfEncodeBlock, Bytes(pcm.begin(), pcm.begin() + static_cast<long>(L)), StreamHeader(1, 16));
        ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
        EXPECT_EQ(ToHex(r.bytes), "50 41 43 4B 00 80 00 80 04 00 00 00 01 00 00 00 FF 46 57 FF B0");
    }
}

// Under 4 bytes: missing bytes of the first two samples count as zero.
TEST(Encode16, ShortInputsFillTheHeaderWithZeros) {
    // Header samples are little-endian with the top bit flipped: 34 alone is 0x0034 and is stored
    // as 0x8034, bytes 34 80. An absent second sample is 0, stored as 00 80.
    struct Case {
        const char *pcm;
        const char *block;
    } const cases[] = {
        {"34", "50 41 43 4B 34 80 00 80 00 00 00 00 00 00 00 00"},
        {"34 12", "50 41 43 4B 34 92 00 80 00 00 00 00 00 00 00 00"},
        {"34 12 78", "50 41 43 4B 34 92 78 80 00 00 00 00 00 00 00 00"},
        {"34 12 78 56", "50 41 43 4B 34 92 78 D6 00 00 00 00 00 00 00 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pcm);
        for (auto op : {WdfEncodeBlock, WdfEncodePac2Block}) {
            const auto r = Encode(op, FromHex(c.pcm), StreamHeader(2, 16));
            ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
            Bytes expected = FromHex(c.block);
            if (op == WdfEncodePac2Block) expected[3] = '2';
            EXPECT_EQ(r.bytes, expected);
        }
    }
}

// In 8-bit codes, bit 3 of the nibble is the direction and the low three bits are the exponent, so
// there are no direction bytes and the extra length is 0. From 80, the sample 90 gives 4 (up 16),
// then 85 gives B (down 8, to 88), packed as B4. The "PAC2" entry must also write the "PACK"
// marker here.
TEST(Encode16, EightBitStreamIsTheEightBitBlockAndOtherWidthsAreRefused) {
    const Bytes pcm = FromHex("80 80 90 85 70 70 71 FF");
    for (auto op : {WdfEncodeBlock, WdfEncodePac2Block}) {
        const auto r = Encode(op, pcm, StreamHeader(1, 8));
        ASSERT_EQ(r.ulResult, WDF_CODEC_OK);
        EXPECT_EQ(ToHex(r.bytes), "50 41 43 4B 80 00 80 00 04 00 00 00 00 00 00 00 77 B4 BC 70");
        // Width 12 is refused here even though the decoder accepts a 12-bit stream and treats it
        // as 8-bit.
        for (USHORT usBits : {USHORT{0}, USHORT{4}, USHORT{12}, USHORT{24}}) {
            SCOPED_TRACE(usBits);
            const auto refused = Encode(op, pcm, StreamHeader(1, usBits));
            EXPECT_EQ(refused.ulResult, WDF_CODEC_BAD_INPUT);
            EXPECT_TRUE(refused.fUntouched);
        }
    }
}

TEST(Encode16, StereoChannelsDoNotInfluenceEachOther) {
    // The left channel's codes stay the same whatever the right one holds.
    std::vector<int> left = {-5, 300, -20000, 32767, 0, 12, 13, 14};
    // Both inputs share the left channel; the right one is constant 0 in a and climbs from -32768
    // in steps of 4000 in b.
    std::vector<int> a;
    std::vector<int> b;
    for (size_t i = 0; i < left.size(); ++i) {
        a.insert(a.end(), {left[i], 0});
        b.insert(b.end(), {left[i], static_cast<int>(i) * 4000 - 32768});
    }
    const auto ra = Encode(WdfEncodeBlock, Pcm16(a), StreamHeader(2, 16));
    const auto rb = Encode(WdfEncodeBlock, Pcm16(b), StreamHeader(2, 16));
    // Eight stereo frames are 32 bytes, so two groups: 8 code bytes from offset 16 and 2 direction
    // bytes from offset 24.
    ASSERT_EQ(ra.ulOutLength, 16U + 8 + 2);
    ASSERT_EQ(rb.ulOutLength, ra.ulOutLength);
    // Only bytes 4 and 5 are compared, because bytes 6 and 7 hold the right channel's first value,
    // which differs.
    EXPECT_EQ(ToHex({ra.bytes[4], ra.bytes[5]}), ToHex({rb.bytes[4], rb.bytes[5]}));
    // The left code is the low nibble of each code byte, and its direction is an even bit, hence
    // the masks 0x0F and 0x55. The right channel's bits are masked out because they may differ.
    for (size_t j = 0; j < 8; ++j) EXPECT_EQ(ra.bytes[16 + j] & 0x0F, rb.bytes[16 + j] & 0x0F) << "code byte " << j;
    for (size_t g = 0; g < 2; ++g) EXPECT_EQ(ra.bytes[24 + g] & 0x55, rb.bytes[24 + g] & 0x55) << "direction byte " << g;
}

}  // namespace
}  // namespace wdftest
