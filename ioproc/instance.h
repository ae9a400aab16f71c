// instance.h - the per-file instance record of the WDF IOProc.
//
// Open allocates one WdfInstance as a memory block, fills it with zeros and
// hangs it off MMIOINFO.pExtraInfoStruct; every later message for the file
// finds it there, and close frees it with everything it owns.
#ifndef WDF_IOPROC_INSTANCE_H
#define WDF_IOPROC_INSTANCE_H

#include "codec.h"
#include "mmio.h"
#include "wdf_layout.h"

// First size of each block-index table: 10000 blocks and the closing entry.
// The tables grow (at least doubling) for longer files.
constexpr ULONG WDF_INDEX_INITIAL_ENTRIES = 10001;

// Where the child file stands. Reads need it at the read point, just
// behind the block they hold (open leaves it behind the file header);
// writes need it at the end of the file. A write or a header rewrite
// remembers the read point before it moves the child away, and the next
// read returns there, so reads and writes may alternate.
enum WdfChildPlace : ULONG {
    WDF_CHILD_AT_READ_POINT = 0,  // where the read and seek paths left it
    WDF_CHILD_AWAY = 1,           // moved elsewhere; the read point is in lReadPoint
    WDF_CHILD_AT_END = 2,         // at the end of the file, which lies past the header's place
};

// Whether the blocks already in a file end where the file ends. Blocks
// appended behind a partial block header or a cut-short block could never
// be read back, so such a file takes no writes.
enum WdfTailState : ULONG {
    WDF_TAIL_UNCHECKED = 0,
    WDF_TAIL_CLEAN = 1,
};

// The block index: for every block the file offset of its header and the
// decoded position where its PCM starts, then a closing entry (the end of
// the last whole block and the total decoded length). The tables exist
// exactly while fIndexBuilt is 1.
struct WdfBlockIndex {
    ULONG fIndexBuilt;
    ULONG ulBlockCount;             // blocks entered; entry ulBlockCount is the closing entry
    ULONG *pulBlockOffsets;         // file offset of each block header, then the end
    ULONG *pulBlockPositions;       // decoded start of each block, then the total
    ULONG ulIndexCapacity;          // entries each table holds
};

struct WdfInstance {
    HMMIO hmmioChild;               // child file; 0 when its open failed
    MMAUDIOHEADER mmAudioHeader;    // the format as the application sees it
    MMAUDIOHEADER mmCodecHeader;    // the header the codec returns with its output
    ULONG ulBytesWritten;           // bytes the write path appended since open
    ULONG ulDecodedPos;             // position in the decoded PCM stream
    BYTE fileHeader[WDF_FILE_HEADER_SIZE];    // as read at open
    BYTE blockHeader[WDF_BLOCK_HEADER_SIZE];  // block being read or indexed
    CodecBuffer packedBlock;        // compressed block: header + payload; length = payload length
    CodecBuffer decodedBlock;       // its PCM
    ULONG ulReadOffset;             // next byte of decodedBlock to deliver
    WdfBlockIndex blockIndex;       // built by the first seek

    // Bookkeeping of this implementation.
    ULONG ulDataBytesAtOpen;        // bytes behind the file header when the file was opened
    ULONG fHeaderValidAtOpen;       // a valid WDF header was read at open
    ULONG fHeaderChanged;           // set header or a block write happened since open
    WdfChildPlace ulChildPlace;     // where the child stands
    LONG lReadPoint;                // child offset reads resume at when the child is away; -1 unknown
    WdfTailState ulTailState;       // checked before the first append to a file that had blocks
    ULONG fWriteBroken;             // the file ends in an incomplete block: writes are refused
    ULONG ulEncoderLevel;           // code search of the encoder (aulInfo[0] at open)
};

// The instance record of an open file, or null.
inline WdfInstance *WdfInstanceOf(MMIOINFO *pmmioinfo) {
    return pmmioinfo == nullptr ? nullptr : static_cast<WdfInstance *>(pmmioinfo->pExtraInfoStruct);
}

#endif
