// The project's fuzz corpora and regression files pushed through
// wdfparse ! wdfdec, from a file and from a stream (in a sanitizer build,
// the elements run instrumented): nothing crashes, a file that plays gives
// exactly its time line, and one that cannot play ends in an error.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "gst_support.h"

namespace wdfgsttest {
namespace {

class Corpus : public ::testing::TestWithParam<std::string> {};

TEST_P(Corpus, PlaysItsTimeLineOrEndsInAnError) {
    const std::filesystem::path dir = std::filesystem::path(WDF_SOURCE_DIR) / GetParam();
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const Bytes bytes = wdftest::ReadHostFile(entry.path().string());
        const Expectation e = Expect(bytes);
        for (const char *mode : {"filesrc location=@FILE@ ! wdfparse ! wdfdec ! appsink name=out",
                                 "filesrc location=@FILE@ ! queue ! wdfparse ! wdfdec ! appsink name=out"}) {
            SCOPED_TRACE(entry.path().filename().string() + " through " + mode);
            PipelineRun run = RunPipeline(mode, entry.path().string());
            if (e.Decodable() && e.filled.empty()) {
                // A stream that holds blocks but not a frame of audio, not
                // even a gap: GStreamer's decoders end such a stream with
                // their "no valid frames" error; either way nothing plays.
                EXPECT_TRUE(run.eos || !run.error.empty());
                EXPECT_TRUE(run.data.empty());
            } else if (e.Decodable()) {
                EXPECT_TRUE(run.eos) << run.error;
                EXPECT_TRUE(run.error.empty()) << run.error;
                EXPECT_EQ(FirstDifference(run.data, e.filled), "");
            } else {
                EXPECT_FALSE(run.error.empty()) << "no error for a file that cannot play";
                EXPECT_TRUE(run.data.empty());
            }
        }
    }
    EXPECT_GT(files, 0U);
}

INSTANTIATE_TEST_SUITE_P(FuzzAndRegressions, Corpus,
                         ::testing::Values("fuzz/corpus/fuzz_ioproc", "fuzz/corpus/fuzz_tool", "fuzz/corpus/fuzz_codec",
                                           "fuzz/corpus/fuzz_path", "tests/regressions/fuzz_ioproc"),
                         [](const ::testing::TestParamInfo<std::string> &param) {
                             std::string name = param.param;
                             for (char &c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace wdfgsttest
