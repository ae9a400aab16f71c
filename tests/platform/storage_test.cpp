// Read, write, seek, access modes, create, delete and end of file, the same
// for the "DOS " and the "MEM " storage systems.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <random>

#include "storage_fixture.h"

namespace wdftest {
namespace {

using StorageSemantics = StorageTest;

// Each row opens its own file holding "abcd", reads two bytes, goes back to the start, writes one
// byte and closes, so a mode is judged both by what the calls answer and by what is left in the
// file.
TEST_P(StorageSemantics, AccessModesAllowWhatTheyName) {
    struct Row {
        const char *label;
        ULONG flags;
        bool fReads;
        bool fWrites;
    };
    // With no mode flag the handle may only read, and the two single flags together count the same
    // as MMIO_READWRITE.
    const Row rows[] = {
        {"read", MMIO_READ, true, false},
        {"write", MMIO_WRITE, false, true},
        {"readwrite", MMIO_READWRITE, true, true},
        {"no mode flag", 0, true, false},
        {"read and write flags", MMIO_READ | MMIO_WRITE, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // The label is part of the name, so a row that writes cannot change the file another row
        // reads.
        const std::string name = Name(std::string("modes-") + row.label);
        Put(name, "abcd");
        HMMIO h = Open(name, row.flags);
        ASSERT_NE(h, nullptr);
        // A refused read has to show as "<error>"; an empty string would mean end of file, which
        // is a valid answer.
        EXPECT_EQ(Read(h, 2), row.fReads ? "ab" : "<error>");
        if (!row.fReads) {
            EXPECT_EQ(mmioGetLastError(h), MMIOERR_READ_FAILED);
        }
        // Puts the position at 0 whether or not the read moved it, so the write replaces the "a"
        // in each row that may write.
        EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_SET), 0);
        EXPECT_EQ(mmioWrite(h, "X", 1), row.fWrites ? 1 : -1);
        if (!row.fWrites) {
            EXPECT_EQ(mmioGetLastError(h), MMIOERR_WRITE_FAILED);
        }
        EXPECT_EQ(mmioClose(h, 0), 0);
        // Looks at the file after the close. One byte written at 0 turns "abcd" into "Xbcd";
        // opening for writing without MMIO_CREATE must not cut the rest off.
        EXPECT_EQ(Get(name), row.fWrites ? "Xbcd" : "abcd");
    }
}

// Covers MMIO_CREATE on a new name, on an existing file with read and write access, and on an
// existing file with read access only.
TEST_P(StorageSemantics, CreateMakesEmptyFileOrTruncates) {
    const std::string fresh = Name("create-new");
    HMMIO h = Open(fresh, MMIO_CREATE | MMIO_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioWrite(h, "new", 3), 3);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(Get(fresh), "new");

    const std::string old = Name("create-old");
    Put(old, "old contents");
    h = Open(old, MMIO_CREATE | MMIO_READWRITE);
    ASSERT_NE(h, nullptr);
    // A seek to the end that answers 0 shows the old contents are gone as soon as the file is
    // open, not just after the close.
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), 0);
    EXPECT_EQ(Read(h, 4), "");
    EXPECT_EQ(mmioClose(h, 0), 0);
    // An empty string means the file exists with no bytes in it; a missing file would give
    // std::nullopt.
    EXPECT_EQ(Get(old), "");

    // Creating empties the file even when the handle may only read.
    Put(old, "old again");
    h = Open(old, MMIO_CREATE | MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Read(h, 4), "");
    EXPECT_EQ(mmioWrite(h, "x", 1), -1);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(Get(old), "");
}

TEST_P(StorageSemantics, MissingFileDoesNotOpenWithoutCreate) {
    const std::string name = Name("missing");
    const ULONG modes[] = {MMIO_READ, MMIO_WRITE, MMIO_READWRITE};
    for (ULONG flags : modes) {
        SCOPED_TRACE(flags);
        // A new zeroed record for each mode, so an error code from the round before cannot satisfy
        // the check.
        MMIOINFO info{};
        EXPECT_EQ(Open(name, flags, &info), nullptr);
        EXPECT_EQ(info.ulErrorRet, MMIOERR_OPEN_FAILED);
    }
    // The refused opens, those for writing included, must not have left a file behind.
    EXPECT_EQ(Get(name), std::nullopt);
}

// MMIO_DELETE does its work during the open: the file is gone before the handle is used or closed.
// The handle is non-null only to report success, and reads, writes, seeks and messages on it fail.
TEST_P(StorageSemantics, DeleteRemovesFileAndReturnsHandleThatOwnsNothing) {
    const std::string name = Name("delete-me");
    Put(name, "x");
    HMMIO h = Open(name, MMIO_DELETE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Get(name), std::nullopt);
    char c;
    EXPECT_EQ(mmioRead(h, &c, 1), -1);
    EXPECT_EQ(mmioWrite(h, &c, 1), -1);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_SET), -1);
    EXPECT_EQ(mmioSendMessage(h, MMIOM_READ, reinterpret_cast<intptr_t>(&c), 1), -1);
    EXPECT_EQ(mmioGetLastError(h), MMIOERR_INVALID_HANDLE);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(mmioClose(h, 0), 0) << "the delete handle owns nothing, so closing twice is harmless";

    // The name is now missing, so a second delete gives a null handle. With no handle to ask, the
    // reason has to come back through the record.
    MMIOINFO info{};
    EXPECT_EQ(Open(name, MMIO_DELETE, &info), nullptr);
    EXPECT_EQ(info.ulErrorRet, MMIOERR_FILE_NOT_FOUND);
}

// Each row starts from a known position, makes one seek and then checks the answer, the position
// and the byte found there.
TEST_P(StorageSemantics, SeekOriginsAndBounds) {
    struct Row {
        const char *label;
        LONG start;
        LONG offset;
        LONG origin;
        LONG expected;  // -1: refused, the position stays at start
    };
    const Row rows[] = {
        {"set", 50, 10, MMIO_SEEK_SET, 10},
        {"set to end", 0, 100, MMIO_SEEK_SET, 100},
        {"set beyond end", 0, 150, MMIO_SEEK_SET, 150},
        {"set negative", 50, -1, MMIO_SEEK_SET, -1},
        {"cur forward", 10, 5, MMIO_SEEK_CUR, 15},
        {"cur back", 10, -10, MMIO_SEEK_CUR, 0},
        {"cur before start", 10, -11, MMIO_SEEK_CUR, -1},
        {"cur zero", 42, 0, MMIO_SEEK_CUR, 42},
        {"end", 0, 0, MMIO_SEEK_END, 100},
        {"end back", 0, -1, MMIO_SEEK_END, 99},
        {"end before start", 0, -101, MMIO_SEEK_END, -1},
        {"end beyond", 0, 10, MMIO_SEEK_END, 110},
        {"bad origin", 7, 0, 3, -1},
        {"negative origin", 7, 0, -1, -1},
    };
    const std::string name = Name("seek");
    // Byte i holds the value i, so a one-byte read tells where it took place. A length of 100
    // keeps the values below 128, where the sign of char does not matter.
    std::string contents(100, '\0');
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i);
    Put(name, contents);
    HMMIO h = Open(name, MMIO_READ);
    ASSERT_NE(h, nullptr);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // This is an ASSERT because the rest of the row means nothing from a wrong starting
        // position.
        ASSERT_EQ(mmioSeek(h, row.start, MMIO_SEEK_SET), row.start);
        EXPECT_EQ(mmioSeek(h, row.offset, row.origin), row.expected);
        if (row.expected < 0) {
            EXPECT_EQ(mmioGetLastError(h), MMIOERR_SEEK_FAILED);
        }
        // A refused seek must not move the position. For "cur before start", 10 - 11 is -1, so the
        // position stays at 10 and the next read gives byte 10. For "set beyond end" the position
        // becomes 150 and the read gives nothing.
        const LONG at = row.expected < 0 ? row.start : row.expected;
        // A relative seek by 0 reports the position without changing it.
        EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_CUR), at);
        // The next read happens at the new position.
        EXPECT_EQ(Read(h, 1), at < 100 ? std::string(1, static_cast<char>(at)) : "");
    }
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST_P(StorageSemantics, ReadsStopAtEndOfFile) {
    const std::string name = Name("eof");
    Put(name, "0123456789");
    HMMIO h = Open(name, MMIO_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Read(h, 4), "0123");
    // Asks for 100 bytes with 6 left: a short read is a success that returns what there is, and
    // the reads after it return nothing.
    EXPECT_EQ(Read(h, 100), "456789");
    EXPECT_EQ(Read(h, 100), "");
    EXPECT_EQ(Read(h, 0), "");
    // Going behind the end is allowed, and a read there is an ordinary end of file, not an error.
    EXPECT_EQ(mmioSeek(h, 20, MMIO_SEEK_SET), 20);
    EXPECT_EQ(Read(h, 1), "");
    char c;
    // A negative length is a bad parameter, unlike length 0, which succeeds with no bytes.
    EXPECT_EQ(mmioRead(h, &c, -1), -1);
    EXPECT_EQ(mmioGetLastError(h), MMIOERR_INVALID_PARAMETER);
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST_P(StorageSemantics, WriteBehindEndFillsGapWithZeros) {
    const std::string name = Name("gap");
    Put(name, "ab");
    HMMIO h = Open(name, MMIO_READWRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Read(h, 2), "ab");
    // The position is 2 after the read, so 3 further is 5. The write then makes the file 6 bytes
    // long, with offsets 2 to 4 never written.
    EXPECT_EQ(mmioSeek(h, 3, MMIO_SEEK_CUR), 5);
    EXPECT_EQ(mmioWrite(h, "Z", 1), 1);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), 6);
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_SET), 0);
    // The explicit length 6 is needed because the text holds zero bytes; without it the string
    // would end after "ab".
    EXPECT_EQ(Read(h, 10), std::string("ab\0\0\0Z", 6));
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(Get(name), std::string("ab\0\0\0Z", 6));
}

TEST_P(StorageSemantics, OtherMessagesAreRefused) {
    const std::string name = Name("messages");
    Put(name, "ab");
    HMMIO h = Open(name, MMIO_READ);
    ASSERT_NE(h, nullptr);
    for (USHORT msg : std::vector<USHORT>{MMIOM_GETHEADER, MMIOM_SETHEADER, MMIOM_IDENTIFYFILE, 0x7123}) {
        SCOPED_TRACE(msg);
        EXPECT_EQ(mmioSendMessage(h, msg, 0, 0), -1);
        EXPECT_EQ(mmioGetLastError(h), MMIOERR_UNSUPPORTED_MESSAGE);
    }
    // Starts at a value other than 0, so the check below proves that the failing call set it.
    LONG got = 123;
    char header[40];
    EXPECT_NE(mmioGetHeader(h, header, sizeof header, &got, 0, 0), 0UL);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(Read(h, 2), "ab") << "refused messages leave the file alone";
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST_P(StorageSemantics, AnswersFormatInfoAsStorageSystem) {
    // With MMIO_FINDPROC the call looks the procedure up, which lets the test send it messages
    // directly.
    PMMIOPROC proc = mmioInstallIOProc(Storage(), nullptr, MMIO_FINDPROC);
    ASSERT_NE(proc, nullptr);
    MMFORMATINFO fmt;
    // Filled with a pattern so that the fields checked below pass only if the procedure wrote
    // them; a zeroed record would hide a skipped extension.
    std::memset(&fmt, 0xAB, sizeof fmt);
    EXPECT_EQ(proc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<intptr_t>(&fmt), 0), 0);
    EXPECT_EQ(fmt.ulStructLen, sizeof fmt);
    EXPECT_EQ(fmt.fccIOProc, Storage());
    EXPECT_EQ(fmt.ulIOProcType, MMIO_IOPROC_STORAGESYSTEM);
    EXPECT_EQ(fmt.szDefaultFormatExt[0], '\0');
    EXPECT_EQ(proc(nullptr, MMIOM_GETFORMATINFO, 0, 0), -1);
    // Without a record there is nothing to read, and nowhere to say why.
    char c;
    EXPECT_EQ(proc(nullptr, MMIOM_READ, reinterpret_cast<intptr_t>(&c), 1), -1);
    EXPECT_EQ(proc(nullptr, MMIOM_OPEN, 0, 0), -1);
    // Here there is a record but no open file behind it, so the call still fails but can leave its
    // reason in ulErrorRet.
    MMIOINFO bare{};
    EXPECT_EQ(proc(&bare, MMIOM_SEEK, 0, 0), -1);
    EXPECT_EQ(bare.ulErrorRet, MMIOERR_INVALID_HANDLE);
}

TEST_P(StorageSemantics, LeavesAulInfoAlone) {
    const std::string name = Name("aulinfo");
    Put(name, "abcd");
    // A file-format IOProc keeps its own settings in aulInfo[0]; the
    // storage system sees a copy of them and must not touch them.
    PMMIOPROC proc = mmioInstallIOProc(Storage(), nullptr, MMIO_FINDPROC);
    MMIOINFO info{};
    info.ulFlags = MMIO_READWRITE;
    info.aulInfo[0] = 0xA1A1A1A1;
    info.aulInfo[3] = 0xB2B2B2B2;
    // Talks to the procedure directly, so info is the very record it works on and any change to
    // aulInfo shows here.
    ASSERT_EQ(proc(&info, MMIOM_OPEN, reinterpret_cast<intptr_t>(name.c_str()), 0), 0);
    char buf[4];
    EXPECT_EQ(proc(&info, MMIOM_READ, reinterpret_cast<intptr_t>(buf), 4), 4);
    EXPECT_EQ(proc(&info, MMIOM_WRITE, reinterpret_cast<intptr_t>(buf), 4), 4);
    EXPECT_EQ(proc(&info, MMIOM_SEEK, 0, MMIO_SEEK_SET), 0);
    EXPECT_EQ(proc(&info, MMIOM_CLOSE, 0, 0), 0);
    EXPECT_EQ(info.aulInfo[0], 0xA1A1A1A1U);
    EXPECT_EQ(info.aulInfo[1], 0U);
    EXPECT_EQ(info.aulInfo[3], 0xB2B2B2B2U);
    EXPECT_EQ(info.pExtraInfoStruct, nullptr) << "close drops the per-file state";
}

// Interleaved reads, writes and seeks of all sizes, against a string that
// models the file. Large reads bypass the DOS cache, small ones go through
// it, writes land inside, before and behind the cached range.
TEST_P(StorageSemantics, RandomOperationsMatchModel) {
    // The seed depends on the storage system, giving each its own sequence, but is fixed for each,
    // so a failing step can be repeated.
    const uint32_t seed = 0x5EED0001U + static_cast<uint32_t>(IsDos());
    std::cout << "seed " << seed << "\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto uniform = [&rng](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    // One draw in ten is large, two are medium and seven are at most 64 bytes, with 0 included.
    auto size = [&]() -> LONG {
        switch (uniform(0, 9)) {
            case 0: return static_cast<LONG>(uniform(60000, 150000));
            case 1:
            case 2: return static_cast<LONG>(uniform(500, 9000));
            default: return static_cast<LONG>(uniform(0, 64));
        }
    };

    std::string model(static_cast<size_t>(uniform(0, 300000)), '\0');
    for (char &c : model) c = static_cast<char>(uniform(0, 255));
    const std::string name = Name("random");
    Put(name, model);
    HMMIO h = Open(name, MMIO_READWRITE);
    ASSERT_NE(h, nullptr);
    // The position the handle should have. Each branch below must move it just as the call moves
    // the real one.
    int64_t pos = 0;
    std::string buf;
    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const int64_t op = uniform(0, 9);
        // Out of ten draws five read, two write and three seek.
        if (op < 5) {
            const LONG n = size();
            buf.assign(static_cast<size_t>(n), '\0');
            const LONG got = mmioRead(h, buf.data(), n);
            // The position may lie behind the end, which would make the difference negative: size
            // 1000 and position 1600 count as 0 bytes available.
            const int64_t avail = std::max<int64_t>(0, static_cast<int64_t>(model.size()) - pos);
            const int64_t expected = std::min<int64_t>(n, avail);
            ASSERT_EQ(got, expected);
            // substr throws when its start lies behind the end, so the model is only cut when
            // bytes are expected.
            ASSERT_EQ(buf.substr(0, static_cast<size_t>(got)),
                      expected > 0 ? model.substr(static_cast<size_t>(pos), static_cast<size_t>(expected)) : "");
            pos += got;
        } else if (op < 7) {
            const LONG n = std::min<LONG>(size(), 20000);
            buf.assign(static_cast<size_t>(n), '\0');
            for (char &c : buf) c = static_cast<char>(uniform(0, 255));
            ASSERT_EQ(mmioWrite(h, buf.data(), n), n);
            // Growing with zeros first models the gap, and replace would throw for a start behind
            // the end. With size 1000, position 1600 and n 10 the model grows to 1610, and bytes
            // 1000 to 1599 stay zero. With n 0 it still grows to 1600.
            if (static_cast<size_t>(pos + n) > model.size()) model.resize(static_cast<size_t>(pos + n), '\0');
            model.replace(static_cast<size_t>(pos), static_cast<size_t>(n), buf);
            pos += n;
        } else {
            const auto origin = static_cast<LONG>(uniform(0, 2));
            const auto fileSize = static_cast<int64_t>(model.size());
            const int64_t base = origin == MMIO_SEEK_SET ? 0 : origin == MMIO_SEEK_CUR ? pos : fileSize;
            // Up to 1000 bytes behind the end, so later reads meet end of file and later writes
            // leave gaps.
            int64_t target = uniform(0, fileSize + 1000);
            if (uniform(0, 3) == 0) target = pos + uniform(-600, 600);  // near: often inside the cache
            if (target < 0) target = 0;
            // The target is chosen first and the offset follows from the origin: from position 500
            // to 450 with MMIO_SEEK_CUR is -50. The clamp to 0 above keeps the seek from being
            // refused.
            ASSERT_EQ(mmioSeek(h, static_cast<LONG>(target - base), origin), target);
            pos = target;
        }
    }
    EXPECT_EQ(mmioSeek(h, 0, MMIO_SEEK_END), static_cast<LONG>(model.size()));
    EXPECT_EQ(mmioClose(h, 0), 0);
    // Reads the file anew after the close, so bytes that were still held back by a cache must have
    // reached it.
    EXPECT_EQ(Get(name), model);
}

WDF_INSTANTIATE_STORAGE_TESTS(StorageSemantics);

}  // namespace
}  // namespace wdftest
