/*
 * Splits a forward-only byte stream into the file header, block headers and payloads, and keeps a
 * census of the blocks. Feed() is a state machine that accepts pieces of any size: a full file
 * header goes to TakeFileHeader(), a full block header to JudgeBlockHeader(), and payload bytes
 * are counted but not stored. A block enters the census through RecordBlock() once its last byte
 * has passed. End() must follow the last bytes, since it alone turns an unfinished block into a
 * truncated one.
 */
#include "stream_survey.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace wdfpy {

void BlockCensus::Count(const BlockProblem &block) {
    // A kind outside the table is left uncounted, as it would index past the array.
    if (block.kind >= 0 && static_cast<size_t>(block.kind) < kBlockKinds) ++countByKind[static_cast<size_t>(block.kind)];
    if (block.kind != WDF_BLOCK_REJECTED && block.kind != WDF_BLOCK_TRUNCATED) return;
    ++problemCount;
    // problemCount goes on rising after the list is full, so 1500 problems give a count of 1500
    // and a list of 1000.
    if (problems.size() < kProblemsKept) problems.push_back(block);
}

void StreamSurvey::Feed(const uint8_t *bytes, size_t count) {
    // Each pass takes what the current state can use. A first piece of 100 bytes gives 44 to the
    // file header, 16 to the block header and 40 to the payload, if the payload is that long.
    while (count > 0 && !ended_) {
        size_t take = 0;
        if (fileHeaderFilled_ < kFileHeaderBytes) {
            take = std::min(count, kFileHeaderBytes - fileHeaderFilled_);
            std::copy_n(bytes, take, fileHeader_.begin() + static_cast<std::ptrdiff_t>(fileHeaderFilled_));
            fileHeaderFilled_ += take;
            if (fileHeaderFilled_ == kFileHeaderBytes) TakeFileHeader();
        } else if (!formatKnown_) {
            // A header libwdf refuses: its open fails, nothing to survey.
            take = count;
        } else if (inPayload_) {
            take = static_cast<size_t>(std::min<uint64_t>(count, payloadLeft_));
            payloadLeft_ -= take;
            if (payloadLeft_ == 0) {
                inPayload_ = false;
                // The judgement was made at the header but is recorded only now, because a stream
                // ending earlier makes the block truncated instead.
                RecordBlock(judged_.kind, judged_.reason, judged_.bytes, judged_.frames, judged_.message);
            }
        } else {
            // The offset is noted at the first header byte, as the header may arrive in several
            // pieces.
            if (blockHeaderFilled_ == 0) blockOffset_ = offset_;
            take = std::min(count, kBlockHeaderBytes - blockHeaderFilled_);
            std::copy_n(bytes, take, blockHeader_.begin() + static_cast<std::ptrdiff_t>(blockHeaderFilled_));
            blockHeaderFilled_ += take;
            if (blockHeaderFilled_ == kBlockHeaderBytes) JudgeBlockHeader();
        }
        bytes += take;
        count -= take;
        offset_ += take;
    }
}

void StreamSurvey::End() {
    if (ended_) return;
    ended_ = true;
    if (!formatKnown_) return;
    char message[200];
    // blockHeaderFilled_ stays at 16 while a payload is being passed, so inPayload_ must be tested
    // too to tell a partial header from a partial payload. If neither holds, the stream ended
    // between blocks and there is nothing to report.
    if (blockHeaderFilled_ > 0 && !inPayload_) {
        std::snprintf(message, sizeof message, "the file ends inside the header of block %llu at offset %llu (%zu of 16 bytes)",
                      static_cast<unsigned long long>(blockIndex_), static_cast<unsigned long long>(blockOffset_),
                      blockHeaderFilled_);
        RecordBlock(WDF_BLOCK_TRUNCATED, WDF_REASON_NONE, blockHeaderFilled_, 0, message);
    } else if (inPayload_) {
        const uint64_t payloadNeeded = judged_.bytes - kBlockHeaderBytes;
        const uint64_t payloadHeld = payloadNeeded - payloadLeft_;
        std::snprintf(message, sizeof message,
                      "the file ends inside block %llu at offset %llu: it needs %llu payload bytes, the file holds "
                      "%llu; %llu bytes of audio are lost",
                      static_cast<unsigned long long>(blockIndex_), static_cast<unsigned long long>(blockOffset_),
                      static_cast<unsigned long long>(payloadNeeded), static_cast<unsigned long long>(payloadHeld),
                      static_cast<unsigned long long>(JudgedAudioBytes()));
        inPayload_ = false;
        // With 0 frames, a truncated block does not advance nextFirstFrame_.
        RecordBlock(WDF_BLOCK_TRUNCATED, WDF_REASON_NONE, kBlockHeaderBytes + payloadHeld, 0, message);
    }
}

// The audio the judged block holds: what it delivers, or for a block the
// judgement rejects, the size its message gives ("...; N bytes of audio
// are skipped"), which wdf_block has no field for.
uint64_t StreamSurvey::JudgedAudioBytes() const {
    // For example, 1000 frames of two 16-bit channels are 1000 * 2 * 2 = 4000 bytes.
    if (judged_.kind != WDF_BLOCK_REJECTED) return judged_.frames * channels_ * (bits_ / 8);
    const std::string_view message(judged_.message);
    constexpr std::string_view kSkipped = " bytes of audio are skipped";
    const size_t end = message.rfind(kSkipped);
    if (end == std::string_view::npos) return 0;
    // Walks back over the digits before the phrase. For "4096 bytes of audio are skipped" it stops
    // at the 4, and the loop below builds 4, 40, 409, 4096.
    size_t start = end;
    while (start > 0 && message[start - 1] >= '0' && message[start - 1] <= '9') --start;
    uint64_t bytes = 0;
    for (size_t i = start; i < end; ++i) bytes = bytes * 10 + static_cast<uint64_t>(message[i] - '0');
    return bytes;
}

void StreamSurvey::TakeFileHeader() {
    // libwdf itself says what the header means: the header alone, opened
    // from memory, is a file of no blocks with the stream's format.
    wdf_file *headerOnly = wdf_new();
    // formatKnown_ stays false on this and the other failures, and Feed() then lets the rest of
    // the stream pass unsurveyed.
    if (headerOnly == nullptr) return;
    if (wdf_open_memory(headerOnly, fileHeader_.data(), fileHeader_.size()) == WDF_OK) {
        wdf_info info{};
        info.struct_size = sizeof info;
        if (wdf_get_info(headerOnly, &info) == WDF_OK) {
            formatKnown_ = true;
            channels_ = info.channels;
            bits_ = info.bits;
            // The field is little-endian: the bytes 16 and 0 give 16 | (0 << 8) = 16.
            headerBits_ = fileHeader_[kHeaderBitsOffset] | (unsigned{fileHeader_[kHeaderBitsOffset + 1]} << 8);
        }
    }
    wdf_delete(headerOnly);
}

void StreamSurvey::JudgeBlockHeader() {
    judged_ = wdf_block{};
    judged_.struct_size = sizeof judged_;
    if (wdf_judge_block(blockHeader_.data(), channels_, bits_, &judged_) != WDF_OK) {
        // Only a format libwdf would not open gets here; keep the framing.
        judged_.kind = WDF_BLOCK_REJECTED;
        judged_.bytes = kBlockHeaderBytes;
        std::snprintf(judged_.message, sizeof judged_.message, "the block cannot be judged");
    }
    // judged_.bytes includes the header, and the subtraction is unsigned, so it must be at least
    // 16. A block of exactly 16 bytes has no payload and is recorded at once.
    payloadLeft_ = judged_.bytes - kBlockHeaderBytes;
    inPayload_ = payloadLeft_ > 0;
    if (!inPayload_) RecordBlock(judged_.kind, judged_.reason, judged_.bytes, judged_.frames, judged_.message);
}

void StreamSurvey::RecordBlock(int kind, int reason, uint64_t bytes, uint64_t frames, std::string message) {
    // wdf_judge_block() says "the block"; a file's blocks are named as
    // wdf_get_block() names them.
    constexpr std::string_view kJudgedName = "the block";
    // For block 3 at offset 8192, "the block is" becomes "block 3 at offset 8192 is". The messages
    // from End() begin with "the file ends" and pass unchanged.
    if (std::string_view(message).starts_with(kJudgedName)) {
        message = "block " + std::to_string(blockIndex_) + " at offset " + std::to_string(blockOffset_) +
                  message.substr(kJudgedName.size());
    }
    // The judgement names the width it was given; wdf_get_block() names the
    // header's, also one it does not decode as.
    if (headerBits_ != bits_) {
        const std::string judgedWidth = " as " + std::to_string(bits_) + "-bit audio needs";
        const size_t at = message.find(judgedWidth);
        if (at != std::string::npos) {
            message.replace(at, judgedWidth.size(), " as " + std::to_string(headerBits_) + "-bit audio needs");
        }
    }
    BlockProblem block;
    block.index = blockIndex_;
    block.kind = kind;
    block.reason = reason;
    block.offset = blockOffset_;
    block.bytes = bytes;
    block.firstFrame = nextFirstFrame_;
    block.message = std::move(message);
    census_.Count(block);
    nextFirstFrame_ += frames;
    ++blockIndex_;
    // Makes Feed() collect a new block header next. The index and first frame must advance after
    // Count() has taken the current ones.
    blockHeaderFilled_ = 0;
}

}  // namespace wdfpy
