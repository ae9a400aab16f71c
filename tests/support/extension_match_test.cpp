// Upper-casing and extension comparison, as identification uses them on
// the extension that the splitter yields.
#include <gtest/gtest.h>

#include <string>

#include "path_split.h"

namespace wdftest {
namespace {

// Every byte value: only a to z change, and by exactly 0x20.
TEST(UpperAscii, EveryByteValue) {
    for (int b = 1; b < 256; ++b) {
        char text[2] = {static_cast<char>(b), '\0'};
        char *pResult = WdfUpperAscii(text);
        const int want = (b >= 'a' && b <= 'z') ? b - 0x20 : b;
        EXPECT_EQ(pResult, text) << "byte " << b;
        EXPECT_EQ(static_cast<unsigned char>(text[0]), want) << "byte " << b;
        EXPECT_EQ(text[1], '\0') << "byte " << b;
    }
}

TEST(UpperAscii, Texts) {
    struct Case {
        const char *pszIn;
        const char *pszWant;
    };
    const Case kCases[] = {
        {".wdf", ".WDF"},
        {".WdF", ".WDF"},
        {".WAV", ".WAV"},
        {".mp3", ".MP3"},
        {"", ""},
        {"a\x83\x61z", "A\x83\x41Z"},  // a trail byte in a..z range is upper-cased too: bytes, not characters
        {"\xD0\xBF.wav", "\xD0\xBF.WAV"},
        {"`az{", "`AZ{"},
    };
    for (const Case &c : kCases) {
        std::string text = c.pszIn;
        WdfUpperAscii(text.data());
        EXPECT_EQ(text, c.pszWant) << "input \"" << c.pszIn << "\"";
    }
}

TEST(ExtensionEquals, Table) {
    struct Case {
        const char *pszText;
        const char *pszExpected;
        ULONG ulWant;
    };
    const Case kCases[] = {
        {".WDF", ".WDF", 1},
        {".WAV", ".WAV", 1},
        {"", "", 1},
        {".WDF2", ".WDF", 0},  // longer, though it begins with the expected text
        {"X.WDF", ".WDF", 0},  // longer, though it ends with it
        {".WD", ".WDF", 0},
        {"", ".WDF", 0},
        {".WDF", "", 0},
        {".wdf", ".WDF", 0},  // case matters; callers upper-case first
        {".WAV", ".WDF", 0},
        {".WDX", ".WDF", 0},
        {"WDF.", ".WDF", 0},
    };
    for (const Case &c : kCases) {
        EXPECT_EQ(WdfExtensionEquals(c.pszText, c.pszExpected), c.ulWant)
            << "\"" << c.pszText << "\" vs \"" << c.pszExpected << "\"";
    }
}

}  // namespace
}  // namespace wdftest
