// The report of `wdf info --json`, made from libwdf's records. libwdf
// walks and judges the blocks as the read path does; what the tool adds on
// top of that is derived here from the same records and the file's own
// header bytes, in the tool's words and order.
//
// This repeats the tool's report, made from the same libwdf records:
// tools/cmd_info_verify.cpp (BlockCounts, JsonReason, Summarize, InfoJson,
// ErrorJson) and tools/wdf_source.cpp (HeaderFindings, AddBlockFinding,
// RejectionReason, RejectionShortReason, FourccText, NoAudioFinding). A
// change of either report is one of both; the page's tests compare the
// two on every sample and corpus file.
#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "block_walk.h"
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
    int64_t offset;  // -1: none (JSON null)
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
    // Listed before all others, as the tool puts the note of a file without audio.
    void AddFirst(Finding finding) {
        ++total;
        if (!Wants()) listed.pop_back();
        listed.insert(listed.begin(), std::move(finding));
    }
};

// Why a block is rejected, under the tool's JSON names, in the order the
// tool writes them (its map is ordered by the reasons' words: "channel
// count", "refused by the decoder", "short payload", "too large",
// "unknown marker").
enum RejectionKey { kByChannels, kByDecoder, kByShortPayload, kByTooLarge, kByMarker, kRejectionKeys };
constexpr const char *kRejectionJsonNames[kRejectionKeys] = {"channels", "decoder", "short_payload", "too_large",
                                                             "marker"};

RejectionKey RejectionKeyOf(int reason) {
    switch (reason) {
        case WDF_REASON_BAD_MARKER: return kByMarker;
        case WDF_REASON_BAD_CHANNELS: return kByChannels;
        case WDF_REASON_SHORT_PAYLOAD: return kByShortPayload;
        case WDF_REASON_TOO_LARGE: return kByTooLarge;
        default: return kByDecoder;
    }
}

// Every block counted once, under the kind the read path gives it.
struct BlockCounts {
    uint64_t total = 0, pack8 = 0, pack16 = 0, pac2 = 0, empty = 0, rejected = 0, truncated = 0;
    uint64_t rejectedBy[kRejectionKeys] = {};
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

// A marker as text: a byte that is no printable character as \xNN, so a
// file's bytes never go raw into a message.
std::string FourccText(const uint8_t *pb) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (pb[i] >= 0x20 && pb[i] < 0x7F) {
            text += static_cast<char>(pb[i]);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", pb[i]);
            text += escaped;
        }
    }
    return text;
}

void AppendFindings(std::string &out, const FindingList &findings) {
    out += '[';
    for (size_t i = 0; i < findings.listed.size(); ++i) {
        const Finding &f = findings.listed[i];
        if (i > 0) out += ',';
        out += "{\"kind\":";
        AppendJsonString(out, f.kind);
        out += ",\"offset\":" + (f.offset < 0 ? std::string("null") : std::to_string(f.offset)) + ",\"message\":";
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
    wdf_info info{};
    unsigned bits = 0;   // the width the IOProc gives the file: a header's 0 reads as 16
    MMAUDIOHEADER walkFormat{};  // channels and that width, as the walk sizes gaps
    uint64_t next = 0;   // the next block to look at
    uint64_t reached = 0;
    uint64_t gapBytes = 0;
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
    // The format as the IOProc reads the header, until libwdf's record
    // replaces it at the end (the walk goes as far as the steps look).
    wdf_info &info = report->info;
    info.struct_size = sizeof info;
    info.channels = report->stored.channels == 0 ? uint16_t{1} : report->stored.channels;
    info.rate = report->stored.rate == 0 ? 11025U : report->stored.rate;
    info.bits = report->bits == 16 ? uint16_t{16} : uint16_t{8};
    WAVE_HEADER &wave = report->walkFormat.mmXWAVHeader.WAVEHeader;
    wave.usChannels = info.channels;
    wave.usBitsPerSample = static_cast<USHORT>(report->bits);
    return report;
}

namespace {

// A block's finding in the tool's words (AddBlockFinding, RejectionReason
// of tools/wdf_source.cpp), made only when it will be listed.
void AddBlockFinding(Report *report, uint64_t i, const wdf_block &block, const uint8_t *abBlock, uint64_t gapBytes) {
    const auto offset = static_cast<int64_t>(block.offset);
    const bool fDamage = block.kind == WDF_BLOCK_REJECTED || block.kind == WDF_BLOCK_TRUNCATED;
    FindingList &list = fDamage ? report->problems : report->notes;
    const char *kind = "empty-block";
    if (block.kind == WDF_BLOCK_REJECTED) kind = "rejected-block";
    const bool fPartialHeader = block.kind == WDF_BLOCK_TRUNCATED && block.bytes < kBlockHeaderBytes;
    if (block.kind == WDF_BLOCK_TRUNCATED) kind = fPartialHeader ? "truncated-header" : "truncated-block";
    if (!list.Wants()) {
        list.Add(kind, offset, std::string());
        return;
    }
    const std::string which = "block " + Number(i) + " at offset " + Number(block.offset);
    const uint32_t payloadBytes = WdfGetLe32(abBlock + 8) + WdfGetLe32(abBlock + 12);
    const uint32_t codeBytes = WdfGetLe32(abBlock + 8);
    std::string message;
    switch (block.kind) {
        case WDF_BLOCK_EMPTY: message = which + " is empty (a write too short to code)"; break;
        case WDF_BLOCK_REJECTED: {
            std::string why;
            switch (block.reason) {
                case WDF_REASON_BAD_MARKER:
                    why = "its marker \"" + FourccText(abBlock) + "\" is not " +
                          (report->bits == 16 ? "\"PACK\" or \"PAC2\"" : "\"PACK\"") + " as " + Number(report->bits) +
                          "-bit audio needs";
                    break;
                case WDF_REASON_BAD_CHANNELS:
                    why = "the file's channel count (" + Number(report->info.channels) + ") cannot be decoded";
                    break;
                case WDF_REASON_SHORT_PAYLOAD:
                    why = "its payload (" + Number(payloadBytes) + " bytes) does not hold what its " + Number(codeBytes) +
                          " code bytes need";
                    break;
                case WDF_REASON_TOO_LARGE:
                    why = "its " + Number(codeBytes) + " code bytes would decode to more than 4 GiB";
                    break;
                default:
                    // A block longer than the MMIO interface carries: the tool
                    // never meets one (it takes no file past 2 GiB), so
                    // libwdf's words stand.
                    message = block.message;
                    break;
            }
            if (message.empty()) message = which + " is rejected: " + why + "; " + Number(gapBytes) + " bytes of audio are skipped";
            break;
        }
        case WDF_BLOCK_TRUNCATED:
            if (fPartialHeader) {
                message = "the file ends inside a block header at offset " + Number(block.offset) + " (" +
                          Number(block.bytes) + " of 16 bytes)";
            } else {
                message = "the file ends inside " + which + ": it needs " + Number(payloadBytes) +
                          " payload bytes, the file holds " + Number(block.bytes - kBlockHeaderBytes) + "; " +
                          Number(gapBytes) + " bytes of audio are lost";
            }
            break;
        default: message = which + " decodes to no audio"; break;
    }
    list.Add(kind, offset, std::move(message));
}

}  // namespace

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
        uint8_t abBlock[kBlockHeaderBytes] = {};
        const size_t headerBytes = block.bytes < kBlockHeaderBytes ? static_cast<size_t>(block.bytes) : kBlockHeaderBytes;
        if (source.readAt(source.user, block.offset, abBlock, headerBytes) != headerBytes) {
            *error = "the header of block " + Number(i) + " cannot be read again";
            return -1;
        }
        // The tool's gap: the walk's, from the header and the payload bytes
        // the file holds (WdfBlockGapBytes, as the walk sizes it).
        uint64_t gapBytes = 0;
        if (headerBytes == kBlockHeaderBytes && (block.kind == WDF_BLOCK_REJECTED || block.kind == WDF_BLOCK_TRUNCATED)) {
            gapBytes = WdfBlockGapBytes(abBlock, block.bytes - kBlockHeaderBytes, &report->walkFormat);
        }
        report->gapBytes += gapBytes;
        BlockCounts &counts = report->counts;
        ++counts.total;
        switch (block.kind) {
            case WDF_BLOCK_PACK8: ++counts.pack8; break;
            case WDF_BLOCK_PACK16: ++counts.pack16; break;
            case WDF_BLOCK_PAC2: ++counts.pac2; break;
            case WDF_BLOCK_EMPTY: ++counts.empty; break;
            case WDF_BLOCK_REJECTED:
                ++counts.rejected;
                ++counts.rejectedBy[RejectionKeyOf(block.reason)];
                break;
            default: ++counts.truncated; break;
        }
        const bool fDamage = block.kind == WDF_BLOCK_REJECTED || block.kind == WDF_BLOCK_TRUNCATED;
        if (fDamage || block.kind == WDF_BLOCK_EMPTY || block.frames == 0) {
            AddBlockFinding(report, i, block, abBlock, gapBytes);
        }
        if (fDamage && report->markCount++ < kListedMarks) {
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

namespace {

std::string FormatJson(const Report &report) {
    return "{\"channels\":" + Number(report.info.channels) + ",\"rate\":" + Number(report.info.rate) +
           ",\"bits\":" + Number(report.bits) + "}";
}

uint64_t DataBytes(uint64_t fileBytes) { return fileBytes > kFileHeaderBytes ? fileBytes - kFileHeaderBytes : 0; }

}  // namespace

bool ReportFinish(Report *report, std::string *json) {
    const ReportSource &source = report->source;
    if (wdf_get_info(source.file, &report->info) != WDF_OK) {
        *json = ReportErrorJson(report, wdf_last_message(source.file));
        return false;
    }
    const wdf_info &info = report->info;
    const StoredHeader &stored = report->stored;
    const unsigned bits = report->bits;
    const uint64_t dataBytes = DataBytes(source.fileBytes);

    // The header's findings (HeaderFindings of tools/wdf_source.cpp), then the blocks'.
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
    for (FindingList *list : {&problems, &notes}) {
        const FindingList &blocks = list == &problems ? report->problems : report->notes;
        for (const Finding &f : blocks.listed) {
            if (list->Wants()) list->listed.push_back(f);
        }
        list->total += blocks.total;
    }

    const BlockCounts &counts = report->counts;
    // The PCM the reads deliver, in frames of the width the IOProc gives
    // (which is not the read width for a header's odd width), as the tool counts.
    const uint64_t pcmBytes = info.frames * (uint64_t{info.channels} * info.bits / 8U);
    if (pcmBytes == 0) {
        notes.AddFirst(Finding{"no-audio", -1,
                               counts.total == 0 ? "the file holds no blocks: there is no audio in it"
                                                 : "no block of the file delivers audio: there is nothing to play"});
    }
    const uint64_t frameBytes = uint64_t{info.channels} * bits / 8U == 0 ? 1 : uint64_t{info.channels} * bits / 8U;
    const uint64_t frames = pcmBytes / frameBytes;
    const uint64_t timelineFrames = (pcmBytes + report->gapBytes) / frameBytes;
    const double seconds = info.rate != 0 ? static_cast<double>(frames) / info.rate : 0.0;
    const double timelineSeconds = info.rate != 0 ? static_cast<double>(timelineFrames) / info.rate : 0.0;
    const double ratio = dataBytes != 0 ? static_cast<double>(pcmBytes) / static_cast<double>(dataBytes) : 0.0;
    const bool fSizesAgree = stored.dataSize == dataBytes && uint64_t{stored.riffSize} + 8 == source.fileBytes;

    std::string &out = *json;
    out = "{\"status\":";
    out += problems.total == 0 ? "\"ok\"" : "\"damaged\"";
    out += ",\"error\":null,\"format\":" + FormatJson(*report);
    out += ",\"frames\":" + Number(frames) + ",\"duration\":" + Fixed(seconds, 6) + ",\"pcm_bytes\":" + Number(pcmBytes) +
           ",\"timeline_frames\":" + Number(timelineFrames) + ",\"timeline_duration\":" + Fixed(timelineSeconds, 6) +
           ",\"gap_bytes\":" + Number(report->gapBytes) + ",\"file_bytes\":" + Number(source.fileBytes) +
           ",\"data_bytes\":" + Number(dataBytes) + ",\"ratio\":" + Fixed(ratio, 4);
    std::string reasons;
    for (int key = 0; key < kRejectionKeys; ++key) {
        if (counts.rejectedBy[key] == 0) continue;
        reasons += std::string(reasons.empty() ? "\"" : ",\"") + kRejectionJsonNames[key] + "\":" + Number(counts.rejectedBy[key]);
    }
    out += ",\"blocks\":{\"total\":" + Number(counts.total) + ",\"pack8\":" + Number(counts.pack8) +
           ",\"pack16\":" + Number(counts.pack16) + ",\"pac2\":" + Number(counts.pac2) +
           ",\"empty\":" + Number(counts.empty) + ",\"rejected\":" + Number(counts.rejected) +
           ",\"truncated\":" + Number(counts.truncated) + ",\"rejected_by\":{" + reasons + "}}";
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

std::string ReportErrorJson(const Report *report, const char *message) {
    std::string out = "{\"status\":\"error\",\"error\":";
    AppendJsonString(out, message);
    out += ",\"format\":" + (report != nullptr ? FormatJson(*report) : std::string("null"));
    out += ",\"frames\":null,\"duration\":null,\"pcm_bytes\":null,\"timeline_frames\":null,\"timeline_duration\":null,"
           "\"gap_bytes\":null";
    out += ",\"file_bytes\":" + (report != nullptr ? Number(report->source.fileBytes) : std::string("null")) +
           ",\"data_bytes\":" + (report != nullptr ? Number(DataBytes(report->source.fileBytes)) : std::string("null")) +
           ",\"ratio\":null,\"blocks\":null,\"header\":null,\"problem_count\":0,\"problems\":[],\"note_count\":0,"
           "\"notes\":[]}";
    return out;
}

void ReportDelete(Report *report) { delete report; }

bool ReportJson(const ReportSource &source, std::string *json) {
    Report *report = ReportBegin(source, json);
    if (report == nullptr) {
        *json = ReportErrorJson(nullptr, json->c_str());
        return false;
    }
    int step = 0;
    while ((step = ReportStep(report, UINT64_MAX, json)) == 0) {
    }
    if (step < 0) *json = ReportErrorJson(report, json->c_str());
    const bool fOk = step > 0 && ReportFinish(report, json);
    ReportDelete(report);
    return fOk;
}

}  // namespace wdfweb
