// wdf_source.h - one WDF file opened for reading: a handle through the WDF
// IOProc, from which the audio is read, and a second handle on the storage
// system alone, over which the tool walks the block headers to learn what
// the read path will meet (rejected, empty and truncated blocks) and where
// the data ends.
#ifndef WDF_TOOLS_WDF_SOURCE_H
#define WDF_TOOLS_WDF_SOURCE_H

#include <atomic>
#include <cstdint>
#include <functional>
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

// One block as a walk meets it. Walks keep one entry at a time, never a
// table of them: a file of small blocks may hold a hundred million.
struct BlockEntry {
    uint64_t index = 0;        // 0 for the first block behind the file header
    uint64_t offset = 0;       // file offset of the block header
    ULONG payloadLength = 0;   // codeCount + extraLength
    ULONG codeCount = 0;
    FOURCC marker = 0;
    uint64_t decodedSize = 0;  // by the header, as the seek index counts it
    uint64_t position = 0;     // decoded start, as the seek index counts it
    BlockState state = BlockState::Unchecked;
    ULONG codecResult = 0;     // of the decoder, for a checked block
    uint64_t decodedBytes = 0; // what the decoder produced, for a good block

    uint64_t end() const { return offset + WDF_BLOCK_HEADER_SIZE + payloadLength; }
};

// What a file's header says and what a walk of its blocks added up.
struct WdfScan {
    uint64_t fileSize = 0;
    uint8_t abHeader[WDF_FILE_HEADER_SIZE] = {};
    MMAUDIOHEADER audio{};        // the format as the IOProc reports it
    uint64_t blockCount = 0;      // blocks walked, a truncated last one included
    uint64_t indexTotal = 0;      // decoded length as the seek index counts it (all blocks)
    uint64_t goodBytes = 0;       // bytes of the blocks the decoder accepts (checked walk)
    uint64_t partialHeaderBytes = 0;  // 1 to 15 bytes of a block header at the end
    bool fChecked = false;        // every block went through the decoder

    USHORT channels() const { return audio.mmXWAVHeader.WAVEHeader.usChannels; }
    ULONG rate() const { return audio.mmXWAVHeader.WAVEHeader.ulSamplesPerSec; }
    USHORT bits() const { return audio.mmXWAVHeader.WAVEHeader.usBitsPerSample; }
    ULONG frameBytes() const;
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

class WdfSource;

// Meets the blocks of a file in order, reading the storage handle in large
// pieces; a block larger than a piece is read on its own (when checked).
class BlockWalker {
public:
    // With fCheck every block is decoded with the codec as it is met.
    BlockWalker(WdfSource &source, bool fCheck);
    // The next block; false after the last one (a truncated block is the
    // last), and then partialHeaderBytes() is known.
    bool Next(BlockEntry &block);
    // Goes back to a block met before: the next Next meets it again.
    void ResumeAt(const BlockEntry &block);
    // Blocks met so far (the index of the next one).
    uint64_t nextIndex() const { return index_; }
    uint64_t partialHeaderBytes() const { return partialHeaderBytes_; }

private:
    const uint8_t *BytesAt(uint64_t offset, uint64_t n);

    WdfSource &source_;
    bool fCheck_;
    std::vector<uint8_t> chunk_, large_;
    uint64_t chunkStart_ = 0, chunkLength_ = 0;
    uint64_t offset_, position_ = 0, index_ = 0;
    bool fEnded_ = false;
    uint64_t partialHeaderBytes_ = 0;
};

class WdfSource {
public:
    // Opens path through the IOProc and the storage system. Throws ToolError
    // with status 2 for a missing or unreadable file or one that is not a
    // WDF file, naming the cause.
    explicit WdfSource(const std::string &path);
    WdfSource(const WdfSource &) = delete;
    WdfSource &operator=(const WdfSource &) = delete;

    using BlockVisitor = std::function<void(const BlockEntry &)>;
    // Walks every block header and adds up the totals of scan(); with fCheck
    // every block is decoded once with the codec. visit (may be empty) sees
    // every block in file order. pulProgress (may be null) grows by the
    // bytes walked.
    void Scan(bool fCheck, std::atomic<uint64_t> *pulProgress, const BlockVisitor &visit = {});
    // Decodes the block with the codec (re-reading it over the storage
    // handle) and records its state in it.
    BlockState CheckBlock(BlockEntry &block);

    const WdfScan &scan() const { return scan_; }
    WdfScan &scan() { return scan_; }
    HMMIO audioHandle() const { return audio_.get(); }
    const std::string &path() const { return path_; }

private:
    friend class BlockWalker;
    void ReadExact(uint64_t offset, uint8_t *pb, uint64_t n);
    BlockState Decode(BlockEntry &block, const uint8_t *pbBlock);

    std::string path_;
    MmioHandle audio_;    // through the WDF IOProc
    MmioHandle storage_;  // the storage system alone
    WdfScan scan_;
};

// Reports list this many problems and as many notes; the rest are counted.
constexpr size_t kListedFindings = 100;

// Findings in the order found, the first kListedFindings kept.
struct FindingList {
    std::vector<Finding> listed;
    uint64_t total = 0;

    bool Full() const { return listed.size() >= kListedFindings; }
    uint64_t omitted() const { return total - listed.size(); }
    void Add(Finding finding);
};

// Damage (problems) and notes of one file.
struct Findings {
    FindingList problems, notes;

    // Whether a finding of this kind would be listed, so that its words
    // are worth making.
    bool Wants(bool fDamage) const { return !(fDamage ? problems : notes).Full(); }
    void Add(Finding finding) { (finding.fDamage ? problems : notes).Add(std::move(finding)); }
};

// What the 44-byte header says that is wrong or odd.
std::vector<Finding> HeaderFindings(const WdfScan &scan);
// What a walked block is, when it is damage or worth a note.
void AddBlockFinding(Findings &findings, const WdfScan &scan, const BlockEntry &block);
// A file that ends inside a block header (after a walk to the end).
void AddTailFinding(Findings &findings, const WdfScan &scan);
// A block the read path stopped at although the codec decodes it: audio
// lost without damage in the file (a read path fault, or a file changed
// while it was read). True when the block is such a one.
bool AddReadPathFinding(Findings &findings, const BlockEntry &block);

// The highest rate an output can have: libsndfile's rates are ints.
constexpr ULONG kMaxDecodableRate = 0x7FFFFFFF;

// "16-bit stereo, 44100 Hz" and the like.
std::string DescribeFormat(USHORT bits, USHORT channels, ULONG rate);
// m:ss.sss (or h:mm:ss.sss) for a count of frames.
std::string FormatDuration(uint64_t frames, ULONG rate);
std::string FourccText(FOURCC fcc);

}  // namespace wdftool

#endif
