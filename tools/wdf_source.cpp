// Opening a WDF file for the tool (a host file, or standard input in a
// memory file), classifying files that are not WDF files, and walking the
// blocks over the storage system with the block walk.
#include "wdf_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <utility>

#include "byte_order.h"
#include "codec.h"
#include "handlers.h"
#include "memory_block.h"

namespace wdftool {

namespace {

// Largest file offset the MMIO layer's signed 32-bit seeks reach.
constexpr uint64_t kMaxFileSize = 0x7FFFFFFFULL;

// The memory file that holds standard input.
constexpr char kStandardInputName[] = "wdf standard input";
std::once_flag g_standardInputOnce;

// Why the first bytes of a file are not a WDF header, or "" when they are.
std::string ClassifyHeader(const uint8_t *pb, size_t n, uint64_t fileSize) {
    if (fileSize == 0) return "is empty, not a WDF file";
    if (n >= 4) {
        struct Magic {
            const char *text;
            const char *what;
        };
        static const Magic kOthers[] = {{"fLaC", "a FLAC file"}, {"FORM", "an IFF/AIFF file"},
                                        {".snd", "a Sun/NeXT audio file"}, {"OggS", "an Ogg file"},
                                        {"ID3\x03", "an MP3 file"}, {"RIFX", "a big-endian RIFF file"}};
        for (const Magic &m : kOthers) {
            if (std::memcmp(pb, m.text, 4) == 0) return std::string("is ") + m.what + ", not a WDF file";
        }
    }
    if (n < 4 || !WdfFourccAt(pb, "RIFF")) return "is not a WDF file (it does not start with a RIFF header)";
    if (n < 12) return "is too short to be a WDF file (" + std::to_string(fileSize) + " bytes, the header alone is 44)";
    if (WdfFourccAt(pb + 8, "WAVE")) {
        return "is a plain RIFF WAVE file, not a WDF file (its form type is \"WAVE\", not \"WDF \")";
    }
    if (!WdfFourccAt(pb + 8, "WDF ")) {
        // The form type as text, bytes that are no printable character
        // written as \xNN: a file's bytes never go raw into a message.
        return "is a RIFF file of form \"" + FourccText(WdfGetLe32(pb + 8)) + "\", not a WDF file";
    }
    if (n < WDF_FILE_HEADER_SIZE) {
        return "ends inside its WDF header (" + std::to_string(fileSize) + " of 44 bytes)";
    }
    if (!WdfFourccAt(pb + 12, "fmt ")) return "has a WDF header without the \"fmt \" chunk at offset 12";
    if (!WdfFourccAt(pb + 36, "data")) return "has a WDF header without the \"data\" chunk at offset 36";
    const USHORT usTag = WdfGetLe16(pb + 20);
    if (usTag != WDF_FORMAT_TAG) {
        return "has form type \"WDF \" but format tag " + std::to_string(usTag) + ", not 761";
    }
    return "";
}

}  // namespace

void InstallWdfIOProc() { mmioInstallIOProc(WDF_FOURCC_IOPROC, MMIOENTRY, MMIO_INSTALLPROC); }

void LoadStandardInput() {
    std::call_once(g_standardInputOnce, [] {
        static const char kTooLarge[] =
            "standard input holds more than 2147483647 bytes (2 GiB - 1), the most a memory file takes; save it to "
            "a file and name that";
        // A file redirected to standard input tells its size; a pipe is
        // read until one byte past the limit tells a larger input from one
        // at it.
        struct stat st {};
        if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxStandardInputBytes) {
            throw ToolError(kExitError, kTooLarge);
        }
        std::vector<char> data;
        if (S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ToolError(kExitError, std::string("cannot read standard input: ") + std::strerror(errno));
            if (n == 0) break;
            data.insert(data.end(), buffer, buffer + n);
            if (data.size() > kMaxStandardInputBytes) throw ToolError(kExitError, kTooLarge);
        }
        if (mmioMemFileSet(kStandardInputName, data.data(), static_cast<LONG>(data.size())) != 0) {
            throw ToolError(kExitError, "not enough memory to hold standard input");
        }
    });
}

uint64_t StandardInputBytes() {
    const LONG lSize = mmioMemFileGet(kStandardInputName, nullptr, 0);
    return lSize > 0 ? static_cast<uint64_t>(lSize) : 0;
}

ULONG WdfScan::frameBytes() const {
    const ULONG ulFrame = static_cast<ULONG>(channels()) * bits() / 8;
    return ulFrame == 0 ? 1 : ulFrame;
}

HMMIO WdfSource::OpenStorage(MMIOINFO *pInfo) {
    pInfo->fccIOProc = fMemory_ ? FOURCC_MEM : FOURCC_DOS;
    return mmioOpen(mmioName_.c_str(), pInfo, MMIO_READ | MMIO_NOIDENTIFY);
}

WdfSource::WdfSource(const std::string &path) : path_(path) {
    namespace fs = std::filesystem;
    if (IsStandardInput(path)) {
        fMemory_ = true;
        mmioName_ = kStandardInputName;
        const LONG lSize = mmioMemFileGet(kStandardInputName, nullptr, 0);
        if (lSize < 0) throw ToolError(kExitError, "standard input was not read");
        scan_.fileSize = static_cast<uint64_t>(lSize);
    } else {
        mmioName_ = path;
        std::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        if (!fs::exists(st)) throw ToolError(kExitError, "no such file");
        if (fs::is_directory(st)) throw ToolError(kExitError, "is a directory, not a file");
        if (!fs::is_regular_file(st)) {
            throw ToolError(kExitError, "is not a regular file (to read a pipe, give - and feed it to standard input)");
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw ToolError(kExitError, std::string("cannot be read: ") + std::strerror(errno));
        ::close(fd);
        scan_.fileSize = fs::file_size(path, ec);
        if (ec) throw ToolError(kExitError, "cannot be read: " + ec.message());
        if (scan_.fileSize > kMaxFileSize) {
            throw ToolError(kExitError, "is larger than 2 GiB, more than the MMIO layer can address");
        }
    }

    MMIOINFO storageInfo{};
    storage_.Reset(OpenStorage(&storageInfo));
    if (storage_.get() == nullptr) {
        throw ToolError(kExitError, "cannot be opened by the storage system (MMIO error " +
                                        std::to_string(storageInfo.ulErrorRet) + ")");
    }
    const size_t nHead = static_cast<size_t>(std::min<uint64_t>(scan_.fileSize, WDF_FILE_HEADER_SIZE));
    if (nHead > 0) ReadExact(storage_.get(), 0, scan_.abHeader, nHead);
    const std::string why = ClassifyHeader(scan_.abHeader, nHead, scan_.fileSize);
    if (!why.empty()) throw ToolError(kExitError, why);

    MMIOINFO audioInfo{};
    audioInfo.fccIOProc = WDF_FOURCC_IOPROC;
    audioInfo.fccChildIOProc = fMemory_ ? FOURCC_MEM : FOURCC_DOS;
    audio_.Reset(mmioOpen(mmioName_.c_str(), &audioInfo, MMIO_READ));
    if (audio_.get() == nullptr) {
        throw ToolError(kExitError, "the WDF IOProc cannot open it (MMIO error " +
                                        std::to_string(audioInfo.ulErrorRet) + ")");
    }
    LONG lGot = 0;
    if (mmioGetHeader(audio_.get(), &scan_.audio, sizeof(MMAUDIOHEADER), &lGot, 0, 0) != 0 ||
        lGot != static_cast<LONG>(sizeof(MMAUDIOHEADER))) {
        throw ToolError(kExitError, "the WDF IOProc reports no audio header for it");
    }
}

void WdfSource::ReadExact(HMMIO h, uint64_t offset, uint8_t *pb, uint64_t n) {
    if (mmioSeek(h, static_cast<LONG>(offset), MMIO_SEEK_SET) != static_cast<LONG>(offset)) {
        throw ToolError(kExitError, "cannot seek to offset " + std::to_string(offset));
    }
    uint64_t done = 0;
    while (done < n) {
        const LONG lWant = static_cast<LONG>(std::min<uint64_t>(n - done, 1U << 30));
        const LONG lGot = mmioRead(h, reinterpret_cast<char *>(pb + done), lWant);
        if (lGot <= 0) {
            throw ToolError(kExitError, "read error at offset " + std::to_string(offset + done));
        }
        done += static_cast<uint64_t>(lGot);
    }
}

BlockWalker::BlockWalker(WdfSource &source) : source_(source) {
    if (WdfBeginBlockWalk(&walk_, source.storage_.get(), &source.scan_.audio) != MMIO_SUCCESS) {
        throw ToolError(kExitError, "the storage system cannot move to the first block");
    }
}

bool BlockWalker::Next(BlockEntry &block) {
    WdfBlockRecord record;
    const LONG lNext = WdfNextBlock(&walk_, &record);
    if (lNext < 0) {
        throw ToolError(kExitError, "the storage system failed while reading the block header at offset " +
                                        std::to_string(walk_.ullNext));
    }
    if (lNext == 0) return false;
    block = BlockEntry{};
    block.index = index_++;
    block.position = position_;
    block.indexPosition = indexPosition_;
    block.record = record;
    position_ += block.span();
    // The seek index leaves a truncated block out; it is the last anyway.
    if (record.kind != WDF_KIND_TRUNCATED) indexPosition_ += record.ullIndexedBytes;
    return true;
}

void WdfSource::Scan(std::atomic<uint64_t> *pulProgress, const BlockVisitor &visit) {
    scan_.blockCount = 0;
    scan_.deliveredBytes = 0;
    scan_.gapBytes = 0;
    BlockWalker walker(*this);
    BlockEntry block;
    while (walker.Next(block)) {
        scan_.deliveredBytes += block.delivered();
        scan_.gapBytes += block.record.ullGapBytes;
        if (visit) visit(block);
        if (pulProgress != nullptr) pulProgress->fetch_add(block.record.ullBytesInFile, std::memory_order_relaxed);
    }
    scan_.blockCount = walker.nextIndex();
    scan_.fScanned = true;
}

void WdfSource::CheckBlock(BlockEntry &block) {
    block.check = BlockCheck::NoMemory;
    if (check_.get() == nullptr) {
        MMIOINFO info{};
        check_.Reset(OpenStorage(&info));
        if (check_.get() == nullptr) throw ToolError(kExitError, "cannot be opened a second time by the storage system");
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(block.record.ullBytesInFile));
    } catch (const std::bad_alloc &) {
        return;
    }
    ReadExact(check_.get(), block.offset(), bytes.data(), bytes.size());
    BYTE *pbPcm = nullptr;
    ULONG ulPcm = 0;
    WdfBlockJudgement judgement{};
    const LONG lResult = WdfDecodeOneBlock(bytes.data(), bytes.size(), &scan_.audio, &pbPcm, &ulPcm, &judgement);
    WdfFreeBlockPcm(pbPcm);
    if (lResult > 0) {
        block.check = BlockCheck::Decodes;
        block.checkedBytes = ulPcm;
    } else if (lResult == 0) {
        block.check = BlockCheck::Refused;
    }
}

std::string FourccText(FOURCC fcc) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>((fcc >> (8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            text += esc;
        }
    }
    return text;
}

std::string DescribeFormat(USHORT bits, USHORT channels, ULONG rate) {
    std::string text = std::to_string(bits) + "-bit ";
    if (channels == 1) {
        text += "mono";
    } else if (channels == 2) {
        text += "stereo";
    } else {
        text += std::to_string(channels) + " channels";
    }
    return text + ", " + std::to_string(rate) + " Hz";
}

std::string FormatDuration(uint64_t frames, ULONG rate) {
    if (rate == 0) return "?";
    const uint64_t ms = frames / rate * 1000 + frames % rate * 1000 / rate;
    const uint64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    char text[64];
    if (h > 0) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(h),
                      static_cast<unsigned long long>(m), static_cast<unsigned long long>(s),
                      static_cast<unsigned long long>(f));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu.%03llu", static_cast<unsigned long long>(m),
                      static_cast<unsigned long long>(s), static_cast<unsigned long long>(f));
    }
    return text;
}

namespace {

std::string RejectionReason(const WdfScan &scan, const BlockEntry &b) {
    const FOURCC marker = WdfGetLe32(b.record.header);
    const ULONG codeCount = WdfGetLe32(b.record.header + 8);
    switch (b.record.verdict) {
    case WDF_BLOCK_BAD_MARKER:
        return "its marker \"" + FourccText(marker) + "\" is not " +
               (scan.bits() == 16 ? "\"PACK\" or \"PAC2\"" : "\"PACK\"") + " as " + std::to_string(scan.bits()) +
               "-bit audio needs";
    case WDF_BLOCK_BAD_CHANNELS:
        return "the file's channel count (" + std::to_string(scan.channels()) + ") cannot be decoded";
    case WDF_BLOCK_SHORT_PAYLOAD:
        return "its payload (" + std::to_string(b.record.ulPayloadLength) + " bytes) does not hold what its " +
               std::to_string(codeCount) + " code bytes need";
    case WDF_BLOCK_TOO_LARGE:
        return "its " + std::to_string(codeCount) + " code bytes would decode to more than 4 GiB";
    case WDF_BLOCK_DECODES:
        break;
    }
    return "the decoder refuses it";
}

}  // namespace

const char *RejectionShortReason(const BlockEntry &b) {
    if (b.fStopped) return b.check == BlockCheck::Refused ? "refused by the decoder" : "skipped by the read path";
    switch (b.record.verdict) {
    case WDF_BLOCK_BAD_MARKER: return "unknown marker";
    case WDF_BLOCK_BAD_CHANNELS: return "channel count";
    case WDF_BLOCK_SHORT_PAYLOAD: return "short payload";
    case WDF_BLOCK_TOO_LARGE: return "too large";
    case WDF_BLOCK_DECODES: break;
    }
    return "refused by the decoder";
}

void FindingList::Add(Finding finding) {
    ++total;
    if (finding.kind == "empty-block") ++emptyBlocks;
    if (!Full()) listed.push_back(std::move(finding));
}

void FindingList::AddFirst(Finding finding) {
    ++total;
    if (limit == 0) return;
    if (Full()) listed.pop_back();
    listed.insert(listed.begin(), std::move(finding));
}

Findings::Findings(bool fAll) {
    if (fAll) problems.limit = notes.limit = SIZE_MAX;
}

std::vector<Finding> HeaderFindings(const WdfScan &scan) {
    std::vector<Finding> findings;
    auto add = [&](bool fDamage, const char *kind, int64_t offset, std::string message) {
        findings.push_back(Finding{fDamage, kind, offset, std::move(message)});
    };
    const WAVE_HEADER stored = [&] {
        WAVE_HEADER w{};
        WdfUnpackWaveHeader(scan.abHeader + 20, &w);
        return w;
    }();
    if (stored.usBitsPerSample != 8 && stored.usBitsPerSample != 16) {
        add(true, "sample-width", 20,
            "the header gives " + std::to_string(stored.usBitsPerSample) + " bits per sample (read as " +
                std::to_string(scan.bits()) + "-bit); only 8 and 16 are defined");
    }
    if (stored.usChannels == 0) add(false, "channels", 22, "the header gives 0 channels; read as mono");
    if (stored.ulSamplesPerSec == 0) {
        add(false, "rate", 24, "the header gives a sampling rate of 0; read as " + std::to_string(scan.rate()) + " Hz");
    } else if (scan.rate() > kMaxDecodableRate) {
        add(true, "rate", 24,
            "the header gives a sampling rate of " + std::to_string(scan.rate()) +
                " Hz, more than any output format holds (at most " + std::to_string(kMaxDecodableRate) + " Hz)");
    }
    const ULONG ulRiffSize = WdfGetLe32(scan.abHeader + 4);
    const ULONG ulDataSize = WdfGetLe32(scan.abHeader + 40);
    if (ulDataSize != scan.DataBytesInFile()) {
        add(false, "header-size", 40,
            "the header's data size is " + std::to_string(ulDataSize) + " bytes, the file holds " +
                std::to_string(scan.DataBytesInFile()) + " bytes of blocks");
    }
    if (uint64_t{ulRiffSize} + 8 != scan.fileSize) {
        add(false, "header-size", 4,
            "the header's RIFF size is " + std::to_string(ulRiffSize) + ", the file's length less 8 is " +
                std::to_string(scan.fileSize - 8));
    }
    return findings;
}

void AddBlockFinding(Findings &findings, const WdfScan &scan, const BlockEntry &b) {
    // The words are made only for findings that will be listed: a file may
    // hold millions of damaged blocks.
    auto add = [&](bool fDamage, const char *kind, auto words) {
        std::string message;
        if (findings.Wants(fDamage)) message = words();
        findings.Add(Finding{fDamage, kind, static_cast<int64_t>(b.offset()), std::move(message)});
    };
    auto which = [&] { return "block " + std::to_string(b.index) + " at offset " + std::to_string(b.offset()); };
    if (b.fStopped) {
        switch (b.check) {
        case BlockCheck::Decodes:
            add(true, "read-stopped", [&] {
                return "the read path stopped at " + which() + ", which decodes; " + std::to_string(b.delivered()) +
                       " bytes of audio are missing";
            });
            return;
        case BlockCheck::Refused:
        case BlockCheck::None:
        case BlockCheck::NoMemory:
            add(true, "rejected-block", [&] {
                return which() + " is rejected: the decoder refuses it; " + std::to_string(b.delivered()) +
                       " bytes of audio are skipped";
            });
            return;
        }
    }
    switch (b.kind()) {
    case WDF_KIND_EMPTY:
        add(false, "empty-block", [&] { return which() + " is empty (a write too short to code)"; });
        break;
    case WDF_KIND_REJECTED:
        add(true, "rejected-block", [&] {
            return which() + " is rejected: " + RejectionReason(scan, b) + "; " + std::to_string(b.record.ullGapBytes) +
                   " bytes of audio are skipped";
        });
        break;
    case WDF_KIND_TRUNCATED:
        if (b.fPartialHeader()) {
            add(true, "truncated-header", [&] {
                return "the file ends inside a block header at offset " + std::to_string(b.offset()) + " (" +
                       std::to_string(b.record.ulHeaderBytes) + " of 16 bytes)";
            });
        } else {
            add(true, "truncated-block", [&] {
                return "the file ends inside " + which() + ": it needs " + std::to_string(b.record.ulPayloadLength) +
                       " payload bytes, the file holds " +
                       std::to_string(b.record.ullBytesInFile - WDF_BLOCK_HEADER_SIZE) + "; " +
                       std::to_string(b.record.ullGapBytes) + " bytes of audio are lost";
            });
        }
        break;
    case WDF_KIND_PACK8:
    case WDF_KIND_PACK16:
    case WDF_KIND_PAC2:
        if (b.delivered() == 0) add(false, "empty-block", [&] { return which() + " decodes to no audio"; });
        break;
    }
}

Finding NoAudioFinding(uint64_t blocks) {
    return Finding{false, "no-audio", -1,
                   blocks == 0 ? "the file holds no blocks: there is no audio in it"
                                        : "no block of the file delivers audio: there is nothing to play"};
}

}  // namespace wdftool
