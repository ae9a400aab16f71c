// block_walk.h - the blocks of a WDF file one after another, each with the
// fate that the read path gives it, learnt from block headers alone: what
// the tool reports, what a library's exact frame count comes from, and
// what the seek index is built from. The rules live here once; the read
// path judges each block it fetches by WdfJudgeBlock too.
#ifndef WDF_CONTAINER_BLOCK_WALK_H
#define WDF_CONTAINER_BLOCK_WALK_H

#include <cstdint>

#include "codec.h"
#include "mmio.h"
#include "wdf_layout.h"

enum WdfBlockKind : ULONG {
    WDF_KIND_PACK8 = 0,  // a "PACK" block of a stream whose width is not 16, decoded as 8-bit
    WDF_KIND_PACK16,     // a 16-bit "PACK" block
    WDF_KIND_PAC2,       // a 16-bit "PAC2" block
    WDF_KIND_EMPTY,      // payload length 0: the read that meets it ends there; the next goes on behind it
    WDF_KIND_REJECTED,   // the decoder refuses it (the verdict says why); reads skip it
    WDF_KIND_TRUNCATED,  // the file ends inside its header or its payload: the last block, never delivered
};

// A block judged by its header: its kind, why a rejected one is rejected,
// and the PCM bytes reads deliver from it (0 unless it decodes).
struct WdfBlockJudgement {
    WdfBlockKind kind;
    WdfBlockVerdict verdict;
    ULONG ulDeliveredBytes;
};

// Judges a whole block (its payload in the file) by the 16 header bytes at
// pbHeader in a stream of *pFormat, as the read path treats it.
WdfBlockJudgement WdfJudgeBlock(const BYTE *pbHeader, const MMAUDIOHEADER *pFormat);

struct WdfBlockRecord {
    uint64_t ullOffset;                  // file offset of the block header
    BYTE header[WDF_BLOCK_HEADER_SIZE];  // as stored; the missing bytes of a partial header are 0
    ULONG ulHeaderBytes;                 // 16, or 1 to 15 for a partial header at the end of the file
    ULONG ulPayloadLength;               // codeCount + extraLength as stored (32-bit sum)
    uint64_t ullBytesInFile;             // header and payload bytes the file holds of the block
    WdfBlockKind kind;
    WdfBlockVerdict verdict;             // for a rejected block; WDF_BLOCK_DECODES otherwise
    ULONG ulDeliveredBytes;              // PCM bytes reads deliver from it
    uint64_t ullIndexedBytes;            // its decoded size by the header, as the seek index counts it
    uint64_t ullGapBytes;                // PCM bytes of silence that keep its place in the time line
};

// The gap a block leaves in the time line when reads skip it (a rejected or
// truncated block): its decoded size by the header, bounded by what the
// payload bytes the file holds of it could decode to (so that a header
// that claims gigabytes in a 60-byte file leaves no gigabyte gap), in whole
// frames of *pFormat. 0 for every other block. ullPayloadInFile counts the
// payload bytes present.
uint64_t WdfBlockGapBytes(const BYTE *pbHeader, uint64_t ullPayloadInFile, const MMAUDIOHEADER *pFormat);

struct WdfBlockWalk {
    HMMIO hmmioFile;       // the file on its storage system alone
    MMAUDIOHEADER format;  // the stream's format: bits per sample and channels judge the blocks
    uint64_t ullNext;      // offset of the next block header
    uint64_t ullReach;     // the end of the file, or 2^31 - 1 when the child cannot name it
    bool fEndKnown;
    bool fDone;
};

// Starts a walk over the file that hmmioFile reads (a storage system's
// handle, not one through the WDF IOProc), judging blocks by *pFormat.
// Moves the child to offset 44. 0, or -1 when the child cannot be moved.
// A file whose end the child cannot name (past 2^31 - 1 bytes) is walked
// as far as the child's positions reach; its first block beyond that
// reach is reported as truncated.
LONG WdfBeginBlockWalk(WdfBlockWalk *pWalk, HMMIO hmmioFile, const MMAUDIOHEADER *pFormat);

// The next block: 1 with *pRecord filled, 0 when no block is left, -1 when
// the child failed (the walk then ends). Reads each header and moves over
// the payload without reading it (where the end of the file is unknown,
// its last byte is read to learn that it is there). After a truncated
// block the child stands at that block's header.
LONG WdfNextBlock(WdfBlockWalk *pWalk, WdfBlockRecord *pRecord);

// Room the read path keeps behind a compressed block it hands the decoder.
constexpr ULONG WDF_PACKED_SLACK_BYTES = 256;

// Decodes one whole block, its 16 header bytes and payload at pbBlock
// (ullBlockBytes bytes in all), of a stream of *pFormat, by the read
// path's rules: a block whose bytes are fewer than its header says is
// truncated, and an empty or rejected block delivers nothing. *pJudgement
// receives the judgement (kind WDF_KIND_TRUNCATED for a short block).
// Returns 1 with *ppbPcm (a memory block for WdfFreeBlockPcm) and
// *pulPcmBytes set when the block delivers PCM (possibly 0 bytes, then
// *ppbPcm may be null); 0 when it delivers nothing; -1 when memory is short.
// The block is copied once, so pbBlock needs no room behind it.
LONG WdfDecodeOneBlock(const BYTE *pbBlock, uint64_t ullBlockBytes, const MMAUDIOHEADER *pFormat, BYTE **ppbPcm,
                       ULONG *pulPcmBytes, WdfBlockJudgement *pJudgement);

// Frees PCM from WdfDecodeOneBlock; null is allowed.
void WdfFreeBlockPcm(BYTE *pbPcm);

#endif
