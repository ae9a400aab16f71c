// report.h - what `wdf info --json` says about a file, made from libwdf's
// records: the info, every block and the 44 header bytes.
#ifndef WDF_WEB_REPORT_H
#define WDF_WEB_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "wdf.h"

namespace wdfweb {

// Reads up to bytes bytes at offset of the file; answers how many it read.
using ReadAt = size_t (*)(void *user, uint64_t offset, uint8_t *buffer, size_t bytes);

struct ReportSource {
    wdf_file *file = nullptr;  // open for reading
    uint64_t fileBytes = 0;
    ReadAt readAt = nullptr;   // the header and the block markers
    void *user = nullptr;
};

// The fields of `wdf info --json` (but "file", which the page adds) and
// "marks": the damaged blocks with their place in the time line, for the
// waveform. Answers false, with libwdf's message in *json, when a call on
// the file failed.
bool ReportJson(const ReportSource &source, std::string *json);

}  // namespace wdfweb

#endif
