/*
 * Gives a test its own folder under the system's temporary directory and deletes it with its
 * contents afterwards.
 */
#include "test_paths.h"

#include <atomic>
#include <random>
#include <unistd.h>

namespace wdftest {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("wdf-test-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd() % 100000));
        std::error_code ec;
        // False when the name already exists, so another test's folder is not adopted.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    // Keeps remove_all from throwing in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace wdftest
