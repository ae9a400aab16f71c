// Refused input and failed allocations: every operation gives a clear
// result, reads nothing outside its input (the fixture hands it exact-size
// heap copies), obtains no memory for input it refuses, and leaves no
// memory block behind when it fails.
#include <gtest/gtest.h>

#include <string>

#include "block_sizes.h"
#include "codec_fixture.h"
#include "oskernel_test.h"

namespace wdftest {
namespace {

enum class Out { Untouched, Cleared };

struct DecodeFailure {
    const char *name;
    CodecOperation op;
    USHORT usChannels;
    USHORT usBits;
    const char *block;
    long long llPayloadLength;  // in.ulLength; -1: the bytes after the header
    ULONG ulResult;
    Out out;
};

constexpr const char *kMono8 = "50 41 43 4B 80 00 80 00 04 00 00 00 00 00 00 00 77 B4 BC 70";
constexpr const char *kMono16 = "50 41 43 4B 00 80 00 80 04 00 00 00 01 00 00 00 FF 46 57 FF B0";
constexpr const char *kMono16Pac2 = "50 41 43 32 00 80 00 80 04 00 00 00 01 00 00 00 FF 46 57 FF B0";

const DecodeFailure kDecodeFailures[] = {
    // Markers.
    {"8bit_pac2_marker", WdfDecode8BitBlock, 1, 8, kMono16Pac2, -1, WDF_CODEC_BAD_MARKER, Out::Untouched},
    {"8bit_lower_case_marker", WdfDecode8BitBlock, 1, 8, "70 61 63 6B 80 00 80 00 00 00 00 00 00 00 00 00", -1,
     WDF_CODEC_BAD_MARKER, Out::Untouched},
    {"entry_8bit_pac2_marker", WdfDecodeBlock, 2, 8, kMono16Pac2, -1, WDF_CODEC_BAD_MARKER, Out::Untouched},
    {"entry_16bit_PACk", WdfDecodeBlock, 1, 16, "50 41 43 6B 00 80 00 80 00 00 00 00 00 00 00 00", -1,
     WDF_CODEC_BAD_MARKER, Out::Untouched},
    {"entry_16bit_RIFF", WdfDecodeBlock, 2, 16, "52 49 46 46 00 80 00 80 00 00 00 00 00 00 00 00", -1,
     WDF_CODEC_BAD_MARKER, Out::Untouched},
    {"pac2_given_pack", WdfDecodePac2Block, 1, 16, kMono16, -1, WDF_CODEC_BAD_MARKER, Out::Untouched},
    {"pac2_given_PAC3", WdfDecodePac2Block, 1, 16, "50 41 43 33 00 80 00 80 00 00 00 00 00 00 00 00", -1,
     WDF_CODEC_BAD_MARKER, Out::Untouched},
    // The marker is looked at before the payload length.
    {"bad_marker_and_short_payload", WdfDecodeBlock, 1, 16, "58 41 43 4B 00 80 00 80 04 00 00 00 01 00 00 00", -1,
     WDF_CODEC_BAD_MARKER, Out::Untouched},
    // Channels.
    {"8bit_channels_0", WdfDecode8BitBlock, 0, 8, kMono8, -1, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"8bit_channels_3", WdfDecode8BitBlock, 3, 8, kMono8, -1, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pack_channels_0", WdfDecodeBlock, 0, 16, kMono16, -1, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pack_channels_3", WdfDecodeBlock, 3, 16, kMono16, -1, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pac2_channels_0", WdfDecodePac2Block, 0, 16, kMono16Pac2, -1, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pac2_channels_3", WdfDecodeBlock, 3, 16, kMono16Pac2, -1, WDF_CODEC_BAD_INPUT, Out::Cleared},
    // Payloads shorter than codeCount needs.
    {"8bit_three_of_four_codes", WdfDecode8BitBlock, 1, 8, "50 41 43 4B 80 00 80 00 04 00 00 00 00 00 00 00 77 B4 BC",
     -1, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"8bit_length_says_three", WdfDecode8BitBlock, 1, 8, kMono8, 3, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pack_no_direction_byte", WdfDecodeBlock, 2, 16, "50 41 43 4B 00 80 00 80 04 00 00 00 01 00 00 00 FF 46 57 FF",
     -1, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pack_count5_one_direction_byte", WdfDecodeBlock, 1, 16,
     "50 41 43 4B 00 80 00 80 05 00 00 00 02 00 00 00 11 22 33 44 55 00", -1, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pack_count1_no_direction_byte", WdfDecodeBlock, 1, 16, "50 41 43 4B 00 80 00 80 01 00 00 00 01 00 00 00 FF", -1,
     WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pac2_no_direction_byte", WdfDecodePac2Block, 1, 16,
     "50 41 43 32 00 80 00 80 04 00 00 00 01 00 00 00 FF 46 57 FF", -1, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pack_length_says_zero", WdfDecodeBlock, 1, 16, kMono16, 0, WDF_CODEC_BAD_INPUT, Out::Cleared},
    // Counts whose sizes would not fit 32 bits (the length claims enough
    // payload; nothing past the header may be read before the refusal).
    {"8bit_count_2n_wraps", WdfDecode8BitBlock, 1, 8, "50 41 43 4B 80 00 80 00 00 00 00 80 00 00 00 00", 0xFFFFFFFF,
     WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"8bit_count_request_too_big", WdfDecode8BitBlock, 2, 8, "50 41 43 4B 80 00 80 00 8C FD FF 7F 00 00 00 00",
     0xFFFFFFFF, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pack_count_4n_wraps", WdfDecodeBlock, 2, 16, "50 41 43 4B 00 80 00 80 00 00 00 40 00 00 00 10", 0xFFFFFFFF,
     WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pack_count_request_too_big", WdfDecodeBlock, 1, 16, "50 41 43 4B 00 80 00 80 C6 FE FF 3F 00 00 00 00",
     0xFFFFFFFF, WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pac2_count_8n_wraps", WdfDecodePac2Block, 2, 16, "50 41 43 32 00 80 00 80 00 00 00 20 00 00 00 08", 0xFFFFFFFF,
     WDF_CODEC_BAD_INPUT, Out::Cleared},
    {"pac2_count_request_too_big", WdfDecodeBlock, 1, 16, "50 41 43 32 00 80 00 80 63 FF FF 1F 00 00 00 00",
     0xFFFFFFFF, WDF_CODEC_BAD_INPUT, Out::Cleared},
};

TEST(CodecFailure, DecoderRefusals) {
    for (const DecodeFailure &c : kDecodeFailures) {
        SCOPED_TRACE(c.name);
        const LONG lLiveBefore = DosTestLiveMemObjects();
        const ULONG ulCallsBefore = DosTestMemCallCount();
        const auto r = RunCodec(c.op, FromHex(c.block), StreamHeader(c.usChannels, c.usBits), false, c.llPayloadLength);
        EXPECT_EQ(r.ulResult, c.ulResult);
        EXPECT_FALSE(r.fHasBlock);
        if (c.out == Out::Untouched) {
            EXPECT_TRUE(r.fUntouched);
        } else {
            EXPECT_TRUE(r.fCleared);
        }
        // Refused before any memory is obtained.
        EXPECT_EQ(DosTestMemCallCount(), ulCallsBefore);
        EXPECT_EQ(DosTestLiveMemObjects(), lLiveBefore);
        // The header copy comes first, also on failure.
        EXPECT_EQ(r.header.mmXWAVHeader.WAVEHeader.usChannels, c.usChannels);
        EXPECT_EQ(r.header.mmXWAVHeader.WAVEHeader.usBitsPerSample, c.usBits);
    }
}

TEST(CodecFailure, PayloadOfExactlyTheNeededLengthIsAccepted) {
    // The same blocks as the short rows above with the missing byte back.
    struct Case {
        CodecOperation op;
        USHORT usChannels;
        USHORT usBits;
        const char *block;
    } const cases[] = {
        {WdfDecode8BitBlock, 1, 8, kMono8},
        {WdfDecodeBlock, 1, 16, "50 41 43 4B 00 80 00 80 05 00 00 00 02 00 00 00 11 22 33 44 55 00 FF"},
        {WdfDecodeBlock, 1, 16, "50 41 43 4B 00 80 00 80 01 00 00 00 01 00 00 00 FF 00"},
        {WdfDecodePac2Block, 2, 16, kMono16Pac2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_EQ(RunCodec(c.op, FromHex(c.block), StreamHeader(c.usChannels, c.usBits), false).ulResult, WDF_CODEC_OK);
    }
}

TEST(CodecFailure, LargestCountsThatFitArePlanned) {
    struct Case {
        ULONG ulPcmPerCode;
        ULONG ulLargest;  // (0xFFFFFFFF - 1000 - 256) / bytes per code
    } const cases[] = {{WDF_PCM_PER_CODE_8BIT, 0x7FFFFD8B}, {WDF_PCM_PER_CODE_PACK, 0x3FFFFEC5},
                       {WDF_PCM_PER_CODE_PAC2, 0x1FFFFF62}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ulPcmPerCode);
        for (ULONG n : {c.ulLargest, c.ulLargest + 1}) {
            Bytes block = FromHex("50 41 43 4B 00 80 00 80 00 00 00 00 00 00 00 00");
            for (int i = 0; i < 4; ++i) block[8 + i] = static_cast<uint8_t>(n >> (8 * i));
            MMAUDIOHEADER header = StreamHeader(2, 16);
            const CodecBuffer in{block.data(), 0xFFFFFFFF, &header};
            WdfDecodePlan plan{};
            const ULONG ulResult = WdfPlanBlockDecode(&in, c.ulPcmPerCode, &plan);
            if (n == c.ulLargest) {
                ASSERT_EQ(ulResult, WDF_CODEC_OK);
                EXPECT_EQ(plan.ulPcmLength, n * c.ulPcmPerCode);
                EXPECT_EQ(plan.ulRequest, n * c.ulPcmPerCode + 256);
                EXPECT_EQ(plan.ulRequest, 0xFFFFFFFFUL - WDF_SLACK_BYTES - (0xFFFFFFFFUL - 1256) % c.ulPcmPerCode);
            } else {
                EXPECT_EQ(ulResult, WDF_CODEC_BAD_INPUT);
            }
        }
    }
}

TEST(CodecFailure, MissingDescriptorsTouchNothing) {
    const CodecOperation ops[] = {WdfDecode8BitBlock, WdfDecodeBlock, WdfDecodePac2Block,
                                  WdfEncode8BitBlock, WdfEncodeBlock,  WdfEncodePac2Block};
    Bytes block = FromHex(kMono16);
    for (CodecOperation op : ops) {
        MMAUDIOHEADER inHeader = StreamHeader(1, 16);
        MMAUDIOHEADER outHeader = StreamHeader(2, 8, 1);
        const MMAUDIOHEADER outBefore = outHeader;
        CodecBuffer in{block.data(), 5, &inHeader};
        CodecBuffer out{nullptr, 77, &outHeader};
        EXPECT_EQ(op(nullptr, &in), WDF_CODEC_BAD_INPUT);
        EXPECT_EQ(op(&out, nullptr), WDF_CODEC_BAD_INPUT);
        EXPECT_EQ(op(nullptr, nullptr), WDF_CODEC_BAD_INPUT);
        CodecBuffer inNoHeader{block.data(), 5, nullptr};
        EXPECT_EQ(op(&out, &inNoHeader), WDF_CODEC_BAD_INPUT);
        CodecBuffer outNoHeader{nullptr, 77, nullptr};
        EXPECT_EQ(op(&outNoHeader, &in), WDF_CODEC_BAD_INPUT);
        EXPECT_EQ(outNoHeader.ulLength, 77U);
        EXPECT_EQ(out.ulLength, 77U);
        EXPECT_EQ(std::memcmp(&outHeader, &outBefore, sizeof outHeader), 0);
    }
}

struct EncodeFailure {
    const char *name;
    CodecOperation op;
    USHORT usChannels;
    USHORT usBits;
    bool fData;
    ULONG ulLength;
};

const EncodeFailure kEncodeFailures[] = {
    {"8bit_no_data", WdfEncode8BitBlock, 1, 8, false, 8},
    {"8bit_length_0", WdfEncode8BitBlock, 1, 8, true, 0},
    {"8bit_bits_16", WdfEncode8BitBlock, 1, 16, true, 8},
    {"8bit_channels_0", WdfEncode8BitBlock, 0, 8, true, 8},
    {"8bit_channels_3", WdfEncode8BitBlock, 3, 8, true, 8},
    {"entry_8bit_channels_0", WdfEncodeBlock, 0, 8, true, 8},
    {"pack_no_data", WdfEncodeBlock, 2, 16, false, 16},
    {"pack_length_0", WdfEncodeBlock, 2, 16, true, 0},
    {"pack_bits_12", WdfEncodeBlock, 2, 12, true, 16},
    {"pack_channels_0", WdfEncodeBlock, 0, 16, true, 16},
    {"pack_channels_3", WdfEncodeBlock, 3, 16, true, 16},
    {"pac2_no_data", WdfEncodePac2Block, 1, 16, false, 32},
    {"pac2_length_0", WdfEncodePac2Block, 1, 16, true, 0},
    {"pac2_channels_0", WdfEncodePac2Block, 0, 16, true, 32},
    {"pac2_channels_6", WdfEncodePac2Block, 6, 16, true, 32},
};

TEST(CodecFailure, EncoderRefusals) {
    for (const EncodeFailure &c : kEncodeFailures) {
        SCOPED_TRACE(c.name);
        const ULONG ulCallsBefore = DosTestMemCallCount();
        Bytes pcm(64, 0x42);
        MMAUDIOHEADER inHeader = StreamHeader(c.usChannels, c.usBits);
        MMAUDIOHEADER outHeader{};
        BYTE sentinel = 0;
        CodecBuffer in{c.fData ? pcm.data() : nullptr, c.ulLength, &inHeader};
        CodecBuffer out{&sentinel, 0xDEAD, &outHeader};
        EXPECT_EQ(c.op(&out, &in), WDF_CODEC_BAD_INPUT);
        EXPECT_EQ(out.pData, &sentinel);
        EXPECT_EQ(out.ulLength, 0xDEADU);
        EXPECT_EQ(DosTestMemCallCount(), ulCallsBefore);
        EXPECT_EQ(std::memcmp(&outHeader, &inHeader, sizeof inHeader), 0);  // copied first
    }
}

struct MemoryCase {
    const char *name;
    CodecOperation op;
    bool fEncoder;
    USHORT usChannels;
    USHORT usBits;
    Bytes input;
};

// Fails the first, then the second kernel memory call of each operation
// (reservation, then commitment of its one block).
TEST(CodecFailure, NoMemoryLeavesNoBlock) {
    const MemoryCase cases[] = {
        {"decode8", WdfDecode8BitBlock, false, 1, 8, FromHex(kMono8)},
        {"decode8_entry", WdfDecodeBlock, false, 2, 8, FromHex(kMono8)},
        {"decode8_empty", WdfDecode8BitBlock, false, 2, 8, FromHex("50 41 43 4B 80 00 80 00 00 00 00 00 00 00 00 00")},
        {"decode_pack", WdfDecodeBlock, false, 1, 16, FromHex(kMono16)},
        {"decode_pac2_entry", WdfDecodeBlock, false, 2, 16, FromHex(kMono16Pac2)},
        {"decode_pac2", WdfDecodePac2Block, false, 1, 16, FromHex(kMono16Pac2)},
        {"encode8", WdfEncode8BitBlock, true, 2, 8, Bytes(40, 0x33)},
        {"encode8_entry", WdfEncodePac2Block, true, 1, 8, Bytes(3, 0x33)},
        {"encode_pack", WdfEncodeBlock, true, 2, 16, Bytes(48, 0x33)},
        {"encode_pack_short", WdfEncodeBlock, true, 1, 16, Bytes(2, 0x33)},
        {"encode_pac2", WdfEncodePac2Block, true, 1, 16, Bytes(96, 0x33)},
    };
    for (const MemoryCase &c : cases) {
        for (ULONG k : {1U, 2U}) {
            SCOPED_TRACE(std::string(c.name) + " failing memory call " + std::to_string(k));
            const LONG lLiveBefore = DosTestLiveMemObjects();
            DosTestFailMemCall(k, 0);
            const auto r = RunCodec(c.op, c.input, StreamHeader(c.usChannels, c.usBits), c.fEncoder);
            DosTestFailMemCall(0, 0);
            EXPECT_EQ(r.ulResult, WDF_CODEC_NO_MEMORY);
            EXPECT_TRUE(r.fCleared);
            EXPECT_EQ(DosTestLiveMemObjects(), lLiveBefore);
        }
        SCOPED_TRACE(c.name);
        const ULONG ulCallsBefore = DosTestMemCallCount();
        const auto ok = RunCodec(c.op, c.input, StreamHeader(c.usChannels, c.usBits), c.fEncoder);
        EXPECT_EQ(ok.ulResult, WDF_CODEC_OK);
        EXPECT_TRUE(ok.fHasBlock);
        EXPECT_EQ(DosTestMemCallCount() - ulCallsBefore, 2U);  // one block, obtained once
    }
}

TEST(CodecFailure, OutputHeaderMayBeTheInputHeader) {
    MMAUDIOHEADER header = StreamHeader(1, 16);
    Bytes block = FromHex(kMono16);
    CodecBuffer in{block.data(), static_cast<ULONG>(block.size() - 16), &header};
    CodecBuffer out{nullptr, 0, &header};
    ASSERT_EQ(WdfDecodeBlock(&out, &in), WDF_CODEC_OK);
    EXPECT_EQ(out.ulLength, 16U);
    WdfFreeBlock(out.pData);
    EXPECT_EQ(header.mmXWAVHeader.WAVEHeader.usChannels, 1);
}

}  // namespace
}  // namespace wdftest
