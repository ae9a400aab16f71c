// wdfparse: every block framed whole with its place in the time line (its
// file offset, its time stamp and duration from the frames it delivers or
// the gap it leaves), from a stream and from a file alike; exact durations;
// seeks that walk block headers only; refusals that say why.
#include <unistd.h>

#include <gst/audio/audio.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "gst_support.h"
#include "wdf_elements.h"

namespace wdfgsttest {
namespace {

std::vector<TestFile> AllTestFiles() {
    std::vector<TestFile> files = SampleFiles();
    // The braced list copies both vectors and lives until the loop ends, so the reference stays
    // valid while insert copies from it.
    for (auto &list : {CleanTestFiles(), DamagedTestFiles()}) files.insert(files.end(), list.begin(), list.end());
    return files;
}

// Checks the framed blocks against the walk: one buffer per block, in
// order, each the block's bytes in the file with its place.
void ExpectFramedAsWalked(const std::vector<GstBuffer *> &buffers, const Bytes &file, const Expectation &e) {
    // The loop indexes e.blocks with the buffer's number, so a wrong count has to stop here. A
    // fatal assertion returns from this helper only; the calling test goes on with its next file.
    ASSERT_EQ(buffers.size(), e.blocks.size());
    uint64_t frame = 0;
    for (size_t n = 0; n < buffers.size(); ++n) {
        SCOPED_TRACE("block " + std::to_string(n));
        const WalkedBlock &b = e.blocks[n];
        GstBuffer *buffer = buffers[n];
        // A block moves the time line by what it delivers plus the gap it leaves, so a skipped
        // block takes up its time too. With 4-byte frames, 4096 delivered bytes and no gap make
        // 1024 frames; a gap of 4000 bytes and nothing delivered makes 1000.
        const uint64_t frames = (b.delivered + b.gap) / e.FrameBytes();
        EXPECT_EQ(GST_BUFFER_OFFSET(buffer), b.offset);
        EXPECT_EQ(GST_BUFFER_OFFSET_END(buffer), b.offset + b.bytesInFile);
        // Fatal, because the extraction and comparison below count on both sides holding
        // b.bytesInFile bytes.
        ASSERT_EQ(gst_buffer_get_size(buffer), b.bytesInFile);
        Bytes bytes(static_cast<size_t>(b.bytesInFile));
        gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(b.offset)));
        EXPECT_EQ(GST_BUFFER_PTS(buffer), GST_FRAMES_TO_CLOCK_TIME(frame, e.rate));
        // The end is compared, not the duration, because each time is rounded from the running
        // frame count. At 44100 Hz, 1024 frames round to 23219955 ns and 2048 to 46439909 ns, so a
        // second block of 1024 frames lasts 23219954 ns, one less than the first. Summing rounded
        // durations would drift from the time line.
        EXPECT_EQ(GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer), GST_FRAMES_TO_CLOCK_TIME(frame + frames, e.rate));
        // A gap in the time line is no discontinuity: the flag belongs on the first buffer alone,
        // even after a skipped block.
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT), n == 0);
        GstCustomMeta *meta = gst_buffer_get_custom_meta(buffer, WDF_GST_BLOCK_META);
        // Starts at a value no block number reaches, so a failed read of the field cannot pass the
        // comparison with n.
        guint64 index = G_MAXUINT64;
        ASSERT_NE(meta, nullptr);
        EXPECT_TRUE(gst_structure_get_uint64(gst_custom_meta_get_structure(meta), "index", &index));
        EXPECT_EQ(index, n);
        frame += frames;
    }
}

void ExpectFramedCaps(GstCaps *caps, const Expectation &e) {
    ASSERT_NE(caps, nullptr);
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    gboolean framed = FALSE;
    // Zeros make a missing field fail the comparison with the expected format as well as its own
    // lookup.
    gint rate = 0, channels = 0, width = 0;
    EXPECT_STREQ(gst_structure_get_name(s), "audio/x-wdf");
    EXPECT_TRUE(gst_structure_get_boolean(s, "framed", &framed) && framed);
    EXPECT_TRUE(gst_structure_get_int(s, "rate", &rate));
    EXPECT_TRUE(gst_structure_get_int(s, "channels", &channels));
    EXPECT_TRUE(gst_structure_get_int(s, "width", &width));
    EXPECT_EQ(static_cast<uint32_t>(rate), e.rate);
    EXPECT_EQ(channels, e.channels);
    EXPECT_EQ(width, e.bits);
}

// Pushes the file in pieces of `piece` bytes through a harnessed parser.
struct PushedParse {
    // Holds one reference to each buffer and to the caps, released in the destructor even when an
    // assertion leaves the test early. It is handed on by pointer, since a copy would release the
    // same references again.
    std::vector<GstBuffer *> buffers;
    GstCaps *caps = nullptr;
    bool eos = false;
    ~PushedParse() {
        for (GstBuffer *b : buffers) gst_buffer_unref(b);
        if (caps != nullptr) gst_caps_unref(caps);
    }
};

// Feeds the parser in push mode, as an upstream element that cannot be pulled from would. The
// piece size must not be zero unless the file is empty, or the loop would not advance.
void PushThroughParser(const Bytes &file, size_t piece, PushedParse *pOut) {
    GstHarness *h = gst_harness_new("wdfparse");
    gst_harness_set_src_caps_str(h, "audio/x-wdf");
    for (size_t at = 0; at < file.size(); at += piece) {
        // The last piece is what is left: 10000 bytes in pieces of 4096 go in as 4096, 4096 and
        // 1808.
        const size_t n = std::min(piece, file.size() - at);
        ASSERT_EQ(gst_harness_push(h, gst_buffer_new_memdup(file.data() + at, n)), GST_FLOW_OK) << "at " << at;
    }
    // The end of stream has to come before the buffers are collected, as the parser may hold back
    // bytes until it knows that no more follow.
    EXPECT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    while (GstBuffer *buffer = gst_harness_try_pull(h)) pOut->buffers.push_back(buffer);
    // Taken from the harness's receiving pad before the teardown frees it. The call returns a
    // reference, which pOut now owns.
    pOut->caps = gst_pad_get_current_caps(h->sinkpad);
    while (GstEvent *event = gst_harness_try_pull_event(h)) {
        if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) pOut->eos = true;
        gst_event_unref(event);
    }
    gst_harness_teardown(h);
}

TEST(Parse, FramesEveryBlockOfAStreamWithItsPlace) {
    for (const TestFile &file : AllTestFiles()) {
        const Expectation e = Expect(file.bytes);
        // A byte at a time, pieces that cut headers, a filesrc's blocks, all at once.
        for (size_t piece : {size_t{1}, size_t{13}, size_t{4096}, file.bytes.size()}) {
            SCOPED_TRACE(file.name + " in pieces of " + std::to_string(piece));
            PushedParse out;
            PushThroughParser(file.bytes, piece, &out);
            ExpectFramedCaps(out.caps, e);
            ExpectFramedAsWalked(out.buffers, file.bytes, e);
            EXPECT_TRUE(out.eos);
        }
    }
}

TEST(Parse, FramesEveryBlockOfAFileWithItsPlace) {
    for (const TestFile &file : AllTestFiles()) {
        SCOPED_TRACE(file.name);
        const Expectation e = Expect(file.bytes);
        const std::string path = WriteTempFile(file.name + ".wdf", file.bytes);
        PipelineRun run = RunPipeline("filesrc location=@FILE@ ! wdfparse ! appsink name=out", path, true);
        EXPECT_TRUE(run.eos) << run.error;
        // Caps are looked at only when the file has a block to frame; the pushed test above
        // expects them in each case.
        if (!e.blocks.empty()) ExpectFramedCaps(run.caps, e);
        ExpectFramedAsWalked(run.buffers, file.bytes, e);
    }
}

// Duration and position queries in TIME and in frames.
void ExpectDuration(GstElement *element, uint64_t frames, uint32_t rate) {
    // No frame count is negative, so a query that succeeds without setting the value still fails
    // the comparison.
    gint64 value = -1;
    EXPECT_TRUE(gst_element_query_duration(element, GST_FORMAT_DEFAULT, &value));
    EXPECT_EQ(value, static_cast<gint64>(frames));
    EXPECT_TRUE(gst_element_query_duration(element, GST_FORMAT_TIME, &value));
    EXPECT_EQ(value, static_cast<gint64>(GST_FRAMES_TO_CLOCK_TIME(frames, rate)));
}

TEST(Parse, GivesTheTimeLineAsDurationFromAFile) {
    for (const TestFile &file : AllTestFiles()) {
        SCOPED_TRACE(file.name);
        const Expectation e = Expect(file.bytes);
        const std::string path = WriteTempFile(file.name + ".wdf", file.bytes);
        SeekablePipeline pipeline("filesrc location=" + path + " ! wdfparse name=p ! appsink name=out");
        ASSERT_TRUE(pipeline.ok());
        GstElement *parse = pipeline.element("p");
        ExpectDuration(parse, e.TimelineFrames(), e.rate);
        // Starts as the opposite of the expected answer, so a query that is answered without this
        // field fails.
        gboolean seekable = FALSE;
        GstQuery *query = gst_query_new_seeking(GST_FORMAT_TIME);
        EXPECT_TRUE(gst_element_query(parse, query));
        gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
        EXPECT_TRUE(seekable);
        gst_query_unref(query);
        gst_object_unref(parse);
    }
}

TEST(Parse, KnowsTheDurationOfAStreamAtItsEnd) {
    for (const TestFile &file : AllTestFiles()) {
        SCOPED_TRACE(file.name);
        const Expectation e = Expect(file.bytes);
        GstHarness *h = gst_harness_new("wdfparse");
        gst_harness_set_src_caps_str(h, "audio/x-wdf");
        // The cut falls wherever half the size lands, which may be inside a block, so the parser
        // has to keep a partial block between the two pushes.
        const size_t half = file.bytes.size() / 2;
        gst_harness_push(h, gst_buffer_new_memdup(file.bytes.data(), half));
        gint64 value = -1;
        // Its headers cannot be walked ahead: the length is not known yet.
        EXPECT_FALSE(gst_element_query_duration(h->element, GST_FORMAT_TIME, &value));
        gst_harness_push(h, gst_buffer_new_memdup(file.bytes.data() + half, file.bytes.size() - half));
        gst_harness_push_event(h, gst_event_new_eos());
        // Once the stream has ended, the duration has to be as exact as the one found from a file,
        // with the gaps of skipped blocks counted in.
        ExpectDuration(h->element, e.TimelineFrames(), e.rate);
        gst_harness_teardown(h);
    }
}

// The byte ranges the parser pulls from its source.
struct PullLog {
    // The probe runs in the pipeline's streaming thread while the test takes the log from its own,
    // so both go through this lock.
    std::mutex lock;
    std::vector<std::pair<guint64, guint>> pulls;
    static GstPadProbeReturn Probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
        auto *log = static_cast<PullLog *>(data);
        std::lock_guard<std::mutex> guard(log->lock);
        log->pulls.emplace_back(GST_PAD_PROBE_INFO_OFFSET(info), GST_PAD_PROBE_INFO_SIZE(info));
        // OK lets the data pass on unchanged; the probe only watches.
        return GST_PAD_PROBE_OK;
    }
    std::vector<std::pair<guint64, guint>> Take() {
        std::lock_guard<std::mutex> guard(lock);
        // Empties the log as it is read, so that the pulls of one seek are not counted with those
        // of the next.
        return std::exchange(pulls, {});
    }
};

TEST(Parse, SeeksWalkBlockHeadersOnly) {
    const Bytes file = LongStereoFile(200, 7);
    const Expectation e = Expect(file);
    const std::string path = WriteTempFile("long.wdf", file);
    SeekablePipeline pipeline("filesrc location=" + path + " ! wdfparse name=p ! appsink name=out");
    ASSERT_TRUE(pipeline.ok());
    GstElement *parse = pipeline.element("p");
    GstPad *sink = gst_element_get_static_pad(parse, "sink");
    PullLog log;
    // PULL chooses the scheduling mode and BUFFER the kind of data. The probe is added after the
    // pipeline is set up, so pulls made before this point are not in the log.
    gst_pad_add_probe(sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_PULL | GST_PAD_PROBE_TYPE_BUFFER),
                      PullLog::Probe, &log, nullptr);

    // Far ahead of what was framed: the headers from the index's end to the
    // target block, 16 bytes each, then the target block's bytes.
    pipeline.SeekAndPreroll(150 * 1024 + 100, e.rate);
    std::vector<std::pair<guint64, guint>> pulls = log.Take();
    // At least one header and the target block itself; the checks on the last pull need a list
    // that is not empty.
    ASSERT_GE(pulls.size(), 2U);
    EXPECT_EQ(pulls.back().first, e.blocks[150].offset);
    EXPECT_GT(pulls.back().second, 16U);
    // Finds the block whose header the first pull read. How much was indexed before the seek is
    // not fixed, so the start is looked up; without a match, first ends at the number of blocks
    // and the assertion below fails.
    size_t first = 0;
    while (first < e.blocks.size() && e.blocks[first].offset != pulls.front().first) ++first;
    ASSERT_LT(first, 150U) << "the walk starts at no block header";
    // The last pull is left out, being the target block's bytes and not a header.
    for (size_t i = 0; i + 1 < pulls.size(); ++i) {
        EXPECT_EQ(pulls[i].first, e.blocks[first + i].offset) << "pull " << i;
        EXPECT_EQ(pulls[i].second, 16U) << "pull " << i << " reads more than a block header";
    }
    // Headers first to 150 and then the block give 152 - first pulls. Starting at block 3, that is
    // 148 headers and one block, 149 pulls, and 3 + 149 - 2 = 150.
    EXPECT_EQ(first + pulls.size() - 2, 150U) << "the walk goes on past the target block";

    // Back into what the index holds: no header is read again.
    pipeline.SeekAndPreroll(10 * 1024, e.rate);
    pulls = log.Take();
    ASSERT_FALSE(pulls.empty());
    EXPECT_EQ(pulls.front().first, e.blocks[10].offset);
    // A pull of 16 bytes is how a header read shows in the log, so its absence proves that the
    // index was used.
    for (const auto &pull : pulls) EXPECT_NE(pull.second, 16U) << "a header read at " << pull.first;
    gst_object_unref(sink);
    gst_object_unref(parse);
}

TEST(Parse, RefusesWhatItCannotPlayAndSaysWhy) {
    wdftest::FileHeaderFields twelveBits;
    twelveBits.bitsPerSample = 12;
    wdftest::FileHeaderFields threeChannels;
    threeChannels.channels = 3;
    const Bytes block = wdftest::EncodeBlock(wdftest::MakePcm(16, 2, 4096, 1), 2, 16);
    // The 30 bytes are the start of a block, not of a file header, so the expected message shows
    // that the length is reported before the content is judged. The other rows are complete files
    // with one property that cannot be played, or none at all.
    const struct {
        const char *name;
        Bytes bytes;
        const char *said;
    } rows[] = {
        {"a WAVE file", MakeWav(2, 44100, 16, wdftest::MakePcm(16, 2, 4096, 2)), "Not a WDF file"},
        {"an empty file", {}, "The file is empty"},
        {"30 bytes", Bytes(block.begin(), block.begin() + 30), "ends inside its WDF header (30 of 44 bytes)"},
        {"12 bits", wdftest::MakeWdfFile(twelveBits, {block}), "12 bits per sample; only 8 and 16"},
        {"3 channels", wdftest::MakeWdfFile(threeChannels, {block}), "3 channels; only mono and stereo"},
    };
    for (const auto &row : rows) {
        const std::string path = WriteTempFile("refused.wdf", row.bytes);
        // The queue makes the parser work on pushed data instead of pulling from the file; both
        // ways have to end in the same message.
        for (const char *pipeline : {"filesrc location=@FILE@ ! wdfparse ! appsink name=out",
                                     "filesrc location=@FILE@ ! queue ! wdfparse ! appsink name=out"}) {
            SCOPED_TRACE(std::string(row.name) + " through " + pipeline);
            PipelineRun run = RunPipeline(pipeline, path);
            EXPECT_NE(run.error.find(row.said), std::string::npos) << run.error;
            EXPECT_TRUE(run.data.empty());
        }
    }
}

// Writes a file into a pipe from a thread of its own; the reader gets the
// pipe's other end.
class PipeFeeder {
public:
    // Keeps a reference to the bytes, not a copy, so they must outlive the feeder. Writing needs
    // its own thread because a pipe holds little, and a larger file would block the test before
    // anything reads it.
    explicit PipeFeeder(const Bytes &bytes) : bytes_(bytes) {
        // With both descriptors at -1 the first write fails and the thread ends, leaving the
        // reader with an invalid descriptor instead of a hang.
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
        writer_ = std::thread([this] {
            for (size_t at = 0; at < bytes_.size();) {
                // A write may take fewer bytes than offered, so the position moves by what was
                // taken. If each is taken whole, 7000 bytes go out as 3000, 3000 and 1000.
                const ssize_t n = ::write(fds_[1], bytes_.data() + at, std::min<size_t>(3000, bytes_.size() - at));
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            ::close(fds_[1]);
        });
    }
    // The read end is closed before the join: a writer waiting on a full pipe would otherwise
    // never return, and the join would wait with it.
    ~PipeFeeder() {
        ::close(fds_[0]);  // a writer still blocked fails (SIGPIPE is ignored) and ends
        writer_.join();
    }
    PipeFeeder(const PipeFeeder &) = delete;
    PipeFeeder &operator=(const PipeFeeder &) = delete;
    int readFd() const { return fds_[0]; }

private:
    const Bytes &bytes_;
    int fds_[2] = {-1, -1};
    std::thread writer_;
};

TEST(Parse, TellsThatAPipeCannotSeek) {
    const Bytes file = SampleFiles()[0].bytes;
    // Declared before the pipeline, so it is destroyed after it: the descriptor stays open for as
    // long as fdsrc may read from it.
    PipeFeeder feeder(file);
    const std::string description = "fdsrc fd=" + std::to_string(feeder.readFd()) + " ! wdfparse name=p ! appsink name=out";
    SeekablePipeline pipeline(description);
    ASSERT_TRUE(pipeline.ok());
    GstElement *parse = pipeline.element("p");
    GstQuery *query = gst_query_new_seeking(GST_FORMAT_TIME);
    gboolean seekable = TRUE;
    EXPECT_TRUE(gst_element_query(parse, query));
    gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
    EXPECT_FALSE(seekable);
    gst_query_unref(query);
    gst_object_unref(parse);
}

TEST(Parse, PlaysAStreamThatCannotSeekFromStartToEnd) {
    for (const TestFile &file : AllTestFiles()) {
        SCOPED_TRACE(file.name);
        const Expectation e = Expect(file.bytes);
        PipeFeeder feeder(file.bytes);
        PipelineRun run =
            RunPipeline("fdsrc fd=" + std::to_string(feeder.readFd()) + " ! wdfparse ! wdfdec ! appsink name=out");
        EXPECT_TRUE(run.eos) << run.error;
        // The expected data is the whole time line with silence where blocks are skipped, so a
        // stream that cannot seek has to fill the same gaps as a file.
        EXPECT_EQ(FirstDifference(run.data, e.filled), "");
    }
}

}  // namespace
}  // namespace wdfgsttest
