// Where the child stands. The read path leaves the child just behind the
// block it holds; writes and the header rewrite move it to the end or to
// offset 0. Each mover first remembers the read point, and the read path
// returns there before it takes the next block, so that a write between
// two reads of a file opened for reading and writing loses no audio.
#include "child_place.h"

#include "wdf_layout.h"

void WdfLeaveReadPoint(WdfInstance *pInstance) {
    if (pInstance->ulChildPlace != WDF_CHILD_AT_READ_POINT) return;
    pInstance->lReadPoint = mmioSeek(pInstance->hmmioChild, 0, MMIO_SEEK_CUR);
    pInstance->ulChildPlace = WDF_CHILD_AWAY;
}

bool WdfReturnToReadPoint(WdfInstance *pInstance) {
    if (pInstance->ulChildPlace == WDF_CHILD_AT_READ_POINT) return true;
    const LONG lPoint = pInstance->lReadPoint;
    if (lPoint < 0 || mmioSeek(pInstance->hmmioChild, lPoint, MMIO_SEEK_SET) != lPoint) return false;
    pInstance->ulChildPlace = WDF_CHILD_AT_READ_POINT;
    return true;
}

WdfEndPlacement WdfPlaceChildAtEnd(WdfInstance *pInstance, LONG *plEnd) {
    if (pInstance->ulChildPlace == WDF_CHILD_AT_END && plEnd == nullptr) return WdfEndPlacement::kAtEnd;
    WdfLeaveReadPoint(pInstance);
    pInstance->ulChildPlace = WDF_CHILD_AWAY;
    const LONG lEnd = mmioSeek(pInstance->hmmioChild, 0, MMIO_SEEK_END);
    if (plEnd != nullptr) *plEnd = lEnd;
    if (lEnd < 0) return WdfEndPlacement::kChildFailed;
    if (lEnd < static_cast<LONG>(WDF_FILE_HEADER_SIZE)) return WdfEndPlacement::kInHeaderPlace;
    pInstance->ulChildPlace = WDF_CHILD_AT_END;
    return WdfEndPlacement::kAtEnd;
}
