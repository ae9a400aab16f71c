// The walk of the block list on several threads gives what the walk on the
// calling thread gives, block for block: clean files, every kind of damage,
// files cut short, and audio that holds chains of block headers that are
// not blocks (where a piece's guess of where a block starts is wrong, and
// where a wrong guess meets the true chain late). Also the totals by kind
// that wdf_info reports, and faults while the threads walk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "lib_helpers.h"
#include "oskernel_test.h"

namespace wdflibtest {
namespace {

using wdftest::BlockFields;
using wdftest::MakeBlock;
using wdftest::MakeFillerBlock;
using wdftest::MakePcm;

// Files of fewer bytes are walked on the calling thread whatever is asked.
constexpr size_t kParallelFileBytes = size_t{12} << 20;

// Everything a walk reports: the totals and every block's record.
struct WalkReport {
    int status = WDF_OK;
    wdf_info info{};
    std::vector<wdf_block> blocks;
};

WalkReport Walk(wdf_file *file) {
    WalkReport report;
    report.info.struct_size = sizeof report.info;
    report.status = wdf_get_info(file, &report.info);
    if (report.status != WDF_OK) return report;
    for (uint64_t i = 0; i < report.info.blocks; ++i) {
        wdf_block block{};
        block.struct_size = sizeof block;
        report.status = wdf_get_block(file, i, &block);
        if (report.status != WDF_OK) return report;
        report.blocks.push_back(block);
    }
    return report;
}

WalkReport WalkMemory(const Bytes &bytes, unsigned threads) {
    Handle h;
    EXPECT_EQ(wdf_set_read_threads(h, threads), WDF_OK);
    if (wdf_open_memory(h, bytes.data(), bytes.size()) != WDF_OK) {
        ADD_FAILURE() << wdf_last_message(h);
        return {};
    }
    return Walk(h);
}

void ExpectSameWalk(const WalkReport &got, const WalkReport &want) {
    ASSERT_EQ(got.status, want.status);
    EXPECT_EQ(std::memcmp(&got.info, &want.info, sizeof got.info), 0)
        << "blocks " << got.info.blocks << " / " << want.info.blocks << ", PCM " << got.info.pcm_bytes << " / "
        << want.info.pcm_bytes << ", damaged " << got.info.damaged << " / " << want.info.damaged;
    ASSERT_EQ(got.blocks.size(), want.blocks.size());
    for (size_t i = 0; i < got.blocks.size(); ++i) {
        if (std::memcmp(&got.blocks[i], &want.blocks[i], sizeof got.blocks[i]) != 0) {
            ADD_FAILURE() << "block " << i << " differs: " << got.blocks[i].message << " / " << want.blocks[i].message;
            return;
        }
    }
}

// A block of filler whose payload holds copies of real blocks one after
// the other: a walk that starts inside it follows a chain of good-looking
// headers. With fMeets, the copies fill the payload to its end, so that
// the false chain runs into the true one at the next block; else a few
// bytes of filler end it, and the two never meet.
Bytes DecoyBlock(const std::vector<Bytes> &copies, size_t copiesWanted, bool fMeets) {
    Bytes payload(64, 0x11);
    for (size_t i = 0; i < copiesWanted; ++i) {
        const Bytes &copy = copies[i % copies.size()];
        payload.insert(payload.end(), copy.begin(), copy.end());
    }
    if (!fMeets) payload.insert(payload.end(), 7, 0x11);
    BlockFields fields;
    fields.marker = "JUNK";
    fields.codeCount = static_cast<uint32_t>(payload.size());
    return MakeBlock(fields, payload);
}

// Long files for the threads: every read case repeated past the size that
// is walked in pieces, and files full of false chains.
std::vector<TestFile> LongCases() {
    std::vector<TestFile> cases;
    for (const TestFile &file : ReadCases()) {
        if (file.blocks.empty()) continue;
        size_t once = 0;
        for (const BlockPlan &b : file.blocks) once += b.bytes.size();
        cases.push_back(Repeat(file, static_cast<int>(kParallelFileBytes / once + 1)));
    }
    std::vector<Bytes> copies;
    for (size_t n : {4096, 4096, 2048, 16}) copies.push_back(PackBlock(MakePcm(16, 2, n, static_cast<uint32_t>(n) + 7), 2, 16));
    for (bool fMeets : {true, false}) {
        TestFile decoys;
        decoys.name = std::string("false chains that ") + (fMeets ? "meet the true one" : "never meet it");
        decoys.damaged = true;
        // Most of the file is decoy payload: most pieces start inside one.
        for (uint32_t round = 0; decoys.blocks.size() < 4000 && round < 40; ++round) {
            for (int i = 0; i < 60; ++i) {
                const Bytes &copy = copies[(round + static_cast<uint32_t>(i)) % copies.size()];
                decoys.blocks.push_back({copy, WDF_BLOCK_PACK16, 0});
            }
            decoys.blocks.push_back({DecoyBlock(copies, 300 + round * 7, fMeets), WDF_BLOCK_REJECTED, 0});
        }
        cases.push_back(Repeat(decoys, 1));
    }
    // Mixtures drawn at random: blocks of every fate, payloads that hold
    // copies of blocks at any offset, block sizes from 16 bytes to 3 MB,
    // and a file cut anywhere.
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::minstd_rand random(seed);
        TestFile mixture;
        mixture.name = "random mixture " + std::to_string(seed);
        mixture.damaged = true;  // the "XXXX" blocks
        size_t bytes = 0;
        while (bytes < kParallelFileBytes) {
            const Bytes &copy = copies[random() % copies.size()];
            Bytes block;
            switch (random() % 8) {
                case 0: {  // a large block of junk with copies inside
                    Bytes payload = wdftest::MakeRandomBytes(random() % 3000000, static_cast<uint32_t>(random()));
                    for (int i = 0; i < 20 && payload.size() > copy.size(); ++i) {
                        const size_t at = random() % (payload.size() - copy.size());
                        std::copy(copy.begin(), copy.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
                    }
                    BlockFields fields;
                    fields.marker = random() % 2 ? "PACK" : "JUNK";
                    fields.codeCount = static_cast<uint32_t>(payload.size());
                    block = MakeBlock(fields, payload);
                    break;
                }
                case 1: block = MakeFillerBlock("XXXX", static_cast<uint32_t>(random() % 5000), static_cast<uint32_t>(random() % 64)); break;
                case 2: block = wdftest::MakeBlockHeader({}); break;
                default: block = copy; break;
            }
            bytes += block.size();
            mixture.blocks.push_back({block, WDF_BLOCK_REJECTED, 0});
        }
        mixture.tail = Slice(copies[0], 0, random() % copies[0].size());
        cases.push_back(Repeat(mixture, 1));
    }
    return cases;
}

TEST(LibParallelWalk, EveryThreadCountListsWhatOneThreadLists) {
    for (const TestFile &file : LongCases()) {
        SCOPED_TRACE(file.name + ", " + std::to_string(file.bytes.size()) + " bytes");
        ASSERT_GE(file.bytes.size(), kParallelFileBytes);
        const WalkReport serial = WalkMemory(file.bytes, 1);
        ASSERT_EQ(serial.status, WDF_OK);
        EXPECT_EQ(serial.info.damaged != 0, file.damaged);
        for (unsigned threads : {2u, 3u, 8u, 64u, 1000u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            ExpectSameWalk(WalkMemory(file.bytes, threads), serial);
        }
    }
}

TEST(LibParallelWalk, AHostFileWalksAsMemoryDoesAndReadsTheSame) {
    char path[] = "/tmp/wdf-parallel-walk-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::vector<TestFile> cases = LongCases();
    for (const TestFile &file : {cases.front(), cases.back()}) {
        SCOPED_TRACE(file.name);
        wdftest::WriteHostFile(path, file.bytes);
        const WalkReport serial = WalkMemory(file.bytes, 1);
        Handle h;
        ASSERT_EQ(wdf_set_read_threads(h, 6), WDF_OK);
        ASSERT_EQ(wdf_open_path(h, path), WDF_OK) << wdf_last_message(h);
        ExpectSameWalk(Walk(h), serial);
        // The list the threads made is the one reads and seeks go by.
        const Bytes pcm = ReadAllPcm(h, {4096});
        Handle plain;
        ASSERT_EQ(wdf_open_memory(plain, file.bytes.data(), file.bytes.size()), WDF_OK);
        EXPECT_EQ(pcm, ReadAllPcm(plain, {4096}));
    }
    std::remove(path);
}

// The totals by kind, on one thread and on several, against the plan of
// each file.
TEST(LibParallelWalk, TotalsByKindCountEveryBlockOnce) {
    std::vector<TestFile> files = ReadCases();
    for (const TestFile &file : LongCases()) files.push_back(file);
    for (const TestFile &file : files) {
        SCOPED_TRACE(file.name);
        uint64_t planned[6] = {};
        uint64_t silent = 0;
        for (const BlockPlan &b : file.blocks) {
            ++planned[b.kind];
            if (b.kind <= WDF_BLOCK_PAC2 && b.deliveredBytes == 0) ++silent;
        }
        if (!file.tail.empty()) ++planned[WDF_BLOCK_TRUNCATED];
        for (unsigned threads : {1u, 4u}) {
            const WalkReport walk = WalkMemory(file.bytes, threads);
            ASSERT_EQ(walk.status, WDF_OK);
            uint64_t reasons[6] = {};
            uint64_t silentListed = 0;
            for (const wdf_block &b : walk.blocks) {
                if (b.kind == WDF_BLOCK_REJECTED) ++reasons[b.reason];
                if (b.kind <= WDF_BLOCK_PAC2 && b.frames == 0) ++silentListed;
            }
            // The long files' plans do not know the fate of every block.
            const bool fPlanKnowsKinds = file.name.find("false chains") == std::string::npos &&
                                         file.name.find("random mixture") == std::string::npos;
            if (fPlanKnowsKinds) {
                EXPECT_EQ(walk.info.silent_blocks, silent);
            }
            EXPECT_EQ(walk.info.silent_blocks, silentListed);
            uint64_t listed[6] = {};
            for (const wdf_block &b : walk.blocks) ++listed[b.kind];
            for (int kind = 0; kind < 6; ++kind) {
                if (fPlanKnowsKinds) {
                    EXPECT_EQ(walk.info.blocks_of_kind[kind], planned[kind]) << "kind " << kind;
                }
                EXPECT_EQ(walk.info.blocks_of_kind[kind], listed[kind]) << "kind " << kind;
                EXPECT_EQ(walk.info.rejected_for[kind], reasons[kind]) << "reason " << kind;
            }
        }
    }
}

// A memory call that fails while the threads walk (theirs or the join's)
// fails the walk with WDF_ERR_NO_MEMORY or not at all; the next call goes
// on to the whole list; no thread or memory object stays behind.
TEST(LibParallelWalk, AFailedMemoryCallLeavesAWalkThatGoesOn) {
    const TestFile file = LongCases().back();
    const WalkReport serial = WalkMemory(file.bytes, 1);
    const int threadsBefore = ThreadCount();
    int failures = 0;
    for (ULONG k : {1U, 2U, 3U, 5U, 8U, 13U, 40U, 200U}) {
        for (ULONG fEvery : {0U, 1U}) {
            SCOPED_TRACE("memory call " + std::to_string(k) + (fEvery ? " on" : ""));
            const LONG lLive = DosTestLiveMemObjects();
            {
                Handle h;
                ASSERT_EQ(wdf_set_read_threads(h, 4), WDF_OK);
                ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
                wdf_info info{};
                info.struct_size = sizeof info;
                DosTestFailMemCall(k, fEvery);
                const int status = wdf_get_info(h, &info);
                DosTestFailMemCall(0, 0);
                EXPECT_TRUE(status == WDF_OK || status == WDF_ERR_NO_MEMORY) << wdf_strerror(status);
                if (status != WDF_OK) ++failures;
                ExpectSameWalk(Walk(h), serial);
            }
            EXPECT_EQ(DosTestLiveMemObjects(), lLive) << "memory objects left behind";
            if (threadsBefore >= 0) {
                EXPECT_EQ(ThreadCount(), threadsBefore) << "threads left running";
            }
        }
    }
    EXPECT_GT(failures, 0) << "no fault struck the walk";
}

TEST(LibParallelWalk, ThreadsAreASettingOfTheHandle) {
    EXPECT_EQ(wdf_set_read_threads(nullptr, 4), WDF_ERR_INVALID_ARGUMENT);
    // Kept across opens, and no thread outlives the walk.
    const TestFile file = LongCases().front();
    const int threadsBefore = ThreadCount();
    Handle h;
    ASSERT_EQ(wdf_set_read_threads(h, 8), WDF_OK);
    const WalkReport serial = WalkMemory(file.bytes, 0);
    for (int open = 0; open < 2; ++open) {
        ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
        ExpectSameWalk(Walk(h), serial);
        if (threadsBefore >= 0) {
            EXPECT_EQ(ThreadCount(), threadsBefore);
        }
        ASSERT_EQ(wdf_close(h, nullptr), WDF_OK);
    }
}

}  // namespace
}  // namespace wdflibtest
