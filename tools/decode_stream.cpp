// The read loop. The read path answers a short count both at the end of the
// file and at a block that it cannot deliver (empty, rejected, truncated,
// or decoding to nothing), and continues behind such a block on the next
// call. The block walk judges every block by the read path's own rules, so
// the loop follows the read path block by block: every byte delivered
// belongs to the block under the cursor, and a short count means that the
// read path stopped at the next block to be fetched.
#include "decode_stream.h"

#include <algorithm>
#include <memory>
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

DecodeOutcome DecodeAudio(WdfSource &source, uint64_t startByte, uint64_t endByte, const DecodeSinks &sinks) {
    HMMIO h = source.audioHandle();
    DecodeOutcome outcome;
    const bool fToEnd = endByte == kToTheEnd;
    if (!fToEnd && startByte >= endByte) return outcome;

    auto walker = std::make_unique<BlockWalker>(source);
    BlockEntry b;
    bool fHave = walker->Next(b);
    // The first block the range reports: the one that holds startByte.
    uint64_t firstIndex = 0;
    if (startByte > 0) {
        while (fHave && b.position + b.span() <= startByte) fHave = walker->Next(b);
        if (!fHave) {
            outcome.fReachedEnd = true;
            return outcome;
        }
        firstIndex = b.index;
        // The seek lands on the last block that starts at the target in the
        // seek index; no later block shares the start of one that holds
        // time line bytes, so that is this one.
        if (b.indexPosition <= kMaxSeekable) {
            const LONG lPos = mmioSeek(h, static_cast<LONG>(b.indexPosition), MMIO_SEEK_SET);
            if (lPos < 0) throw ToolError(kExitError, "the IOProc cannot seek to byte " + std::to_string(b.indexPosition));
            if (static_cast<uint64_t>(lPos) != b.indexPosition) {
                Disagree("the seek to block " + std::to_string(b.index) + " returned " + std::to_string(lPos) +
                         ", not " + std::to_string(b.indexPosition));
            }
        } else {
            // Beyond the seek index's 32-bit positions: read from the start.
            walker = std::make_unique<BlockWalker>(source);
            fHave = walker->Next(b);
        }
    }

    uint64_t progressMark = fHave ? b.offset() : 0;
    auto passBlock = [&](const BlockEntry &block) {
        if (sinks.pulProgress != nullptr && block.end() > progressMark) {
            sinks.pulProgress->fetch_add(block.end() - progressMark, std::memory_order_relaxed);
            progressMark = block.end();
        }
        if (sinks.block && block.index >= firstIndex) sinks.block(block);
    };

    const uint8_t *pbPending = nullptr;
    uint64_t pendingPos = 0;
    size_t pendingLength = 0;
    auto flush = [&] {
        if (pendingLength > 0) sinks.audio(pendingPos, pbPending, pendingLength);
        pendingLength = 0;
    };
    // The time line of a block the read path skipped, as far as the range holds it.
    auto gap = [&](const BlockEntry &block) {
        const uint64_t lo = std::max(block.position, startByte);
        const uint64_t hi = std::min(block.position + block.span(), endByte);
        if (hi <= lo) return;
        outcome.gapBytes += hi - lo;
        if (sinks.gap) sinks.gap(lo, hi - lo);
    };
    std::vector<int16_t> buffer(kReadChunk / 2);  // 16-bit storage keeps pieces aligned for 16-bit sinks
    auto *pbBuffer = reinterpret_cast<uint8_t *>(buffer.data());
    uint64_t o = 0;  // bytes of block b delivered so far
    while (fHave) {
        const uint64_t cursorPos = b.position + o;
        if (!fToEnd && cursorPos >= endByte) break;
        const uint64_t left = fToEnd ? kReadChunk : endByte - cursorPos;
        const uint64_t want = std::min<uint64_t>(kReadChunk, std::max<uint64_t>(4, RoundUp4(left)));
        const LONG lGot = mmioRead(h, reinterpret_cast<char *>(pbBuffer), static_cast<LONG>(want));
        if (lGot < 0) throw ToolError(kExitError, "the IOProc refuses to read");
        uint64_t got = static_cast<uint64_t>(lGot);
        const uint8_t *pb = pbBuffer;
        while (got > 0) {
            if (!fHave) Disagree("audio was delivered behind the last block");
            if (o >= b.delivered()) {
                Disagree("audio was delivered for block " + std::to_string(b.index) + " at offset " +
                         std::to_string(b.offset()) + ", which delivers " + std::to_string(b.delivered()) + " bytes");
            }
            const uint64_t take = std::min(got, b.delivered() - o);
            // The part of this piece inside the range.
            const uint64_t pieceStart = b.position + o;
            const uint64_t lo = std::max(pieceStart, startByte);
            const uint64_t hi = std::min(pieceStart + take, endByte);
            if (hi > lo) {
                // Pieces that follow each other in the buffer and in the
                // time line go out as one, so that the sink sees large writes.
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
            got -= take;
            o += take;
            if (o == b.delivered()) {
                flush();
                passBlock(b);
                fHave = walker->Next(b);
                o = 0;
            }
        }
        flush();
        if (static_cast<uint64_t>(lGot) < want) {
            // Stopped at the fetch of block b, or at the end of the file.
            if (o != 0) Disagree("a read stopped inside block " + std::to_string(b.index));
            if (!fHave) break;
            if (b.delivered() > 0) {
                // The walk expects audio of it: the decoder says why not.
                b.fStopped = true;
                source.CheckBlock(b);
                // The file may be sound: no report can say what it holds.
                if (b.check == BlockCheck::NoMemory) {
                    throw ToolError(kExitError, "not enough memory to decode block " + std::to_string(b.index) +
                                                    " at offset " + std::to_string(b.offset()) + " (" +
                                                    std::to_string(b.record.ullBytesInFile) + " bytes)");
                }
            }
            ++outcome.stops;
            gap(b);
            passBlock(b);
            fHave = walker->Next(b);
        }
    }
    outcome.fReachedEnd = !fHave;
    return outcome;
}

DamageMet::DamageMet(const WdfScan &scan, bool fAll, bool fRateReplaced) : findings(fAll) {
    for (Finding &f : HeaderFindings(scan)) {
        if (f.fDamage && !(fRateReplaced && f.kind == "rate")) findings.Add(std::move(f));
    }
}

void DamageMet::Met(const WdfScan &scan, const BlockEntry &block) {
    if (block.kind() == WDF_KIND_EMPTY) return;
    AddBlockFinding(findings, scan, block);
}

std::string DamageMet::Lines(const std::string &name) const {
    std::string out;
    for (const Finding &f : findings.problems.listed) {
        if (f.fDamage) out += "wdf: " + name + ": " + f.message + "\n";
    }
    if (findings.problems.omitted() > 0) {
        out += "wdf: " + name + ": ... and " + std::to_string(findings.problems.omitted()) + " more problems\n";
    }
    return out;
}

}  // namespace wdftool
