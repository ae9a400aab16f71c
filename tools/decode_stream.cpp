// The read loop. libwdf reads as the read path does, passing over the
// blocks it cannot deliver, and its block list judges every block by the
// read path's own rules: so the loop takes each block's audio, as the list
// gives its length, from the read in turn, and a read that ends short of
// it means the two disagree.
#include "decode_stream.h"

#include "ordered_pieces.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wdftool {

namespace {

constexpr size_t kReadChunk = size_t{1} << 20;  // bytes asked of one read
// A piece one thread decodes: within a core's L2 cache while it is filled.
constexpr size_t kParallelPieceBytes = size_t{1} << 20;
// Chunks read ahead of the write on one thread (as the writer's own ring).
constexpr size_t kLentChunks = 3;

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

// A piece's audio read by a worker: the file header, then the file from
// the block that holds the piece's first byte on, read forward only. Such
// a handle keeps no block list, so the workers add no memory per block and
// walk nothing; the blocks decode alone, so what it delivers from that
// block on is the file's own audio from there.
struct ForwardWindow {
    const uint8_t *header = nullptr;  // the file's 44 header bytes
    const uint8_t *memory = nullptr;  // the file in memory (standard input), or
    int fd = -1;                      // the file, read with pread
    uint64_t fileSize = 0;
    uint64_t at = 0;                  // the next byte, counted as the file's (header first)
    uint64_t blockOffset = 0;         // where the blocks the window shows start

    static int64_t Read(void *user, void *buffer, int64_t bytes) {
        auto &w = *static_cast<ForwardWindow *>(user);
        auto *pb = static_cast<uint8_t *>(buffer);
        int64_t got = 0;
        if (w.at < kFileHeaderBytes && bytes > 0) {
            const auto n = static_cast<int64_t>(std::min<uint64_t>(kFileHeaderBytes - w.at, static_cast<uint64_t>(bytes)));
            std::memcpy(pb, w.header + w.at, static_cast<size_t>(n));
            w.at += static_cast<uint64_t>(n);
            if (w.at == kFileHeaderBytes) w.at = w.blockOffset;
            got += n;
        }
        if (got == bytes || w.at >= w.fileSize) return got;
        const auto n = static_cast<size_t>(std::min<uint64_t>(w.fileSize - w.at, static_cast<uint64_t>(bytes - got)));
        if (w.memory != nullptr) {
            std::memcpy(pb + got, w.memory + w.at, n);
            w.at += n;
            return got + static_cast<int64_t>(n);
        }
        const ssize_t r = ::pread(w.fd, pb + got, n, static_cast<off_t>(w.at));
        if (r < 0) return got > 0 ? got : -1;
        w.at += static_cast<uint64_t>(r);
        return got + r;
    }
};

// Where the block that holds a piece's first byte starts, in the file and
// in the audio; found by the calling thread, read by a worker.
struct PieceOrigin {
    bool fFound = false;
    uint64_t blockOffset = 0;
    uint64_t firstByte = 0;
    uint64_t index = 0;     // the block's
    uint64_t pcmBytes = 0;  // its audio
};

// The block that holds PCM byte `at` of a file without damage, by libwdf's
// block list (each record's first frame), on the calling thread. Pieces
// come in order, so the search starts at the previous piece's block, with
// a guess from that block's length that hits at once where the blocks are
// alike; else a binary search. False when the list does not give one.
bool FindPieceOrigin(wdf_file *file, uint64_t blocks, uint64_t frameBytes, uint64_t at, const PieceOrigin *pPrevious,
                     PieceOrigin *pOrigin) {
    wdf_block block{};
    block.struct_size = sizeof block;
    auto firstByteOf = [&](uint64_t index, uint64_t *pFirst) {
        if (wdf_get_block(file, index, &block) != WDF_OK) return false;
        *pFirst = block.first_frame * frameBytes;
        return true;
    };
    auto accept = [&](uint64_t index, uint64_t first) {
        if (first > at || at >= first + block.pcm_bytes || block.pcm_bytes % frameBytes != 0) return false;
        pOrigin->fFound = true;
        pOrigin->blockOffset = block.offset;
        pOrigin->firstByte = first;
        pOrigin->index = index;
        pOrigin->pcmBytes = block.pcm_bytes;
        return true;
    };
    uint64_t lo = 0, hi = blocks;  // the last block starting at or before `at` is in [lo, hi)
    if (pPrevious != nullptr && pPrevious->fFound && pPrevious->firstByte <= at && pPrevious->index < blocks) {
        lo = pPrevious->index;
        const uint64_t guess = lo + (at - pPrevious->firstByte) / std::max<uint64_t>(pPrevious->pcmBytes, 1);
        uint64_t first = 0;
        if (guess < blocks) {
            if (!firstByteOf(guess, &first)) return false;
            // A block that holds `at` is the last that starts at or before it.
            if (first <= at && at < first + block.pcm_bytes) return accept(guess, first);
            (first <= at ? lo : hi) = guess;
        }
    }
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        uint64_t first = 0;
        if (!firstByteOf(mid, &first)) return false;
        (first <= at ? lo : hi) = mid;
    }
    uint64_t first = 0;
    if (blocks == 0 || lo >= hi || !firstByteOf(lo, &first)) return false;
    return accept(lo, first);
}

// Buffers a read fills in turn and lends to the sink, which gives each
// back once written: the read runs ahead of the write by up to their
// number, and nothing is copied. A buffer is allocated when first used.
// Every loan is back when the ring is destroyed.
class LendingRing {
public:
    explicit LendingRing(size_t count) : buffers_(count), lent_(count, 0) {}
    ~LendingRing() {
        std::unique_lock<std::mutex> lock(lock_);
        while (std::find(lent_.begin(), lent_.end(), 1) != lent_.end()) Wait(lock);
    }
    LendingRing(const LendingRing &) = delete;
    LendingRing &operator=(const LendingRing &) = delete;

    // The next buffer in turn, once it is back.
    uint8_t *Next() {
        const size_t k = static_cast<size_t>(next_ % buffers_.size());
        {
            std::unique_lock<std::mutex> lock(lock_);
            while (lent_[k]) Wait(lock);
        }
        // 16-bit storage keeps pieces aligned for 16-bit sinks.
        if (!buffers_[k]) buffers_[k] = std::make_unique_for_overwrite<int16_t[]>(kReadChunk / 2);
        return reinterpret_cast<uint8_t *>(buffers_[k].get());
    }
    // Lends the n bytes read into the buffer Next gave.
    LentBytes Lend(uint8_t *pb, size_t n) {
        const size_t k = static_cast<size_t>(next_++ % buffers_.size());
        {
            std::lock_guard<std::mutex> lock(lock_);
            lent_[k] = 1;
        }
        return LentBytes(pb, n, [this, k] {
            std::lock_guard<std::mutex> lock(lock_);
            lent_[k] = 0;
            if (fWaits_) cv_.notify_one();
        });
    }

private:
    void Wait(std::unique_lock<std::mutex> &lock) {
        fWaits_ = true;
        cv_.wait(lock);
        fWaits_ = false;
    }

    std::vector<std::unique_ptr<int16_t[]>> buffers_;
    uint64_t next_ = 0;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<char> lent_;  // under lock_
    bool fWaits_ = false;
};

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
    // Hands audio on: lent where the sink takes loans, else copied (and
    // the loan ends at once).
    auto emit = [&](uint64_t at, LentBytes piece) {
        const size_t n = piece.size();
        if (sinks.lent) {
            sinks.lent(at, std::move(piece));
        } else {
            sinks.audio(at, piece.data(), n);
        }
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
        // Where each piece's window starts, found on this thread (the
        // workers' handles cannot look it up, and this one is not theirs to
        // use) a little ahead of the workers; a piece without one stops the
        // pipeline there, and this thread reads on from it.
        const uint64_t pieces = (end - startByte + kParallelPieceBytes - 1) / kParallelPieceBytes;
        std::vector<PieceOrigin> origins(static_cast<size_t>(pieces));
        auto prepare = [&](uint64_t at) {
            const auto i = static_cast<size_t>((at - startByte) / kParallelPieceBytes);
            FindPieceOrigin(source.handle(), scan.blockCount, frameBytes, at, i > 0 ? &origins[i - 1] : nullptr,
                            &origins[i]);
        };
        uint8_t header[kFileHeaderBytes] = {};
        size_t headerBytes = 0;
        const bool fMemory = IsStandardInput(source.path());
        const int fd = fMemory ? -1 : ::open(source.path().c_str(), O_RDONLY | O_CLOEXEC);
        const bool fReady = wdf_get_file_header(source.handle(), header, sizeof header, &headerBytes) == WDF_OK &&
                            headerBytes == kFileHeaderBytes && (fMemory || fd >= 0);
        auto fill = [&](uint64_t at, uint8_t *pb, size_t n) {
            const auto i = static_cast<size_t>((at - startByte) / kParallelPieceBytes);
            if (!fReady || !origins[i].fFound) return false;
            ForwardWindow window;
            window.header = header;
            window.memory = fMemory ? reinterpret_cast<const uint8_t *>(StandardInputData()) : nullptr;
            window.fd = fd;
            window.fileSize = scan.fileSize;
            window.blockOffset = origins[i].blockOffset;
            const wdf_io io = {sizeof(wdf_io), &ForwardWindow::Read, nullptr, nullptr, nullptr, nullptr};
            std::unique_ptr<wdf_file, void (*)(wdf_file *)> file(wdf_new(), wdf_delete);
            if (!file || wdf_open_io(file.get(), &io, &window) != WDF_OK) return false;
            // The audio of the block before the piece's first byte is read into the piece's own buffer and dropped.
            for (uint64_t skip = at - origins[i].firstByte; skip > 0;) {
                const size_t step = static_cast<size_t>(std::min<uint64_t>(skip, n));
                if (wdf_read_bytes(file.get(), pb, step) != static_cast<int64_t>(step)) return false;
                skip -= step;
            }
            return wdf_read_bytes(file.get(), pb, n) == static_cast<int64_t>(n);
        };
        from = FillPiecesInOrder(layout, prepare, fill, emit);
        if (fd >= 0) ::close(fd);
        // This handle stands where the range starts: it reads on from the piece that failed.
        if (from < end && wdf_seek(source.handle(), from / frameBytes) < 0) {
            throw ToolError(kExitError, "cannot seek to byte " + std::to_string(from) + ": " + source.LastMessage());
        }
    }
    // What the threads left (often nothing) is read here, into buffers
    // lent to the sink where it takes loans. (The chunks and pieces keep
    // their places on the time line: a read that fails part way hands on
    // nothing of its chunk, so moving them would change what is written
    // before an error.)
    if (from < end) {
        // A sink that copies gives each buffer back at once: one is enough.
        LendingRing ring(sinks.lent ? kLentChunks : 1);
        for (uint64_t at = from; at < end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadChunk, end - at));
            uint8_t *pb = ring.Next();
            ReadUndamaged(source, at, pb, n, total);
            emit(at, ring.Lend(pb, n));
            at += n;
        }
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
