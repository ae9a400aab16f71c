// wdf_source.h - one WDF file opened for reading: a handle through the WDF
// IOProc, from which the audio is read, and handles on the storage system
// alone, over which the block walk (block_walk.h) learns what the read
// path will meet and where each block stands on the file's time line.
#ifndef WDF_TOOLS_WDF_SOURCE_H
#define WDF_TOOLS_WDF_SOURCE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "block_walk.h"
#include "mmio.h"
#include "tool_common.h"
#include "wdf_layout.h"

namespace wdftool {

// Installs the WDF IOProc with the MMIO layer; once, before any thread starts.
void InstallWdfIOProc();

// The name that stands for standard input.
inline bool IsStandardInput(const std::string &path) { return path == "-"; }

// The most bytes standard input may hold: a memory file's length is a LONG.
constexpr uint64_t kMaxStandardInputBytes = 0x7FFFFFFFULL;

// Reads standard input to its end into a memory file of the "MEM "
// storage system, once; later calls do nothing. Throws ToolError (status
// 2) when it holds more than kMaxStandardInputBytes or cannot be read.
void LoadStandardInput();
// The bytes LoadStandardInput read (0 before).
uint64_t StandardInputBytes();

// What the decoder made of a block that the read path stopped at although
// the walk expects audio of it.
enum class BlockCheck {
    None,       // not checked: the read path delivered what the walk expects
    Decodes,    // the decoder takes it: audio lost without damage in the file
    Refused,    // the decoder refuses it
    NoMemory,   // there was no memory to decode it
};

// One block as a walk meets it. Walks keep one entry at a time, never a
// table of them: a file of small blocks may hold a hundred million.
struct BlockEntry {
    uint64_t index = 0;          // 0 for the first block behind the file header
    uint64_t position = 0;       // where it starts on the file's time line, in PCM bytes
    uint64_t indexPosition = 0;  // where it starts as the IOProc's seek index counts
    WdfBlockRecord record{};
    bool fStopped = false;       // the read path delivered nothing of audio the walk expects
    BlockCheck check = BlockCheck::None;
    ULONG checkedBytes = 0;      // what the decoder made of it, for BlockCheck::Decodes

    uint64_t offset() const { return record.ullOffset; }
    uint64_t end() const { return record.ullOffset + record.ullBytesInFile; }
    WdfBlockKind kind() const { return record.kind; }
    bool fDecodes() const { return kind() == WDF_KIND_PACK8 || kind() == WDF_KIND_PACK16 || kind() == WDF_KIND_PAC2; }
    uint64_t delivered() const { return record.ulDeliveredBytes; }
    // Its part of the time line: the audio it delivers, or the gap it leaves.
    uint64_t span() const { return uint64_t{record.ulDeliveredBytes} + record.ullGapBytes; }
    bool fPartialHeader() const { return record.ulHeaderBytes < WDF_BLOCK_HEADER_SIZE; }
};

// What a file's header says and what a walk of its blocks added up.
struct WdfScan {
    uint64_t fileSize = 0;
    uint8_t abHeader[WDF_FILE_HEADER_SIZE] = {};
    MMAUDIOHEADER audio{};        // the format as the IOProc reports it
    uint64_t blockCount = 0;      // blocks walked, a truncated last one (or partial header) included
    uint64_t deliveredBytes = 0;  // PCM the read path delivers, by the walk
    uint64_t gapBytes = 0;        // PCM bytes of the gaps skipped blocks leave
    bool fScanned = false;

    USHORT channels() const { return audio.mmXWAVHeader.WAVEHeader.usChannels; }
    ULONG rate() const { return audio.mmXWAVHeader.WAVEHeader.ulSamplesPerSec; }
    USHORT bits() const { return audio.mmXWAVHeader.WAVEHeader.usBitsPerSample; }
    ULONG frameBytes() const;
    // The file's time line: the audio and the gaps, in PCM bytes.
    uint64_t timelineBytes() const { return deliveredBytes + gapBytes; }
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

// Meets the blocks of a file in order through the block walk, one header
// read and one move per block, and places each on the time line.
class BlockWalker {
public:
    // Throws ToolError when the storage system cannot be moved.
    explicit BlockWalker(WdfSource &source);
    // The next block; false after the last one. Throws ToolError when the
    // storage system fails.
    bool Next(BlockEntry &block);
    // Blocks met so far (the index of the next one).
    uint64_t nextIndex() const { return index_; }

private:
    WdfSource &source_;
    WdfBlockWalk walk_{};
    uint64_t index_ = 0, position_ = 0, indexPosition_ = 0;
};

class WdfSource {
public:
    // Opens path (or standard input, "-", after LoadStandardInput) through
    // the IOProc and the storage system. Throws ToolError with status 2 for
    // a missing or unreadable file or one that is not a WDF file, naming
    // the cause.
    explicit WdfSource(const std::string &path);
    WdfSource(const WdfSource &) = delete;
    WdfSource &operator=(const WdfSource &) = delete;

    using BlockVisitor = std::function<void(const BlockEntry &)>;
    // Walks every block header and adds up the totals of scan(). visit (may
    // be empty) sees every block in file order. pulProgress (may be null)
    // grows by the bytes walked.
    void Scan(std::atomic<uint64_t> *pulProgress = nullptr, const BlockVisitor &visit = {});
    // Decodes a block the read path stopped at with the decoder (reading it
    // over a storage handle of its own) and records the result in it.
    void CheckBlock(BlockEntry &block);

    const WdfScan &scan() const { return scan_; }
    WdfScan &scan() { return scan_; }
    HMMIO audioHandle() const { return audio_.get(); }
    const std::string &path() const { return path_; }

private:
    friend class BlockWalker;
    void ReadExact(HMMIO h, uint64_t offset, uint8_t *pb, uint64_t n);
    HMMIO OpenStorage(MMIOINFO *pInfo);

    std::string path_;
    std::string mmioName_;  // the file's name for the MMIO layer
    bool fMemory_ = false;  // standard input, in a memory file
    MmioHandle audio_;      // through the WDF IOProc
    MmioHandle storage_;    // the storage system alone: the walk
    MmioHandle check_;      // the storage system alone: blocks read to be checked
    WdfScan scan_;
};

// Reports list this many problems and as many notes; the rest are counted.
constexpr size_t kListedFindings = 100;

// Findings in the order found, the first `limit` kept.
struct FindingList {
    std::vector<Finding> listed;
    uint64_t total = 0;
    uint64_t emptyBlocks = 0;  // of the total, notes of kind "empty-block"
    size_t limit = kListedFindings;

    bool Full() const { return listed.size() >= limit; }
    uint64_t omitted() const { return total - listed.size(); }
    void Add(Finding finding);
    // Listed before all others (a note that matters more than they do).
    void AddFirst(Finding finding);
};

// Damage (problems) and notes of one file.
struct Findings {
    FindingList problems, notes;

    // fAll lists every finding, however many.
    explicit Findings(bool fAll = false);
    // Whether a finding of this kind would be listed, so that its words
    // are worth making.
    bool Wants(bool fDamage) const { return !(fDamage ? problems : notes).Full(); }
    void Add(Finding finding) { (finding.fDamage ? problems : notes).Add(std::move(finding)); }
};

// What the 44-byte header says that is wrong or odd.
std::vector<Finding> HeaderFindings(const WdfScan &scan);
// What a block is, when it is damage or worth a note: the walk's
// judgement, and what the decoder said of a block the read path stopped at.
void AddBlockFinding(Findings &findings, const WdfScan &scan, const BlockEntry &block);
// The note of a file of `blocks` blocks none of which delivers audio.
Finding NoAudioFinding(uint64_t blocks);

// Why the walk rejects a block, in a few words ("unknown marker", ...).
const char *RejectionShortReason(const BlockEntry &block);

// The highest rate an output can have: libsndfile's rates are ints.
constexpr ULONG kMaxDecodableRate = 0x7FFFFFFF;

// "16-bit stereo, 44100 Hz" and the like.
std::string DescribeFormat(USHORT bits, USHORT channels, ULONG rate);
// m:ss.sss (or h:mm:ss.sss) for a count of frames.
std::string FormatDuration(uint64_t frames, ULONG rate);
std::string FourccText(FOURCC fcc);

}  // namespace wdftool

#endif
