// The read loop. libwdf reads as the read path does, passing over the
// blocks it cannot deliver, and its block list judges every block by the
// read path's own rules: so the loop takes each block's audio, as the list
// gives its length, from the read in turn, and a read that ends short of
// it means the two disagree.
#include "decode_stream.h"

#include "ordered_pieces.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace wdftool {

namespace {

constexpr size_t kReadChunk = size_t{1} << 20;  // bytes asked of one read
// A piece one thread decodes: within a core's L2 cache while it is filled.
constexpr size_t kParallelPieceBytes = size_t{1} << 20;

[[noreturn]] void Disagree(const std::string &what) {
    throw ToolError(kExitError, "the read path and the block walk disagree: " + what);
}

[[noreturn]] void NoMemoryFor(const BlockEntry &b) {
    throw ToolError(kExitError, "not enough memory to decode block " + std::to_string(b.index) + " at offset " +
                                    std::to_string(b.offset()) + " (" + std::to_string(b.record.bytes) + " bytes)");
}

// The block whose audio holds PCM byte `at` of a file without gaps, found
// only when a read failed, so the fast path keeps no table of blocks.
bool BlockHoldingAudioByte(WdfSource &source, uint64_t at, BlockEntry *pBlock) {
    BlockEntry b;
    b.record.struct_size = sizeof b.record;
    for (uint64_t index = 0; wdf_get_block(source.handle(), index, &b.record) == WDF_OK; ++index) {
        b.index = index;
        if (at < b.position + b.record.pcm_bytes) {
            *pBlock = b;
            return true;
        }
        b.position += b.record.pcm_bytes;
    }
    return false;
}

// Reads exactly n bytes of what the read path delivers.
void ReadExactly(WdfSource &source, const BlockEntry &b, uint8_t *pb, size_t n) {
    const int64_t got = wdf_read_bytes(source.handle(), pb, n);
    if (got == static_cast<int64_t>(n)) return;
    if (wdf_last_error(source.handle()) == WDF_ERR_NO_MEMORY) NoMemoryFor(b);
    if (wdf_last_error(source.handle()) != WDF_OK) throw ToolError(kExitError, "cannot be read: " + source.LastMessage());
    Disagree("the read path delivered less of block " + std::to_string(b.index) + " at offset " +
             std::to_string(b.offset()) + " than its " + std::to_string(b.delivered()) + " bytes");
}

// Reads the n bytes at `at` of a file without damage (of `total` bytes of
// audio) where the handle stands, or throws what the failure was.
void ReadUndamaged(WdfSource &source, uint64_t at, uint8_t *pb, size_t n, uint64_t total) {
    const int64_t got = wdf_read_bytes(source.handle(), pb, n);
    if (got == static_cast<int64_t>(n)) return;
    const uint64_t failedAt = at + static_cast<uint64_t>(std::max<int64_t>(got, 0));
    if (wdf_last_error(source.handle()) == WDF_ERR_NO_MEMORY) {
        // The failing read started at `at`; its first undelivered byte is in the block.
        BlockEntry b;
        if (BlockHoldingAudioByte(source, failedAt, &b)) NoMemoryFor(b);
        throw ToolError(kExitError, "not enough memory to decode the block at byte " + std::to_string(failedAt) + " of the audio");
    }
    if (wdf_last_error(source.handle()) != WDF_OK) throw ToolError(kExitError, "cannot be read: " + source.LastMessage());
    Disagree("the read path delivered " + std::to_string(failedAt) + " bytes of audio, the block list " + std::to_string(total));
}

// A file without damage (as WdfSource::Measure found) has a time line
// without gaps, the audio as reads deliver it: the range is sought to in
// frames and read in large pieces, without a look at any block. (The
// caller wants no block handed over.)
DecodeOutcome DecodeUndamaged(WdfSource &source, uint64_t startByte, uint64_t endByte, const DecodeSinks &sinks,
                              unsigned threads) {
    DecodeOutcome outcome;
    const WdfScan &scan = source.scan();
    const uint64_t total = scan.pcmBytes;
    const uint64_t end = std::min(endByte, total);
    outcome.fReachedEnd = endByte >= total;
    if (startByte >= end) return outcome;
    const uint64_t frameBytes = scan.frameBytes();
    if (startByte % frameBytes != 0 || wdf_seek(source.handle(), startByte / frameBytes) < 0) {
        throw ToolError(kExitError, "cannot seek to byte " + std::to_string(startByte) + ": " + source.LastMessage());
    }
    // Progress in file bytes, in proportion to the audio passed.
    const uint64_t dataBytes = scan.DataBytesInFile();
    uint64_t progressed = 0;
    auto progress = [&](uint64_t at) {
        if (sinks.pulProgress == nullptr || total == 0) return;
        const auto mark = static_cast<uint64_t>(static_cast<double>(dataBytes) * static_cast<double>(at) / static_cast<double>(total));
        if (mark > progressed) sinks.pulProgress->fetch_add(mark - progressed, std::memory_order_relaxed);
        progressed = std::max(progressed, mark);
    };
    progress(startByte);
    auto take = [&](uint64_t at, const uint8_t *pb, size_t n) {
        sinks.audio(at, pb, n);
        outcome.bytesEmitted += n;
        progress(at + n);
    };
    // Several threads decode pieces of the range at once, each through a
    // handle of its own that moves forward only; the pieces are handed on in
    // order. A piece is a multiple of every frame size. From a piece that
    // failed, this thread reads on alone and reports what it meets.
    uint64_t from = startByte;
    if (threads > 1 && end - startByte > kParallelPieceBytes) {
        PieceLayout layout;
        layout.start = startByte;
        layout.end = end;
        layout.pieceBytes = kParallelPieceBytes;
        layout.threads = threads;
        auto fill = [&](WdfSource &piece, uint64_t at, uint8_t *pb, size_t n) {
            return wdf_seek(piece.handle(), at / frameBytes) >= 0 &&
                   wdf_read_bytes(piece.handle(), pb, n) == static_cast<int64_t>(n);
        };
        from = FillPiecesInOrder(source, layout, fill, take);
        // The first worker read through this handle: it is put back.
        if (from < end && wdf_seek(source.handle(), from / frameBytes) < 0) {
            throw ToolError(kExitError, "cannot seek to byte " + std::to_string(from) + ": " + source.LastMessage());
        }
    }
    std::vector<int16_t> buffer(kReadChunk / 2);  // 16-bit storage keeps pieces aligned for 16-bit sinks
    auto *pbBuffer = reinterpret_cast<uint8_t *>(buffer.data());
    for (uint64_t at = from; at < end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadChunk, end - at));
        ReadUndamaged(source, at, pbBuffer, n, total);
        take(at, pbBuffer, n);
        at += n;
    }
    if (outcome.fReachedEnd) progress(total);
    return outcome;
}

}  // namespace

DecodeOutcome DecodeAudio(WdfSource &source, uint64_t startByte, uint64_t endByte, const DecodeSinks &sinks,
                          unsigned threads) {
    DecodeOutcome outcome;
    const bool fToEnd = endByte == kToTheEnd;
    if (!fToEnd && startByte >= endByte) return outcome;
    const WdfScan &scan = source.scan();
    if (scan.fMeasured && !scan.fDamaged && !sinks.block && !sinks.gap) {
        return DecodeUndamaged(source, startByte, endByte, sinks, threads);
    }

    BlockWalker walker(source);
    BlockEntry b;
    bool fHave = walker.Next(b);
    // The first block the range reports: the one that holds startByte.
    uint64_t firstIndex = 0;
    if (startByte > 0) {
        while (fHave && b.position + b.span() <= startByte) fHave = walker.Next(b);
        if (!fHave) {
            outcome.fReachedEnd = true;
            return outcome;
        }
        firstIndex = b.index;
    }
    if (fHave && b.firstByte > 0) {
        // libwdf seeks to frames: a block that starts inside a frame (a
        // damaged file) is reached by reading from the start.
        const uint64_t frameBytes = source.scan().bits() == 16 ? 2ULL * source.scan().channels() : source.scan().channels();
        if (b.firstByte % frameBytes == 0) {
            if (wdf_seek(source.handle(), b.firstByte / frameBytes) < 0) {
                throw ToolError(kExitError, "cannot seek to byte " + std::to_string(b.firstByte) + ": " + source.LastMessage());
            }
        } else {
            std::vector<uint8_t> skip(kReadChunk);
            for (uint64_t left = b.firstByte; left > 0;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, skip.size()));
                ReadExactly(source, b, skip.data(), n);
                left -= n;
            }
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
    // The time line of a block the read path skips, as far as the range holds it.
    auto gap = [&](const BlockEntry &block) {
        const uint64_t lo = std::max(block.position, startByte);
        const uint64_t hi = std::min(block.position + block.span(), endByte);
        if (hi <= lo) return;
        outcome.gapBytes += hi - lo;
        if (sinks.gap) sinks.gap(lo, hi - lo);
    };
    std::vector<int16_t> buffer(kReadChunk / 2);  // 16-bit storage keeps pieces aligned for 16-bit sinks
    auto *pbBuffer = reinterpret_cast<uint8_t *>(buffer.data());
    while (fHave) {
        if (!fToEnd && b.position >= endByte) break;
        if (b.delivered() == 0) {
            ++outcome.stops;
            gap(b);
        } else {
            // The block's audio as far as the range holds it; the rest of
            // it is not read.
            const uint64_t blockEnd = fToEnd ? b.position + b.delivered() : std::min(b.position + b.delivered(), endByte);
            for (uint64_t at = b.position; at < blockEnd;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadChunk, blockEnd - at));
                ReadExactly(source, b, pbBuffer, n);
                const uint64_t lo = std::max(at, startByte);
                if (at + n > lo) {
                    sinks.audio(lo, pbBuffer + (lo - at), static_cast<size_t>(at + n - lo));
                    outcome.bytesEmitted += at + n - lo;
                }
                at += n;
            }
        }
        passBlock(b);
        fHave = walker.Next(b);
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
    if (block.kind() == WDF_BLOCK_EMPTY) return;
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
