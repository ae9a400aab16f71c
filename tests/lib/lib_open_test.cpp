// Opening: files that are not WDF files are named with the causes the tool
// gives, from memory and by path; missing files and directories; the
// statuses in words; the version; handles and their callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "lib_helpers.h"
#include "test_paths.h"

namespace wdflibtest {
namespace {

// The length is passed in because some samples hold zero bytes: strlen would stop after 4 of the 8
// bytes of the FLAC row.
Bytes Text(const char *text, size_t n) { return Bytes(text, text + n); }

Bytes GoodHeader() { return wdftest::MakeFileHeader(2, 44100, 16, 0); }

// Works on its own copy, so one good header can serve many rows. The text goes in without its
// terminating zero and the size stays as it was; offset plus the text's length must lie within
// bytes.
Bytes WithBytesAt(Bytes bytes, size_t offset, const char *text) {
    std::memcpy(bytes.data() + offset, text, std::strlen(text));
    return bytes;
}

TEST(LibOpen, FilesThatAreNotWdfFilesAreNamed) {
    // Bytes 8 to 11 of a RIFF file hold its form type. Changing only these leaves a header that is
    // good in every other way, so the form type alone must decide the answer.
    Bytes wave = GoodHeader();
    std::memcpy(wave.data() + 8, "WAVE", 4);
    Bytes pcmTag = GoodHeader();
    // The format tag lies at offset 20, low byte first, so 1 and 0 make it tag 1 where a WDF
    // header has 761. The form type stays "WDF ", which is why this row expects WDF_ERR_BAD_HEADER
    // and not WDF_ERR_NOT_WDF.
    pcmTag[20] = 1;
    pcmTag[21] = 0;
    struct Row {
        const char *name;
        Bytes bytes;
        int status;
        std::string message;
    } rows[] = {
        {"empty", {}, WDF_ERR_NOT_WDF, "is empty, not a WDF file"},
        {"FLAC", Text("fLaC\0\0\0\"", 8), WDF_ERR_NOT_WDF, "is a FLAC file, not a WDF file"},
        {"Ogg", Text("OggS\0\2\0\0\0\0", 10), WDF_ERR_NOT_WDF, "is an Ogg file, not a WDF file"},
        {"no RIFF", Text("hello, world, this is text", 26), WDF_ERR_NOT_WDF,
         "is not a WDF file (it does not start with a RIFF header)"},
        {"plain WAVE", wave, WDF_ERR_NOT_WDF,
         "is a plain RIFF WAVE file, not a WDF file (its form type is \"WAVE\", not \"WDF \")"},
        {"RIFF of another form", WithBytesAt(GoodHeader(), 8, "AVI "), WDF_ERR_NOT_WDF,
         "is a RIFF file of form \"AVI \", not a WDF file"},
        {"RIFF cut before its form", Text("RIFF\x10\0\0\0", 8), WDF_ERR_NOT_WDF,
         "is too short to be a WDF file (8 bytes, the header alone is 44)"},
        {"cut inside the header", Slice(GoodHeader(), 0, 30), WDF_ERR_BAD_HEADER, "ends inside its WDF header (30 of 44 bytes)"},
        {"format tag 1", pcmTag, WDF_ERR_BAD_HEADER, "has form type \"WDF \" but format tag 1, not 761"},
        {"no fmt chunk", WithBytesAt(GoodHeader(), 12, "junk"), WDF_ERR_BAD_HEADER,
         "has a WDF header without the \"fmt \" chunk at offset 12"},
        {"no data chunk", WithBytesAt(GoodHeader(), 36, "list"), WDF_ERR_BAD_HEADER,
         "has a WDF header without the \"data\" chunk at offset 36"},
    };
    wdftest::TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each way of opening gets a handle of its own, so a status or message cannot be left over
        // from another row or source.
        Handle fromMemory;
        EXPECT_EQ(wdf_open_memory(fromMemory, row.bytes.data(), row.bytes.size()), row.status);
        EXPECT_EQ(wdf_last_error(fromMemory), row.status);
        EXPECT_EQ(wdf_last_message(fromMemory), row.message);
        wdf_info info{};
        // The caller states the record's size before the call. With a proper size,
        // WDF_ERR_BAD_STATE can only come from the handle having no file open.
        info.struct_size = sizeof info;
        EXPECT_EQ(wdf_get_info(fromMemory, &info), WDF_ERR_BAD_STATE) << "nothing stays open";

        const std::string path = dir.file("x.wdf");
        wdftest::WriteHostFile(path, row.bytes);
        Handle byPath;
        EXPECT_EQ(wdf_open_path(byPath, path.c_str()), row.status);
        EXPECT_EQ(wdf_last_message(byPath), row.message);

        MemoryIo io;
        io.data = row.bytes;
        const wdf_io callbacks = MemoryIo::Callbacks(true);
        Handle byCallbacks;
        EXPECT_EQ(wdf_open_io(byCallbacks, &callbacks, &io), row.status);
        EXPECT_EQ(wdf_last_message(byCallbacks), row.message);
        EXPECT_EQ(io.closes, 0) << "a failed open does not close the caller's stream";
    }
}

TEST(LibOpen, MissingFilesAndDirectories) {
    wdftest::TempDir dir;
    // One handle takes all the failing calls in turn, so that the open at the end also shows that
    // none of them spoils it.
    Handle h;
    const std::string missing = dir.file("absent.wdf");
    EXPECT_EQ(wdf_open_path(h, missing.c_str()), WDF_ERR_NOT_FOUND);
    EXPECT_STREQ(wdf_last_message(h), "no such file");
    // An empty path counts as a file that is not there, while a null path below is a wrong
    // argument.
    EXPECT_EQ(wdf_open_path(h, ""), WDF_ERR_NOT_FOUND);
    EXPECT_EQ(wdf_open_path(h, dir.path().c_str()), WDF_ERR_OPEN);
    EXPECT_STREQ(wdf_last_message(h), "is a directory, not a file");
    EXPECT_EQ(wdf_open_path(h, nullptr), WDF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(wdf_open_memory(h, nullptr, 10), WDF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(wdf_open_io(h, nullptr, nullptr), WDF_ERR_INVALID_ARGUMENT);
    // The table itself is valid and lacks only its read callback, so this refusal differs from
    // that of the null table above.
    wdf_io noRead = MemoryIo::Callbacks(true);
    noRead.read = nullptr;
    EXPECT_EQ(wdf_open_io(h, &noRead, nullptr), WDF_ERR_INVALID_ARGUMENT);
    // Opening works after failures on the same handle.
    const TestFile file = ReadCases()[0];
    EXPECT_EQ(wdf_open_memory(h, file.bytes.data(), file.bytes.size()), WDF_OK);
    // A successful open clears the message that the failed ones left.
    EXPECT_STREQ(wdf_last_message(h), "");
}

TEST(LibOpen, EveryStatusHasItsWords) {
    std::set<std::string> seen;
    // The loop needs the statuses to be consecutive, with WDF_ERR_MMIO the last. If a status with
    // words of its own is added after it, the check of WDF_ERR_MMIO + 1 below fails until the
    // bounds are moved.
    for (int status = WDF_OK; status <= WDF_ERR_MMIO; ++status) {
        const std::string text = wdf_strerror(status);
        EXPECT_NE(text, "unknown status") << status;
        EXPECT_TRUE(seen.insert(text).second) << "two statuses share \"" << text << "\"";
    }
    EXPECT_STREQ(wdf_strerror(-1), "unknown status");
    EXPECT_STREQ(wdf_strerror(WDF_ERR_MMIO + 1), "unknown status");
    EXPECT_STREQ(wdf_strerror(WDF_ERR_NOT_WDF), "not a WDF file");
}

TEST(LibOpen, VersionOfTheLibraryAndOfItsHeader) {
    // The number holds the major version from bit 16 up, the minor from bit 8 and the patch in the
    // low byte: 1.2.3 would be 0x010203. The macros are compiled into the test while the call asks
    // the library, so a header that does not match the library fails here.
    EXPECT_EQ(wdf_version(), (uint32_t{WDF_VERSION_MAJOR} << 16) | (WDF_VERSION_MINOR << 8) | WDF_VERSION_PATCH);
    EXPECT_EQ(std::string(wdf_version_string()), std::to_string(WDF_VERSION_MAJOR) + "." +
                                                     std::to_string(WDF_VERSION_MINOR) + "." +
                                                     std::to_string(WDF_VERSION_PATCH));
}

TEST(LibOpen, CallsWithoutAHandle) {
    EXPECT_EQ(wdf_last_error(nullptr), WDF_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(wdf_last_message(nullptr), "no handle");
    EXPECT_EQ(wdf_open_path(nullptr, "x"), WDF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(wdf_close(nullptr, nullptr), WDF_ERR_INVALID_ARGUMENT);
    int16_t samples[2];
    // Reads and writes return a count, so they report failure as -1 where the other calls return a
    // status.
    EXPECT_EQ(wdf_read_int16(nullptr, samples, 1), -1);
    EXPECT_EQ(wdf_write_int16(nullptr, samples, 1), -1);
    // There is no result to check: the test passes this line if the call returns.
    wdf_delete(nullptr);
    Handle h;
    EXPECT_EQ(wdf_last_error(h), WDF_OK);
    EXPECT_EQ(wdf_close(h, nullptr), WDF_ERR_BAD_STATE);
}

TEST(LibOpen, CloseCallsTheCallersCloseOnceAndReportsItsFailure) {
    const TestFile file = ReadCases()[3];
    const wdf_io callbacks = MemoryIo::Callbacks(true);
    // The answers are what the caller's close callback returns: 0 for success, -1 for a failure,
    // which wdf_close must pass on as WDF_ERR_IO. Either way the callback runs once and is not
    // tried again.
    for (int answer : {0, -1}) {
        SCOPED_TRACE(answer);
        MemoryIo io;
        io.data = file.bytes;
        io.closeAnswer = answer;
        Handle h;
        ASSERT_EQ(wdf_open_io(h, &callbacks, &io), WDF_OK);
        EXPECT_EQ(wdf_close(h, nullptr), answer == 0 ? WDF_OK : WDF_ERR_IO);
        EXPECT_EQ(io.closes, 1);
    }
    // A handle deleted with a file open closes it.
    MemoryIo io;
    io.data = file.bytes;
    {
        // The inner scope destroys the handle before the count is read. The stream is declared
        // outside it because the handle still calls the stream while it is being deleted.
        Handle h;
        ASSERT_EQ(wdf_open_io(h, &callbacks, &io), WDF_OK);
    }
    EXPECT_EQ(io.closes, 1);
}

}  // namespace
}  // namespace wdflibtest
