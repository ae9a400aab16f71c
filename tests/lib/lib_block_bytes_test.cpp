// What programs that name a file's faults in words of their own take from
// the library: the file header as stored, the width as the IOProc reads
// it, each block's header bytes and sizes, and the audio byte for byte
// (a block's audio may end inside a frame).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib_helpers.h"

namespace wdflibtest {
namespace {

// Opens each sample file from memory and holds what the library reports against the bytes the file
// was built from and against ReadPathPcm, the reference decode. The tests cover the stored headers
// and block records, reads of odd byte counts, seeks in a very long block list, and the format
// query before and after the blocks are listed. A caller sets struct_size before passing a
// wdf_info or wdf_block, and the library fills the record no further than that.
TEST(LibBlockBytes, HeaderAndBlocksAsTheFileHoldsThem) {
    for (const TestFile &file : ReadCases()) {
        SCOPED_TRACE(file.name);
        Handle h;
        ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK) << wdf_last_message(h);
        // Larger than the 44-byte header and filled with 0xEE, so a copy that runs on shows at
        // byte 44.
        uint8_t header[60];
        std::memset(header, 0xEE, sizeof header);
        size_t headerBytes = 0;
        ASSERT_EQ(wdf_get_file_header(h, header, sizeof header, &headerBytes), WDF_OK);
        EXPECT_EQ(headerBytes, 44u);
        EXPECT_EQ(Slice(Bytes(header, header + sizeof header), 0, 44), Slice(file.bytes, 0, 44));
        EXPECT_EQ(header[44], 0xEE) << "copied past the header";

        wdf_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
        // A stored width of 0 is read as 16 bits, the same default that the IOProc applies.
        EXPECT_EQ(info.header_bits, file.headerBits == 0 ? 16 : file.headerBits);
        EXPECT_EQ(info.bits, file.bits);
        // A cut-off tail is listed as one more block behind the complete ones.
        ASSERT_EQ(info.blocks, file.blocks.size() + (file.tail.empty() ? 0 : 1));
        uint64_t delivered = 0;
        for (size_t i = 0; i < file.blocks.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            const Bytes &bytes = file.blocks[i].bytes;
            wdf_block block{};
            block.struct_size = sizeof block;
            ASSERT_EQ(wdf_get_block(h, i, &block), WDF_OK) << wdf_last_message(h);
            EXPECT_EQ(Bytes(block.header, block.header + 16), Slice(bytes, 0, 16));
            EXPECT_EQ(block.header_bytes, 16u);
            EXPECT_EQ(block.payload_bytes, bytes.size() - 16);
            EXPECT_EQ(block.pcm_bytes, file.blocks[i].deliveredBytes);
            // The division drops a partial frame: in 16-bit stereo a frame has 2 * 2 = 4 bytes, so
            // a gap of 10 bytes counts as 2 frames.
            EXPECT_EQ(block.gap_bytes / (file.channels * (file.bits / 8u)), block.gap_frames);
            delivered += block.pcm_bytes;
        }
        if (!file.tail.empty()) {
            wdf_block last{};
            last.struct_size = sizeof last;
            ASSERT_EQ(wdf_get_block(h, file.blocks.size(), &last), WDF_OK);
            EXPECT_EQ(last.kind, WDF_BLOCK_TRUNCATED);
            // A tail may end inside the 16-byte block header: 5 bytes left give 5 header bytes, 40
            // give 16.
            EXPECT_EQ(last.header_bytes, std::min<size_t>(16, file.tail.size()));
            EXPECT_EQ(Bytes(last.header, last.header + last.header_bytes), Slice(file.tail, 0, last.header_bytes));
        }
        // The sum over the blocks, the decoded audio and the total in wdf_info must agree; the
        // cut-off tail adds nothing to the sum.
        EXPECT_EQ(delivered, ReadPathPcm(file.bytes).size());
        EXPECT_EQ(info.pcm_bytes, delivered);
        // A 1.0-sized record is filled as far as it reaches and no further.
        unsigned char raw[sizeof(wdf_block)];
        std::memset(raw, 0xEE, sizeof raw);
        wdf_block *pOld = reinterpret_cast<wdf_block *>(raw);
        // The record is said to end where the header field begins. The buffer has the full size,
        // so a byte written too far lands on the 0xEE checked below and not in other memory.
        pOld->struct_size = offsetof(wdf_block, header);
        if (!file.blocks.empty()) {
            ASSERT_EQ(wdf_get_block(h, 0, pOld), WDF_OK);
            EXPECT_EQ(raw[offsetof(wdf_block, header)], 0xEE);
        }
    }
}

TEST(LibBlockBytes, ReadsInBytesDeliverTheReadPathsAudio) {
    for (const TestFile &file : ReadCases()) {
        SCOPED_TRACE(file.name);
        const Bytes expected = ReadPathPcm(file.bytes);
        // Odd steps split samples and frames across calls, so the library has to carry the rest of
        // a frame into the next read.
        for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{4097}}) {
            SCOPED_TRACE(step);
            Handle h;
            ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
            Bytes got;
            Bytes buffer(step);
            for (;;) {
                const int64_t n = wdf_read_bytes(h, buffer.data(), buffer.size());
                ASSERT_GE(n, 0) << wdf_last_message(h);
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
                const uint64_t fb = file.channels * (file.bits / 8u);
                // The position counts whole frames only. With 4-byte frames and steps of 3, it is
                // 0 after 3 bytes and 1 after 6. The check also runs on the last read, which
                // returns 0 and must not move it.
                EXPECT_EQ(static_cast<uint64_t>(wdf_tell(h)), got.size() / fb);
                if (n == 0) break;
            }
            EXPECT_EQ(got, expected);
        }
    }
}

// A list longer than one of its chunks: seeks on both sides of the chunk
// boundary land where a linear read has the frame.
TEST(LibBlockBytes, SeeksAcrossTheBlockListsChunks) {
    const Bytes pcm = wdftest::MakePcm(16, 1, 16, 3);  // 32 bytes: one small block
    const Bytes block = PackBlock(pcm, 1, 16);
    // Enough blocks to pass index 65536, around which the seeks below are placed.
    constexpr size_t kBlocks = 70000;
    Bytes file = wdftest::MakeWdfFile(1, 8000, 16, {block});
    file.reserve(44 + block.size() * kBlocks);
    // Copies are appended behind a file built for one block, and its header is not updated, so the
    // blocks must be found by walking the data.
    for (size_t i = 1; i < kBlocks; ++i) file.insert(file.end(), block.begin(), block.end());
    const Bytes linear = ReadPathPcm(file);
    // Every block is the same, so the total divides evenly; the 2 is the size of a 16-bit mono
    // frame.
    const uint64_t framesPerBlock = linear.size() / 2 / kBlocks;
    ASSERT_GT(framesPerBlock, 0u);
    Handle h;
    ASSERT_EQ(wdf_open_memory(h, file.data(), file.size()), WDF_OK);
    for (uint64_t blockIndex : {uint64_t{0}, uint64_t{65535}, uint64_t{65536}, uint64_t{65537}, uint64_t{kBlocks - 1}}) {
        SCOPED_TRACE(blockIndex);
        wdf_block b{};
        b.struct_size = sizeof b;
        ASSERT_EQ(wdf_get_block(h, blockIndex, &b), WDF_OK);
        EXPECT_EQ(b.offset, 44 + blockIndex * block.size());
        EXPECT_EQ(b.bytes, block.size());
        // One frame past the start of the block, so the seek must also skip inside it. If a block
        // held 16 frames, block 65536 would give 65536 * 16 + 1 = 1048577.
        const uint64_t frame = blockIndex * framesPerBlock + 1;
        ASSERT_EQ(wdf_seek(h, frame), static_cast<int64_t>(frame));
        int16_t sample = 0;
        ASSERT_EQ(wdf_read_int16(h, &sample, 1), 1);
        int16_t want = 0;
        std::memcpy(&want, linear.data() + frame * 2, 2);
        EXPECT_EQ(sample, want);
    }
}

}  // namespace
}  // namespace wdflibtest

namespace wdflibtest {
namespace {

// The format without the walk: the same fields as wdf_get_info(), the
// blocks only as far as they were listed, the length once it is known.
TEST(LibBlockBytes, FormatWalksNoBlock) {
    for (const TestFile &file : ReadCases()) {
        // With a single block, listing the first would already list them all, and a partial count
        // could not be told from the full one.
        if (file.blocks.size() < 2) continue;
        SCOPED_TRACE(file.name);
        Handle h;
        ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
        wdf_info format{};
        format.struct_size = sizeof format;
        ASSERT_EQ(wdf_get_format(h, &format), WDF_OK);
        EXPECT_EQ(format.blocks, 0u) << "walked at the open";
        EXPECT_EQ(format.length_known, 0);
        // The length is not known yet, so frames is 0 even though the file holds audio.
        EXPECT_EQ(format.frames, 0u);
        EXPECT_EQ(format.seekable, 1);
        wdf_block first{};
        first.struct_size = sizeof first;
        // Asking for block 0 lists that block and goes no further, as the count of 1 below shows.
        ASSERT_EQ(wdf_get_block(h, 0, &first), WDF_OK);
        ASSERT_EQ(wdf_get_format(h, &format), WDF_OK);
        EXPECT_EQ(format.blocks, 1u) << "the blocks listed so far";
        wdf_info info{};
        info.struct_size = sizeof info;
        // wdf_get_info lists every block, and only then can the format query give the length.
        ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
        ASSERT_EQ(wdf_get_format(h, &format), WDF_OK);
        // The whole record is compared, so format, filled twice before, must have no field left
        // from the earlier calls.
        EXPECT_EQ(std::memcmp(&format, &info, sizeof info), 0) << "after the walk, the same record";
        EXPECT_EQ(format.length_known, 1);
        EXPECT_EQ(format.rate, info.rate);
        EXPECT_EQ(format.header_bits, info.header_bits);
    }
}

}  // namespace
}  // namespace wdflibtest
