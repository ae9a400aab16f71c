// Reading through the library: every frame the IOProc's read path
// delivers, no more and no other, for files of every kind (PACK, PAC2,
// 8-bit, damaged, cut short), from every kind of source, in calls of any
// size; the info record and the block list agree with the block walk; the
// samples are converted as libsndfile converts them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "lib_helpers.h"
#include "test_paths.h"

#ifdef WDF_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace wdflibtest {
namespace {

// Opens the same bytes through each kind of source.
struct Source {
    const char *name;
    // The stream and the directory come from the caller because they must outlive this call: an
    // open handle goes on using the stream, and the file lies in the directory.
    std::function<int(wdf_file *, const TestFile &, MemoryIo &, const wdftest::TempDir &)> open;
};

const Source kSources[] = {
    {"memory", [](wdf_file *h, const TestFile &f, MemoryIo &, const wdftest::TempDir &) {
         return wdf_open_memory(h, f.bytes.data(), f.bytes.size());
     }},
    {"path", [](wdf_file *h, const TestFile &f, MemoryIo &, const wdftest::TempDir &dir) {
         const std::string path = dir.file("f.wdf");
         wdftest::WriteHostFile(path, f.bytes);
         return wdf_open_path(h, path.c_str());
     }},
    {"seekable callbacks, the file 100 bytes into the stream",
     [](wdf_file *h, const TestFile &f, MemoryIo &io, const wdftest::TempDir &) {
         // The stream starts with 100 bytes that are no header and is positioned just after them.
         // The open must take the current position as the start of the file; offsets counted from
         // the stream's start would land in the filler.
         io.data = Bytes(100, 0x5A);
         io.data.insert(io.data.end(), f.bytes.begin(), f.bytes.end());
         io.position = 100;
         const wdf_io callbacks = MemoryIo::Callbacks(true);
         return wdf_open_io(h, &callbacks, &io);
     }},
};

// Compares three accounts of each file: what the read path delivers, what the block walk counts,
// and what the fixture planned. Only when these agree is the library measured against them, once
// through each kind of source.
TEST(LibRead, DeliversExactlyWhatTheReadPathDelivers) {
    for (const TestFile &file : ReadCases()) {
        SCOPED_TRACE(file.name);
        const Bytes expected = ReadPathPcm(file.bytes);
        const WalkSummary walk = WalkFile(file.bytes);
        // The sum of what each block was built to deliver; rejected or empty blocks add what their
        // plan says, not what their header claims.
        uint64_t planned = 0;
        for (const BlockPlan &b : file.blocks) planned += b.deliveredBytes;
        // The fixture itself: the read path and the walk deliver what was built.
        ASSERT_EQ(expected.size(), planned);
        ASSERT_EQ(walk.deliveredBytes, planned);
        ASSERT_EQ(walk.damaged, file.damaged);

        for (const Source &source : kSources) {
            SCOPED_TRACE(source.name);
            wdftest::TempDir dir;
            // The stream and the directory are declared before the handle, so they are destroyed
            // after it, even when an ASSERT leaves the loop early.
            MemoryIo io;
            Handle h;
            ASSERT_EQ(source.open(h, file, io, dir), WDF_OK) << wdf_last_message(h);
            wdf_info info{};
            info.struct_size = sizeof info;
            ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
            EXPECT_EQ(info.rate, 22050u);
            EXPECT_EQ(info.channels, file.channels);
            EXPECT_EQ(info.bits, file.bits);
            EXPECT_EQ(info.frames, planned / file.FrameBytes());
            EXPECT_EQ(info.blocks, walk.blocks);
            EXPECT_EQ(info.damaged, file.damaged ? 1 : 0);
            EXPECT_EQ(info.seekable, 1);
            EXPECT_EQ(info.length_known, 1);
            EXPECT_EQ(info.writing, 0);

            // Calls from 1 to 65536 frames, many of them odd, make reads stop and resume at many
            // places within the blocks.
            EXPECT_EQ(ReadAllPcm(h, {1, 7, 1000, 4097, 3, 1 << 16}), expected);
            EXPECT_EQ(wdf_tell(h), static_cast<int64_t>(info.frames));
            Bytes more(64);
            // The end of the file is no error: the count is 0 and the last error stays WDF_OK.
            // After the close the same call gives -1 and WDF_ERR_BAD_STATE, so a caller can tell
            // the two apart.
            EXPECT_EQ(wdf_read_pcm(h, more.data(), 16), 0) << "a read at the end";
            EXPECT_EQ(wdf_last_error(h), WDF_OK);
            EXPECT_EQ(wdf_close(h, nullptr), WDF_OK);
            EXPECT_EQ(wdf_read_pcm(h, more.data(), 16), -1) << "a read after close";
            EXPECT_EQ(wdf_last_error(h), WDF_ERR_BAD_STATE);
        }
    }
}

TEST(LibRead, OneCallReadsTheWholeFile) {
    for (const TestFile &file : ReadCases()) {
        SCOPED_TRACE(file.name);
        const Bytes expected = ReadPathPcm(file.bytes);
        Handle h;
        ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
        // Asks for ten frames more than the file delivers, so the one call must cross every block
        // and then return the smaller, true count.
        const size_t frames = expected.size() / file.FrameBytes() + 10;
        Bytes all(frames * file.FrameBytes());
        const int64_t got = wdf_read_pcm(h, all.data(), frames);
        ASSERT_EQ(got, static_cast<int64_t>(expected.size() / file.FrameBytes()));
        // Drops the ten spare frames, which the read does not fill, before the comparison.
        all.resize(expected.size());
        EXPECT_EQ(all, expected);
    }
}

// The conversions, against the same PCM: 16-bit samples as they are, or
// shifted up; 8-bit samples centred on 128 first.
// The block walk runs when something asks for it (the info, a seek, a
// block's record); reading goes on where it was.
TEST(LibRead, WalkingTheBlocksMidwayLeavesTheReadWhereItWas) {
    for (const TestFile &file : ReadCases()) {
        SCOPED_TRACE(file.name);
        const Bytes expected = ReadPathPcm(file.bytes);
        Handle h;
        ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
        // Rounded down to whole frames; the second read must take up the odd frame, if there is
        // one.
        const size_t half = expected.size() / file.FrameBytes() / 2;
        Bytes all(expected.size() + 64);
        ASSERT_EQ(wdf_read_pcm(h, all.data(), half), static_cast<int64_t>(half));
        wdf_block block{};
        block.struct_size = sizeof block;
        // A file with a single block has no block 1 to ask for; there the info call below is the
        // first to need the walk.
        if (file.blocks.size() > 1) {
            EXPECT_EQ(wdf_get_block(h, 1, &block), WDF_OK);
        }
        wdf_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
        EXPECT_EQ(wdf_tell(h), static_cast<int64_t>(half));
        // The request is larger than what is left, so the count shows both that the read went on
        // from the halfway frame and that it stopped at the end.
        const int64_t rest = wdf_read_pcm(h, all.data() + half * file.FrameBytes(), info.frames + 10);
        ASSERT_EQ(rest, static_cast<int64_t>(info.frames - half));
        all.resize(expected.size());
        EXPECT_EQ(all, expected);
    }
}

TEST(LibRead, ConvertsTheFilesSamples) {
    for (const TestFile &file : ReadCases()) {
        SCOPED_TRACE(file.name);
        const Bytes pcm = ReadPathPcm(file.bytes);
        const size_t samples = pcm.size() / (file.bits / 8u);
        const size_t frames = samples / file.channels;
        // Gives a sample as a signed number around zero. Bytes of 8-bit audio are unsigned, so 0
        // becomes -128 and 255 becomes 127; 16-bit samples are stored low byte first, and the cast
        // restores their sign, so 0xFFFF becomes -1.
        auto sampleAt = [&](size_t i) -> int {
            if (file.bits == 8) return pcm[i] - 128;
            return static_cast<int16_t>(wdftest::GetLe16At(pcm, 2 * i));
        };
        // Three handles on the same bytes, because a read moves its handle's position: the three
        // conversions advance side by side without seeking.
        Handle h16, h32, hf;
        ASSERT_EQ(wdf_open_memory(h16, file.bytes.data(), file.bytes.size()), WDF_OK);
        ASSERT_EQ(wdf_open_memory(h32, file.bytes.data(), file.bytes.size()), WDF_OK);
        ASSERT_EQ(wdf_open_memory(hf, file.bytes.data(), file.bytes.size()), WDF_OK);
        std::vector<int16_t> s16(samples + 8);
        std::vector<int32_t> s32(samples + 8);
        std::vector<float> sf(samples + 8);
        // Odd call sizes: conversions go through the library's own buffer in pieces.
        size_t at = 0;
        for (size_t call = 0; at < frames; ++call) {
            // Calls alternate between 7 and 20000 frames, the last cut to what is left: 30000
            // frames are read as 7, 20000, 7 and 9986.
            const size_t n = std::min<size_t>(frames - at, call % 2 == 0 ? 7 : 20000);
            ASSERT_EQ(wdf_read_int16(h16, s16.data() + at * file.channels, n), static_cast<int64_t>(n));
            ASSERT_EQ(wdf_read_int32(h32, s32.data() + at * file.channels, n), static_cast<int64_t>(n));
            ASSERT_EQ(wdf_read_float(hf, sf.data() + at * file.channels, n), static_cast<int64_t>(n));
            at += n;
        }
        // Moves 8-bit samples to the top of 16 bits: 100 becomes 25600 as int16 and, 16 bits
        // further up, 1677721600 as int32. The extremes still fit, as -128 times 2^24 is exactly
        // the lowest int32.
        const int shift16 = file.bits == 8 ? 8 : 0;
        for (size_t i = 0; i < samples; ++i) {
            const int v = sampleAt(i);
            // Multiplies by a power of two where a left shift would do for positive values:
            // shifting a negative number left is undefined before C++20.
            ASSERT_EQ(s16[i], static_cast<int16_t>(v * (1 << shift16))) << "sample " << i;
            ASSERT_EQ(s32[i], static_cast<int32_t>(v * (1 << (shift16 + 16)))) << "sample " << i;
            // Exact comparison is sound for these floats: the samples have at most 16 bits and the
            // divisor is a power of two, so nothing is rounded. The results run from -1 up to just
            // below 1.
            ASSERT_EQ(sf[i], static_cast<float>(v) / (file.bits == 8 ? 128.0f : 32768.0f)) << "sample " << i;
        }
    }
}

#ifdef WDF_HAVE_SNDFILE
// What libsndfile itself reads from a WAV file of the same samples.
template <typename T>
std::vector<T> ReadWithLibsndfile(const std::string &path, size_t samples,
                                  sf_count_t (*read)(SNDFILE *, T *, sf_count_t)) {
    // libsndfile wants the format field zero when it opens a file for reading, and it fills in the
    // rest from the file's header.
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    // EXPECT and not ASSERT, as the ASSERT macros return without a value and this function returns
    // one. After a failed open the caller gets zeros of the right length.
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<T> out(samples);
    if (f == nullptr) return out;
    // These libsndfile calls count single samples over all channels, not frames as the wdf_read
    // calls do.
    EXPECT_EQ(read(f, out.data(), static_cast<sf_count_t>(samples)), static_cast<sf_count_t>(samples));
    sf_close(f);
    return out;
}
#endif

// Writes the PCM of each file into a WAV file, has libsndfile read it back as short, int and
// float, and expects the library's three conversions to give the very same values.
TEST(LibRead, ConvertsAsLibsndfileConverts) {
#ifndef WDF_HAVE_SNDFILE
    GTEST_SKIP() << "libsndfile is not installed: the conversions are checked against the formulas only";
#else
    for (const TestFile &file : ReadCases()) {
        // Besides files of more than two channels, this leaves out files of 60 bytes or less:
        // after the 44-byte file header they have room for one 16-byte block header at most, and
        // so for no audio.
        if (file.channels > 2 || file.bytes.size() <= 44 + 16) continue;
        SCOPED_TRACE(file.name);
        const Bytes pcm = ReadPathPcm(file.bytes);
        const size_t samples = pcm.size() / (file.bits / 8u);
        wdftest::TempDir dir;
        const std::string wav = dir.file("same.wav");
        SF_INFO info{};
        info.samplerate = 22050;
        info.channels = file.channels;
        // WAV files store 8-bit samples unsigned, as the PCM here does, so the bytes can be
        // written as they are.
        info.format = SF_FORMAT_WAV | (file.bits == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
        SNDFILE *out = sf_open(wav.c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr);
        // A raw write takes its length in bytes and converts nothing, so libsndfile later starts
        // from the same bits as the library.
        ASSERT_EQ(sf_write_raw(out, pcm.data(), static_cast<sf_count_t>(pcm.size())), static_cast<sf_count_t>(pcm.size()));
        // The close completes the file's header and data, which must be on disk before the reads
        // below open it by path.
        sf_close(out);

        Handle h;
        ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
        const size_t frames = samples / file.channels;
        std::vector<int16_t> s16(samples);
        std::vector<int32_t> s32(samples);
        std::vector<float> sf(samples);
        ASSERT_EQ(wdf_read_int16(h, s16.data(), frames), static_cast<int64_t>(frames));
        // One handle serves all three conversions, so it goes back to frame 0 each time; otherwise
        // the next read would start at the end and return 0.
        ASSERT_EQ(wdf_seek(h, 0), 0);
        ASSERT_EQ(wdf_read_int32(h, s32.data(), frames), static_cast<int64_t>(frames));
        ASSERT_EQ(wdf_seek(h, 0), 0);
        ASSERT_EQ(wdf_read_float(h, sf.data(), frames), static_cast<int64_t>(frames));
        EXPECT_EQ(s16, ReadWithLibsndfile<short>(wav, samples, sf_read_short));
        EXPECT_EQ(s32, ReadWithLibsndfile<int>(wav, samples, sf_read_int));
        EXPECT_EQ(sf, ReadWithLibsndfile<float>(wav, samples, sf_read_float));
    }
#endif
}

TEST(LibRead, BlockListNamesEachBlocksFate) {
    for (const TestFile &file : ReadCases()) {
        SCOPED_TRACE(file.name);
        Handle h;
        ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
        wdf_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
        // Bytes left over at the end of a file are listed as one more block, of kind
        // WDF_BLOCK_TRUNCATED.
        const size_t count = file.blocks.size() + (file.tail.empty() ? 0 : 1);
        ASSERT_EQ(info.blocks, count);
        // The expected places are running sums over the plan: blocks start after the 44-byte
        // header, and each one begins where the one before it ended. A first block of 100 bytes
        // puts the second at offset 144.
        uint64_t offset = 44;
        uint64_t frame = 0;
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            const bool fTail = i == file.blocks.size();
            const Bytes &bytes = fTail ? file.tail : file.blocks[i].bytes;
            wdf_block block{};
            block.struct_size = sizeof block;
            ASSERT_EQ(wdf_get_block(h, i, &block), WDF_OK) << wdf_last_message(h);
            EXPECT_EQ(block.kind, fTail ? WDF_BLOCK_TRUNCATED : file.blocks[i].kind);
            EXPECT_EQ(block.offset, offset);
            EXPECT_EQ(block.first_frame, frame);
            // The cut tail delivers no frames, but its bytes still count in the block's size.
            const uint64_t frames = fTail ? 0 : file.blocks[i].deliveredBytes / file.FrameBytes();
            EXPECT_EQ(block.frames, frames);
            EXPECT_EQ(block.bytes, bytes.size());
            const std::string which = "block " + std::to_string(i) + " at offset " + std::to_string(offset);
            const std::string message = block.message;
            // A block header takes 16 bytes. A tail shorter than that has no whole header to
            // describe, so its message says where the file ends; a longer one is named like any
            // other block.
            EXPECT_NE(message.find(fTail && bytes.size() < 16 ? "the file ends inside the header of " + which : which),
                      std::string::npos)
                << message;
            // Compares two truths, so it checks both directions: a rejected block must have a
            // reason, and a block of another kind must have none.
            EXPECT_EQ(block.reason == WDF_REASON_NONE, block.kind != WDF_BLOCK_REJECTED) << message;
            if (block.kind == WDF_BLOCK_REJECTED) {
                EXPECT_NE(message.find(" is rejected: "), std::string::npos) << message;
            }
            offset += bytes.size();
            frame += frames;
        }
        // The index equal to the count is the first one past the list.
        wdf_block beyond{};
        beyond.struct_size = sizeof beyond;
        EXPECT_EQ(wdf_get_block(h, count, &beyond), WDF_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(frame, info.frames);
    }
}

TEST(LibRead, RejectionReasonsInWords) {
    const TestFile damaged = ReadCases()[6];
    // The cases are picked by index; checking the name makes an insertion into the list fail here
    // and not as a puzzling difference in the rows.
    ASSERT_EQ(damaged.name, "damaged 16-bit stereo");
    const TestFile three = ReadCases()[10];
    ASSERT_EQ(three.name, "three channels");
    struct Row {
        // Points at the local copies above, which live until the end of the test.
        const TestFile *file;
        size_t index;
        int reason;
        std::string words;
    } rows[] = {
        {&damaged, 1, WDF_REASON_BAD_MARKER,
         "is rejected: its marker \"XXXX\" is not \"PACK\" or \"PAC2\" as 16-bit audio needs; 2048 bytes of audio are skipped"},
        {&damaged, 3, WDF_REASON_NONE, "is empty (a write too short to code)"},
        {&damaged, 6, WDF_REASON_SHORT_PAYLOAD,
         "is rejected: its payload (100 bytes) does not hold what its 100 code bytes need; 400 bytes of audio are skipped"},
        {&damaged, 7, WDF_REASON_NONE, "decodes to no audio"},
        {&three, 0, WDF_REASON_BAD_CHANNELS, "is rejected: the file's channel count (3) cannot be decoded"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.words);
        Handle h;
        ASSERT_EQ(wdf_open_memory(h, row.file->bytes.data(), row.file->bytes.size()), WDF_OK);
        wdf_block block{};
        block.struct_size = sizeof block;
        ASSERT_EQ(wdf_get_block(h, row.index, &block), WDF_OK);
        EXPECT_EQ(block.reason, row.reason);
        // Looks for the words within the message, since the block's number and offset come before
        // them.
        EXPECT_NE(std::string(block.message).find(row.words), std::string::npos) << block.message;
    }
}

TEST(LibRead, RecordsOfAnOlderSizeAreFilledOnlySoFar) {
    const TestFile file = ReadCases()[0];
    Handle h;
    ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
    // A program built when wdf_info ended after frames.
    const size_t older = offsetof(wdf_info, frames) + sizeof(uint64_t);
    // Eight bytes more than the whole record, so that a write past its end is caught too.
    unsigned char raw[sizeof(wdf_info) + 8];
    // The pattern marks bytes that have not been written. The check below starts where the older
    // record ends and runs to the end of the array.
    std::memset(raw, 0xAB, sizeof raw);
    wdf_info *pInfo = reinterpret_cast<wdf_info *>(raw);
    pInfo->struct_size = static_cast<uint32_t>(older);
    ASSERT_EQ(wdf_get_info(h, pInfo), WDF_OK);
    EXPECT_EQ(pInfo->channels, file.channels);
    EXPECT_GT(pInfo->frames, 0u);
    for (size_t i = older; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0xAB) << "byte " << i << " written";

    wdf_info tiny{};
    // Eight bytes are too few even for an old caller's record, so the call is refused and not
    // filled in part.
    tiny.struct_size = 8;
    EXPECT_EQ(wdf_get_info(h, &tiny), WDF_ERR_INVALID_ARGUMENT);
    wdf_block block{};
    block.struct_size = 8;
    EXPECT_EQ(wdf_get_block(h, 0, &block), WDF_ERR_INVALID_ARGUMENT);
}

// A skipped block keeps its place in the time line with a gap of silence:
// its size by the header, bounded by the bytes the file holds of it. The
// block list, the judgement of a header and a short block's decode agree.
TEST(LibRead, SkippedBlocksNameTheirGap) {
    // 4096 bytes of 16-bit stereo are 1024 frames. This good block comes first to show that a
    // delivered block has no gap.
    const Bytes pcm(4096, 0x21);
    Bytes file = wdftest::MakeWdfFile(2, 44100, 16, {PackBlock(pcm, 2, 16)});
    // The header's 1024 and 256 add up to the 1280 payload bytes, so the block is whole and only
    // its marker is wrong. Its gap is then the full 1024 frames.
    const Bytes rejected = wdftest::MakeBlock({"XXXX", 0, 0, 1024, 256}, Bytes(1280, 0));
    file.insert(file.end(), rejected.begin(), rejected.end());
    // The two sizes are 1 GiB and a quarter of that, again four to one. Only 100 payload bytes
    // follow, so the gap must come from them and not from the claim: four fifths of 100 is 80
    // frames.
    const Bytes claims = wdftest::MakeBlockHeader({"PACK", 0, 0, 0x40000000u, 0x10000000u});
    file.insert(file.end(), claims.begin(), claims.end());
    file.insert(file.end(), 100, 0);  // 100 payload bytes of a claimed 1.25 GiB
    Handle h;
    ASSERT_EQ(wdf_open_memory(h, file.data(), file.size()), WDF_OK);
    const struct {
        wdf_block_kind kind;
        uint64_t gap;
    } expected[] = {{WDF_BLOCK_PACK16, 0}, {WDF_BLOCK_REJECTED, 1024}, {WDF_BLOCK_TRUNCATED, 80}};
    for (uint64_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        wdf_block block{};
        block.struct_size = sizeof block;
        ASSERT_EQ(wdf_get_block(h, i, &block), WDF_OK);
        EXPECT_EQ(block.kind, expected[i].kind);
        EXPECT_EQ(block.gap_frames, expected[i].gap);
    }
    wdf_block judged{};
    judged.struct_size = sizeof judged;
    // The call is given the block's start, the channels and the bits but no length, so it can
    // bound nothing and takes the gap from the header.
    ASSERT_EQ(wdf_judge_block(rejected.data(), 2, 16, &judged), WDF_OK);
    EXPECT_EQ(judged.gap_frames, 1024u);
    size_t cbPcm = 0;
    // The gap is reported, not written out: 80 frames of silence would take 320 bytes, yet this
    // 16-byte buffer is enough for WDF_OK.
    Bytes out(16);
    wdf_block decoded{};
    decoded.struct_size = sizeof decoded;
    // The header and its 100 payload bytes are the last bytes of the file, so the block is copied
    // from the end.
    const size_t cbShort = claims.size() + 100;
    Bytes shortBlock(file.end() - static_cast<std::ptrdiff_t>(cbShort), file.end());
    ASSERT_EQ(wdf_decode_block(shortBlock.data(), shortBlock.size(), 2, 16, out.data(), out.size(), &cbPcm, &decoded),
              WDF_OK);
    EXPECT_EQ(decoded.kind, WDF_BLOCK_TRUNCATED);
    EXPECT_EQ(decoded.gap_frames, 80u) << "100 payload bytes hold 80 codes";
    wdf_block old{};
    // The size ends just before gap_frames, as in a program that does not know the field. Block 1
    // has a gap of 1024, so if the library wrote the field, the 7 set here would be gone.
    old.struct_size = offsetof(wdf_block, gap_frames);
    old.gap_frames = 7;
    ASSERT_EQ(wdf_get_block(h, 1, &old), WDF_OK);
    EXPECT_EQ(old.gap_frames, 7u) << "a record of the older size is filled only so far";
}

}  // namespace
}  // namespace wdflibtest
