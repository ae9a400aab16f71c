// wdf info and wdf verify: what a WDF file holds and what is wrong with it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <thread>

#include "byte_order.h"
#include "commands.h"
#include "decode_stream.h"
#include "wdf_source.h"

namespace wdftool {

namespace {

// Every block counted once, under the kind the read path gives it; the
// rejected ones also by why.
struct BlockCounts {
    // Each block met raises total and at most one of the others; a kind the switch doesn't name
    // raises total alone. Summarize fills these fields directly when it need not visit the blocks.
    uint64_t total = 0, pack8 = 0, pack16 = 0, pac2 = 0, empty = 0, rejected = 0, truncated = 0;
    // Keyed by the text RejectionShortReason returns, and its counts add up to rejected. The map
    // is ordered, so both reports list the reasons alphabetically, whatever order the blocks came
    // in.
    std::map<std::string, uint64_t> rejectedBy;

    void Count(const BlockEntry &b) {
        ++total;
        switch (b.kind()) {
        case WDF_BLOCK_PACK8: ++pack8; break;
        case WDF_BLOCK_PACK16: ++pack16; break;
        case WDF_BLOCK_PAC2: ++pac2; break;
        case WDF_BLOCK_EMPTY: ++empty; break;
        case WDF_BLOCK_REJECTED:
            ++rejected;
            ++rejectedBy[RejectionShortReason(b)];
            break;
        case WDF_BLOCK_TRUNCATED: ++truncated; break;
        default: break;
        }
    }
};

// The JSON names of the reasons of rejection.
std::string JsonReason(const std::string &reason) {
    // These strings must match what RejectionShortReason returns: a reason reworded there would
    // fall through to "decoder" here without any error.
    if (reason == "unknown marker") return "marker";
    if (reason == "channel count") return "channels";
    if (reason == "short payload") return "short_payload";
    if (reason == "too large") return "too_large";
    return "decoder";
}

// Length of the UTF-8 sequence at text[i], 0 when it is not a valid one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8SequenceAt(const std::string &text, size_t i) {
    // Plain char may be signed, so the cast keeps bytes from 0x80 up positive for the comparisons
    // and shifts below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n = 0;
    uint32_t cp = 0, least = 0;
    // The lead byte gives the length, its own payload bits and the least value that length may
    // encode. For E2 82 AC: n is 3, cp starts at 0x2, becomes 0x82, then 0x20AC, which is above
    // the least of 0x800 and so valid.
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, least = 0x10000;
    } else {
        // A continuation byte (0x80 to 0xBF) or one from 0xF8 up cannot start a sequence.
        return 0;
    }
    // Must come before the loop, which reads up to text[i + n - 1]; a name cut off in mid-sequence
    // ends here.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The least value catches overlong forms: C0 80 decodes to 0, below 0x80, and is refused
    // although its bit patterns are well formed.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Steps from sequence to sequence, so a continuation byte is never tested as a start unless it is
// misplaced. An empty string is valid.
bool IsValidUtf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceAt(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// A JSON string: bytes that are not valid UTF-8 become U+FFFD, so that the
// line stays valid JSON whatever the file's name holds.
std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = Utf8SequenceAt(text, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out + "\"";
}

// "file" and "file_hex": the name's raw bytes in hex when it is not valid
// UTF-8 (so that a consumer can still find the file), else null.
std::string JsonFileFields(const std::string &path) {
    // The bare word null goes out without quotes, as JSON's null; the quotes are added just for a
    // hex string. A name of the bytes 61 FF gives "61ff".
    std::string hex = "null";
    if (!IsValidUtf8(path)) {
        hex = "\"";
        for (unsigned char c : path) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        hex += "\"";
    }
    return "\"file\":" + JsonString(path) + ",\"file_hex\":" + hex;
}

// Fixed decimals, which std::to_string cannot vary: 2.5 with 4 digits gives 2.5000.
std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// Everything info says about one file.
struct Summary {
    // pcmBytes is the audio delivered and gapBytes the audio missing where blocks are skipped.
    // frames counts the first alone, timelineFrames the two together, so they differ exactly when
    // gaps add up to at least a frame.
    uint64_t pcmBytes = 0, frames = 0, gapBytes = 0, timelineFrames = 0;
    double seconds = 0, timelineSeconds = 0, ratio = 0;
    BlockCounts counts;
    // The sizes as the header states them, kept even when they disagree with the file.
    uint32_t riffSize = 0, dataSize = 0;
    bool fSizesAgree = true;
    Findings findings;

    explicit Summary(bool fAll) : findings(fAll) {}
    const FindingList &problems() const { return findings.problems; }
    const FindingList &notes() const { return findings.notes; }
};

// What a file holds, block by block. info learns it from the block list
// alone (a block's fate follows from its header and payload size);
// verify decodes every block through the read path as decode reads it.
// One block at a time.
Summary Summarize(WdfSource &source, bool fAll, bool fDecode, std::atomic<uint64_t> *pulProgress) {
    Summary s(fAll);
    WdfScan &scan = source.scan();
    // Header findings go in before any block is met, so they stand ahead of the block findings in
    // the report.
    for (Finding &f : HeaderFindings(scan)) s.findings.Add(std::move(f));
    // Both paths that visit blocks hand them to this one function, so info and verify count and
    // describe a block alike.
    auto meet = [&](const BlockEntry &b) {
        s.counts.Count(b);
        AddBlockFinding(s.findings, scan, b);
    };
    if (fDecode) {
        DecodeSinks sinks;
        // The samples are thrown away: verify wants the findings and byte counts that decoding
        // yields.
        sinks.audio = [](uint64_t, const uint8_t *, size_t) {};
        sinks.block = meet;
        sinks.pulProgress = pulProgress;
        const DecodeOutcome outcome = DecodeAudio(source, 0, kToTheEnd, sinks);
        s.pcmBytes = outcome.bytesEmitted;
        s.gapBytes = outcome.gapBytes;
    } else {
        // Measure comes first because the choice below rests on the totals in scan.
        source.Measure();
        if (!scan.fDamaged && scan.silentBlocks == 0 && scan.blocksOfKind[WDF_BLOCK_EMPTY] == 0) {
            // No block is damage or worth a note: libwdf's totals say all.
            BlockCounts &c = s.counts;
            // The empty, rejected and truncated counts and gapBytes keep their zeros, which the
            // condition above makes right. A new kind of block finding must also be ruled out by
            // that condition, or info would pass over it here.
            c.total = scan.blockCount;
            c.pack8 = scan.blocksOfKind[WDF_BLOCK_PACK8];
            c.pack16 = scan.blocksOfKind[WDF_BLOCK_PACK16];
            c.pac2 = scan.blocksOfKind[WDF_BLOCK_PAC2];
            s.pcmBytes = scan.pcmBytes;
            // No block is visited on this path, so the file's whole data size is added to the
            // progress in one step.
            if (pulProgress != nullptr) pulProgress->fetch_add(scan.DataBytesInFile(), std::memory_order_relaxed);
        } else {
            source.Scan(pulProgress, meet);
            s.pcmBytes = scan.deliveredBytes;
            s.gapBytes = scan.gapBytes;
        }
    }
    // Has to wait until pcmBytes and the counts are final. It is a note and not a problem, so a
    // file without audio can still be reported as ok.
    if (s.pcmBytes == 0) s.findings.notes.AddFirst(NoAudioFinding(s.counts.total));
    // Integer division drops a partial frame. With 4-byte frames, 4096 bytes of PCM and 4096 of
    // gaps give 1024 frames and a timeline of 2048.
    s.frames = s.pcmBytes / scan.frameBytes();
    s.timelineFrames = (s.pcmBytes + s.gapBytes) / scan.frameBytes();
    // A header may state a rate of 0; dividing by it would give inf or nan, which JSON cannot
    // hold. The ratio below is guarded against a file without data for the same reason.
    s.seconds = scan.rate() != 0 ? static_cast<double>(s.frames) / scan.rate() : 0.0;
    s.timelineSeconds = scan.rate() != 0 ? static_cast<double>(s.timelineFrames) / scan.rate() : 0.0;
    s.ratio = scan.DataBytesInFile() != 0 ? static_cast<double>(s.pcmBytes) / static_cast<double>(scan.DataBytesInFile()) : 0.0;
    s.riffSize = WdfGetLe32(scan.abHeader + 4);
    s.dataSize = WdfGetLe32(scan.abHeader + 40);
    // The RIFF size leaves out its own tag and size field, hence the 8. With 1000 data bytes after
    // a 44-byte header, riffSize should be 1036 and dataSize 1000. The sum is widened to 64 bits
    // because a riffSize near the 32-bit limit would otherwise wrap round to a small number.
    s.fSizesAgree = s.dataSize == scan.DataBytesInFile() && uint64_t{s.riffSize} + 8 == scan.fileSize;
    return s;
}

// Holds the listed findings, which can be fewer than were found; the count fields beside each list
// in InfoJson give the totals.
std::string FindingsJson(const FindingList &findings) {
    std::string out = "[";
    for (size_t i = 0; i < findings.listed.size(); ++i) {
        const Finding &f = findings.listed[i];
        if (i > 0) out += ",";
        // A negative offset marks a finding that has no place in the file, and is given as null.
        out += "{\"kind\":" + JsonString(f.kind) + ",\"offset\":" + (f.offset < 0 ? "null" : std::to_string(f.offset)) +
               ",\"message\":" + JsonString(f.message) + "}";
    }
    return out + "]";
}

// The listed problems, one per line, and a line that counts the rest.
std::string ProblemLines(const FindingList &problems, const char *prefix) {
    std::string out;
    for (const Finding &f : problems.listed) out += prefix + f.message + "\n";
    if (problems.omitted() > 0) {
        out += std::string(prefix) + "... and " + std::to_string(problems.omitted()) + " more problems\n";
    }
    return out;
}

// The notes as info and verify both show them: empty blocks can be many,
// so the first few say enough and the rest are counted; with fAll, every
// one.
std::string NoteLines(const FindingList &notes, const char *prefix, bool fAll) {
    std::string out;
    uint64_t shown = 0, shownEmpty = 0;
    for (const Finding &f : notes.listed) {
        // Skips empty-block notes alone, after the fifth; notes of other kinds still appear even
        // when they come later in the list.
        if (f.kind == "empty-block" && !fAll && shownEmpty >= 5) continue;
        if (f.kind == "empty-block") ++shownEmpty;
        out += prefix + f.message + "\n";
        ++shown;
    }
    // total also covers notes that were never listed. Of 12 notes with 9 empty blocks, 3 + 5 are
    // shown and 4 hidden; 9 - 5 is 4 too, so the line says "4 more empty blocks". If the two
    // differ, notes of other kinds are hidden as well and it says "more notes".
    if (shown < notes.total) {
        const uint64_t hidden = notes.total - shown;
        out += std::string(prefix) + "... and " + std::to_string(hidden) +
               (hidden == notes.emptyBlocks - shownEmpty ? " more empty blocks" : " more notes") +
               (fAll ? "" : " (-v lists them)") + "\n";
    }
    return out;
}

std::string FormatJson(const WdfScan &scan) {
    return "{\"channels\":" + std::to_string(scan.channels()) + ",\"rate\":" + std::to_string(scan.rate()) +
           ",\"bits\":" + std::to_string(scan.bits()) + "}";
}

std::string InfoJson(const std::string &path, const WdfScan &scan, const Summary &s) {
    const BlockCounts &c = s.counts;
    // Problems alone decide the status; notes leave it at ok. InfoOne sets the exit status by the
    // same test, so the two must change together.
    std::string out = "{" + JsonFileFields(path) + ",\"status\":" + (s.problems().total == 0 ? "\"ok\"" : "\"damaged\"") +
                      ",\"error\":null,\"format\":" + FormatJson(scan);
    out += ",\"frames\":" + std::to_string(s.frames) + ",\"duration\":" + Fixed(s.seconds, 6) +
           ",\"pcm_bytes\":" + std::to_string(s.pcmBytes) + ",\"timeline_frames\":" + std::to_string(s.timelineFrames) +
           ",\"timeline_duration\":" + Fixed(s.timelineSeconds, 6) + ",\"gap_bytes\":" + std::to_string(s.gapBytes) +
           ",\"file_bytes\":" + std::to_string(scan.fileSize) + ",\"data_bytes\":" + std::to_string(scan.DataBytesInFile()) +
           ",\"ratio\":" + Fixed(s.ratio, 4);
    // Built apart so that the comma goes between entries; with no rejected blocks the object comes
    // out as {}.
    std::string reasons;
    for (const auto &[reason, count] : c.rejectedBy) {
        reasons += (reasons.empty() ? "\"" : ",\"") + JsonReason(reason) + "\":" + std::to_string(count);
    }
    out += ",\"blocks\":{\"total\":" + std::to_string(c.total) + ",\"pack8\":" + std::to_string(c.pack8) +
           ",\"pack16\":" + std::to_string(c.pack16) + ",\"pac2\":" + std::to_string(c.pac2) +
           ",\"empty\":" + std::to_string(c.empty) + ",\"rejected\":" + std::to_string(c.rejected) +
           ",\"truncated\":" + std::to_string(c.truncated) + ",\"rejected_by\":{" + reasons + "}}";
    out += ",\"header\":{\"riff_size\":" + std::to_string(s.riffSize) + ",\"data_size\":" + std::to_string(s.dataSize) +
           ",\"sizes_agree\":" + (s.fSizesAgree ? "true" : "false") + "}";
    out += ",\"problem_count\":" + std::to_string(s.problems().total) + ",\"problems\":" + FindingsJson(s.problems()) +
           ",\"note_count\":" + std::to_string(s.notes().total) + ",\"notes\":" + FindingsJson(s.notes()) + "}\n";
    return out;
}

// The line of a file that could not be examined: the same fields as every
// other line, with null where nothing was learnt.
std::string ErrorJson(const std::string &path, const std::string &message, const WdfScan *pScan) {
    // pScan is null when the file could not be opened as a source; otherwise the format and sizes
    // are already known and are given in spite of the error.
    std::string out = "{" + JsonFileFields(path) + ",\"status\":\"error\",\"error\":" + JsonString(message) +
                      ",\"format\":" + (pScan != nullptr ? FormatJson(*pScan) : "null");
    // A key added to InfoJson needs its counterpart here, or consumers would meet lines of two
    // shapes.
    out += ",\"frames\":null,\"duration\":null,\"pcm_bytes\":null,\"timeline_frames\":null,\"timeline_duration\":null,"
           "\"gap_bytes\":null";
    out += ",\"file_bytes\":" + (pScan != nullptr ? std::to_string(pScan->fileSize) : std::string("null")) +
           ",\"data_bytes\":" + (pScan != nullptr ? std::to_string(pScan->DataBytesInFile()) : std::string("null")) +
           ",\"ratio\":null,\"blocks\":null,\"header\":null,\"problem_count\":0,\"problems\":[],\"note_count\":0,"
           "\"notes\":[]}\n";
    return out;
}

std::string BlockLine(const BlockCounts &c) {
    std::string kinds;
    // Kinds with a count of 0 are left out, and the comma depends on what was written before.
    auto kind = [&](uint64_t count, const std::string &name) {
        if (count == 0) return;
        kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + name;
    };
    kind(c.pack8, "8-bit PACK");
    kind(c.pack16, "16-bit PACK");
    kind(c.pac2, "16-bit PAC2");
    kind(c.empty, "empty");
    if (c.rejected > 0) {
        std::string why;
        for (const auto &[reason, count] : c.rejectedBy) {
            // A sole reason goes without its count, which would repeat the one in front: "3
            // rejected (too large)", but "3 rejected (1 too large, 2 unknown marker)".
            why += (why.empty() ? "" : ", ") + (c.rejectedBy.size() == 1 ? reason : std::to_string(count) + " " + reason);
        }
        kind(c.rejected, "rejected (" + why + ")");
    }
    kind(c.truncated, "truncated");
    return kinds.empty() ? std::string("none") : kinds;
}

std::string InfoText(const std::string &path, const WdfScan &scan, const Summary &s, bool fAll) {
    const BlockCounts &c = s.counts;
    std::string out = path + "\n";
    out += "  format    " + DescribeFormat(scan.bits(), scan.channels(), scan.rate()) + "\n";
    out += "  duration  " + FormatDuration(s.frames, scan.rate()) + " (" + std::to_string(s.frames) + " frames, " +
           std::to_string(s.pcmBytes) + " bytes of PCM)\n";
    out += "  timeline  " + FormatDuration(s.timelineFrames, scan.rate()) + " (" + std::to_string(s.timelineFrames) +
           " frames" +
           (s.gapBytes == 0 ? std::string(", no gaps)")
                            : ", with " + std::to_string(s.timelineFrames - s.frames) +
                                  " frames of gaps where blocks are skipped; decode --fill-gaps keeps them as silence)") +
           "\n";
    out += "  data      " + std::to_string(scan.DataBytesInFile()) + " bytes in " + std::to_string(c.total) +
           " blocks; ratio " + Fixed(s.ratio, 2) + ":1\n";
    out += "  blocks    " + BlockLine(c) + "\n";
    out += "  header    " + std::string(s.fSizesAgree ? "sizes agree with the file" : "sizes disagree with the file (see notes)") + "\n";
    if (s.problems().total == 0) {
        out += "  problems  none\n";
    } else {
        out += "  problems  " + std::to_string(s.problems().total) + "\n";
        out += ProblemLines(s.problems(), "    - ");
    }
    if (s.notes().total > 0) {
        out += "  notes     " + std::to_string(s.notes().total) + "\n";
        out += NoteLines(s.notes(), "    - ", fAll);
    }
    return out;
}

FileReport InfoOne(const std::string &path, bool fJson, bool fAll, unsigned walkThreads, std::atomic<uint64_t> &progress) {
    FileReport report;
    // Declared outside the try block so that fail can still reach the scan after an exception.
    std::unique_ptr<WdfSource> source;
    // A report that cannot be completed still gives its JSON line.
    auto fail = [&](int status, const std::string &message) {
        // Called from the handlers below, so this throw leaves InfoOne and goes to whoever runs
        // the task; with JSON the failure becomes an ordinary report instead.
        if (!fJson) throw ToolError(status, message);
        report.status = status;
        report.out = ErrorJson(path, message, source ? &source->scan() : nullptr);
        report.err = "wdf: " + path + ": " + message + "\n";
    };
    try {
        source = std::make_unique<WdfSource>(path, walkThreads);
        const Summary s = Summarize(*source, fAll, false, &progress);
        report.out = fJson ? InfoJson(path, source->scan(), s) : InfoText(path, source->scan(), s, fAll);
        report.status = s.problems().total == 0 ? kExitOk : kExitDamaged;
    } catch (const ToolError &e) {
        fail(e.status(), e.what());
    } catch (const std::bad_alloc &) {
        // Cleared before fail fills it in, so that nothing of a half-made report remains and its
        // memory can serve the error line.
        report = FileReport{};
        fail(kExitError, "not enough memory to examine it");
    }
    return report;
}

// Unlike InfoOne it catches nothing: a file that cannot be opened or read leaves by exception.
// Quiet drops the ok line and the notes, but damage is still reported.
FileReport VerifyOne(const std::string &path, bool fQuiet, bool fAll, std::atomic<uint64_t> &progress) {
    FileReport report;
    WdfSource source(path);
    const Summary s = Summarize(source, fAll, true, &progress);
    const WdfScan &scan = source.scan();
    if (s.problems().total == 0) {
        if (!fQuiet) {
            report.out = path + ": ok (" + std::to_string(s.counts.total) + " blocks, " +
                         FormatDuration(s.frames, scan.rate()) + ")\n";
            report.out += NoteLines(s.notes(), "  note: ", fAll);
        }
        return report;
    }
    report.status = kExitDamaged;
    report.out = path + ": damaged, " + std::to_string(s.problems().total) + " problem" +
                 (s.problems().total == 1 ? "" : "s") + "\n";
    report.out += ProblemLines(s.problems(), "  - ");
    if (!fQuiet) report.out += NoteLines(s.notes(), "  note: ", fAll);
    return report;
}

// One size per file, in the order of files, since RunFileTasks gets the lists side by side.
// Standard input must have been loaded before this runs.
std::vector<uint64_t> FileSizes(const std::vector<std::string> &files) {
    std::vector<uint64_t> sizes;
    for (const std::string &f : files) {
        std::error_code ec;
        const auto size = IsStandardInput(f) ? StandardInputBytes() : std::filesystem::file_size(f, ec);
        // A size that cannot be read counts as 0 and stops nothing here; the file's own task will
        // meet the trouble and report it.
        sizes.push_back(ec ? 0 : size);
    }
    return sizes;
}

// Runs before the tasks are made, so that a second "-" is refused before any input is consumed and
// the tasks find the data loaded.
void LoadStandardInputFor(const std::vector<std::string> &files) {
    if (std::count_if(files.begin(), files.end(), IsStandardInput) > 1) {
        throw ToolError(kExitError, "-: standard input can be read once only");
    }
    if (std::any_of(files.begin(), files.end(), IsStandardInput)) LoadStandardInput();
}

}  // namespace

int RunInfo(const InfoVerifyOptions &options) {
    LoadStandardInputFor(options.files);
    // -j is threads in all: files at once, and the rest to each file's walk.
    const unsigned threadsInAll =
        options.jobs.jobs != 0 ? options.jobs.jobs : std::max(1U, std::thread::hardware_concurrency());
    // The lower bound of 1 keeps the division below from dividing by zero when there are no files.
    // With 8 threads and 3 files, 3 run at once with 2 walk threads each; with 2 threads and 10
    // files, 2 run at once with 1 each.
    const size_t filesAtOnce = std::max<size_t>(1, std::min<size_t>(threadsInAll, options.files.size()));
    const auto walkThreads = static_cast<unsigned>(threadsInAll / filesAtOnce);
    std::vector<FileTask> tasks;
    for (const std::string &f : options.files) {
        const bool fJson = options.fJson;
        const bool fAll = options.jobs.fVerbose;
        // Captured by value because the task runs after this pass of the loop has ended and its
        // local flags are gone.
        tasks.emplace_back([f, fJson, fAll, walkThreads](std::atomic<uint64_t> &progress) {
            return InfoOne(f, fJson, fAll, walkThreads, progress);
        });
    }
    return RunFileTasks(tasks, options.files, FileSizes(options.files), options.jobs);
}

// VerifyOne takes no thread count, so the -j setting goes to RunFileTasks alone.
int RunVerify(const InfoVerifyOptions &options) {
    LoadStandardInputFor(options.files);
    std::vector<FileTask> tasks;
    for (const std::string &f : options.files) {
        const bool fQuiet = options.jobs.fQuiet;
        const bool fAll = options.jobs.fVerbose;
        tasks.emplace_back([f, fQuiet, fAll](std::atomic<uint64_t> &progress) { return VerifyOne(f, fQuiet, fAll, progress); });
    }
    return RunFileTasks(tasks, options.files, FileSizes(options.files), options.jobs);
}

}  // namespace wdftool
