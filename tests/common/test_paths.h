// test_paths.h - where the tests find the project's files and build outputs.
#ifndef WDF_TESTS_TEST_PATHS_H
#define WDF_TESTS_TEST_PATHS_H

#include <filesystem>
#include <string>

namespace wdftest {

// A fresh, empty folder for one test, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace wdftest

#endif
