// The IOProc registry: install, find and remove by FOURCC, newest first,
// and the kind of each IOProc learned from its format information.
#include <gtest/gtest.h>

#include "mmio.h"
#include "toy_ioproc.h"

namespace wdftest {
namespace {

// Exercises the IOProc registry through its one entry point, mmioInstallIOProc, whose flags select
// install, find or remove, and then through opens that show which installation gets a file. Three
// FOURCCs and three numbered toys let a test stack installations under one code or spread them
// over several. The registry outlives a test, so the fixture strips all three codes afterwards and
// each test starts from none of them installed.
constexpr FOURCC kToyA = mmioFOURCC('R', 'G', 'A', ' ');
constexpr FOURCC kToyB = mmioFOURCC('R', 'G', 'B', ' ');
constexpr FOURCC kToyC = mmioFOURCC('R', 'G', 'C', ' ');
constexpr const char *kClip = "registry-test/clip.toy";

class Registry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mmioMemFileSet(kClip, "toy data", 8), 0UL); }
    // Clears every code whether or not the test used it, so tests need not undo their own
    // installations.
    void TearDown() override {
        for (FOURCC fcc : {kToyA, kToyB, kToyC}) RemoveAll(fcc);
        mmioMemFileRemove(kClip);
    }
};

// A find needs no proc, and a null result means not installed. The last check also shows that no
// toy is left over from another test.
TEST_F(Registry, BuiltInStorageSystemsAreInstalled) {
    PMMIOPROC dos = mmioInstallIOProc(FOURCC_DOS, nullptr, MMIO_FINDPROC);
    PMMIOPROC mem = mmioInstallIOProc(FOURCC_MEM, nullptr, MMIO_FINDPROC);
    EXPECT_NE(dos, nullptr);
    EXPECT_NE(mem, nullptr);
    EXPECT_NE(dos, mem);
    EXPECT_EQ(mmioInstallIOProc(kToyA, nullptr, MMIO_FINDPROC), nullptr);
}

// Installations of one FOURCC behave like a stack. After toys 1 and 2 go in under kToyA, find
// gives 2; removing gives 2 and uncovers 1; removing again empties the code, and a further remove
// returns null.
TEST_F(Registry, NewestInstallationWinsAndRemoveTakesTheNewest) {
    EXPECT_EQ(mmioInstallIOProc(kToyA, ToyProc<1>, MMIO_INSTALLPROC), ToyProc<1>);
    EXPECT_EQ(mmioInstallIOProc(kToyA, ToyProc<2>, MMIO_INSTALLPROC), ToyProc<2>);
    EXPECT_EQ(mmioInstallIOProc(kToyB, ToyProc<3>, MMIO_INSTALLPROC), ToyProc<3>);
    EXPECT_EQ(mmioInstallIOProc(kToyA, nullptr, MMIO_FINDPROC), ToyProc<2>);
    EXPECT_EQ(mmioInstallIOProc(kToyA, nullptr, MMIO_REMOVEPROC), ToyProc<2>);
    EXPECT_EQ(mmioInstallIOProc(kToyA, nullptr, MMIO_FINDPROC), ToyProc<1>);
    EXPECT_EQ(mmioInstallIOProc(kToyB, nullptr, MMIO_FINDPROC), ToyProc<3>) << "other FOURCCs untouched";
    EXPECT_EQ(mmioInstallIOProc(kToyA, nullptr, MMIO_REMOVEPROC), ToyProc<1>);
    EXPECT_EQ(mmioInstallIOProc(kToyA, nullptr, MMIO_FINDPROC), nullptr);
    EXPECT_EQ(mmioInstallIOProc(kToyA, nullptr, MMIO_REMOVEPROC), nullptr);
}

// Both toys share a FOURCC, so an open by that code must reach only the one a find would return.
TEST_F(Registry, NewestInstallationOpensTheFile) {
    InstallToy<1>(kToyA);
    InstallToy<2>(kToyA);
    MMIOINFO info{};
    info.fccIOProc = kToyA;
    HMMIO h = mmioOpen(const_cast<char *>(kClip), &info, MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Toy<1>().openCalls, 0);
    EXPECT_EQ(Toy<2>().openCalls, 1);
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST_F(Registry, RefusesIncompleteRequests) {
    struct Row {
        const char *label;
        FOURCC fcc;
        PMMIOPROC proc;
        ULONG flags;
    };
    // An install needs both a proc and a nonzero FOURCC, a find needs a nonzero FOURCC, and flags
    // of 0 ask for nothing. Each refusal looks the same to the caller: null.
    const Row rows[] = {
        {"install without proc", kToyA, nullptr, MMIO_INSTALLPROC},
        {"install without FOURCC", 0, ToyProc<1>, MMIO_INSTALLPROC},
        {"no request", kToyA, ToyProc<1>, 0},
        {"find FOURCC 0", 0, nullptr, MMIO_FINDPROC},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(mmioInstallIOProc(row.fcc, row.proc, row.flags), nullptr);
    }
    EXPECT_EQ(mmioInstallIOProc(kToyA, nullptr, MMIO_FINDPROC), nullptr) << "nothing was installed";
}

TEST_F(Registry, OnlyFileFormatIOProcsAreAskedToIdentify) {
    InstallToy<1>(kToyA, MMIO_IOPROC_FILEFORMAT);
    InstallToy<2>(kToyB, MMIO_IOPROC_STORAGESYSTEM);
    InstallToy<3>(kToyC, MMIO_IOPROC_FILEFORMAT, /*fAnswersFormatInfo=*/false);
    // Toy 1 has to be asked and refuse. If it claimed the file, the search could end there, and
    // the zero counts of the others would prove nothing.
    Toy<1>().claimSuffix = ".never";
    Toy<2>().claimSuffix = Toy<3>().claimSuffix = ".toy";  // would claim, if asked
    HMMIO h = mmioOpen(const_cast<char *>(kClip), nullptr, MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Toy<1>().identifyCalls, 1);
    EXPECT_EQ(Toy<2>().identifyCalls, 0) << "a storage system";
    EXPECT_EQ(Toy<3>().identifyCalls, 0) << "no format information: taken for a storage system";
    char buf[8];
    EXPECT_EQ(mmioRead(h, buf, 8), 8) << "opened by the memory storage system";
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(mmioIdentifyFile(const_cast<char *>(kClip), nullptr, nullptr, nullptr, 0, 0),
              MMIOERR_NOT_IDENTIFIED);
    // One request came from the open and one from mmioIdentifyFile, so both use the same selection
    // of IOProcs.
    EXPECT_EQ(Toy<1>().identifyCalls, 2);
    EXPECT_EQ(Toy<2>().identifyCalls + Toy<3>().identifyCalls, 0);
}

// All three toys would claim the file, so the one that opens it shows the order of asking: newest
// FOURCC first, and within a FOURCC only its newest installation.
TEST_F(Registry, HiddenInstallationIsNotAskedAndNewerFormatIsAskedFirst) {
    InstallToy<1>(kToyA);
    InstallToy<2>(kToyB);
    InstallToy<3>(kToyB);
    HMMIO h = mmioOpen(const_cast<char *>(kClip), nullptr, MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Toy<3>().openCalls, 1) << "newest of the newest FOURCC";
    EXPECT_EQ(Toy<2>().identifyCalls, 0) << "hidden by the newer installation of its FOURCC";
    EXPECT_EQ(Toy<1>().identifyCalls, 0) << "older FOURCC, asked only when the newer ones refuse";
    EXPECT_EQ(mmioClose(h, 0), 0);

    // Takes away toy 3 and so uncovers toy 2 under the same code.
    mmioInstallIOProc(kToyB, nullptr, MMIO_REMOVEPROC);
    h = mmioOpen(const_cast<char *>(kClip), nullptr, MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Toy<2>().openCalls, 1) << "visible again";
    EXPECT_EQ(mmioClose(h, 0), 0);

    // With toy 2 refusing, the search moves on to the older kToyA, and the handle's record must
    // name that code.
    Toy<2>().claimSuffix = ".never";
    h = mmioOpen(const_cast<char *>(kClip), nullptr, MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Toy<1>().openCalls, 1);
    EXPECT_EQ(Toy<1>().infoAtOpen.fccIOProc, kToyA);
    EXPECT_EQ(mmioClose(h, 0), 0);
}

}  // namespace
}  // namespace wdftest
