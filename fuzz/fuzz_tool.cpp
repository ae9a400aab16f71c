// Feeds the input, as a file, to what the wdf tool does with a file: the
// opening and classification of wdf_source, the block walk with the layout
// code and the block decoder (a checked scan), the findings, the decode of
// the whole file and of a range through the IOProc's read path, and the
// info and verify commands themselves (text and JSON, their output thrown
// away). The last four input bytes choose the range.
//
// Checked, with __builtin_trap() on a violation: a file the tool accepts
// decodes without the tool's read loop and the walk disagreeing; the PCM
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

// What the decoder makes of each good block, from the input's own bytes.
std::vector<std::vector<uint8_t>> ReferencePcm(const wdftool::WdfScan &scan, const uint8_t *data, size_t size) {
    std::vector<std::vector<uint8_t>> pcm(scan.blocks.size());
    for (size_t i = 0; i < scan.blocks.size(); ++i) {
        const wdftool::BlockEntry &b = scan.blocks[i];
        if (b.state != wdftool::BlockState::Good) continue;
        const uint64_t end = b.offset + WDF_BLOCK_HEADER_SIZE + b.payloadLength;
        Check(end <= size, "a good block lies beyond the file");
        std::vector<uint8_t> packed(data + b.offset, data + end);
        packed.resize(packed.size() + 256);
        MMAUDIOHEADER inHeader = scan.audio, outHeader{};
        CodecBuffer in{packed.data(), b.payloadLength, &inHeader};
        CodecBuffer out{nullptr, 0, &outHeader};
        Check(WdfDecodeBlock(&out, &in) == WDF_CODEC_OK, "a block the scan called good does not decode");
        Check(out.ulLength == b.decodedBytes, "a good block decodes to another size than the scan says");
        if (out.ulLength > 0) pcm[i].assign(out.pData, out.pData + out.ulLength);
        WdfFreeBlock(out.pData);
    }
    return pcm;
}

// Decodes [start, end) and checks every piece emitted against the blocks.
void DecodeAndCheck(wdftool::WdfSource &source, const std::vector<std::vector<uint8_t>> &reference, uint64_t start,
                    uint64_t end) {
    const wdftool::WdfScan &scan = source.scan();
    uint64_t lastEnd = 0;
    auto emit = [&](uint64_t position, const uint8_t *pb, size_t n) {
        Check(position >= start && position + n <= std::min(end, scan.indexTotal), "PCM emitted outside the range");
        Check(position >= lastEnd, "PCM emitted out of order or twice");
        lastEnd = position + n;
        // Piece by piece against the good blocks that hold these positions.
        size_t done = 0;
        for (size_t i = 0; i < scan.blocks.size() && done < n; ++i) {
            const wdftool::BlockEntry &b = scan.blocks[i];
            if (b.state != wdftool::BlockState::Good || b.decodedBytes == 0) continue;
            const uint64_t p = position + done;
            if (p < b.position || p >= b.position + b.decodedBytes) continue;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n - done, b.position + b.decodedBytes - p));
            Check(std::memcmp(pb + done, reference[i].data() + (p - b.position), take) == 0,
                  "emitted PCM differs from the block's decode");
            done += take;
        }
        Check(done == n, "PCM emitted where no good block lies");
    };
    try {
        const wdftool::DecodeOutcome outcome = wdftool::DecodeAudio(source, start, end, emit, nullptr);
        Check(outcome.bytesEmitted == wdftool::GoodBytesInRange(scan, start, std::min(end, scan.indexTotal)),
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
            source.Scan(true, nullptr);
            const wdftool::WdfScan &scan = source.scan();
            Check(scan.fileSize == size, "the scan saw another file size");
            const std::vector<wdftool::Finding> findings = wdftool::CollectFindings(scan);
            for (const wdftool::Finding &f : findings) Check(!f.message.empty(), "a finding without words");
            (void)wdftool::DescribeFormat(scan.bits(), scan.channels(), scan.rate());
            if (scan.frameBytes() != 0 && scan.rate() != 0) {
                (void)wdftool::FormatDuration(scan.GoodBytes() / scan.frameBytes(), scan.rate());
            }
            const auto reference = ReferencePcm(scan, data, size);
            DecodeAndCheck(source, reference, 0, UINT64_MAX);
            if (size >= 4 && scan.indexTotal > 0) {
                // A range, on a source of its own as the decode command has it.
                wdftool::WdfSource ranged(InputPath());
                ranged.Scan(true, nullptr);
                const uint64_t a = WdfGetLe16(data + size - 4) % (scan.indexTotal + 1);
                const uint64_t b = a + WdfGetLe16(data + size - 2) * uint64_t{4};
                DecodeAndCheck(ranged, reference, a, b);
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
