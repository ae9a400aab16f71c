// wdfdec in a harness: every block kind decodes to the PCM that reads
// deliver, in the caps of the stream; a block that reads skip becomes
// silence of its bounded gap, with a warning that names it; the stream
// carries the container and codec tags.
#include <gst/audio/audio.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "gst_support.h"
#include "wdf_elements.h"

namespace wdfgsttest {
namespace {

// Fill it in place through a pointer: the destructor gives up the one reference held in caps and
// the one in tags, so a copy would give them up twice. Both stay null when the decoder sent none.
struct Decoded {
    Bytes pcm;
    std::vector<std::string> warnings;
    GstCaps *caps = nullptr;
    GstTagList *tags = nullptr;
    size_t buffers = 0;
    ~Decoded() {
        if (caps != nullptr) gst_caps_unref(caps);
        if (tags != nullptr) gst_tag_list_unref(tags);
    }
};

// Pushes the file's blocks, as wdfparse frames them (offset, number and
// time stamp), into a harnessed decoder.
void DecodeBlocks(const Bytes &file, const Expectation &e, Decoded *pOut) {
    GstHarness *h = gst_harness_new("wdfdec");
    GstBus *bus = gst_bus_new();
    // A harnessed element has no pipeline to lend it a bus, and messages posted without a bus are
    // dropped; the warnings collected below depend on this.
    gst_element_set_bus(h->element, bus);
    // framed=true stands in for wdfparse: each buffer pushed is exactly one block.
    gchar *caps = g_strdup_printf("audio/x-wdf, framed=(boolean)true, rate=(int)%u, channels=(int)%u, width=(int)%u",
                                  e.rate, e.channels, e.bits);
    gst_harness_set_src_caps_str(h, caps);
    g_free(caps);
    uint64_t frame = 0;
    for (size_t n = 0; n < e.blocks.size(); ++n) {
        const WalkedBlock &b = e.blocks[n];
        GstBuffer *buffer =
            gst_buffer_new_memdup(file.data() + b.offset, static_cast<gsize>(b.bytesInFile));
        GST_BUFFER_OFFSET(buffer) = b.offset;
        // Times come from the running frame total, not from added durations, so rounding does not
        // build up. Two blocks of 1024 frames at 44100 Hz last 23219955 and 23219954 ns and end at
        // 46439909, the rounded time of frame 2048.
        GST_BUFFER_PTS(buffer) = GST_FRAMES_TO_CLOCK_TIME(frame, e.rate);
        // A skipped block moves the time line on by its gap, so the block after it is stamped
        // behind the silence.
        frame += (b.delivered + b.gap) / e.FrameBytes();
        GST_BUFFER_DURATION(buffer) = GST_FRAMES_TO_CLOCK_TIME(frame, e.rate) - GST_BUFFER_PTS(buffer);
        GstCustomMeta *meta = gst_buffer_add_custom_meta(buffer, WDF_GST_BLOCK_META);
        gst_structure_set(gst_custom_meta_get_structure(meta), "index", G_TYPE_UINT64, static_cast<guint64>(n), nullptr);
        // The push takes over the buffer, so it is not released here.
        EXPECT_EQ(gst_harness_push(h, buffer), GST_FLOW_OK) << "block " << n;
    }
    // Output is pulled only after the end of the stream, so that data the decoder held back until
    // then is counted too.
    gst_harness_push_event(h, gst_event_new_eos());
    while (GstBuffer *buffer = gst_harness_try_pull(h)) {
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        pOut->pcm.insert(pOut->pcm.end(), map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
        ++pOut->buffers;
    }
    while (GstEvent *event = gst_harness_try_pull_event(h)) {
        if (GST_EVENT_TYPE(event) == GST_EVENT_TAG && pOut->tags == nullptr) {
            // The list parsed from an event still belongs to the event, so it is copied before the
            // event is released.
            GstTagList *tags = nullptr;
            gst_event_parse_tag(event, &tags);
            pOut->tags = gst_tag_list_copy(tags);
        }
        gst_event_unref(event);
    }
    // This is a reference of its own, which Decoded releases; it has to be taken while the harness
    // still has its pads.
    pOut->caps = gst_pad_get_current_caps(h->sinkpad);
    // Popping with a filter throws away the messages of other types that come first.
    while (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
        GError *error = nullptr;
        gst_message_parse_warning(message, &error, nullptr);
        pOut->warnings.emplace_back(error->message);
        g_error_free(error);
        gst_message_unref(message);
    }
    gst_element_set_bus(h->element, nullptr);
    gst_object_unref(bus);
    gst_harness_teardown(h);
}

// A failed ASSERT in here leaves only this function; the calling test goes on.
void ExpectRawCaps(GstCaps *caps, const Expectation &e) {
    ASSERT_NE(caps, nullptr);
    GstAudioInfo info;
    ASSERT_TRUE(gst_audio_info_from_caps(&info, caps));
    EXPECT_EQ(GST_AUDIO_INFO_FORMAT(&info), e.bits == 8 ? GST_AUDIO_FORMAT_U8 : GST_AUDIO_FORMAT_S16LE);
    EXPECT_EQ(static_cast<uint32_t>(GST_AUDIO_INFO_RATE(&info)), e.rate);
    EXPECT_EQ(GST_AUDIO_INFO_CHANNELS(&info), e.channels);
    EXPECT_EQ(GST_AUDIO_INFO_LAYOUT(&info), GST_AUDIO_LAYOUT_INTERLEAVED);
}

TEST(Dec, DecodesEveryBlockKindAsReadsDeliverIt) {
    std::vector<TestFile> files = SampleFiles();
    for (const TestFile &file : CleanTestFiles()) files.push_back(file);
    for (const TestFile &file : files) {
        SCOPED_TRACE(file.name);
        const Expectation e = Expect(file.bytes);
        ASSERT_FALSE(e.Damaged());
        Decoded out;
        DecodeBlocks(file.bytes, e, &out);
        // "header_only" has no blocks, so no caps are demanded of it.
        if (!e.blocks.empty()) ExpectRawCaps(out.caps, e);
        EXPECT_EQ(FirstDifference(out.pcm, e.readPath), "");
        EXPECT_TRUE(out.warnings.empty()) << out.warnings.front();
    }
}

TEST(Dec, SkippedBlocksKeepTheirPlaceAsSilenceAndAreNamed) {
    for (const TestFile &file : DamagedTestFiles()) {
        SCOPED_TRACE(file.name);
        const Expectation e = Expect(file.bytes);
        ASSERT_TRUE(e.Damaged());
        Decoded out;
        DecodeBlocks(file.bytes, e, &out);
        ExpectRawCaps(out.caps, e);
        EXPECT_EQ(FirstDifference(out.pcm, e.filled), "");
        // One warning per skipped block, naming it and its offset.
        std::vector<std::string> named;
        // n counts the intact blocks too, as the index in the block meta does. The closing " is "
        // keeps an expected offset of 44 from matching a text that says 441.
        for (size_t n = 0; n < e.blocks.size(); ++n) {
            if (!e.blocks[n].skipped) continue;
            named.push_back("Block " + std::to_string(n) + " at offset " + std::to_string(e.blocks[n].offset) + " is ");
        }
        // This must stop the test on a mismatch, as the loop below indexes warnings by the
        // positions of named.
        ASSERT_EQ(out.warnings.size(), named.size());
        for (size_t i = 0; i < named.size(); ++i) {
            EXPECT_EQ(out.warnings[i].rfind(named[i], 0), 0U) << out.warnings[i];
            EXPECT_TRUE(out.warnings[i].find("rejected: ") != std::string::npos ||
                        out.warnings[i].find("truncated: ") != std::string::npos)
                << out.warnings[i];
        }
    }
}

TEST(Dec, LongGapsGoOutInPiecesOfBoundedSize) {
    // A rejected block of 4 MiB of PCM by its header, whose payload is all
    // in the file: its gap is the whole claim, sent as several buffers.
    const uint32_t codes = 1U << 20;
    // 1048576 codes and 262144 direction bytes make a payload of 1310720 bytes; the marker is what
    // gets the block refused.
    const Bytes block = wdftest::MakeBlock({"XXXX", 0, 0, codes, codes / 4}, Bytes(codes + codes / 4, 0x55));
    const Bytes file = wdftest::MakeWdfFile(2, 44100, 16, {block});
    const Expectation e = Expect(file);
    ASSERT_EQ(e.filled.size(), 4U * codes);
    Decoded out;
    DecodeBlocks(file, e, &out);
    EXPECT_EQ(FirstDifference(out.pcm, e.filled), "");
    // 4 MiB in four or more buffers puts their average size at 1 MiB or less.
    EXPECT_GE(out.buffers, 4U);
}

TEST(Dec, TagsTheContainerAndTheCodec) {
    const TestFile file = SampleFiles()[0];
    const Expectation e = Expect(file.bytes);
    Decoded out;
    DecodeBlocks(file.bytes, e, &out);
    ASSERT_NE(out.tags, nullptr);
    gchar *container = nullptr, *codec = nullptr;
    EXPECT_TRUE(gst_tag_list_get_string(out.tags, GST_TAG_CONTAINER_FORMAT, &container));
    EXPECT_TRUE(gst_tag_list_get_string(out.tags, GST_TAG_AUDIO_CODEC, &codec));
    EXPECT_STREQ(container, WDF_GST_CONTAINER_NAME);
    EXPECT_STREQ(codec, WDF_GST_CODEC_NAME);
    g_free(container);
    g_free(codec);
}

}  // namespace
}  // namespace wdfgsttest
