// Audio header normalisation.
#include <gtest/gtest.h>

#include <cstring>

#include "codec.h"

namespace wdftest {
namespace {

// The four numbers after name are inputs of WdfNormalizeAudioHeader, result is its return value,
// and each want field is a header value expected after the call.
struct Row {
    const char *name;
    USHORT channels;
    USHORT bits;
    ULONG rate;
    ULONG length;
    ULONG result;
    USHORT wantChannels;
    USHORT wantAlign;
    ULONG wantBytesPerSec;
    ULONG wantBytes;
    ULONG wantMs;
};

TEST(NormalizeAudioHeader, Table) {
    // Passed as the length, this value leaves both stored lengths alone, so its row expects the
    // preset 111 and 222 back.
    constexpr ULONG kKeep = 0xFFFFFFFF;
    // Milliseconds are length * 1000 / bytes per second, rounded down: 1000000 bytes at 22050 give
    // 45351.47, hence 45351. The 4-bit row shows that the byte rate cannot be derived from the
    // alignment: 1 * 4 / 8 is 0, yet 8000 * 4 / 8 is 4000.
    const Row rows[] = {
        {"CD stereo one second", 2, 16, 44100, 176400, 0, 2, 4, 176400, 176400, 1000},
        {"zero channels become mono", 0, 8, 22050, 22050, 0, 1, 1, 22050, 22050, 1000},
        {"milliseconds truncate", 1, 16, 11025, 1000000, 0, 1, 2, 22050, 1000000, 45351},
        {"length times 8000 exceeds 32 bits", 2, 16, 44100, 3000000000U, 0, 2, 4, 176400, 3000000000U, 17006802},
        {"length 0", 2, 16, 44100, 0, 0, 2, 4, 176400, 0, 0},
        {"length kept", 2, 16, 44100, kKeep, 0, 2, 4, 176400, 111, 222},
        {"4-bit mono aligns to 0", 1, 4, 8000, 8000, 0, 1, 0, 4000, 8000, 2000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        MMAUDIOHEADER h{};
        h.mmXWAVHeader.WAVEHeader.usChannels = row.channels;
        h.mmXWAVHeader.WAVEHeader.usBitsPerSample = row.bits;
        h.mmXWAVHeader.WAVEHeader.ulSamplesPerSec = row.rate;
        // Must differ from 1, or the check below could not tell that the tag was overwritten.
        h.mmXWAVHeader.WAVEHeader.usFormatTag = 761;
        h.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes = 111;
        h.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInMS = 222;
        h.mmXWAVHeader.XWAVHeaderInfo.ulReserved = 333;
        EXPECT_EQ(WdfNormalizeAudioHeader(&h, row.length), row.result);
        const WAVE_HEADER &w = h.mmXWAVHeader.WAVEHeader;
        EXPECT_EQ(w.usChannels, row.wantChannels);
        EXPECT_EQ(w.usBlockAlign, row.wantAlign);
        EXPECT_EQ(w.ulAvgBytesPerSec, row.wantBytesPerSec);
        EXPECT_EQ(w.usFormatTag, 1);
        EXPECT_EQ(h.ulHeaderLength, 40u);
        EXPECT_EQ(h.ulContentType, 2u);
        EXPECT_EQ(h.ulMediaType, 2u);
        EXPECT_EQ(h.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, row.wantBytes);
        EXPECT_EQ(h.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInMS, row.wantMs);
        EXPECT_EQ(h.mmXWAVHeader.XWAVHeaderInfo.ulReserved, 333u);
    }
}

TEST(NormalizeAudioHeader, FailureChangesOnlyTheChannelDefault) {
    struct Case {
        const char *name;
        USHORT bits;
        ULONG rate;
    };
    for (const Case &c : {Case{"no bits", 0, 44100}, Case{"no rate", 16, 0}}) {
        SCOPED_TRACE(c.name);
        MMAUDIOHEADER h;
        // The nonzero fill makes a stray write of zero show up in the memcmp below.
        std::memset(&h, 0x5A, sizeof h);
        h.mmXWAVHeader.WAVEHeader.usChannels = 0;
        h.mmXWAVHeader.WAVEHeader.usBitsPerSample = c.bits;
        h.mmXWAVHeader.WAVEHeader.ulSamplesPerSec = c.rate;
        // Copied after the inputs are set, so the channel count going from 0 to 1 is the one
        // difference allowed.
        MMAUDIOHEADER expected = h;
        expected.mmXWAVHeader.WAVEHeader.usChannels = 1;
        EXPECT_EQ(WdfNormalizeAudioHeader(&h, 1000), 1u);
        EXPECT_EQ(std::memcmp(&h, &expected, sizeof h), 0);
    }
}

}  // namespace
}  // namespace wdftest
