// An application asks for an encoder level through the IOProc: aulInfo[0]
// of the MMIOINFO it opens the file with for writing. Recorded through the
// MMIO calls, every stored block must be WdfEncodeBlockAtLevel's block for
// that write at that level, and the file must play back, through the same
// calls, as the standard decoder decodes those blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codec.h"
#include "ioproc_file.h"
#include "mmio.h"
#include "wdf_builders.h"

namespace wdftest {
namespace {

struct Case {
    const char *name;
    USHORT usBits;
    USHORT usChannels;
    ULONG ulLevel;
};

const Case kCases[] = {
    {"16bit_stereo_level2", 16, 2, 2}, {"16bit_mono_level2", 16, 1, 2}, {"8bit_stereo_level2", 8, 2, 2},
    {"8bit_mono_level2", 8, 1, 2},     {"16bit_stereo_level1", 16, 2, 1}, {"16bit_stereo_top", 16, 2, WDF_ENCODER_MAX_LEVEL},
    {"16bit_mono_above_top", 16, 1, 1000},
};

class SearchIOProcTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        InstallWdfIOProc();
        name_ = std::string("search-ioproc-") + GetParam().name + ".wdf";
    }
    void TearDown() override { mmioMemFileRemove(name_.c_str()); }
    std::string name_;
};

TEST_P(SearchIOProcTest, RecordedBlocksAreTheLevelEncodersBlocks) {
    const Case &c = GetParam();
    const std::vector<size_t> writes = {4096, 4096, 1000, 65536, 333, 4100};
    const MMAUDIOHEADER stream = StreamHeader(c.usChannels, c.usBits, 22050);

    std::vector<Bytes> pcm;
    std::vector<Bytes> expected;
    size_t differFromStandard = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        pcm.push_back(MakePcm(c.usBits, c.usChannels, writes[i], 31 * static_cast<uint32_t>(i) + c.usBits));
        expected.push_back(EncodeBlockAtLevel(pcm[i], stream, c.ulLevel));
        ASSERT_FALSE(expected[i].empty());
        if (expected[i] != EncodeBlockAtLevel(pcm[i], stream, 0)) ++differFromStandard;
    }
    EXPECT_GT(differFromStandard, 0U) << "the level's blocks differ from the standard encoder's";

    // Record, asking for the level at open.
    {
        HMMIO h = OpenThroughMmio(name_, MMIO_CREATE | MMIO_WRITE, FOURCC_MEM, c.ulLevel);
        ASSERT_NE(h, nullptr);
        MMAUDIOHEADER header = stream;
        LONG lPut = 0;
        ASSERT_EQ(mmioSetHeader(h, &header, sizeof header, &lPut, 0, 0), 0U);
        for (size_t i = 0; i < pcm.size(); ++i) {
            EXPECT_EQ(mmioWrite(h, reinterpret_cast<const char *>(pcm[i].data()), static_cast<LONG>(pcm[i].size())),
                      static_cast<LONG>(expected[i].size()))
                << "write " << i;
        }
        EXPECT_EQ(mmioClose(h, 0), 0);
    }
    const Bytes file = GetMemFile(name_);
    Bytes tail;
    const std::vector<Bytes> stored = SplitBlocks(file, &tail);
    EXPECT_TRUE(tail.empty());
    ASSERT_EQ(stored.size(), expected.size());
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], expected[i]) << "block " << i;

    // Play back as an application does.
    Bytes decoded;
    for (const Bytes &block : expected) {
        const std::optional<Bytes> pcmOfBlock = DecodeBlock(block, c.usChannels, c.usBits);
        ASSERT_TRUE(pcmOfBlock.has_value());
        decoded.insert(decoded.end(), pcmOfBlock->begin(), pcmOfBlock->end());
    }
    HMMIO h = OpenThroughMmio(name_, MMIO_READ, FOURCC_MEM);
    ASSERT_NE(h, nullptr);
    Bytes played;
    std::vector<char> buffer(4096);
    LONG lGot;
    while ((lGot = mmioRead(h, buffer.data(), static_cast<LONG>(buffer.size()))) > 0) {
        played.insert(played.end(), buffer.begin(), buffer.begin() + lGot);
    }
    EXPECT_EQ(lGot, 0);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(played, decoded);
}

INSTANTIATE_TEST_SUITE_P(Levels, SearchIOProcTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace wdftest
