// The plugin libgstwdf.so: the typefinder, wdfparse, wdfdec and wdfenc.
#include "wdf_elements.h"

#ifndef WDF_GST_VERSION
#error "the build gives the project's version"
#endif

namespace {

gboolean PluginInit(GstPlugin *plugin) { return wdf_gst_register_features(plugin); }

}  // namespace

// The name is looked up first, so a repeated call leaves the earlier registration as it stands.
void wdf_gst_register_block_meta(void) {
    if (gst_meta_get_info(WDF_GST_BLOCK_META) != nullptr) return;
    // The list ends at its first null, so this one holds no tags and ties the meta to no property
    // of a buffer.
    const gchar *tags[] = {nullptr};
    gst_meta_register_custom(WDF_GST_BLOCK_META, tags, nullptr, nullptr, nullptr);
}

gboolean wdf_gst_register_features(GstPlugin *plugin) {
    wdf_gst_register_block_meta();
    // The chain stops at the first registration that fails, and its FALSE becomes the result of
    // PluginInit.
    return wdf_gst_register_typefind(plugin) && wdf_gst_register_parse(plugin) && wdf_gst_register_dec(plugin) &&
           wdf_gst_register_enc(plugin);
}

gboolean wdf_gst_register_static(void) {
    // Already there: loaded from a file or registered before.
    GstPlugin *existing = gst_registry_find_plugin(gst_registry_get(), "wdf");
    if (existing != nullptr) {
        // The lookup returned a reference of its own, which has to be given back.
        gst_object_unref(existing);
        return TRUE;
    }
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "wdf",
                                      "WDF compressed audio: typefinder, parser, decoder and encoder", PluginInit,
                                      WDF_GST_VERSION, GST_LICENSE_UNKNOWN, "wdf", "wdf", "Unknown package origin");
}

#ifndef WDF_GST_STATIC_ONLY
// The loadable library uses the same PluginInit as the static registration, so both register the
// same features.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, wdf,
                  "WDF compressed audio: typefinder, parser, decoder and encoder", PluginInit, WDF_GST_VERSION,
                  GST_LICENSE_UNKNOWN, "wdf", "Unknown package origin")
#endif
