// What only the "MEM " storage system does: the memory file registry,
// contents handed over in pchBuffer, anonymous files and shared contents.
#include <gtest/gtest.h>

#include <string>

#include "mmio.h"

namespace wdftest {
namespace {

// Exercises the storage system chosen by FOURCC_MEM from two sides: the mmioMemFile calls, which
// work by name, and handles from mmioOpen. Contents set on one side are read back on the other,
// which shows what is copied, what open handles share and what remains once a name is removed. A
// named file outlasts its handles, so the fixture removes both names after each test.
std::string MemContents(const char *name) {
    const LONG size = mmioMemFileGet(name, nullptr, 0);
    if (size < 0) return "<none>";
    std::string s(static_cast<size_t>(size), '\0');
    mmioMemFileGet(name, s.data(), size);
    return s;
}

// Sets only the storage system and leaves the rest of info alone, because pchBuffer and cchBuffer
// carry initial contents into the open. The caller must therefore zero info before each use.
HMMIO OpenMem(const char *name, ULONG flags, MMIOINFO *info) {
    info->fccIOProc = FOURCC_MEM;
    return mmioOpen(const_cast<char *>(name), info, flags);
}

// Reads from the current position, not from the start, and leaves the handle at the end. The
// 7-byte buffer makes longer contents take several reads; a negative answer gives "<error>" even
// after some bytes arrived.
std::string ReadAll(HMMIO h) {
    std::string out;
    char buf[7];
    LONG got;
    while ((got = mmioRead(h, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    return got == 0 ? out : "<error>";
}

class MemStorage : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char *name : {kA, kB}) mmioMemFileRemove(name);
    }
    static constexpr const char *kA = "mem-storage-test/a";
    static constexpr const char *kB = "mem-storage-test/b";
};

TEST_F(MemStorage, MemoryFileCalls) {
    EXPECT_EQ(mmioMemFileGet(kA, nullptr, 0), -1);
    EXPECT_EQ(mmioMemFileSet(kA, "hello", 5), 0UL);
    // With a null buffer the length is ignored and only the size is answered.
    EXPECT_EQ(mmioMemFileGet(kA, nullptr, 100), 5);
    char buf[8] = "-------";
    EXPECT_EQ(mmioMemFileGet(kA, buf, 3), 5) << "answers the whole size";
    EXPECT_EQ(std::string(buf), "hel----") << "copies no more than asked";
    EXPECT_EQ(mmioMemFileSet(kA, "bye", 3), 0UL);
    EXPECT_EQ(MemContents(kA), "bye");
    EXPECT_EQ(mmioMemFileSet(kA, nullptr, 0), 0UL);
    EXPECT_EQ(MemContents(kA), "");
    EXPECT_EQ(mmioMemFileRemove(kA), 0UL);
    EXPECT_EQ(mmioMemFileRemove(kA), MMIOERR_FILE_NOT_FOUND);
    EXPECT_EQ(mmioMemFileGet(kA, buf, 8), -1);

    struct Row {
        const char *label;
        const char *name;
        const char *data;
        LONG len;
    };
    const Row refused[] = {
        {"null name", nullptr, "x", 1},
        {"empty name", "", "x", 1},
        {"negative length", kB, "x", -1},
        {"null data", kB, nullptr, 1},
    };
    for (const Row &row : refused) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(mmioMemFileSet(row.name, row.data, row.len), MMIOERR_INVALID_PARAMETER);
    }
    // The refused calls must not have created an empty entry under the valid name.
    EXPECT_EQ(mmioMemFileGet(kB, nullptr, 0), -1);
    EXPECT_EQ(mmioMemFileRemove(nullptr), MMIOERR_INVALID_PARAMETER);
    EXPECT_EQ(mmioMemFileGet(nullptr, nullptr, 0), -1);
}

TEST_F(MemStorage, OpeningWithBufferReplacesContentsByACopy) {
    ASSERT_EQ(mmioMemFileSet(kA, "old contents", 12), 0UL);
    char source[] = "fresh";
    MMIOINFO info{};
    info.pchBuffer = source;
    info.cchBuffer = 5;
    HMMIO h = OpenMem(kA, MMIO_READWRITE, &info);
    ASSERT_NE(h, nullptr);
    source[0] = 'F';  // the file holds its own copy
    EXPECT_EQ(ReadAll(h), "fresh");
    // ReadAll left the position at the end, so this appends.
    EXPECT_EQ(mmioWrite(h, "!", 1), 1);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(MemContents(kA), "fresh!");
    EXPECT_EQ(std::string(source), "Fresh") << "writes never reach the caller's buffer";

    // An unknown name with a buffer is created with those contents.
    info = MMIOINFO{};
    info.pchBuffer = source;
    info.cchBuffer = 2;
    // MMIO_READ without MMIO_CREATE is enough here, since the buffer supplies the file. The source
    // now starts with "F", so its first 2 bytes are "Fr".
    h = OpenMem(kB, MMIO_READ, &info);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(MemContents(kB), "Fr");

    info = MMIOINFO{};
    info.pchBuffer = source;
    info.cchBuffer = -1;
    EXPECT_EQ(OpenMem(kB, MMIO_READ, &info), nullptr);
    EXPECT_EQ(info.ulErrorRet, MMIOERR_INVALID_PARAMETER);
}

TEST_F(MemStorage, AnonymousFileLivesWithItsHandle) {
    // A null and an empty name must act alike. The cast gives both list elements one type, without
    // which the list would not compile.
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(name == nullptr ? "null name" : "empty name");
        char source[] = "anonymous";
        MMIOINFO info{};
        info.pchBuffer = source;
        info.cchBuffer = 4;
        HMMIO h = OpenMem(name, MMIO_READWRITE, &info);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ReadAll(h), "anon");
        // Grows the file far beyond the 4 bytes handed over: 4 + 5000 = 5004. The caller's array
        // has room for 10 bytes, so the growth must happen in the file's own memory.
        EXPECT_EQ(mmioWrite(h, std::string(5000, 'g').c_str(), 5000), 5000);
        EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), 5004);
        EXPECT_EQ(mmioClose(h, 0), 0);
        EXPECT_EQ(std::string(source), "anonymous");

        // Without contents it starts empty.
        MMIOINFO bare{};
        h = OpenMem(name, MMIO_READ, &bare);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ReadAll(h), "");
        EXPECT_EQ(mmioClose(h, 0), 0);

        // Zeroed again because the previous open had this structure to write to.
        bare = MMIOINFO{};
        EXPECT_EQ(OpenMem(name, MMIO_DELETE, &bare), nullptr) << "nothing to delete";
    }
}

TEST_F(MemStorage, HandlesShareContentsButNotPositions) {
    ASSERT_EQ(mmioMemFileSet(kA, "abcdef", 6), 0UL);
    MMIOINFO info1{}, info2{};
    HMMIO h1 = OpenMem(kA, MMIO_READWRITE, &info1);
    HMMIO h2 = OpenMem(kA, MMIO_READ, &info2);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    char buf[3];
    EXPECT_EQ(mmioRead(h2, buf, 2), 2);
    // Overwrites offsets 0 to 2 and gives "XYZdef". The other handle stays at 2, so its next three
    // bytes are "Zde", the first of them new.
    EXPECT_EQ(mmioWrite(h1, "XYZ", 3), 3);
    EXPECT_EQ(mmioSeek(h2, 0, MMIO_SEEK_CUR), 2);
    EXPECT_EQ(mmioRead(h2, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "Zde");
    EXPECT_EQ(mmioSeek(h1, 0, MMIO_SEEK_END), 6);
    EXPECT_EQ(mmioWrite(h1, "g", 1), 1);
    EXPECT_EQ(mmioSeek(h2, 0, MMIO_SEEK_END), 7) << "the other handle sees the growth";
    // Contents set from outside reach open handles too.
    ASSERT_EQ(mmioMemFileSet(kA, "12", 2), 0UL);
    // The contents shrank to 2 bytes while this handle stood at 7, so it goes back to the start
    // before reading.
    EXPECT_EQ(mmioSeek(h2, 0, MMIO_SEEK_SET), 0);
    EXPECT_EQ(ReadAll(h2), "12");
    EXPECT_EQ(mmioClose(h1, 0), 0);
    EXPECT_EQ(mmioClose(h2, 0), 0);
}

TEST_F(MemStorage, RemovedFileStaysUsableThroughOpenHandle) {
    ASSERT_EQ(mmioMemFileSet(kA, "kept", 4), 0UL);
    MMIOINFO info{};
    HMMIO h = OpenMem(kA, MMIO_READWRITE, &info);
    ASSERT_NE(h, nullptr);
    // Takes away the name only. The open handle keeps the contents, and can still read and extend
    // them.
    EXPECT_EQ(mmioMemFileRemove(kA), 0UL);
    EXPECT_EQ(ReadAll(h), "kept");
    EXPECT_EQ(mmioWrite(h, "!", 1), 1);
    EXPECT_EQ(mmioMemFileGet(kA, nullptr, 0), -1) << "the name is gone";
    info = MMIOINFO{};
    // Without a buffer or MMIO_CREATE an unknown name is not created, so the open fails although
    // the old contents are still in use through h.
    EXPECT_EQ(OpenMem(kA, MMIO_READ, &info), nullptr);
    EXPECT_EQ(mmioClose(h, 0), 0);
}

}  // namespace
}  // namespace wdftest
