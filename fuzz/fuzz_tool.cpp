// Feeds the input, as a file, to what the wdf tool does with a file: the
// opening and classification of wdf_source, the block walk with each block
// placed on the file's time line, the findings, the decode of the whole
// file and of a range through the IOProc's read path, and the info and
// verify commands themselves (text and JSON, their output thrown away).
// The last four input bytes choose the range.
//
// Checked, with __builtin_trap() on a violation: the walk meets the blocks
// and adds up the audio and the gaps that the target's own walk of the
// input (the layout code and the decoder alone) finds; reports list no
// more findings than their limit, each with words; a file the tool accepts
// decodes without the tool's read loop and the walk disagreeing and without
// the read path skipping a block the walk expects audio of, handing over
// each block once, in order; the PCM emitted is exactly the good blocks'
// part of the range, piece by piece equal to what the decoder makes of
// each block from the input's own bytes, at its place on the time line,
// and the gaps are exactly the skipped blocks' part of it; the commands
// end with a status of 0, 1 or 2; and the kernel's live memory objects
// return to where they were.
//
// WDF_FUZZ_TOOL_LOUD=1 lets the commands print (to follow a replayed input).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "codec.h"
#include "commands.h"
#include "decode_stream.h"
#include "memory_block.h"
#include "oskernel_test.h"
#include "block_walk.h"
#include "wdf_source.h"

namespace {

[[noreturn]] void Violation(const char *pszWhat, const std::string &detail = "") {
    std::fprintf(stderr, "fuzz_tool: %s %s\n", pszWhat, detail.c_str());
    __builtin_trap();
}

void Check(bool fHolds, const char *pszWhat) {
    if (!fHolds) Violation(pszWhat);
}

const std::string &InputPath() {
    static const std::string path = [] {
        const char *pszDir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(pszDir) + "/fuzz_tool_" + std::to_string(getpid()) + ".wdf";
    }();
    return path;
}

void WriteInput(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(InputPath().c_str(), "wb");
    if (f == nullptr) Violation("cannot write the input file");
    if (size > 0 && std::fwrite(data, 1, size, f) != size) Violation("cannot write the input file");
    std::fclose(f);
}

// Runs a command with standard output and error going nowhere.
int Silently(int (*pfnRun)(const wdftool::InfoVerifyOptions &), const wdftool::InfoVerifyOptions &options) {
    static const bool fLoud = [] {
        const char *psz = std::getenv("WDF_FUZZ_TOOL_LOUD");
        return psz != nullptr && psz[0] == '1';
    }();
    // Only the device itself: should /dev/null be missing or a plain file,
    // the commands print where they are.
    const int fdNull = fLoud ? -1 : open("/dev/null", O_WRONLY);
    struct stat st {};
    if (fdNull < 0 || fstat(fdNull, &st) != 0 || !S_ISCHR(st.st_mode)) {
        if (fdNull >= 0) close(fdNull);
        return pfnRun(options);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const int fdOut = dup(1), fdErr = dup(2);
    dup2(fdNull, 1);
    dup2(fdNull, 2);
    const int status = pfnRun(options);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(fdOut, 1);
    dup2(fdErr, 2);
    close(fdOut);
    close(fdErr);
    close(fdNull);
    return status;
}

// A block as the input's own bytes give it: where it stands on the time
// line, and what the decoder makes of it (pcm, when it decodes) or the gap
// it leaves.
struct ReferenceBlock {
    uint64_t offset = 0, position = 0;
    bool fGood = false;
    std::vector<uint8_t> pcm;
    uint64_t gap = 0;
    uint64_t span() const { return fGood ? pcm.size() : gap; }
};

struct Reference {
    std::vector<ReferenceBlock> blocks;  // in file order, so by position
    uint64_t goodBytes = 0, gapBytes = 0;
};

// Walks the input with the layout code and the decoder alone, independently
// of the tool's walk and of the read path's judgement.
Reference MakeReference(const wdftool::WdfScan &scan, const uint8_t *data, size_t size) {
    Reference ref;
    MMAUDIOHEADER format{};
    format.mmXWAVHeader.WAVEHeader.usChannels = scan.channels();
    format.mmXWAVHeader.WAVEHeader.ulSamplesPerSec = scan.rate();
    format.mmXWAVHeader.WAVEHeader.usBitsPerSample = scan.bits();
    uint64_t offset = WDF_FILE_HEADER_SIZE, position = 0;
    while (offset < size) {
        ReferenceBlock block;
        block.offset = offset;
        block.position = position;
        if (offset + WDF_BLOCK_HEADER_SIZE > size) {
            ref.blocks.push_back(block);  // a partial header: nothing on the time line
            break;
        }
        const ULONG ulPayload = WdfBlockPayloadLength(data + offset);
        const uint64_t end = offset + WDF_BLOCK_HEADER_SIZE + ulPayload;
        if (end > size) {
            block.gap = WdfBlockGapBytes(data + offset, size - offset - WDF_BLOCK_HEADER_SIZE, &format);
        } else if (ulPayload > 0) {
            std::vector<uint8_t> packed(data + offset, data + end);
            packed.resize(packed.size() + 256);
            MMAUDIOHEADER inHeader = format, outHeader{};
            CodecBuffer in{packed.data(), ulPayload, &inHeader};
            CodecBuffer out{nullptr, 0, &outHeader};
            if (WdfDecodeBlock(&out, &in) == WDF_CODEC_OK) {
                block.fGood = true;
                if (out.ulLength > 0) block.pcm.assign(out.pData, out.pData + out.ulLength);
                WdfFreeBlock(out.pData);
            } else {
                block.gap = WdfBlockGapBytes(data + offset, ulPayload, &format);
            }
        }
        (block.fGood ? ref.goodBytes : ref.gapBytes) += block.span();
        position += block.span();
        ref.blocks.push_back(std::move(block));
        if (end > size) break;
        offset = end;
    }
    return ref;
}

uint64_t BytesInRange(const Reference &ref, bool fGood, uint64_t start, uint64_t end) {
    uint64_t total = 0;
    for (const ReferenceBlock &b : ref.blocks) {
        if (b.fGood != fGood) continue;
        const uint64_t lo = std::max(start, b.position);
        const uint64_t hi = std::min(end, b.position + b.span());
        if (hi > lo) total += hi - lo;
    }
    return total;
}

// Decodes [start, end) and checks every piece emitted against the blocks.
void DecodeAndCheck(wdftool::WdfSource &source, const Reference &ref, uint64_t start, uint64_t end) {
    const uint64_t total = ref.goodBytes + ref.gapBytes;
    const uint64_t rangeEnd = std::min(end, total);
    uint64_t lastEnd = 0;
    size_t next = 0;  // pieces come in order: the blocks before this one are done
    // Checks n bytes at position against the blocks that hold them: good
    // ones for audio (their PCM), skipped ones for gaps.
    auto follow = [&](uint64_t position, uint64_t n, const uint8_t *pb, bool fGood) {
        Check(position >= start && position + n <= rangeEnd, "a piece outside the range");
        Check(position >= lastEnd, "a piece out of order or twice");
        lastEnd = position + n;
        uint64_t done = 0;
        for (; next < ref.blocks.size() && done < n; ++next) {
            const ReferenceBlock &b = ref.blocks[next];
            const uint64_t p = position + done;
            if (b.span() == 0 || p >= b.position + b.span()) continue;
            if (p < b.position) break;
            Check(b.fGood == fGood, fGood ? "audio where a block is skipped" : "a gap where a block decodes");
            const uint64_t take = std::min<uint64_t>(n - done, b.position + b.span() - p);
            if (fGood) {
                Check(std::memcmp(pb + done, b.pcm.data() + (p - b.position), static_cast<size_t>(take)) == 0,
                      "emitted PCM differs from the block's decode");
            }
            done += take;
            if (p + take < b.position + b.span()) break;  // the rest of this block comes later
        }
        Check(done == n, "a piece where no block of its kind lies");
    };
    uint64_t lastIndex = 0;
    bool fMet = false;
    wdftool::DecodeSinks sinks;
    sinks.audio = [&](uint64_t position, const uint8_t *pb, size_t n) { follow(position, n, pb, true); };
    sinks.gap = [&](uint64_t position, uint64_t n) { follow(position, n, nullptr, false); };
    sinks.block = [&](const wdftool::BlockEntry &b) {
        Check(!fMet || b.index == lastIndex + 1, "a block handed over twice or out of order");
        Check(b.index < ref.blocks.size() && ref.blocks[b.index].offset == b.offset() &&
                  ref.blocks[b.index].position == b.position && ref.blocks[b.index].span() == b.span(),
              "a block stands elsewhere than in the input");
        fMet = true;
        lastIndex = b.index;
    };
    try {
        const uint64_t to = end >= total ? wdftool::kToTheEnd : end;
        const wdftool::DecodeOutcome outcome = wdftool::DecodeAudio(source, start, to, sinks);
        Check(outcome.bytesEmitted == BytesInRange(ref, true, start, rangeEnd),
              "emitted another count than the good blocks of the range hold");
        Check(outcome.gapBytes == BytesInRange(ref, false, start, rangeEnd),
              "gaps of another length than the skipped blocks of the range leave");
        if (to == wdftool::kToTheEnd) Check(outcome.fReachedEnd, "a decode to the end stopped early");
    } catch (const wdftool::ToolError &e) {
        // A seek that cannot be made is reported; anything else means the
        // tool's walk and the read path disagree.
        if (std::strstr(e.what(), "cannot seek") == nullptr) Violation("decode failed:", e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (size_t{1} << 20)) return 0;
    DosTestFailMemCall(0, 0);
    WriteInput(data, size);
    const LONG lLiveAtStart = DosTestLiveMemObjects();
    {
        try {
            wdftool::WdfSource source(InputPath());
            const Reference ref = MakeReference(source.scan(), data, size);
            wdftool::Findings findings;
            size_t seen = 0;
            source.Scan(nullptr, [&](const wdftool::BlockEntry &b) {
                Check(seen < ref.blocks.size() && ref.blocks[seen].offset == b.offset() &&
                          ref.blocks[seen].position == b.position && ref.blocks[seen].span() == b.span() &&
                          ref.blocks[seen].fGood == b.fDecodes(),
                      "the walk's blocks differ from the decoder's");
                ++seen;
                wdftool::AddBlockFinding(findings, source.scan(), b);
            });
            const wdftool::WdfScan &scan = source.scan();
            Check(seen == ref.blocks.size(), "the walk missed blocks");
            Check(scan.fileSize == size, "the walk saw another file size");
            Check(scan.blockCount == ref.blocks.size() && scan.deliveredBytes == ref.goodBytes &&
                      scan.gapBytes == ref.gapBytes,
                  "the walk's totals differ from the input's");
            for (const wdftool::Finding &f : wdftool::HeaderFindings(scan)) Check(!f.message.empty(), "a finding without words");
            for (const wdftool::FindingList *list : {&findings.problems, &findings.notes}) {
                Check(list->listed.size() <= wdftool::kListedFindings, "more findings listed than the limit");
                for (const wdftool::Finding &f : list->listed) Check(!f.message.empty(), "a finding without words");
            }
            (void)wdftool::DescribeFormat(scan.bits(), scan.channels(), scan.rate());
            if (scan.frameBytes() != 0 && scan.rate() != 0) {
                (void)wdftool::FormatDuration(scan.timelineBytes() / scan.frameBytes(), scan.rate());
            }
            // The decodes, each on a source of its own as the commands have it.
            wdftool::WdfSource whole(InputPath());
            DecodeAndCheck(whole, ref, 0, UINT64_MAX);
            const uint64_t total = scan.timelineBytes();
            if (size >= 4 && total > 0) {
                wdftool::WdfSource ranged(InputPath());
                const uint64_t a = WdfGetLe16(data + size - 4) % total;
                const uint64_t b = a + 1 + WdfGetLe16(data + size - 2) * uint64_t{4};
                DecodeAndCheck(ranged, ref, a, b);
            }
        } catch (const wdftool::ToolError &e) {
            Check(e.status() == wdftool::kExitError || e.status() == wdftool::kExitDamaged, "odd exit status");
        }
    }
    Check(DosTestLiveMemObjects() == lLiveAtStart, "memory objects left behind by the scan and decode");

    wdftool::InfoVerifyOptions options;
    options.files = {InputPath()};
    options.jobs.jobs = 1;
    options.jobs.fQuiet = true;
    for (bool fJson : {false, true}) {
        options.fJson = fJson;
        const int status = Silently(wdftool::RunInfo, options);
        Check(status >= 0 && status <= 2, "info ended with an odd status");
    }
    const int status = Silently(wdftool::RunVerify, options);
    Check(status >= 0 && status <= 2, "verify ended with an odd status");
    Check(DosTestLiveMemObjects() == lLiveAtStart, "memory objects left behind by the commands");
    unlink(InputPath().c_str());
    return 0;
}
