// What only the "DOS " storage system does: host files, directories, and
// the buffered block walks of the IOProc. Its write buffer has tests of its
// own (dos_write_buffer_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mmio.h"
#include "test_paths.h"

namespace wdftest {
namespace {

// Naming FOURCC_DOS in fccIOProc picks the storage system directly instead of leaving the open to
// identify one. The MMIOINFO is local, so a failed open yields only nullptr here; a test that
// wants ulErrorRet must call mmioOpen itself.
HMMIO OpenDos(const std::string &name, ULONG flags) {
    MMIOINFO info{};
    info.fccIOProc = FOURCC_DOS;
    return mmioOpen(const_cast<char *>(name.c_str()), &info, flags);
}

// Goes around MMIO, and the stream is closed on return, so the bytes are in place before a test
// opens its handle.
void WriteHostFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads through a stream of its own, so it shows what has reached the host file and not what an
// open handle still gathers.
std::string ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of blocks: a 16-byte header holding the block's number and its
// payload length, then the payload, each byte of which is the block number.
struct BlockFile {
    std::string bytes;
    // Entry i is the length of block i, kept apart from the bytes so that a header read back can
    // be checked against it.
    std::vector<uint32_t> payloadLengths;
};

// The same seed gives the same file on every run, so a failing block number can be reproduced.
BlockFile MakeBlockFile(uint32_t seed, int blocks) {
    std::mt19937 rng(seed);
    BlockFile file;
    for (int i = 0; i < blocks; ++i) {
        uint32_t length = static_cast<uint32_t>(rng() % 1200);
        // Hits blocks 5, 42, 79 and so on up to 375, with 70000 to 139999 bytes each. The others
        // hold 0 to 1199, so an empty payload is possible.
        if (i % 37 == 5) length = static_cast<uint32_t>(70000 + rng() % 70000);  // bigger than the cache
        char header[16] = {};
        std::memcpy(header, &i, 4);
        std::memcpy(header + 8, &length, 4);
        file.bytes.append(header, 16);
        // The cast keeps the low byte only: block 300 is filled with 44. The read check must use
        // the same cast.
        file.bytes.append(length, static_cast<char>(i));
        file.payloadLengths.push_back(length);
    }
    return file;
}

TEST(DosStorage, DirectoryIsNotAFile) {
    TempDir dir;
    const std::string name = dir.path().string();
    EXPECT_EQ(OpenDos(name, MMIO_READ), nullptr);
    FOURCC fcc = 0;
    EXPECT_NE(mmioIdentifyStorageSystem(const_cast<char *>(name.c_str()), nullptr, &fcc), 0UL);
}

TEST(DosStorage, HeaderReadsAndRelativeSeeksWalkEveryBlock) {
    TempDir dir;
    const std::string name = dir.file("blocks.bin");
    const BlockFile file = MakeBlockFile(7, 400);
    WriteHostFile(name, file.bytes);
    HMMIO h = OpenDos(name, MMIO_READ);
    ASSERT_NE(h, nullptr);

    // The index walk: header, then skip the payload.
    LONG expectedPos = 0;
    for (size_t i = 0; i < file.payloadLengths.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        char header[16];
        ASSERT_EQ(mmioRead(h, header, 16), 16);
        uint32_t number, length;
        std::memcpy(&number, header, 4);
        std::memcpy(&length, header + 8, 4);
        ASSERT_EQ(number, i);
        ASSERT_EQ(length, file.payloadLengths[i]);
        // A block with a payload of 100 bytes moves the position by 116.
        expectedPos += 16 + static_cast<LONG>(length);
        ASSERT_EQ(mmioSeek(h, static_cast<LONG>(length), MMIO_SEEK_CUR), expectedPos);
    }
    char header[16];
    // The last skip ended exactly at the end of the file, where a read answers 0 and not an error.
    EXPECT_EQ(mmioRead(h, header, 16), 0);

    // The read path: header, then the whole payload.
    ASSERT_EQ(mmioSeek(h, 0, MMIO_SEEK_SET), 0);
    std::vector<char> payload;
    for (size_t i = 0; i < file.payloadLengths.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        ASSERT_EQ(mmioRead(h, header, 16), 16);
        const auto length = static_cast<LONG>(file.payloadLengths[i]);
        // Clearing the buffer keeps bytes of the previous block from passing as this one's, except
        // in blocks 0 and 256, whose own fill is zero.
        payload.assign(static_cast<size_t>(length), '\0');
        ASSERT_EQ(mmioRead(h, payload.data(), length), length);
        ASSERT_EQ(std::count(payload.begin(), payload.end(), static_cast<char>(i)), length);
    }
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST(DosStorage, SizeForSeekEndFollowsWrites) {
    TempDir dir;
    const std::string name = dir.file("grow.bin");
    WriteHostFile(name, std::string(1000, 'a'));
    HMMIO h = OpenDos(name, MMIO_READWRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), 1000);
    EXPECT_EQ(mmioWrite(h, "bb", 2), 2);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), 1002);
    EXPECT_EQ(mmioSeek(h, 10, MMIO_SEEK_SET), 10);
    EXPECT_EQ(mmioWrite(h, "cc", 2), 2);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), 1002) << "a write inside the file does not grow it";
    EXPECT_EQ(mmioSeek(h, 5000, MMIO_SEEK_SET), 5000);
    char c;
    EXPECT_EQ(mmioRead(h, &c, 1), 0);
    EXPECT_EQ(mmioRead(h, &c, 70000), 0);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), 1002) << "seeks and reads behind the end do not grow it";
    // The SEEK_END query above moved the position to 1002, so it has to be set again before the
    // write.
    EXPECT_EQ(mmioSeek(h, 5000, MMIO_SEEK_SET), 5000);
    EXPECT_EQ(mmioWrite(h, "d", 1), 1);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), 5001);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(std::filesystem::file_size(name), 5001U);
}

TEST(DosStorage, WriteOverCachedBytesIsSeenByNextRead) {
    TempDir dir;
    const std::string name = dir.file("coherent.bin");
    WriteHostFile(name, "0123456789");
    HMMIO h = OpenDos(name, MMIO_READWRITE);
    ASSERT_NE(h, nullptr);
    char buf[10];
    ASSERT_EQ(mmioRead(h, buf, 2), 2);  // the whole file is cached now
    // Lands at offset 2, where the read stopped, although the cache already holds all ten bytes.
    ASSERT_EQ(mmioWrite(h, "ab", 2), 2);
    ASSERT_EQ(mmioSeek(h, 8, MMIO_SEEK_SET), 8);
    ASSERT_EQ(mmioWrite(h, "xyz", 3), 3);  // over the cache's end and beyond
    ASSERT_EQ(mmioSeek(h, 0, MMIO_SEEK_SET), 0);
    ASSERT_EQ(mmioRead(h, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "01ab4567xy");
    // The file now has 11 bytes and the position is 10, so a request for ten gets only the last
    // one.
    ASSERT_EQ(mmioRead(h, buf, 10), 1);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(ReadHostFile(name), "01ab4567xyz");
}

TEST(DosStorage, WriteOnlyFileIsInTheFileAfterASeek) {
    TempDir dir;
    const std::string name = dir.file("written.bin");
    HMMIO h = OpenDos(name, MMIO_CREATE | MMIO_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioWrite(h, "header", 6), 6);
    // Another reader sees the bytes before the file is closed, once a seek
    // (here a position query) has sent them.
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_CUR), 6);
    EXPECT_EQ(ReadHostFile(name), "header");
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_SET), 0);
    // Replaces one byte of six without cutting the rest; no seek follows, so the close has to
    // deliver it.
    EXPECT_EQ(mmioWrite(h, "H", 1), 1);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(ReadHostFile(name), "Header");
}

TEST(DosStorage, EmptyOrMissingNameIsRefused) {
    MMIOINFO info{};
    info.fccIOProc = FOURCC_DOS;
    EXPECT_EQ(mmioOpen(nullptr, &info, MMIO_READ), nullptr);
    EXPECT_EQ(info.ulErrorRet, MMIOERR_INVALID_PARAMETER);
    // A fresh structure, so the error code left by the first open cannot satisfy the second check.
    info = MMIOINFO{};
    info.fccIOProc = FOURCC_DOS;
    EXPECT_EQ(mmioOpen(const_cast<char *>(""), &info, MMIO_CREATE | MMIO_WRITE), nullptr);
    EXPECT_EQ(info.ulErrorRet, MMIOERR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace wdftest
