// wdfenc: records PCM as a whole WDF file: the 44-byte header, then one
// block per block-bytes of PCM, made by the WDF IOProc's write path, so the
// file is byte for byte what `wdf encode` makes of the same PCM. The last
// block is padded by repeating the last frame up to a whole group, as the
// tool pads it. At the end the header is rewritten with the sizes of the
// blocks when downstream can seek; a stream that cannot keeps the header's
// first sizes, which readers take as notes.
#include <algorithm>
#include <cstring>

#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>
#include <gst/gst.h>

#include "wdf_blocks.h"
#include "wdf_elements.h"

// Turns a stream of raw PCM buffers into the bytes of a WDF file on the source pad. The caps event
// starts a recording in SetCaps, which must come before samples reach Chain. Chain gathers PCM in
// the adapter and hands it to RecordAndPush in pieces of a fixed size; the end-of-stream event
// runs Finish for the remainder. These steps share one EncState, whose dataBytes gives each block
// its file offset and the last header its size. The change from READY to PAUSED clears that state,
// so each run makes a new file.
GST_DEBUG_CATEGORY_STATIC(wdf_enc_debug);
#define GST_CAT_DEFAULT wdf_enc_debug

namespace {

// 4096 bytes are 1024 frames of 16-bit stereo or 4096 frames of 8-bit mono.
constexpr guint kDefaultBlockBytes = 4096;
constexpr guint kMaxBlockBytes = 16U * 1024 * 1024;

// GObject reserves property id 0, so PROP_0 only holds that place.
enum { PROP_0, PROP_QUALITY, PROP_BLOCK_BYTES };

// The C++ state of one encoder, kept apart from the GObject instance because GObject zeroes
// instance memory and runs no constructors. Only the two settings are touched by the property
// functions, hence only they need the lock.
struct EncState {
    // Settings (the object lock guards them); a recording takes them at its start.
    guint quality = 0;
    guint blockBytes = kDefaultBlockBytes;

    // Filled by BeginRecording. Its format and startHeader count only while recording is true.
    wdfgst::Recorder recorder;
    bool recording = false;
    // The block size copied from the setting when the recording starts, so a later property change
    // cannot alter the blocks of a running file.
    guint recordingBlockBytes = 0;
    guint frameBytes = 0;
    bool headerSent = false;
    guint64 dataBytes = 0;  // block bytes pushed behind the header
    // Owned; holds the PCM that does not yet fill a block.
    GstAdapter *adapter = nullptr;
};

}  // namespace

#define WDF_TYPE_ENC (wdf_enc_get_type())
G_DECLARE_FINAL_TYPE(WdfEnc, wdf_enc, WDF, ENC, GstElement)

struct _WdfEnc {
    // Must stay the first member: GObject casts between the instance and its parent type.
    GstElement parent;
    GstPad *sinkpad;
    GstPad *srcpad;
    EncState *state;
};

// Also defines wdf_enc_parent_class, through which change_state and finalize chain up.
G_DEFINE_TYPE(WdfEnc, wdf_enc, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { S16LE, U8 }, layout = (string) interleaved, "
                    "rate = (int) [ 1, MAX ], channels = (int) [ 1, 2 ]"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(WDF_GST_MEDIA_TYPE ", rate = (int) [ 1, MAX ], channels = (int) [ 1, 2 ], "
                                       "width = (int) { 8, 16 }"));

namespace {

// Takes ownership of the buffer, since gst_pad_push consumes it even when it fails. The offsets
// are positions in the file: a 44-byte header at 0 spans 0 to 44, and the first block starts at
// 44.
GstFlowReturn PushBytes(WdfEnc *self, GstBuffer *buffer, guint64 offset) {
    GST_BUFFER_OFFSET(buffer) = offset;
    GST_BUFFER_OFFSET_END(buffer) = offset + gst_buffer_get_size(buffer);
    return gst_pad_push(self->srcpad, buffer);
}

// Called from both Chain and Finish, so a recording that got caps but no samples still yields a
// header.
GstFlowReturn SendHeader(WdfEnc *self) {
    EncState *s = self->state;
    if (s->headerSent) return GST_FLOW_OK;
    // Set before the push, so a header that downstream refused is not sent a second time.
    s->headerSent = true;
    GstBuffer *header = gst_buffer_new_memdup(s->recorder.startHeader, wdfgst::kFileHeaderBytes);
    return PushBytes(self, header, 0);
}

// One block of n PCM bytes at pbPcm.
GstFlowReturn RecordAndPush(WdfEnc *self, const guint8 *pbPcm, gsize n) {
    EncState *s = self->state;
    const guint64 blockBytes = wdfgst::RecordedBlockBytes(n, s->recorder.bits);
    // Checked before anything is allocated or counted, so a block that would pass the limit leaves
    // dataBytes as it was. dataBytes is 64 bits wide, so the sum does not wrap.
    if (wdfgst::kFileHeaderBytes + s->dataBytes + blockBytes > wdfgst::kMaxFileBytes) {
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT,
                          ("The recording reached the 2147483647 bytes (2 GiB) that WDF readers take"),
                          ("%" G_GUINT64_FORMAT " bytes of blocks written", s->dataBytes));
        return GST_FLOW_ERROR;
    }
    GstBuffer *block = gst_buffer_new_allocate(nullptr, static_cast<gsize>(blockBytes), nullptr);
    GstMapInfo map;
    if (block == nullptr || !gst_buffer_map(block, &map, GST_MAP_WRITE)) {
        if (block != nullptr) gst_buffer_unref(block);
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("No memory for a block"), (nullptr));
        return GST_FLOW_ERROR;
    }
    const bool fRecorded = wdfgst::RecordBlock(s->recorder, pbPcm, n, map.data);
    // The mapping must end before the buffer is released or pushed, on success and on failure
    // alike.
    gst_buffer_unmap(block, &map);
    if (!fRecorded) {
        gst_buffer_unref(block);
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("The WDF IOProc did not record a block"),
                          ("%" G_GSIZE_FORMAT " bytes of PCM", n));
        return GST_FLOW_ERROR;
    }
    // The offset is taken before dataBytes grows: the first block lands right behind the header,
    // the second behind the first. The count rises before the push, so it includes a block that
    // downstream then refuses.
    const guint64 offset = wdfgst::kFileHeaderBytes + s->dataBytes;
    s->dataBytes += blockBytes;
    return PushBytes(self, block, offset);
}

// Starts the recording on the first caps and fixes its format. Output caps go out before the
// segment, the order GStreamer demands of sticky events, and both precede the header that
// SendHeader pushes later.
gboolean SetCaps(WdfEnc *self, GstCaps *caps) {
    EncState *s = self->state;
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, caps)) return FALSE;
    const auto bits = static_cast<guint16>(GST_AUDIO_INFO_WIDTH(&info));
    const auto channels = static_cast<guint16>(GST_AUDIO_INFO_CHANNELS(&info));
    const auto rate = static_cast<guint32>(GST_AUDIO_INFO_RATE(&info));
    if (s->recording) {
        // A file has one format: the same caps again are welcome, others not.
        if (bits == s->recorder.bits && channels == s->recorder.channels && rate == s->recorder.rate) return TRUE;
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("A WDF file holds one format; the input changed it"),
                          ("%" GST_PTR_FORMAT, static_cast<void *>(caps)));
        return FALSE;
    }
    // Both settings are read under one lock, so they belong together. The lock is released before
    // any error is posted, because posting takes the object lock itself and that lock is not
    // recursive.
    GST_OBJECT_LOCK(self);
    const guint quality = s->quality;
    s->recordingBlockBytes = s->blockBytes;
    GST_OBJECT_UNLOCK(self);
    if (!wdfgst::BeginRecording(&s->recorder, rate, channels, bits, quality)) {
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("The WDF IOProc refuses to record %u-bit audio of %u channels at %u Hz",
                                                 bits, channels, rate),
                          (nullptr));
        return FALSE;
    }
    s->recording = true;
    // Bytes of one frame over all channels: 4 for 16-bit stereo, 1 for 8-bit mono. Finish divides
    // by it.
    s->frameBytes = GST_AUDIO_INFO_BPF(&info);

    GstCaps *out = gst_caps_new_simple(WDF_GST_MEDIA_TYPE, "rate", G_TYPE_INT, static_cast<gint>(rate), "channels",
                                       G_TYPE_INT, static_cast<gint>(channels), "width", G_TYPE_INT,
                                       static_cast<gint>(bits), nullptr);
    const gboolean fSet = gst_pad_set_caps(self->srcpad, out);
    gst_caps_unref(out);
    if (!fSet) return FALSE;
    // The file is a byte stream from offset 0.
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    gst_pad_push_event(self->srcpad, gst_event_new_segment(&segment));
    return TRUE;
}

// Cuts the input into blocks whatever the sizes of the incoming buffers. With 4096-byte blocks,
// 10000 bytes make two blocks and leave 1808 in the adapter for the next call or for Finish. Until
// the adapter takes the buffer, each early return has to release it.
GstFlowReturn Chain(GstPad *, GstObject *parent, GstBuffer *buffer) {
    auto *self = WDF_ENC(parent);
    EncState *s = self->state;
    if (!s->recording) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("No audio format before the first samples"), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstFlowReturn flow = SendHeader(self);
    if (flow != GST_FLOW_OK) {
        gst_buffer_unref(buffer);
        return flow;
    }
    gst_adapter_push(s->adapter, buffer);
    // One write of block-bytes to one block, as the tool writes.
    const gsize blockBytes = s->recordingBlockBytes;
    while (flow == GST_FLOW_OK && gst_adapter_available(s->adapter) >= blockBytes) {
        const auto *pbPcm = static_cast<const guint8 *>(gst_adapter_map(s->adapter, blockBytes));
        flow = RecordAndPush(self, pbPcm, blockBytes);
        gst_adapter_unmap(s->adapter);
        // Flushed only after the unmap, as pbPcm points into the adapter's memory until then. A
        // block whose recording or push failed is dropped too and not tried again.
        gst_adapter_flush(s->adapter, blockBytes);
    }
    return flow;
}

// At the end: the last, padded block and, where the sink can seek, the
// header with the true sizes.
GstFlowReturn Finish(WdfEnc *self) {
    EncState *s = self->state;
    // Without caps there is no format to write a header for, so the end of stream passes on with
    // no output.
    if (!s->recording) return GST_FLOW_OK;
    GstFlowReturn flow = SendHeader(self);
    gsize left = gst_adapter_available(s->adapter);
    // Drops an incomplete frame at the end: of 1810 bytes in 4-byte frames, 1808 are kept. A
    // nonzero remainder therefore holds at least one whole frame for the padding to repeat.
    left -= left % s->frameBytes;
    if (flow == GST_FLOW_OK && left > 0) {
        // Repeat the last frame up to the next whole group, so that the
        // encoder leaves no sample out.
        const gsize group = wdfgst::GroupBytes(s->recorder.bits);
        // Rounds up to a multiple of the group: were a group 16 bytes, 20 bytes would become 32,
        // while 32 would stay 32 and get no padding.
        const gsize padded = (left + group - 1) / group * group;
        guint8 *pbPcm = static_cast<guint8 *>(g_malloc(padded));
        // Copied rather than mapped, because the padding needs room behind the PCM.
        gst_adapter_copy(s->adapter, pbPcm, 0, left);
        // Steps by whole frames, so the group size has to be a multiple of the frame size for the
        // last copy to end exactly at padded.
        for (gsize at = left; at < padded; at += s->frameBytes) {
            std::memcpy(pbPcm + at, pbPcm + left - s->frameBytes, s->frameBytes);
        }
        flow = RecordAndPush(self, pbPcm, padded);
        g_free(pbPcm);
    }
    gst_adapter_clear(s->adapter);
    if (flow != GST_FLOW_OK) return flow;

    GstQuery *query = gst_query_new_seeking(GST_FORMAT_BYTES);
    gboolean fSeekable = FALSE;
    // A query that nobody answers leaves fSeekable FALSE and counts as not seekable.
    if (gst_pad_peer_query(self->srcpad, query)) gst_query_parse_seeking(query, nullptr, &fSeekable, nullptr, nullptr);
    gst_query_unref(query);
    if (!fSeekable) {
        GST_INFO_OBJECT(self, "downstream cannot seek: the header keeps its first sizes");
        return GST_FLOW_OK;
    }
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    // A new byte segment from 0 makes a seekable sink such as filesink move its write position
    // back to the start, so the header pushed next overwrites the first one instead of landing
    // behind the last block.
    gst_pad_push_event(self->srcpad, gst_event_new_segment(&segment));
    guint8 abHeader[wdfgst::kFileHeaderBytes];
    wdfgst::RecordingHeader(s->recorder, s->dataBytes, abHeader);
    return PushBytes(self, gst_buffer_new_memdup(abHeader, sizeof abHeader), 0);
}

gboolean SinkEvent(GstPad *pad, GstObject *parent, GstEvent *event) {
    auto *self = WDF_ENC(parent);
    switch (GST_EVENT_TYPE(event)) {
        // The PCM caps stop here; SetCaps has sent the file's own caps downstream in their place.
        case GST_EVENT_CAPS: {
            GstCaps *caps = nullptr;
            gst_event_parse_caps(event, &caps);
            const gboolean fSet = SetCaps(self, caps);
            gst_event_unref(event);
            return fSet;
        }
        case GST_EVENT_SEGMENT:
            // The output is a byte stream with a segment of its own.
            gst_event_unref(event);
            return TRUE;
        case GST_EVENT_EOS:
            // Finish has to push its data before the event is forwarded, because a pad refuses
            // buffers after end of stream. If Finish fails, the event is not forwarded.
            if (Finish(self) != GST_FLOW_OK) {
                gst_event_unref(event);
                return FALSE;
            }
            break;
        case GST_EVENT_FLUSH_STOP: gst_adapter_clear(self->state->adapter); break;
        default: break;
    }
    return gst_pad_event_default(pad, parent, event);
}

}  // namespace

static GstStateChangeReturn wdf_enc_change_state(GstElement *element, GstStateChange transition) {
    auto *self = WDF_ENC(element);
    EncState *s = self->state;
    // Cleared before chaining up, because the parent class activates the pads in this transition
    // and data may arrive at once.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        s->recording = false;
        s->headerSent = false;
        s->dataBytes = 0;
        gst_adapter_clear(s->adapter);
    }
    const GstStateChangeReturn result = GST_ELEMENT_CLASS(wdf_enc_parent_class)->change_state(element, transition);
    // Cleared after chaining up: by then the parent has deactivated the pads, so Chain no longer
    // uses the adapter.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        s->recording = false;
        gst_adapter_clear(s->adapter);
    }
    return result;
}

static void wdf_enc_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    auto *self = WDF_ENC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_QUALITY: self->state->quality = g_value_get_uint(value); break;
        case PROP_BLOCK_BYTES: {
            const guint bytes = g_value_get_uint(value);
            // GObject has already held the value to the range in the property's spec, but a spec
            // cannot demand a multiple. For 100 the remainder is 4, so the old setting stays.
            // Multiples of 16 keep each block to whole frames of 1, 2 or 4 bytes.
            if (bytes % 16 == 0) {
                self->state->blockBytes = bytes;
            } else {
                g_warning("wdfenc: block-bytes must be a multiple of 16; %u is ignored", bytes);
            }
            break;
        }
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

// Reports the settings for the next recording, which may differ from those the running one took.
static void wdf_enc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    auto *self = WDF_ENC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_QUALITY: g_value_set_uint(value, self->state->quality); break;
        case PROP_BLOCK_BYTES: g_value_set_uint(value, self->state->blockBytes); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void wdf_enc_finalize(GObject *object) {
    auto *self = WDF_ENC(object);
    // The adapter goes first, since the only pointer to it lies in the state deleted next.
    g_object_unref(self->state->adapter);
    delete self->state;
    G_OBJECT_CLASS(wdf_enc_parent_class)->finalize(object);
}

static void wdf_enc_init(WdfEnc *self) {
    // Made before the pads, whose functions use the state and its adapter.
    self->state = new EncState;
    self->state->adapter = gst_adapter_new();
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, Chain);
    gst_pad_set_event_function(self->sinkpad, SinkEvent);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    // Once caps are set, the pad answers caps queries with exactly those, as the format is fixed
    // by the input and not negotiated with downstream.
    gst_pad_use_fixed_caps(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static void wdf_enc_class_init(WdfEncClass *klass) {
    GObjectClass *objectClass = G_OBJECT_CLASS(klass);
    GstElementClass *elementClass = GST_ELEMENT_CLASS(klass);
    objectClass->set_property = wdf_enc_set_property;
    objectClass->get_property = wdf_enc_get_property;
    objectClass->finalize = wdf_enc_finalize;
    elementClass->change_state = wdf_enc_change_state;

    // The ready-mutable flag tells applications to set this in READY or below; a value set later
    // is stored but waits for the next recording.
    g_object_class_install_property(
        objectClass, PROP_QUALITY,
        g_param_spec_uint("quality", "Quality",
                          "The encoder: 0 is the standard encoder; 1 takes each code nearest to its sample; 2 to 4 "
                          "search each block for the smallest squared error, looking further ahead at each level "
                          "(slower, smaller error). Every level makes blocks of the same sizes, which every "
                          "decoder reads",
                          0, wdfgst::kMaxEncoderLevel, 0,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));
    g_object_class_install_property(
        objectClass, PROP_BLOCK_BYTES,
        g_param_spec_uint("block-bytes", "Block bytes",
                          "Bytes of PCM in each block (a multiple of 16); the last block holds what is left, "
                          "padded by repeating the last frame",
                          16, kMaxBlockBytes, kDefaultBlockBytes,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));

    gst_element_class_add_static_pad_template(elementClass, &sink_template);
    gst_element_class_add_static_pad_template(elementClass, &src_template);
    gst_element_class_set_static_metadata(
        elementClass, "WDF encoder", "Codec/Encoder/Audio",
        "Records 16-bit signed or 8-bit unsigned PCM, mono or stereo, as a whole WDF file, block for block as "
        "wdf encode writes it; rewrites the header with the true sizes at the end when downstream can seek",
        "wdf project");
    GST_DEBUG_CATEGORY_INIT(wdf_enc_debug, "wdfenc", 0, "WDF encoder");
}

gboolean wdf_gst_register_enc(GstPlugin *plugin) {
    // Primary rank lets automatic element selection, such as encodebin's, consider this encoder.
    return gst_element_register(plugin, "wdfenc", GST_RANK_PRIMARY, WDF_TYPE_ENC);
}
