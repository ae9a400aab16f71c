// wdf_source.h - one WDF file opened for reading through libwdf, from which
// the audio is read and whose block list tells what the read path will meet
// and where each block stands on the file's time line.
#ifndef WDF_TOOLS_WDF_SOURCE_H
#define WDF_TOOLS_WDF_SOURCE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tool_common.h"
#include "wdf.h"

namespace wdftool {

// The name that stands for standard input.
inline bool IsStandardInput(const std::string &path) { return path == "-"; }

// The most bytes standard input may hold.
constexpr uint64_t kMaxStandardInputBytes = 0x7FFFFFFFULL;

// Reads standard input to its end into memory, once; later calls do
// nothing. Throws ToolError (status 2) when it holds more than
// kMaxStandardInputBytes or cannot be read.
void LoadStandardInput();
// The bytes LoadStandardInput read (0 before).
uint64_t StandardInputBytes();
// Where they are (StandardInputBytes() of them); they do not move once read.
const char *StandardInputData();

constexpr uint32_t kFileHeaderBytes = 44;
constexpr uint32_t kBlockHeaderBytes = 16;

// One block as a walk meets it, as libwdf's block list gives it. Walks
// keep one entry at a time, never a table of them: a file of small blocks
// may hold a hundred million.
struct BlockEntry {
    uint64_t index = 0;          // 0 for the first block behind the file header
    uint64_t position = 0;       // where it starts on the file's time line, in PCM bytes
    uint64_t firstByte = 0;      // PCM bytes the read path delivers before it
    wdf_block record{};

    uint64_t offset() const { return record.offset; }
    uint64_t end() const { return record.offset + record.bytes; }
    int kind() const { return record.kind; }
    bool fDecodes() const { return kind() == WDF_BLOCK_PACK8 || kind() == WDF_BLOCK_PACK16 || kind() == WDF_BLOCK_PAC2; }
    uint64_t delivered() const { return record.pcm_bytes; }
    uint64_t gapBytes() const { return record.gap_bytes; }
    // Its part of the time line: the audio it delivers, or the gap it leaves.
    uint64_t span() const { return record.pcm_bytes + record.gap_bytes; }
    bool fPartialHeader() const { return record.header_bytes < kBlockHeaderBytes; }
};

// What a file's header says and what a walk of its blocks added up.
struct WdfScan {
    uint64_t fileSize = 0;
    uint8_t abHeader[kFileHeaderBytes] = {};
    uint16_t channelCount = 0;    // as the IOProc reads the header
    uint32_t sampleRate = 0;
    uint16_t sampleBits = 0;
    uint64_t blockCount = 0;      // blocks walked (by Scan or Measure), a truncated last one (or partial header) included
    uint64_t deliveredBytes = 0;  // PCM the read path delivers, by the walk
    uint64_t gapBytes = 0;        // PCM bytes of the gaps skipped blocks leave
    bool fScanned = false;
    // Known after WdfSource::Measure(), from libwdf's block list: no block
    // is rejected or truncated (and the width is 8 or 16), so the time line
    // has no gaps and holds pcmBytes.
    bool fMeasured = false;
    bool fDamaged = false;
    uint64_t pcmBytes = 0;
    // Also after Measure(): the blocks by kind (wdf_block_kind) and the
    // rejected ones by reason (wdf_block_reason), and the decoding blocks
    // that give no audio.
    uint64_t blocksOfKind[6] = {};
    uint64_t rejectedFor[6] = {};
    uint64_t silentBlocks = 0;

    uint16_t channels() const { return channelCount; }
    uint32_t rate() const { return sampleRate; }
    uint16_t bits() const { return sampleBits; }
    uint32_t frameBytes() const;
    // The file's time line: the audio and the gaps, in PCM bytes.
    uint64_t timelineBytes() const { return deliveredBytes + gapBytes; }
    uint64_t DataBytesInFile() const { return fileSize > kFileHeaderBytes ? fileSize - kFileHeaderBytes : 0; }
};

class WdfSource;

// Meets the blocks of a file in order through libwdf's block list, and
// places each on the time line.
class BlockWalker {
public:
    explicit BlockWalker(WdfSource &source) : source_(source) {}
    // The next block; false after the last one. Throws ToolError when the
    // file cannot be read.
    bool Next(BlockEntry &block);
    // Blocks met so far (the index of the next one).
    uint64_t nextIndex() const { return index_; }

private:
    WdfSource &source_;
    uint64_t index_ = 0, position_ = 0, firstByte_ = 0;
};

class WdfSource {
public:
    // Opens path (or standard input, "-", after LoadStandardInput) through
    // libwdf; Measure() walks the blocks on as many of walkThreads (the
    // file's share of -j) as the file's length is worth.
    // Throws ToolError with status 2 for a missing or unreadable file or
    // one that is not a WDF file, naming the cause.
    explicit WdfSource(const std::string &path, unsigned walkThreads = 1);
    WdfSource(const WdfSource &) = delete;
    WdfSource &operator=(const WdfSource &) = delete;

    // Lists every block (headers only) for the totals libwdf keeps: fills
    // blockCount, fDamaged, pcmBytes and the counts by kind of scan().
    // Throws ToolError when the file cannot be read.
    void Measure();

    using BlockVisitor = std::function<void(const BlockEntry &)>;
    // Walks every block header and adds up the totals of scan(). visit (may
    // be empty) sees every block in file order. pulProgress (may be null)
    // grows by the bytes walked.
    void Scan(std::atomic<uint64_t> *pulProgress = nullptr, const BlockVisitor &visit = {});

    const WdfScan &scan() const { return scan_; }
    WdfScan &scan() { return scan_; }
    wdf_file *handle() const { return file_.get(); }
    const std::string &path() const { return path_; }
    // The cause of libwdf's last failure on the file, in words.
    std::string LastMessage() const;

private:
    struct Closer {
        void operator()(wdf_file *file) const { wdf_delete(file); }
    };
    std::string path_;
    std::unique_ptr<wdf_file, Closer> file_;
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
// What a block is, when it is damage or worth a note: the walk's judgement.
void AddBlockFinding(Findings &findings, const WdfScan &scan, const BlockEntry &block);
// The note of a file of `blocks` blocks none of which delivers audio.
Finding NoAudioFinding(uint64_t blocks);

// Why libwdf rejects a block, in a few words ("unknown marker", ...).
const char *RejectionShortReason(const BlockEntry &block);

// The highest rate an output can have: libsndfile's rates are ints.
constexpr uint32_t kMaxDecodableRate = 0x7FFFFFFF;

// "16-bit stereo, 44100 Hz" and the like.
std::string DescribeFormat(uint16_t bits, uint16_t channels, uint32_t rate);
// m:ss.sss (or h:mm:ss.sss) for a count of frames.
std::string FormatDuration(uint64_t frames, uint32_t rate);
std::string FourccText(uint32_t fcc);

}  // namespace wdftool

#endif
