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

// A report made in steps, so that a long file is examined a part at a
// time: the blocks are walked as far as each step looks, so the file is
// read once.
struct Report;

// nullptr, with the cause in *error, when the header cannot be read or
// memory is short. The source must outlive the report.
Report *ReportBegin(const ReportSource &source, std::string *error);
// Looks at up to blocks more blocks: 0 when some are left, 1 when all
// are seen, -1 with the cause in *error when a call on the file failed.
int ReportStep(Report *report, uint64_t blocks, std::string *error);
// The end of the last block seen, in bytes of the file.
uint64_t ReportReached(const Report *report);
// The fields of `wdf info --json` (but "file" and "file_hex", which the
// page adds), "read_bits" (the width reads deliver) and "marks": the
// damaged blocks with their place in the time line, for the waveform.
// False, with the error line (ReportErrorJson) in *json, when a call on
// the file failed.
bool ReportFinish(Report *report, std::string *json);
// The line of `wdf info --json` for a file that could not be examined:
// the same fields, null where nothing was learnt (all but the error with
// no report: the file could not be opened).
std::string ReportErrorJson(const Report *report, const char *message);
void ReportDelete(Report *report);

// All the steps at once; the error line when one fails.
bool ReportJson(const ReportSource &source, std::string *json);

}  // namespace wdfweb

#endif
