// The seed corpora of fuzz_ioproc and fuzz_tool are the files this suite
// builds (hostile_files.cpp). Each seed in the tree must be exactly what
// the builders make today, so that the corpora follow the encoders and the
// damaged-file list. WDF_WRITE_SEEDS=1 writes them afresh instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hostile_files.h"
#include "wdf_builders.h"

namespace wdftest {
namespace {

const char *const kTargets[] = {"fuzz_ioproc", "fuzz_tool"};

bool WritingSeeds() {
    const char *psz = std::getenv("WDF_WRITE_SEEDS");
    return psz != nullptr && std::string(psz) == "1";
}

TEST(SeedCorpus, EachSeedIsWhatTheBuildersMake) {
    const auto seeds = SeedFiles();
    ASSERT_GE(seeds.size(), 7u);
    for (const char *target : kTargets) {
        const std::filesystem::path dir = std::filesystem::path(WDF_SOURCE_DIR) / "fuzz" / "corpus" / target;
        if (WritingSeeds()) std::filesystem::create_directories(dir);
        for (const auto &[name, bytes] : seeds) {
            SCOPED_TRACE(std::string(target) + "/" + name);
            const std::string path = (dir / name).string();
            if (WritingSeeds()) WriteHostFile(path, bytes);
            ASSERT_TRUE(std::filesystem::exists(path)) << "seed missing; run with WDF_WRITE_SEEDS=1";
            EXPECT_EQ(ReadHostFile(path), bytes) << "seed differs from the builders' file";
        }
    }
}

// The valid seeds really are valid: every block decodes, and the file's
// data size counts them.
TEST(SeedCorpus, ValidSeedsDecodeWhole) {
    for (const FileKind &kind : kFileKinds) {
        SCOPED_TRACE(kind.name);
        const SampleFile file = MakeSampleFile(kind, {512, 1000, 256}, 7);
        ASSERT_EQ(file.blocks.size(), 3u);
        EXPECT_EQ(GetLe32At(file.bytes, 40), file.bytes.size() - 44);
        const size_t perGroup = kind.bits == 16 ? (kind.fPac2 ? 32 : 16) : 8;
        EXPECT_EQ(file.Total(), (512 / perGroup + 1000 / perGroup + 256 / perGroup) * perGroup);
    }
}

}  // namespace
}  // namespace wdftest
