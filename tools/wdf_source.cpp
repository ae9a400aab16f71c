// Opening a WDF file for the tool, classifying files that are not WDF
// files, and walking the blocks over the storage system.
#include "wdf_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "byte_order.h"
#include "codec.h"
#include "handlers.h"
#include "memory_block.h"

namespace wdftool {

namespace {

// Largest file offset the MMIO layer's signed 32-bit seeks reach.
constexpr uint64_t kMaxFileSize = 0x7FFFFFFFULL;
constexpr size_t kWalkChunk = size_t{1} << 20;
// The read path gives the decoder this much room behind a block.
constexpr size_t kBlockSlack = 256;

std::vector<char> MutableName(const std::string &path) {
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    return name;
}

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
        return "is a RIFF file of form \"" + std::string(reinterpret_cast<const char *>(pb + 8), 4) +
               "\", not a WDF file";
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

ULONG WdfScan::frameBytes() const {
    const ULONG ulFrame = static_cast<ULONG>(channels()) * bits() / 8;
    return ulFrame == 0 ? 1 : ulFrame;
}

WdfSource::WdfSource(const std::string &path) : path_(path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) throw ToolError(kExitError, "no such file");
    if (fs::is_directory(st)) throw ToolError(kExitError, "is a directory, not a file");
    if (!fs::is_regular_file(st)) throw ToolError(kExitError, "is not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ToolError(kExitError, std::string("cannot be read: ") + std::strerror(errno));
    ::close(fd);
    scan_.fileSize = fs::file_size(path, ec);
    if (ec) throw ToolError(kExitError, "cannot be read: " + ec.message());
    if (scan_.fileSize > kMaxFileSize) {
        throw ToolError(kExitError, "is larger than 2 GiB, more than the MMIO layer can address");
    }

    std::vector<char> name = MutableName(path);
    MMIOINFO storageInfo{};
    storage_.Reset(mmioOpen(name.data(), &storageInfo, MMIO_READ | MMIO_NOIDENTIFY));
    if (storage_.get() == nullptr) {
        throw ToolError(kExitError, "cannot be opened by the storage system (MMIO error " +
                                        std::to_string(storageInfo.ulErrorRet) + ")");
    }
    const size_t nHead = static_cast<size_t>(std::min<uint64_t>(scan_.fileSize, WDF_FILE_HEADER_SIZE));
    if (nHead > 0) ReadExact(0, scan_.abHeader, nHead);
    const std::string why = ClassifyHeader(scan_.abHeader, nHead, scan_.fileSize);
    if (!why.empty()) throw ToolError(kExitError, why);

    MMIOINFO audioInfo{};
    audioInfo.fccIOProc = WDF_FOURCC_IOPROC;
    audio_.Reset(mmioOpen(name.data(), &audioInfo, MMIO_READ));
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

void WdfSource::ReadExact(uint64_t offset, uint8_t *pb, uint64_t n) {
    if (mmioSeek(storage_.get(), static_cast<LONG>(offset), MMIO_SEEK_SET) != static_cast<LONG>(offset)) {
        throw ToolError(kExitError, "cannot seek to offset " + std::to_string(offset));
    }
    uint64_t done = 0;
    while (done < n) {
        const LONG lWant = static_cast<LONG>(std::min<uint64_t>(n - done, 1U << 30));
        const LONG lGot = mmioRead(storage_.get(), reinterpret_cast<char *>(pb + done), lWant);
        if (lGot <= 0) {
            throw ToolError(kExitError, "read error at offset " + std::to_string(offset + done));
        }
        done += static_cast<uint64_t>(lGot);
    }
}

BlockState WdfSource::Decode(BlockEntry &block, const uint8_t *pbBlock) {
    // The decoder gets its own copies of the header, as the read path's
    // decoder gets the instance's.
    MMAUDIOHEADER inHeader = scan_.audio;
    MMAUDIOHEADER outHeader{};
    CodecBuffer in{const_cast<BYTE *>(pbBlock), block.payloadLength, &inHeader};
    CodecBuffer out{nullptr, 0, &outHeader};
    block.codecResult = WdfDecodeBlock(&out, &in);
    if (block.codecResult == WDF_CODEC_OK) {
        block.decodedBytes = out.ulLength;
        block.state = BlockState::Good;
        WdfFreeBlock(out.pData);
    } else {
        block.state = BlockState::Rejected;
    }
    return block.state;
}

BlockWalker::BlockWalker(WdfSource &source, bool fCheck)
    : source_(source), fCheck_(fCheck), chunk_(kWalkChunk + kBlockSlack), offset_(WDF_FILE_HEADER_SIZE) {}

// n bytes at offset, with kBlockSlack zero bytes behind them for the decoder.
const uint8_t *BlockWalker::BytesAt(uint64_t offset, uint64_t n) {
    if (offset >= chunkStart_ && offset + n <= chunkStart_ + chunkLength_) return chunk_.data() + (offset - chunkStart_);
    if (n > kWalkChunk) {
        large_.assign(static_cast<size_t>(n) + kBlockSlack, 0);
        source_.ReadExact(offset, large_.data(), n);
        return large_.data();
    }
    chunkLength_ = std::min<uint64_t>(kWalkChunk, source_.scan_.fileSize - offset);
    chunkStart_ = offset;
    source_.ReadExact(offset, chunk_.data(), chunkLength_);
    std::fill(chunk_.begin() + static_cast<std::ptrdiff_t>(chunkLength_), chunk_.end(), uint8_t{0});
    return chunk_.data();
}

bool BlockWalker::Next(BlockEntry &block) {
    const uint64_t fileSize = source_.scan_.fileSize;
    if (fEnded_ || offset_ >= fileSize) {
        fEnded_ = true;
        return false;
    }
    const uint64_t left = fileSize - offset_;
    if (left < WDF_BLOCK_HEADER_SIZE) {
        partialHeaderBytes_ = left;
        fEnded_ = true;
        return false;
    }
    const uint8_t *pbHeader = BytesAt(offset_, WDF_BLOCK_HEADER_SIZE);
    block = BlockEntry{};
    block.index = index_;
    block.offset = offset_;
    block.marker = WdfGetLe32(pbHeader);
    block.codeCount = WdfGetLe32(pbHeader + 8);
    block.payloadLength = WdfBlockPayloadLength(pbHeader);
    block.decodedSize = WdfBlockDecodedSize(pbHeader, source_.scan_.bits());
    block.position = position_;
    if (block.payloadLength > left - WDF_BLOCK_HEADER_SIZE) {
        block.state = BlockState::Truncated;
        fEnded_ = true;
    } else if (block.payloadLength == 0) {
        block.state = BlockState::Empty;
    } else if (fCheck_) {
        source_.Decode(block, BytesAt(offset_, WDF_BLOCK_HEADER_SIZE + uint64_t{block.payloadLength}));
    }
    ++index_;
    position_ += block.decodedSize;
    offset_ = block.end();
    return true;
}

void BlockWalker::ResumeAt(const BlockEntry &block) {
    index_ = block.index;
    offset_ = block.offset;
    position_ = block.position;
    fEnded_ = false;
    partialHeaderBytes_ = 0;
}

void WdfSource::Scan(bool fCheck, std::atomic<uint64_t> *pulProgress, const BlockVisitor &visit) {
    scan_.blockCount = 0;
    scan_.indexTotal = 0;
    scan_.goodBytes = 0;
    scan_.fChecked = fCheck;
    BlockWalker walker(*this, fCheck);
    BlockEntry block;
    while (walker.Next(block)) {
        scan_.indexTotal += block.decodedSize;
        if (block.state == BlockState::Good) scan_.goodBytes += block.decodedBytes;
        if (visit) visit(block);
        if (pulProgress != nullptr && block.state != BlockState::Truncated) {
            pulProgress->fetch_add(block.end() - block.offset, std::memory_order_relaxed);
        }
    }
    scan_.blockCount = walker.nextIndex();
    scan_.partialHeaderBytes = walker.partialHeaderBytes();
}

BlockState WdfSource::CheckBlock(BlockEntry &block) {
    if (block.state == BlockState::Empty || block.state == BlockState::Truncated) return block.state;
    const uint64_t blockBytes = WDF_BLOCK_HEADER_SIZE + uint64_t{block.payloadLength};
    std::vector<uint8_t> bytes(static_cast<size_t>(blockBytes) + kBlockSlack, 0);
    ReadExact(block.offset, bytes.data(), blockBytes);
    return Decode(block, bytes.data());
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
    const uint64_t ms = frames * 1000 / rate;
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
    switch (b.codecResult) {
    case WDF_CODEC_BAD_MARKER:
        return "its marker \"" + FourccText(b.marker) + "\" is not " +
               (scan.bits() == 16 ? "\"PACK\" or \"PAC2\"" : "\"PACK\"") + " as " + std::to_string(scan.bits()) +
               "-bit audio needs";
    case WDF_CODEC_NO_MEMORY:
        return "there was no memory to decode it";
    case WDF_CODEC_BAD_INPUT:
        if (scan.channels() != 1 && scan.channels() != 2) {
            return "the file's channel count (" + std::to_string(scan.channels()) + ") cannot be decoded";
        }
        return "its payload (" + std::to_string(b.payloadLength) + " bytes) does not hold what its " +
               std::to_string(b.codeCount) + " code bytes need";
    default:
        return "the decoder refuses it (result " + std::to_string(b.codecResult) + ")";
    }
}

}  // namespace

void FindingList::Add(Finding finding) {
    ++total;
    if (!Full()) listed.push_back(std::move(finding));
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
        findings.Add(Finding{fDamage, kind, static_cast<int64_t>(b.offset), std::move(message)});
    };
    auto which = [&] { return "block " + std::to_string(b.index) + " at offset " + std::to_string(b.offset); };
    switch (b.state) {
    case BlockState::Empty:
        add(false, "empty-block", [&] { return which() + " is empty (a write too short to code)"; });
        break;
    case BlockState::Rejected:
        add(true, "rejected-block", [&] {
            return which() + " is rejected: " + RejectionReason(scan, b) + "; " + std::to_string(b.decodedSize) +
                   " bytes of audio are skipped";
        });
        break;
    case BlockState::Truncated:
        add(true, "truncated-block", [&] {
            return "the file ends inside " + which() + ": it needs " + std::to_string(b.payloadLength) +
                   " payload bytes, the file holds " + std::to_string(scan.fileSize - b.offset - WDF_BLOCK_HEADER_SIZE) +
                   "; " + std::to_string(b.decodedSize) + " bytes of audio are lost";
        });
        break;
    case BlockState::Good:
        if (b.decodedBytes != b.decodedSize) {
            add(true, "length-mismatch", [&] {
                return which() + " decodes to " + std::to_string(b.decodedBytes) + " bytes, its header implies " +
                       std::to_string(b.decodedSize);
            });
        } else if (b.decodedBytes == 0) {
            add(false, "empty-block", [&] { return which() + " decodes to no audio"; });
        }
        break;
    case BlockState::Unchecked:
        break;
    }
}

void AddTailFinding(Findings &findings, const WdfScan &scan) {
    if (scan.partialHeaderBytes == 0) return;
    const uint64_t at = scan.fileSize - scan.partialHeaderBytes;
    findings.Add(Finding{true, "truncated-header", static_cast<int64_t>(at),
                         "the file ends inside a block header at offset " + std::to_string(at) + " (" +
                             std::to_string(scan.partialHeaderBytes) + " of 16 bytes)"});
}

bool AddReadPathFinding(Findings &findings, const BlockEntry &b) {
    if (b.state != BlockState::Good || b.decodedBytes == 0) return false;
    const bool fWords = findings.Wants(true);
    const std::string which = fWords ? "block " + std::to_string(b.index) + " at offset " + std::to_string(b.offset) : "";
    if (b.decodedBytes % 4 != 0) {
        // Reads hand out whole 4-byte words: such a block is skipped.
        findings.Add(Finding{true, "rejected-block", static_cast<int64_t>(b.offset),
                             fWords ? which + " is skipped by the read path: its " + std::to_string(b.decodedBytes) +
                                          " bytes of audio are not whole 4-byte words"
                                    : ""});
    } else {
        findings.Add(Finding{true, "read-stopped", static_cast<int64_t>(b.offset),
                             fWords ? "the read path stopped at " + which + ", which decodes; " +
                                          std::to_string(b.decodedBytes) + " bytes of audio are missing"
                                    : ""});
    }
    return true;
}

}  // namespace wdftool
