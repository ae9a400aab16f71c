// The GStreamer tests' entry point: GStreamer starts once, on a registry of
// the build tree's own, with the plugin's elements registered statically
// (so that they run instrumented in a sanitizer build); host programs find
// the built plugin through GST_PLUGIN_PATH instead.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "wdf_elements.h"

namespace {

class GstreamerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // This process loads no copy of the plugin from a file.
        unsetenv("GST_PLUGIN_PATH");
        setenv("GST_REGISTRY", WDF_GST_HARNESS_REGISTRY, 1);
        gst_init(nullptr, nullptr);
        ASSERT_TRUE(wdf_gst_register_static());
    }
    void TearDown() override { gst_deinit(); }
};

}  // namespace

int main(int argc, char **argv) {
    // A test that stops reading a pipe lets its writer fail, not the program.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new GstreamerEnvironment);
    return RUN_ALL_TESTS();
}
