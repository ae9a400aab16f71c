// stream_survey.h - the blocks of a stream read forward only, found from
// the bytes libwdf reads.
//
// libwdf knows nothing of such a stream ahead (no block list, no damaged
// flag), yet a damaged file must be reported however it is opened. The
// binding sees every byte the library reads, once and in order, through
// its read callback; this survey frames them into the file header and the
// blocks behind it, and judges each block header with wdf_judge_block(),
// so a stream gets the same block kinds and problems as a file that seeks.
#ifndef WDF_PYTHON_STREAM_SURVEY_H
#define WDF_PYTHON_STREAM_SURVEY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wdf.h"

namespace wdfpy {

inline constexpr size_t kFileHeaderBytes = 44;
inline constexpr size_t kBlockHeaderBytes = 16;
inline constexpr size_t kBlockKinds = 6;  // WDF_BLOCK_PACK8 .. WDF_BLOCK_TRUNCATED
// The header's bits per sample, in the WAVE format record at offset 20.
inline constexpr size_t kHeaderBitsOffset = 34;

// A block that damages the file: rejected or truncated.
struct BlockProblem {
    uint64_t index = 0;
    int kind = 0;
    int reason = 0;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    uint64_t firstFrame = 0;
    std::string message;
};

// Which problems to keep: the first ones, counting the rest.
inline constexpr size_t kProblemsKept = 1000;

struct BlockCensus {
    std::array<uint64_t, kBlockKinds> countByKind{};
    uint64_t problemCount = 0;
    std::vector<BlockProblem> problems;  // the first kProblemsKept

    void Count(const BlockProblem &block);
};

class StreamSurvey {
public:
    // Takes the next bytes of the stream, in order.
    void Feed(const uint8_t *bytes, size_t count);
    // The stream ended: a block it cut short is truncated. May be called
    // more than once.
    void End();

    const BlockCensus &Census() const { return census_; }
    // The file header, once all of it was read.
    bool HeaderSeen() const { return fileHeaderFilled_ == kFileHeaderBytes; }
    const std::array<uint8_t, kFileHeaderBytes> &FileHeader() const { return fileHeader_; }

private:
    void TakeFileHeader();
    void JudgeBlockHeader();
    void RecordBlock(int kind, int reason, uint64_t bytes, uint64_t frames, std::string message);
    uint64_t JudgedAudioBytes() const;

    uint64_t offset_ = 0;  // bytes fed so far
    std::array<uint8_t, kFileHeaderBytes> fileHeader_{};
    size_t fileHeaderFilled_ = 0;
    bool formatKnown_ = false;
    unsigned channels_ = 0;
    unsigned bits_ = 0;        // as the read path decodes them: 8 or 16
    unsigned headerBits_ = 0;  // as the header gives them

    std::array<uint8_t, kBlockHeaderBytes> blockHeader_{};
    size_t blockHeaderFilled_ = 0;
    uint64_t blockOffset_ = 0;
    uint64_t payloadLeft_ = 0;  // of the block whose header was judged
    bool inPayload_ = false;
    wdf_block judged_{};

    uint64_t blockIndex_ = 0;
    uint64_t nextFirstFrame_ = 0;
    bool ended_ = false;
    BlockCensus census_;
};

}  // namespace wdfpy

#endif
