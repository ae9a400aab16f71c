// The header rewrite of set header and close: the 44-byte header at
// offset 0 from a format and the size of everything behind it. It moves
// the child, so it lives beside the owner of the child's place.
#include "child_place.h"
#include "wdf_layout.h"
#include "wdf_paths.h"

bool WdfRewriteFileHeader(WdfInstance *pInstance, const MMAUDIOHEADER *pSource) {
    // The data size covers every block behind the header: those the file
    // held at open and those appended since. The child's end says so best;
    // the count kept since open stands in when the child cannot tell (a
    // file shorter than its header has nothing behind it yet).
    WdfLeaveReadPoint(pInstance);
    pInstance->ulChildPlace = WDF_CHILD_AWAY;  // the header's place, then the end: the next write looks again
    ULONG ulDataSize = pInstance->ulDataBytesAtOpen + pInstance->ulBytesWritten;
    const LONG lEnd = mmioSeek(pInstance->hmmioChild, 0, MMIO_SEEK_END);
    if (lEnd >= static_cast<LONG>(WDF_FILE_HEADER_SIZE)) ulDataSize = static_cast<ULONG>(lEnd) - WDF_FILE_HEADER_SIZE;
    BYTE abHeader[WDF_FILE_HEADER_SIZE];
    WdfBuildFileHeader(&pSource->mmXWAVHeader.WAVEHeader, ulDataSize, abHeader);
    // A child that cannot go to offset 0 would take the header wherever it
    // stands, inside or behind the blocks: then nothing is written, and the
    // next block write looks for the end itself.
    if (mmioSeek(pInstance->hmmioChild, 0, MMIO_SEEK_SET) != 0) return false;
    const LONG lWritten = mmioWrite(pInstance->hmmioChild, reinterpret_cast<const char *>(abHeader),
                                    static_cast<LONG>(WDF_FILE_HEADER_SIZE));
    mmioSeek(pInstance->hmmioChild, 0, MMIO_SEEK_END);
    return lWritten == static_cast<LONG>(WDF_FILE_HEADER_SIZE);
}
