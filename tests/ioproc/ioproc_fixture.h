// ioproc_fixture.h - drives the WDF IOProc through MMIOENTRY as the MMIO
// layer does, over the recording storage system.
#ifndef WDF_TESTS_IOPROC_FIXTURE_H
#define WDF_TESTS_IOPROC_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "handlers.h"
#include "oskernel_test.h"
#include "recording_storage.h"
#include "wdf_layout.h"

namespace wdftest {

inline WAVE_HEADER Wave(USHORT channels, ULONG rate, USHORT bits) {
    WAVE_HEADER wave{};
    wave.usFormatTag = WDF_FORMAT_TAG;
    wave.usChannels = channels;
    wave.ulSamplesPerSec = rate;
    wave.usBitsPerSample = bits;
    wave.usBlockAlign = static_cast<USHORT>(channels * bits / 8);
    wave.ulAvgBytesPerSec = rate * wave.usBlockAlign;
    return wave;
}

// A 44-byte WDF header followed by the given data bytes.
inline std::vector<uint8_t> WdfFileBytes(const WAVE_HEADER &wave, ULONG dataSize,
                                         const std::vector<uint8_t> &data = {}) {
    std::vector<uint8_t> bytes(WDF_FILE_HEADER_SIZE);
    WdfBuildFileHeader(&wave, dataSize, bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

class IoprocTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallRecordingStorage();
        liveAtStart_ = DosTestLiveMemObjects();
    }
    void TearDown() override {
        DosTestFailMemCall(0, 0);
        EXPECT_EQ(DosTestLiveMemObjects(), liveAtStart_) << "memory objects leaked";
    }

    // An MMIOINFO as the MMIO layer passes it, naming the recording storage.
    static MMIOINFO Info(ULONG flags) {
        MMIOINFO info{};
        info.ulFlags = flags;
        info.fccIOProc = WDF_FOURCC_IOPROC;
        info.fccChildIOProc = kRecordingStorage;
        return info;
    }

    static LONG Send(MMIOINFO *info, USHORT msg, intptr_t p1 = 0, intptr_t p2 = 0) {
        return MMIOENTRY(info, msg, p1, p2);
    }
    static LONG Open(MMIOINFO *info, const char *name) {
        return MMIOENTRY(info, MMIOM_OPEN, reinterpret_cast<intptr_t>(name), 0);
    }
    static WdfInstance *Record(MMIOINFO *info) { return static_cast<WdfInstance *>(info->pExtraInfoStruct); }

    LONG liveAtStart_ = 0;
};

}  // namespace wdftest

#endif
