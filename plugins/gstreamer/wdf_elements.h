// wdf_elements.h - the features of the plugin, registered by the plugin's
// entry point or, in a program that links the elements, statically.
#ifndef WDF_GST_WDF_ELEMENTS_H
#define WDF_GST_WDF_ELEMENTS_H

#include <gst/gst.h>

// The media type of a WDF file, and of one framed block of it.
#define WDF_GST_MEDIA_TYPE "audio/x-wdf"
// Tags the elements give the stream.
#define WDF_GST_CONTAINER_NAME "WDF"
#define WDF_GST_CODEC_NAME "WDF 4-bit block code"

// The parser gives every block it frames a custom meta of this name whose
// structure holds the block's number in the file ("index", a guint64), so
// that the decoder can name a block it skips.
#define WDF_GST_BLOCK_META "WdfBlockMeta"
void wdf_gst_register_block_meta(void);

gboolean wdf_gst_register_typefind(GstPlugin *plugin);
gboolean wdf_gst_register_parse(GstPlugin *plugin);
gboolean wdf_gst_register_dec(GstPlugin *plugin);
gboolean wdf_gst_register_enc(GstPlugin *plugin);

// Every feature of the plugin.
gboolean wdf_gst_register_features(GstPlugin *plugin);

// Registers the plugin in the running process, as a program that links the
// elements does instead of loading libgstwdf.so. TRUE when it is there.
gboolean wdf_gst_register_static(void);

#endif
