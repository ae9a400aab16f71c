// The walk of every block header in pieces at once. Where a block starts
// follows only from the block before it, so each piece but the first
// guesses where a block starts in it (two headers in a row that look like
// blocks) and follows the chain from there on a thread of its own; the
// calling thread then joins the pieces in file order, each from the block
// where the chain walked so far meets it. A guess that chain never meets,
// or a piece that failed, is walked again there block by block: the list
// is the serial walk's, block for block, whatever the file holds.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "handle.h"

namespace wdflib {

namespace {

// File bytes one piece covers: thousands of blocks, so that the guess and
// the hand-over cost little beside the walk; about four pieces a thread,
// so that a thread held up elsewhere holds up little.
constexpr uint64_t kLeastPieceBytes = uint64_t{1} << 20;
constexpr uint64_t kMostPieceBytes = uint64_t{4} << 20;
constexpr uint64_t kPiecesPerThread = 4;
// A shorter walk stays on the calling thread: starting threads would cost
// more than they save.
constexpr uint64_t kLeastParallelBytes = uint64_t{8} << 20;
constexpr unsigned kMostWalkThreads = 64;
// Bytes a piece searches for its first block before it gives up (and the
// join walks it block by block).
constexpr uint64_t kGuessReach = uint64_t{64} << 10;
constexpr unsigned kMostGuesses = 4096;
// Bytes a worker reads at once from a host file, at least and at most.
constexpr size_t kLeastReadBytes = size_t{16} << 10;
constexpr size_t kReadBytes = size_t{128} << 10;
constexpr size_t kWorkerStackBytes = size_t{256} << 10;

// One piece: the blocks of the chain it follows that start in [ullStart,
// ullEnd), with the PCM before each counted from its first.
struct Piece {
    uint64_t ullStart = 0, ullEnd = 0;
    bool fDone = false;       // walked (fValid says whether it holds a chain)
    bool fValid = false;
    GrowableArray<BlockEntry> entries;
    uint64_t ullNext = 0;     // where its chain goes on past ullEnd (or the file's end)
    uint64_t ullDelivered = 0;
    BlockTally tally;
    size_t lastDamaged = SIZE_MAX;  // the index of its last rejected or truncated block
};

// The bytes of the file for one worker: the caller's memory, or a host file
// read in large pieces with pread (which moves no shared position).
class PieceReader {
public:
    PieceReader(const ByteStream &stream, uint8_t *pbBuffer) : stream_(stream), pbBuffer_(pbBuffer) {}

    // Reads need go no further than ullReach: a piece's walk reads the
    // header of the block that crosses its end, and nothing behind it.
    void SetReach(uint64_t ullReach) { ullReach_ = ullReach; }

    // Up to n bytes at ullOffset, as many as the file holds there (*pcb);
    // null when the read failed.
    const uint8_t *At(uint64_t ullOffset, size_t n, size_t *pcb) {
        *pcb = static_cast<size_t>(std::min<uint64_t>(n, stream_.ullSize - ullOffset));
        if (stream_.kind == ByteStream::Kind::kMemory) return stream_.pbMemory + ullOffset;
        if (ullOffset < ullStart_ || ullOffset + *pcb > ullStart_ + cbHeld_) {
            // Reads grow while the walk goes on where the last one ended
            // (small blocks) and stay small where it leaps (large ones).
            const bool fOnward = ullOffset <= ullStart_ + cbHeld_ + kLeastReadBytes && ullOffset >= ullStart_;
            cbNextRead_ = fOnward ? std::min(2 * cbNextRead_, kReadBytes) : kLeastReadBytes;
            const uint64_t ullReach = std::max<uint64_t>(ullReach_ > ullOffset ? ullReach_ - ullOffset : 0, n);
            const size_t want =
                static_cast<size_t>(std::min({uint64_t{cbNextRead_}, stream_.ullSize - ullOffset, ullReach}));
            size_t done = 0;
            while (done < want) {
                const ssize_t got = ::pread(stream_.fd, pbBuffer_ + done, want - done, static_cast<off_t>(ullOffset + done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                done += static_cast<size_t>(got);
            }
            ullStart_ = ullOffset;
            cbHeld_ = done;
            if (done < *pcb) return nullptr;  // the file is shorter than it was, or failed
        }
        return pbBuffer_ + (ullOffset - ullStart_);
    }

    // The 4 bytes at ullOffset (which the file holds) without moving the
    // buffer, which the search for a block is scanning; false when the
    // read failed.
    bool Peek4(uint64_t ullOffset, uint8_t (&ab)[4]) {
        if (stream_.kind == ByteStream::Kind::kMemory) {
            std::memcpy(ab, stream_.pbMemory + ullOffset, 4);
            return true;
        }
        if (ullOffset >= ullStart_ && ullOffset + 4 <= ullStart_ + cbHeld_) {
            std::memcpy(ab, pbBuffer_ + (ullOffset - ullStart_), 4);
            return true;
        }
        return ::pread(stream_.fd, ab, 4, static_cast<off_t>(ullOffset)) == 4;
    }

private:
    const ByteStream &stream_;
    uint8_t *pbBuffer_;
    uint64_t ullStart_ = 0;
    size_t cbHeld_ = 0;
    uint64_t ullReach_ = UINT64_MAX;
    size_t cbNextRead_ = kLeastReadBytes;
};

bool LooksLikeMarker(const uint8_t *pb) {
    return pb[0] == 'P' && pb[1] == 'A' && pb[2] == 'C' && (pb[3] == 'K' || pb[3] == '2');
}

// Whether a block seems to start at ullOffset: a known marker, and behind
// its payload the end of the file or another known marker.
bool LooksLikeBlock(PieceReader &reader, uint64_t ullFileSize, uint64_t ullOffset) {
    size_t cb = 0;
    const uint8_t *pb = reader.At(ullOffset, WDF_BLOCK_HEADER_SIZE, &cb);
    if (pb == nullptr || cb < WDF_BLOCK_HEADER_SIZE || !LooksLikeMarker(pb)) return false;
    const uint64_t ullNext = ullOffset + WDF_BLOCK_HEADER_SIZE + uint64_t{WdfBlockPayloadLength(pb)};
    if (ullNext > ullFileSize) return false;
    if (ullNext == ullFileSize) return true;
    uint8_t abNext[4] = {};
    return ullFileSize - ullNext >= 4 && reader.Peek4(ullNext, abNext) && LooksLikeMarker(abNext);
}

// Walks a piece from ullFrom (a known block, or a guess), listing what the
// chain meets up to the piece's end. False when a read failed or memory is
// short: the join walks the piece itself.
bool WalkPiece(const wdf_file *pFile, PieceReader &reader, Piece *pPiece, uint64_t ullFrom) {
    const uint64_t ullFileSize = pFile->stream.ullSize;
    uint64_t ullOffset = ullFrom;
    while (ullOffset < pPiece->ullEnd) {
        size_t cb = 0;
        const uint8_t *pb = reader.At(ullOffset, WDF_BLOCK_HEADER_SIZE, &cb);
        if (pb == nullptr) return false;
        const StandingBlock block = JudgeStanding(pFile, pb, cb, ullOffset);
        if (!pPiece->entries.Append(BlockEntry::Make(ullOffset, pPiece->ullDelivered))) return false;
        pPiece->ullDelivered += block.ulDelivered;
        pPiece->tally.Count(block);
        if (block.kind == WDF_BLOCK_REJECTED || block.kind == WDF_BLOCK_TRUNCATED) {
            pPiece->lastDamaged = pPiece->entries.count - 1;
        }
        ullOffset = std::min(NextBlockOffset(pFile, pb, block, ullOffset), ullFileSize);
        if (ullOffset >= ullFileSize) break;
    }
    pPiece->ullNext = ullOffset;
    return true;
}

void WalkGuessedPiece(const wdf_file *pFile, PieceReader &reader, Piece *pPiece, bool fFirst) {
    reader.SetReach(pPiece->ullEnd + WDF_BLOCK_HEADER_SIZE);
    if (fFirst) {
        pPiece->fValid = WalkPiece(pFile, reader, pPiece, pPiece->ullStart);
        return;
    }
    const uint64_t ullFileSize = pFile->stream.ullSize;
    const uint64_t ullReach = std::min({pPiece->ullEnd, pPiece->ullStart + kGuessReach, ullFileSize - 3});
    reader.SetReach(ullReach + 3);
    unsigned guesses = 0;
    for (uint64_t ullAt = pPiece->ullStart; ullAt < ullReach; ++ullAt) {
        size_t cb = 0;
        const uint8_t *pb = reader.At(ullAt, 4, &cb);
        if (pb == nullptr || cb < 4) return;
        if (pb[0] != 'P' || !LooksLikeMarker(pb)) continue;
        // Audio that looks like markers again and again is left to the join.
        if (++guesses > kMostGuesses) return;
        if (!LooksLikeBlock(reader, ullFileSize, ullAt)) continue;
        reader.SetReach(pPiece->ullEnd + WDF_BLOCK_HEADER_SIZE);
        pPiece->fValid = WalkPiece(pFile, reader, pPiece, ullAt);
        return;
    }
}

struct ParallelWalk {
    const wdf_file *pFile = nullptr;
    uint64_t ullFrom = 0;          // where the first piece starts: a block
    uint64_t pieceCount = 0;
    Piece *pSlots = nullptr;       // piece n in slot n % slotCount
    size_t slotCount = 0;

    uint64_t ullPieceBytes = 0;

    // Each side wakes the other only when it waits: a wake-up costs more
    // than the walk of many blocks.
    std::mutex mutex;
    std::condition_variable pieceWalked;  // the piece the join waits for
    std::condition_variable slotFreed;    // a piece joined, or stop
    uint64_t ullClaimed = 0;       // pieces a worker took
    uint64_t ullJoined = 0;        // pieces the calling thread joined (their slots are free)
    uint64_t ullAwaited = UINT64_MAX;  // the piece the join waits for
    unsigned waitingWorkers = 0;
    bool fStopping = false;

    Piece &Slot(uint64_t n) { return pSlots[n % slotCount]; }
    void Place(uint64_t n, uint64_t ullFileSize) {
        Piece &piece = Slot(n);
        piece = Piece{};
        piece.ullStart = std::min(ullFrom + n * ullPieceBytes, ullFileSize);
        piece.ullEnd = std::min(piece.ullStart + ullPieceBytes, ullFileSize);
    }
};

void *WalkWorker(void *pArg) {
    auto *pWalk = static_cast<ParallelWalk *>(pArg);
    auto *pbBuffer = pWalk->pFile->stream.kind == ByteStream::Kind::kHostFile
                         ? static_cast<uint8_t *>(AllocMemory(kReadBytes))
                         : nullptr;
    PieceReader reader(pWalk->pFile->stream, pbBuffer);
    std::unique_lock<std::mutex> lock(pWalk->mutex);
    for (;;) {
        while (!pWalk->fStopping && pWalk->ullClaimed < pWalk->pieceCount &&
               pWalk->ullClaimed >= pWalk->ullJoined + pWalk->slotCount) {
            ++pWalk->waitingWorkers;
            pWalk->slotFreed.wait(lock);
            --pWalk->waitingWorkers;
        }
        if (pWalk->fStopping || pWalk->ullClaimed >= pWalk->pieceCount) break;
        const uint64_t n = pWalk->ullClaimed++;
        Piece *pPiece = &pWalk->Slot(n);
        lock.unlock();
        // Without a buffer the piece stays unwalked, and the join walks it.
        if (pbBuffer != nullptr || pWalk->pFile->stream.kind == ByteStream::Kind::kMemory) {
            WalkGuessedPiece(pWalk->pFile, reader, pPiece, n == 0);
        }
        lock.lock();
        pPiece->fDone = true;
        if (pWalk->ullAwaited == n) pWalk->pieceWalked.notify_one();
    }
    lock.unlock();
    FreeMemory(pbBuffer);
    return nullptr;
}

// The index of the entry at ullOffset among the piece's, if it has one.
bool FindEntry(const Piece &piece, uint64_t ullOffset, size_t *pIndex) {
    const BlockEntry *pFirst = piece.entries.pItems;
    const BlockEntry *pLast = pFirst + piece.entries.count;
    const BlockEntry *p =
        std::lower_bound(pFirst, pLast, ullOffset, [](const BlockEntry &e, uint64_t ull) { return e.offset() < ull; });
    if (p == pLast || p->offset() != ullOffset) return false;
    *pIndex = static_cast<size_t>(p - pFirst);
    return true;
}

// Adds the piece's blocks from its entry k on to the file's list, as the
// serial walk would have listed them; WDF_NO_MEMORY leaves the list as it
// was.
int JoinFrom(wdf_file *pFile, const Piece &piece, size_t k) {
    const size_t count = piece.entries.count - k;
    BlockList &list = pFile->blocks;
    // The room first: once it is there, nothing below can fail.
    if (!list.Reserve(count)) {
        return Fail(pFile, WDF_ERR_NO_MEMORY, "no memory for the list of blocks (%zu blocks so far)", list.count);
    }
    // The blocks before k counted again: a guess that met the chain late.
    BlockTally skipped;
    for (size_t i = 0; i < k; ++i) {
        uint8_t abHeader[WDF_BLOCK_HEADER_SIZE] = {};
        const uint64_t ullOffset = piece.entries.pItems[i].offset();
        const int cbHeader = ReadBlockHeader(pFile, ullOffset, abHeader);
        if (cbHeader < 0) {
            return Fail(pFile, WDF_ERR_IO, "the blocks cannot be walked: %s", StreamFailureText(pFile->stream));
        }
        const StandingBlock block = JudgeStanding(pFile, abHeader, static_cast<size_t>(cbHeader), ullOffset);
        skipped.Count(block);
    }
    const uint64_t ullBase = pFile->ullTotalBytes;
    const uint64_t ullFirst = piece.entries.pItems[k].firstByte();
    for (size_t i = k; i < piece.entries.count; ++i) {
        const BlockEntry &entry = piece.entries.pItems[i];
        list[list.count++] = BlockEntry::Make(entry.offset(), ullBase + entry.firstByte() - ullFirst);
    }
    pFile->ullTotalBytes = ullBase + piece.ullDelivered - ullFirst;
    BlockTally joined = piece.tally;
    joined.Remove(skipped);
    pFile->tally.Add(joined);
    if (piece.lastDamaged != SIZE_MAX && piece.lastDamaged >= k) pFile->fDamaged = true;
    pFile->walker.ullNext = piece.ullNext;
    if (piece.ullNext >= pFile->stream.ullSize) pFile->walker.fDone = true;
    return WDF_OK;
}

// Joins one walked piece: from where the walk stands, block by block
// until the walk meets the piece's chain, then the rest of it at once.
int JoinPiece(wdf_file *pFile, const Piece &piece) {
    while (!pFile->walker.fDone && pFile->walker.ullNext < piece.ullEnd) {
        size_t k = 0;
        if (piece.fValid && FindEntry(piece, pFile->walker.ullNext, &k)) return JoinFrom(pFile, piece, k);
        const int status = WalkStep(pFile);
        if (status != WDF_OK) return status;
    }
    return WDF_OK;
}

void StopWorkers(ParallelWalk *pWalk, pthread_t *pThreads, unsigned threadCount) {
    {
        std::lock_guard<std::mutex> lock(pWalk->mutex);
        pWalk->fStopping = true;
    }
    pWalk->slotFreed.notify_all();
    for (unsigned i = 0; i < threadCount; ++i) pthread_join(pThreads[i], nullptr);
}

// The walk from where it stands to the end on `threads` workers; false
// when it could not start (memory, threads), with nothing changed.
bool WalkInParallel(wdf_file *pFile, unsigned threads, int *pStatus) {
    const uint64_t ullFrom = pFile->walker.ullNext;
    const uint64_t ullLeft = pFile->stream.ullSize - ullFrom;
    ParallelWalk walk;
    walk.pFile = pFile;
    walk.ullFrom = ullFrom;
    threads = std::min(threads, kMostWalkThreads);
    walk.ullPieceBytes = std::clamp(ullLeft / (threads * kPiecesPerThread), kLeastPieceBytes, kMostPieceBytes);
    walk.pieceCount = (ullLeft + walk.ullPieceBytes - 1) / walk.ullPieceBytes;
    threads = static_cast<unsigned>(std::min<uint64_t>(threads, walk.pieceCount));
    // Every worker walking one, and two walked ahead for the join.
    walk.slotCount = size_t{threads} + 2;
    void *pSlots = AllocMemory(walk.slotCount * sizeof(Piece));
    if (pSlots == nullptr) return false;
    walk.pSlots = static_cast<Piece *>(pSlots);
    for (uint64_t n = 0; n < walk.slotCount; ++n) {
        new (&walk.pSlots[n]) Piece{};
        walk.Place(n, pFile->stream.ullSize);
    }
    pthread_t aThreads[kMostWalkThreads];
    unsigned threadCount = 0;
    // The walk needs little stack; the default would reserve megabytes of
    // address space per thread.
    pthread_attr_t attr;
    const bool fAttr = pthread_attr_init(&attr) == 0;
    if (fAttr) pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    for (unsigned i = 0; i < threads; ++i) {
        if (pthread_create(&aThreads[threadCount], fAttr ? &attr : nullptr, WalkWorker, &walk) != 0) break;
        ++threadCount;
    }
    if (fAttr) pthread_attr_destroy(&attr);
    int status = WDF_OK;
    if (threadCount > 0) {
        for (uint64_t n = 0; n < walk.pieceCount && status == WDF_OK; ++n) {
            Piece &piece = walk.Slot(n);
            {
                std::unique_lock<std::mutex> lock(walk.mutex);
                walk.ullAwaited = n;
                walk.pieceWalked.wait(lock, [&] { return piece.fDone; });
                walk.ullAwaited = UINT64_MAX;
            }
            status = JoinPiece(pFile, piece);
            // The slot takes the piece slotCount on.
            piece.entries.Release();
            walk.Place(n + walk.slotCount, pFile->stream.ullSize);
            bool fWake = false;
            {
                std::lock_guard<std::mutex> lock(walk.mutex);
                walk.ullJoined = n + 1;
                fWake = walk.waitingWorkers > 0;
            }
            if (fWake) walk.slotFreed.notify_one();
        }
        StopWorkers(&walk, aThreads, threadCount);
    }
    for (size_t i = 0; i < walk.slotCount; ++i) {
        walk.pSlots[i].entries.Release();
        walk.pSlots[i].~Piece();
    }
    FreeMemory(pSlots);
    *pStatus = status;
    return threadCount > 0;
}

}  // namespace

int ListAllBlocks(wdf_file *pFile) {
    const ByteStream &stream = pFile->stream;
    const bool fShared = stream.fSeekable &&
                         (stream.kind == ByteStream::Kind::kHostFile || stream.kind == ByteStream::Kind::kMemory);
    if (pFile->readThreads > 1 && fShared && !pFile->walker.fDone &&
        stream.ullSize - pFile->walker.ullNext >= kLeastParallelBytes) {
        int status = WDF_OK;
        // Short of memory, the threads give up what they hold, and the
        // calling thread goes on from where the join stands.
        if (WalkInParallel(pFile, pFile->readThreads, &status) && status != WDF_OK && status != WDF_ERR_NO_MEMORY) {
            return status;
        }
    }
    // What is left: all of it when no thread started.
    return ListBlocks(pFile, SIZE_MAX);
}

}  // namespace wdflib
