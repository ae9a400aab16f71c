// wdf info and wdf verify: what a WDF file holds and what is wrong with it.
#include <cstdio>
#include <filesystem>
#include <map>

#include "byte_order.h"
#include "commands.h"
#include "decode_stream.h"
#include "wdf_source.h"

namespace wdftool {

namespace {

struct BlockCounts {
    size_t total = 0, pack8 = 0, pack16 = 0, pac2 = 0, empty = 0, other = 0, rejected = 0, truncated = 0;
};

BlockCounts CountBlocks(const WdfScan &scan) {
    BlockCounts c;
    for (const BlockEntry &b : scan.blocks) {
        ++c.total;
        if (b.state == BlockState::Rejected) ++c.rejected;
        if (b.state == BlockState::Truncated) ++c.truncated;
        if (b.payloadLength == 0) {
            ++c.empty;
        } else if (scan.bits() == 16 && b.marker == WDF_FOURCC_PACK) {
            ++c.pack16;
        } else if (scan.bits() == 16 && b.marker == WDF_FOURCC_PAC2) {
            ++c.pac2;
        } else if (scan.bits() != 16 && b.marker == WDF_FOURCC_PACK) {
            ++c.pack8;
        } else {
            ++c.other;
        }
    }
    return c;
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// Everything info says about one scanned file.
struct Summary {
    uint64_t pcmBytes = 0, frames = 0;
    double seconds = 0, ratio = 0;
    BlockCounts counts;
    ULONG riffSize = 0, dataSize = 0;
    bool fSizesAgree = true;
    std::vector<Finding> problems, notes;
};

Summary Summarize(const WdfScan &scan) {
    Summary s;
    s.pcmBytes = scan.GoodBytes();
    s.frames = s.pcmBytes / scan.frameBytes();
    s.seconds = scan.rate() != 0 ? static_cast<double>(s.frames) / scan.rate() : 0.0;
    s.ratio = scan.DataBytesInFile() != 0 ? static_cast<double>(s.pcmBytes) / static_cast<double>(scan.DataBytesInFile()) : 0.0;
    s.counts = CountBlocks(scan);
    s.riffSize = WdfGetLe32(scan.abHeader + 4);
    s.dataSize = WdfGetLe32(scan.abHeader + 40);
    s.fSizesAgree = s.dataSize == scan.DataBytesInFile() && uint64_t{s.riffSize} + 8 == scan.fileSize;
    for (Finding &f : CollectFindings(scan)) (f.fDamage ? s.problems : s.notes).push_back(std::move(f));
    return s;
}

// The summary of a checked scan, with what the read path adds: the audio
// goes through it as decode reads it, and a block that the codec takes but
// the read path skips is damage too.
Summary SummarizeWithReadPath(WdfSource &source) {
    WdfScan &scan = source.scan();
    std::vector<Finding> readPath;
    if ((scan.bits() == 8 || scan.bits() == 16) && (scan.channels() == 1 || scan.channels() == 2)) {
        const DecodeOutcome outcome =
            DecodeAudio(source, 0, scan.indexTotal, [](uint64_t, const uint8_t *, size_t) {}, nullptr);
        readPath = ReadPathFindings(scan, outcome);
    }
    Summary s = Summarize(scan);
    // Skipped blocks deliver nothing.
    for (Finding &f : readPath) {
        for (const BlockEntry &b : scan.blocks) {
            if (static_cast<int64_t>(b.offset) == f.offset) s.pcmBytes -= b.decodedBytes;
        }
        s.problems.push_back(std::move(f));
    }
    s.frames = s.pcmBytes / scan.frameBytes();
    s.seconds = scan.rate() != 0 ? static_cast<double>(s.frames) / scan.rate() : 0.0;
    s.ratio = scan.DataBytesInFile() != 0 ? static_cast<double>(s.pcmBytes) / static_cast<double>(scan.DataBytesInFile()) : 0.0;
    return s;
}

std::string FindingsJson(const std::vector<Finding> &findings) {
    std::string out = "[";
    for (size_t i = 0; i < findings.size(); ++i) {
        const Finding &f = findings[i];
        if (i > 0) out += ",";
        out += "{\"kind\":" + JsonString(f.kind) + ",\"offset\":" + (f.offset < 0 ? "null" : std::to_string(f.offset)) +
               ",\"message\":" + JsonString(f.message) + "}";
    }
    return out + "]";
}

std::string InfoJson(const std::string &path, const WdfScan &scan, const Summary &s) {
    const BlockCounts &c = s.counts;
    std::string out = "{\"file\":" + JsonString(path) + ",\"status\":" +
                      (s.problems.empty() ? "\"ok\"" : "\"damaged\"") + ",\"format\":{\"channels\":" +
                      std::to_string(scan.channels()) + ",\"rate\":" + std::to_string(scan.rate()) +
                      ",\"bits\":" + std::to_string(scan.bits()) + "}";
    out += ",\"frames\":" + std::to_string(s.frames) + ",\"duration\":" + Fixed(s.seconds, 6) +
           ",\"pcm_bytes\":" + std::to_string(s.pcmBytes) + ",\"file_bytes\":" + std::to_string(scan.fileSize) +
           ",\"data_bytes\":" + std::to_string(scan.DataBytesInFile()) + ",\"ratio\":" + Fixed(s.ratio, 4);
    out += ",\"blocks\":{\"total\":" + std::to_string(c.total) + ",\"pack8\":" + std::to_string(c.pack8) +
           ",\"pack16\":" + std::to_string(c.pack16) + ",\"pac2\":" + std::to_string(c.pac2) +
           ",\"empty\":" + std::to_string(c.empty) + ",\"other\":" + std::to_string(c.other) +
           ",\"rejected\":" + std::to_string(c.rejected) + ",\"truncated\":" + std::to_string(c.truncated) + "}";
    out += ",\"header\":{\"riff_size\":" + std::to_string(s.riffSize) + ",\"data_size\":" + std::to_string(s.dataSize) +
           ",\"sizes_agree\":" + (s.fSizesAgree ? "true" : "false") + "}";
    out += ",\"problems\":" + FindingsJson(s.problems) + ",\"notes\":" + FindingsJson(s.notes) + "}\n";
    return out;
}

std::string InfoText(const std::string &path, const WdfScan &scan, const Summary &s) {
    const BlockCounts &c = s.counts;
    std::string out = path + "\n";
    out += "  format    " + DescribeFormat(scan.bits(), scan.channels(), scan.rate()) + "\n";
    out += "  duration  " + FormatDuration(s.frames, scan.rate()) + " (" + std::to_string(s.frames) + " frames, " +
           std::to_string(s.pcmBytes) + " bytes of PCM)\n";
    out += "  data      " + std::to_string(scan.DataBytesInFile()) + " bytes in " + std::to_string(c.total) +
           " blocks; ratio " + Fixed(s.ratio, 2) + ":1\n";
    std::string kinds;
    auto kind = [&](size_t count, const char *name) {
        if (count == 0) return;
        kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + name;
    };
    kind(c.pack8, "8-bit PACK");
    kind(c.pack16, "16-bit PACK");
    kind(c.pac2, "16-bit PAC2");
    kind(c.empty, "empty");
    kind(c.other, "unknown marker");
    kind(c.rejected, "rejected");
    kind(c.truncated, "truncated");
    out += "  blocks    " + (kinds.empty() ? std::string("none") : kinds) + "\n";
    out += "  header    " + std::string(s.fSizesAgree ? "sizes agree with the file" : "sizes disagree with the file (see notes)") + "\n";
    if (s.problems.empty()) {
        out += "  problems  none\n";
    } else {
        out += "  problems  " + std::to_string(s.problems.size()) + "\n";
        for (const Finding &f : s.problems) out += "    - " + f.message + "\n";
    }
    if (!s.notes.empty()) {
        out += "  notes     " + std::to_string(s.notes.size()) + "\n";
        // Empty blocks can be many; the first few say enough.
        size_t shownEmpty = 0, hiddenEmpty = 0;
        for (const Finding &f : s.notes) {
            if (f.kind == "empty-block" && ++shownEmpty > 5) {
                ++hiddenEmpty;
                continue;
            }
            out += "    - " + f.message + "\n";
        }
        if (hiddenEmpty > 0) out += "    - ... and " + std::to_string(hiddenEmpty) + " more empty blocks\n";
    }
    return out;
}

std::string ErrorJson(const std::string &path, const std::string &message) {
    return "{\"file\":" + JsonString(path) + ",\"status\":\"error\",\"error\":" + JsonString(message) + "}\n";
}

FileReport InfoOne(const std::string &path, bool fJson, std::atomic<uint64_t> &progress) {
    FileReport report;
    try {
        WdfSource source(path);
        source.Scan(true, &progress);
        const Summary s = SummarizeWithReadPath(source);
        report.out = fJson ? InfoJson(path, source.scan(), s) : InfoText(path, source.scan(), s);
        report.status = s.problems.empty() ? kExitOk : kExitDamaged;
    } catch (const ToolError &e) {
        if (!fJson) throw;
        report.status = e.status();
        report.out = ErrorJson(path, e.what());
        report.err = "wdf: " + path + ": " + e.what() + "\n";
    }
    return report;
}

FileReport VerifyOne(const std::string &path, bool fQuiet, std::atomic<uint64_t> &progress) {
    FileReport report;
    WdfSource source(path);
    source.Scan(true, &progress);
    const WdfScan &scan = source.scan();
    const Summary s = SummarizeWithReadPath(source);
    if (s.problems.empty()) {
        if (!fQuiet) {
            report.out = path + ": ok (" + std::to_string(s.counts.total) + " blocks, " +
                         FormatDuration(s.frames, scan.rate()) + ")\n";
            for (const Finding &f : s.notes) report.out += "  note: " + f.message + "\n";
        }
        return report;
    }
    report.status = kExitDamaged;
    report.out = path + ": damaged, " + std::to_string(s.problems.size()) + " problem" +
                 (s.problems.size() == 1 ? "" : "s") + "\n";
    for (const Finding &f : s.problems) report.out += "  - " + f.message + "\n";
    if (!fQuiet) {
        for (const Finding &f : s.notes) report.out += "  note: " + f.message + "\n";
    }
    return report;
}

std::vector<uint64_t> FileSizes(const std::vector<std::string> &files) {
    std::vector<uint64_t> sizes;
    for (const std::string &f : files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(f, ec);
        sizes.push_back(ec ? 0 : size);
    }
    return sizes;
}

}  // namespace

int RunInfo(const InfoVerifyOptions &options) {
    std::vector<FileTask> tasks;
    for (const std::string &f : options.files) {
        const bool fJson = options.fJson;
        tasks.emplace_back([f, fJson](std::atomic<uint64_t> &progress) { return InfoOne(f, fJson, progress); });
    }
    return RunFileTasks(tasks, options.files, FileSizes(options.files), options.jobs);
}

int RunVerify(const InfoVerifyOptions &options) {
    std::vector<FileTask> tasks;
    for (const std::string &f : options.files) {
        const bool fQuiet = options.jobs.fQuiet;
        tasks.emplace_back([f, fQuiet](std::atomic<uint64_t> &progress) { return VerifyOne(f, fQuiet, progress); });
    }
    return RunFileTasks(tasks, options.files, FileSizes(options.files), options.jobs);
}

}  // namespace wdftool
