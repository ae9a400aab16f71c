// One block at a time, for programs that frame blocks themselves: the
// judgement from a block's 16 header bytes, and its decoding, give what
// the read path delivers of that block in the whole file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib_helpers.h"

namespace wdflibtest {
namespace {

// Walks each case's blocks in file order and keeps a running frame position, so each block's PCM
// can be compared with its own stretch of the whole file's PCM.
TEST(LibBlock, EachBlockDecodesToWhatTheReadPathDeliversOfIt) {
    for (const TestFile &file : ReadCases()) {
        if (file.headerBits != 8 && file.headerBits != 16) continue;  // the call takes 8 or 16
        SCOPED_TRACE(file.name);
        const Bytes linear = ReadPathPcm(file.bytes);
        const uint32_t fb = file.FrameBytes();
        uint64_t frame = 0;
        for (size_t i = 0; i < file.blocks.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            const Bytes &bytes = file.blocks[i].bytes;
            wdf_block judged{};
            // The struct's size is filled in before each call that takes the struct.
            judged.struct_size = sizeof judged;
            ASSERT_EQ(wdf_judge_block(bytes.data(), file.channels, file.headerBits, &judged), WDF_OK);
            EXPECT_EQ(judged.kind, file.blocks[i].kind);
            EXPECT_EQ(judged.bytes, bytes.size()) << "what to collect";
            // A block that delivers nothing must be judged as zero frames, which also leaves the
            // running position where it was.
            EXPECT_EQ(judged.frames * fb, file.blocks[i].deliveredBytes);

            // The 16 spare bytes keep the buffer non-empty for a block without frames, and give
            // the overrun check below a byte to look at.
            Bytes pcm(judged.frames * fb + 16, 0xEE);
            size_t pcmBytes = 0;
            wdf_block decoded{};
            decoded.struct_size = sizeof decoded;
            ASSERT_EQ(wdf_decode_block(bytes.data(), bytes.size(), file.channels, file.headerBits, pcm.data(), pcm.size(),
                                       &pcmBytes, &decoded),
                      WDF_OK);
            EXPECT_EQ(decoded.kind, judged.kind);
            EXPECT_STREQ(decoded.message, judged.message);
            // This one stops the test on failure, because the lines below use pcmBytes as a length
            // and as an index.
            ASSERT_EQ(pcmBytes, file.blocks[i].deliveredBytes);
            EXPECT_EQ(Slice(pcm, 0, pcmBytes), Slice(linear, static_cast<size_t>(frame * fb), pcmBytes));
            EXPECT_EQ(pcm[pcmBytes], 0xEE) << "written past the PCM";
            frame += judged.frames;
        }
    }
}

TEST(LibBlock, ShortBlocksAndSmallBuffers) {
    // The size is in bytes: 4096 bytes of 16-bit stereo are 1024 frames of 4 bytes.
    const Bytes pcmIn = wdftest::MakePcm(16, 2, 4096, 8);
    const Bytes block = PackBlock(pcmIn, 2, 16);
    const Bytes expected = *wdftest::DecodeBlock(block, 2, 16);
    // Cut anywhere: truncated, nothing delivered, nothing read beyond the cut.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, block.size() - 1}) {
        SCOPED_TRACE(cut);
        // Cuts 0, 1 and 15 end inside the 16-byte header, 16 leaves the header alone, 17 adds one
        // byte of body, and the last lacks only the final byte.
        const Bytes part = Slice(block, 0, cut);
        Bytes pcm(8192);
        // Starts at a value other than zero, so the check for 0 shows that the call set it.
        size_t pcmBytes = 99;
        wdf_block judgement{};
        judgement.struct_size = sizeof judgement;
        // Truncation is a finding about the block, not an error of the call: the status is WDF_OK
        // and the kind tells.
        ASSERT_EQ(wdf_decode_block(part.data(), part.size(), 2, 16, pcm.data(), pcm.size(), &pcmBytes, &judgement), WDF_OK);
        EXPECT_EQ(pcmBytes, 0u);
        EXPECT_EQ(judgement.kind, WDF_BLOCK_TRUNCATED);
        EXPECT_EQ(judgement.frames, 0u);
        EXPECT_EQ(judgement.bytes, cut);
    }
    // A buffer one byte short: refused with the size needed, untouched.
    Bytes small(expected.size() - 1, 0x42);
    size_t needed = 0;
    EXPECT_EQ(wdf_decode_block(block.data(), block.size(), 2, 16, small.data(), small.size(), &needed, nullptr),
              WDF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(needed, expected.size());
    EXPECT_EQ(small, Bytes(expected.size() - 1, 0x42));
    // Bytes behind the block are not part of it.
    Bytes longer = block;
    longer.insert(longer.end(), 100, 0x77);
    // Exactly the block's PCM size, so decoding must take the block's length from its header, not
    // from the longer input.
    Bytes pcm(expected.size());
    size_t pcmBytes = 0;
    ASSERT_EQ(wdf_decode_block(longer.data(), longer.size(), 2, 16, pcm.data(), pcm.size(), &pcmBytes, nullptr), WDF_OK);
    EXPECT_EQ(pcm, expected);
}

TEST(LibBlock, StreamFormatsOutOfRangeAreRefused) {
    const Bytes block = PackBlock(wdftest::MakePcm(16, 1, 64, 1), 1, 16);
    struct Row {
        // Zero channels, bit depths other than 8 and 16, and 70000 channels, which would become
        // 4464 if narrowed to 16 bits.
        unsigned channels, bits;
    } rows[] = {{0, 16}, {1, 12}, {1, 0}, {70000, 16}, {2, 32}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.channels) + " channels, " + std::to_string(row.bits) + " bits");
        wdf_block judged{};
        judged.struct_size = sizeof judged;
        EXPECT_EQ(wdf_judge_block(block.data(), row.channels, row.bits, &judged), WDF_ERR_INVALID_ARGUMENT);
        // Ample for the block's 64 bytes of PCM: a buffer too small returns the same error and
        // would hide the reason for the refusal.
        Bytes pcm(1024);
        size_t pcmBytes = 0;
        EXPECT_EQ(wdf_decode_block(block.data(), block.size(), row.channels, row.bits, pcm.data(), pcm.size(),
                                   &pcmBytes, nullptr),
                  WDF_ERR_INVALID_ARGUMENT);
    }
    wdf_block judged{};
    judged.struct_size = sizeof judged;
    // Channels and bits are valid here, so only the null pointer can cause the refusal.
    EXPECT_EQ(wdf_judge_block(nullptr, 1, 16, &judged), WDF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(wdf_judge_block(block.data(), 1, 16, nullptr), WDF_ERR_INVALID_ARGUMENT);
    // Three channels is a stream the read path refuses block by block.
    ASSERT_EQ(wdf_judge_block(block.data(), 3, 16, &judged), WDF_OK);
    EXPECT_EQ(judged.kind, WDF_BLOCK_REJECTED);
    EXPECT_EQ(judged.reason, WDF_REASON_BAD_CHANNELS);
}

}  // namespace
}  // namespace wdflibtest
