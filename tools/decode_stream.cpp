// The read loop. The read path answers a short count both at the end of the
// file and at a block that it cannot deliver (rejected, empty, truncated),
// and continues behind such a block on the next call. The walk knows the
// blocks, so the loop follows the read path block by block: every byte
// delivered belongs to the block under the cursor, and a short count means
// that the read path stopped at the next block to be fetched.
#include "decode_stream.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace wdftool {

namespace {

constexpr size_t kReadChunk = size_t{1} << 20;  // bytes asked of one mmioRead
constexpr uint64_t kMaxSeekable = 0x7FFFFFFFULL;

uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

[[noreturn]] void Disagree(const std::string &what) {
    throw ToolError(kExitError, "the read path and the block walk disagree: " + what);
}

}  // namespace

DecodeOutcome DecodeAudio(WdfSource &source, uint64_t startByte, uint64_t endByte, const PcmEmitter &emit,
                          std::atomic<uint64_t> *pulProgress, const StopHandler &onStop) {
    const WdfScan &scan = source.scan();
    HMMIO h = source.audioHandle();
    endByte = std::min(endByte, scan.indexTotal);
    DecodeOutcome outcome;
    if (startByte >= endByte) {
        outcome.firstBlock = outcome.endBlock = scan.blockCount;
        return outcome;
    }

    // The cursor: block b, of which o bytes have been delivered.
    BlockWalker walker(source, false);
    BlockEntry b;
    bool fHave = walker.Next(b);
    uint64_t o = 0;
    if (startByte > 0 && scan.indexTotal <= kMaxSeekable) {
        const LONG lPos = mmioSeek(h, static_cast<LONG>(startByte), MMIO_SEEK_SET);
        if (lPos < 0 || static_cast<uint64_t>(lPos) > startByte) {
            throw ToolError(kExitError, "the IOProc cannot seek to byte " + std::to_string(startByte));
        }
        // The seek lands on the last block that starts at the position it returns.
        const auto target = static_cast<uint64_t>(lPos);
        std::optional<BlockEntry> found;
        for (; fHave && b.position <= target; fHave = walker.Next(b)) {
            if (b.position == target) found = b;
        }
        if (!found) Disagree("the seek returned " + std::to_string(lPos) + ", where no block starts");
        walker.ResumeAt(*found);
        fHave = walker.Next(b);
    }
    // Longer streams cannot be sought with 32-bit offsets: read from the start.
    outcome.firstBlock = fHave ? b.index : walker.nextIndex();

    uint64_t progressMark = fHave ? b.offset : 0;
    auto advanceProgress = [&](uint64_t fileOffset) {
        if (pulProgress != nullptr && fileOffset > progressMark) {
            pulProgress->fetch_add(fileOffset - progressMark, std::memory_order_relaxed);
            progressMark = fileOffset;
        }
    };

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
    while (fHave) {
        const uint64_t cursorPos = b.position + o;
        if (cursorPos >= endByte && !fToEnd) break;
        const uint64_t want = std::min<uint64_t>(kReadChunk, std::max<uint64_t>(4, RoundUp4(endByte > cursorPos ? endByte - cursorPos : 0)));
        const LONG lGot = mmioRead(h, reinterpret_cast<char *>(pbBuffer), static_cast<LONG>(want));
        if (lGot < 0) throw ToolError(kExitError, "the IOProc refuses to read");
        uint64_t left = static_cast<uint64_t>(lGot);
        const uint8_t *pb = pbBuffer;
        while (left > 0) {
            if (!fHave) Disagree("audio was delivered behind the last block");
            if (o == 0 && (b.decodedSize == 0 || b.state == BlockState::Empty || b.state == BlockState::Truncated)) {
                Disagree("audio was delivered for block " + std::to_string(b.index) + " at offset " +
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
                advanceProgress(b.end());
                fHave = walker.Next(b);
                o = 0;
            }
        }
        flush();
        if (static_cast<uint64_t>(lGot) < want) {
            // Stopped at the fetch of block b, or at the end of the file.
            if (o != 0) Disagree("a read stopped inside block " + std::to_string(b.index));
            if (!fHave) break;
            if (b.state == BlockState::Unchecked) source.CheckBlock(b);
            ++outcome.stops;
            if (onStop) onStop(b);
            advanceProgress(b.end());
            fHave = walker.Next(b);
        }
    }
    outcome.endBlock = fHave ? b.index : walker.nextIndex();
    return outcome;
}

DamageMet::DamageMet(const WdfScan &scan) {
    for (Finding &f : HeaderFindings(scan)) {
        if (f.fDamage) findings.Add(std::move(f));
    }
}

void DamageMet::Stopped(const WdfScan &scan, const BlockEntry &block) {
    if (block.state == BlockState::Empty) return;
    AddBlockFinding(findings, scan, block);
    AddReadPathFinding(findings, block);
}

void DamageMet::Finished(const WdfScan &scan, const DecodeOutcome &outcome) {
    if (outcome.endBlock == scan.blockCount) AddTailFinding(findings, scan);
}

std::string DamageMet::Lines(const std::string &name) const {
    std::string out;
    for (const Finding &f : findings.problems.listed) out += "wdf: " + name + ": " + f.message + "\n";
    if (findings.problems.omitted() > 0) {
        out += "wdf: " + name + ": ... and " + std::to_string(findings.problems.omitted()) + " more problems\n";
    }
    return out;
}

}  // namespace wdftool
