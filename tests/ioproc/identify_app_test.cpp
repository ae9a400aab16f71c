// Identification as an application meets it: with the WDF IOProc
// installed, a plain open of a WDF file and mmioIdentifyFile on it pick the
// WDF IOProc; any other file is not claimed and opens with its storage
// system alone.
#include <cstring>
#include <string>

#include "identify_fixture.h"

namespace wdftest {
namespace {

// Installs MMIOENTRY as the handler for WDF_FOURCC_IOPROC around the test, then takes a table of
// files through identification and a plain open. Each row makes a host or memory file, asks
// mmioIdentifyFile who owns it, opens it without naming an IOProc and asks the handle which IOProc
// answers. Claimed rows must then report a PCM header, the others their raw bytes. TearDown
// removes the handler before the base class deletes the memory files and resets the code page.
class IdentifyAppTest : public IdentifyTest {
protected:
    void SetUp() override {
        ASSERT_EQ(mmioInstallIOProc(WDF_FOURCC_IOPROC, MMIOENTRY, MMIO_INSTALLPROC), &MMIOENTRY);
    }
    void TearDown() override {
        EXPECT_EQ(mmioInstallIOProc(WDF_FOURCC_IOPROC, nullptr, MMIO_REMOVEPROC), &MMIOENTRY);
        IdentifyTest::TearDown();
    }
};

// The FOURCC of the IOProc that answers for an open file.
FOURCC AnsweringIOProc(HMMIO h) {
    // A failed query gives 0, which FourccText turns into four NUL characters, so the comparison
    // in the test fails instead of passing by chance.
    MMFORMATINFO fmt;
    std::memset(&fmt, 0, sizeof fmt);
    fmt.ulStructLen = sizeof fmt;
    if (mmioSendMessage(h, MMIOM_GETFORMATINFO, reinterpret_cast<intptr_t>(&fmt), 0) != MMIO_SUCCESS) return 0;
    return fmt.fccIOProc;
}

std::string FourccText(FOURCC fcc) {
    std::string text(4, ' ');
    // The first character sits in the lowest byte: 0x20464457 gives 57, 44, 46, 20, which reads
    // "WDF ".
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((fcc >> (8 * i)) & 0xFF);
    return text;
}

enum class Where { Host, Mem };

struct AppCase {
    const char *pszLabel;
    Where where;
    const char *pszName;
    Content content;
    bool fClaimed;
};

// Both the extension and the header must fit: WDF bytes named .bin stay with the storage system,
// and so does a .wdf file with format tag 1.
const AppCase kAppCases[] = {
    {"host_wdf", Where::Host, "data/set.v2/SOUND.WDF", Content::Wdf, true},
    {"host_wdf_lower", Where::Host, "music/sound.wdf", Content::Wdf, true},
    {"host_wav_holding_wdf", Where::Host, "relative/sound.wav", Content::Wdf, true},
    {"host_cyrillic", Where::Host, "music/\xD0\xBF\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.wdf", Content::Wdf, true},
    {"host_hiragana", Where::Host, "music/\xE3\x81\x82.wdf", Content::Wdf, true},
    {"host_riff_wave", Where::Host, "music/ordinary.wav", Content::RiffWave, false},
    {"host_wdf_bytes_other_name", Where::Host, "music/sound.bin", Content::Wdf, false},
    {"host_wdf_bytes_no_extension", Where::Host, "data/set.v2/sound", Content::Wdf, false},
    {"host_tag1_named_wdf", Where::Host, "music/tag1.wdf", Content::FormatTag1, false},
    {"mem_wdf", Where::Mem, "C:\\SOUND.WDF", Content::Wdf, true},
    {"mem_riff_wave", Where::Mem, "C:\\SOUND.WAV", Content::RiffWave, false},
    {"mem_short", Where::Mem, "C:\\SHORT.WDF", Content::Short43, false},
};

TEST_F(IdentifyAppTest, IdentifyAndOpenPickTheRightIOProc) {
    for (const AppCase &c : kAppCases) {
        SCOPED_TRACE(std::string(c.pszLabel) + " (" + ContentName(c.content) + ")");
        std::string name = c.where == Where::Host ? HostFile(c.pszName, c.content) : MemFile(c.pszName, c.content);
        const FOURCC fccStorage = c.where == Where::Host ? FOURCC_DOS : FOURCC_MEM;
        // Taken after the file is made, so only identification and the open can change it. The
        // descriptor that the count itself uses is in both readings and cancels out.
        const size_t cDescriptors = CountOpenDescriptors();

        MMFORMATINFO fmt;
        std::memset(&fmt, 0, sizeof fmt);
        FOURCC fccFoundStorage = 0;
        const ULONG ulIdentified = mmioIdentifyFile(name.data(), nullptr, &fmt, &fccFoundStorage, 0, 0);
        if (c.fClaimed) {
            EXPECT_EQ(ulIdentified, 0u);
            EXPECT_EQ(FourccText(fmt.fccIOProc), "WDF ");
            EXPECT_EQ(FourccText(fccFoundStorage), FourccText(fccStorage));
        } else {
            EXPECT_NE(ulIdentified, 0u);
        }
        EXPECT_EQ(CountOpenDescriptors(), cDescriptors) << "identification left a file open";

        HMMIO h = mmioOpen(name.data(), nullptr, MMIO_READ);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(FourccText(AnsweringIOProc(h)), FourccText(c.fClaimed ? WDF_FOURCC_IOPROC : fccStorage));
        if (c.fClaimed) {
            // The WDF IOProc read the header: applications see PCM.
            MMAUDIOHEADER header;
            std::memset(&header, 0, sizeof header);
            LONG lGot = 0;
            EXPECT_EQ(mmioGetHeader(h, &header, sizeof header, &lGot, 0, 0), 0u);
            EXPECT_EQ(lGot, 40);
            // These fixed values are those ContentBytes gives Content::Wdf, the content of every
            // claimed row; a claimed row with other contents would need its own.
            EXPECT_EQ(header.mmXWAVHeader.WAVEHeader.usFormatTag, 1);
            EXPECT_EQ(header.mmXWAVHeader.WAVEHeader.usChannels, 2);
            EXPECT_EQ(header.mmXWAVHeader.WAVEHeader.ulSamplesPerSec, 22050u);
            EXPECT_EQ(header.mmXWAVHeader.WAVEHeader.usBitsPerSample, 16);
        } else {
            // The storage system hands out the file's own bytes.
            const Bytes want = ContentBytes(c.content);
            char ach[12] = {};
            // A file shorter than the buffer gives a short read. The present rows all hold at
            // least 43 bytes, so 12 are compared: the RIFF tag, the size and the form type.
            const LONG lWant = want.size() < sizeof ach ? static_cast<LONG>(want.size()) : LONG{sizeof ach};
            ASSERT_EQ(mmioRead(h, ach, sizeof ach), lWant);
            EXPECT_EQ(std::memcmp(ach, want.data(), static_cast<size_t>(lWant)), 0);
        }
        EXPECT_EQ(mmioClose(h, 0), 0);
        EXPECT_EQ(CountOpenDescriptors(), cDescriptors);
    }
}

}  // namespace
}  // namespace wdftest
