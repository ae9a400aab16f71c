// The typefinder of WDF files: the 44-byte header, checked field by field as
// the IOProc's identification checks it, so that it never claims a plain
// WAVE file or another RIFF form, and with the highest probability, so that
// it wins over the weak guesses other typefinders make of these bytes.
#include "wdf_blocks.h"
#include "wdf_elements.h"

namespace {

void FindWdf(GstTypeFind *find, gpointer) {
    const guint8 *pbHeader = gst_type_find_peek(find, 0, wdfgst::kFileHeaderBytes);
    if (pbHeader == nullptr) return;
    wdfgst::StreamFormat format;
    if (!wdfgst::ReadFileHeader(pbHeader, wdfgst::kFileHeaderBytes, &format)) return;
    GstCaps *caps = gst_caps_new_simple(WDF_GST_MEDIA_TYPE, "channels", G_TYPE_INT, static_cast<gint>(format.channels),
                                        "width", G_TYPE_INT, static_cast<gint>(format.bits), nullptr);
    // A rate no caps field holds is left out; the parser refuses the file.
    if (format.rate <= G_MAXINT) {
        gst_caps_set_simple(caps, "rate", G_TYPE_INT, static_cast<gint>(format.rate), nullptr);
    }
    gst_type_find_suggest(find, GST_TYPE_FIND_MAXIMUM, caps);
    gst_caps_unref(caps);
}

}  // namespace

gboolean wdf_gst_register_typefind(GstPlugin *plugin) {
    GstCaps *caps = gst_caps_new_empty_simple(WDF_GST_MEDIA_TYPE);
    const gboolean fDone =
        gst_type_find_register(plugin, WDF_GST_MEDIA_TYPE, GST_RANK_PRIMARY, FindWdf, "wdf", caps, nullptr, nullptr);
    gst_caps_unref(caps);
    return fDone;
}
