// The bundled samples are clean WDF files, made by wdf encode from the WAV
// files beside them.
#include <gtest/gtest.h>

#include "test_paths.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

// Holds each bundled sample to its listed format and its source: the tool's verify must exit with
// 0, the header fields must match the row, and a new encode of the WAV must give the same bytes.
TEST(Samples, AreCleanAndAreTheEncodingOfTheirSources) {
    const std::string samples = std::string(WDF_SOURCE_DIR) + "/samples/";
    struct Row {
        const char *name;
        uint16_t channels, bits;
        uint32_t rate;
    };
    for (const Row &row : {Row{"tones", 2, 16, 44100}, Row{"melody8", 1, 8, 22050}}) {
        SCOPED_TRACE(row.name);
        const std::string wdf = samples + row.name + ".wdf";
        ToolRun verify = RunTool({"verify", wdf});
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
        const Bytes file = ReadHostFile(wdf);
        // The reads below reach up to byte 36, so a shorter file ends the whole test here, later
        // rows included.
        ASSERT_GE(file.size(), 44U);
        EXPECT_EQ(GetLe16At(file, 22), row.channels);
        EXPECT_EQ(GetLe32At(file, 24), row.rate);
        EXPECT_EQ(GetLe16At(file, 34), row.bits);
        TempDir dir;
        // Written to a temporary folder, so the bundled sample is not overwritten.
        ToolRun enc = RunTool({"encode", "-q", samples + row.name + ".wav", "-o", dir.file("again.wdf")});
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_TRUE(ReadHostFile(dir.file("again.wdf")) == file) << "regenerate with samples/make_samples.sh";
    }
}

}  // namespace
}  // namespace wdftest
