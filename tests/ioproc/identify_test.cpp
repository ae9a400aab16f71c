// Identification as the MMIO layer asks for it: by name (extension first,
// then the first 44 bytes) and through a file it already opened.
#include <filesystem>
#include <string>

#include "identify_fixture.h"

namespace wdftest {
namespace {

// Checks the answer of WdfIdentifyFile, 0 for a WDF file and -1 for anything else, along its two
// routes. By name, the extension is looked at first and the header after it; the table varies the
// storage, the code page, the form of the name and the contents. By handle, the name is ignored
// and the header is read from the start of the open file, which stays open. Further tests cover
// long and relative names, missing arguments and the same request sent through MMIOENTRY.
enum class Where { Host, Mem };

struct NameCase {
    const char *pszLabel;
    Where where;
    // Set for the identification alone; the file is made before the switch, and 1208 is restored
    // before it is removed.
    ULONG ulCodePage;
    const char *pszName;  // Host: below the test's folder; Mem: as it stands
    Content content;
    LONG lWant;
};

// In the code page rows, a lead byte takes the byte after it as its trail. Under 932, 0x81
// swallows the dot of "\x81.WDF", so no extension is left, while under 1208 and 437 the dot still
// counts. The bytes E3 81 82 2E pair up as E3 81 and 82 2E, which loses the dot again. In
// "x\x83\\.WDF" the backslash is a trail byte, but the dot after it stands alone, so the extension
// is found.
const NameCase kNameCases[] = {
    // Names of the platform's own form, as memory files.
    {"upper_wdf", Where::Mem, 1208, "C:\\SOUND.WDF", Content::Wdf, 0},
    {"lower_wdf", Where::Mem, 1208, "c:\\sound.wdf", Content::Wdf, 0},
    {"wav_holding_wdf", Where::Mem, 1208, "C:\\SOUND.WAV", Content::Wdf, 0},
    {"wav_holding_wave", Where::Mem, 1208, "C:\\SOUND.WAV", Content::RiffWave, -1},
    {"extension_wdx", Where::Mem, 1208, "C:\\SOUND.WDX", Content::Wdf, -1},
    {"no_extension", Where::Mem, 1208, "C:\\SOUND", Content::Wdf, -1},
    {"extension_wdf2", Where::Mem, 1208, "C:\\SOUND.WDF2", Content::Wdf, -1},
    {"extension_wd", Where::Mem, 1208, "C:\\SOUND.WD", Content::Wdf, -1},
    {"dot_in_directory_only", Where::Mem, 1208, "C:\\dir.wdf\\SOUND", Content::Wdf, -1},
    {"extension_is_whole_name", Where::Mem, 1208, "C:\\.wdf", Content::Wdf, 0},
    {"no_separator", Where::Mem, 1208, "sound.wdf", Content::Wdf, 0},
    {"root_relative", Where::Mem, 1208, "\\sound.wdf", Content::Wdf, 0},
    {"unc_server_only", Where::Mem, 1208, "\\\\sound.wdf", Content::Wdf, 0},
    {"mem_relative_slash", Where::Mem, 1208, "relative/sound.wav", Content::Wdf, 0},
    {"mem_missing", Where::Mem, 1208, "C:\\MISSING.WDF", Content::Absent, -1},
    // Headers: only the five identity fields count.
    {"header_only", Where::Mem, 1208, "C:\\EMPTY.WDF", Content::WdfHeaderOnly, 0},
    {"format_length_18", Where::Mem, 1208, "C:\\LEN18.WDF", Content::FormatLength18, 0},
    {"format_tag_1", Where::Mem, 1208, "C:\\TAG1.WDF", Content::FormatTag1, -1},
    {"form_wave", Where::Mem, 1208, "C:\\FORM.WDF", Content::WaveForm, -1},
    {"short_43", Where::Mem, 1208, "C:\\SHORT.WDF", Content::Short43, -1},
    {"empty_file", Where::Mem, 1208, "C:\\NOTHING.WDF", Content::Empty, -1},
    // Host files: "/" separates, directories hold dots, names are UTF-8.
    {"host_upper", Where::Host, 1208, "SOUND.WDF", Content::Wdf, 0},
    {"host_mixed_case", Where::Host, 1208, "Sound.WdF", Content::Wdf, 0},
    {"host_dotted_dir", Where::Host, 1208, "data/set.v2/SOUND.WDF", Content::Wdf, 0},
    {"host_dotted_dir_no_ext", Where::Host, 1208, "data/set.v2/sound", Content::Wdf, -1},
    {"host_dotted_dir_other_ext", Where::Host, 1208, "data/set.v2/sound.wdf.bak", Content::Wdf, -1},
    {"host_wav_wdf", Where::Host, 1208, "relative/sound.wav", Content::Wdf, 0},
    {"host_wav_wave", Where::Host, 1208, "relative/sound.wav", Content::RiffWave, -1},
    {"host_cyrillic", Where::Host, 1208, "music/\xD0\xBF\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.wdf", Content::Wdf, 0},
    {"host_hiragana", Where::Host, 1208, "music/\xE3\x81\x82.wdf", Content::Wdf, 0},
    {"host_short", Where::Host, 1208, "SHORT.WDF", Content::Short43, -1},
    {"host_missing", Where::Host, 1208, "MISSING.WDF", Content::Absent, -1},
    // The process code page decides what leads a double-byte character.
    {"cp932_trail_dot_hides_extension", Where::Mem, 932, "C:\\\x81.WDF", Content::Wdf, -1},
    {"cp1208_same_bytes_have_extension", Where::Mem, 1208, "C:\\\x81.WDF", Content::Wdf, 0},
    {"cp932_trail_backslash_in_name", Where::Mem, 932, "C:\\x\x83\\.WDF", Content::Wdf, 0},
    {"cp932_utf8_hiragana_loses_dot", Where::Mem, 932, "/music/\xE3\x81\x82.wdf", Content::Wdf, -1},
    {"cp437_no_double_byte", Where::Mem, 437, "C:\\\x81.WDF", Content::Wdf, 0},
};

TEST_F(IdentifyTest, ByName) {
    for (const NameCase &c : kNameCases) {
        SCOPED_TRACE(std::string(c.pszLabel) + " (" + ContentName(c.content) + ")");
        const std::string name = c.where == Where::Host ? HostFile(c.pszName, c.content) : MemFile(c.pszName, c.content);
        // Should this assertion stop the test, the fixture's TearDown still sets 1208 again and
        // removes the memory files.
        ASSERT_EQ(DosSetProcessCp(c.ulCodePage), NO_ERROR);
        // Counted once the file is written, so a difference afterwards comes from the
        // identification.
        const size_t cDescriptors = CountOpenDescriptors();
        EXPECT_EQ(IdentifyByName(name), c.lWant);
        EXPECT_EQ(CountOpenDescriptors(), cDescriptors) << "a file was left open";
        DosSetProcessCp(1208);
        if (c.where == Where::Host) std::filesystem::remove(name);
        // Rows share names, such as C:\SOUND.WAV holding first WDF and then RIFF WAVE data, so
        // each row removes its own file. TearDown asks for the removal again, and its result is
        // not looked at.
        if (c.where == Where::Mem) mmioMemFileRemove(name.c_str());
    }
}

// Names of several hundred bytes (beyond 259) are split and identified.
TEST_F(IdentifyTest, LongNames) {
    // Each folder takes 110 + 3 + 1 = 114 bytes, so five make 570, and SOUND.WDF brings the part
    // below the test's folder to 579. The folders carry dots of their own: a search that ran past
    // the last separator would take ".d4/SOUND" for the extension of the bare name.
    std::string relative;
    for (int i = 0; i < 5; ++i) relative += std::string(110, static_cast<char>('a' + i)) + ".d" + std::to_string(i) + "/";
    const std::string hostWdf = HostFile(relative + "SOUND.WDF", Content::Wdf);
    const std::string hostBare = HostFile(relative + "SOUND", Content::Wdf);
    ASSERT_GT(hostWdf.size(), 500u);
    EXPECT_EQ(IdentifyByName(hostWdf), 0);
    EXPECT_EQ(IdentifyByName(hostBare), -1);

    // Here one component alone has 1000 characters, more than a host file system usually allows in
    // a file name, so only a memory file can test it.
    const std::string memWdf = MemFile("mem\\" + std::string(1000, 'x') + ".wdf", Content::Wdf);
    const std::string memBare = MemFile("mem\\" + std::string(1000, 'y'), Content::Wdf);
    EXPECT_EQ(IdentifyByName(memWdf), 0);
    EXPECT_EQ(IdentifyByName(memBare), -1);
}

// A name relative to the working folder, with ".." components.
TEST_F(IdentifyTest, RelativeHostName) {
    const std::string full = HostFile("relative/sound.wav", Content::Wdf);
    const std::string relative = std::filesystem::relative(full).string();
    // std::filesystem::relative gives an empty path when no relative form exists. Together with
    // the next check this keeps the test from running on an empty or absolute name, which would
    // not test what it is for.
    ASSERT_FALSE(relative.empty());
    ASSERT_NE(relative[0], '/');
    EXPECT_EQ(IdentifyByName(relative), 0) << relative;
}

// With neither a name nor a handle there is nothing to read, and the answer is the same -1 that a
// file of another format gets.
TEST_F(IdentifyTest, NothingToIdentify) {
    EXPECT_EQ(WdfIdentifyFile(0, 0), -1);
    EXPECT_EQ(IdentifyByName(""), -1);
}

// The MMIO layer's way in: no MMIOINFO is needed.
TEST_F(IdentifyTest, ThroughEntryWithoutInfo) {
    const std::string wdf = MemFile("C:\\ENTRY.WDF", Content::Wdf);
    const std::string wave = MemFile("C:\\ENTRY.WAV", Content::RiffWave);
    // Unlike MMIOM_OPEN and MMIOM_CLOSE, which answer -1 to a null MMIOINFO, this message works
    // from its name parameter alone. The -1 for the second file therefore comes from its contents,
    // not from the missing info.
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_IDENTIFYFILE, reinterpret_cast<intptr_t>(wdf.c_str()), 0), 0);
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_IDENTIFYFILE, reinterpret_cast<intptr_t>(wave.c_str()), 0), -1);
    EXPECT_EQ(MMIOENTRY(nullptr, MMIOM_IDENTIFYFILE, 0, 0), -1);
}

// ---- through an open file ------------------------------------------------

// Opens a file with its storage system alone, as the MMIO layer does
// before it asks.
HMMIO OpenStorage(const std::string &name) {
    // MMIO_NOIDENTIFY keeps mmioOpen from looking for a file-format IOProc, so the handle reads
    // the stored bytes. The cast is needed because mmioOpen takes a non-const name.
    MMIOINFO info{};
    return mmioOpen(const_cast<char *>(name.c_str()), &info, MMIO_READ | MMIO_NOIDENTIFY);
}

TEST_F(IdentifyTest, ByHandle) {
    struct Case {
        Content content;
        LONG lWant;
    };
    // Content::Absent is left out, because each case needs a handle that opened.
    const Case kCases[] = {
        {Content::Wdf, 0},         {Content::WdfHeaderOnly, 0}, {Content::FormatLength18, 0},
        {Content::RiffWave, -1},   {Content::FormatTag1, -1},   {Content::WaveForm, -1},
        {Content::Short43, -1},    {Content::Empty, -1},
    };
    for (Where where : {Where::Mem, Where::Host}) {
        for (const Case &c : kCases) {
            SCOPED_TRACE(std::string(where == Where::Host ? "host " : "mem ") + ContentName(c.content));
            // The name says nothing: only the handle counts.
            const std::string name = where == Where::Host ? HostFile("handle.bin", c.content)
                                                          : MemFile("handle.bin", c.content);
            HMMIO h = OpenStorage(name);
            ASSERT_NE(h, nullptr);
            // Read from the start even when the file stands elsewhere.
            mmioSeek(h, 3, MMIO_SEEK_SET);
            // An extension that would be refused by name. The valid contents must still give 0,
            // which shows that the handle takes precedence over the name.
            const std::string other = "C:\\OTHER.TXT";
            EXPECT_EQ(WdfIdentifyFile(reinterpret_cast<intptr_t>(other.c_str()), reinterpret_cast<intptr_t>(h)),
                      c.lWant);
            // Still open, where the read of the header left it.
            const LONG lSize = static_cast<LONG>(ContentBytes(c.content).size());
            // The read stops at the end of a short file: 43 for Short43, 0 for Empty and 44 for
            // the rest.
            const LONG lAfterRead = lSize < 44 ? lSize : 44;
            EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_CUR), lAfterRead);
            // The file now stands behind its header, so a second call gives the same answer only
            // if it goes back to the start by itself.
            EXPECT_EQ(WdfIdentifyFile(0, reinterpret_cast<intptr_t>(h)), c.lWant) << "again, with no name";
            // Closed before the next case writes other contents under the same name.
            EXPECT_EQ(mmioClose(h, 0), 0);
        }
    }
}

}  // namespace
}  // namespace wdftest
