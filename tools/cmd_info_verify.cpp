// wdf info and wdf verify: what a WDF file holds and what is wrong with it.
#include <cstdio>
#include <filesystem>
#include <new>

#include "byte_order.h"
#include "commands.h"
#include "decode_stream.h"
#include "wdf_source.h"

namespace wdftool {

namespace {

struct BlockCounts {
    uint64_t total = 0, pack8 = 0, pack16 = 0, pac2 = 0, empty = 0, other = 0, rejected = 0, truncated = 0;

    void Count(const WdfScan &scan, const BlockEntry &b) {
        ++total;
        if (b.state == BlockState::Rejected) ++rejected;
        if (b.state == BlockState::Truncated) ++truncated;
        if (b.payloadLength == 0) {
            ++empty;
        } else if (scan.bits() == 16 && b.marker == WDF_FOURCC_PACK) {
            ++pack16;
        } else if (scan.bits() == 16 && b.marker == WDF_FOURCC_PAC2) {
            ++pac2;
        } else if (scan.bits() != 16 && b.marker == WDF_FOURCC_PACK) {
            ++pack8;
        } else {
            ++other;
        }
    }
};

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

// Everything info says about one file.
struct Summary {
    uint64_t pcmBytes = 0, frames = 0;
    double seconds = 0, ratio = 0;
    BlockCounts counts;
    ULONG riffSize = 0, dataSize = 0;
    bool fSizesAgree = true;
    Findings findings;

    const FindingList &problems() const { return findings.problems; }
    const FindingList &notes() const { return findings.notes; }
};

// A checked walk of every block, then the audio through the read path as
// decode reads it: a block that the codec takes but the read path skips is
// damage too. Both passes keep one block at a time.
Summary Summarize(WdfSource &source, std::atomic<uint64_t> *pulProgress) {
    Summary s;
    WdfScan &scan = source.scan();
    for (Finding &f : HeaderFindings(scan)) s.findings.Add(std::move(f));
    source.Scan(true, pulProgress, [&](const BlockEntry &b) {
        s.counts.Count(scan, b);
        AddBlockFinding(s.findings, scan, b);
    });
    AddTailFinding(s.findings, scan);
    s.pcmBytes = scan.goodBytes;
    if ((scan.bits() == 8 || scan.bits() == 16) && (scan.channels() == 1 || scan.channels() == 2)) {
        DecodeAudio(
            source, 0, scan.indexTotal, [](uint64_t, const uint8_t *, size_t) {}, nullptr,
            [&](const BlockEntry &b) {
                // Skipped blocks deliver nothing.
                if (AddReadPathFinding(s.findings, b)) s.pcmBytes -= b.decodedBytes;
            });
    }
    s.frames = s.pcmBytes / scan.frameBytes();
    s.seconds = scan.rate() != 0 ? static_cast<double>(s.frames) / scan.rate() : 0.0;
    s.ratio = scan.DataBytesInFile() != 0 ? static_cast<double>(s.pcmBytes) / static_cast<double>(scan.DataBytesInFile()) : 0.0;
    s.riffSize = WdfGetLe32(scan.abHeader + 4);
    s.dataSize = WdfGetLe32(scan.abHeader + 40);
    s.fSizesAgree = s.dataSize == scan.DataBytesInFile() && uint64_t{s.riffSize} + 8 == scan.fileSize;
    return s;
}

std::string FindingsJson(const FindingList &findings) {
    std::string out = "[";
    for (size_t i = 0; i < findings.listed.size(); ++i) {
        const Finding &f = findings.listed[i];
        if (i > 0) out += ",";
        out += "{\"kind\":" + JsonString(f.kind) + ",\"offset\":" + (f.offset < 0 ? "null" : std::to_string(f.offset)) +
               ",\"message\":" + JsonString(f.message) + "}";
    }
    return out + "]";
}

// The listed findings, one per line, and a line that counts the rest.
std::string FindingLines(const FindingList &findings, const char *prefix, const char *what) {
    std::string out;
    for (const Finding &f : findings.listed) out += prefix + f.message + "\n";
    if (findings.omitted() > 0) {
        out += std::string(prefix) + "... and " + std::to_string(findings.omitted()) + " more " + what + "\n";
    }
    return out;
}

std::string InfoJson(const std::string &path, const WdfScan &scan, const Summary &s) {
    const BlockCounts &c = s.counts;
    std::string out = "{\"file\":" + JsonString(path) + ",\"status\":" +
                      (s.problems().total == 0 ? "\"ok\"" : "\"damaged\"") + ",\"format\":{\"channels\":" +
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
    out += ",\"problem_count\":" + std::to_string(s.problems().total) + ",\"problems\":" + FindingsJson(s.problems()) +
           ",\"note_count\":" + std::to_string(s.notes().total) + ",\"notes\":" + FindingsJson(s.notes()) + "}\n";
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
    if (s.problems().total == 0) {
        out += "  problems  none\n";
    } else {
        out += "  problems  " + std::to_string(s.problems().total) + "\n";
        out += FindingLines(s.problems(), "    - ", "problems");
    }
    if (s.notes().total > 0) {
        out += "  notes     " + std::to_string(s.notes().total) + "\n";
        // Empty blocks can be many; the first few say enough.
        uint64_t shown = 0, shownEmpty = 0;
        for (const Finding &f : s.notes().listed) {
            if (f.kind == "empty-block" && ++shownEmpty > 5) continue;
            out += "    - " + f.message + "\n";
            ++shown;
        }
        if (shown < s.notes().total) {
            out += "    - ... and " + std::to_string(s.notes().total - shown) +
                   (s.notes().omitted() == 0 ? " more empty blocks\n" : " more notes\n");
        }
    }
    return out;
}

std::string ErrorJson(const std::string &path, const std::string &message) {
    return "{\"file\":" + JsonString(path) + ",\"status\":\"error\",\"error\":" + JsonString(message) + "}\n";
}

FileReport InfoOne(const std::string &path, bool fJson, std::atomic<uint64_t> &progress) {
    FileReport report;
    // A report that cannot be completed still gives its JSON line.
    auto fail = [&](int status, const std::string &message) {
        if (!fJson) throw ToolError(status, message);
        report.status = status;
        report.out = ErrorJson(path, message);
        report.err = "wdf: " + path + ": " + message + "\n";
    };
    try {
        WdfSource source(path);
        const Summary s = Summarize(source, &progress);
        report.out = fJson ? InfoJson(path, source.scan(), s) : InfoText(path, source.scan(), s);
        report.status = s.problems().total == 0 ? kExitOk : kExitDamaged;
    } catch (const ToolError &e) {
        fail(e.status(), e.what());
    } catch (const std::bad_alloc &) {
        report = FileReport{};
        fail(kExitError, "not enough memory to examine it");
    }
    return report;
}

FileReport VerifyOne(const std::string &path, bool fQuiet, std::atomic<uint64_t> &progress) {
    FileReport report;
    WdfSource source(path);
    const Summary s = Summarize(source, &progress);
    const WdfScan &scan = source.scan();
    if (s.problems().total == 0) {
        if (!fQuiet) {
            report.out = path + ": ok (" + std::to_string(s.counts.total) + " blocks, " +
                         FormatDuration(s.frames, scan.rate()) + ")\n";
            report.out += FindingLines(s.notes(), "  note: ", "notes");
        }
        return report;
    }
    report.status = kExitDamaged;
    report.out = path + ": damaged, " + std::to_string(s.problems().total) + " problem" +
                 (s.problems().total == 1 ? "" : "s") + "\n";
    report.out += FindingLines(s.problems(), "  - ", "problems");
    if (!fQuiet) report.out += FindingLines(s.notes(), "  note: ", "notes");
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
