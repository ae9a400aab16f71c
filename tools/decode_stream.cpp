// The read loop. The read path answers a short count both at the end of the
// file and at a block that it cannot deliver (rejected, empty, truncated),
// and continues behind such a block on the next call. The walk knows the
// blocks, so the loop follows the read path block by block: every byte
// delivered belongs to the block under the cursor, and a short count means
// that the read path stopped at the next block to be fetched.
#include "decode_stream.h"

#include <algorithm>
#include <string>

namespace wdftool {

namespace {

constexpr size_t kReadChunk = size_t{1} << 20;  // bytes asked of one mmioRead
constexpr uint64_t kMaxSeekable = 0x7FFFFFFFULL;

uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

[[noreturn]] void Disagree(const std::string &what) {
    throw ToolError(kExitError, "the read path and the block walk disagree: " + what);
}

}  // namespace

std::vector<Finding> ReadPathFindings(const WdfScan &scan, const DecodeOutcome &outcome) {
    std::vector<Finding> findings;
    for (size_t i : outcome.stops) {
        const BlockEntry &b = scan.blocks[i];
        if (b.state != BlockState::Good || b.decodedBytes == 0) continue;
        const std::string which = "block " + std::to_string(i) + " at offset " + std::to_string(b.offset);
        if (b.decodedBytes % 4 != 0) {
            // Reads hand out whole 4-byte words: such a block is skipped.
            findings.push_back(Finding{true, "rejected-block", static_cast<int64_t>(b.offset),
                                       which + " is skipped by the read path: its " + std::to_string(b.decodedBytes) +
                                           " bytes of audio are not whole 4-byte words"});
        } else {
            findings.push_back(Finding{true, "read-stopped", static_cast<int64_t>(b.offset),
                                       "the read path stopped at " + which + ", which decodes; " +
                                           std::to_string(b.decodedBytes) + " bytes of audio are missing"});
        }
    }
    return findings;
}

uint64_t GoodBytesInRange(const WdfScan &scan, uint64_t startByte, uint64_t endByte) {
    uint64_t total = 0;
    for (const BlockEntry &b : scan.blocks) {
        if (b.state != BlockState::Good) continue;
        const uint64_t lo = std::max(startByte, b.position);
        const uint64_t hi = std::min(endByte, b.position + b.decodedBytes);
        if (hi > lo) total += hi - lo;
    }
    return total;
}

DecodeOutcome DecodeAudio(WdfSource &source, uint64_t startByte, uint64_t endByte, const PcmEmitter &emit,
                          std::atomic<uint64_t> *pulProgress) {
    WdfScan &scan = source.scan();
    std::vector<BlockEntry> &blocks = scan.blocks;
    const size_t n = blocks.size();
    HMMIO h = source.audioHandle();
    endByte = std::min(endByte, scan.indexTotal);
    DecodeOutcome outcome;
    if (startByte >= endByte) {
        outcome.firstBlock = outcome.endBlock = n;
        return outcome;
    }

    // The cursor: block i, of which o bytes have been delivered.
    size_t i = 0;
    uint64_t o = 0;
    if (startByte > 0 && scan.indexTotal <= kMaxSeekable) {
        const LONG lPos = mmioSeek(h, static_cast<LONG>(startByte), MMIO_SEEK_SET);
        if (lPos < 0 || static_cast<uint64_t>(lPos) > startByte) {
            throw ToolError(kExitError, "the IOProc cannot seek to byte " + std::to_string(startByte));
        }
        // The seek lands on the last block that starts at the position it returns.
        size_t found = n;
        for (size_t k = 0; k < n && blocks[k].position <= static_cast<uint64_t>(lPos); ++k) {
            if (blocks[k].position == static_cast<uint64_t>(lPos)) found = k;
        }
        if (found == n) Disagree("the seek returned " + std::to_string(lPos) + ", where no block starts");
        i = found;
    }
    // Longer streams cannot be sought with 32-bit offsets: read from the start.
    outcome.firstBlock = i;

    uint64_t progressMark = blocks.empty() ? 0 : blocks[i < n ? i : n - 1].offset;
    auto advanceProgress = [&](uint64_t fileOffset) {
        if (pulProgress != nullptr && fileOffset > progressMark) {
            pulProgress->fetch_add(fileOffset - progressMark, std::memory_order_relaxed);
            progressMark = fileOffset;
        }
    };
    auto blockEnd = [&](size_t k) { return blocks[k].offset + WDF_BLOCK_HEADER_SIZE + blocks[k].payloadLength; };

    const uint8_t *pbPending = nullptr;
    uint64_t pendingPos = 0;
    size_t pendingLength = 0;
    auto flush = [&] {
        if (pendingLength > 0) emit(pendingPos, pbPending, pendingLength);
        pendingLength = 0;
    };
    std::vector<int16_t> buffer(kReadChunk / 2);  // 16-bit storage keeps pieces aligned for 16-bit sinks
    auto *pbBuffer = reinterpret_cast<uint8_t *>(buffer.data());
    // A range that reaches the end goes on to the last block, so that
    // rejected blocks that decode to nothing are met as well.
    const bool fToEnd = endByte >= scan.indexTotal;
    while (i < n) {
        const uint64_t cursorPos = blocks[i].position + o;
        if (cursorPos >= endByte && !fToEnd) break;
        const uint64_t want = std::min<uint64_t>(kReadChunk, std::max<uint64_t>(4, RoundUp4(endByte > cursorPos ? endByte - cursorPos : 0)));
        const LONG lGot = mmioRead(h, reinterpret_cast<char *>(pbBuffer), static_cast<LONG>(want));
        if (lGot < 0) throw ToolError(kExitError, "the IOProc refuses to read");
        uint64_t left = static_cast<uint64_t>(lGot);
        const uint8_t *pb = pbBuffer;
        while (left > 0) {
            if (i >= n) Disagree("audio was delivered behind the last block");
            BlockEntry &b = blocks[i];
            if (o == 0 && (b.decodedSize == 0 || b.state == BlockState::Rejected || b.state == BlockState::Empty ||
                           b.state == BlockState::Truncated)) {
                Disagree("audio was delivered for block " + std::to_string(i) + " at offset " +
                         std::to_string(b.offset) + ", which cannot deliver any");
            }
            const uint64_t take = std::min(left, b.decodedSize - o);
            // The part of this piece inside the range.
            const uint64_t pieceStart = b.position + o;
            const uint64_t lo = std::max(pieceStart, startByte);
            const uint64_t hi = std::min(pieceStart + take, endByte);
            if (hi > lo) {
                // Pieces that follow each other in the buffer and in the
                // stream go out as one, so that the sink sees large writes.
                const uint8_t *pbPiece = pb + (lo - pieceStart);
                if (pendingLength > 0 && pbPending + pendingLength == pbPiece && pendingPos + pendingLength == lo) {
                    pendingLength += static_cast<size_t>(hi - lo);
                } else {
                    flush();
                    pbPending = pbPiece;
                    pendingPos = lo;
                    pendingLength = static_cast<size_t>(hi - lo);
                }
                outcome.bytesEmitted += hi - lo;
            }
            pb += take;
            left -= take;
            o += take;
            if (o == b.decodedSize) {
                if (b.state == BlockState::Unchecked) {
                    b.state = BlockState::Good;
                    b.decodedBytes = b.decodedSize;
                }
                advanceProgress(blockEnd(i));
                ++i;
                o = 0;
            }
        }
        flush();
        if (static_cast<uint64_t>(lGot) < want) {
            // Stopped at the fetch of block i, or at the end of the file.
            if (o != 0) Disagree("a read stopped inside block " + std::to_string(i));
            if (i >= n) break;
            if (blocks[i].state == BlockState::Unchecked) source.CheckBlock(i);
            outcome.stops.push_back(i);
            advanceProgress(blockEnd(i));
            ++i;
        }
    }
    outcome.endBlock = i;
    return outcome;
}

}  // namespace wdftool
