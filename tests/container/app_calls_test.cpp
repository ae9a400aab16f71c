// Calls through the MMIO layer that an application may get wrong: counts
// outside the LONG range, a file-format IOProc named as the child, a
// read/write file created and closed unwritten. The IOProc answers each
// as documented and never touches memory it was not given.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "handlers.h"
#include "ioproc_file.h"
#include "test_scopes.h"
#include "wdf_builders.h"

namespace wdftest {
namespace {

class AppCallsTest : public ::testing::Test {
protected:
    void SetUp() override { InstallWdfIOProc(); }
};

TEST_F(AppCallsTest, NegativeCountsTouchNothing) {
    const EncodedStream stream = MakeEncodedStream(2, 16, {4096, 4096}, 101);
    ScopedMemFile file("f", stream.File());
    HMMIO h = OpenThroughMmio(file.Name(), MMIO_READWRITE, FOURCC_MEM);
    ASSERT_NE(h, nullptr);
    Bytes buffer(64 + 16384, 0xEE);  // room a runaway read would write into
    for (const LONG lCount : {-4, -1, -16384, INT32_MIN}) {
        SCOPED_TRACE("count " + std::to_string(lCount));
        EXPECT_EQ(mmioRead(h, reinterpret_cast<char *>(buffer.data()), lCount), MMIO_ERROR);
        EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE));
        EXPECT_EQ(mmioWrite(h, reinterpret_cast<const char *>(stream.pcm[0].data()), lCount), MMIO_ERROR);
    }
    ASSERT_EQ(mmioRead(h, reinterpret_cast<char *>(buffer.data()), 64), 64) << "the file reads on from its start";
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 64), Bytes(stream.decoded[0].begin(), stream.decoded[0].begin() + 64));
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(file.Get(), stream.File()) << "a refused write changed the file";
}

// A format IOProc of our own that counts the opens it is asked for.
std::atomic<int> g_formatOpens{0};
constexpr FOURCC kOtherFormat = mmioFOURCC('T', 'O', 'Y', 'F');

LONG OtherFormatProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t) {
    if (usMsg == MMIOM_GETFORMATINFO) {
        auto *fmt = reinterpret_cast<MMFORMATINFO *>(lParam1);
        std::memset(fmt, 0, sizeof *fmt);
        fmt->ulStructLen = sizeof *fmt;
        fmt->fccIOProc = kOtherFormat;
        fmt->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
        return MMIO_SUCCESS;
    }
    if (usMsg == MMIOM_OPEN) ++g_formatOpens;
    (void)pmmioinfo;
    return MMIO_ERROR;
}

// The child of a WDF file must be a storage system. Naming the WDF IOProc
// itself as the child would open the file through it again, without end;
// any installed file-format IOProc is refused before the child is opened.
// A storage system, or a FOURCC that is not installed, opens as before.
TEST_F(AppCallsTest, ChildMustBeAStorageSystem) {
    mmioInstallIOProc(kOtherFormat, OtherFormatProc, MMIO_INSTALLPROC);
    const EncodedStream stream = MakeEncodedStream(1, 16, {4096}, 102);
    ScopedMemFile file("f", stream.File());
    for (const ULONG ulFlags : {ULONG{MMIO_READ}, ULONG{MMIO_READWRITE}, ULONG{MMIO_WRITE | MMIO_CREATE}}) {
        SCOPED_TRACE("flags " + std::to_string(ulFlags));
        g_formatOpens = 0;
        EXPECT_EQ(OpenThroughMmio(file.Name(), ulFlags, WDF_FOURCC_IOPROC), nullptr) << "the WDF IOProc as child";
        EXPECT_EQ(OpenThroughMmio(file.Name(), ulFlags, kOtherFormat), nullptr) << "another format as child";
        EXPECT_EQ(g_formatOpens, 0) << "the format IOProc was asked to open the child";
        EXPECT_EQ(file.Get(), stream.File());
    }
    HMMIO h = OpenThroughMmio(file.Name(), MMIO_READ, FOURCC_MEM);
    ASSERT_NE(h, nullptr) << "a storage system as child";
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(OpenThroughMmio(file.Name(), MMIO_READ, mmioFOURCC('N', 'O', 'N', 'E')), nullptr)
        << "a child that is not installed cannot be read";
    mmioInstallIOProc(kOtherFormat, nullptr, MMIO_REMOVEPROC);
}

// A file created for reading and writing and closed without a write gets
// the 44-byte header that a file created for writing gets; an existing
// file opened for reading and writing and left alone keeps every byte.
TEST_F(AppCallsTest, CreatedReadWriteFileClosedUnwrittenGetsItsHeader) {
    ScopedMemFile created("new");
    for (const ULONG ulFlags : {ULONG{MMIO_WRITE | MMIO_CREATE}, ULONG{MMIO_READWRITE | MMIO_CREATE}}) {
        SCOPED_TRACE("flags " + std::to_string(ulFlags));
        created.Set(Bytes(100, 0x33));  // creation starts the file afresh
        HMMIO h = OpenThroughMmio(created.Name(), ulFlags, FOURCC_MEM);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(mmioClose(h, 0), 0);
        const Bytes bytes = created.Get();
        ASSERT_EQ(bytes.size(), 44u);
        EXPECT_TRUE(WdfCheckFileHeader(bytes.data(), 44));
        EXPECT_EQ(GetLe32At(bytes, 40), 0u);
    }
    const EncodedStream stream = MakeEncodedStream(2, 16, {4096}, 103);
    Bytes odd = stream.File();
    PutLe32At(odd, 40, 12345);  // sizes a rewrite would change
    ScopedMemFile existing("old", odd);
    HMMIO h = OpenThroughMmio(existing.Name(), MMIO_READWRITE, FOURCC_MEM);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(existing.Get(), odd);
}

}  // namespace
}  // namespace wdftest
