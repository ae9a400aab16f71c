// Path splitting: the forms of path the splitter knows, the host's "/"
// forms, double-byte characters of the process code page, and a check
// against a model that finds the parts directly from the separators and
// dots rather than through the scanner's states.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "oskernel.h"
#include "path_split.h"
#include "split_helpers.h"

namespace wdftest {
namespace {

struct SplitCase {
    const char *pszLabel;
    ULONG ulCodePage;
    const char *pszPath;  // "{hh..}" stands for raw bytes
    const char *pszDrive;
    const char *pszDir;
    const char *pszName;
    const char *pszExt;
};

const SplitCase kSplitCases[] = {
    // The path forms of the platform.
    {"drive_dir_file", 1208, "C:\\dir\\sub\\file.ext", "C:", "\\dir\\sub\\", "file", ".ext"},
    {"relative_dir", 1208, "dir\\file.ext", "dir", "\\", "file", ".ext"},
    {"unc_share", 1208, "\\\\server\\share\\dir\\file.ext", "\\\\server\\", "\\share\\dir\\", "file", ".ext"},
    {"one_leading_backslash", 1208, "\\top\\dir\\file.ext", "\\top\\", "\\dir\\", "file", ".ext"},
    {"no_backslash_two_dots", 1208, "file.tar.gz", "", "", "file.tar", ".gz"},
    {"drive_without_backslash", 1208, "C:file.ext", "", "", "C:file", ".ext"},
    {"dot_only_in_directory", 1208, "C:\\my.dir\\file", "C:", "\\my.dir\\", "file", ""},
    {"ends_with_separator", 1208, "C:\\dir\\", "C:", "\\dir\\", "", ""},
    // Edges of the same forms.
    {"empty", 1208, "", "", "", "", ""},
    {"drive_root_only", 1208, "C:\\", "C:", "\\", "", ""},
    {"several_dots_last_wins", 1208, "C:\\a.b.c", "C:", "\\", "a.b", ".c"},
    {"dot_file", 1208, "C:\\dir\\.hidden", "C:", "\\dir\\", "", ".hidden"},
    {"trailing_dot", 1208, "C:\\dir\\file.", "C:", "\\dir\\", "file", "."},
    {"leading_separator_is_drive_part", 1208, "\\file.ext\\x", "\\file.ext\\", "\\", "x", ""},
    {"root_dir_only", 1208, "\\top\\", "\\top\\", "\\", "", ""},
    {"unc_server_share", 1208, "\\\\server\\share", "\\\\server\\", "\\", "share", ""},
    {"three_leading_backslashes", 1208, "\\\\\\x.y", "\\\\\\", "\\", "x", ".y"},
    {"no_extension_no_separator", 1208, "SOUND", "", "", "SOUND", ""},
    // A scan that ends in Share keeps the whole path as base name.
    {"share_end_root_relative", 1208, "\\sound.wdf", "", "", "\\sound", ".wdf"},
    {"share_end_unc_server_only", 1208, "\\\\server", "", "", "\\\\server", ""},
    {"share_end_unc_with_dot", 1208, "\\\\srv.x", "", "", "\\\\srv", ".x"},
    {"share_end_single_backslash", 1208, "\\", "", "", "\\", ""},
    {"share_end_double_backslash", 1208, "\\\\", "", "", "\\\\", ""},
    // Host names: "/" separates too, directories hold dots, UTF-8 text.
    {"host_absolute", 1208, "/data/set.v2/SOUND.WDF", "/data/", "/set.v2/", "SOUND", ".WDF"},
    {"host_absolute_no_ext", 1208, "/data/set.v2/sound", "/data/", "/set.v2/", "sound", ""},
    {"host_relative", 1208, "relative/sound.wav", "relative", "/", "sound", ".wav"},
    {"host_parent_dirs", 1208, "../x/a.b", "..", "/x/", "a", ".b"},
    {"host_root_file", 1208, "/sound.wdf", "", "", "/sound", ".wdf"},
    {"host_double_slash", 1208, "//host/share/f.x", "//host/", "/share/", "f", ".x"},
    {"host_mixed_separators", 1208, "C:/dir\\f.x", "C:", "/dir\\", "f", ".x"},
    {"host_cyrillic", 1208, "/music/\xD0\xBF\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.wdf", "/music/", "/",
     "\xD0\xBF\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F", ".wdf"},
    {"host_hiragana", 1208, "/music/{E38182}.wdf", "/music/", "/", "{E38182}", ".wdf"},
    // Double-byte characters (code page 932): a trail byte 0x5C or 0x2E
    // does not split; 0x9F and the bytes just outside the ranges are
    // single-byte characters.
    {"dbcs_trail_backslash", 932, "C:\\dir\\{835C}file.ext", "C:", "\\dir\\", "{835C}file", ".ext"},
    {"dbcs_trail_dot", 932, "C:\\{812E}wdf", "C:", "\\", "{812E}wdf", ""},
    {"dbcs_trail_in_directory", 932, "C:\\{955C}\\f.e", "C:", "\\{955C}\\", "f", ".e"},
    {"dbcs_lead_0x80", 932, "C:\\a{805C}b.e", "C:", "\\", "a{805C}b", ".e"},
    {"dbcs_lead_0x9E", 932, "C:\\a{9E5C}b.e", "C:", "\\", "a{9E5C}b", ".e"},
    {"dbcs_lead_0xE0", 932, "C:\\a{E05C}b.e", "C:", "\\", "a{E05C}b", ".e"},
    {"dbcs_lead_0xFC", 932, "C:\\a{FC5C}b.e", "C:", "\\", "a{FC5C}b", ".e"},
    {"dbcs_single_0x7F", 932, "C:\\a{7F5C}b.e", "C:", "\\a{7F5C}", "b", ".e"},
    {"dbcs_single_0x9F", 932, "C:\\a{9F5C}b.e", "C:", "\\a{9F5C}", "b", ".e"},
    {"dbcs_single_0xDF", 932, "C:\\a{DF5C}b.e", "C:", "\\a{DF5C}", "b", ".e"},
    {"dbcs_single_0xFD", 932, "C:\\a{FD5C}b.e", "C:", "\\a{FD5C}", "b", ".e"},
    {"dbcs_pair_of_pairs", 932, "C:\\{815C815C}.e", "C:", "\\", "{815C815C}", ".e"},
    {"dbcs_trail_is_lead_value", 932, "C:\\{8181}\\f.e", "C:", "\\{8181}\\", "f", ".e"},
    {"dbcs_lead_at_end", 932, "C:\\dir\\file{83}", "C:", "\\dir\\", "file{83}", ""},
    {"dbcs_lead_before_dot_at_end", 932, "C:\\x{83}.", "C:", "\\", "x{83}.", ""},
    {"dbcs_not_seen_in_drive", 932, "{835C}dir\\f.e", "{83}", "\\dir\\", "f", ".e"},
    {"dbcs_not_seen_in_share", 932, "\\\\srv{83}\\share\\f.e", "\\\\srv{83}\\", "\\share\\", "f", ".e"},
    {"dbcs_seen_in_rescan", 932, "a{812E}b.c", "", "", "a{812E}b", ".c"},
    {"dbcs_utf8_hiragana_loses_dot", 932, "/music/{E38182}.wdf", "/music/", "/", "{E38182}.wdf", ""},
    // The same bytes in code pages without double-byte characters.
    {"sbcs_1208_backslash_after_0x83", 1208, "C:\\dir\\{835C}file.ext", "C:", "\\dir\\{835C}", "file",
     ".ext"},
    {"sbcs_437_backslash_after_0x83", 437, "C:\\dir\\{835C}file.ext", "C:", "\\dir\\{835C}", "file",
     ".ext"},
    {"sbcs_1208_dot_after_0x81", 1208, "C:\\{812E}wdf", "C:", "\\", "{81}", ".wdf"},
};

TEST(PathSplit, FormsOfPath) {
    for (const SplitCase &c : kSplitCases) {
        SCOPED_TRACE(c.pszLabel);
        CodePageGuard codePage(c.ulCodePage);
        const std::string path = ExpandBytes(c.pszPath);
        const SplitParts got = SplitWithExactBuffers(path);
        EXPECT_EQ(Printable(got.drive), Printable(ExpandBytes(c.pszDrive)));
        EXPECT_EQ(Printable(got.dir), Printable(ExpandBytes(c.pszDir)));
        EXPECT_EQ(Printable(got.name), Printable(ExpandBytes(c.pszName)));
        EXPECT_EQ(Printable(got.ext), Printable(ExpandBytes(c.pszExt)));
        EXPECT_EQ(got.ulResult, 0u);
    }
}

// Outputs that held text from an earlier call are all rewritten.
TEST(PathSplit, ReusedBuffersAreOverwritten) {
    const std::string stale = "XXXXXXXXXXXXXXXXXXXXXXXX";
    for (const char *pszPath : {"", "file", "C:\\dir\\", "\\\\server"}) {
        SCOPED_TRACE(pszPath);
        std::string drive = stale, dir = stale, name = stale, ext = stale;
        WdfSplitPath(pszPath, drive.data(), dir.data(), name.data(), ext.data());
        const SplitParts fresh = SplitWithExactBuffers(pszPath);
        EXPECT_EQ(std::string(drive.c_str()), fresh.drive);
        EXPECT_EQ(std::string(dir.c_str()), fresh.dir);
        EXPECT_EQ(std::string(name.c_str()), fresh.name);
        EXPECT_EQ(std::string(ext.c_str()), fresh.ext);
    }
}

// Paths far beyond 259 bytes fit buffers of their own length.
TEST(PathSplit, LongPathsStayWithinBuffers) {
    for (size_t cbComponent : {200u, 259u, 260u, 1000u, 5000u}) {
        SCOPED_TRACE(cbComponent);
        const std::string component(cbComponent, 'd');
        const std::string path = "/" + component + "/" + component + ".v2/" + component + ".wdf";
        const SplitParts got = SplitWithExactBuffers(path);
        EXPECT_EQ(got.drive, "/" + component + "/");
        EXPECT_EQ(got.dir, "/" + component + ".v2/");
        EXPECT_EQ(got.name, component);
        EXPECT_EQ(got.ext, ".wdf");
    }
}

// ---- model -------------------------------------------------------------

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsLead932(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x80 && b <= 0x9E) || (b >= 0xE0 && b <= 0xFC);
}

// Last dot of s[from..) that is not a trail byte and follows every
// separator there; npos when none.
size_t LastDotAfterLastSep(const std::string &s, size_t from, bool fDbcs, size_t *pLastSep) {
    size_t lastDot = std::string::npos;
    for (size_t i = from; i < s.size();) {
        if (fDbcs && IsLead932(s[i])) {
            i += 2;
            continue;
        }
        if (IsSep(s[i])) {
            *pLastSep = i;
            lastDot = std::string::npos;
        } else if (s[i] == '.') {
            lastDot = i;
        }
        ++i;
    }
    return lastDot;
}

void SplitTail(const std::string &s, size_t from, size_t lastDot, SplitParts *pParts) {
    if (lastDot == std::string::npos) {
        pParts->name = s.substr(from);
    } else {
        pParts->name = s.substr(from, lastDot - from);
        pParts->ext = s.substr(lastDot);
    }
}

// The parts found directly: the drive is what precedes the
// first separator, or for a path that starts with one, what runs up to and
// including the second separator after the start (the second of a doubled
// pair counts as the first); a path with no such separator is base name and
// extension only. Double-byte characters count only behind the drive.
SplitParts ModelSplit(const std::string &s, bool fDbcs) {
    SplitParts parts;
    if (s.empty()) return parts;
    size_t cut = std::string::npos;
    bool fCutIncluded = false;
    if (IsSep(s[0])) {
        const size_t from = s.size() > 1 && IsSep(s[1]) ? 1 : 0;
        int count = 0;
        for (size_t i = from; i < s.size(); ++i) {
            if (IsSep(s[i]) && ++count == 2) {
                cut = i;
                break;
            }
        }
        fCutIncluded = true;
    } else {
        for (size_t i = 0; i < s.size(); ++i) {
            if (IsSep(s[i])) {
                cut = i;
                break;
            }
        }
    }
    if (cut == std::string::npos) {
        size_t lastSep = 0;
        SplitTail(s, 0, LastDotAfterLastSep(s, 0, fDbcs, &lastSep), &parts);
        return parts;
    }
    parts.drive = s.substr(0, fCutIncluded ? cut + 1 : cut);
    size_t lastSep = cut;
    const size_t lastDot = LastDotAfterLastSep(s, cut + 1, fDbcs, &lastSep);
    parts.dir = s.substr(cut, lastSep + 1 - cut);
    SplitTail(s, lastSep + 1, lastDot, &parts);
    return parts;
}

TEST(PathSplit, AgreesWithModelOnRandomPaths) {
    const unsigned kSeed = 20240611;
    std::printf("PathSplit model seed %u\n", kSeed);
    std::mt19937 rng(kSeed);
    const char kAlphabet[] = {'\\', '/', '.', 'a', 'Z', ':', ' ', '\x80', '\x83', '\x9E', '\x9F', '\xE0', '\xE3', '\xFC', '\xFD'};
    for (ULONG ulCodePage : {1208u, 932u}) {
        CodePageGuard codePage(ulCodePage);
        for (int iter = 0; iter < 20000; ++iter) {
            const size_t len = rng() % 24;
            std::string path;
            for (size_t i = 0; i < len; ++i) path += kAlphabet[rng() % sizeof kAlphabet];
            const SplitParts got = SplitWithExactBuffers(path);
            const SplitParts want = ModelSplit(path, ulCodePage == 932);
            if (got.drive != want.drive || got.dir != want.dir || got.name != want.name || got.ext != want.ext) {
                ADD_FAILURE() << "cp " << ulCodePage << " iteration " << iter << " path " << Printable(path)
                              << "\n got  " << Printable(got.drive) << " | " << Printable(got.dir) << " | "
                              << Printable(got.name) << " | " << Printable(got.ext) << "\n want "
                              << Printable(want.drive) << " | " << Printable(want.dir) << " | "
                              << Printable(want.name) << " | " << Printable(want.ext);
                return;
            }
        }
    }
}

}  // namespace
}  // namespace wdftest
