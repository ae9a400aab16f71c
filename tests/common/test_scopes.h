// test_scopes.h - GoogleTest helpers for one test's scope: a memory file
// named after the test, and a check that the kernel's memory objects come
// back to where they were. Header only: the benchmarks and fuzz targets
// that share this library do not link GoogleTest.
#ifndef WDF_TESTS_TEST_SCOPES_H
#define WDF_TESTS_TEST_SCOPES_H

#include <gtest/gtest.h>

#include <string>

#include "mmio.h"
#include "oskernel_test.h"
#include "wdf_builders.h"

namespace wdftest {

// A memory file under a name of its own, removed at the end of the scope.
class ScopedMemFile {
public:
    explicit ScopedMemFile(const std::string &tag) {
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string("container-") + test->test_suite_name() + "-" + test->name() + "-" + tag;
        for (char &ch : name_) {
            if (ch == '/') ch = '_';
        }
    }
    ScopedMemFile(const std::string &tag, const Bytes &contents) : ScopedMemFile(tag) { Set(contents); }
    ~ScopedMemFile() { mmioMemFileRemove(name_.c_str()); }
    ScopedMemFile(const ScopedMemFile &) = delete;
    ScopedMemFile &operator=(const ScopedMemFile &) = delete;

    const std::string &Name() const { return name_; }
    void Set(const Bytes &contents) const { SetMemFile(name_, contents); }
    Bytes Get() const { return GetMemFile(name_); }

private:
    std::string name_;
};

// Checks that every memory object alive when it was made is the only one
// alive when it goes.
class LiveMemoryCheck {
public:
    LiveMemoryCheck() : lStart_(DosTestLiveMemObjects()) {}
    void Expect(const std::string &where) const {
        EXPECT_EQ(DosTestLiveMemObjects(), lStart_) << "memory objects left behind " << where;
    }
    LONG Start() const { return lStart_; }

private:
    LONG lStart_;
};

}  // namespace wdftest

#endif
