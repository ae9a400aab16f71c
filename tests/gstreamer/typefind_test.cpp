// The typefinder claims WDF files, with their format in the caps, at the
// highest probability, and leaves plain WAVE files and other RIFF forms
// alone.
#include <gst/base/gsttypefindhelper.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>

#include "gst_support.h"

namespace wdfgsttest {
namespace {

// The caps the typefinders give, and with what probability.
std::string TypeOf(const Bytes &bytes, GstTypeFindProbability *pProbability, GstCaps **ppCaps = nullptr) {
    *pProbability = GST_TYPE_FIND_NONE;
    // The helper returns a reference that this function owns, or null when no typefinder
    // recognises the bytes.
    GstCaps *caps = gst_type_find_helper_for_data(nullptr, bytes.data(), bytes.size(), pProbability);
    if (caps == nullptr) return "";
    // Copied into a string first, because the name belongs to the caps, which may be released
    // below.
    std::string name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    // With ppCaps the reference passes to the caller, who must release it. When nothing is
    // recognised, ppCaps is left untouched.
    if (ppCaps != nullptr) {
        *ppCaps = caps;
    } else {
        gst_caps_unref(caps);
    }
    return name;
}

TEST(Typefind, ClaimsEveryWdfFileWithItsFormat) {
    std::vector<TestFile> files = SampleFiles();
    for (auto &list : {CleanTestFiles(), DamagedTestFiles()}) files.insert(files.end(), list.begin(), list.end());
    for (const TestFile &file : files) {
        SCOPED_TRACE(file.name);
        GstTypeFindProbability probability;
        GstCaps *caps = nullptr;
        // Fatal, because caps is set only when a type was found, and the checks below read from
        // it.
        ASSERT_EQ(TypeOf(file.bytes, &probability, &caps), "audio/x-wdf");
        EXPECT_EQ(probability, GST_TYPE_FIND_MAXIMUM);
        const GstStructure *s = gst_caps_get_structure(caps, 0);
        gint rate = 0, channels = 0, width = 0;
        EXPECT_TRUE(gst_structure_get_int(s, "rate", &rate));
        EXPECT_TRUE(gst_structure_get_int(s, "channels", &channels));
        EXPECT_TRUE(gst_structure_get_int(s, "width", &width));
        // The expected values come straight from the file's header, little-endian: the rate at
        // offset 24, the channels at 22, the bits per sample at 34.
        EXPECT_EQ(static_cast<uint32_t>(rate), wdftest::GetLe32At(file.bytes, 24));
        EXPECT_EQ(channels, wdftest::GetLe16At(file.bytes, 22));
        EXPECT_EQ(width, wdftest::GetLe16At(file.bytes, 34));
        gst_caps_unref(caps);
    }
}

TEST(Typefind, LeavesOtherRiffFilesAlone) {
    const Bytes wdf = CleanTestFiles()[3].bytes;
    // Copies the good file and overwrites four bytes, so each such row differs from a WDF file in
    // one tag only and shows that this tag is checked.
    auto with = [&](size_t at, const char *text) {
        Bytes b = wdf;
        std::memcpy(b.data() + at, text, 4);
        return b;
    };
    Bytes tag1 = wdf;
    // The format tag is the little-endian 16-bit value at offset 20, so bytes 1 and 0 make it 1.
    tag1[20] = 1;
    tag1[21] = 0;
    const struct {
        const char *name;
        Bytes bytes;
    } rows[] = {
        {"a plain WAVE file", MakeWav(2, 44100, 16, wdftest::MakePcm(16, 2, 8192, 3))},
        {"form AVI", with(8, "AVI ")},
        {"form RMID", with(8, "RMID")},
        {"format tag 1 (PCM)", tag1},
        {"no fmt chunk at 12", with(12, "fmt_")},
        {"no data chunk at 36", with(36, "fact")},
        {"big-endian RIFX", with(0, "RIFX")},
        {"43 bytes of a header", Bytes(wdf.begin(), wdf.begin() + 43)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        GstTypeFindProbability probability;
        // Another typefinder may claim these bytes, so the test asks only that the answer is not
        // WDF. The 43-byte row is one byte short of the 44-byte header.
        EXPECT_NE(TypeOf(row.bytes, &probability), "audio/x-wdf");
    }
}

TEST(HostTypefind, NamesWdfFilesAndOnlyThem) {
    const std::string missing = MissingPrograms({"gst-typefind-1.0"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const char *name : {"tones", "melody8"}) {
        const std::string wdf = std::string(WDF_SOURCE_DIR) + "/samples/" + name + ".wdf";
        const HostRun run = RunGstProgram({"gst-typefind-1.0", wdf});
        EXPECT_EQ(run.status, 0) << run.err;
        // The program prints the path, a dash and the caps; matching them together ties the type
        // to this file.
        EXPECT_NE(run.out.find(wdf + " - audio/x-wdf"), std::string::npos) << run.out;
        const HostRun wav = RunGstProgram({"gst-typefind-1.0", std::string(WDF_SOURCE_DIR) + "/samples/" + name + ".wav"});
        EXPECT_EQ(wav.out.find("audio/x-wdf"), std::string::npos) << wav.out;
    }
}

}  // namespace
}  // namespace wdfgsttest
