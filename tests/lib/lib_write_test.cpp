// Writing through the library: whatever the frame counts of the writes, the
// file is byte for byte the one that recording the same audio through
// mmioWrite in blocks of the same size makes, with the last block padded by
// repeating the last frame, and the padding reported; reads give back every
// frame written plus the padding.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib_helpers.h"
#include "test_paths.h"

namespace wdflibtest {
namespace {

struct Format {
    const char *name;
    uint16_t channels;
    uint16_t bits;
    // In each row of kFormats this is a whole number of groups (48 is 6 groups of 8), so only the
    // last block can end part way through a group and need padding.
    uint32_t blockBytes;
    uint32_t level;
};

const Format kFormats[] = {
    {"16-bit stereo, 4096-byte blocks", 2, 16, 4096, 0},
    {"16-bit mono, 1024-byte blocks", 1, 16, 1024, 0},
    {"8-bit mono, 4096-byte blocks", 1, 8, 4096, 0},
    {"8-bit stereo, 48-byte blocks", 2, 8, 48, 0},
    {"16-bit stereo, search level 2, 16-byte blocks", 2, 16, 16, 2},
    {"16-bit mono, search level 4", 1, 16, 4096, 4},
};

// Padding is counted in bytes, whatever the channels: a group is 8 frames in mono and 4 in stereo,
// for either sample width.
uint32_t GroupBytes(uint16_t bits) { return bits == 8 ? 8 : 16; }

// The audio and its padding as the tool pads the last block: the last frame
// repeated up to a whole group.
Bytes PaddedAsTheToolPads(const Bytes &pcm, const Format &format, uint64_t *pPadding) {
    const size_t fb = static_cast<size_t>(format.channels) * format.bits / 8;
    // The frames are appended to a copy, so the range inserted below comes from the untouched pcm
    // and stays valid while padded grows.
    Bytes padded = pcm;
    const size_t tail = pcm.size() % format.blockBytes;
    *pPadding = 0;
    // A tail of 0 also covers empty audio, so the last frame is not looked for where there is
    // none.
    if (tail % GroupBytes(format.bits) != 0) {
        // Rounds the tail up to the next group and adds the whole blocks before it. For 4097
        // frames of 16-bit stereo in 4096-byte blocks, 16388 bytes leave a tail of 4, so the
        // target is 16 - 4 + 16388 = 16400 and the padding is 12 / 4 = 3 frames.
        const size_t target = (tail / GroupBytes(format.bits) + 1) * GroupBytes(format.bits) - tail + pcm.size();
        while (padded.size() < target) padded.insert(padded.end(), pcm.end() - static_cast<std::ptrdiff_t>(fb), pcm.end());
        *pPadding = (target - pcm.size()) / fb;
    }
    return padded;
}

wdf_format FormatOf(const Format &f) {
    wdf_format format{};
    // The library checks this size: FormatsOutOfRangeAreRefused sets it to 8 and expects a
    // refusal.
    format.struct_size = sizeof format;
    // The same rate is passed to RecordThroughMmio throughout these tests; the two must agree for
    // the files to be equal.
    format.rate = 22050;
    format.channels = f.channels;
    format.bits = f.bits;
    format.block_bytes = f.blockBytes;
    format.encoder_level = f.level;
    return format;
}

// Writes pcm in calls of random frame counts (never more than maxCall).
void WriteInPieces(wdf_file *h, const Bytes &pcm, size_t fb, size_t maxCall, std::mt19937 &rng) {
    const size_t frames = pcm.size() / fb;
    size_t at = 0;
    // A draw of 0 leaves at where it was and the loop draws again, so maxCall must be at least 1
    // for it to end.
    while (at < frames) {
        // Zero-frame calls are wanted here: they must return 0 and leave the position alone. The
        // minimum cuts the last call down to the frames that are left.
        const size_t n = std::min(frames - at, std::uniform_int_distribution<size_t>(0, maxCall)(rng));
        ASSERT_EQ(wdf_write_pcm(h, pcm.data() + at * fb, n), static_cast<int64_t>(n)) << wdf_last_message(h);
        at += n;
        // The position of a writer counts frames taken so far, including those still waiting in an
        // unfinished block.
        ASSERT_EQ(wdf_tell(h), static_cast<int64_t>(at));
    }
}

TEST(LibWrite, AnyFrameCountsGiveTheFileThatMmioWriteRecords) {
    // The fixed seed makes runs repeatable. The generator is shared by the random length below and
    // by WriteInPieces, so adding a row or a length changes the draws after it.
    std::mt19937 rng(77);
    for (const Format &f : kFormats) {
        SCOPED_TRACE(f.name);
        const size_t fb = static_cast<size_t>(f.channels) * f.bits / 8;
        // 1 and 7 frames end inside a group in each format, 1000 frames end on a group boundary
        // (4000 bytes of 16-bit stereo are 250 groups) and so need no padding, and 4097 frames run
        // one frame past a boundary.
        for (size_t frames : {size_t{1}, size_t{7}, size_t{1000}, size_t{4097},
                              std::uniform_int_distribution<size_t>(1, 30000)(rng)}) {
            SCOPED_TRACE(std::to_string(frames) + " frames");
            const Bytes pcm = wdftest::MakePcm(f.bits, f.channels, frames * fb, static_cast<uint32_t>(frames));
            uint64_t expectedPadding = 0;
            const Bytes padded = PaddedAsTheToolPads(pcm, f, &expectedPadding);
            const Bytes reference = RecordThroughMmio(padded, f.channels, 22050, f.bits, f.blockBytes, f.level);

            MemoryIo sink;
            const wdf_io io = MemoryIo::Callbacks(true);
            const wdf_format format = FormatOf(f);
            // A group holds at most 8 frames, so real padding is at most 7; 99 left in place would
            // show that wdf_close stored nothing.
            uint64_t padding = 99;
            {
                // The handle lives in its own scope so that it is destroyed before sink.closes is
                // checked; a second close from its destructor would be counted.
                Handle h;
                ASSERT_EQ(wdf_create_io(h, &io, &sink, &format), WDF_OK) << wdf_last_message(h);
                // Short recordings may arrive in a single call. Long ones get calls of up to 5000
                // frames, which in 16-bit stereo is 20000 bytes and spans several 4096-byte
                // blocks.
                WriteInPieces(h, pcm, fb, frames < 50 ? frames : 5000, rng);
                wdf_info info{};
                info.struct_size = sizeof info;
                ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
                // Before the close the count holds just the frames handed in; the padding is not
                // known until then.
                EXPECT_EQ(info.frames, frames);
                EXPECT_EQ(info.writing, 1);
                // The division drops the unfinished block: 1000 frames of 16-bit stereo are 4000
                // bytes and give 0 blocks of 4096, while 4097 frames give 4.
                EXPECT_EQ(info.blocks, pcm.size() / f.blockBytes) << "whole blocks go out as they fill";
                ASSERT_EQ(wdf_close(h, &padding), WDF_OK) << wdf_last_message(h);
            }
            EXPECT_EQ(padding, expectedPadding);
            EXPECT_EQ(sink.closes, 1);
            ASSERT_EQ(sink.data, reference) << "not the file that mmioWrite records";

            // Read back: every frame written, then the padding.
            Handle r;
            ASSERT_EQ(wdf_open_memory(r, sink.data.data(), sink.data.size()), WDF_OK);
            wdf_info info{};
            info.struct_size = sizeof info;
            ASSERT_EQ(wdf_get_info(r, &info), WDF_OK);
            // A reader counts the padding as ordinary frames: 7 frames of 16-bit stereo written
            // come back as 8.
            EXPECT_EQ(info.frames, frames + padding);
            EXPECT_EQ(info.damaged, 0);
            EXPECT_EQ(ReadAllPcm(r, {333}), ReadPathPcm(reference));
        }
    }
}

TEST(LibWrite, SixteenBitSamplesForAnEightBitRecordingAreConvertedAsLibsndfileDoes) {
    const Format f = {"8-bit stereo", 2, 8, 4096, 0};
    const size_t frames = 3001;
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // 7919 is odd, so its multiples modulo 65536 do not repeat within these 6002 samples and
        // spread over the 16-bit range; subtracting 32768 makes them signed.
        samples[i] = static_cast<int16_t>(static_cast<int>((i * 7919) % 65536) - 32768);
    }
    // These replace the first samples with the ends of the range and with values close to zero,
    // where ways of rounding differ.
    samples[0] = -32768;
    samples[1] = 32767;
    samples[2] = -129;
    samples[3] = -128;
    samples[4] = -1;
    samples[5] = 255;
    Bytes pcm(samples.size());
    // The shift rounds down, then 128 moves the result to unsigned: -32768 gives 0, 32767 gives
    // 255, 255 gives 128, and -129, -128 and -1 all give 127. Dividing by 256 toward zero would
    // turn those last three into 128.
    for (size_t i = 0; i < samples.size(); ++i) pcm[i] = static_cast<uint8_t>((samples[i] >> 8) + 128);
    uint64_t expectedPadding = 0;
    const Bytes reference = RecordThroughMmio(PaddedAsTheToolPads(pcm, f, &expectedPadding), 2, 22050, 8, 4096, 0);
    MemoryIo sink;
    const wdf_io io = MemoryIo::Callbacks(true);
    const wdf_format format = FormatOf(f);
    Handle h;
    ASSERT_EQ(wdf_create_io(h, &io, &sink, &format), WDF_OK);
    ASSERT_EQ(wdf_write_int16(h, samples.data(), 1000), 1000);
    // The pointer moves by samples and the count is in frames, so 1000 stereo frames are 2000
    // samples. The split falls inside the first 4096-byte block.
    ASSERT_EQ(wdf_write_int16(h, samples.data() + 2000, frames - 1000), static_cast<int64_t>(frames - 1000));
    uint64_t padding = 0;
    ASSERT_EQ(wdf_close(h, &padding), WDF_OK);
    EXPECT_EQ(padding, expectedPadding);
    EXPECT_EQ(sink.data, reference);
}

TEST(LibWrite, ANonSeekableSinkKeepsTheFirstHeader) {
    const Format f = kFormats[0];
    // 10001 frames of 4 bytes leave a tail of 3140 bytes, 4 past a group, so the close has to add
    // 3 frames even though it cannot go back to the header.
    const Bytes pcm = wdftest::MakePcm(16, 2, 4 * 10001, 5);
    uint64_t expectedPadding = 0;
    const Bytes reference = RecordThroughMmio(PaddedAsTheToolPads(pcm, f, &expectedPadding), 2, 22050, 16, 4096, 0);
    MemoryIo sink;
    const wdf_io io = MemoryIo::Callbacks(false);
    const wdf_format format = FormatOf(f);
    Handle h;
    ASSERT_EQ(wdf_create_io(h, &io, &sink, &format), WDF_OK);
    ASSERT_EQ(wdf_write_pcm(h, pcm.data(), 10001), 10001);
    uint64_t padding = 0;
    ASSERT_EQ(wdf_close(h, &padding), WDF_OK) << wdf_last_message(h);
    EXPECT_EQ(padding, expectedPadding);
    ASSERT_EQ(sink.data.size(), reference.size());
    EXPECT_EQ(Slice(sink.data, 44, sink.data.size()), Slice(reference, 44, reference.size())) << "the blocks";
    // Without seeking, the sizes cannot be filled in at the close, so the header must still be the
    // one for no data. The comparison stops at byte 40, where the data size starts; the next check
    // covers that field.
    EXPECT_EQ(Slice(sink.data, 0, 40), Slice(wdftest::MakeFileHeader(2, 22050, 16, 0), 0, 40));
    EXPECT_EQ(wdftest::GetLe32At(sink.data, 40), 0u) << "the first header's data size";
    // Readers take the blocks to the end of the file.
    Handle r;
    ASSERT_EQ(wdf_open_memory(r, sink.data.data(), sink.data.size()), WDF_OK);
    EXPECT_EQ(ReadAllPcm(r, {4096}), ReadPathPcm(reference));
}

TEST(LibWrite, HostFilesByPath) {
    wdftest::TempDir dir;
    const std::string path = dir.file("take.wdf");
    const Format f = kFormats[2];
    const Bytes pcm = wdftest::MakePcm(8, 1, 12345, 9);
    uint64_t expectedPadding = 0;
    const Bytes reference = RecordThroughMmio(PaddedAsTheToolPads(pcm, f, &expectedPadding), 1, 22050, 8, 4096, 0);
    const wdf_format format = FormatOf(f);
    Handle h;
    ASSERT_EQ(wdf_create_path(h, path.c_str(), &format), WDF_OK) << wdf_last_message(h);
    // One byte is one frame in 8-bit mono, so the byte count serves as the frame count.
    ASSERT_EQ(wdf_write_pcm(h, pcm.data(), pcm.size()), static_cast<int64_t>(pcm.size()));
    uint64_t padding = 0;
    ASSERT_EQ(wdf_close(h, &padding), WDF_OK);
    EXPECT_EQ(padding, expectedPadding);
    // The handle still exists here, so wdf_close itself must have put the whole file on disk.
    EXPECT_EQ(wdftest::ReadHostFile(path), reference);
    // The handle opens the next file.
    ASSERT_EQ(wdf_open_path(h, path.c_str()), WDF_OK) << wdf_last_message(h);
    EXPECT_EQ(ReadAllPcm(h, {1000}), ReadPathPcm(reference));
    EXPECT_EQ(wdf_close(h, nullptr), WDF_OK);

    EXPECT_EQ(wdf_create_path(h, dir.path().c_str(), &format), WDF_ERR_OPEN);
    EXPECT_STREQ(wdf_last_message(h), "is a directory, not a file");
    const std::string nowhere = dir.file("missing/take.wdf");
    // The create refused just before left nothing open, so this one is tried and fails for its own
    // reason instead of giving WDF_ERR_BAD_STATE.
    EXPECT_EQ(wdf_create_path(h, nowhere.c_str(), &format), WDF_ERR_OPEN);
    EXPECT_STREQ(wdf_last_message(h), "cannot be created: No such file or directory");
}

TEST(LibWrite, FormatsOutOfRangeAreRefused) {
    struct Row {
        const char *name;
        wdf_format format;
    };
    // Starts from a format that other tests record with and changes one field, so a refusal can
    // only come from that field.
    auto with = [](auto change) {
        wdf_format format = FormatOf(kFormats[0]);
        change(format);
        return format;
    };
    // Each value breaks one rule: 24 bytes are not whole groups of 16, while 16 MiB plus 16 bytes
    // are whole groups and fail on the limit alone. Level 4 is accepted in kFormats, so 5 is the
    // first one past the end.
    const Row rows[] = {
        {"no channels", with([](wdf_format &f) { f.channels = 0; })},
        {"three channels", with([](wdf_format &f) { f.channels = 3; })},
        {"12 bits", with([](wdf_format &f) { f.bits = 12; })},
        {"rate 0", with([](wdf_format &f) { f.rate = 0; })},
        {"blocks of 24 bytes", with([](wdf_format &f) { f.block_bytes = 24; })},
        {"blocks past 16 MiB", with([](wdf_format &f) { f.block_bytes = (1u << 24) + 16; })},
        {"level 5", with([](wdf_format &f) { f.encoder_level = 5; })},
        {"an older record", with([](wdf_format &f) { f.struct_size = 8; })},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        MemoryIo sink;
        const wdf_io io = MemoryIo::Callbacks(true);
        Handle h;
        EXPECT_EQ(wdf_create_io(h, &io, &sink, &row.format), WDF_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(sink.data.empty()) << "nothing may be written";
        // A refused create leaves no recording open, so writing fails with a state error that
        // replaces the earlier argument error.
        EXPECT_EQ(wdf_write_pcm(h, "abcd", 1), -1);
        EXPECT_EQ(wdf_last_error(h), WDF_ERR_BAD_STATE);
    }
    // Block size 0 is the default of 4096 bytes.
    MemoryIo sink;
    const wdf_io io = MemoryIo::Callbacks(true);
    const wdf_format defaults = with([](wdf_format &f) { f.block_bytes = 0; });
    Handle h;
    ASSERT_EQ(wdf_create_io(h, &io, &sink, &defaults), WDF_OK);
    const Bytes pcm = wdftest::MakePcm(16, 2, 4096, 1);
    // 1024 frames of 4 bytes fill exactly 4096 bytes. The block is counted before the close, which
    // a larger default would not allow, and a smaller one would give more than one.
    ASSERT_EQ(wdf_write_pcm(h, pcm.data(), 1024), 1024);
    wdf_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
    EXPECT_EQ(info.blocks, 1u);
    EXPECT_EQ(wdf_close(h, nullptr), WDF_OK);
}

TEST(LibWrite, ReadersAndWritersKeepToTheirCalls) {
    const TestFile file = ReadCases()[3];
    Handle reader;
    ASSERT_EQ(wdf_open_memory(reader, file.bytes.data(), file.bytes.size()), WDF_OK);
    const int16_t samples[4] = {};
    EXPECT_EQ(wdf_write_int16(reader, samples, 1), -1);
    EXPECT_EQ(wdf_last_error(reader), WDF_ERR_BAD_STATE);
    // An open handle refuses a second open until it is closed.
    EXPECT_EQ(wdf_open_memory(reader, file.bytes.data(), file.bytes.size()), WDF_ERR_BAD_STATE);

    MemoryIo sink;
    const wdf_io io = MemoryIo::Callbacks(true);
    const wdf_format format = FormatOf(kFormats[0]);
    Handle writer;
    ASSERT_EQ(wdf_create_io(writer, &io, &sink, &format), WDF_OK);
    int16_t out[4];
    EXPECT_EQ(wdf_read_int16(writer, out, 1), -1);
    EXPECT_EQ(wdf_last_error(writer), WDF_ERR_BAD_STATE);
    EXPECT_EQ(wdf_seek(writer, 0), -1);
    wdf_block block{};
    block.struct_size = sizeof block;
    EXPECT_EQ(wdf_get_block(writer, 0, &block), WDF_ERR_BAD_STATE);
    EXPECT_EQ(wdf_create_io(writer, &io, &sink, &format), WDF_ERR_BAD_STATE);
    // The writer is in the right state here, so the missing buffer is what gets reported; with 0
    // frames, as below, a null buffer is accepted.
    EXPECT_EQ(wdf_write_int16(writer, nullptr, 1), -1);
    EXPECT_EQ(wdf_last_error(writer), WDF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(wdf_write_int16(writer, nullptr, 0), 0);
    // The refused calls above must leave the recording open and able to finish, so this first
    // close succeeds.
    EXPECT_EQ(wdf_close(writer, nullptr), WDF_OK);
    EXPECT_EQ(wdf_close(writer, nullptr), WDF_ERR_BAD_STATE) << "nothing is open any more";
}

}  // namespace
}  // namespace wdflibtest
