// The splitter gives up the time slice once for every byte it consumes,
// and once more before it scans a path with nothing to cut at a second
// time. The calls are counted by standing in for DosSleep in this program:
// the definition here takes the place of the kernel's, and passes each
// call on to it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "oskernel.h"
#include "path_split.h"
#include "split_helpers.h"

namespace {

thread_local ULONG t_ulZeroSleeps = 0;
thread_local ULONG t_ulOtherSleeps = 0;

}  // namespace

extern "C" APIRET DosSleep(ULONG msec) {
    using SleepFn = APIRET (*)(ULONG);
    static const auto pfnKernel = reinterpret_cast<SleepFn>(dlsym(RTLD_NEXT, "DosSleep"));
    ++(msec == 0 ? t_ulZeroSleeps : t_ulOtherSleeps);
    return pfnKernel != nullptr ? pfnKernel(msec) : NO_ERROR;
}

namespace wdftest {
namespace {

TEST(PathSplitYield, OncePerByteConsumed) {
    struct Case {
        const char *pszLabel;
        ULONG ulCodePage;
        const char *pszPath;
        ULONG ulWantSleeps;
    };
    const Case kCases[] = {
        {"empty", 1208, "", 0},
        {"drive_dir_file", 1208, "C:\\dir\\file.ext", 15},
        {"unc", 1208, "\\\\srv\\sh\\f", 10},
        // The single leading separator is looked at twice but consumed once.
        {"one_leading_backslash", 1208, "\\top\\f.e", 8},
        {"host_absolute", 1208, "/data/set.v2/SOUND.WDF", 22},
        {"dbcs_pair_consumed_bytewise", 932, "C:\\{835C}.e", 7},
        // Nothing to cut at: both scans, and the yield between them.
        {"no_separator", 1208, "file.tar.gz", 2 * 11 + 1},
        {"share_end", 1208, "\\sound.wdf", 2 * 10 + 1},
        {"share_end_unc", 1208, "\\\\server", 2 * 8 + 1},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.pszLabel);
        CodePageGuard codePage(c.ulCodePage);
        const std::string path = ExpandBytes(c.pszPath);
        t_ulZeroSleeps = 0;
        t_ulOtherSleeps = 0;
        SplitWithExactBuffers(path);
        EXPECT_EQ(t_ulZeroSleeps, c.ulWantSleeps);
        EXPECT_EQ(t_ulOtherSleeps, 0u);
    }
}

}  // namespace
}  // namespace wdftest
