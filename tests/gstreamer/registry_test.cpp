// The plugin as GStreamer finds it: registered in this process, and loaded
// by the host's programs from the build tree through GST_PLUGIN_PATH, with
// its features documented as gst-inspect-1.0 shows them.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst_support.h"

namespace wdfgsttest {
namespace {

// Also makes both registries before the other tests run (the CTest
// fixture runs this first), so that they do not all scan at once.
TEST(Registries, HoldThePluginInProcessAndForHostPrograms) {
    for (const char *name : {"wdfparse", "wdfdec", "wdfenc"}) {
        GstElementFactory *factory = gst_element_factory_find(name);
        EXPECT_NE(factory, nullptr) << name << " is not registered in the test program";
        if (factory != nullptr) gst_object_unref(factory);
    }
    const std::string missing = MissingPrograms({"gst-inspect-1.0"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    const HostRun inspect = RunGstProgram({"gst-inspect-1.0", "wdf"});
    ASSERT_EQ(inspect.status, 0) << inspect.out << inspect.err;
    EXPECT_NE(inspect.out.find(std::string(WDF_GST_PLUGIN_DIR) + "/libgstwdf.so"), std::string::npos) << inspect.out;
    for (const char *feature : {"wdfparse", "wdfdec", "wdfenc", "audio/x-wdf"}) {
        EXPECT_NE(inspect.out.find(feature), std::string::npos) << feature << " missing from\n" << inspect.out;
    }
}

TEST(Inspect, DocumentsEveryElement) {
    const std::string missing = MissingPrograms({"gst-inspect-1.0"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    struct Row {
        const char *element;
        std::vector<std::string> shown;
    };
    const Row rows[] = {
        {"wdfparse",
         {"Long-name                WDF parser", "Klass                    Codec/Parser/Audio", "SINK template: 'sink'",
          "SRC template: 'src'", "framed: true", "width: { (int)8, (int)16 }", "Rank                     primary + 1"}},
        {"wdfdec",
         {"Long-name                WDF audio decoder", "Klass                    Codec/Decoder/Audio",
          "format: { (string)S16LE, (string)U8 }", "layout: interleaved", "channels: [ 1, 2 ]",
          "Rank                     primary"}},
        {"wdfenc",
         {"Long-name                WDF encoder", "Klass                    Codec/Encoder/Audio", "quality",
          "Range: 0 - 4 Default: 0", "block-bytes", "Range: 16 - 16777216 Default: 4096",
          "the last block holds what is left"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.element);
        const HostRun run = RunGstProgram({"gst-inspect-1.0", row.element});
        ASSERT_EQ(run.status, 0) << run.err;
        for (const std::string &text : row.shown) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
}

}  // namespace
}  // namespace wdfgsttest
