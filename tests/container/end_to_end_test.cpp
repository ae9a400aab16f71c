// Recording and playing back as an application does, through the MMIO
// calls of the platform stand-in, on host files ("DOS ") and memory files
// ("MEM "), 8 and 16 bits, mono and stereo. What is recorded must be the
// standard encoder's blocks, byte for byte; what is played back must be
// what the decoder makes of them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block_choice.h"
#include "ioproc_file.h"
#include "test_paths.h"
#include "test_scopes.h"
#include "wdf_builders.h"

namespace wdftest {
namespace {

// Records, plays back, seeks and appends through the installed IOProc, for host and memory files
// in four sample formats. The expected values come from MakeEncodedStream, which encodes and
// decodes the same PCM without the IOProc, so both the bytes in the file and the bytes delivered
// have something to be compared with. A recording sets the header, writes and closes before its
// file is compared, and playback then opens the file anew. Live memory objects are counted around
// these open and close pairs, which must give back what they took.
struct Format {
    uint16_t bits;
    uint16_t channels;
    FOURCC storage;
};

// Googletest needs unique test names of letters, digits and underscores, so storage, bits and
// channels all go in: Format{16, 2, FOURCC_MEM} becomes Mem16BitStereo.
std::string FormatName(const ::testing::TestParamInfo<Format> &info) {
    const Format &f = info.param;
    return std::string(f.storage == FOURCC_DOS ? "Dos" : "Mem") + std::to_string(f.bits) + "Bit" +
           (f.channels == 1 ? "Mono" : "Stereo");
}

class EndToEndTest : public ::testing::TestWithParam<Format> {
protected:
    // Only settles the name. The recording test creates the file with MMIO_CREATE, while the
    // append test has to write its starting file first.
    void SetUp() override {
        InstallWdfIOProc();
        const Format &f = GetParam();
        if (f.storage == FOURCC_DOS) {
            name_ = dir_.file("recording.wdf");
        } else {
            mem_ = std::make_unique<ScopedMemFile>("f");
            name_ = mem_->Name();
        }
    }
    Bytes FileBytes() const { return mem_ ? mem_->Get() : ReadHostFile(name_); }
    // The storage an application names: memory files must be named, host
    // files are found by the platform.
    FOURCC NamedStorage() const { return GetParam().storage == FOURCC_MEM ? FOURCC_MEM : 0; }

    TempDir dir_;
    // Null for host files; FileBytes and the append test tell the two storages apart by that. When
    // set, its destructor removes the memory file along with the fixture.
    std::unique_ptr<ScopedMemFile> mem_;
    std::string name_;
};

TEST_P(EndToEndTest, RecordPlaySeekAndReadAgain) {
    const Format &f = GetParam();
    // Uneven sizes, from 333 to 65536 bytes, keep playback in pieces of 4096 from staying in step
    // with the blocks. Each write must be large enough to decode to something, since an empty
    // block would end a read early and upset the counts expected below.
    const std::vector<size_t> writes = {4096, 4096, 4100, 1000, 65536, 4096, 333, 8192, 4096, 20000};
    const EncodedStream stream = MakeEncodedStream(f.channels, f.bits, writes, 1000u * f.bits + f.channels);
    const LONG lLiveBefore = DosTestLiveMemObjects();

    // Record.
    {
        HMMIO h = OpenThroughMmio(name_, MMIO_CREATE | MMIO_WRITE, NamedStorage());
        ASSERT_NE(h, nullptr);
        MMAUDIOHEADER header = StreamHeader(f.channels, f.bits, 22050);
        LONG lPut = 0;
        ASSERT_EQ(mmioSetHeader(h, &header, 40, &lPut, 0, 0), 0u);
        EXPECT_EQ(lPut, 40);
        for (size_t i = 0; i < writes.size(); ++i) {
            // The result is the size of the block put in the file, not the PCM bytes taken: for
            // 16-bit stereo, 4096 bytes give 1296.
            EXPECT_EQ(mmioWrite(h, reinterpret_cast<const char *>(stream.pcm[i].data()),
                                static_cast<LONG>(stream.pcm[i].size())),
                      static_cast<LONG>(stream.blocks[i].size()))
                << "write " << i;
        }
        EXPECT_EQ(mmioClose(h, 0), 0);
    }
    EXPECT_EQ(DosTestLiveMemObjects(), lLiveBefore) << "after closing the recording";
    // Compared only after the close, when the data size in the header has to agree with the blocks
    // written.
    EXPECT_EQ(FileBytes(), MakeWdfFile(f.channels, 22050, f.bits, stream.blocks))
        << "the header with the data size, then the blocks in order";

    // Play back.
    const Bytes all = stream.AllDecoded();
    const std::vector<ULONG> starts = stream.Starts();
    {
        HMMIO h = OpenThroughMmio(name_, MMIO_READ, NamedStorage());
        ASSERT_NE(h, nullptr);
        MMAUDIOHEADER header{};
        LONG lGot = 0;
        ASSERT_EQ(mmioGetHeader(h, &header, 40, &lGot, 0, 0), 0u);
        // The application sees plain PCM, tag 1, although the header in the file carries
        // WDF_FORMAT_TAG.
        EXPECT_EQ(header.mmXWAVHeader.WAVEHeader.usFormatTag, 1);
        EXPECT_EQ(header.mmXWAVHeader.WAVEHeader.usChannels, f.channels);
        EXPECT_EQ(header.mmXWAVHeader.WAVEHeader.usBitsPerSample, f.bits);
        EXPECT_EQ(header.mmXWAVHeader.WAVEHeader.ulSamplesPerSec, 22050u);

        Bytes played, piece(4096);
        LONG lRead;
        while ((lRead = mmioRead(h, reinterpret_cast<char *>(piece.data()), 4096)) > 0) {
            played.insert(played.end(), piece.begin(), piece.begin() + lRead);
        }
        // The loop also ends on an error, so the final 0 shows that it was the end of the data.
        EXPECT_EQ(lRead, 0);
        EXPECT_EQ(played, all);

        // Seek and read again, from the three origins.
        EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), static_cast<LONG>(all.size()));
        EXPECT_EQ(mmioRead(h, reinterpret_cast<char *>(piece.data()), 4096), 0);
        const uint32_t seed = 4242;
        std::mt19937 rng(seed);
        ULONG ulPos = static_cast<ULONG>(all.size());
        for (int i = 0; i < 60; ++i) {
            // Relies on the three origins having the values 0 to 2.
            const LONG lOrigin = static_cast<LONG>(rng() % 3);
            // Targets reach up to 4999 bytes past the end, so seeks beyond the data are tried too.
            const auto ulTarget = static_cast<ULONG>(rng() % (all.size() + 5000));
            LONG lOffset = static_cast<LONG>(ulTarget);
            // The unsigned difference wraps for a backward move and the cast makes it negative:
            // from 5000 to 3000 gives -2000.
            if (lOrigin == MMIO_SEEK_CUR) lOffset = static_cast<LONG>(ulTarget - ulPos);
            // Offsets from the end count backwards: with 10000 decoded bytes, target 9900 is
            // offset 100, and a target past the end needs a negative offset.
            if (lOrigin == MMIO_SEEK_END) lOffset = static_cast<LONG>(all.size() - ulTarget);
            const size_t chosen = ChooseLinearly(starts, ulTarget);
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(i) + ": target " +
                         std::to_string(ulTarget) + " origin " + std::to_string(lOrigin));
            // The seek returns the block boundary it settled on, not the target. The assertion
            // stops the test because the following steps compute their offsets from this position.
            ASSERT_EQ(mmioSeek(h, lOffset, lOrigin), static_cast<LONG>(starts[chosen]));
            ulPos = starts[chosen];
            const auto lWanted = static_cast<LONG>(rng() % 9000);
            piece.assign(static_cast<size_t>(lWanted), 0);
            lRead = mmioRead(h, reinterpret_cast<char *>(piece.data()), lWanted);
            ASSERT_GE(lRead, 0);
            // Reads deliver whole 4-byte units, so a request for 4099 expects 4096, capped by what
            // is left after the position.
            const size_t expected = std::min<size_t>(static_cast<size_t>(lWanted) & ~size_t{3}, all.size() - ulPos);
            ASSERT_EQ(static_cast<size_t>(lRead), expected);
            EXPECT_EQ(Slice(piece, 0, expected), Slice(all, ulPos, expected));
            ulPos += static_cast<ULONG>(lRead);
        }
        EXPECT_EQ(mmioClose(h, 0), 0);
    }
    EXPECT_EQ(DosTestLiveMemObjects(), lLiveBefore) << "after closing the playback";
}

// A file opened for reading and writing: play part, append more, play all.
TEST_P(EndToEndTest, AppendToARecordingAndPlayItAll) {
    const Format &f = GetParam();
    const EncodedStream first = MakeEncodedStream(f.channels, f.bits, {4096, 8192, 4096}, 17);
    const EncodedStream more = MakeEncodedStream(f.channels, f.bits, {4096, 2048}, 23);
    if (mem_) {
        mem_->Set(first.File());
    } else {
        WriteHostFile(name_, first.File());
    }
    const LONG lLiveBefore = DosTestLiveMemObjects();
    {
        HMMIO h = OpenThroughMmio(name_, MMIO_READWRITE, NamedStorage());
        ASSERT_NE(h, nullptr);
        Bytes piece(3000);
        ASSERT_EQ(mmioRead(h, reinterpret_cast<char *>(piece.data()), 3000), 3000);
        // The read leaves a block partly delivered and the seek puts the position at the second
        // block (5000 lands on 4096). The writes must still go to the end of the file, whatever
        // the position is.
        ASSERT_EQ(mmioSeek(h, 5000, MMIO_SEEK_SET), 4096);
        for (const Bytes &pcm : more.pcm) {
            EXPECT_GT(mmioWrite(h, reinterpret_cast<const char *>(pcm.data()), static_cast<LONG>(pcm.size())), 0);
        }
        EXPECT_EQ(mmioClose(h, 0), 0);
    }
    EXPECT_EQ(DosTestLiveMemObjects(), lLiveBefore);
    std::vector<Bytes> blocks = first.blocks;
    blocks.insert(blocks.end(), more.blocks.begin(), more.blocks.end());
    // No header was set during the append, so the new blocks must have been encoded in the format
    // that the file already had, and the data size must cover old and new blocks.
    EXPECT_EQ(FileBytes(), MakeWdfFile(f.channels, 44100, f.bits, blocks));
    {
        HMMIO h = OpenThroughMmio(name_, MMIO_READ, NamedStorage());
        ASSERT_NE(h, nullptr);
        Bytes played, piece(4096);
        LONG lRead;
        while ((lRead = mmioRead(h, reinterpret_cast<char *>(piece.data()), 4096)) > 0) {
            played.insert(played.end(), piece.begin(), piece.begin() + lRead);
        }
        EXPECT_EQ(played, Concat({first.AllDecoded(), more.AllDecoded()}));
        EXPECT_EQ(mmioClose(h, 0), 0);
    }
    EXPECT_EQ(DosTestLiveMemObjects(), lLiveBefore);
}

INSTANTIATE_TEST_SUITE_P(Formats, EndToEndTest,
                         ::testing::Values(Format{8, 1, FOURCC_DOS}, Format{8, 2, FOURCC_DOS},
                                           Format{16, 1, FOURCC_DOS}, Format{16, 2, FOURCC_DOS},
                                           Format{8, 1, FOURCC_MEM}, Format{8, 2, FOURCC_MEM},
                                           Format{16, 1, FOURCC_MEM}, Format{16, 2, FOURCC_MEM}),
                         FormatName);

// A write too small for one code group makes a header-only block; the read
// that meets it stops there, and the next read goes on behind it.
TEST(EndToEndTinyWrite, ReadStopsAtAHeaderOnlyBlockAndGoesOnAfterIt) {
    InstallWdfIOProc();
    ScopedMemFile file("f");
    const EncodedStream stream = MakeEncodedStream(2, 16, {4096, 10, 4096}, 5);
    // The premise of the test: 10 bytes leave a 16-byte block header with no payload.
    ASSERT_EQ(stream.blocks[1].size(), 16u);
    {
        HMMIO h = OpenThroughMmio(file.Name(), MMIO_CREATE | MMIO_WRITE, FOURCC_MEM);
        ASSERT_NE(h, nullptr);
        MMAUDIOHEADER header = StreamHeader(2, 16, 44100);
        LONG lPut = 0;
        ASSERT_EQ(mmioSetHeader(h, &header, 40, &lPut, 0, 0), 0u);
        // 4096 bytes make 1024 code bytes and 256 extra bytes, which with the 16-byte header is
        // 1296.
        const LONG expected[] = {1296, 16, 1296};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(mmioWrite(h, reinterpret_cast<const char *>(stream.pcm[i].data()),
                                static_cast<LONG>(stream.pcm[i].size())),
                      expected[i]);
        }
        EXPECT_EQ(mmioClose(h, 0), 0);
    }
    HMMIO h = OpenThroughMmio(file.Name(), MMIO_READ, FOURCC_MEM);
    ASSERT_NE(h, nullptr);
    Bytes piece(16384);
    // The request has room for both good blocks, but the empty one ends it after 4096 bytes. That
    // read has also consumed the empty block, so the next one starts at the third block.
    EXPECT_EQ(mmioRead(h, reinterpret_cast<char *>(piece.data()), 16384), 4096);
    EXPECT_EQ(Slice(piece, 0, 4096), stream.decoded[0]);
    EXPECT_EQ(mmioRead(h, reinterpret_cast<char *>(piece.data()), 16384), 4096);
    EXPECT_EQ(Slice(piece, 0, 4096), stream.decoded[2]);
    // Only here is 0 the real end of the data.
    EXPECT_EQ(mmioRead(h, reinterpret_cast<char *>(piece.data()), 16384), 0);
    EXPECT_EQ(mmioClose(h, 0), 0);
}

}  // namespace
}  // namespace wdftest
