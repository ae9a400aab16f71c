// ioproc_fixture.h - drives the WDF IOProc through MMIOENTRY as the MMIO
// layer does (ioproc_file.h), over the recording storage system, with a
// check that no memory object outlives a test.
#ifndef WDF_TESTS_IOPROC_FIXTURE_H
#define WDF_TESTS_IOPROC_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "handlers.h"
#include "ioproc_file.h"
#include "oskernel_test.h"
#include "recording_storage.h"
#include "wdf_builders.h"
#include "wdf_layout.h"

namespace wdftest {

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
    static MMIOINFO Info(ULONG flags) { return OpenInfo(flags, kRecordingStorage); }

    static LONG Send(MMIOINFO *info, USHORT msg, intptr_t p1 = 0, intptr_t p2 = 0) {
        return SendMessage(info, msg, p1, p2);
    }
    static LONG Open(MMIOINFO *info, const char *name) { return SendOpen(info, name); }
    // The audio header get header reports, or all 0xEE bytes when it
    // reports none.
    static MMAUDIOHEADER Header(MMIOINFO *info) {
        MMAUDIOHEADER header;
        std::memset(&header, 0xEE, sizeof header);
        if (Send(info, MMIOM_GETHEADER, reinterpret_cast<intptr_t>(&header), sizeof header) != sizeof header) {
            std::memset(&header, 0xEE, sizeof header);
        }
        return header;
    }

    LONG liveAtStart_ = 0;
};

}  // namespace wdftest

#endif
