// batch_coder.h - a recording's blocks coded on several threads. The PCM is
// gathered into batches of whole blocks; each batch is recorded by a worker
// through an IOProc handle of its own on a "MEM " file, with the mmioWrite
// calls the serial recording makes (so every block is what the IOProc
// codes), and the coded batches come back in the order they were gathered,
// for the calling thread to append behind the file's one header. At most a
// fixed number of batches is in flight, so memory does not grow with the
// recording. The IOProc itself starts no threads: they live here.
//
// Only the calling thread gathers, takes batches back and writes them; the
// workers touch nothing but the batches handed to them.
#ifndef WDF_LIB_BATCH_CODER_H
#define WDF_LIB_BATCH_CODER_H

#include <cstddef>
#include <cstdint>

#include "block_walk.h"
#include "mmio.h"

namespace wdflib {

// The encoder codes whole groups of this many PCM bytes.
inline uint32_t GroupBytes(unsigned bits) { return bits == 8 ? 8 : 16; }

// The size of the block the encoder makes of n bytes of PCM.
inline uint64_t BlockSizeFor(uint64_t n, unsigned bits) {
    if (bits == 8) return WDF_BLOCK_HEADER_SIZE + 4 * (n / 8);
    const uint64_t codes = 4 * (n / 16);
    return WDF_BLOCK_HEADER_SIZE + codes + codes / 4;
}

// The most threads one recording codes on.
constexpr unsigned kMaxCodingThreads = 64;

struct CoderSettings {
    uint32_t ulBlockBytes = 0;
    uint32_t ulLevel = 0;
    unsigned bits = 16;
    MMAUDIOHEADER audio{};   // the header each batch's file is set up with
    unsigned threads = 2;    // 2 to kMaxCodingThreads
};

// What became of a batch: the blocks coded before the first failure, if
// any, and that failure (a wdf_status and its text).
struct CodedBatch {
    const uint8_t *pbBlocks = nullptr;
    size_t cbBlocks = 0;
    uint64_t ullBlocks = 0;
    int status = 0;
    const char *pszFailure = "";
};

struct BatchCoder;

// A coder and its workers; null when memory is short. Workers that cannot
// be started are done without: with none, batches are coded on the calling
// thread as they are handed over.
BatchCoder *NewBatchCoder(const CoderSettings &settings);
// Stops the workers (blocks still being coded are dropped), joins them and
// frees every batch; null does nothing.
void FreeBatchCoder(BatchCoder *pCoder);

// The place of the block being gathered in the current batch (room for a
// block and a group more, for the padding of the last block); null when
// there is no current batch.
uint8_t *GatheringPlace(BatchCoder *pCoder);
// True when a new batch can be opened: fewer batches are in flight than
// the coder holds. (Take the oldest back to make room.)
bool HasRoomForBatch(const BatchCoder *pCoder);
// Opens the current batch (needs room and no current batch); false when
// memory is short for its buffers.
bool OpenBatch(BatchCoder *pCoder);
// The cb bytes at the gathering place are a block (cb a whole number of
// groups). True when the batch is then full and must be handed over.
bool AddGatheredBlock(BatchCoder *pCoder, size_t cb);
// Hands the current batch, if any, to the workers.
void HandOverBatch(BatchCoder *pCoder);
// True while batches handed over have not been taken back.
bool HasBatchInFlight(const BatchCoder *pCoder);
// The oldest batch handed over, once coded; waits for it when fWait, else
// answers false at once while it is being coded. False with none in flight.
bool OldestCodedBatch(BatchCoder *pCoder, bool fWait, CodedBatch *pOut);
// Frees the oldest batch's place (after OldestCodedBatch answered true).
void ReleaseOldestBatch(BatchCoder *pCoder);

}  // namespace wdflib

#endif
