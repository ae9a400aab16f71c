// identify_fixture.h - files for the identification tests: host files in a
// fresh folder and named memory files, with the contents that
// identification must tell apart, and a check that nothing stays open.
#ifndef WDF_TESTS_IOPROC_IDENTIFY_FIXTURE_H
#define WDF_TESTS_IOPROC_IDENTIFY_FIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <string>
#include <vector>

#include "handlers.h"
#include "mmio.h"
#include "oskernel.h"
#include "test_paths.h"
#include "wdf_builders.h"

namespace wdftest {

enum class Content {
    Wdf,          // a valid header and one block
    WdfHeaderOnly,  // exactly the 44-byte header
    FormatLength18,  // the format chunk length differs; "data" still at 36
    RiffWave,     // an ordinary RIFF WAVE PCM file
    FormatTag1,   // form "WDF " but format tag 1
    WaveForm,     // format tag 761 but form "WAVE"
    Short43,      // the first 43 bytes of a valid header
    Empty,        // a file of no bytes
    Absent,       // no file at all
};

inline const char *ContentName(Content content) {
    switch (content) {
    case Content::Wdf: return "wdf";
    case Content::WdfHeaderOnly: return "wdf_header_only";
    case Content::FormatLength18: return "format_length_18";
    case Content::RiffWave: return "riff_wave";
    case Content::FormatTag1: return "format_tag_1";
    case Content::WaveForm: return "wave_form";
    case Content::Short43: return "short_43";
    case Content::Empty: return "empty";
    case Content::Absent: return "absent";
    }
    return "?";
}

inline Bytes ContentBytes(Content content) {
    const Bytes block = MakeFillerBlock("PACK", 64, 16);
    FileHeaderFields fields;
    switch (content) {
    case Content::Wdf: return MakeWdfFile(2, 22050, 16, {block});
    case Content::WdfHeaderOnly: return MakeFileHeader(1, 11025, 8, 0);
    case Content::FormatLength18: fields.formatLength = 18; return MakeWdfFile(fields, {block});
    case Content::RiffWave: {
        fields.form = "WAVE";
        fields.formatTag = 1;
        const Bytes pcm = MakePcm(16, 2, 4096, 7);
        fields.dataSize = static_cast<uint32_t>(pcm.size());
        Bytes file = MakeFileHeader(fields);
        file.insert(file.end(), pcm.begin(), pcm.end());
        return file;
    }
    case Content::FormatTag1: fields.formatTag = 1; return MakeWdfFile(fields, {block});
    case Content::WaveForm: fields.form = "WAVE"; return MakeWdfFile(fields, {block});
    case Content::Short43: {
        Bytes header = MakeFileHeader(2, 22050, 16, 0);
        header.resize(43);
        return header;
    }
    case Content::Empty:
    case Content::Absent: return {};
    }
    return {};
}

// Open descriptors of this process: a host file left open shows here.
inline size_t CountOpenDescriptors() {
    size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

class IdentifyTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const std::string &name : memNames_) mmioMemFileRemove(name.c_str());
        DosSetProcessCp(1208);
    }

    // A host file below the test's folder (folders made as needed); returns
    // its full name.
    std::string HostFile(const std::string &relative, Content content) {
        const std::filesystem::path path = tmp_.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        if (content != Content::Absent) WriteHostFile(path.string(), ContentBytes(content));
        return path.string();
    }

    // A memory file under exactly this name.
    std::string MemFile(const std::string &name, Content content) {
        if (content != Content::Absent) {
            SetMemFile(name, ContentBytes(content));
            memNames_.push_back(name);
        }
        return name;
    }

    static LONG IdentifyByName(const std::string &name) {
        return WdfIdentifyFile(reinterpret_cast<intptr_t>(name.c_str()), 0);
    }

    TempDir tmp_;
    std::vector<std::string> memNames_;
};

}  // namespace wdftest

#endif
