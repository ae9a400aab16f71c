// Files beyond what the MMIO interface's signed 32-bit positions reach:
// more than 2^31 bytes of file and more than 2^32 bytes of PCM. A file
// synthesized behind callbacks (one block repeated, then a different last
// one) and a sparse host file (a rejected block whose payload is a hole of
// 2 GiB) are walked to their ends, read at their ends and sought anywhere,
// sample-accurately, with little memory, disk or time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_helpers.h"
#include "test_paths.h"

namespace wdflibtest {
namespace {

// One more than the highest position a signed 32-bit LONG can hold, 2147483647.
constexpr uint64_t kTwoGiB = uint64_t{1} << 31;
constexpr uint32_t kFrameBytes = 4;  // 16-bit stereo

// A block that does not decode fails the test but yields empty PCM, so the caller can go on.
Bytes Decoded(const Bytes &block) {
    const auto pcm = wdftest::DecodeBlock(block, 2, 16);
    EXPECT_TRUE(pcm.has_value());
    return pcm.value_or(Bytes{});
}

// The file: its header, `copies` copies of one block, then another block.
struct SynthesizedFile {
    // Has to be 44 bytes long: Size() and Read() use that number and not the vector's size.
    Bytes header;
    Bytes repeated;
    uint64_t copies = 0;
    Bytes last;

    uint64_t Size() const { return 44 + copies * repeated.size() + last.size(); }
    // Copies run by run, each ending at the border of the header, of one copy or of the last
    // block. The caller must keep offset + n within Size(), since behind the end there is no run
    // left to copy.
    void Read(uint64_t offset, uint8_t *out, size_t n) const {
        const uint64_t lastStart = 44 + copies * repeated.size();
        while (n > 0) {
            const uint8_t *from;
            size_t run;
            if (offset < 44) {
                from = header.data() + offset;
                run = static_cast<size_t>(44 - offset);
            } else if (offset < lastStart) {
                // The place inside a copy is the remainder: with copies of 1000 bytes, offset 2544
                // is byte 500 of the third copy, and the run is the 500 bytes to its end.
                const uint64_t in = (offset - 44) % repeated.size();
                from = repeated.data() + in;
                run = static_cast<size_t>(std::min<uint64_t>(repeated.size() - in, lastStart - offset));
            } else {
                from = last.data() + (offset - lastStart);
                run = static_cast<size_t>(Size() - offset);
            }
            run = std::min(run, n);
            std::memcpy(out, from, run);
            out += run;
            offset += run;
            n -= run;
        }
    }
};

// The position lives here and not in the file, so the file stays constant and can serve several
// tests.
struct SynthesizedIo {
    const SynthesizedFile *file;
    int64_t position = 0;
};

wdf_io SynthesizedCallbacks() {
    wdf_io io{};
    io.struct_size = sizeof io;
    io.read = [](void *user, void *buffer, int64_t bytes) -> int64_t {
        auto *s = static_cast<SynthesizedIo *>(user);
        const auto size = static_cast<int64_t>(s->file->Size());
        // Cuts the request at the end of the file, which is the limit SynthesizedFile::Read()
        // relies on. At or past the end it becomes 0.
        const int64_t n = std::max<int64_t>(0, std::min(bytes, size - s->position));
        s->file->Read(static_cast<uint64_t>(s->position), static_cast<uint8_t *>(buffer), static_cast<size_t>(n));
        s->position += n;
        return n;
    };
    io.seek = [](void *user, int64_t offset, int whence) -> int64_t {
        auto *s = static_cast<SynthesizedIo *>(user);
        const int64_t from = whence == WDF_SEEK_SET   ? 0
                             : whence == WDF_SEEK_CUR ? s->position
                                                      : static_cast<int64_t>(s->file->Size());
        if (from + offset < 0) return -1;
        s->position = from + offset;
        return s->position;
    };
    io.tell = [](void *user) -> int64_t { return static_cast<SynthesizedIo *>(user)->position; };
    // write and close stay null: the file is only read, and the state belongs to the test.
    return io;
}

// The file and its decoded blocks are made once for the suite, as coding 8 MiB is the slow part.
// Tests share them and must not change them.
class LibLarge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // 8 MiB of PCM per block: 2.6 MB of file, 820 blocks past 2^31 bytes.
        file_ = new SynthesizedFile;
        file_->header = wdftest::MakeFileHeader(2, 44100, 16, 0xFFFFFFFFu);
        const Bytes pcmA = wdftest::MakePcm(16, 2, size_t{8} << 20, 1);
        file_->repeated = PackBlock(pcmA, 2, 16);
        // The division rounds down to 819 and the 1 makes it 820, so the copies alone pass 2^31
        // bytes and the last block starts beyond that point.
        file_->copies = kTwoGiB / file_->repeated.size() + 1;
        // Other PCM and another size than the repeated block, so reading a copy in its place is
        // noticed.
        file_->last = PackBlock(wdftest::MakePcm(16, 2, 40000, 2), 2, 16);
        // Expected PCM is what the reference decoder makes of the blocks, since the coding does
        // not give back the PCM that went in exactly.
        decodedRepeated_ = new Bytes(Decoded(file_->repeated));
        decodedLast_ = new Bytes(Decoded(file_->last));
    }
    static void TearDownTestSuite() {
        delete file_;
        delete decodedRepeated_;
        delete decodedLast_;
    }

    // The PCM of the whole file from delivered byte `at`, n bytes.
    static Bytes Expected(uint64_t at, size_t n) {
        // Finds the PCM without building all of it, nearly 7 GB: each whole copy decodes to the
        // same bytes, so a division gives the block and the remainder the place in it. `at` may be
        // the end of the PCM but not beyond.
        const uint64_t blockPcm = decodedRepeated_->size();
        Bytes out;
        while (out.size() < n) {
            const uint64_t block = at / blockPcm;
            if (block < file_->copies) {
                const auto in = static_cast<size_t>(at % blockPcm);
                const size_t take = std::min<size_t>(n - out.size(), static_cast<size_t>(blockPcm) - in);
                out.insert(out.end(), decodedRepeated_->begin() + static_cast<std::ptrdiff_t>(in),
                           decodedRepeated_->begin() + static_cast<std::ptrdiff_t>(in + take));
                at += take;
            } else {
                const auto in = static_cast<size_t>(at - file_->copies * blockPcm);
                const size_t take = std::min(n - out.size(), decodedLast_->size() - in);
                // At the end of the last block the result stays shorter than n. The test takes its
                // size as the number of frames a read must deliver.
                if (take == 0) break;
                out.insert(out.end(), decodedLast_->begin() + static_cast<std::ptrdiff_t>(in),
                           decodedLast_->begin() + static_cast<std::ptrdiff_t>(in + take));
                at += take;
            }
        }
        return out;
    }

    static SynthesizedFile *file_;
    static Bytes *decodedRepeated_;
    static Bytes *decodedLast_;
};

SynthesizedFile *LibLarge::file_ = nullptr;
Bytes *LibLarge::decodedRepeated_ = nullptr;
Bytes *LibLarge::decodedLast_ = nullptr;

TEST_F(LibLarge, SynthesizedFileIsWalkedToItsEndAndSoughtAnywhere) {
    ASSERT_GT(file_->Size(), kTwoGiB);
    // Declared before the handle, so it is still there when the handle is deleted.
    SynthesizedIo state{file_};
    const wdf_io io = SynthesizedCallbacks();
    Handle h;
    ASSERT_EQ(wdf_open_io(h, &io, &state), WDF_OK) << wdf_last_message(h);
    wdf_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
    const uint64_t blockFrames = decodedRepeated_->size() / kFrameBytes;
    const uint64_t totalFrames = file_->copies * blockFrames + decodedLast_->size() / kFrameBytes;
    // Only the byte count passes 32 bits; the frames, about 1.7 billion, would still fit. Code
    // that turns frames into bytes in 32 bits is what this would catch.
    EXPECT_GT(totalFrames * kFrameBytes, uint64_t{1} << 32) << "more PCM than 32 bits count";
    EXPECT_EQ(info.frames, totalFrames);
    EXPECT_EQ(info.blocks, file_->copies + 1);
    EXPECT_EQ(info.damaged, 0);

    wdf_block block{};
    block.struct_size = sizeof block;
    // Blocks count from 0, so the index equal to the number of copies is the last block.
    ASSERT_EQ(wdf_get_block(h, file_->copies, &block), WDF_OK);
    EXPECT_EQ(block.offset, 44 + file_->copies * file_->repeated.size());
    EXPECT_GT(block.offset, kTwoGiB);
    EXPECT_EQ(block.first_frame, file_->copies * blockFrames);

    // The block that holds file offset 2^31, and the one that holds PCM byte 2^32.
    const uint64_t acrossFileReach = (kTwoGiB - 44) / file_->repeated.size();
    // 2^32 divided by 8 MiB is 512, so PCM byte 2^32 is the very first byte of block 512.
    const uint64_t acrossPcmReach = (uint64_t{1} << 32) / decodedRepeated_->size();
    // Several targets ask for more than is there: 10 frames where 3 are left, or 10 at the end,
    // where 0 is the right answer. "across into the last block" takes 100 frames from the last
    // copy and 50 from the block behind it. The order jumps back and forth, so a seek cannot
    // profit from where the one before it ended.
    struct Target {
        const char *name;
        uint64_t frame;
        size_t frames;
    } targets[] = {
        {"the last block", file_->copies * blockFrames, 20000},
        {"the last frames", totalFrames - 3, 10},
        {"across into the last block", file_->copies * blockFrames - 100, 150},
        {"inside the block at 2^31 bytes of file", acrossFileReach * blockFrames + 12345, 1000},
        {"the block past 2^32 bytes of PCM", acrossPcmReach * blockFrames + 7, 100},
        {"the end", totalFrames, 10},
        {"the start", 0, 64},
        {"from one window into the next", (acrossFileReach - 1) * blockFrames + blockFrames - 5, 10},
    };
    for (const Target &t : targets) {
        SCOPED_TRACE(t.name);
        ASSERT_EQ(wdf_seek(h, t.frame), static_cast<int64_t>(t.frame)) << wdf_last_message(h);
        const Bytes expected = Expected(t.frame * kFrameBytes, t.frames * kFrameBytes);
        Bytes got(t.frames * kFrameBytes);
        ASSERT_EQ(wdf_read_pcm(h, got.data(), t.frames), static_cast<int64_t>(expected.size() / kFrameBytes))
            << wdf_last_message(h);
        // Cut to the frames delivered, because the rest of the buffer was never filled.
        got.resize(expected.size());
        EXPECT_EQ(got, expected);
    }
}

TEST_F(LibLarge, SparseHostFileWithARejectedBlockLongerThanAWindow) {
    wdftest::TempDir dir;
    const std::string path = dir.file("sparse.wdf");
    const Bytes first = PackBlock(wdftest::MakePcm(16, 2, 4096, 3), 2, 16);
    // A marker no decoder takes, and 2^31 payload bytes that are a hole.
    wdftest::BlockFields hole;
    hole.marker = "XXXX";
    // For a marker that is not known the header's count is taken as the payload's length in bytes,
    // so the next block starts 2^31 bytes behind this header.
    hole.codeCount = 0x80000000u;
    const Bytes holeHeader = wdftest::MakeBlockHeader(hole);
    const Bytes second = PackBlock(wdftest::MakePcm(16, 2, 8192, 4), 2, 16);
    const Bytes third = PackBlock(wdftest::MakePcm(16, 2, 2048, 5), 2, 16);
    // Beyond 2^31 already, so both blocks behind the hole lie where a signed 32-bit position
    // cannot reach.
    const uint64_t afterHole = 44 + first.size() + 16 + hole.codeCount;
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Writing at given offsets never touches the payload of the rejected block, which leaves
        // it as a hole that reads as zeros.
        auto put = [&](uint64_t offset, const Bytes &bytes) {
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(bytes.size()));
        };
        put(0, wdftest::MakeFileHeader(2, 44100, 16, 0));
        put(44, first);
        put(44 + first.size(), holeHeader);
        put(afterHole, second);
        put(afterHole + second.size(), third);
        ::close(fd);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's own block size. The data
    // written is a few kilobytes, so more than 64 MiB allocated means that the hole was filled.
    if (static_cast<uint64_t>(st.st_blocks) * 512 > (uint64_t{64} << 20)) {
        GTEST_SKIP() << "the temporary folder's file system does not keep holes (" << st.st_blocks * 512
                     << " bytes allocated)";
    }
    // The rejected block adds nothing, not even silence: the PCM of the second block follows that
    // of the first directly.
    const Bytes expected = [&] {
        Bytes all = Decoded(first);
        for (const Bytes *b : {&second, &third}) {
            const Bytes pcm = Decoded(*b);
            all.insert(all.end(), pcm.begin(), pcm.end());
        }
        return all;
    }();

    Handle h;
    ASSERT_EQ(wdf_open_path(h, path.c_str()), WDF_OK) << wdf_last_message(h);
    wdf_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
    EXPECT_EQ(info.blocks, 4u);
    EXPECT_EQ(info.frames, expected.size() / kFrameBytes);
    EXPECT_EQ(info.damaged, 1);
    wdf_block block{};
    block.struct_size = sizeof block;
    ASSERT_EQ(wdf_get_block(h, 1, &block), WDF_OK);
    EXPECT_EQ(block.kind, WDF_BLOCK_REJECTED);
    EXPECT_EQ(block.reason, WDF_REASON_BAD_MARKER);
    // 16 + 2^31 is 2147483664, which a signed 32-bit length would turn negative.
    EXPECT_EQ(block.bytes, 16 + uint64_t{hole.codeCount});
    ASSERT_EQ(wdf_get_block(h, 3, &block), WDF_OK);
    EXPECT_EQ(block.offset, afterHole + second.size());

    EXPECT_EQ(ReadAllPcm(h, {5000}), expected);
    // The second block has 2048 frames, so the 1500 read from its frame 1000 take the 1048 left in
    // it and 452 of the 512 in the third.
    const uint64_t into = Decoded(first).size() / kFrameBytes + 1000;  // inside the second block
    ASSERT_EQ(wdf_seek(h, into), static_cast<int64_t>(into));
    Bytes got(1500 * kFrameBytes);
    ASSERT_EQ(wdf_read_pcm(h, got.data(), 1500), 1500);
    EXPECT_EQ(got, Slice(expected, static_cast<size_t>(into * kFrameBytes), got.size()));
}

// A file of pieces: bytes as given, or runs of zeros that take no memory.
struct PiecedFile {
    struct Piece {
        Bytes bytes;
        uint64_t zeros = 0;
        // zeros counts only while bytes is empty; a piece with both set would ignore its zeros.
        uint64_t size() const { return bytes.empty() ? zeros : bytes.size(); }
    };
    std::vector<Piece> pieces;
    int64_t position = 0;

    uint64_t Size() const {
        uint64_t total = 0;
        for (const Piece &piece : pieces) total += piece.size();
        return total;
    }
    // Answers fewer than n bytes at the end of the pieces and 0 beyond it, so the read callback
    // needs no limit of its own.
    size_t Read(uint64_t offset, uint8_t *out, size_t n) const {
        size_t done = 0;
        uint64_t start = 0;
        for (const Piece &piece : pieces) {
            const uint64_t end = start + piece.size();
            // Entered at most once per piece, as the run ends either the request or the piece.
            // With pieces of 44 and 100 bytes, 20 bytes from offset 40 are 4 from the first and 16
            // from the second.
            while (done < n && offset + done >= start && offset + done < end) {
                const uint64_t in = offset + done - start;
                const auto run = static_cast<size_t>(std::min<uint64_t>(n - done, end - (offset + done)));
                if (piece.bytes.empty()) {
                    std::memset(out + done, 0, run);
                } else {
                    std::memcpy(out + done, piece.bytes.data() + in, run);
                }
                done += run;
            }
            start = end;
        }
        return done;
    }
};

wdf_io PiecedCallbacks() {
    wdf_io io{};
    io.struct_size = sizeof io;
    io.read = [](void *user, void *buffer, int64_t bytes) -> int64_t {
        auto *f = static_cast<PiecedFile *>(user);
        const size_t got = f->Read(static_cast<uint64_t>(f->position), static_cast<uint8_t *>(buffer),
                                   static_cast<size_t>(std::max<int64_t>(0, bytes)));
        // Moves by what was delivered, not by what was asked, so a short read leaves the position
        // at the end.
        f->position += static_cast<int64_t>(got);
        return static_cast<int64_t>(got);
    };
    io.seek = [](void *user, int64_t offset, int whence) -> int64_t {
        auto *f = static_cast<PiecedFile *>(user);
        const int64_t from = whence == WDF_SEEK_SET   ? 0
                             : whence == WDF_SEEK_CUR ? f->position
                                                      : static_cast<int64_t>(f->Size());
        if (from + offset < 0) return -1;
        f->position = from + offset;
        return f->position;
    };
    io.tell = [](void *user) -> int64_t { return static_cast<PiecedFile *>(user)->position; };
    return io;
}

// A block longer than a window (2^31 - 1 bytes with the file header) cannot
// be read through the MMIO layer: its fate follows from its header and
// where it ends, and the block behind it is reached and read.
TEST(LibLongBlock, IsJudgedByItsHeaderAndTheBlockBehindItIsRead) {
    constexpr uint32_t kLongPayload = 0x80000010u;  // more than a window holds
    // All cases have the same payload length and differ in marker, code count and where the file
    // ends. In the first, 0x10000000 codes need 335544320 bytes, which the payload has, so only
    // its length speaks against it.
    struct Case {
        const char *name;
        const char *marker;
        uint32_t codeCount;
        bool fCutByTheEnd;  // the file ends inside its payload
        int kind;
        int reason;
        const char *words;
    } cases[] = {
        {"audio no window carries", "PACK", 0x10000000u, false, WDF_BLOCK_REJECTED, WDF_REASON_TOO_LONG,
         "more than the MMIO interface carries"},
        {"a marker no decoder takes", "XXXX", 0x10000000u, false, WDF_BLOCK_REJECTED, WDF_REASON_BAD_MARKER,
         "is not \"PACK\" or \"PAC2\""},
        {"no codes, all extra bytes", "PACK", 0, false, WDF_BLOCK_PACK16, WDF_REASON_NONE, "decodes to no audio"},
        {"the file ends inside it", "PACK", 0x10000000u, true, WDF_BLOCK_TRUNCATED, WDF_REASON_NONE,
         "the file ends inside block 1"},
    };
    const Bytes first = PackBlock(wdftest::MakePcm(16, 2, 4096, 7), 2, 16);
    const Bytes last = PackBlock(wdftest::MakePcm(16, 2, 2048, 8), 2, 16);
    const Bytes firstPcm = Decoded(first), lastPcm = Decoded(last);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wdftest::BlockFields fields;
        fields.marker = c.marker;
        fields.codeCount = c.codeCount;
        // Fills the payload up to the same length for any code count: 0x10000000 codes leave
        // 0x70000010 extra bytes, no codes leave all 0x80000010.
        fields.extraLength = kLongPayload - c.codeCount;
        PiecedFile file;
        file.pieces = {{wdftest::MakeFileHeader(2, 44100, 16, 0), 0}, {first, 0}, {wdftest::MakeBlockHeader(fields), 0},
                       {{}, c.fCutByTheEnd ? kLongPayload - 1000 : kLongPayload}};
        // A file that ends inside the long payload has no room for a block behind it, hence 2
        // blocks instead of 3 below.
        if (!c.fCutByTheEnd) file.pieces.push_back({last, 0});
        const wdf_io io = PiecedCallbacks();
        Handle h;
        ASSERT_EQ(wdf_open_io(h, &io, &file), WDF_OK) << wdf_last_message(h);
        wdf_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(wdf_get_info(h, &info), WDF_OK) << wdf_last_message(h);
        EXPECT_EQ(info.blocks, c.fCutByTheEnd ? 2u : 3u);
        // A block without codes is valid although it delivers nothing, so that file is not
        // damaged.
        EXPECT_EQ(info.damaged, c.kind == WDF_BLOCK_REJECTED || c.kind == WDF_BLOCK_TRUNCATED ? 1 : 0);
        const Bytes expected = [&] {
            Bytes all = firstPcm;
            if (!c.fCutByTheEnd) all.insert(all.end(), lastPcm.begin(), lastPcm.end());
            return all;
        }();
        EXPECT_EQ(info.frames, expected.size() / kFrameBytes);

        wdf_block block{};
        block.struct_size = sizeof block;
        ASSERT_EQ(wdf_get_block(h, 1, &block), WDF_OK) << wdf_last_message(h);
        EXPECT_EQ(block.kind, c.kind);
        EXPECT_EQ(block.reason, c.reason);
        EXPECT_EQ(block.offset, 44 + first.size());
        // bytes is what the file really holds of the block, while payload_bytes below is what its
        // header announces. For the cut file these are 2147482680 and 2147483664.
        EXPECT_EQ(block.bytes, c.fCutByTheEnd ? 16 + uint64_t{kLongPayload} - 1000 : 16 + uint64_t{kLongPayload});
        EXPECT_EQ(block.first_frame, firstPcm.size() / kFrameBytes);
        EXPECT_EQ(block.frames, 0u);
        EXPECT_EQ(block.header_bytes, 16u);
        EXPECT_EQ(block.payload_bytes, kLongPayload);
        EXPECT_NE(std::string(block.message).find(c.words), std::string::npos) << block.message;
        if (!c.fCutByTheEnd) {
            ASSERT_EQ(wdf_get_block(h, 2, &block), WDF_OK) << wdf_last_message(h);
            EXPECT_EQ(block.offset, 44 + first.size() + 16 + uint64_t{kLongPayload});
            // The same first frame as the long block's, because that one delivers none.
            EXPECT_EQ(block.first_frame, firstPcm.size() / kFrameBytes);
            EXPECT_EQ(block.pcm_bytes, lastPcm.size());
        }
        // Reads across the long block in calls of 3000 frames. ReadAllPcm() fails on any error, so
        // passing the block must not be reported as one.
        EXPECT_EQ(ReadAllPcm(h, {3000}), expected);
    }
}

// The block list holds offsets and PCM counts in 48 bits: a file it cannot
// address is refused at the open, one byte less opens.
TEST(LibLargestFile, OpensUpToTheListsReachAndNoFurther) {
    // 2^45 - 1 bytes, one short of 32 TiB.
    constexpr uint64_t kLargest = (uint64_t{1} << 45) - 1;
    const struct {
        uint64_t size;
        int status;
    } cases[] = {{kLargest, WDF_OK}, {kLargest + 1, WDF_ERR_IO}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        PiecedFile file;
        // One run of zeros behind the header gives the file its size without memory. Only the open
        // is tested, as reading that many bytes to the end is out of the question.
        file.pieces = {{wdftest::MakeFileHeader(2, 44100, 16, 0), 0}, {{}, c.size - 44}};
        const wdf_io io = PiecedCallbacks();
        Handle h;
        EXPECT_EQ(wdf_open_io(h, &io, &file), c.status) << wdf_last_message(h);
    }
}

}  // namespace
}  // namespace wdflibtest
