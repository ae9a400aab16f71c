// Seeks land on the frame asked for: after a flushing, accurate seek to
// the time of a frame, the first sample played is that frame of a linear
// decode (with the time line's silence in the place of skipped blocks), in
// pull mode and from a stream that seeks upstream in bytes.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <random>

#include "gst_support.h"

namespace wdfgsttest {
namespace {

TEST(Seek, LandsOnTheFrameAskedForInEveryFileAndMode) {
    std::vector<TestFile> files = {{"long", LongStereoFile(120, 9)}};
    for (const TestFile &file : SampleFiles()) files.push_back(file);
    for (const TestFile &file : DamagedTestFiles()) files.push_back(file);
    const char *modes[] = {
        "filesrc location=@FILE@ ! wdfparse ! wdfdec ! appsink name=out",
        // queue pushes: the parser seeks its source in bytes.
        "filesrc location=@FILE@ ! queue ! wdfparse ! wdfdec ! appsink name=out",
    };
    for (const TestFile &file : files) {
        const Expectation e = Expect(file.bytes);
        const uint64_t frames = e.TimelineFrames();
        if (frames == 0) continue;
        const std::string path = WriteTempFile(file.name + ".wdf", file.bytes);
        std::mt19937 random(42);
        std::vector<uint64_t> targets{0, 1, frames / 2, frames - 1};
        for (int i = 0; i < 12; ++i) targets.push_back(random() % frames);
        // Block starts and their neighbours.
        uint64_t at = 0;
        for (size_t n = 0; n < e.blocks.size() && n < 6; ++n) {
            at += (e.blocks[n].delivered + e.blocks[n].gap) / e.FrameBytes();
            if (at > 0 && at < frames) targets.insert(targets.end(), {at - 1, at});
        }
        for (const char *mode : modes) {
            std::string description = mode;
            description.replace(description.find("@FILE@"), 6, path);
            SeekablePipeline pipeline(description);
            ASSERT_TRUE(pipeline.ok());
            for (uint64_t target : targets) {
                SCOPED_TRACE(file.name + " frame " + std::to_string(target) + " through " + mode);
                const Bytes first = pipeline.SeekAndPreroll(target, e.rate);
                ASSERT_FALSE(first.empty());
                const size_t offset = static_cast<size_t>(target * e.FrameBytes());
                const size_t n = std::min<size_t>(first.size(), 256);
                ASSERT_LE(offset + n, e.filled.size());
                EXPECT_EQ(FirstDifference(Bytes(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n)),
                                          Bytes(e.filled.begin() + static_cast<std::ptrdiff_t>(offset),
                                                e.filled.begin() + static_cast<std::ptrdiff_t>(offset + n))),
                          "");
            }
        }
    }
}

TEST(Seek, PastTheEndEndsTheStream) {
    const Bytes file = LongStereoFile(10, 3);
    const Expectation e = Expect(file);
    const std::string path = WriteTempFile("ten.wdf", file);
    SeekablePipeline pipeline("filesrc location=" + path + " ! wdfparse ! wdfdec ! appsink name=out");
    ASSERT_TRUE(pipeline.ok());
    EXPECT_TRUE(pipeline.SeekAndPreroll(e.TimelineFrames() + 5000, e.rate).empty());
    // And back again.
    EXPECT_FALSE(pipeline.SeekAndPreroll(100, e.rate).empty());
}

}  // namespace
}  // namespace wdfgsttest
