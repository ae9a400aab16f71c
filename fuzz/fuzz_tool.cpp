// Feeds the input, as a file, to what the wdf tool does with a file: the
// opening and classification of wdf_source, the block walk with the layout
// code and the block decoder (a checked scan), the findings, the decode of
// the whole file and of a range through the IOProc's read path, and the
// info and verify commands themselves (text and JSON, their output thrown
// away). The last four input bytes choose the range.
//
// Checked, with __builtin_trap() on a violation: the scan meets the good
// blocks and adds up the totals that the target's own walk of the input
// finds; reports list no more findings than their limit, each with words;
// a file the tool accepts decodes without the tool's read loop and the walk
// disagreeing, handing over each block it stopped at once, in order; the PCM
// emitted is exactly the good blocks' part of the range, piece by piece
// equal to what the decoder makes of each block from the input's own bytes;
// the commands end with a status of 0, 1 or 2; and the kernel's live memory
// objects return to where they were.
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

// A good block as the input's own bytes give it: where its audio stands in
// the decoded stream and what the decoder makes of it.
struct ReferenceBlock {
    uint64_t offset = 0, position = 0;
    std::vector<uint8_t> pcm;
};

struct Reference {
    std::vector<ReferenceBlock> good;  // in file order, so by position
    uint64_t blockCount = 0, total = 0, goodBytes = 0;
};

// Walks the input with the layout code alone, independently of the tool's
// walk, and decodes every complete block.
Reference MakeReference(const wdftool::WdfScan &scan, const uint8_t *data, size_t size) {
    Reference ref;
    uint64_t offset = WDF_FILE_HEADER_SIZE;
    while (offset + WDF_BLOCK_HEADER_SIZE <= size) {
        const ULONG ulPayload = WdfBlockPayloadLength(data + offset);
        const uint64_t end = offset + WDF_BLOCK_HEADER_SIZE + ulPayload;
        ++ref.blockCount;
        const uint64_t position = ref.total;
        ref.total += WdfBlockDecodedSize(data + offset, scan.bits());
        if (end > size) break;
        if (ulPayload > 0) {
            std::vector<uint8_t> packed(data + offset, data + end);
            packed.resize(packed.size() + 256);
            MMAUDIOHEADER inHeader = scan.audio, outHeader{};
            CodecBuffer in{packed.data(), ulPayload, &inHeader};
            CodecBuffer out{nullptr, 0, &outHeader};
            if (WdfDecodeBlock(&out, &in) == WDF_CODEC_OK) {
                ReferenceBlock block;
                block.offset = offset;
                block.position = position;
                if (out.ulLength > 0) block.pcm.assign(out.pData, out.pData + out.ulLength);
                ref.goodBytes += out.ulLength;
                ref.good.push_back(std::move(block));
                WdfFreeBlock(out.pData);
            }
        }
        offset = end;
    }
    return ref;
}

uint64_t GoodBytesInRange(const Reference &ref, uint64_t start, uint64_t end) {
    uint64_t total = 0;
    for (const ReferenceBlock &b : ref.good) {
        const uint64_t lo = std::max(start, b.position);
        const uint64_t hi = std::min(end, b.position + b.pcm.size());
        if (hi > lo) total += hi - lo;
    }
    return total;
}

// Decodes [start, end) and checks every piece emitted against the blocks.
void DecodeAndCheck(wdftool::WdfSource &source, const Reference &ref, uint64_t start, uint64_t end) {
    const wdftool::WdfScan &scan = source.scan();
    uint64_t lastEnd = 0;
    size_t next = 0;  // pieces come in order: the good blocks before this one are done
    auto emit = [&](uint64_t position, const uint8_t *pb, size_t n) {
        Check(position >= start && position + n <= std::min(end, scan.indexTotal), "PCM emitted outside the range");
        Check(position >= lastEnd, "PCM emitted out of order or twice");
        lastEnd = position + n;
        // Piece by piece against the good blocks that hold these positions.
        size_t done = 0;
        for (; next < ref.good.size() && done < n; ++next) {
            const ReferenceBlock &b = ref.good[next];
            const uint64_t p = position + done;
            if (b.pcm.empty() || p >= b.position + b.pcm.size()) continue;
            if (p < b.position) break;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n - done, b.position + b.pcm.size() - p));
            Check(std::memcmp(pb + done, b.pcm.data() + (p - b.position), take) == 0,
                  "emitted PCM differs from the block's decode");
            done += take;
            if (p + take < b.position + b.pcm.size()) break;  // the rest of this block comes later
        }
        Check(done == n, "PCM emitted where no good block lies");
    };
    uint64_t lastStop = 0;
    bool fStopped = false;
    auto onStop = [&](const wdftool::BlockEntry &b) {
        Check(!fStopped || b.offset > lastStop, "a block stopped at twice or out of order");
        Check(b.state != wdftool::BlockState::Unchecked, "a block stopped at was not checked");
        fStopped = true;
        lastStop = b.offset;
    };
    try {
        const wdftool::DecodeOutcome outcome = wdftool::DecodeAudio(source, start, end, emit, nullptr, onStop);
        Check(outcome.bytesEmitted == GoodBytesInRange(ref, start, std::min(end, scan.indexTotal)),
              "emitted another count than the good blocks of the range hold");
    } catch (const wdftool::ToolError &e) {
        // A seek that cannot be made is reported; anything else means the
        // tool's walk and the read path disagree.
        if (std::strstr(e.what(), "cannot seek") == nullptr) Violation("decode failed:", e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (size_t{1} << 20)) return 0;
    static const bool fInstalled = [] {
        wdftool::InstallWdfIOProc();
        return true;
    }();
    (void)fInstalled;
    DosTestFailMemCall(0, 0);
    WriteInput(data, size);
    const LONG lLiveAtStart = DosTestLiveMemObjects();
    {
        try {
            wdftool::WdfSource source(InputPath());
            const Reference ref = MakeReference(source.scan(), data, size);
            wdftool::Findings findings;
            size_t goodSeen = 0;
            source.Scan(true, nullptr, [&](const wdftool::BlockEntry &b) {
                if (b.state == wdftool::BlockState::Good) {
                    Check(goodSeen < ref.good.size() && ref.good[goodSeen].offset == b.offset &&
                              ref.good[goodSeen].pcm.size() == b.decodedBytes,
                          "the scan's good blocks differ from the decoder's");
                    ++goodSeen;
                }
                wdftool::AddBlockFinding(findings, source.scan(), b);
            });
            const wdftool::WdfScan &scan = source.scan();
            Check(goodSeen == ref.good.size(), "the scan missed good blocks");
            Check(scan.fileSize == size, "the scan saw another file size");
            Check(scan.blockCount == ref.blockCount && scan.indexTotal == ref.total && scan.goodBytes == ref.goodBytes,
                  "the scan's totals differ from the input's");
            wdftool::AddTailFinding(findings, scan);
            for (const wdftool::Finding &f : wdftool::HeaderFindings(scan)) Check(!f.message.empty(), "a finding without words");
            for (const wdftool::FindingList *list : {&findings.problems, &findings.notes}) {
                Check(list->listed.size() <= wdftool::kListedFindings, "more findings listed than the limit");
                for (const wdftool::Finding &f : list->listed) Check(!f.message.empty(), "a finding without words");
            }
            (void)wdftool::DescribeFormat(scan.bits(), scan.channels(), scan.rate());
            if (scan.frameBytes() != 0 && scan.rate() != 0) {
                (void)wdftool::FormatDuration(scan.goodBytes / scan.frameBytes(), scan.rate());
            }
            DecodeAndCheck(source, ref, 0, UINT64_MAX);
            if (size >= 4 && scan.indexTotal > 0) {
                // A range, on a source of its own as the decode command has it.
                wdftool::WdfSource ranged(InputPath());
                ranged.Scan(false, nullptr);
                const uint64_t a = WdfGetLe16(data + size - 4) % (scan.indexTotal + 1);
                const uint64_t b = a + WdfGetLe16(data + size - 2) * uint64_t{4};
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
