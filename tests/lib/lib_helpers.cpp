/*
 * Builds WDF files from single blocks, each paired with the kind and PCM size a reader should
 * report, and produces reference results to hold the library against. Finish() joins the blocks
 * into file bytes, while WalkFile() and ReadPathPcm() take such bytes through the block walk and
 * the IOProc. The functions that go through MMIO's memory files share one file name, so each
 * stores its own bytes there, removes them when done, and cannot run while another is using the
 * name. The callback sets at the end give the library the same access to a byte vector or an open
 * MMIO handle.
 */
#include "lib_helpers.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "block_walk.h"
#include "codec.h"
#include "memory_block.h"
#include "wdf_ioproc.h"
#include "wdf_layout.h"

namespace wdflibtest {

using wdftest::BlockFields;
using wdftest::MakeBlock;
using wdftest::MakeBlockHeader;
using wdftest::MakeFillerBlock;
using wdftest::MakePcm;

namespace {

// Shared by ReadPathPcm(), WalkFile() and RecordThroughMmio(), so these must not overlap, not even
// in two threads.
constexpr char kReferenceName[] = "LIBTEST-REFERENCE.WDF";

// A block the decoder refuses counts as 0 bytes, the same as one that decodes to nothing.
uint64_t DecodedBytes(const Bytes &block, uint16_t channels, uint16_t bits) {
    const auto decoded = wdftest::DecodeBlock(block, channels, bits);
    return decoded ? decoded->size() : 0;
}

// The expected size comes from decoding the finished block, not from the length of the PCM that
// went in.
BlockPlan Good(const Bytes &block, wdf_block_kind kind, uint16_t channels, uint16_t bits) {
    return {block, kind, DecodedBytes(block, channels, bits)};
}

// Rebuilds bytes from blocks and tail, so it has to run after the last change to either. The tail
// is stored like another block but gets no plan, which leaves file.blocks with whole blocks only.
TestFile Finish(TestFile file) {
    std::vector<Bytes> blocks;
    for (const BlockPlan &b : file.blocks) blocks.push_back(b.bytes);
    if (!file.tail.empty()) blocks.push_back(file.tail);
    file.bytes = wdftest::MakeWdfFile(file.channels, 22050, file.headerBits, blocks);
    return file;
}

// PACK blocks of 16-bit or 8-bit PCM of the given sizes.
std::vector<BlockPlan> PackBlocks(uint16_t channels, uint16_t bits, const std::vector<size_t> &sizes, uint32_t seed) {
    std::vector<BlockPlan> plans;
    for (size_t n : sizes) {
        // The seed moves on with each block, so blocks of equal size get different PCM and a
        // reader that mixes them up is noticed. Six sizes from seed 11 use 11 to 16.
        const Bytes block = PackBlock(MakePcm(bits, channels, n, seed++), channels, bits);
        plans.push_back(Good(block, bits == 16 ? WDF_BLOCK_PACK16 : WDF_BLOCK_PACK8, channels, bits));
    }
    return plans;
}

// An 8-bit block with an odd code count, which delivers 2 bytes past a
// multiple of 4: the first codes of a coded block, cut to codeCount codes.
BlockPlan OddEightBitBlock(uint16_t channels, uint32_t codeCount, uint32_t seed) {
    // Codes enough PCM for the next multiple of 4 codes above codeCount, at two 8-bit samples a
    // code: 3 codes take 8 bytes of PCM, 5 codes take 16.
    const Bytes coded = PackBlock(MakePcm(8, channels, 8 * (codeCount / 4 + 1), seed), channels, 8);
    BlockFields fields;
    fields.marker = "PACK";
    // The fields at offsets 4 and 6 are carried over unchanged because the codes kept below were
    // made together with them.
    fields.first0 = wdftest::GetLe16At(coded, 4);
    fields.first1 = wdftest::GetLe16At(coded, 6);
    fields.codeCount = codeCount;
    // The payload starts behind the 16-byte header, and an 8-bit code takes one byte, so codeCount
    // is also the byte count.
    const Bytes payload(coded.begin() + 16, coded.begin() + 16 + codeCount);
    const Bytes block = MakeBlock(fields, payload);
    return Good(block, WDF_BLOCK_PACK8, channels, 8);
}

// For blocks that deliver no PCM whatever their kind: rejected, empty, or a valid "PACK" without
// codes.
BlockPlan Nothing(const Bytes &block, wdf_block_kind kind) { return {block, kind, 0}; }

}  // namespace

Bytes PackBlock(const Bytes &pcm, uint16_t channels, uint16_t bits) { return wdftest::EncodeBlock(pcm, channels, bits); }

Bytes Pac2Block(const Bytes &pcm, uint16_t channels) {
    MMAUDIOHEADER inHeader = wdftest::StreamHeader(channels, 16, 22050);
    MMAUDIOHEADER outHeader{};
    CodecBuffer in{const_cast<BYTE *>(pcm.data()), static_cast<ULONG>(pcm.size()), &inHeader};
    // The output starts as a null pointer because the encoder supplies the buffer. It has to go
    // back through WdfFreeBlock(), so the bytes are copied out first.
    CodecBuffer out{nullptr, 0, &outHeader};
    if (WdfEncodePac2Block(&out, &in) != WDF_CODEC_OK) return {};
    Bytes block(out.pData, out.pData + out.ulLength);
    WdfFreeBlock(out.pData);
    return block;
}

std::vector<TestFile> ReadCases() {
    std::vector<TestFile> cases;
    for (uint16_t channels : {uint16_t{1}, uint16_t{2}}) {
        const std::string layout = channels == 1 ? " mono" : " stereo";
        TestFile pack;
        pack.name = "16-bit PACK" + layout;
        pack.channels = channels;
        pack.blocks = PackBlocks(channels, 16, {4096, 4096, 1008, 16, 8192, 2048}, 10 + channels);
        cases.push_back(Finish(pack));

        TestFile pac2;
        pac2.name = "16-bit PAC2" + layout;
        pac2.channels = channels;
        for (size_t n : {4096, 2048, 4096, 512}) {
            const Bytes block = Pac2Block(MakePcm(16, channels, n, 30 + static_cast<uint32_t>(n)), channels);
            pac2.blocks.push_back(Good(block, WDF_BLOCK_PAC2, channels, 16));
        }
        // A stream may mix both kinds.
        pac2.blocks.push_back(PackBlocks(channels, 16, {1024}, 3)[0]);
        cases.push_back(Finish(pac2));

        TestFile eight;
        eight.name = "8-bit PACK" + layout;
        eight.channels = channels;
        eight.headerBits = eight.bits = 8;
        eight.blocks = PackBlocks(channels, 8, {4096, 8, 1000, 4096}, 50 + channels);
        // Odd code counts: 2 bytes past a multiple of 4 (mono: 3 codes, 6 frames).
        eight.blocks.insert(eight.blocks.begin() + 2, OddEightBitBlock(channels, 3, 60));
        // One odd block sits at index 2 with whole blocks behind it, this one ends the file: both
        // the step to a following block and the end of the file are met 2 bytes past a multiple of
        // 4.
        eight.blocks.push_back(OddEightBitBlock(channels, 5, 61));
        cases.push_back(Finish(eight));
    }

    TestFile damaged;
    damaged.name = "damaged 16-bit stereo";
    damaged.damaged = true;
    const std::vector<BlockPlan> good = PackBlocks(2, 16, {4096, 2048, 4096, 1024, 4096}, 70);
    BlockFields shortFields;
    shortFields.marker = "PACK";
    shortFields.codeCount = 100;  // needs 125 payload bytes
    // Good blocks stand between the bad ones, so a reader that loses its place after a rejected or
    // empty block gets the following PCM wrong. The two empty blocks in a row check that passing
    // one does not depend on audio coming next.
    damaged.blocks = {good[0],
                      Nothing(MakeFillerBlock("XXXX", 512, 128), WDF_BLOCK_REJECTED),
                      good[1],
                      Nothing(MakeBlockHeader({}), WDF_BLOCK_EMPTY),
                      Nothing(MakeBlockHeader({}), WDF_BLOCK_EMPTY),
                      good[2],
                      Nothing(MakeBlock(shortFields, Bytes(100, 0x33)), WDF_BLOCK_REJECTED),
                      Nothing(MakeFillerBlock("PACK", 0, 4), WDF_BLOCK_PACK16),  // decodes to nothing
                      good[3],
                      Nothing(MakeFillerBlock("PAC3", 64, 16), WDF_BLOCK_REJECTED),
                      good[4]};
    cases.push_back(Finish(damaged));

    TestFile cutPayload;
    cutPayload.name = "truncated inside a payload";
    cutPayload.damaged = true;
    cutPayload.blocks = PackBlocks(2, 16, {4096, 4096, 2048}, 80);
    // 700 bytes are the 16-byte header and 684 bytes of payload, fewer than the header announces.
    cutPayload.tail = Slice(PackBlock(MakePcm(16, 2, 4096, 83), 2, 16), 0, 700);
    cases.push_back(Finish(cutPayload));

    TestFile cutHeader;
    cutHeader.name = "truncated inside a block header";
    cutHeader.damaged = true;
    cutHeader.channels = 1;
    cutHeader.blocks = PackBlocks(1, 16, {4096, 16, 4096}, 90);
    // 9 bytes end inside the 16-byte header, so not even the block's length can be known.
    cutHeader.tail = Slice(PackBlock(MakePcm(16, 1, 64, 93), 1, 16), 0, 9);
    cases.push_back(Finish(cutHeader));

    TestFile twelve;
    twelve.name = "12 bits per sample, read as 8-bit";
    twelve.damaged = true;
    // The two widths differ on purpose: headerBits is written into the file, while bits gives the
    // sample width for FrameBytes() and for the blocks coded below.
    twelve.headerBits = 12;
    twelve.bits = 8;
    twelve.blocks = PackBlocks(2, 8, {2048, 1000}, 95);
    // 16-bit blocks of the file are not "PACK" for it... a "PAC2" marker is refused.
    twelve.blocks.push_back(Nothing(Pac2Block(MakePcm(16, 2, 64, 96), 2), WDF_BLOCK_REJECTED));
    cases.push_back(Finish(twelve));

    TestFile three;
    three.name = "three channels";
    three.damaged = true;
    three.channels = 3;
    // The blocks themselves are valid stereo ones. Only the 3 channels in the file header make
    // them rejected, so their plans are replaced by ones that deliver nothing.
    for (const BlockPlan &b : PackBlocks(2, 16, {1024, 2048}, 99)) three.blocks.push_back(Nothing(b.bytes, WDF_BLOCK_REJECTED));
    three.blocks.push_back(Nothing(MakeBlockHeader({}), WDF_BLOCK_EMPTY));
    cases.push_back(Finish(three));

    TestFile headerOnly;
    headerOnly.name = "no blocks";
    cases.push_back(Finish(headerOnly));
    return cases;
}

// The copy keeps channels, widths and tail. Finish() then puts the tail once behind the last
// repetition, so a file cut short stays cut short only at its end.
TestFile Repeat(const TestFile &file, int times) {
    TestFile longer = file;
    longer.name = file.name + ", repeated";
    longer.blocks.clear();
    for (int i = 0; i < times; ++i) longer.blocks.insert(longer.blocks.end(), file.blocks.begin(), file.blocks.end());
    return Finish(longer);
}

Bytes ReadPathPcm(const Bytes &file) {
    // Has to come before the file is stored below, since WalkFile() uses the same name and removes
    // it at its end.
    const WalkSummary walk = WalkFile(file);
    mmioMemFileSet(kReferenceName, file.data(), static_cast<LONG>(file.size()));
    MMIOINFO info{};
    info.pIOProc = MMIOENTRY;
    info.fccChildIOProc = FOURCC_MEM;
    HMMIO h = mmioOpen(const_cast<char *>(kReferenceName), &info, MMIO_READ);
    EXPECT_NE(h, nullptr) << "the IOProc does not open the reference";
    if (h == nullptr) return {};
    Bytes all;
    std::vector<char> buffer(1 << 16);
    // Every 0 passes one block at least: past all of them, the end.
    size_t zeros = 0;
    // Only zeros in a row count, as any data resets them. For a file of 3 blocks the loop ends at
    // the fifth: up to 3 may be stops at blocks, the rest can only be the end.
    while (zeros <= walk.blocks + 1) {
        const LONG lGot = mmioRead(h, buffer.data(), static_cast<LONG>(buffer.size()));
        EXPECT_GE(lGot, 0);
        if (lGot <= 0) {
            ++zeros;
            continue;
        }
        zeros = 0;
        all.insert(all.end(), buffer.begin(), buffer.begin() + lGot);
    }
    mmioClose(h, 0);
    mmioMemFileRemove(kReferenceName);
    return all;
}

WalkSummary WalkFile(const Bytes &file) {
    WalkSummary summary;
    mmioMemFileSet(kReferenceName, file.data(), static_cast<LONG>(file.size()));
    MMIOINFO audioInfo{};
    audioInfo.pIOProc = MMIOENTRY;
    audioInfo.fccChildIOProc = FOURCC_MEM;
    // Opened twice: first through the IOProc, just to get the audio format the walk needs, then as
    // plain bytes with MMIO_NOIDENTIFY, so that the walk sees the stored blocks and not decoded
    // PCM.
    HMMIO hAudio = mmioOpen(const_cast<char *>(kReferenceName), &audioInfo, MMIO_READ);
    MMAUDIOHEADER format{};
    LONG lGot = 0;
    EXPECT_NE(hAudio, nullptr);
    if (hAudio == nullptr) return summary;
    EXPECT_EQ(mmioGetHeader(hAudio, &format, sizeof format, &lGot, 0, 0), 0u);
    mmioClose(hAudio, 0);
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    HMMIO h = mmioOpen(const_cast<char *>(kReferenceName), &info, MMIO_READ | MMIO_NOIDENTIFY);
    WdfBlockWalk walk;
    EXPECT_EQ(WdfBeginBlockWalk(&walk, h, &format), 0);
    WdfBlockRecord record;
    while (WdfNextBlock(&walk, &record) == 1) {
        ++summary.blocks;
        summary.deliveredBytes += record.ulDeliveredBytes;
        // Empty blocks and blocks that decode to nothing do not make a file damaged.
        if (record.kind == WDF_KIND_REJECTED || record.kind == WDF_KIND_TRUNCATED) summary.damaged = true;
    }
    mmioClose(h, 0);
    mmioMemFileRemove(kReferenceName);
    return summary;
}

// callFrames must not be empty, and a count of 0 in it would end the reading early, as 0 frames is
// taken for the end of the file.
Bytes ReadAllPcm(wdf_file *file, const std::vector<size_t> &callFrames) {
    wdf_info info{};
    info.struct_size = sizeof info;
    EXPECT_EQ(wdf_get_info(file, &info), WDF_OK);
    const size_t fb = static_cast<size_t>(info.channels) * (info.bits / 8u);
    Bytes all;
    for (size_t call = 0;; ++call) {
        const size_t frames = callFrames[call % callFrames.size()];
        // One byte more than asked for, all set to 0xEE. The byte right behind the delivered
        // frames must still hold that value: with 4-byte frames and 10 delivered, byte 40.
        Bytes piece(frames * fb + 1, 0xEE);
        const int64_t got = wdf_read_pcm(file, piece.data(), frames);
        EXPECT_GE(got, 0) << wdf_last_message(file);
        EXPECT_EQ(wdf_last_error(file), WDF_OK) << wdf_last_message(file);
        if (got <= 0) break;
        EXPECT_LE(static_cast<size_t>(got), frames);
        EXPECT_EQ(piece[static_cast<size_t>(got) * fb], 0xEE) << "wrote past the frames delivered";
        all.insert(all.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(got) * fb));
    }
    return all;
}

namespace {

int64_t MemRead(void *user, void *buffer, int64_t bytes) {
    auto *io = static_cast<MemoryIo *>(user);
    const auto size = static_cast<int64_t>(io->data.size());
    // A position past the end, which MemSeek() allows, makes the difference negative, so it is
    // raised to 0 and reads as the end of the file. With 100 bytes and position 90, a request for
    // 32 gives 10.
    const int64_t n = std::max<int64_t>(0, std::min(bytes, size - io->position));
    std::memcpy(buffer, io->data.data() + io->position, static_cast<size_t>(n));
    io->position += n;
    return n;
}

int64_t MemWrite(void *user, const void *buffer, int64_t bytes) {
    auto *io = static_cast<MemoryIo *>(user);
    const auto end = static_cast<size_t>(io->position + bytes);
    // Grows only when the write passes the end, so rewriting a header at the front keeps what
    // follows it. A gap left by a seek is filled with zeros.
    if (io->data.size() < end) io->data.resize(end);
    std::memcpy(io->data.data() + io->position, buffer, static_cast<size_t>(bytes));
    io->position += bytes;
    return bytes;
}

int64_t MemSeek(void *user, int64_t offset, int whence) {
    auto *io = static_cast<MemoryIo *>(user);
    const int64_t from = whence == WDF_SEEK_SET ? 0 : whence == WDF_SEEK_CUR ? io->position
                                                                               : static_cast<int64_t>(io->data.size());
    // A target before the start fails and leaves the position as it was.
    if (from + offset < 0) return -1;
    io->position = from + offset;
    return io->position;
}

int64_t MemTell(void *user) { return static_cast<MemoryIo *>(user)->position; }

int MemClose(void *user) {
    auto *io = static_cast<MemoryIo *>(user);
    // Counted rather than flagged, so a test can tell a second close from the first. A closeAnswer
    // other than 0 plays a close that fails.
    ++io->closes;
    return io->closeAnswer;
}

// LONG has 32 bits, so a larger request is cut to INT32_MAX and answered with a short count.
int64_t MmioReadCb(void *user, void *buffer, int64_t bytes) {
    return mmioRead(static_cast<MmioIo *>(user)->hmmio, static_cast<char *>(buffer),
                    static_cast<LONG>(std::min<int64_t>(bytes, INT32_MAX)));
}

int64_t MmioWriteCb(void *user, const void *buffer, int64_t bytes) {
    return mmioWrite(static_cast<MmioIo *>(user)->hmmio, static_cast<const char *>(buffer),
                     static_cast<LONG>(std::min<int64_t>(bytes, INT32_MAX)));
}

int64_t MmioSeekCb(void *user, int64_t offset, int whence) {
    // Refused instead of cast, because a shortened offset would land elsewhere in the file without
    // an error. whence is passed on as it is, so the WDF_SEEK_ values have to agree with those of
    // mmioSeek().
    if (offset < INT32_MIN || offset > INT32_MAX) return -1;
    return mmioSeek(static_cast<MmioIo *>(user)->hmmio, static_cast<LONG>(offset), whence);
}

int64_t MmioTellCb(void *user) { return mmioSeek(static_cast<MmioIo *>(user)->hmmio, 0, MMIO_SEEK_CUR); }

int MmioCloseCb(void *user) {
    auto *io = static_cast<MmioIo *>(user);
    // Set before the close and whatever it answers, so it tells that the callback ran, not that it
    // succeeded.
    io->fClosed = true;
    return mmioClose(io->hmmio, 0) == 0 ? 0 : -1;
}

}  // namespace

// Seek and tell are left null together for a stream that cannot seek. The user pointer given with
// these callbacks must be a MemoryIo, since each one casts it.
wdf_io MemoryIo::Callbacks(bool fSeekable) {
    wdf_io io{};
    io.struct_size = sizeof io;
    io.read = MemRead;
    io.write = MemWrite;
    io.seek = fSeekable ? MemSeek : nullptr;
    io.tell = fSeekable ? MemTell : nullptr;
    io.close = MemClose;
    return io;
}

wdf_io MmioIo::Callbacks(bool fSeekable) {
    wdf_io io{};
    io.struct_size = sizeof io;
    io.read = MmioReadCb;
    io.write = MmioWriteCb;
    io.seek = fSeekable ? MmioSeekCb : nullptr;
    io.tell = fSeekable ? MmioTellCb : nullptr;
    io.close = MmioCloseCb;
    return io;
}

int ThreadCount() {
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        // Each thread has a directory named by its number; only "." and ".." start with a dot.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

Bytes Slice(const Bytes &bytes, size_t from, size_t n) {
    from = std::min(from, bytes.size());
    // Limited after from, so the sum below cannot pass the end or overflow: from 8 and n 5 on 10
    // bytes gives the last 2, and a from past the end gives none.
    n = std::min(n, bytes.size() - from);
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
}

Bytes RecordThroughMmio(const Bytes &pcm, uint16_t channels, uint32_t rate, uint16_t bits, size_t blockBytes,
                        uint32_t level) {
    mmioMemFileRemove(kReferenceName);
    MMIOINFO info{};
    info.pIOProc = MMIOENTRY;
    info.fccChildIOProc = FOURCC_MEM;
    info.aulInfo[0] = level;
    HMMIO h = mmioOpen(const_cast<char *>(kReferenceName), &info, MMIO_WRITE | MMIO_CREATE);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return {};
    MMAUDIOHEADER header = wdftest::StreamHeader(channels, bits, rate);
    LONG lPut = 0;
    EXPECT_EQ(mmioSetHeader(h, &header, sizeof header, &lPut, 0, 0), 0u);
    // blockBytes must not be 0, or the loop never moves on. The last piece may be shorter: 10000
    // bytes in pieces of 4096 are written as 4096, 4096 and 1808.
    for (size_t at = 0; at < pcm.size(); at += blockBytes) {
        const size_t n = std::min(blockBytes, pcm.size() - at);
        EXPECT_GT(mmioWrite(h, reinterpret_cast<const char *>(pcm.data() + at), static_cast<LONG>(n)), 0);
    }
    EXPECT_EQ(mmioClose(h, 0), 0);
    // Taken after the close, so that whatever the IOProc writes while closing is in the bytes.
    const Bytes file = wdftest::GetMemFile(kReferenceName);
    mmioMemFileRemove(kReferenceName);
    return file;
}

}  // namespace wdflibtest
