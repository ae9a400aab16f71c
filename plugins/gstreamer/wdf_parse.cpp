// wdfparse: frames a WDF file into its blocks and gives each its place in
// the time line, learnt from the block headers without decoding.
//
// A demuxer-like element of its own rather than a GstBaseParse: the blocks
// carry no sync word, so a parser cannot find one from an arbitrary byte
// offset (where GstBaseParse would look on a seek it cannot serve from its
// index), the exact duration needs every header, and a header may claim
// more bytes than the file holds, which must never be asked of upstream.
// So this element reads the file itself where it can (pull mode), in
// windows that serve many small blocks at once; seeks walk the block
// headers from the last block indexed; a duration query walks the headers
// that are left. From a source that cannot be read at will (push mode, a
// pipe) it frames the bytes as they come and plays from start to end;
// seeks then go upstream in bytes, to a block the index knows.
#include <algorithm>
#include <mutex>
#include <vector>

#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>
#include <gst/gst.h>

#include "wdf_blocks.h"
#include "wdf_elements.h"

GST_DEBUG_CATEGORY_STATIC(wdf_parse_debug);
#define GST_CAT_DEFAULT wdf_parse_debug

namespace {

// One pull of this many bytes serves the small blocks within it.
constexpr guint kWindowBytes = 64 * 1024;
// Larger blocks are pulled in pieces of at most this many bytes.
constexpr guint kLargestPull = 64 * 1024 * 1024;

struct IndexEntry {
    guint64 offset;  // of the block header
    guint64 frame;   // the time line's frame where the block starts
};

// The state of one parser. Everything a query on another thread reads, and
// every pull, goes under `lock`; the streaming thread does not hold it while
// it pushes.
struct ParseState {
    std::mutex lock;

    bool haveHeader = false;
    wdfgst::StreamFormat format;
    bool pullMode = false;
    bool fileSizeKnown = false;
    guint64 fileSize = 0;

    // Every block from the first, in file order: index[n] is block n.
    std::vector<IndexEntry> index;
    guint64 indexedEnd = wdfgst::kFileHeaderBytes;  // offset behind the last block indexed
    guint64 indexedFrames = 0;                      // time line frames before it
    bool indexComplete = false;

    // Where streaming stands: the next block, its first frame and number.
    guint64 offset = wdfgst::kFileHeaderBytes;
    guint64 frame = 0;
    guint64 blockNumber = 0;

    GstSegment segment;
    bool segmentPending = true;
    bool headerEventsSent = false;
    bool discont = true;
    bool errorPosted = false;
    guint32 seekSeqnum = GST_SEQNUM_INVALID;
    GstTagList *upstreamTags = nullptr;

    // Pull mode: the window of file bytes last pulled.
    GstBuffer *window = nullptr;
    guint64 windowOffset = 0;

    // Push mode: the bytes not yet framed, the first of them at
    // adapterOffset; blocks that end before skipBeforeFrame are left out
    // (a seek beyond the index resumes at its end).
    GstAdapter *adapter = nullptr;
    guint64 adapterOffset = 0;
    guint64 skipBeforeFrame = 0;
    // A seek sent upstream in bytes, applied when its segment arrives.
    bool pushSeekPending = false;
    guint64 pendingOffset = 0, pendingFrame = 0, pendingBlock = 0;
    GstSegment pendingSegment;

    void Reset() {
        haveHeader = false;
        format = {};
        fileSizeKnown = false;
        fileSize = 0;
        index.clear();
        indexedEnd = wdfgst::kFileHeaderBytes;
        indexedFrames = 0;
        indexComplete = false;
        offset = wdfgst::kFileHeaderBytes;
        frame = 0;
        blockNumber = 0;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        segmentPending = true;
        headerEventsSent = false;
        discont = true;
        errorPosted = false;
        seekSeqnum = GST_SEQNUM_INVALID;
        if (upstreamTags != nullptr) gst_tag_list_unref(upstreamTags);
        upstreamTags = nullptr;
        DropWindow();
        if (adapter != nullptr) gst_adapter_clear(adapter);
        adapterOffset = 0;
        skipBeforeFrame = 0;
        pushSeekPending = false;
    }
    void DropWindow() {
        if (window != nullptr) gst_buffer_unref(window);
        window = nullptr;
    }
};

// A block as framed: what the file holds of it and its place.
struct FramedBlock {
    GstBuffer *buffer = nullptr;
    guint64 offset = 0;
    guint64 bytesInFile = 0;
    guint64 frame = 0;
    guint64 frames = 0;
    guint64 number = 0;
    wdfgst::BlockJudgement judgement;
};

}  // namespace

#define WDF_TYPE_PARSE (wdf_parse_get_type())
G_DECLARE_FINAL_TYPE(WdfParse, wdf_parse, WDF, PARSE, GstElement)

struct _WdfParse {
    GstElement parent;
    GstPad *sinkpad;
    GstPad *srcpad;
    ParseState *state;
};

G_DEFINE_TYPE(WdfParse, wdf_parse, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(WDF_GST_MEDIA_TYPE));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(WDF_GST_MEDIA_TYPE ", framed = (boolean) true, rate = (int) [ 1, MAX ], "
                                       "channels = (int) [ 1, 2 ], width = (int) { 8, 16 }"));

namespace {

GstClockTime TimeOfFrame(guint64 frame, const wdfgst::StreamFormat &format) {
    return GST_FRAMES_TO_CLOCK_TIME(frame, format.rate);
}

// ---- the index ----------------------------------------------------------

// Takes a block into the index when it is the next one the index lacks.
void NoteBlock(ParseState *s, const FramedBlock &block, bool fLast) {
    if (s->indexComplete || block.offset != s->indexedEnd) return;
    s->index.push_back({block.offset, s->indexedFrames});
    s->indexedEnd = block.offset + block.bytesInFile;
    s->indexedFrames += block.frames;
    if (fLast || (s->fileSizeKnown && s->indexedEnd >= s->fileSize)) s->indexComplete = true;
}

// The block that holds the time line's frame `target`: the last block that
// starts at or before it. False when the target lies at or past the end.
bool FindBlock(const ParseState *s, guint64 target, guint64 *pNumber) {
    if (s->index.empty() || target >= s->indexedFrames) return false;
    const auto after = std::upper_bound(s->index.begin(), s->index.end(), target,
                                        [](guint64 frame, const IndexEntry &e) { return frame < e.frame; });
    *pNumber = static_cast<guint64>(after - s->index.begin()) - 1;
    return true;
}

// ---- reading in pull mode (s->lock held) ----------------------------------

GstFlowReturn Pull(WdfParse *self, guint64 offset, guint size, GstBuffer **pBuffer) {
    *pBuffer = nullptr;
    return gst_pad_pull_range(self->sinkpad, offset, size, pBuffer);
}

// The bytes [offset, offset + n) of the file, fewer at its end, sharing the
// memory of the pulled window where it holds them. GST_FLOW_EOS when not
// one byte is there.
GstFlowReturn ReadRange(WdfParse *self, guint64 offset, guint64 n, GstBuffer **pOut) {
    ParseState *s = self->state;
    *pOut = nullptr;
    auto windowHolds = [s](guint64 at, guint64 count) {
        return s->window != nullptr && at >= s->windowOffset &&
               at + count <= s->windowOffset + gst_buffer_get_size(s->window);
    };
    if (n <= kWindowBytes) {
        if (!windowHolds(offset, n)) {
            s->DropWindow();
            GstBuffer *window = nullptr;
            const GstFlowReturn flow = Pull(self, offset, kWindowBytes, &window);
            if (flow != GST_FLOW_OK) return flow;
            s->window = window;
            s->windowOffset = offset;
        }
        const gsize have = gst_buffer_get_size(s->window) - static_cast<gsize>(offset - s->windowOffset);
        if (have == 0) return GST_FLOW_EOS;
        *pOut = gst_buffer_copy_region(s->window, GST_BUFFER_COPY_MEMORY, static_cast<gsize>(offset - s->windowOffset),
                                       std::min<gsize>(have, static_cast<gsize>(n)));
        return GST_FLOW_OK;
    }
    // A block larger than a window: pulled in pieces, as far as the file goes.
    GstBuffer *whole = nullptr;
    guint64 got = 0;
    while (got < n) {
        GstBuffer *piece = nullptr;
        const guint want = static_cast<guint>(std::min<guint64>(n - got, kLargestPull));
        const GstFlowReturn flow = Pull(self, offset + got, want, &piece);
        if (flow == GST_FLOW_EOS) break;
        if (flow != GST_FLOW_OK) {
            if (whole != nullptr) gst_buffer_unref(whole);
            return flow;
        }
        const gsize size = gst_buffer_get_size(piece);
        whole = whole == nullptr ? piece : gst_buffer_append(whole, piece);
        got += size;
        if (size < want) break;
    }
    if (whole == nullptr || got == 0) {
        if (whole != nullptr) gst_buffer_unref(whole);
        return GST_FLOW_EOS;
    }
    *pOut = whole;
    return GST_FLOW_OK;
}

// How many bytes of a block of `claimed` bytes at `offset` the file holds.
GstFlowReturn BytesInFile(WdfParse *self, guint64 offset, guint64 claimed, guint64 *pBytes) {
    ParseState *s = self->state;
    if (s->fileSizeKnown) {
        *pBytes = std::min(claimed, s->fileSize > offset ? s->fileSize - offset : 0);
        return GST_FLOW_OK;
    }
    // The end is not known: the block's last byte says whether it is whole;
    // a block cut short is read to learn where the file ends.
    GstBuffer *last = nullptr;
    GstFlowReturn flow = Pull(self, offset + claimed - 1, 1, &last);
    if (flow == GST_FLOW_OK && gst_buffer_get_size(last) == 1) {
        gst_buffer_unref(last);
        *pBytes = claimed;
        return GST_FLOW_OK;
    }
    if (last != nullptr) gst_buffer_unref(last);
    if (flow != GST_FLOW_OK && flow != GST_FLOW_EOS) return flow;
    GstBuffer *rest = nullptr;
    flow = ReadRange(self, offset, claimed, &rest);
    if (flow != GST_FLOW_OK) return flow;
    *pBytes = gst_buffer_get_size(rest);
    gst_buffer_unref(rest);
    return GST_FLOW_OK;
}

// Judges the block at `offset` from its header; with fWhole, *pBlock gets
// its bytes too (else its header alone is read). GST_FLOW_EOS at the end.
GstFlowReturn ReadBlock(WdfParse *self, guint64 offset, bool fWhole, FramedBlock *pBlock) {
    ParseState *s = self->state;
    if (s->fileSizeKnown && offset >= s->fileSize) return GST_FLOW_EOS;
    GstBuffer *header = nullptr;
    GstFlowReturn flow =
        fWhole ? ReadRange(self, offset, wdfgst::kBlockHeaderBytes, &header) : Pull(self, offset, wdfgst::kBlockHeaderBytes, &header);
    if (flow != GST_FLOW_OK) return flow;
    guint8 abHeader[wdfgst::kBlockHeaderBytes] = {};
    const gsize headerBytes = gst_buffer_extract(header, 0, abHeader, sizeof abHeader);
    if (headerBytes == 0) {
        gst_buffer_unref(header);
        return GST_FLOW_EOS;
    }
    pBlock->offset = offset;
    guint64 bytesInFile = headerBytes;
    if (headerBytes == wdfgst::kBlockHeaderBytes) {
        flow = BytesInFile(self, offset, wdfgst::ClaimedBlockBytes(abHeader), &bytesInFile);
        if (flow != GST_FLOW_OK) {
            gst_buffer_unref(header);
            return flow;
        }
    }
    if (fWhole && bytesInFile > headerBytes) {
        gst_buffer_unref(header);
        flow = ReadRange(self, offset, bytesInFile, &header);
        if (flow != GST_FLOW_OK) return flow;
        bytesInFile = gst_buffer_get_size(header);
    }
    pBlock->bytesInFile = bytesInFile;
    pBlock->judgement = wdfgst::JudgeBlock(abHeader, bytesInFile, s->format);
    pBlock->frames = wdfgst::TimelineFrames(pBlock->judgement, s->format);
    if (fWhole) {
        pBlock->buffer = header;
    } else {
        gst_buffer_unref(header);
    }
    return GST_FLOW_OK;
}

// Walks the block headers behind the index until it covers `target` (or
// the whole file, for G_MAXUINT64). False when the source failed.
bool WalkIndexTo(WdfParse *self, guint64 target) {
    ParseState *s = self->state;
    while (!s->indexComplete && (target == G_MAXUINT64 || s->indexedFrames <= target)) {
        FramedBlock block;
        const GstFlowReturn flow = ReadBlock(self, s->indexedEnd, false, &block);
        if (flow == GST_FLOW_EOS) {
            s->indexComplete = true;
            break;
        }
        if (flow != GST_FLOW_OK) return false;
        NoteBlock(s, block, block.judgement.kind == wdfgst::BlockKind::kTruncated);
    }
    return true;
}

// ---- output ---------------------------------------------------------------

void PostFormatError(WdfParse *self, const char *pszWhat) {
    self->state->errorPosted = true;
    GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("%s", pszWhat), (nullptr));
}

// Takes the 44-byte header; false (with an error posted) when it is not
// a WDF file or not one that decodes.
bool TakeHeader(WdfParse *self, const guint8 *pbHeader, gsize n) {
    ParseState *s = self->state;
    wdfgst::StreamFormat format;
    if (n < wdfgst::kFileHeaderBytes) {
        gchar *why = n == 0 ? g_strdup("The file is empty, not a WDF file")
                            : g_strdup_printf("The file ends inside its WDF header (%" G_GSIZE_FORMAT " of 44 bytes)", n);
        PostFormatError(self, why);
        g_free(why);
        return false;
    }
    if (!wdfgst::ReadFileHeader(pbHeader, n, &format)) {
        PostFormatError(self, "Not a WDF file: no RIFF header of form \"WDF \" with format tag 761");
        return false;
    }
    gchar *why = nullptr;
    if (format.bits != 8 && format.bits != 16) {
        why = g_strdup_printf("The WDF header gives %u bits per sample; only 8 and 16 can be decoded", format.bits);
    } else if (format.channels != 1 && format.channels != 2) {
        why = g_strdup_printf("The WDF header gives %u channels; only mono and stereo can be decoded", format.channels);
    } else if (format.rate > static_cast<guint32>(G_MAXINT)) {
        why = g_strdup_printf("The WDF header gives a sampling rate of %u Hz; no stream holds more than %d Hz",
                              format.rate, G_MAXINT);
    }
    if (why != nullptr) {
        self->state->errorPosted = true;
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("%s", why), (nullptr));
        g_free(why);
        return false;
    }
    std::lock_guard<std::mutex> guard(s->lock);
    s->format = format;
    s->haveHeader = true;
    return true;
}

void PushTags(WdfParse *self) {
    ParseState *s = self->state;
    GstTagList *tags = s->upstreamTags != nullptr ? gst_tag_list_copy(s->upstreamTags) : gst_tag_list_new_empty();
    gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_CONTAINER_FORMAT, WDF_GST_CONTAINER_NAME, nullptr);
    gst_pad_push_event(self->srcpad, gst_event_new_tag(tags));
}

void SendHeaderEvents(WdfParse *self) {
    ParseState *s = self->state;
    if (!s->headerEventsSent) {
        gchar *streamId = gst_pad_create_stream_id(self->srcpad, GST_ELEMENT_CAST(self), nullptr);
        GstEvent *streamStart = gst_event_new_stream_start(streamId);
        g_free(streamId);
        GstEvent *upstream = gst_pad_get_sticky_event(self->sinkpad, GST_EVENT_STREAM_START, 0);
        guint groupId = 0;
        if (upstream != nullptr && gst_event_parse_group_id(upstream, &groupId)) {
            gst_event_set_group_id(streamStart, groupId);
        } else {
            gst_event_set_group_id(streamStart, gst_util_group_id_next());
        }
        if (upstream != nullptr) gst_event_unref(upstream);
        gst_pad_push_event(self->srcpad, streamStart);

        GstCaps *caps = gst_caps_new_simple(WDF_GST_MEDIA_TYPE, "framed", G_TYPE_BOOLEAN, TRUE, "rate", G_TYPE_INT,
                                            static_cast<gint>(s->format.rate), "channels", G_TYPE_INT,
                                            static_cast<gint>(s->format.channels), "width", G_TYPE_INT,
                                            static_cast<gint>(s->format.bits), nullptr);
        gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        s->headerEventsSent = true;
    }
    if (s->segmentPending) {
        GstEvent *segment = gst_event_new_segment(&s->segment);
        if (s->seekSeqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(segment, s->seekSeqnum);
        gst_pad_push_event(self->srcpad, segment);
        s->segmentPending = false;
        PushTags(self);
    }
}

// Pushes a framed block with its time stamps; GST_FLOW_EOS once the block
// lies at or past the end of the segment.
GstFlowReturn PushBlock(WdfParse *self, FramedBlock *pBlock) {
    ParseState *s = self->state;
    GstBuffer *buffer = pBlock->buffer;
    pBlock->buffer = nullptr;
    const GstClockTime pts = TimeOfFrame(pBlock->frame, s->format);
    SendHeaderEvents(self);
    if (GST_CLOCK_TIME_IS_VALID(s->segment.stop) && pts >= s->segment.stop &&
        (pBlock->frames > 0 || pts > s->segment.stop)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = TimeOfFrame(pBlock->frame + pBlock->frames, s->format) - pts;
    GST_BUFFER_OFFSET(buffer) = pBlock->offset;
    GST_BUFFER_OFFSET_END(buffer) = pBlock->offset + pBlock->bytesInFile;
    GstCustomMeta *meta = gst_buffer_add_custom_meta(buffer, WDF_GST_BLOCK_META);
    if (meta != nullptr) {
        gst_structure_set(gst_custom_meta_get_structure(meta), "index", G_TYPE_UINT64, pBlock->number, nullptr);
    }
    if (s->discont) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        s->discont = false;
    }
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->segment.position = pts;
    }
    return gst_pad_push(self->srcpad, buffer);
}

void Advance(ParseState *s, const FramedBlock &block) {
    s->offset = block.offset + block.bytesInFile;
    s->frame = block.frame + block.frames;
    s->blockNumber = block.number + 1;
}

// Downstream clips a buffer to the segment by the frames its start lies
// before the segment's, rounded down (gst_audio_buffer_clip), and the
// block's time stamp is itself rounded. The segment starts where that
// count comes out exact, so the first frame played is the target frame
// (the frame nearest the time sought) and not its neighbour.
void AlignSegmentStart(GstSegment *pSegment, guint64 blockFrame, guint64 target, const wdfgst::StreamFormat &format) {
    if (target <= blockFrame) return;
    const GstClockTime start =
        TimeOfFrame(blockFrame, format) + gst_util_uint64_scale_int_ceil(target - blockFrame, GST_SECOND, static_cast<gint>(format.rate));
    if (start == pSegment->start) return;
    pSegment->time += start - pSegment->start;
    pSegment->start = start;
    pSegment->position = start;
}

// ---- pull mode --------------------------------------------------------------

GstFlowReturn ReadHeaderPull(WdfParse *self) {
    ParseState *s = self->state;
    GstBuffer *header = nullptr;
    GstFlowReturn flow;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        gint64 size = -1;
        if (gst_pad_peer_query_duration(self->sinkpad, GST_FORMAT_BYTES, &size) && size >= 0) {
            s->fileSizeKnown = true;
            s->fileSize = static_cast<guint64>(size);
        }
        flow = ReadRange(self, 0, wdfgst::kFileHeaderBytes, &header);
    }
    if (flow == GST_FLOW_EOS) {
        TakeHeader(self, nullptr, 0);
        return GST_FLOW_ERROR;
    }
    if (flow != GST_FLOW_OK) return flow;
    GstMapInfo map;
    if (!gst_buffer_map(header, &map, GST_MAP_READ)) {
        gst_buffer_unref(header);
        return GST_FLOW_ERROR;
    }
    const bool fTaken = TakeHeader(self, map.data, map.size);
    gst_buffer_unmap(header, &map);
    gst_buffer_unref(header);
    return fTaken ? GST_FLOW_OK : GST_FLOW_ERROR;
}

GstFlowReturn StreamOneBlockPull(WdfParse *self) {
    ParseState *s = self->state;
    FramedBlock block;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        const GstFlowReturn flow = ReadBlock(self, s->offset, true, &block);
        if (flow == GST_FLOW_EOS) {
            if (s->offset == s->indexedEnd) s->indexComplete = true;
            return GST_FLOW_EOS;
        }
        if (flow != GST_FLOW_OK) return flow;
        block.frame = s->frame;
        block.number = s->blockNumber;
        NoteBlock(s, block, block.judgement.kind == wdfgst::BlockKind::kTruncated);
    }
    const bool fLast = block.judgement.kind == wdfgst::BlockKind::kTruncated;
    Advance(s, block);
    const GstFlowReturn flow = PushBlock(self, &block);
    if (flow == GST_FLOW_OK && fLast) return GST_FLOW_EOS;
    return flow;
}

void PauseOnFlow(WdfParse *self, GstFlowReturn flow) {
    ParseState *s = self->state;
    GST_DEBUG_OBJECT(self, "pausing: %s", gst_flow_get_name(flow));
    gst_pad_pause_task(self->sinkpad);
    if (flow == GST_FLOW_FLUSHING) return;
    if (flow == GST_FLOW_EOS) {
        // A file without blocks still tells downstream what it holds.
        if (s->haveHeader) SendHeaderEvents(self);
        if (s->segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
            const gint64 stop = GST_CLOCK_TIME_IS_VALID(s->segment.stop)
                                    ? static_cast<gint64>(s->segment.stop)
                                    : static_cast<gint64>(TimeOfFrame(s->frame, s->format));
            GstMessage *message = gst_message_new_segment_done(GST_OBJECT_CAST(self), GST_FORMAT_TIME, stop);
            GstEvent *event = gst_event_new_segment_done(GST_FORMAT_TIME, stop);
            if (s->seekSeqnum != GST_SEQNUM_INVALID) {
                gst_message_set_seqnum(message, s->seekSeqnum);
                gst_event_set_seqnum(event, s->seekSeqnum);
            }
            gst_element_post_message(GST_ELEMENT_CAST(self), message);
            gst_pad_push_event(self->srcpad, event);
            return;
        }
    } else if ((flow == GST_FLOW_NOT_LINKED || flow < GST_FLOW_EOS) && !s->errorPosted) {
        GST_ELEMENT_FLOW_ERROR(self, flow);
    }
    GstEvent *eos = gst_event_new_eos();
    if (s->seekSeqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(eos, s->seekSeqnum);
    gst_pad_push_event(self->srcpad, eos);
}

void LoopPull(gpointer data) {
    auto *self = WDF_PARSE(data);
    ParseState *s = self->state;
    GstFlowReturn flow = GST_FLOW_OK;
    if (!s->haveHeader) flow = ReadHeaderPull(self);
    if (flow == GST_FLOW_OK) flow = StreamOneBlockPull(self);
    if (flow != GST_FLOW_OK) PauseOnFlow(self, flow);
}

// ---- push mode --------------------------------------------------------------

GstFlowReturn PushFramed(WdfParse *self, FramedBlock *pBlock) {
    ParseState *s = self->state;
    Advance(s, *pBlock);
    if (s->skipBeforeFrame > 0) {
        if (pBlock->frame + pBlock->frames <= s->skipBeforeFrame) {
            gst_buffer_unref(pBlock->buffer);
            pBlock->buffer = nullptr;
            return GST_FLOW_OK;
        }
        // The block that holds the target of a seek beyond the index.
        AlignSegmentStart(&s->segment, pBlock->frame, s->skipBeforeFrame, s->format);
        s->skipBeforeFrame = 0;
    }
    return PushBlock(self, pBlock);
}

// Frames a block of the first `n` bytes of the adapter (all it holds of the
// block at the end of the stream).
GstFlowReturn FrameFromAdapter(WdfParse *self, gsize n, const guint8 *pbHeader) {
    ParseState *s = self->state;
    FramedBlock block;
    block.offset = s->adapterOffset;
    block.bytesInFile = n;
    block.buffer = gst_adapter_take_buffer(s->adapter, n);
    s->adapterOffset += n;
    block.judgement = wdfgst::JudgeBlock(pbHeader, n, s->format);
    block.frames = wdfgst::TimelineFrames(block.judgement, s->format);
    block.frame = s->frame;
    block.number = s->blockNumber;
    if (block.offset != s->offset) {
        // Upstream skipped or repeated bytes: the time line goes on, the
        // index keeps only what follows it.
        GST_WARNING_OBJECT(self, "block at %" G_GUINT64_FORMAT " where %" G_GUINT64_FORMAT " was expected", block.offset,
                           s->offset);
        s->discont = true;
    }
    {
        std::lock_guard<std::mutex> guard(s->lock);
        NoteBlock(s, block, block.judgement.kind == wdfgst::BlockKind::kTruncated);
    }
    return PushFramed(self, &block);
}

GstFlowReturn ProcessAdapter(WdfParse *self) {
    ParseState *s = self->state;
    if (!s->haveHeader) {
        if (gst_adapter_available(s->adapter) < wdfgst::kFileHeaderBytes) return GST_FLOW_OK;
        const guint8 *pbHeader = static_cast<const guint8 *>(gst_adapter_map(s->adapter, wdfgst::kFileHeaderBytes));
        const bool fTaken = TakeHeader(self, pbHeader, wdfgst::kFileHeaderBytes);
        gst_adapter_unmap(s->adapter);
        if (!fTaken) return GST_FLOW_ERROR;
        gst_adapter_flush(s->adapter, wdfgst::kFileHeaderBytes);
        s->adapterOffset += wdfgst::kFileHeaderBytes;
        s->offset = s->adapterOffset;
    }
    for (;;) {
        const gsize available = gst_adapter_available(s->adapter);
        if (available < wdfgst::kBlockHeaderBytes) return GST_FLOW_OK;
        guint8 abHeader[wdfgst::kBlockHeaderBytes];
        gst_adapter_copy(s->adapter, abHeader, 0, sizeof abHeader);
        const guint64 claimed = wdfgst::ClaimedBlockBytes(abHeader);
        // Memory grows only as the bytes arrive, whatever a header claims.
        if (available < claimed) return GST_FLOW_OK;
        const GstFlowReturn flow = FrameFromAdapter(self, static_cast<gsize>(claimed), abHeader);
        if (flow != GST_FLOW_OK) return flow;
    }
}

// At the end of a pushed stream: the bytes left are a block cut short.
GstFlowReturn DrainAdapter(WdfParse *self) {
    ParseState *s = self->state;
    if (!s->haveHeader) {
        const gsize available = gst_adapter_available(s->adapter);
        if (s->errorPosted) return GST_FLOW_ERROR;
        const guint8 *pb = available > 0 ? static_cast<const guint8 *>(gst_adapter_map(s->adapter, available)) : nullptr;
        TakeHeader(self, pb, available);
        if (pb != nullptr) gst_adapter_unmap(s->adapter);
        return GST_FLOW_ERROR;
    }
    const gsize available = gst_adapter_available(s->adapter);
    GstFlowReturn flow = GST_FLOW_OK;
    if (available > 0) {
        guint8 abHeader[wdfgst::kBlockHeaderBytes] = {};
        gst_adapter_copy(s->adapter, abHeader, 0, std::min<gsize>(available, sizeof abHeader));
        flow = FrameFromAdapter(self, available, abHeader);
    }
    bool fPost = false;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (!s->indexComplete && s->offset == s->indexedEnd) {
            s->indexComplete = true;
            fPost = true;
        }
    }
    // The duration is known now: applications that asked before may ask again.
    if (fPost) gst_element_post_message(GST_ELEMENT_CAST(self), gst_message_new_duration_changed(GST_OBJECT_CAST(self)));
    return flow;
}

GstFlowReturn Chain(GstPad *, GstObject *parent, GstBuffer *buffer) {
    auto *self = WDF_PARSE(parent);
    gst_adapter_push(self->state->adapter, buffer);
    return ProcessAdapter(self);
}

// Applies a seek sent upstream in bytes, now that its segment arrived.
void ApplyPushSeek(WdfParse *self) {
    ParseState *s = self->state;
    gst_adapter_clear(s->adapter);
    std::lock_guard<std::mutex> guard(s->lock);
    s->adapterOffset = s->pendingOffset;
    s->offset = s->pendingOffset;
    s->frame = s->pendingFrame;
    s->blockNumber = s->pendingBlock;
    s->segment = s->pendingSegment;
    s->segmentPending = true;
    s->discont = true;
    s->pushSeekPending = false;
}

gboolean SinkEvent(GstPad *pad, GstObject *parent, GstEvent *event) {
    auto *self = WDF_PARSE(parent);
    ParseState *s = self->state;
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_STREAM_START:
        case GST_EVENT_CAPS:
            // This element's own follow from the header.
            gst_event_unref(event);
            return TRUE;
        case GST_EVENT_SEGMENT: {
            const GstSegment *segment = nullptr;
            gst_event_parse_segment(event, &segment);
            if (segment->format == GST_FORMAT_BYTES) {
                const auto start = static_cast<guint64>(segment->start);
                if (s->pushSeekPending && start == s->pendingOffset) {
                    ApplyPushSeek(self);
                } else if (gst_adapter_available(s->adapter) == 0) {
                    s->adapterOffset = start;
                }
            }
            gst_event_unref(event);
            return TRUE;
        }
        case GST_EVENT_TAG: {
            GstTagList *tags = nullptr;
            gst_event_parse_tag(event, &tags);
            if (gst_tag_list_get_scope(tags) != GST_TAG_SCOPE_STREAM) break;
            // Stream tags go out with this element's own, after its caps
            // and segment.
            GstTagList *merged = gst_tag_list_merge(s->upstreamTags, tags, GST_TAG_MERGE_REPLACE);
            if (s->upstreamTags != nullptr) gst_tag_list_unref(s->upstreamTags);
            s->upstreamTags = merged;
            gst_event_unref(event);
            if (s->headerEventsSent && !s->segmentPending) PushTags(self);
            return TRUE;
        }
        case GST_EVENT_FLUSH_STOP:
            gst_adapter_clear(s->adapter);
            s->discont = true;
            break;
        case GST_EVENT_EOS: {
            const GstFlowReturn flow = DrainAdapter(self);
            if (flow == GST_FLOW_ERROR) {
                gst_event_unref(event);
                return FALSE;
            }
            if (!s->headerEventsSent && s->haveHeader) SendHeaderEvents(self);
            break;
        }
        default: break;
    }
    return gst_pad_event_default(pad, parent, event);
}

// ---- seeking ------------------------------------------------------------------

struct SeekRequest {
    gdouble rate;
    GstSeekFlags flags;
    GstSeekType startType, stopType;
    gint64 start, stop;
    guint32 seqnum;
};

bool ParseSeek(WdfParse *self, GstEvent *event, SeekRequest *pSeek) {
    ParseState *s = self->state;
    GstFormat format;
    gst_event_parse_seek(event, &pSeek->rate, &format, &pSeek->flags, &pSeek->startType, &pSeek->start,
                         &pSeek->stopType, &pSeek->stop);
    pSeek->seqnum = gst_event_get_seqnum(event);
    if (pSeek->rate <= 0.0 || !s->haveHeader) return false;
    if (format == GST_FORMAT_DEFAULT) {
        // Frames of the time line.
        if (pSeek->startType != GST_SEEK_TYPE_NONE && pSeek->start >= 0) {
            pSeek->start = static_cast<gint64>(TimeOfFrame(static_cast<guint64>(pSeek->start), s->format));
        }
        if (pSeek->stopType != GST_SEEK_TYPE_NONE && pSeek->stop >= 0) {
            pSeek->stop = static_cast<gint64>(TimeOfFrame(static_cast<guint64>(pSeek->stop), s->format));
        }
    } else if (format != GST_FORMAT_TIME) {
        return false;
    }
    return true;
}

// The segment a seek makes, and the frame where its audio starts.
bool SeekSegment(WdfParse *self, const SeekRequest &seek, GstSegment *pSegment, guint64 *pTarget) {
    ParseState *s = self->state;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        *pSegment = s->segment;
    }
    gboolean update = FALSE;
    if (!gst_segment_do_seek(pSegment, seek.rate, GST_FORMAT_TIME, seek.flags, seek.startType,
                             static_cast<guint64>(seek.start), seek.stopType, static_cast<guint64>(seek.stop), &update)) {
        return false;
    }
    *pTarget = GST_CLOCK_TIME_TO_FRAMES(pSegment->position, s->format.rate);
    return true;
}

gboolean SeekPull(WdfParse *self, GstEvent *event) {
    ParseState *s = self->state;
    SeekRequest seek{};
    if (!ParseSeek(self, event, &seek)) return FALSE;
    const bool fFlush = (seek.flags & GST_SEEK_FLAG_FLUSH) != 0;
    if (fFlush) {
        GstEvent *flushStart = gst_event_new_flush_start();
        gst_event_set_seqnum(flushStart, seek.seqnum);
        gst_pad_push_event(self->srcpad, gst_event_ref(flushStart));
        gst_pad_push_event(self->sinkpad, flushStart);
    } else {
        gst_pad_pause_task(self->sinkpad);
    }
    GST_PAD_STREAM_LOCK(self->sinkpad);
    if (fFlush) {
        GstEvent *flushStop = gst_event_new_flush_stop(TRUE);
        gst_event_set_seqnum(flushStop, seek.seqnum);
        gst_pad_push_event(self->sinkpad, flushStop);
    }
    GstSegment segment;
    guint64 target = 0;
    bool fDone = SeekSegment(self, seek, &segment, &target);
    if (fDone) {
        std::lock_guard<std::mutex> guard(s->lock);
        // The headers behind the index, up to the target, and no further.
        fDone = WalkIndexTo(self, target);
        if (fDone) {
            guint64 number = 0;
            if (FindBlock(s, target, &number)) {
                s->offset = s->index[number].offset;
                s->frame = s->index[number].frame;
                s->blockNumber = number;
                AlignSegmentStart(&segment, s->frame, target, s->format);
            } else {
                // At or past the end: nothing is left to play.
                s->offset = s->indexedEnd;
                s->frame = s->indexedFrames;
                s->blockNumber = s->index.size();
            }
            s->segment = segment;
            s->segmentPending = true;
            s->discont = true;
            s->seekSeqnum = seek.seqnum;
        }
    }
    if (fFlush) {
        GstEvent *flushStop = gst_event_new_flush_stop(TRUE);
        gst_event_set_seqnum(flushStop, seek.seqnum);
        gst_pad_push_event(self->srcpad, flushStop);
        // The flush took downstream's segment, also when the seek failed.
        std::lock_guard<std::mutex> guard(s->lock);
        s->segmentPending = true;
        s->discont = true;
    }
    if (fDone && (segment.flags & GST_SEGMENT_FLAG_SEGMENT)) {
        GstMessage *message =
            gst_message_new_segment_start(GST_OBJECT_CAST(self), GST_FORMAT_TIME, static_cast<gint64>(segment.position));
        gst_message_set_seqnum(message, seek.seqnum);
        gst_element_post_message(GST_ELEMENT_CAST(self), message);
    }
    gst_pad_start_task(self->sinkpad, LoopPull, self, nullptr);
    GST_PAD_STREAM_UNLOCK(self->sinkpad);
    return fDone;
}

gboolean SeekPush(WdfParse *self, GstEvent *event) {
    ParseState *s = self->state;
    // A source that seeks in time itself goes first.
    if (gst_pad_push_event(self->sinkpad, gst_event_ref(event))) return TRUE;
    SeekRequest seek{};
    GstSegment segment;
    guint64 target = 0;
    if (!ParseSeek(self, event, &seek) || !SeekSegment(self, seek, &segment, &target)) return FALSE;
    guint64 offset = 0;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        guint64 number = 0;
        if (FindBlock(s, target, &number)) {
            s->pendingOffset = s->index[number].offset;
            s->pendingFrame = s->index[number].frame;
            s->pendingBlock = number;
            s->skipBeforeFrame = 0;
            AlignSegmentStart(&segment, s->pendingFrame, target, s->format);
        } else {
            // Beyond what has been framed: on from the index's end, leaving
            // out the blocks before the target.
            s->pendingOffset = s->indexedEnd;
            s->pendingFrame = s->indexedFrames;
            s->pendingBlock = s->index.size();
            s->skipBeforeFrame = target;
        }
        s->pendingSegment = segment;
        s->pushSeekPending = true;
        s->seekSeqnum = seek.seqnum;
        offset = s->pendingOffset;
    }
    GstEvent *bytesSeek = gst_event_new_seek(seek.rate, GST_FORMAT_BYTES,
                                             static_cast<GstSeekFlags>(seek.flags & ~GST_SEEK_FLAG_SEGMENT),
                                             GST_SEEK_TYPE_SET, static_cast<gint64>(offset), GST_SEEK_TYPE_NONE, -1);
    gst_event_set_seqnum(bytesSeek, seek.seqnum);
    const gboolean fDone = gst_pad_push_event(self->sinkpad, bytesSeek);
    if (!fDone) {
        std::lock_guard<std::mutex> guard(s->lock);
        s->pushSeekPending = false;
        s->skipBeforeFrame = 0;
    }
    return fDone;
}

// ---- queries ------------------------------------------------------------------

// The time line's length in frames: in pull mode the headers left are
// walked; a pushed stream knows it only at its end.
bool DurationFrames(WdfParse *self, guint64 *pFrames) {
    ParseState *s = self->state;
    std::lock_guard<std::mutex> guard(s->lock);
    if (!s->haveHeader) return false;
    if (s->pullMode && !s->indexComplete && !WalkIndexTo(self, G_MAXUINT64)) return false;
    if (!s->indexComplete) return false;
    *pFrames = s->indexedFrames;
    return true;
}

bool ConvertFrames(const wdfgst::StreamFormat &format, GstFormat from, gint64 value, GstFormat to, gint64 *pOut) {
    if (from == to || value == -1) {
        *pOut = value;
        return true;
    }
    if (value < 0 || format.rate == 0) return false;
    const auto v = static_cast<guint64>(value);
    if (from == GST_FORMAT_DEFAULT && to == GST_FORMAT_TIME) {
        *pOut = static_cast<gint64>(GST_FRAMES_TO_CLOCK_TIME(v, format.rate));
        return true;
    }
    if (from == GST_FORMAT_TIME && to == GST_FORMAT_DEFAULT) {
        *pOut = static_cast<gint64>(GST_CLOCK_TIME_TO_FRAMES(v, format.rate));
        return true;
    }
    return false;
}

gboolean SrcQuery(GstPad *pad, GstObject *parent, GstQuery *query) {
    auto *self = WDF_PARSE(parent);
    ParseState *s = self->state;
    switch (GST_QUERY_TYPE(query)) {
        case GST_QUERY_DURATION: {
            GstFormat format;
            gst_query_parse_duration(query, &format, nullptr);
            if (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT) break;
            guint64 frames = 0;
            if (!DurationFrames(self, &frames)) return FALSE;
            gint64 value = 0;
            if (!ConvertFrames(s->format, GST_FORMAT_DEFAULT, static_cast<gint64>(frames), format, &value)) return FALSE;
            gst_query_set_duration(query, format, value);
            return TRUE;
        }
        case GST_QUERY_POSITION: {
            GstFormat format;
            gst_query_parse_position(query, &format, nullptr);
            if (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT) break;
            std::lock_guard<std::mutex> guard(s->lock);
            if (!s->haveHeader) return FALSE;
            gint64 value = 0;
            if (!ConvertFrames(s->format, GST_FORMAT_TIME, static_cast<gint64>(s->segment.position), format, &value)) {
                return FALSE;
            }
            gst_query_set_position(query, format, value);
            return TRUE;
        }
        case GST_QUERY_SEEKING: {
            GstFormat format;
            gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
            if (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT) {
                gst_query_set_seeking(query, format, FALSE, -1, -1);
                return TRUE;
            }
            bool fSeekable = false;
            gint64 duration = -1;
            {
                std::lock_guard<std::mutex> guard(s->lock);
                if (s->indexComplete) {
                    ConvertFrames(s->format, GST_FORMAT_DEFAULT, static_cast<gint64>(s->indexedFrames), format, &duration);
                }
                fSeekable = s->pullMode;
            }
            if (!fSeekable) {
                GstQuery *bytes = gst_query_new_seeking(GST_FORMAT_BYTES);
                gboolean fUpstream = FALSE;
                if (gst_pad_peer_query(self->sinkpad, bytes)) {
                    gst_query_parse_seeking(bytes, nullptr, &fUpstream, nullptr, nullptr);
                }
                gst_query_unref(bytes);
                fSeekable = fUpstream;
            }
            gst_query_set_seeking(query, format, fSeekable, 0, duration);
            return TRUE;
        }
        case GST_QUERY_CONVERT: {
            GstFormat from, to;
            gint64 value = 0, out = 0;
            gst_query_parse_convert(query, &from, &value, &to, nullptr);
            std::lock_guard<std::mutex> guard(s->lock);
            if (!s->haveHeader || !ConvertFrames(s->format, from, value, to, &out)) return FALSE;
            gst_query_set_convert(query, from, value, to, out);
            return TRUE;
        }
        default: break;
    }
    return gst_pad_query_default(pad, parent, query);
}

gboolean SrcEvent(GstPad *pad, GstObject *parent, GstEvent *event) {
    auto *self = WDF_PARSE(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
        const gboolean fDone = self->state->pullMode ? SeekPull(self, event) : SeekPush(self, event);
        gst_event_unref(event);
        return fDone;
    }
    return gst_pad_event_default(pad, parent, event);
}

// ---- activation -----------------------------------------------------------------

gboolean SinkActivate(GstPad *pad, GstObject *) {
    GstQuery *query = gst_query_new_scheduling();
    if (!gst_pad_peer_query(pad, query)) {
        gst_query_unref(query);
        return gst_pad_activate_mode(pad, GST_PAD_MODE_PUSH, TRUE);
    }
    const gboolean fPull = gst_query_has_scheduling_mode_with_flags(query, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
    gst_query_unref(query);
    return gst_pad_activate_mode(pad, fPull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

gboolean SinkActivateMode(GstPad *pad, GstObject *parent, GstPadMode mode, gboolean fActive) {
    auto *self = WDF_PARSE(parent);
    switch (mode) {
        case GST_PAD_MODE_PUSH:
            self->state->pullMode = false;
            return TRUE;
        case GST_PAD_MODE_PULL:
            if (fActive) {
                self->state->pullMode = true;
                return gst_pad_start_task(pad, LoopPull, self, nullptr);
            }
            return gst_pad_stop_task(pad);
        default: return FALSE;
    }
}

}  // namespace

static GstStateChangeReturn wdf_parse_change_state(GstElement *element, GstStateChange transition) {
    auto *self = WDF_PARSE(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        std::lock_guard<std::mutex> guard(self->state->lock);
        self->state->Reset();
    }
    const GstStateChangeReturn result = GST_ELEMENT_CLASS(wdf_parse_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        std::lock_guard<std::mutex> guard(self->state->lock);
        self->state->Reset();
    }
    return result;
}

static void wdf_parse_finalize(GObject *object) {
    auto *self = WDF_PARSE(object);
    self->state->Reset();
    g_object_unref(self->state->adapter);
    delete self->state;
    G_OBJECT_CLASS(wdf_parse_parent_class)->finalize(object);
}

static void wdf_parse_init(WdfParse *self) {
    self->state = new ParseState;
    self->state->adapter = gst_adapter_new();
    gst_segment_init(&self->state->segment, GST_FORMAT_TIME);
    gst_segment_init(&self->state->pendingSegment, GST_FORMAT_TIME);

    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_activate_function(self->sinkpad, SinkActivate);
    gst_pad_set_activatemode_function(self->sinkpad, SinkActivateMode);
    gst_pad_set_chain_function(self->sinkpad, Chain);
    gst_pad_set_event_function(self->sinkpad, SinkEvent);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_query_function(self->srcpad, SrcQuery);
    gst_pad_set_event_function(self->srcpad, SrcEvent);
    gst_pad_use_fixed_caps(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static void wdf_parse_class_init(WdfParseClass *klass) {
    GObjectClass *objectClass = G_OBJECT_CLASS(klass);
    GstElementClass *elementClass = GST_ELEMENT_CLASS(klass);
    objectClass->finalize = wdf_parse_finalize;
    elementClass->change_state = wdf_parse_change_state;
    gst_element_class_add_static_pad_template(elementClass, &sink_template);
    gst_element_class_add_static_pad_template(elementClass, &src_template);
    gst_element_class_set_static_metadata(
        elementClass, "WDF parser", "Codec/Parser/Audio",
        "Frames a WDF file into its blocks, each time-stamped from its header without decoding; answers "
        "duration, position and seeking queries exactly, from a seekable source or a stream",
        "wdf project");
    GST_DEBUG_CATEGORY_INIT(wdf_parse_debug, "wdfparse", 0, "WDF parser");
}

gboolean wdf_gst_register_parse(GstPlugin *plugin) {
    return gst_element_register(plugin, "wdfparse", GST_RANK_PRIMARY + 1, WDF_TYPE_PARSE);
}
