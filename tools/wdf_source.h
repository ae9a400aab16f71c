// wdf_source.h - one WDF file opened for reading: a handle through the WDF
// IOProc, from which the audio is read, and a second handle on the storage
// system alone, over which the tool walks the block headers to learn what
// the read path will meet (rejected, empty and truncated blocks) and where
// the data ends.
#ifndef WDF_TOOLS_WDF_SOURCE_H
#define WDF_TOOLS_WDF_SOURCE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "mmio.h"
#include "tool_common.h"
#include "wdf_layout.h"

namespace wdftool {

// Installs the WDF IOProc with the MMIO layer; once, before any thread starts.
void InstallWdfIOProc();

enum class BlockState {
    Unchecked,  // header walked, payload not decoded
    Good,       // the decoder accepts it
    Empty,      // payload length 0: the read path stops at it and goes on behind it
    Rejected,   // the decoder refuses it
    Truncated,  // the file ends inside its payload
};

struct BlockEntry {
    uint64_t offset = 0;       // file offset of the block header
    ULONG payloadLength = 0;   // codeCount + extraLength
    ULONG codeCount = 0;
    FOURCC marker = 0;
    uint64_t decodedSize = 0;  // by the header, as the seek index counts it
    uint64_t position = 0;     // decoded start, as the seek index counts it
    BlockState state = BlockState::Unchecked;
    ULONG codecResult = 0;     // of the decoder, for a checked block
    uint64_t decodedBytes = 0; // what the decoder produced, for a good block
};

struct WdfScan {
    uint64_t fileSize = 0;
    uint8_t abHeader[WDF_FILE_HEADER_SIZE] = {};
    MMAUDIOHEADER audio{};        // the format as the IOProc reports it
    std::vector<BlockEntry> blocks;
    uint64_t indexTotal = 0;      // decoded length as the seek index counts it (all blocks)
    uint64_t partialHeaderBytes = 0;  // 1 to 15 bytes of a block header at the end
    bool fChecked = false;        // every block went through the decoder

    USHORT channels() const { return audio.mmXWAVHeader.WAVEHeader.usChannels; }
    ULONG rate() const { return audio.mmXWAVHeader.WAVEHeader.ulSamplesPerSec; }
    USHORT bits() const { return audio.mmXWAVHeader.WAVEHeader.usBitsPerSample; }
    ULONG frameBytes() const;
    // Bytes the read path delivers: the good blocks (after a checked walk).
    uint64_t GoodBytes() const;
    uint64_t DataBytesInFile() const { return fileSize > WDF_FILE_HEADER_SIZE ? fileSize - WDF_FILE_HEADER_SIZE : 0; }
};

// Closes an MMIO handle when it goes out of scope.
class MmioHandle {
public:
    MmioHandle() = default;
    ~MmioHandle() { Reset(nullptr); }
    MmioHandle(const MmioHandle &) = delete;
    MmioHandle &operator=(const MmioHandle &) = delete;
    void Reset(HMMIO h) {
        if (h_ != nullptr) mmioClose(h_, 0);
        h_ = h;
    }
    HMMIO get() const { return h_; }

private:
    HMMIO h_ = nullptr;
};

class WdfSource {
public:
    // Opens path through the IOProc and the storage system. Throws ToolError
    // with status 2 for a missing or unreadable file or one that is not a
    // WDF file, naming the cause.
    explicit WdfSource(const std::string &path);
    WdfSource(const WdfSource &) = delete;
    WdfSource &operator=(const WdfSource &) = delete;

    // Walks every block header; with fCheck every block is decoded once
    // with the codec. pulProgress (may be null) grows by the bytes walked.
    void Scan(bool fCheck, std::atomic<uint64_t> *pulProgress);
    // Decodes block i with the codec (re-reading it over the storage
    // handle) and records its state.
    BlockState CheckBlock(size_t i);

    const WdfScan &scan() const { return scan_; }
    WdfScan &scan() { return scan_; }
    HMMIO audioHandle() const { return audio_.get(); }
    const std::string &path() const { return path_; }

private:
    void ReadExact(uint64_t offset, uint8_t *pb, uint64_t n);
    BlockState Decode(BlockEntry &block, const uint8_t *pbBlock);

    std::string path_;
    MmioHandle audio_;    // through the WDF IOProc
    MmioHandle storage_;  // the storage system alone
    WdfScan scan_;
};

// Damage and notes of a scanned file, in file order.
std::vector<Finding> CollectFindings(const WdfScan &scan);

// "16-bit stereo, 44100 Hz" and the like.
std::string DescribeFormat(USHORT bits, USHORT channels, ULONG rate);
// m:ss.sss (or h:mm:ss.sss) for a count of frames.
std::string FormatDuration(uint64_t frames, ULONG rate);
std::string FourccText(FOURCC fcc);

}  // namespace wdftool

#endif
