// The report of `wdf info --json`, made from libwdf's records. libwdf
// walks and judges the blocks as the read path does; what the tool adds
// on top of that (findings in the header, block counts by marker, a file
// that ends inside a block header) is derived here from the same records
// and the file's own header bytes, in the tool's words and order.
#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "byte_order.h"

namespace wdfweb {

namespace {

constexpr size_t kFileHeaderBytes = 44;
constexpr size_t kBlockHeaderBytes = 16;
constexpr size_t kListedFindings = 100;  // as the tool lists them; the rest are counted
constexpr size_t kListedMarks = 10000;   // damaged blocks drawn on the waveform
constexpr uint32_t kMaxDecodableRate = 2147483647U;

struct Finding {
    const char *kind;
    int64_t offset;
    std::string message;
};

struct FindingList {
    uint64_t total = 0;
    std::vector<Finding> listed;

    bool Wants() const { return listed.size() < kListedFindings; }
    void Add(const char *kind, int64_t offset, std::string message) {
        ++total;
        if (Wants()) listed.push_back(Finding{kind, offset, std::move(message)});
    }
};

struct BlockCounts {
    uint64_t total = 0, pack8 = 0, pack16 = 0, pac2 = 0, empty = 0, other = 0, rejected = 0, truncated = 0;
};

void AppendJsonString(std::string &out, const char *text) {
    out += '"';
    for (const char *p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string Number(uint64_t value) { return std::to_string(value); }

void AppendFindings(std::string &out, const FindingList &findings) {
    out += '[';
    for (size_t i = 0; i < findings.listed.size(); ++i) {
        const Finding &f = findings.listed[i];
        if (i > 0) out += ',';
        out += "{\"kind\":";
        AppendJsonString(out, f.kind);
        out += ",\"offset\":" + std::to_string(f.offset) + ",\"message\":";
        AppendJsonString(out, f.message.c_str());
        out += '}';
    }
    out += ']';
}

// The header's own fields, as the file holds them.
struct StoredHeader {
    uint32_t riffSize = 0, dataSize = 0, rate = 0;
    uint16_t channels = 0, bits = 0;
};

StoredHeader ReadStoredHeader(const uint8_t *pb) {
    StoredHeader h;
    h.riffSize = WdfGetLe32(pb + 4);
    h.channels = WdfGetLe16(pb + 22);
    h.rate = WdfGetLe32(pb + 24);
    h.bits = WdfGetLe16(pb + 34);
    h.dataSize = WdfGetLe32(pb + 40);
    return h;
}

}  // namespace

struct Report {
    ReportSource source;
    StoredHeader stored;
    unsigned bits = 0;  // the width the IOProc gives the file: a header's 0 reads as 16
    uint64_t next = 0;  // the next block to look at
    uint64_t reached = 0;
    bool fDone = false;
    FindingList problems, notes;  // of the blocks; the header's come first at the end
    BlockCounts counts;
    std::string marks = "[";
    uint64_t markCount = 0;
};

Report *ReportBegin(const ReportSource &source, std::string *error) {
    uint8_t abHeader[kFileHeaderBytes] = {};
    if (source.readAt(source.user, 0, abHeader, sizeof abHeader) != sizeof abHeader) {
        *error = "its header cannot be read again";
        return nullptr;
    }
    auto *report = new (std::nothrow) Report;
    if (report == nullptr) {
        *error = "not enough memory to examine it";
        return nullptr;
    }
    report->source = source;
    report->stored = ReadStoredHeader(abHeader);
    report->bits = report->stored.bits == 0 ? 16U : report->stored.bits;
    return report;
}

int ReportStep(Report *report, uint64_t blocks, std::string *error) {
    const ReportSource &source = report->source;
    for (uint64_t n = 0; n < blocks && !report->fDone; ++n) {
        const uint64_t i = report->next;
        wdf_block block{};
        block.struct_size = sizeof block;
        const int status = wdf_get_block(source.file, i, &block);
        if (status == WDF_ERR_INVALID_ARGUMENT) {
            // Past the last block: the walk has met the end of the file.
            report->fDone = true;
            break;
        }
        if (status != WDF_OK) {
            *error = wdf_last_message(source.file);
            return -1;
        }
        ++report->next;
        report->reached = block.offset + block.bytes;
        if (block.kind == WDF_BLOCK_TRUNCATED && block.bytes < kBlockHeaderBytes) {
            // The tool counts no block in a header the file cuts short.
            report->problems.Add("truncated-header", static_cast<int64_t>(block.offset),
                                 "the file ends inside a block header at offset " + Number(block.offset) + " (" +
                                     Number(block.bytes) + " of 16 bytes)");
        } else {
            BlockCounts &counts = report->counts;
            ++counts.total;
            // The marker and the payload length (code bytes plus extra
            // bytes, in 32 bits as the layout adds them) sort the blocks.
            uint8_t abBlock[kBlockHeaderBytes] = {};
            if (source.readAt(source.user, block.offset, abBlock, sizeof abBlock) != sizeof abBlock) {
                *error = "the header of block " + Number(i) + " cannot be read again";
                return -1;
            }
            const uint32_t payloadBytes = WdfGetLe32(abBlock + 8) + WdfGetLe32(abBlock + 12);
            const bool fPack = WdfFourccAt(abBlock, "PACK");
            if (payloadBytes == 0) {
                ++counts.empty;
            } else if (report->bits == 16 && fPack) {
                ++counts.pack16;
            } else if (report->bits == 16 && WdfFourccAt(abBlock, "PAC2")) {
                ++counts.pac2;
            } else if (report->bits != 16 && fPack) {
                ++counts.pack8;
            } else {
                ++counts.other;
            }
            const auto offset = static_cast<int64_t>(block.offset);
            switch (block.kind) {
                case WDF_BLOCK_EMPTY: report->notes.Add("empty-block", offset, block.message); break;
                case WDF_BLOCK_REJECTED:
                    ++counts.rejected;
                    report->problems.Add("rejected-block", offset, block.message);
                    break;
                case WDF_BLOCK_TRUNCATED:
                    ++counts.truncated;
                    report->problems.Add("truncated-block", offset, block.message);
                    break;
                default:
                    if (block.frames == 0) report->notes.Add("empty-block", offset, block.message);
                    break;
            }
        }
        if ((block.kind == WDF_BLOCK_REJECTED || block.kind == WDF_BLOCK_TRUNCATED) && report->markCount++ < kListedMarks) {
            if (report->markCount > 1) report->marks += ',';
            report->marks += "{\"block\":" + Number(i) + ",\"kind\":" +
                             (block.kind == WDF_BLOCK_REJECTED ? "\"rejected\"" : "\"truncated\"") +
                             ",\"offset\":" + Number(block.offset) + ",\"frame\":" + Number(block.first_frame) +
                             ",\"gap_frames\":" + Number(block.gap_frames) + "}";
        }
    }
    return report->fDone ? 1 : 0;
}

uint64_t ReportReached(const Report *report) { return report->reached; }

bool ReportFinish(Report *report, std::string *json) {
    const ReportSource &source = report->source;
    wdf_info info{};
    info.struct_size = sizeof info;
    if (wdf_get_info(source.file, &info) != WDF_OK) {
        *json = wdf_last_message(source.file);
        return false;
    }
    const StoredHeader &stored = report->stored;
    const unsigned bits = report->bits;
    const unsigned frameBytes = info.channels * info.bits / 8U;
    const uint64_t dataBytes = source.fileBytes > kFileHeaderBytes ? source.fileBytes - kFileHeaderBytes : 0;

    FindingList problems, notes;
    if (stored.bits != 8 && stored.bits != 16) {
        problems.Add("sample-width", 20,
                     "the header gives " + Number(stored.bits) + " bits per sample (read as " + Number(bits) +
                         "-bit); only 8 and 16 are defined");
    }
    if (stored.channels == 0) notes.Add("channels", 22, "the header gives 0 channels; read as mono");
    if (stored.rate == 0) {
        notes.Add("rate", 24, "the header gives a sampling rate of 0; read as " + Number(info.rate) + " Hz");
    } else if (info.rate > kMaxDecodableRate) {
        problems.Add("rate", 24,
                     "the header gives a sampling rate of " + Number(info.rate) +
                         " Hz, more than any output format holds (at most " + Number(kMaxDecodableRate) + " Hz)");
    }
    if (stored.dataSize != dataBytes) {
        notes.Add("header-size", 40,
                  "the header's data size is " + Number(stored.dataSize) + " bytes, the file holds " +
                      Number(dataBytes) + " bytes of blocks");
    }
    if (uint64_t{stored.riffSize} + 8 != source.fileBytes) {
        notes.Add("header-size", 4,
                  "the header's RIFF size is " + Number(stored.riffSize) + ", the file's length less 8 is " +
                      Number(source.fileBytes - 8));
    }
    // The header's findings, then the blocks', as the tool finds them.
    for (FindingList *list : {&problems, &notes}) {
        const FindingList &blocks = list == &problems ? report->problems : report->notes;
        for (const Finding &f : blocks.listed) {
            if (list->Wants()) list->listed.push_back(f);
        }
        list->total += blocks.total;
    }

    const BlockCounts &counts = report->counts;
    const uint64_t pcmBytes = info.frames * frameBytes;
    const double seconds = static_cast<double>(info.frames) / info.rate;
    const double ratio = dataBytes != 0 ? static_cast<double>(pcmBytes) / static_cast<double>(dataBytes) : 0.0;
    const bool fSizesAgree = stored.dataSize == dataBytes && uint64_t{stored.riffSize} + 8 == source.fileBytes;

    std::string &out = *json;
    out = "{\"status\":";
    out += problems.total == 0 ? "\"ok\"" : "\"damaged\"";
    out += ",\"format\":{\"channels\":" + Number(info.channels) + ",\"rate\":" + Number(info.rate) +
           ",\"bits\":" + Number(bits) + "}";
    out += ",\"frames\":" + Number(info.frames) + ",\"duration\":" + Fixed(seconds, 6) +
           ",\"pcm_bytes\":" + Number(pcmBytes) + ",\"file_bytes\":" + Number(source.fileBytes) +
           ",\"data_bytes\":" + Number(dataBytes) + ",\"ratio\":" + Fixed(ratio, 4);
    out += ",\"blocks\":{\"total\":" + Number(counts.total) + ",\"pack8\":" + Number(counts.pack8) +
           ",\"pack16\":" + Number(counts.pack16) + ",\"pac2\":" + Number(counts.pac2) +
           ",\"empty\":" + Number(counts.empty) + ",\"other\":" + Number(counts.other) +
           ",\"rejected\":" + Number(counts.rejected) + ",\"truncated\":" + Number(counts.truncated) + "}";
    out += ",\"header\":{\"riff_size\":" + Number(stored.riffSize) + ",\"data_size\":" + Number(stored.dataSize) +
           ",\"sizes_agree\":" + (fSizesAgree ? "true" : "false") + "}";
    out += ",\"problem_count\":" + Number(problems.total) + ",\"problems\":";
    AppendFindings(out, problems);
    out += ",\"note_count\":" + Number(notes.total) + ",\"notes\":";
    AppendFindings(out, notes);
    out += ",\"read_bits\":" + Number(info.bits) + ",\"mark_count\":" + Number(report->markCount) +
           ",\"marks\":" + report->marks + "]}";
    return true;
}

void ReportDelete(Report *report) { delete report; }

bool ReportJson(const ReportSource &source, std::string *json) {
    Report *report = ReportBegin(source, json);
    if (report == nullptr) return false;
    int step = 0;
    while ((step = ReportStep(report, UINT64_MAX, json)) == 0) {
    }
    const bool fOk = step > 0 && ReportFinish(report, json);
    ReportDelete(report);
    return fOk;
}

}  // namespace wdfweb
