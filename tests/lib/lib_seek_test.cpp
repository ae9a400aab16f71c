// Sample-accurate seeks: to every block boundary, into every block (its
// second frame, its middle, its last frame), to the end, and at random,
// each followed by reads that must match a linear decode from that frame
// on; seeks that fail leave the position where it was.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib_helpers.h"

namespace wdflibtest {
namespace {

// Reads frames from the current position and compares them with the
// linear decode from frame on.
void ExpectFramesFrom(wdf_file *h, const Bytes &linear, uint32_t fb, uint64_t frame, size_t frames) {
    // Precondition: frame is at most total. A larger one would wrap total - frame in the next line
    // to a huge unsigned count.
    const uint64_t total = linear.size() / fb;
    // Near the end the read comes up short: with 5000 frames in total, 1500 asked for from frame
    // 4900 must give 100, and from frame 5000 none.
    const size_t expected = static_cast<size_t>(std::min<uint64_t>(frames, total - frame));
    // The spare frame keeps the buffer from being empty when frames is 0, so data() still points
    // at real storage.
    Bytes got(frames * fb + fb);
    ASSERT_EQ(wdf_read_pcm(h, got.data(), frames), static_cast<int64_t>(expected)) << wdf_last_message(h);
    got.resize(expected * fb);
    ASSERT_EQ(got, Slice(linear, static_cast<size_t>(frame * fb), expected * fb)) << "from frame " << frame;
    ASSERT_EQ(wdf_tell(h), static_cast<int64_t>(frame + expected));
}

TEST(LibSeek, EveryBlockBoundaryAndInsideEveryBlock) {
    for (const TestFile &file : ReadCases()) {
        SCOPED_TRACE(file.name);
        const Bytes linear = ReadPathPcm(file.bytes);
        const uint32_t fb = file.FrameBytes();
        Handle h;
        ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
        wdf_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(wdf_get_info(h, &info), WDF_OK);
        std::vector<uint64_t> targets;
        for (uint64_t i = 0; i < info.blocks; ++i) {
            wdf_block block{};
            block.struct_size = sizeof block;
            ASSERT_EQ(wdf_get_block(h, i, &block), WDF_OK);
            targets.push_back(block.first_frame);
            // A block of one frame has no inside: first_frame + 1 would already belong to the next
            // block. A block of 1000 frames from frame 2000 adds 2001, 2500 and 2999 to its
            // boundary.
            if (block.frames > 1) {
                targets.push_back(block.first_frame + 1);
                targets.push_back(block.first_frame + block.frames / 2);
                targets.push_back(block.first_frame + block.frames - 1);
            }
        }
        // The end is a valid target although no frame starts there; the read that follows must
        // then deliver 0 frames.
        targets.push_back(info.frames);
        // Forwards, backwards, and each target twice in a row.
        std::vector<uint64_t> order = targets;
        // Targets 0, 1, 500 become 0, 1, 500, 500, 1, 0, so each is reached from a lower and from
        // a higher one.
        order.insert(order.end(), targets.rbegin(), targets.rend());
        for (uint64_t target : order) {
            // The first pass reads up to 1500 frames on, so the second seek to the same target has
            // to go back, except at the end, where nothing was read.
            for (int twice = 0; twice < 2; ++twice) {
                SCOPED_TRACE("frame " + std::to_string(target));
                ASSERT_EQ(wdf_seek(h, target), static_cast<int64_t>(target)) << wdf_last_message(h);
                ASSERT_EQ(wdf_tell(h), static_cast<int64_t>(target));
                // Across the next block boundary, and a single frame.
                ExpectFramesFrom(h, linear, fb, target, twice == 0 ? 1500 : 1);
            }
        }
    }
}

TEST(LibSeek, RandomSeeksAndReadSizes) {
    // The fixed seed repeats the same generator output on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(2024);
    for (const TestFile &file : ReadCases()) {
        SCOPED_TRACE(file.name);
        const Bytes linear = ReadPathPcm(file.bytes);
        const uint32_t fb = file.FrameBytes();
        const uint64_t total = linear.size() / fb;
        Handle h;
        ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
        uint64_t position = 0;
        for (int i = 0; i < 200; ++i) {
            // About one round in three skips the seek and reads on from where the last read
            // stopped, which checks that reads after a seek join up.
            if (rng() % 3 != 0) {
                // The range includes total itself, so the end can come up as a target.
                position = std::uniform_int_distribution<uint64_t>(0, total)(rng);
                ASSERT_EQ(wdf_seek(h, position), static_cast<int64_t>(position));
            }
            const size_t frames = std::uniform_int_distribution<size_t>(0, 3000)(rng);
            ExpectFramesFrom(h, linear, fb, position, frames);
            // Follows the handle's own position with the same clamp as the read: from 4000 of 5000
            // frames, a read of 3000 ends at 5000, not 7000.
            position = std::min<uint64_t>(total, position + frames);
        }
    }
}

TEST(LibSeek, SeekPastTheEndFailsAndKeepsThePosition) {
    const TestFile file = ReadCases()[3];
    const Bytes linear = ReadPathPcm(file.bytes);
    const uint32_t fb = file.FrameBytes();
    Handle h;
    ASSERT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
    const uint64_t total = linear.size() / fb;
    // Needs a case of at least 1234 frames; a position other than 0 shows that a failed seek
    // neither moves nor rewinds.
    ASSERT_EQ(wdf_seek(h, 1234), 1234);
    // Besides the first frame past the end, values that break careless arithmetic: 2^62 times a
    // 4-byte frame wraps to 0 in 64 bits, and all ones turns into -1 when made signed.
    for (uint64_t beyond : {total + 1, total + 100000, uint64_t{1} << 62, ~uint64_t{0}}) {
        SCOPED_TRACE(beyond);
        EXPECT_EQ(wdf_seek(h, beyond), -1);
        EXPECT_EQ(wdf_last_error(h), WDF_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(wdf_tell(h), 1234);
    }
    ExpectFramesFrom(h, linear, fb, 1234, 100);
    ASSERT_EQ(wdf_seek(h, total), static_cast<int64_t>(total));
    Bytes none(16);
    // Reading at the end is not an error: it returns 0, and the error left by the refused seeks
    // above must be gone.
    EXPECT_EQ(wdf_read_pcm(h, none.data(), 4), 0);
    EXPECT_EQ(wdf_last_error(h), WDF_OK);
}

TEST(LibSeek, SeeksNeedAFileOpenForReading) {
    // A new handle on which no open was called, so there is no position to report or change.
    Handle h;
    EXPECT_EQ(wdf_seek(h, 0), -1);
    EXPECT_EQ(wdf_last_error(h), WDF_ERR_BAD_STATE);
    EXPECT_EQ(wdf_tell(h), -1);
    EXPECT_EQ(wdf_seek(nullptr, 0), -1);
    EXPECT_EQ(wdf_tell(nullptr), -1);
}

}  // namespace
}  // namespace wdflibtest
