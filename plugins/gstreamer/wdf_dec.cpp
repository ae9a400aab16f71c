// wdfdec: decodes the framed blocks of wdfparse to PCM by the read path's
// rules. A block that reads skip (rejected, or cut short by the end of the
// file) keeps its place in the time line with silence of its bounded gap
// length, and is named in a warning; the stream goes on.
#include <algorithm>
#include <cstring>

#include <gst/audio/audio.h>
#include <gst/audio/gstaudiodecoder.h>
#include <gst/gst.h>

#include "wdf_blocks.h"
#include "wdf_elements.h"

GST_DEBUG_CATEGORY_STATIC(wdf_dec_debug);
#define GST_CAT_DEFAULT wdf_dec_debug

namespace {

// Silence goes out in pieces of at most this many bytes, so a gap of any
// length costs no more memory than that.
constexpr gsize kSilencePiece = 1024 * 1024;

struct DecState {
    wdfgst::StreamFormat format;
    bool haveFormat = false;
    guint64 blocksSeen = 0;  // stands in for the block number of a buffer without the parser's meta
};

const char *KindName(wdfgst::BlockKind kind) {
    return kind == wdfgst::BlockKind::kTruncated ? "truncated" : "rejected";
}

}  // namespace

#define WDF_TYPE_DEC (wdf_dec_get_type())
G_DECLARE_FINAL_TYPE(WdfDec, wdf_dec, WDF, DEC, GstAudioDecoder)

struct _WdfDec {
    GstAudioDecoder parent;
    DecState *state;
};

G_DEFINE_TYPE(WdfDec, wdf_dec, GST_TYPE_AUDIO_DECODER)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(WDF_GST_MEDIA_TYPE ", framed = (boolean) true, rate = (int) [ 1, MAX ], "
                                       "channels = (int) [ 1, 2 ], width = (int) { 8, 16 }"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { S16LE, U8 }, layout = (string) interleaved, "
                    "rate = (int) [ 1, MAX ], channels = (int) [ 1, 2 ]"));

namespace {

gboolean Start(GstAudioDecoder *decoder) {
    auto *self = WDF_DEC(decoder);
    *self->state = DecState{};
    return TRUE;
}

gboolean SetFormat(GstAudioDecoder *decoder, GstCaps *caps) {
    auto *self = WDF_DEC(decoder);
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    gint rate = 0, channels = 0, width = 0;
    if (!gst_structure_get_int(structure, "rate", &rate) || !gst_structure_get_int(structure, "channels", &channels) ||
        !gst_structure_get_int(structure, "width", &width) || rate <= 0 || (channels != 1 && channels != 2) ||
        (width != 8 && width != 16)) {
        GST_WARNING_OBJECT(self, "caps without a decodable format: %" GST_PTR_FORMAT, static_cast<void *>(caps));
        return FALSE;
    }
    wdfgst::StreamFormat &format = self->state->format;
    format.rate = static_cast<uint32_t>(rate);
    format.channels = static_cast<uint16_t>(channels);
    format.bits = static_cast<uint16_t>(width);
    self->state->haveFormat = true;

    GstAudioInfo info;
    gst_audio_info_init(&info);
    static const GstAudioChannelPosition kMono[] = {GST_AUDIO_CHANNEL_POSITION_MONO};
    static const GstAudioChannelPosition kStereo[] = {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
                                                      GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT};
    gst_audio_info_set_format(&info, width == 8 ? GST_AUDIO_FORMAT_U8 : GST_AUDIO_FORMAT_S16LE, rate, channels,
                              channels == 1 ? kMono : kStereo);
    if (!gst_audio_decoder_set_output_format(decoder, &info)) return FALSE;

    GstTagList *tags = gst_tag_list_new(GST_TAG_CONTAINER_FORMAT, WDF_GST_CONTAINER_NAME, GST_TAG_AUDIO_CODEC,
                                        WDF_GST_CODEC_NAME, nullptr);
    gst_audio_decoder_merge_tags(decoder, tags, GST_TAG_MERGE_REPLACE);
    gst_tag_list_unref(tags);
    return TRUE;
}

// The block's number in the file (from the parser's meta) and its offset.
void BlockPlace(WdfDec *self, GstBuffer *buffer, guint64 *pNumber, guint64 *pOffset) {
    *pNumber = self->state->blocksSeen;
    GstCustomMeta *meta = gst_buffer_get_custom_meta(buffer, WDF_GST_BLOCK_META);
    guint64 number = 0;
    if (meta != nullptr && gst_structure_get_uint64(gst_custom_meta_get_structure(meta), "index", &number)) {
        *pNumber = number;
    }
    *pOffset = GST_BUFFER_OFFSET(buffer);
}

// Silence of gapBytes in the skipped block's place, in pieces; the input
// frame is finished with the last.
GstFlowReturn FinishWithSilence(GstAudioDecoder *decoder, const wdfgst::StreamFormat &format, guint64 gapBytes) {
    if (gapBytes == 0) return gst_audio_decoder_finish_frame(decoder, nullptr, 1);
    const gsize frameBytes = format.FrameBytes();
    const gsize piece = kSilencePiece - kSilencePiece % frameBytes;
    const int fill = format.bits == 8 ? 0x80 : 0;
    while (gapBytes > 0) {
        const gsize n = static_cast<gsize>(std::min<guint64>(gapBytes, piece));
        GstBuffer *silence = gst_buffer_new_allocate(nullptr, n, nullptr);
        if (silence == nullptr) return GST_FLOW_ERROR;
        gst_buffer_memset(silence, 0, static_cast<guint8>(fill), n);
        gapBytes -= n;
        if (gapBytes == 0) return gst_audio_decoder_finish_frame(decoder, silence, 1);
        const GstFlowReturn flow = gst_audio_decoder_finish_subframe(decoder, silence);
        if (flow != GST_FLOW_OK) return flow;
    }
    return GST_FLOW_OK;
}

GstFlowReturn HandleFrame(GstAudioDecoder *decoder, GstBuffer *buffer) {
    auto *self = WDF_DEC(decoder);
    DecState *s = self->state;
    // Every block decodes on its own: there is nothing to drain.
    if (buffer == nullptr) return GST_FLOW_OK;
    if (!s->haveFormat) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("No stream format before the first block"), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("Cannot read a block"), (nullptr));
        return GST_FLOW_ERROR;
    }
    void *pPcm = nullptr;
    size_t pcmBytes = 0;
    wdfgst::BlockJudgement judgement;
    const wdfgst::DecodeResult result = wdfgst::DecodeBlock(map.data, map.size, s->format, &pPcm, &pcmBytes, &judgement);
    gst_buffer_unmap(buffer, &map);
    guint64 number = 0, offset = 0;
    BlockPlace(self, buffer, &number, &offset);
    s->blocksSeen = number + 1;

    switch (result) {
        case wdfgst::DecodeResult::kPcm: {
            if (pcmBytes == 0) return gst_audio_decoder_finish_frame(decoder, nullptr, 1);
            // The decoder's own memory goes downstream as it is.
            GstBuffer *pcm = gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), pPcm, pcmBytes, 0, pcmBytes,
                                                         pPcm, wdfgst::FreeBlockPcm);
            return gst_audio_decoder_finish_frame(decoder, pcm, 1);
        }
        case wdfgst::DecodeResult::kNoMemory:
            GST_ELEMENT_ERROR(self, RESOURCE, FAILED,
                              ("No memory to decode block %" G_GUINT64_FORMAT " at offset %" G_GUINT64_FORMAT, number,
                               offset),
                              (nullptr));
            return GST_FLOW_ERROR;
        case wdfgst::DecodeResult::kNothing: break;
    }
    if (judgement.kind == wdfgst::BlockKind::kEmpty) return gst_audio_decoder_finish_frame(decoder, nullptr, 1);
    const guint64 gapFrames = judgement.gapBytes / s->format.FrameBytes();
    GST_ELEMENT_WARNING(self, STREAM, DECODE,
                        ("Block %" G_GUINT64_FORMAT " at offset %" G_GUINT64_FORMAT " is %s: %s; %" G_GUINT64_FORMAT
                         " frames of silence keep its place",
                         number, offset, KindName(judgement.kind), judgement.why, gapFrames),
                        (nullptr));
    return FinishWithSilence(decoder, s->format, judgement.gapBytes);
}

}  // namespace

namespace {

gboolean SinkEvent(GstAudioDecoder *decoder, GstEvent *event) {
    // A file without blocks still has a format: downstream learns it
    // before the end, as from a file with blocks.
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && WDF_DEC(decoder)->state->haveFormat &&
        !gst_pad_has_current_caps(GST_AUDIO_DECODER_SRC_PAD(decoder))) {
        gst_audio_decoder_negotiate(decoder);
    }
    return GST_AUDIO_DECODER_CLASS(wdf_dec_parent_class)->sink_event(decoder, event);
}

}  // namespace

static void wdf_dec_finalize(GObject *object) {
    delete WDF_DEC(object)->state;
    G_OBJECT_CLASS(wdf_dec_parent_class)->finalize(object);
}

static void wdf_dec_init(WdfDec *self) {
    self->state = new DecState;
    // Blocks cannot be judged before the stream's width and channels are known.
    gst_audio_decoder_set_needs_format(GST_AUDIO_DECODER(self), TRUE);
    GST_PAD_SET_ACCEPT_TEMPLATE(GST_AUDIO_DECODER_SINK_PAD(self));
}

static void wdf_dec_class_init(WdfDecClass *klass) {
    GObjectClass *objectClass = G_OBJECT_CLASS(klass);
    GstElementClass *elementClass = GST_ELEMENT_CLASS(klass);
    GstAudioDecoderClass *decoderClass = GST_AUDIO_DECODER_CLASS(klass);
    objectClass->finalize = wdf_dec_finalize;
    decoderClass->start = Start;
    decoderClass->set_format = SetFormat;
    decoderClass->handle_frame = HandleFrame;
    decoderClass->sink_event = SinkEvent;
    gst_element_class_add_static_pad_template(elementClass, &sink_template);
    gst_element_class_add_static_pad_template(elementClass, &src_template);
    gst_element_class_set_static_metadata(
        elementClass, "WDF audio decoder", "Codec/Decoder/Audio",
        "Decodes the blocks of WDF files to 16-bit signed or 8-bit unsigned PCM; a damaged block keeps its "
        "place in the time line as silence, with a warning that names it",
        "wdf project");
    GST_DEBUG_CATEGORY_INIT(wdf_dec_debug, "wdfdec", 0, "WDF audio decoder");
}

gboolean wdf_gst_register_dec(GstPlugin *plugin) {
    return gst_element_register(plugin, "wdfdec", GST_RANK_PRIMARY, WDF_TYPE_DEC);
}
