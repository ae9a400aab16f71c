// wdfenc: the file it records holds, block for block, what `wdf encode`
// writes for the same PCM, block size and encoder level; the header gets
// its sizes when downstream can seek and keeps its first ones when it
// cannot, and the file reads either way.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "gst_support.h"

namespace wdfgsttest {
namespace {

// One case; blockBytes and quality go unchanged to both the tool and the element. 4096 frames of
// 16-bit stereo are 16384 bytes, four times 4096; 10001 frames are 40004 bytes, nine times 4096
// and 3140 over.
struct Recording {
    const char *name;
    uint16_t channels, bits;
    uint32_t rate;
    unsigned blockBytes, quality;
    size_t frames;
};

// Sizes that end on a block, inside a group (padding), and blocks of one group.
const Recording kRecordings[] = {
    {"stereo16_padded", 2, 16, 44100, 4096, 0, 10001},
    {"stereo16_whole_blocks", 2, 16, 44100, 4096, 0, 4096},
    {"mono16_search2", 1, 16, 22050, 1024, 2, 7777},
    {"mono8_search1", 1, 8, 8000, 512, 1, 3001},
    {"stereo8_search3", 2, 8, 11025, 4096, 3, 5000},
    {"stereo16_tiny_blocks_search4", 2, 16, 48000, 16, 4, 333},
};

std::string RawCaps(const Recording &r) {
    return std::string("audio/x-raw, format=(string)") + (r.bits == 8 ? "U8" : "S16LE") +
           ", layout=(string)interleaved, rate=(int)" + std::to_string(r.rate) + ", channels=(int)" +
           std::to_string(r.channels);
}

// What `wdf encode` makes of the PCM.
Bytes EncodeWithTool(const Recording &r, const Bytes &pcm) {
    // WriteTempFile puts a counter in front of the name, so the .wdf name derived from it is fresh
    // as well.
    const std::string wav = WriteTempFile(std::string(r.name) + ".wav", MakeWav(r.channels, r.rate, r.bits, pcm));
    const std::string wdf = wav + ".wdf";
    const HostRun run = RunWdfTool({"encode", "-q", "--block-bytes", std::to_string(r.blockBytes), "--quality",
                                    std::to_string(r.quality), wav, "-o", wdf});
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(run.status, 0) << run.err;
    return wdftest::ReadHostFile(wdf);
}

TEST(Enc, RecordsTheBlocksOfWdfEncodeOnAStreamThatCannotSeek) {
    if (!HaveWdfTool()) GTEST_SKIP() << "the wdf tool is not built (WDF_BUILD_TOOLS=OFF)";
    for (const Recording &r : kRecordings) {
        SCOPED_TRACE(r.name);
        const Bytes pcm = wdftest::MakePcm(r.bits, r.channels, r.frames * r.channels * r.bits / 8, 5);
        const Bytes reference = EncodeWithTool(r, pcm);
        // The slices from byte 44 on need more than a bare header.
        ASSERT_GT(reference.size(), 44U);

        GstHarness *h = gst_harness_new("wdfenc");
        // Set before the caps go in, so that the element has its settings when it learns the
        // format.
        g_object_set(h->element, "block-bytes", r.blockBytes, "quality", r.quality, nullptr);
        gst_harness_set_src_caps_str(h, RawCaps(r).c_str());
        // Pieces of 1000 frames, which no block size divides.
        const size_t piece = 1000U * r.channels * r.bits / 8;
        for (size_t at = 0; at < pcm.size(); at += piece) {
            // The last piece takes what is left: 10001 frames of 16-bit stereo go in as ten pieces
            // of 4000 bytes and one of 4.
            const size_t n = std::min(piece, pcm.size() - at);
            ASSERT_EQ(gst_harness_push(h, gst_buffer_new_memdup(pcm.data() + at, n)), GST_FLOW_OK);
        }
        gst_harness_push_event(h, gst_event_new_eos());
        Bytes recorded;
        while (GstBuffer *buffer = gst_harness_try_pull(h)) {
            GstMapInfo map;
            ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
            // Each buffer must start where the one before it ended; a jump back to rewrite the
            // header would show here as a smaller offset.
            EXPECT_EQ(GST_BUFFER_OFFSET(buffer), recorded.size());
            recorded.insert(recorded.end(), map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
        }
        GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
        ASSERT_NE(caps, nullptr);
        gchar *text = gst_caps_to_string(caps);
        // The text is compared whole, so an added field or a changed order fails too. The framed
        // field that DecodeBlocks sets for single blocks is not expected on a recorded file.
        EXPECT_EQ(std::string(text), "audio/x-wdf, rate=(int)" + std::to_string(r.rate) + ", channels=(int)" +
                                         std::to_string(r.channels) + ", width=(int)" + std::to_string(r.bits));
        g_free(text);
        gst_caps_unref(caps);
        gst_harness_teardown(h);

        // The harness cannot seek: the header keeps the sizes of a file
        // without blocks, every block is the tool's.
        Bytes header(reference.begin(), reference.begin() + 44);
        // 36 is the 44-byte header less the 8 bytes that the RIFF size does not count; the data
        // size at byte 40 is then 0.
        wdftest::PutLe32At(header, 4, 36);
        wdftest::PutLe32At(header, 40, 0);
        // Settled before the slices are taken: with equal sizes, recorded is known to reach past
        // byte 44 as reference does.
        ASSERT_EQ(recorded.size(), reference.size());
        EXPECT_EQ(FirstDifference(Bytes(recorded.begin(), recorded.begin() + 44), header), "");
        EXPECT_EQ(FirstDifference(Bytes(recorded.begin() + 44, recorded.end()), Bytes(reference.begin() + 44, reference.end())),
                  "");
        // Readers take the blocks whatever the header's sizes say.
        EXPECT_EQ(FirstDifference(Expect(recorded).readPath, Expect(reference).readPath), "");
    }
}

TEST(Enc, RewritesTheHeaderOnAFileAndEqualsWdfEncode) {
    if (!HaveWdfTool()) GTEST_SKIP() << "the wdf tool is not built (WDF_BUILD_TOOLS=OFF)";
    const std::string missing = MissingElements({"wavparse"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const Recording &r : kRecordings) {
        SCOPED_TRACE(r.name);
        const Bytes pcm = wdftest::MakePcm(r.bits, r.channels, r.frames * r.channels * r.bits / 8, 6);
        const Bytes reference = EncodeWithTool(r, pcm);
        const std::string wav = WriteTempFile("source.wav", MakeWav(r.channels, r.rate, r.bits, pcm));
        const std::string out = wav + ".wdf";
        // filesink can seek in its file, so here the whole file must match, header included. No
        // element is named "out", so RunPipeline waits on the bus alone.
        PipelineRun run = RunPipeline("filesrc location=@FILE@ ! wavparse ! wdfenc block-bytes=" +
                                          std::to_string(r.blockBytes) + " quality=" + std::to_string(r.quality) +
                                          " ! filesink location=" + out,
                                      wav);
        EXPECT_TRUE(run.eos) << run.error;
        // RunPipeline has set the pipeline to NULL by now, so filesink has closed the file.
        EXPECT_EQ(FirstDifference(wdftest::ReadHostFile(out), reference), "");
    }
}

TEST(Enc, RefusesAChangeOfFormatInTheMiddle) {
    GstHarness *h = gst_harness_new("wdfenc");
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(h->element, bus);
    gst_harness_set_src_caps_str(h, "audio/x-raw, format=S16LE, layout=interleaved, rate=44100, channels=2");
    // The temporary vector lives until the statement ends, and the buffer keeps its own copy of
    // the bytes.
    EXPECT_EQ(gst_harness_push(h, gst_buffer_new_memdup(Bytes(4096, 1).data(), 4096)), GST_FLOW_OK);
    GstCaps *other = gst_caps_from_string("audio/x-raw, format=S16LE, layout=interleaved, rate=22050, channels=2");
    // The result is not looked at here; the refusal is checked on the next push.
    gst_pad_push_event(h->srcpad, gst_event_new_caps(other));
    gst_caps_unref(other);
    EXPECT_EQ(gst_harness_push(h, gst_buffer_new_memdup(Bytes(4096, 1).data(), 4096)), GST_FLOW_NOT_NEGOTIATED);
    // The flow return alone is not enough: the element must also have posted an error for the
    // application.
    GstMessage *error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(error, nullptr);
    gst_message_unref(error);
    gst_element_set_bus(h->element, nullptr);
    gst_object_unref(bus);
    gst_harness_teardown(h);
}

}  // namespace
}  // namespace wdfgsttest
