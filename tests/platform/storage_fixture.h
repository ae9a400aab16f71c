// storage_fixture.h - runs the same storage tests over "DOS " (files in a
// fresh temporary folder) and "MEM " (memory files removed afterwards).
#ifndef WDF_TESTS_PLATFORM_STORAGE_FIXTURE_H
#define WDF_TESTS_PLATFORM_STORAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mmio.h"
#include "test_paths.h"

namespace wdftest {

// Lets one set of storage tests run over host files and over memory files, with the FOURCC test
// parameter choosing between them. A test takes a name from the fixture, fills the file, opens it
// through MMIO and compares contents. Filling and fetching go round mmioOpen, so they check it
// independently.
inline std::string StorageLabel(FOURCC fcc) { return fcc == FOURCC_DOS ? "Dos" : "Mem"; }

class StorageTest : public ::testing::TestWithParam<FOURCC> {
protected:
    void TearDown() override {
        for (const auto &name : memNames_) mmioMemFileRemove(name.c_str());
    }

    FOURCC Storage() const { return GetParam(); }
    bool IsDos() const { return GetParam() == FOURCC_DOS; }

    // A file name of the storage system under test, not yet holding a file.
    std::string Name(const std::string &base) {
        if (IsDos()) return dir_.file(base);
        // TearDown removes only the names recorded here, so a memory file made under another name
        // would stay behind.
        memNames_.push_back("storage-test/" + base);
        return memNames_.back();
    }

    // A failed assertion returns only from this helper; the calling test carries on unless it
    // checks for fatal failures.
    void Put(const std::string &name, const std::string &bytes) {
        if (IsDos()) {
            std::ofstream out(name, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            ASSERT_TRUE(out.good()) << name;
        } else {
            ASSERT_EQ(mmioMemFileSet(name.c_str(), bytes.data(), static_cast<LONG>(bytes.size())), 0UL);
        }
    }

    // A missing file gives nullopt and an empty one gives an empty string, so tests can tell them
    // apart.
    std::optional<std::string> Get(const std::string &name) {
        if (IsDos()) {
            std::ifstream in(name, std::ios::binary);
            if (!in) return std::nullopt;
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        // The first call only asks for the size, which is negative when there is no such file; the
        // second copies the bytes.
        const LONG size = mmioMemFileGet(name.c_str(), nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string bytes(static_cast<size_t>(size), '\0');
        mmioMemFileGet(name.c_str(), bytes.data(), size);
        return bytes;
    }

    // Opens name through the storage system under test, named by FOURCC.
    HMMIO Open(const std::string &name, ULONG flags, MMIOINFO *info = nullptr) {
        // Declared outside the if so that it still exists when mmioOpen uses it.
        MMIOINFO local{};
        if (info == nullptr) info = &local;
        // Overwrites the field in a caller's record too.
        info->fccIOProc = Storage();
        return mmioOpen(const_cast<char *>(name.c_str()), info, flags);
    }

    // A short read shortens the result, so end of file gives an empty string and only a failure
    // gives "<error>". n must not be negative, since it becomes the buffer size.
    std::string Read(HMMIO h, LONG n) {
        std::string buf(static_cast<size_t>(n), '\0');
        const LONG got = mmioRead(h, buf.data(), n);
        if (got < 0) return "<error>";
        buf.resize(static_cast<size_t>(got));
        return buf;
    }

    TempDir dir_;
    std::vector<std::string> memNames_;
};

inline std::string StorageParamName(const ::testing::TestParamInfo<FOURCC> &info) {
    return StorageLabel(info.param);
}

}  // namespace wdftest

// The suite must be a fixture with a FOURCC parameter, such as one derived from StorageTest; its
// tests then end in Dos or Mem.
#define WDF_INSTANTIATE_STORAGE_TESTS(suite)                                                                \
    INSTANTIATE_TEST_SUITE_P(BothStorageSystems, suite, ::testing::Values(FOURCC_DOS, FOURCC_MEM),        \
                             ::wdftest::StorageParamName)

#endif
